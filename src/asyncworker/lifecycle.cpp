// Start-up, registration, stop and close of the worker core.
#include <pthread.h>

#include <thread>
#include <vector>

#include "asyncworker/core.h"
#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "taskengineclient/network_errors.h"

namespace vantor::asyncworker {

using base::Error;
using base::Result;

Core::Core(std::string consumerName, std::shared_ptr<asyncworker::Pool> pool, CoreTimings timings)
    : ConsumerName_(std::move(consumerName)), Pool_(std::move(pool)), timings_(timings) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

// The spawned loops use this object, so they must have ended before its members are destroyed.
Core::~Core() { Join(); }

// Call before Start, which uses the pointer without a null check; the assignment takes no lock.
void Core::SetEngineClient(std::shared_ptr<taskengineclient::EngineClient> client) {
  EngineClient_ = std::move(client);
}

// Two signals end the loops: Stop clears the flag and leaves the context alone, Close ends the
// context and leaves the flag set, and halt does both.
bool Core::active() const { return Running_.load() && !ctx_->Done(); }

void Core::spawn(const char* name, std::function<void()> fn) {
  threads_.Spawn([name, fn = std::move(fn)] {
    // Linux accepts at most 15 characters here and otherwise leaves the name unchanged;
    // "provider-status" just fits.
    pthread_setname_np(pthread_self(), name);
    fn();
  });
}

// The context ends first, which wakes the loops that wait on it; joining without that could block
// for good.
void Core::Join() {
  cancel_();
  threads_.Join();
}

// Wakes nobody: a loop in a pause or in the middle of a task notices at its next check of
// active().
void Core::Stop() { Running_.store(false); }

Result<void> Core::Close(const std::function<Result<void>()>& onClose) {
  if (onClose) {
    if (auto closed = onClose(); !closed) return closed;
  }
  // The engine connection closes before the core's context ends: ending it
  // cancels every running task, and a task cancelled by the shutdown must find
  // no connection left to report on. Nothing is sent for tasks in flight once
  // shutdown has begun.
  Result<void> closed = base::Ok();
  // The close error is kept, not returned at once, so that the context is cancelled even when
  // closing fails.
  if (EngineClient_) closed = EngineClient_->Close();
  cancel_();
  return closed;
}

// Values of 0 or below are ignored here, since SetMax would turn them into 1. The number of worker
// threads stays as started: with 4 of them on the pool, an override of 2 lets two work at once,
// and one of 8 still only four.
void Core::SetParallelWorkers(int n) {
  if (!Pool_ || n <= 0) return;
  Pool_->SetMax(n);
  base::LogInfof("Parallel workers override applied: {}", n);
}

// Blocks until the workers have ended, so its return marks the end of the node's work, not of its
// start-up. A stop or close then gives success; a failed registration or a halt gives an error.
Result<void> Core::Start(LifecycleConfig settings, std::function<Result<void>()> processTask) {
  const base::JSON capabilities = capabilitiesFor(settings);
  if (auto registered = registerWithRetries(settings, capabilities); !registered) {
    return registered;
  }
  // Stored before the background loops start, because the provider-status thread reads and updates
  // it without a lock.
  registration_ = {.name = settings.ClientName,
                   .address = registrationAddress(settings),
                   .capabilities = capabilities,
                   .tags = settings.Tags,
                   .parallelWorkers = settings.ParallelWorkers};
  base::LogInfof("Registered with Task Engine as {} (parallel workers: {}, models: {})",
                 settings.ClientName, settings.ParallelWorkers, settings.Models.size());
  sendInitialHeartbeat();
  startBackgroundLoops(settings);
  runWorkerTasks(settings, processTask);
  std::lock_guard lock(haltMu_);
  if (haltedBy_) return std::unexpected(*haltedBy_);
  return base::Ok();
}

// Several workers can meet the refusal together; the first error is kept and later calls change
// nothing. It is stored before the stop signals, so Start finds it once the workers have ended.
void Core::halt(const Error& err) {
  {
    std::lock_guard lock(haltMu_);
    if (haltedBy_) return;
    haltedBy_ = base::Errorf("task engine refused the node: {}", err);
  }
  Running_.store(false);
  cancel_();
}

// The settings' capabilities object with the core's own members: the models
// (an empty list stays an empty array), streaming, and the parallelism twice.
base::JSON Core::capabilitiesFor(const LifecycleConfig& settings) {
  // Anything but an object is replaced by an empty one, since the members below are set by key.
  base::JSON capabilities = settings.Capabilities && settings.Capabilities->is_object()
                                ? *settings.Capabilities
                                : base::JSON::object();
  if (!settings.Models.empty()) {
    base::LogInfof("Prepared {} models for registration: {}", settings.Models.size(),
                   settings.Models);
  } else {
    base::LogWarnf("WARNING: No models available! Client will not be able to process tasks.");
  }
  capabilities["models"] = base::JSON::array();
  for (const auto& model : settings.Models) capabilities["models"].push_back(model);
  capabilities["streaming"] = true;
  capabilities["parallel_workers"] = settings.ParallelWorkers;
  capabilities["max_concurrent_tasks"] = settings.ParallelWorkers;
  return capabilities;
}

std::string Core::registrationAddress(const LifecycleConfig& settings) {
  return settings.RegistrationAddress.empty() ? "localhost" : settings.RegistrationAddress;
}

// Registers, trying again after transient failures with doubling waits.
Result<void> Core::registerWithRetries(const LifecycleConfig& settings,
                                       const base::JSON& capabilities) {
  if (base::LogEnabled(base::LogLevel::kDebug)) {
    auto encoded = base::MarshalJSON(capabilities);
    base::LogDebugf("Registering client {} with capabilities: {}", settings.ClientName,
                    encoded ? *encoded : std::string());
  }

  const int attempts = settings.RegistrationRetries > 0 ? settings.RegistrationRetries : 1;
  const std::string address = registrationAddress(settings);
  Result<taskengineclient::RegisterResponse> registered = std::unexpected(Error("not registered"));
  // Counts the attempts really made: with 5 allowed and a permanent error on the second, the
  // message says 2.
  int made = 0;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    made = attempt;
    registered = EngineClient_->Register(settings.ClientName, address, capabilities, settings.Tags);
    if (registered) return base::Ok();
    const Error& err = registered.error();
    if (!taskengineclient::isTransientRegistrationError(err.Message()) || attempt == attempts) {
      break;
    }
    base::Duration wait =
        base::Backoff{.first = timings_.registrationRetryBase, .cap = timings_.registrationRetryCap}
            .Wait(attempt);
    base::LogWarnf("Registration attempt {}/{} failed (timeout/overload): {}, retrying in {}...",
                   attempt, attempts, err, wait);
    if (!base::SleepFor(ctx_, wait)) break;  // closed meanwhile
  }
  return std::unexpected(base::Errorf("failed to register with task engine after {} attempts: {}",
                                      made, registered.error()));
}

