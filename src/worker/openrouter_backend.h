#pragma once

// OpenRouter: every model name of the form "<vendor>/<model>" that no other
// back-end's prefix names. Runs chat tasks: one answer, tried again after
// rate-limit refusals, or a streamed answer relayed to the engine. Without
// an OPENROUTER_API_KEY it still claims those names, and their tasks fail.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "config/config.h"
#include "providers/openrouter/client.h"
#include "worker/backend.h"
#include "worker/streaming.h"

namespace vantor::worker {

// How often a one-answer chat is tried when the service refuses it for its
// rate limit, and the bounds of the waits in between.
inline constexpr int kOpenRouterAttempts = 3;
inline constexpr base::Duration kOpenRouterBackoffUnit = std::chrono::seconds(2);
inline constexpr base::Duration kOpenRouterMaxRetryWait = std::chrono::seconds(300);

struct OpenRouterRetryTimings {
  // The wait after refusal i (from 0) is at least 2^i times this, except
  // after the first, which is the server's delay.
  base::Duration backoffUnit = kOpenRouterBackoffUnit;
  // No wait is longer than this, whatever the server asks for.
  base::Duration maxWait = kOpenRouterMaxRetryWait;
};

class OpenRouterBackend final : public Backend {
 public:
  static constexpr int kPrecedence = 2;

  // `forcedModels`: AVAILABLE_MODELS, which then decides what is served.
  OpenRouterBackend(const config::OpenRouterConfig& cfg, std::vector<std::string> forcedModels,
                    StreamTimings streamTimings, OpenRouterRetryTimings retryTimings);

  std::string_view Label() const override { return "openrouter"; }
  bool Configured() const override { return client_ != nullptr; }
  bool RunsType(std::string_view taskType) const override { return taskType == kChatTask; }
  int Precedence() const override { return kPrecedence; }
  bool Claims(const std::string& model) const override;
  bool OwnsName(const std::string& model) const override { return Claims(model); }
  std::optional<bool> Verdict(const std::string& model) override;
  void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) override;
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  const EnginePtr& engine) override;

 private:
  asyncworker::DispatchResult once(const base::ContextPtr& ctx, const taskengineclient::Task& task,
                                   const providers::openrouter::ChatRequest& request);
  asyncworker::DispatchResult stream(const base::ContextPtr& ctx,
                                     const taskengineclient::Task& task,
                                     providers::openrouter::ChatRequest request,
                                     taskengineclient::EngineClient& engine);

  const std::shared_ptr<providers::openrouter::Client> client_;  // null: no key
  const std::vector<std::string> forcedModels_;
  const StreamTimings streamTimings_;
  const OpenRouterRetryTimings retryTimings_;
};

}  // namespace vantor::worker
