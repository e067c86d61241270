#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "asyncworker/contracts.h"
#include "asyncworker/pool.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threads.h"
#include "base/waker.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/task.h"

namespace vantor::asyncworker {

// --- waits of the core ---------------------------------------------------------
// Asking the engine for a task waits at most this many seconds.
inline constexpr int kGetTaskMaxWaitSeconds = 10;
// Pause after the task stream was lost or a network error, before asking again.
inline constexpr base::Duration kGetTaskRetryPause = std::chrono::seconds(2);
// Pause when no task came.
inline constexpr base::Duration kNoTaskPause = std::chrono::seconds(1);
// Pause of a worker task after a failed iteration.
inline constexpr base::Duration kWorkerErrorPause = std::chrono::seconds(1);
// Registration back-off: 2, 4, 8, 10, 10 ... s.
inline constexpr base::Duration kRegistrationRetryBase = std::chrono::seconds(2);
inline constexpr base::Duration kRegistrationRetryCap = std::chrono::seconds(10);
inline constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(30);
// Re-sending of every active task's status word, and the age after which an
// active task counts as stuck and is cleared from the table.
inline constexpr base::Duration kTaskStatusInterval = std::chrono::seconds(5);
inline constexpr base::Duration kStuckTaskAge = std::chrono::hours(1);
inline constexpr base::Duration kProviderStatusInterval = std::chrono::seconds(60);
// How often a running task's view on the engine is polled for cancellation.
inline constexpr base::Duration kCancellationPollInterval = std::chrono::seconds(2);
// After a cancellation, how long a late result of the handler is still taken.
inline constexpr base::Duration kLateResultWait = std::chrono::milliseconds(100);
// The error result of a task the engine hands over while the node drains.
inline constexpr std::string_view kShuttingDownMessage =
    "node is shutting down: task not started, place it elsewhere";
// No drain outlasts this, whatever grace is asked for (the clock's range).
inline constexpr base::Duration kLongestDrain = std::chrono::hours(24 * 365);
// The bound on worker tasks used by the inference worker.
inline constexpr int kDefaultMaxWorkerTasks = 64;

// The waits of one core. Production uses the defaults; tests shorten them.
struct CoreTimings {
  int getTaskMaxWaitSeconds = kGetTaskMaxWaitSeconds;
  base::Duration getTaskRetryPause = kGetTaskRetryPause;
  base::Duration noTaskPause = kNoTaskPause;
  base::Duration workerErrorPause = kWorkerErrorPause;
  base::Duration registrationRetryBase = kRegistrationRetryBase;
  base::Duration registrationRetryCap = kRegistrationRetryCap;
  base::Duration heartbeatInterval = kHeartbeatInterval;
  base::Duration taskStatusInterval = kTaskStatusInterval;
  base::Duration stuckTaskAge = kStuckTaskAge;
  base::Duration providerStatusInterval = kProviderStatusInterval;
  base::Duration cancellationPollInterval = kCancellationPollInterval;
  base::Duration lateResultWait = kLateResultWait;
};

// One task this node is executing.
struct TaskInfo {
  std::shared_ptr<taskengineclient::Task> Task;
  base::TimePoint StartTime;    // when execution began (monotonic clock)
  std::string Status;           // last status word reported: "pending" or "processing"
  base::CancelFunc CancelFunc;  // cancels the task's context; empty until it exists
};

// Start-up settings of the core.
struct LifecycleConfig {
  std::string ClientName;  // sent in the registration
  std::vector<std::string> Tags;
  int ParallelWorkers = 0;
  // Base of the capabilities object; the core sets "models", "streaming",
  // "parallel_workers" and "max_concurrent_tasks" in it.
  std::optional<base::JSON> Capabilities;
  std::vector<base::JSON> Models;   // model names (texts) to advertise
  std::string RegistrationAddress;  // empty means "localhost"
  int RegistrationRetries = 0;      // attempts; 0 or less means 1
  int MaxWorkerTasks = 0;           // bound on worker tasks; 0 or less: none
  bool UsePool = false;             // worker tasks pass through the pool
  // Source of provider-status reports, or none. Not owned; must outlive the
  // core's threads (see Core::Join).
  ProviderStatusCollector* ProviderStatus = nullptr;
  // Carried in the settings for the owner of the core; start-up does not
  // call it, and the inference worker leaves it empty.
  std::function<base::Result<void>()> OnClose;
};

namespace testing {
class CoreTestPeer;
}  // namespace testing

// The back-end-independent half of a worker node: registers with the engine,
// runs the background loops and a fixed set of worker tasks that take tasks
// from the engine and execute them through the TaskDispatcher, keeps the table
// of active tasks, and reports their status.
//
// Building. The consumer name, pool and timings are given at construction;
// the owner (the inference worker) sets the engine client through
// SetEngineClient once it is connected, before Start. None of them changes
// afterwards.
//
// Threads. Start runs on the caller's thread and starts the worker tasks
// (joined before Start returns), the heartbeat loop, the task-status monitor
// and the provider-status checker; every executed task gets a handler thread
// and a cancellation monitor thread. Loops test Running_; Stop clears it and
// wakes nothing. Close additionally ends the core's context, which wakes
// every wait of the core and cancels the tasks still running. Join (also run
// by the destructor) ends that context and waits for every thread the core
// started; a class that implements the contracts and owns the core must call
// it before its own members go away.
//
// Locks. TaskMutex_ guards ActiveTasks_ and the records in it; it is never held
// across a call to the engine or a wait on the pool, nor together with any
// other lock.
class Core {
 public:
  // `pool` absent: the worker tasks pass no gate.
  explicit Core(std::string consumerName = {}, std::shared_ptr<asyncworker::Pool> pool = nullptr,
                CoreTimings timings = {});
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The connection to the engine; set before Start.
  void SetEngineClient(std::shared_ptr<taskengineclient::EngineClient> client);
  const std::shared_ptr<taskengineclient::EngineClient>& GetEngineClient() const {
    return EngineClient_;
  }
  // The name under which the node asks the engine for tasks.
  const std::string& GetConsumerName() const { return ConsumerName_; }