void Core::sendInitialHeartbeat() {
  if (auto beat = EngineClient_->Heartbeat(); !beat) {
    base::LogWarnf("Warning: initial heartbeat failed: {}", beat.error());
  } else {
    base::LogDebugf("Initial heartbeat sent successfully after registration");
  }
}

// Sets Running_ first, so that no loop sees it false.
void Core::startBackgroundLoops(const LifecycleConfig& settings) {
  Running_.store(true);
  spawn("heartbeat", [this] { HeartbeatLoop(); });
  spawn("task-status", [this] { TaskStatusMonitor(); });
  if (settings.ProviderStatus) {
    // The collector is not owned and must outlive the thread, which can run on after Start has
    // returned and its settings are gone; hence the copied pointer.
    ProviderStatusCollector* collector = settings.ProviderStatus;
    spawn("provider-status", [this, collector] { RunProviderStatusChecker(*collector); });
  }
}

// Runs the worker tasks (the parallelism, within MaxWorkerTasks) until every
// one of them has ended.
void Core::runWorkerTasks(const LifecycleConfig& settings,
                          const std::function<Result<void>()>& processTask) {
  // With a parallelism of 8 and a MaxWorkerTasks of 3, n is 3; a parallelism of 0 gives 1, and a
  // MaxWorkerTasks of 0 sets no limit.
  int n = settings.ParallelWorkers > 0 ? settings.ParallelWorkers : 1;
  if (settings.MaxWorkerTasks > 0 && settings.MaxWorkerTasks < n) n = settings.MaxWorkerTasks;
  if (settings.UsePool && Pool_) {
    base::LogInfof("Starting {} worker task(s) through the pool (max concurrency: {})", n,
                   settings.ParallelWorkers);
  } else {
    base::LogInfof("Starting {} parallel worker(s)", n);
  }

  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // The captured references stay valid because this call joins the workers before it returns.
    workers.emplace_back([this, i, &settings, &processTask] {
      pthread_setname_np(pthread_self(), "worker");
      workerTask(i, settings, processTask);
    });
  }
  for (auto& w : workers) w.join();
}

void Core::workerTask(int number, const LifecycleConfig& settings,
                      const std::function<Result<void>()>& processTask) {
  base::LogDebugf("Worker {} started", number);
  while (active()) {
    const bool usePool = settings.UsePool && Pool_;
    if (usePool) Pool_->Acquire();
    Result<void> done = processTask();
    // The place goes back before any error pause, so a pausing worker does not keep another one
    // out.
    if (usePool) Pool_->Release();
    if (!done) {
      base::LogWarnf("Worker {} error processing task: {}", number, done.error());
      base::SleepFor(ctx_, timings_.workerErrorPause);
    }
  }
  base::LogDebugf("Worker {} stopped", number);
}

}  // namespace vantor::asyncworker
