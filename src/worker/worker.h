#pragma once

// The inference worker: the worker core, the configuration and the table of
// back-ends (backend.h) it routes every task through. It answers the core's
// questions about models from that table, advertises the models the
// back-ends serve, and hands each task to the back-end that runs it.
//
//   auto worker = worker::NewWorker(config::Load());   // connects to the engine
//   if (!worker) ...;
//   (*worker)->Start();   // registers, then runs until Stop/Close
//
// Threads: the worker adds none of its own outside task handlers; every thread
// runs under the core (see asyncworker::Core), which is its last member, so
// that the core's threads are joined before the back-ends they call go away.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asyncworker/contracts.h"
#include "asyncworker/core.h"
#include "asyncworker/engine_connect.h"
#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "taskengineclient/task.h"
#include "worker/backend.h"
#include "worker/ollama_backend.h"
#include "worker/openrouter_backend.h"
#include "worker/streaming.h"

namespace vantor::worker {

// Bounds of the core as the inference worker runs it.
inline constexpr int kRegistrationRetries = 3;
inline constexpr int kMaxWorkerTasks = asyncworker::kDefaultMaxWorkerTasks;
static_assert(kMaxWorkerTasks == config::kMaxParallelWorkers,
              "the configuration holds PARALLEL_WORKERS to what the core runs");

// Settings of one worker beyond the configuration. Production uses the
// defaults; tests shorten the waits.
struct WorkerOptions {
  asyncworker::EngineConnectSettings engineConnect;
  asyncworker::CoreTimings coreTimings;
  StreamTimings streamTimings;
  OpenRouterRetryTimings openRouterRetry;
};

class Worker final : public asyncworker::TaskDispatcher,
                     public asyncworker::ModelValidator,
                     public asyncworker::ProviderStatusCollector {
 public:
  // Builds the back-ends, consumer name and pool from `cfg`; the engine
  // connection is left to NewWorker (or to the caller, in tests).
  explicit Worker(config::Config cfg, WorkerOptions opts = {});
  ~Worker() override;
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void SetEngineClient(std::shared_ptr<taskengineclient::EngineClient> client) {
    core_.SetEngineClient(std::move(client));
  }
  const std::string& GetConsumerName() const { return core_.GetConsumerName(); }

  // Registers, starts the background loops and the worker tasks, and returns
  // when they have ended; fails when registration fails.
  base::Result<void> Start();
  void Stop() { core_.Stop(); }
  base::Result<void> Close() { return core_.Close(); }
  asyncworker::Core::DrainReport Drain(base::Duration grace, const base::ContextPtr& abort) {
    return core_.Drain(grace, abort);
  }
  void SetParallelWorkers(int n) { core_.SetParallelWorkers(n); }

  // ProviderStatusCollector
  std::string ClientName() override { return config_.Client.Name; }
  std::string ClientID(const std::shared_ptr<taskengineclient::EngineClient>& client) override;
  std::vector<::taskengine::ProviderStatus> CollectProviderStatus() override;
  // The models to advertise as the last collection found them: none when
  // AVAILABLE_MODELS fixes the list, or when a back-end could not be listed.
  std::optional<std::vector<base::JSON>> AdvertisedModels() override;

  // ModelValidator
  bool SupportsModel(const std::string& model) override { return backends_.Supports(model); }
  bool IsOllamaModel(const std::string& model) override { return ollama_->IsOllamaModel(model); }
  bool OllamaAvailable() override { return ollama_->Configured(); }
  // A failure counts among Ollama's back-end errors.
  base::Result<void> EnsureModel(const base::ContextPtr& ctx, const std::string& model) override;
  std::string UnsupportedModelMessage(const std::string& model) override;

  // TaskDispatcher. The back-end's generated tokens are counted under its
  // label.
  asyncworker::DispatchResult DispatchTask(const base::ContextPtr& ctx,
                                           taskengineclient::Task task) override;
  std::string BackendOf(const taskengineclient::Task& task) override;

 private:
  // The tests reach the model list and the table through this class, which
  // they define.
  friend class WorkerTestPeer;

  // The model list advertised at registration: AVAILABLE_MODELS when set,
  // else Ollama's installed models, then what the other back-ends add.
  std::vector<std::string> buildModelList();

  // The core's waits, with the configuration's status-check period.
  static asyncworker::CoreTimings coreTimingsFor(const config::Config& cfg,
                                                 asyncworker::CoreTimings timings);

  const config::Config config_;
  const WorkerOptions options_;
  const BackendTable backends_;
  OllamaBackend* const ollama_;  // the Ollama row of backends_, always there
  asyncworker::Core core_;
};

// The back-ends for `cfg`, in the table's order: Ollama, OpenRouter, Zelvo,
// vLLM, the providers (the order of the status records and the advertised
// models). Ollama and OpenRouter are always there; the others when
// configured. `ownedElsewhere` is handed to Ollama (see OllamaBackend).
std::vector<std::unique_ptr<Backend>> MakeBackends(
    const config::Config& cfg, const WorkerOptions& options,
    std::function<bool(const std::string&)> ownedElsewhere);

// Builds the worker from `cfg` and connects it to the task engine. Fails with
// the engine connection's error, unchanged.
base::Result<std::shared_ptr<Worker>> NewWorker(const config::Config& cfg,
                                                const WorkerOptions& options = {});

}  // namespace vantor::worker
