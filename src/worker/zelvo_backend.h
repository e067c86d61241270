#pragma once

// Zelvo, the in-house model server: "zelvo", "zelvo/<name>" and the models
// ZELVO_MODELS lists (names or "name:" prefixes). Runs chat tasks: one
// answer, or a streamed answer relayed to the engine with the thinking in
// <think> tags.

#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "providers/zelvo/client.h"
#include "worker/backend.h"
#include "worker/streaming.h"

namespace vantor::worker {

class ZelvoBackend final : public NamedModelsBackend {
 public:
  static constexpr int kPrecedence = 4;

  ZelvoBackend(const config::ZelvoConfig& cfg, StreamTimings timings);

  bool RunsType(std::string_view taskType) const override { return taskType == kChatTask; }
  int Precedence() const override { return kPrecedence; }
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  const EnginePtr& engine) override;

 private:
  asyncworker::DispatchResult stream(const base::ContextPtr& ctx,
                                     const taskengineclient::Task& task,
                                     providers::zelvo::ChatRequest request,
                                     taskengineclient::EngineClient& engine);

  const std::shared_ptr<providers::zelvo::Client> client_;
  const StreamTimings timings_;
};

}  // namespace vantor::worker
