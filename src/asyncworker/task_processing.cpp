// One iteration of a worker task: taking, checking, executing and reporting a
// task, and the cancellation monitor that polls the engine meanwhile.
#include <exception>

#include "asyncworker/core.h"
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/timer.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::asyncworker {

using base::Error;
using base::Result;
using taskengineclient::Task;

namespace {

// The texts of a task stream that ended; the engine client reconnects by itself.
bool isStreamLost(const std::string& message) {
  return message == "EOF" || message == "stream receive error: EOF" ||
         message == "rpc error: code = Unavailable desc = error reading from server: EOF" ||
         message == "stream receive error: rpc error: code = Unavailable desc = error reading from server: EOF";
}

bool isTransientGetTaskError(const std::string& message) {
  return taskengineclient::containsIgnoreCase(message, "connection") ||
         taskengineclient::containsIgnoreCase(message, "network") ||
         taskengineclient::containsIgnoreCase(message, "unavailable");
}

// Cancels a task's context on every way out of its execution.
class CancelOnExit {
 public:
  explicit CancelOnExit(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  base::CancelFunc cancel_;
};

}  // namespace

int64_t ResponseTimeMillis(base::Duration elapsed) {
  return std::chrono::floor<std::chrono::milliseconds>(elapsed).count();
}

Result<void> Core::ProcessTask(ModelValidator& validator, TaskDispatcher& dispatcher) {
  auto taken = EngineClient->GetTask(ConsumerName, Timings.getTaskMaxWaitSeconds);
  if (!taken) {
    const std::string& text = taken.error().Message();
    if (isStreamLost(text)) {
      base::Logf("Stream connection lost, reconnection will be handled automatically");
      base::SleepFor(ctx, Timings.getTaskRetryPause);
      return base::Ok();
    }
    if (isTransientGetTaskError(text)) {
      base::Logf("Network error getting task: %v, will retry...", taken.error());
      base::SleepFor(ctx, Timings.getTaskRetryPause);
      return base::Ok();
    }
    return std::unexpected(base::Errorf("failed to get task: %w", taken.error()));
  }
  std::shared_ptr<Task> task = *taken;
  if (!task) {
    base::SleepFor(ctx, Timings.noTaskPause);
    return base::Ok();
  }

  base::Logf("Processing task %s (type: %s, model: %s)", task->ID, task->TaskType, task->Model);
  if (auto rejection = validateModelForTask(*task, validator, ctx)) {
    base::Logf("Task %s rejected: %s", task->ID, *rejection);
    if (auto sent = EngineClient->SubmitResult(task->ID, std::nullopt, *rejection, 0); !sent) {
      base::Logf("Failed to submit error result: %v", sent.error());
    }
    return base::Ok();
  }
  return executeTask(std::move(task), dispatcher);
}

std::optional<std::string> validateModelForTask(const Task& task, ModelValidator& validator,
                                                const base::ContextPtr& ctx) {
  const std::string& model = task.Model;
  if (validator.SupportsModel(model)) return std::nullopt;
  if (!validator.IsOllamaModel(model) || !validator.OllamaAvailable()) {
    return validator.UnsupportedModelMessage(model);
  }
  base::Logf("Model '%s' not in supported list, attempting to ensure availability...", model);
  if (auto ensured = validator.EnsureModel(ctx, model); !ensured) {
    base::Logf("Failed to ensure model '%s': %v", model, ensured.error());
    return base::Sprintf("model '%s' is not available on this client and could not be pulled: %v",
                         model, ensured.error());
  }
  base::Logf("Successfully ensured model '%s', proceeding with task", model);
  return std::nullopt;
}

Result<void> Core::executeTask(std::shared_ptr<Task> task, TaskDispatcher& dispatcher) {
  const base::TimePoint start = base::Clock::now();
  const std::string id = task->ID;

  {
    std::unique_lock lock(TaskMutex);
    ActiveTasks[id] = TaskInfo{task, start, std::string(taskengineclient::kStatusPending), nullptr};
  }
  if (auto sent = EngineClient->UpdateTaskStatus(id, std::string(taskengineclient::kStatusPending));
      !sent) {
    base::Logf("Failed to send pending status: %v", sent.error());
  }
  {
    std::unique_lock lock(TaskMutex);
    if (auto it = ActiveTasks.find(id); it != ActiveTasks.end()) {
      it->second.Status = std::string(taskengineclient::kStatusProcessing);
    }
  }
  if (auto sent = EngineClient->UpdateTaskStatus(id, std::string(taskengineclient::kStatusProcessing));
      !sent) {
    base::Logf("Failed to send processing status: %v", sent.error());
  }

  // The task's own context. It is a child of the core's context, so closing
  // the core cancels every task still running.
  auto [taskCtx, cancelTask] = base::WithCancel(ctx);
  CancelOnExit cancelOnExit(cancelTask);
  {
    std::unique_lock lock(TaskMutex);
    if (auto it = ActiveTasks.find(id); it != ActiveTasks.end()) it->second.CancelFunc = cancelTask;
  }

  auto cancelled = base::MakeChannel<bool>(1);
  spawn([client = EngineClient, id, taskCtx, cancelled, interval = Timings.cancellationPollInterval] {
    MonitorTaskCancellation(client, id, taskCtx, cancelled, interval);
  });

  auto results = base::MakeChannel<DispatchResult>(1);
  spawn([task, &dispatcher, taskCtx, results] {
    DispatchResult out;
    auto failed = [&](const std::string& description) {
      base::Logf("Task %s panic: %v", task->ID, description);
      out = DispatchResult{std::nullopt, "task processing panic: " + description};
    };
    try {
      out = dispatcher.DispatchTask(taskCtx, *task);
    } catch (const std::exception& e) {
      failed(e.what());
    } catch (...) {
      failed("unknown exception");
    }
    // Dropped when nobody waits any more: the task's context has ended.
    results->Send(std::move(out), taskCtx);
  });

  std::optional<base::JSON> resultData;
  std::optional<std::string> errorMessage;
  base::Select()
      .Recv<DispatchResult>(results,
                            [&](std::optional<DispatchResult> r) {
                              if (!r) return;  // never closed
                              if (r->result) resultData.emplace(std::move(*r->result));
                              if (r->errorMessage) errorMessage.emplace(std::move(*r->errorMessage));
                            })
      .Recv<bool>(cancelled,
                  [&](std::optional<bool>) {
                    cancelTask();
                    errorMessage = "task was cancelled";
                    base::Logf("Task %s was cancelled by monitor", id);
                    auto late = results->RecvFor(Timings.lateResultWait);
                    if (late.state == base::RecvState::kValue && late.value->result) {
                      resultData.emplace(std::move(*late.value->result));
                    }
                  })
      .Done(taskCtx,
            [&] {
              errorMessage = "task was cancelled";
              base::Logf("Task %s was cancelled", id);
            })
      .Wait();

  const int64_t responseTime = ResponseTimeMillis(base::Clock::now() - start);

  if (errorMessage) {
    if (auto sent = EngineClient->UpdateTaskStatus(id, std::string(taskengineclient::kStatusFailed));
        !sent) {
      base::Logf("Failed to send failed status: %v", sent.error());
    }
    removeActiveTask(id);
  }

  auto encoded = resultData ? base::MarshalJSON(*resultData) : Result<std::string>("null");
  if (encoded) {
    base::Logf("Submitting result for task %s (length: %d): %s", id, encoded->size(), *encoded);
  }

  if (auto submitted = EngineClient->SubmitResult(id, resultData, errorMessage, responseTime);
      !submitted) {
    if (auto sent = EngineClient->UpdateTaskStatus(id, std::string(taskengineclient::kStatusFailed));
        !sent) {
      base::Logf("Failed to send failed status: %v", sent.error());
    }
    removeActiveTask(id);
    return std::unexpected(base::Errorf("failed to submit result: %w", submitted.error()));
  }
  removeActiveTask(id);
  base::Logf("Completed task %s in %dms", id, responseTime);
  return base::Ok();
}

void MonitorTaskCancellation(const std::shared_ptr<taskengineclient::EngineClient>& client,
                             const std::string& taskID, const base::ContextPtr& ctx,
                             const base::ChannelPtr<bool>& cancelled, base::Duration interval) {
  base::Ticker ticker(interval);
  for (;;) {
    bool ticked = false;
    base::Select().Done(ctx, [] {}).Tick(ticker, [&] { ticked = true; }).Wait();
    if (!ticked) break;
    auto view = client->GetTaskStatus(taskID);
    if (!view) continue;
    const std::shared_ptr<Task>& seen = *view;
    if (!seen) {
      base::Logf("Task %s not found on server, cancelling", taskID);
      cancelled->TrySend(true);
      break;
    }
    if (seen->Status == taskengineclient::kStatusFailed ||
        seen->Status == taskengineclient::kStatusCompleted ||
        seen->Status == taskengineclient::kStatusDeclined) {
      base::Logf("Task %s status %q on server, cancelling processing", taskID, seen->Status);
      cancelled->TrySend(true);
      break;
    }
  }
  ticker.Stop();
}

}  // namespace vantor::asyncworker
