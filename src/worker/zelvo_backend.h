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

class ZelvoBackend final : public Backend {
 public:
  static constexpr int kPrecedence = 4;

  ZelvoBackend(const config::ZelvoConfig& cfg, StreamTimings timings);

  std::string_view Label() const override { return "zelvo"; }
  bool RunsType(std::string_view taskType) const override { return taskType == kChatTask; }
  int Precedence() const override { return kPrecedence; }
  bool Claims(const std::string& model) const override;
  bool OwnsName(const std::string& model) const override { return Claims(model); }
  bool Vouches(const std::string& model) const override { return Claims(model); }
  void Advertise(std::vector<std::string>& models, bool forced) override;
  void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) override;
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  taskengineclient::EngineClient& engine) override;

 private:
  asyncworker::DispatchResult stream(const base::ContextPtr& ctx,
                                     const taskengineclient::Task& task,
                                     providers::zelvo::ChatRequest request,
                                     taskengineclient::EngineClient& engine);

  const std::vector<std::string> models_;
  const std::shared_ptr<providers::zelvo::Client> client_;
  const StreamTimings timings_;
};

}  // namespace vantor::worker