  // Registers (with retries), sends a first heartbeat, starts the loops and
  // the worker tasks, each of which calls `processTask` while Running_. Fails
  // with "failed to register with task engine after <n> attempts: <error>"
  // before starting anything; otherwise blocks until every worker task has ended.
  base::Result<void> Start(LifecycleConfig settings,
                           std::function<base::Result<void>()> processTask);
  // Clears Running_; each loop ends at its next check of the flag.
  void Stop();
  // Runs `onClose` first (its failure is returned and nothing is closed), then
  // closes the engine client and ends the core's context, in that order, so
  // that the tasks it cancels have nothing left to send on.
  base::Result<void> Close(const std::function<base::Result<void>()>& onClose = nullptr);
  // Ends the core's context and waits for every loop, handler and monitor
  // thread the core started. Call after Close (an engine call in progress
  // ends only when the engine client is closed).
  void Join();

  // How a drain ended: tasks that finished within the grace, and tasks still
  // running when it ended.
  struct DrainReport {
    int drained = 0;
    int cutOff = 0;
  };
  // Stops starting tasks (the worker tasks go on taking them, and answer each
  // with kShuttingDownMessage so that the engine places it elsewhere) and
  // waits until every task in hand has ended and submitted, `grace` has
  // passed, or `abort` has ended. The node stays registered meanwhile; Stop
  // and Close follow.
  DrainReport Drain(base::Duration grace, const base::ContextPtr& abort);

  // Applies the engine's parallel-workers override to the pool (n > 0 only).
  void SetParallelWorkers(int n);

  // One iteration of a worker task: take a task, check its model, execute it.
  base::Result<void> ProcessTask(ModelValidator& validator, TaskDispatcher& dispatcher);

 private:
  // Tests reach the state below through this peer only.
  friend class testing::CoreTestPeer;

  // Set while the node is built, before Start.
  std::shared_ptr<taskengineclient::EngineClient> EngineClient_;
  std::string ConsumerName_;
  std::shared_ptr<asyncworker::Pool> Pool_;  // absent: no bound
  CoreTimings timings_;

  // Start-up steps, in order.
  static base::JSON capabilitiesFor(const LifecycleConfig& settings);
  static std::string registrationAddress(const LifecycleConfig& settings);
  base::Result<void> registerWithRetries(const LifecycleConfig& settings,
                                         const base::JSON& capabilities);
  void sendInitialHeartbeat();
  void startBackgroundLoops(const LifecycleConfig& settings);
  void runWorkerTasks(const LifecycleConfig& settings,
                      const std::function<base::Result<void>()>& processTask);
  void workerTask(int number, const LifecycleConfig& settings,
                  const std::function<base::Result<void>()>& processTask);

  // The background loops; each runs until Running_ is false (or Close).
  void HeartbeatLoop();
  void TaskStatusMonitor();
  void RunProviderStatusChecker(ProviderStatusCollector& collector);
  void checkAndSendProviderStatus(ProviderStatusCollector& collector);
  // After a check: registers again, on the open stream, when the models the
  // collector would advertise differ from those registered.
  void followAdvertisedModels(ProviderStatusCollector& collector);

  // What the engine was last told at registration. Written by Start before
  // the provider-status checker begins, then by that checker alone.
  struct Registration {
    std::string name;
    std::string address;
    base::JSON capabilities;  // its "models" member is the advertised list
    std::vector<std::string> tags;
    int parallelWorkers = 0;
  };
  Registration registration_;

