// One iteration of a worker task: taking, checking, executing and reporting a
// task, and the cancellation monitor that polls the engine meanwhile.
#include <exception>

#include "asyncworker/core.h"
#include "base/format.h"
#include "base/log.h"
#include "base/scope_exit.h"
#include "base/select.h"
#include "base/timer.h"
#include "metrics/metrics.h"
#include "taskengineclient/network_errors.h"

namespace vantor::asyncworker {

using base::Result;
using taskengineclient::Task;

int64_t ResponseTimeMillis(base::Duration elapsed) {
  return std::chrono::floor<std::chrono::milliseconds>(elapsed).count();
}

namespace {

// The one line, at info or above, that says how a task ended, with the time
// sent with its result. A result the engine never got makes the task a
// failure, whatever the handler's outcome.
void logTaskEnd(const std::string& id, base::Duration elapsed, bool cancelled,
                const DispatchResult& outcome, const Result<void>& submitted) {
  const std::chrono::milliseconds took(ResponseTimeMillis(elapsed));
  if (!submitted) {
    base::LogWarnf("Task {} failed after {}: {}", id, took, submitted.error());
  } else if (cancelled) {
    base::LogInfof("Task {} cancelled after {}", id, took);
  } else if (outcome.errorMessage) {
    base::LogWarnf("Task {} failed after {}: {}", id, took, *outcome.errorMessage);
  } else {
    base::LogInfof("Task {} completed in {}", id, took);
  }
}

}  // namespace

Result<void> Core::ProcessTask(ModelValidator& validator, TaskDispatcher& dispatcher) {
  auto taken = EngineClient_->GetTask(ConsumerName_, timings_.getTaskMaxWaitSeconds);
  if (!taken) {
    const std::string& text = taken.error().Message();
    if (taskengineclient::isEngineRefusal(text)) {
      halt(taken.error());
      return base::Ok();
    }
    if (taskengineclient::isStreamLost(text)) {
      base::LogDebugf("Stream connection lost, reconnection will be handled automatically");
      base::SleepFor(ctx_, timings_.getTaskRetryPause);
      return base::Ok();
    }
    if (taskengineclient::isTransientGetTaskError(text)) {
      base::LogWarnf("Network error getting task: {}, will retry...", taken.error());
      base::SleepFor(ctx_, timings_.getTaskRetryPause);
      return base::Ok();
    }
    return std::unexpected(base::Errorf("failed to get task: {}", taken.error()));
  }
  std::shared_ptr<Task> task = *taken;
  if (!task) {
    base::SleepFor(ctx_, timings_.noTaskPause);
    return base::Ok();
  }

  if (!takeIntoHand()) {
    base::LogInfof("Task {} (type: {}) refused: the node is shutting down", task->ID,
                   task->TaskType);
    refuseTask(*task, dispatcher, std::string(kShuttingDownMessage));
    return base::Ok();
  }
  const base::ScopeExit release([this] { releaseFromHand(); });

  base::LogDebugf("Processing task {} (type: {}, model: {})", task->ID, task->TaskType,
                  task->Model);
  if (auto rejection = validateModelForTask(*task, validator, ctx_)) {
    base::LogWarnf("Task {} rejected: {}", task->ID, *rejection);
    refuseTask(*task, dispatcher, *rejection);
    return base::Ok();
  }
  return executeTask(std::move(task), dispatcher);
}

void Core::refuseTask(const Task& task, TaskDispatcher& dispatcher, const std::string& message) {
  metrics::Global().TaskRefused(task.TaskType, dispatcher.BackendOf(task));
  if (auto sent = EngineClient_->SubmitResult(task.ID, std::nullopt, message, 0); !sent) {
    base::LogWarnf("Failed to submit error result: {}", sent.error());
  }
}

bool Core::takeIntoHand() {
  std::lock_guard lock(drainMu_);
  if (draining_) return false;
  ++inHand_;
  return true;
}

void Core::releaseFromHand() {
  base::CancelFunc emptied;
  {
    std::lock_guard lock(drainMu_);
    if (--inHand_ == 0 && draining_) emptied = handEmptied_;
  }
  if (emptied) emptied();
}

Core::DrainReport Core::Drain(base::Duration grace, const base::ContextPtr& abort) {
  auto [emptiedCtx, emptied] = base::WithCancel(base::Context::Background());
  int atStart = 0;
  {
    std::lock_guard lock(drainMu_);
    draining_ = true;
    atStart = inHand_;
    handEmptied_ = emptied;
    if (inHand_ == 0) emptied();
  }
  base::LogInfof("Draining: {} task(s) in flight, waiting up to {} for them to finish", atStart,
                 grace);
  base::Select()
      .Done(emptiedCtx, [] {})
      .Done(abort, [] {})
      .At(base::Clock::now() + std::min(grace, kLongestDrain), [] {})
      .Wait();
  DrainReport report;
  {
    std::lock_guard lock(drainMu_);
    handEmptied_ = nullptr;
    report.cutOff = inHand_;
  }
  emptied();
  report.drained = atStart - report.cutOff;
  base::LogInfof("Drain finished: {} task(s) drained, {} cut off", report.drained, report.cutOff);
  return report;
}

std::optional<std::string> validateModelForTask(const Task& task, ModelValidator& validator,
                                                const base::ContextPtr& ctx) {
  const std::string& model = task.Model;
  if (validator.SupportsModel(model)) return std::nullopt;
  if (!validator.IsOllamaModel(model) || !validator.OllamaAvailable()) {
    return validator.UnsupportedModelMessage(model);
  }
  base::LogDebugf("Model '{}' not in supported list, attempting to ensure availability...", model);
  if (auto ensured = validator.EnsureModel(ctx, model); !ensured) {
    base::LogWarnf("Failed to ensure model '{}': {}", model, ensured.error());
    return fmt::format("model '{}' is not available on this client and could not be pulled: {}",
                       model, ensured.error());
  }
  base::LogDebugf("Successfully ensured model '{}', proceeding with task", model);
  return std::nullopt;
}

Result<void> Core::executeTask(std::shared_ptr<Task> task, TaskDispatcher& dispatcher) {
  const base::TimePoint start = base::Clock::now();
  const std::string id = task->ID;
  const std::string taskType = task->TaskType;
  const std::string backend = dispatcher.BackendOf(*task);
  metrics::Global().TaskStarted();
  base::LogInfof("Task {} started: {} on {}", id, taskType, task->Model);
  // A streamed answer's first chunk is timed from here.
  metrics::Global().WatchFirstChunk(id, backend, start);
  const base::ScopeExit endWatch([&id] { metrics::Global().EndFirstChunkWatch(id); });
  // The handler gets a task of its own with the request's payload; the
  // record in the table of active tasks keeps the rest, so that a request of
  // many megabytes is held once.
  Task own;
  {
    std::optional<base::JSON> data = std::exchange(task->RequestData, std::nullopt);
    std::string ciphertext = std::exchange(task->RequestCiphertext, {});
    own = *task;
    own.RequestData = std::move(data);
    own.RequestCiphertext = std::move(ciphertext);
  }
  beginTask(task, start);

  // The task's own context. It is a child of the core's context, so closing
  // the core cancels every task still running.
  auto [taskCtx, cancelTask] = base::WithCancel(ctx_);
  // Cancelled on every way out of the task's execution.
  const base::ScopeExit cancelOnExit(cancelTask);
  updateActiveTask(id, [&](TaskInfo& info) { info.CancelFunc = cancelTask; });

  const auto monitor = startCancellationMonitor(id, taskCtx);
  auto results = startHandler(std::move(own), dispatcher, taskCtx);
  bool wasCancelled = false;
  const DispatchResult outcome =
      awaitOutcome(id, results, monitor->Cancelled(), taskCtx, cancelTask, wasCancelled);
  const base::Duration elapsed = base::Clock::now() - start;

  // Counted once the outcome is known, before it is sent: whoever sees the
  // result sees it counted.
  metrics::Outcome counted = metrics::Outcome::kSucceeded;
  if (wasCancelled) {
    counted = metrics::Outcome::kCancelled;
  } else if (outcome.errorMessage) {
    counted = metrics::Outcome::kFailed;
    if (outcome.backendFailure) metrics::Global().BackendError(backend);
  }
  metrics::Global().TaskFinished(taskType, backend, counted,
                                 std::chrono::duration<double>(elapsed).count());
  auto submitted = submitOutcome(id, outcome, ResponseTimeMillis(elapsed));
  logTaskEnd(id, elapsed, wasCancelled, outcome, submitted);
  return submitted;
}

// Enters the task in the table as "pending" and reports "pending", then
// "processing".
void Core::beginTask(const std::shared_ptr<Task>& task, base::TimePoint start) {
  const std::string& id = task->ID;
  {
    std::unique_lock lock(TaskMutex_);
    ActiveTasks_[id] =
        TaskInfo{task, start, std::string(taskengineclient::kStatusPending), nullptr};
  }
  if (auto sent =
          EngineClient_->UpdateTaskStatus(id, std::string(taskengineclient::kStatusPending));
      !sent) {
    base::LogWarnf("Failed to send pending status: {}", sent.error());
  }
  updateActiveTask(
      id, [](TaskInfo& info) { info.Status = std::string(taskengineclient::kStatusProcessing); });
  if (auto sent =
          EngineClient_->UpdateTaskStatus(id, std::string(taskengineclient::kStatusProcessing));
      !sent) {
    base::LogWarnf("Failed to send processing status: {}", sent.error());
  }
}

// The cancellation monitor on a thread of its own, started when its first
// look is due (by the process's deadline thread, which hands it to a waiting
// thread of the core, or starts one); its queue receives true when the engine
// has ended the task on its side.
std::unique_ptr<Core::CancellationWatch> Core::startCancellationMonitor(
    const std::string& id, const base::ContextPtr& taskCtx) {
  auto cancelled = base::MakeChannel<bool>(1);
  const base::Duration interval = timings_.cancellationPollInterval;
  auto firstLook = base::WithTimeout(taskCtx, interval).first;
  const uint64_t start =
      firstLook->OnDone([this, client = EngineClient_, id, taskCtx, cancelled, interval] {
        if (taskCtx->Done()) return;  // the task ended before its first look
        spawn("task-monitor", [client, id, taskCtx, cancelled, interval] {
          MonitorTaskCancellation(client, id, taskCtx, cancelled, interval, true);
        });
      });
  return std::make_unique<CancellationWatch>(std::move(cancelled), std::move(firstLook), start);
}

// The handler on a thread of its own; an exception that escapes it becomes
// the task's error message. The returned queue receives its outcome, unless
// the task's context has ended by then.
base::ChannelPtr<DispatchResult> Core::startHandler(Task task, TaskDispatcher& dispatcher,
                                                    const base::ContextPtr& taskCtx) {
  auto results = base::MakeChannel<DispatchResult>(1);
  spawn("task-handler", [task = std::move(task), &dispatcher, taskCtx, results]() mutable {
    const std::string id = task.ID;  // the task itself moves to the handler
    DispatchResult out;
    auto failed = [&](const std::string& description) {
      base::LogErrorf("Task {} panic: {}", id, description);
      out = DispatchResult{std::nullopt, "task processing panic: " + description};
    };
    try {
      out = dispatcher.DispatchTask(taskCtx, std::move(task));
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
    // Dropped when nobody waits any more: the task's context has ended.
    results->Send(std::move(out), taskCtx);
  });
  return results;
}

// The first of: the handler's outcome; the monitor's cancellation (a result
// that the handler hands over within the late-result wait is kept); the end
// of the task's context.
DispatchResult Core::awaitOutcome(const std::string& id,
                                  const base::ChannelPtr<DispatchResult>& results,
                                  const base::ChannelPtr<bool>& cancelled,
                                  const base::ContextPtr& taskCtx,
                                  const base::CancelFunc& cancelTask, bool& wasCancelled) {
  DispatchResult outcome;
  base::Select()
      .Recv<DispatchResult>(results,
                            [&](std::optional<DispatchResult> r) {
                              if (r) outcome = std::move(*r);  // never closed
                            })
      .Recv<bool>(cancelled,
                  [&](std::optional<bool>) {
                    cancelTask();
                    wasCancelled = true;
                    outcome.errorMessage = "task was cancelled";
                    base::LogDebugf("Task {} was cancelled by monitor", id);
                    auto late = results->RecvFor(timings_.lateResultWait);
                    if (late.state == base::RecvState::kValue && late.value->result) {
                      outcome.result.emplace(std::move(*late.value->result));
                    }
                  })
      .Done(taskCtx,
            [&] {
              wasCancelled = true;
              outcome.errorMessage = "task was cancelled";
              base::LogDebugf("Task {} was cancelled", id);
            })
      .Wait();
  return outcome;
}

// Reports "failed" for a task that ended with an error message, submits the
// outcome with the response time, and takes the task out of the table.
Result<void> Core::submitOutcome(const std::string& id, const DispatchResult& outcome,
                                 int64_t responseTime) {
  if (outcome.errorMessage) {
    reportFailed(id);
    removeActiveTask(id);
  }

  if (base::LogEnabled(base::LogLevel::kDebug)) {
    auto encoded =
        outcome.result ? base::MarshalJSON(*outcome.result) : Result<std::string>("null");
    if (encoded) {
      base::LogDebugf("Submitting result for task {} (length: {}): {}", id, encoded->size(),
                      *encoded);
    }
  }

  if (auto submitted =
          EngineClient_->SubmitResult(id, outcome.result, outcome.errorMessage, responseTime);
      !submitted) {
    reportFailed(id);
    removeActiveTask(id);
    return std::unexpected(base::Errorf("failed to submit result: {}", submitted.error()));
  }
  removeActiveTask(id);
  base::LogDebugf("Completed task {} in {}ms", id, responseTime);
  return base::Ok();
}

void Core::reportFailed(const std::string& id) {
  if (auto sent = EngineClient_->UpdateTaskStatus(id, std::string(taskengineclient::kStatusFailed));
      !sent) {
    base::LogWarnf("Failed to send failed status: {}", sent.error());
  }
}

void Core::updateActiveTask(const std::string& id, const std::function<void(TaskInfo&)>& change) {
  std::unique_lock lock(TaskMutex_);
  if (auto it = ActiveTasks_.find(id); it != ActiveTasks_.end()) change(it->second);
}

void MonitorTaskCancellation(const std::shared_ptr<taskengineclient::EngineClient>& client,
                             const std::string& taskID, const base::ContextPtr& ctx,
                             const base::ChannelPtr<bool>& cancelled, base::Duration interval,
                             bool lookAtOnce) {
  base::Ticker ticker(interval);
  for (bool look = lookAtOnce;; look = false) {
    if (look) {
      if (ctx->Done()) break;
    } else {
      bool ticked = false;
      base::Select().Done(ctx, [] {}).Tick(ticker, [&] { ticked = true; }).Wait();
      if (!ticked) break;
    }
    auto view = client->GetTaskStatus(taskID);
    if (!view) continue;
    const std::shared_ptr<Task>& seen = *view;
    if (!seen) {
      base::LogDebugf("Task {} not found on server, cancelling", taskID);
      cancelled->TrySend(true);
      break;
    }
    if (seen->Status == taskengineclient::kStatusFailed ||
        seen->Status == taskengineclient::kStatusCompleted ||
        seen->Status == taskengineclient::kStatusDeclined) {
      base::LogDebugf("Task {} status {} on server, cancelling processing", taskID,
                      base::Quote(seen->Status));
      cancelled->TrySend(true);
      break;
    }
  }
  ticker.Stop();
}

}  // namespace vantor::asyncworker
