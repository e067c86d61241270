#pragma once

// The inference worker: the worker core extended with the configuration and
// one client per configured language-model back-end. It decides from a model
// name which back-end serves a task, advertises the models it can serve, and
// runs chat, text-completion, embedding and tokenize tasks.
//
//   auto worker = worker::NewWorker(config::Load());   // connects to the engine
//   if (!worker) ...;
//   (*worker)->Start();   // registers, then runs until Stop/Close
//
// Threads: the worker adds none of its own outside task handlers; every thread
// runs under the core (see asyncworker::Core). The destructor joins the core's
// threads before the worker's members go away.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "asyncworker/contracts.h"
#include "asyncworker/core.h"
#include "asyncworker/engine_connect.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "providers/ollama/client.h"
#include "providers/openai/client.h"
#include "providers/openrouter/client.h"
#include "providers/zelvo/client.h"
#include "taskengineclient/task.h"
#include "worker/streaming.h"

namespace vantor::worker {

// Bounds of the core as the inference worker runs it.
inline constexpr int kRegistrationRetries = 3;
inline constexpr int kMaxWorkerTasks = asyncworker::kDefaultMaxWorkerTasks;

// How often a one-answer OpenRouter chat is tried when the service refuses it
// for its rate limit, and the bounds of the waits in between.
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

// Settings of one worker beyond the configuration. Production uses the
// defaults; tests shorten the waits.
struct WorkerOptions {
  asyncworker::EngineConnectSettings engineConnect;
  asyncworker::CoreTimings coreTimings;
  StreamTimings streamTimings;
  OpenRouterRetryTimings openRouterRetry;
};

class Worker : public asyncworker::Core,
               public asyncworker::TaskDispatcher,
               public asyncworker::ModelValidator,
               public asyncworker::ProviderStatusCollector {
 public:
  // Builds the back-end clients, consumer name and pool from `cfg`; the engine
  // connection is left to NewWorker (or to the caller, in tests).
  explicit Worker(config::Config cfg, WorkerOptions opts = {});
  ~Worker() override;

  // Registers, starts the background loops and the worker tasks, and returns
  // when they have ended; fails when registration fails.
  base::Result<void> Start();
  void Stop() { Core::Stop(); }
  base::Result<void> Close() { return Core::Close(); }
  void SetParallelWorkers(int n) { Core::SetParallelWorkers(n); }

  // ProviderStatusCollector
  std::string ClientName() override { return config.Client.Name; }
  std::string ClientID(const std::shared_ptr<taskengineclient::EngineClient>& client) override;
  std::vector<::taskengine::ProviderStatus> CollectProviderStatus() override;

  // ModelValidator
  bool SupportsModel(const std::string& model) override { return supportsModel(model); }
  bool IsOllamaModel(const std::string& model) override { return isOllamaModel(model); }
  bool OllamaAvailable() override { return ollamaClient != nullptr; }
  base::Result<void> EnsureModel(const base::ContextPtr& taskCtx,
                                 const std::string& model) override {
    return ensureModel(taskCtx, model);
  }
  std::string UnsupportedModelMessage(const std::string& model) override;

  // TaskDispatcher
  asyncworker::DispatchResult DispatchTask(const base::ContextPtr& taskCtx,
                                           const taskengineclient::Task& task) override;
  std::string BackendOf(const taskengineclient::Task& task) override;

 private:
  // The tests reach the model list and the routing through this class, which
  // they define.
  friend class WorkerTestPeer;

  // The model list advertised at registration, built from the configuration
  // and (when no list is forced) the models Ollama has installed.
  std::vector<std::string> buildModelList();
  // The installed models' names followed by their "ollama/" aliases.
  std::vector<std::string> ollamaModelsWithAliases();
  // Appends the provider mappings' model keys, in byte order.
  void appendConfiguredProviderModels(std::vector<std::string>& models) const;

  // Routing.
  bool isZelvoModel(const std::string& m) const;
  bool isVLLMModel(const std::string& m) const;
  bool isOpenRouterModel(const std::string& m) const;
  bool isOllamaModel(const std::string& m) const;
  // The provider client whose mapping key matches `m`, and that key.
  std::optional<std::pair<const providers::openai::Client*, std::string>> findProviderClient(
      const std::string& m) const;
  bool supportsModel(const std::string& m);
  base::Result<void> ensureModel(const base::ContextPtr& taskCtx, const std::string& m);

  // Task handlers.
  asyncworker::DispatchResult processChatCompletion(const base::ContextPtr& taskCtx,
                                                    const taskengineclient::Task& task);
  asyncworker::DispatchResult processStreamingChatCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task, const std::string& model,
      std::vector<providers::ollama::ChatMessage> messages, bool stream,
      std::optional<base::JSON> think, std::optional<base::JSON> options);
  asyncworker::DispatchResult processCompletion(const base::ContextPtr& taskCtx,
                                                const taskengineclient::Task& task);
  asyncworker::DispatchResult processStreamingCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task, const std::string& model,
      const std::string& prompt, std::vector<std::string> images, bool stream,
      std::optional<base::JSON> options);
  asyncworker::DispatchResult processEmbedding(const base::ContextPtr& taskCtx,
                                               const taskengineclient::Task& task);
  asyncworker::DispatchResult processTokenize(const base::ContextPtr& taskCtx,
                                              const taskengineclient::Task& task);

  // Steps of the chat handler: the outcome of the back-end that claims the
  // model (none when Ollama serves it), and the Ollama model check (the
  // task's error message when it fails).
  std::optional<asyncworker::DispatchResult> delegateChat(const base::ContextPtr& taskCtx,
                                                          const taskengineclient::Task& task);
  std::optional<std::string> ensureChatModel(const base::ContextPtr& taskCtx,
                                             const taskengineclient::Task& task,
                                             const std::string& ollamaModel);

  // Chat on Zelvo: one answer, or streamed when the request data asks for it.
  asyncworker::DispatchResult processZelvoChatCompletion(const base::ContextPtr& taskCtx,
                                                         const taskengineclient::Task& task);
  asyncworker::DispatchResult processStreamingZelvoChatCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      providers::zelvo::ChatRequest request);
  asyncworker::DispatchResult processVLLMChatCompletion(const base::ContextPtr& taskCtx,
                                                        const taskengineclient::Task& task);
  // Chat on OpenRouter: one answer (retried on rate-limit refusals), or
  // streamed when the request data asks for it.
  asyncworker::DispatchResult processOpenRouterChatCompletion(const base::ContextPtr& taskCtx,
                                                              const taskengineclient::Task& task);
  asyncworker::DispatchResult processOpenRouterChatCompletionNonStreaming(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      const providers::openrouter::ChatRequest& request);
  asyncworker::DispatchResult processStreamingOpenRouterChatCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      providers::openrouter::ChatRequest request);
  // Chat on an OpenAI-compatible back-end: one answer, or streamed when the
  // request data asks for it.
  asyncworker::DispatchResult processProviderChatCompletionWithExtraParams(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      const providers::openai::Client& client, const std::optional<base::JSON>& extraParams);
  asyncworker::DispatchResult processProviderChatCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      const providers::openai::Client& client) {
    return processProviderChatCompletionWithExtraParams(taskCtx, task, client, std::nullopt);
  }
  asyncworker::DispatchResult processStreamingProviderChatCompletion(
      const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
      const providers::openai::Client& client, providers::openai::ChatRequest request);

  // One worker-task iteration: the core's ProcessTask with this worker as
  // validator and dispatcher.
  base::Result<void> processTask() { return ProcessTask(*this, *this); }

  const config::Config config;
  const std::shared_ptr<providers::ollama::Client> ollamaClient;    // null: Ollama disabled
  std::shared_ptr<providers::zelvo::Client> zelvoClient;            // null: Zelvo disabled
  std::shared_ptr<providers::openai::Client> vllmClient;            // null: vLLM disabled
  std::shared_ptr<providers::openrouter::Client> openrouterClient;  // null: no OpenRouter key
  // By mapping key.
  std::map<std::string, std::shared_ptr<providers::openai::Client>> providerClients;
  const WorkerOptions workerOptions;
};

// Builds the worker from `cfg` and connects it to the task engine. Fails with
// the engine connection's error, unchanged.
base::Result<std::shared_ptr<Worker>> NewWorker(const config::Config& cfg,
                                                const WorkerOptions& options = {});

// True when `model` equals `pattern`, or `pattern` ends with ":" and `model`
// begins with `pattern` less that ":" (no separator required after it).
bool modelMatchesPattern(const std::string& model, const std::string& pattern);

// The name Ollama knows a model by: `model` less a leading "ollama/" when at
// least one character follows it.
std::string stripOllamaPrefix(const std::string& model);

}  // namespace vantor::worker