  // Execution of one task, in order: enter it in the table and report
  // progress, run the handler beside the cancellation monitor, wait for the
  // outcome, submit it.
  base::Result<void> executeTask(std::shared_ptr<taskengineclient::Task> task,
                                 TaskDispatcher& dispatcher);
  void beginTask(const std::shared_ptr<taskengineclient::Task>& task, base::TimePoint start);
  // A task's cancellation monitor: the queue it reports on, and the wait for
  // its first look. Its thread starts only when that look is due, so that a
  // task shorter than the interval never wakes a thread for it; once the
  // watch is gone, no thread is started for it any more.
  class CancellationWatch {
   public:
    CancellationWatch(base::ChannelPtr<bool> cancelled, base::ContextPtr firstLook,
                      uint64_t startCallback)
        : cancelled_(std::move(cancelled)),
          firstLook_(std::move(firstLook)),
          startCallback_(startCallback) {}
    ~CancellationWatch() { firstLook_->RemoveCallback(startCallback_); }
    CancellationWatch(const CancellationWatch&) = delete;
    CancellationWatch& operator=(const CancellationWatch&) = delete;
    const base::ChannelPtr<bool>& Cancelled() const { return cancelled_; }

   private:
    base::ChannelPtr<bool> cancelled_;
    base::ContextPtr firstLook_;
    uint64_t startCallback_;
  };
  std::unique_ptr<CancellationWatch> startCancellationMonitor(const std::string& id,
                                                              const base::ContextPtr& taskCtx);
  base::ChannelPtr<DispatchResult> startHandler(taskengineclient::Task task,
                                                TaskDispatcher& dispatcher,
                                                const base::ContextPtr& taskCtx);
  // `wasCancelled` is set when the task was cancelled rather than ended.
  DispatchResult awaitOutcome(const std::string& id,
                              const base::ChannelPtr<DispatchResult>& results,
                              const base::ChannelPtr<bool>& cancelled,
                              const base::ContextPtr& taskCtx, const base::CancelFunc& cancelTask,
                              bool& wasCancelled);
  base::Result<void> submitOutcome(const std::string& id, const DispatchResult& outcome,
                                   int64_t responseTime);
  void reportFailed(const std::string& id);

  // A task taken from the engine counts as in hand until ProcessTask is done
  // with it. False (and nothing counted) once a drain has begun.
  bool takeIntoHand();
  void releaseFromHand();
  // Answers a task taken while draining, or refused for its model.
  void refuseTask(const taskengineclient::Task& task, TaskDispatcher& dispatcher,
                  const std::string& message);

  // Ends the node for a condition that no retry can repair (the engine
  // refused it): clears Running_, ends the core's context, and makes Start
  // return `err` once the worker tasks have ended.
  void halt(const base::Error& err);

  bool active() const;  // Running_ and the core's context not ended
  // Changes the record of an active task under the lock, if it is still in
  // the table.
  void updateActiveTask(const std::string& id, const std::function<void(TaskInfo&)>& change);
  void removeActiveTask(const std::string& id);

  // Runs `fn` on a thread of its own (a reused one where possible), named
  // `name` (at most 15 characters; `top -H` and /proc/<pid>/task/*/comm show
  // it); Join waits for all of them.
  void spawn(const char* name, std::function<void()> fn);

  std::atomic<bool> Running_{false};
  std::map<std::string, TaskInfo> ActiveTasks_;
  mutable std::shared_mutex TaskMutex_;

  base::ContextPtr ctx_;
  base::CancelFunc cancel_;

  std::mutex drainMu_;
  bool draining_ = false;         // guarded by drainMu_
  int inHand_ = 0;                // guarded by drainMu_
  base::CancelFunc handEmptied_;  // guarded by drainMu_; set while Drain waits

  std::mutex haltMu_;
  std::optional<base::Error> haltedBy_;  // guarded by haltMu_

  base::ReusableThreads threads_{"core-idle"};
};

// Whether `task` may run here: none, or the rejection message. An Ollama model
// that is not in the supported list is pulled first (under `ctx`).
std::optional<std::string> validateModelForTask(
    const taskengineclient::Task& task, ModelValidator& validator,
    const base::ContextPtr& ctx = base::Context::Background());

// Polls the engine's view of a task every `interval` until `ctx` ends. When the
// engine no longer knows the task, or reports it "failed", "completed" or
// "declined", puts true on `cancelled` (without waiting) and returns. With
// `lookAtOnce` the first look comes at once instead of after an interval.
void MonitorTaskCancellation(const std::shared_ptr<taskengineclient::EngineClient>& client,
                             const std::string& taskID, const base::ContextPtr& ctx,
                             const base::ChannelPtr<bool>& cancelled,
                             base::Duration interval = kCancellationPollInterval,
                             bool lookAtOnce = false);

// A response time in whole milliseconds, rounded down.
int64_t ResponseTimeMillis(base::Duration elapsed);

}  // namespace vantor::asyncworker
