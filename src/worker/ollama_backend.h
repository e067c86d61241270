#pragma once

// Ollama: every model no other back-end claims, and every "ollama/<name>"
// (sent as <name>). Runs chat, text-completion and embedding tasks, and
// pulls a model it does not have yet. With OLLAMA_ENABLED=false it still
// takes those tasks, and they fail.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "providers/ollama/client.h"
#include "worker/backend.h"
#include "worker/streaming.h"

namespace vantor::worker {

class OllamaBackend final : public Backend {
 public:
  static constexpr int kPrecedence = 0;

  // `ownedElsewhere` tells the names another back-end owns: those are never
  // pulled. `forcedModels`: AVAILABLE_MODELS, which then replaces the
  // installed models in the advertised list.
  OllamaBackend(const config::OllamaConfig& cfg, std::vector<std::string> forcedModels,
                StreamTimings timings, std::function<bool(const std::string&)> ownedElsewhere);

  std::string_view Label() const override { return "ollama"; }
  bool Configured() const override { return client_ != nullptr; }
  bool RunsType(std::string_view taskType) const override {
    return taskType == kChatTask || taskType == kCompletionTask || taskType == kEmbeddingTask;
  }
  int Precedence() const override { return kPrecedence; }
  bool Claims(const std::string& /*model*/) const override { return true; }
  std::optional<bool> Verdict(const std::string& model) override;
  // At start-up Ollama is asked for its models; after a status check the
  // check's own listing is used, and a check that could not list them
  // leaves the registered list as it was.
  bool Advertise(std::vector<std::string>& models, const AdvertiseRound& round) override;
  void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) override;
  asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                  const EnginePtr& engine) override;

  // Whether `model` is Ollama's to pull when it is missing.
  bool IsOllamaModel(const std::string& model) const;
  // Makes `model` available on Ollama: listed, else pulled under its bare
  // name. A name another back-end owns needs nothing.
  base::Result<void> EnsureModel(const base::ContextPtr& ctx, const std::string& model) const;

 private:
  asyncworker::DispatchResult chat(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                   const EnginePtr& engine);
  asyncworker::DispatchResult completion(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                         const EnginePtr& engine);
  asyncworker::DispatchResult embedding(const base::ContextPtr& ctx, taskengineclient::Task& task);
  std::optional<std::string> ensureChatModel(const base::ContextPtr& ctx,
                                             const taskengineclient::Task& task,
                                             const std::string& ollamaModel) const;
  // The installed models' names followed by their "ollama/" aliases, asked
  // of Ollama and logged.
  std::vector<std::string> modelsWithAliases() const;

  const std::shared_ptr<providers::ollama::Client> client_;  // null: Ollama switched off
  const std::vector<std::string> forcedModels_;
  const StreamTimings timings_;
  const std::function<bool(const std::string&)> ownedElsewhere_;

  // What the latest status check listed; none before the first check and
  // after a check that failed.
  mutable std::mutex listedMu_;
  std::optional<std::vector<std::string>> listed_;  // guarded by listedMu_
};

}  // namespace vantor::worker
