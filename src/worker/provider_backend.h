#pragma once

// The back-ends that speak the OpenAI-compatible API: the configured
// providers (one client per mapping key) and the vLLM server. Both run chat
// and tokenize tasks through the same client and the same chat handler.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "providers/openai/client.h"
#include "worker/backend.h"

namespace vantor::worker {

// Chat on an OpenAI-compatible back-end, one answer or streamed as the
// request data asks, with `extraParams` set over the request's members.
asyncworker::DispatchResult RunProviderChat(const base::ContextPtr& ctx,
                                            taskengineclient::Task& task,
                                            const providers::openai::Client& client,
                                            const std::optional<base::JSON>& extraParams,
                                            const EnginePtr& engine);

// The configured providers: a model goes to the mapping whose key it equals,
// else to the byte-wise smallest prefix key ("name:") it matches.
class ProviderBackend final : public Backend {
 public:
  static constexpr int kPrecedence = 1;

  explicit ProviderBackend(const config::Config& cfg);

  std::string_view Label() const override { return "provider"; }
  bool RunsType(std::string_view taskType) const override {
    return taskType == kChatTask || taskType == kTokenizeTask;
  }
  int Precedence() const override { return kPrecedence; }
  bool Claims(const std::string& model) const override { return Find(model).has_value(); }
  bool Vouches(const std::string& model) const override { return Claims(model); }
  bool Advertise(std::vector<std::string>& models, const AdvertiseRound& round) override;
  void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) override;
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  const EnginePtr& engine) override;

  // The client whose mapping key matches `model`, and that key.
  std::optional<std::pair<const providers::openai::Client*, std::string>> Find(
      const std::string& model) const;

 private:
  std::map<std::string, std::shared_ptr<providers::openai::Client>> clients_;  // by mapping key
  std::vector<std::string> forcedModels_;                                      // AVAILABLE_MODELS
};

// The vLLM server: "vllm", "vllm/<name>" and the models VLLM_MODELS lists
// (names or "name:" prefixes), sent under the upstream model name.
class VLLMBackend final : public NamedModelsBackend {
 public:
  static constexpr int kPrecedence = 3;

  explicit VLLMBackend(const config::VLLMConfig& cfg);

  bool RunsType(std::string_view taskType) const override {
    return taskType == kChatTask || taskType == kTokenizeTask;
  }
  int Precedence() const override { return kPrecedence; }
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  const EnginePtr& engine) override;

 private:
  std::string upstreamModel(const std::string& model) const;

  const config::VLLMConfig cfg_;
  const std::shared_ptr<providers::openai::Client> client_;
};

}  // namespace vantor::worker
