#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/json.h"
#include "devengine/settings.h"
#include "devengine/stream_connection.h"
#include "taskengine/task_engine.pb.h"

namespace vantor::devengine {

using Clock = std::chrono::steady_clock;

// Status words of the engine's view of a task. A task waits "queued" for a
// node, is "assigned" once handed to one, carries the node's own words while
// it runs ("pending", "processing") and ends "completed" or "failed".
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kAssigned = "assigned";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";

struct Node;

// One task, shared by the request that created it and the engine. The fields
// under `mu` change as the node reports; `cv` is notified on every change.
struct EngineTask {
  // Fixed at creation.
  std::string id;
  std::string model;
  std::string taskType;
  std::string requestData;  // JSON text of the request body
  bool stream = false;      // the request asked for a streamed answer
  int64_t createdAt = 0;    // Unix seconds
  Clock::time_point created;

  mutable std::mutex mu;
  std::condition_variable cv;
  // --- guarded by mu ---
  std::string status{kQueued};
  std::string nodeID;
  std::string nodeName;
  bool pullNode = false;  // assigned to a node that polls over REST
  std::optional<int64_t> startedAt;
  std::optional<int64_t> completedAt;
  // Output of a streamed task: the latest cumulative text and how many chunks
  // came; whether the node ended its chunk stream.
  std::string text;
  uint64_t chunks = 0;
  bool streamEnded = false;
  // The node's first result.
  bool resultArrived = false;
  Clock::time_point resultAt;
  std::optional<std::string> resultData;  // JSON text; absent for null
  std::optional<std::string> errorMessage;
  // Set once: the engine considers the task over.
  bool finished = false;
  // For a task the engine ended itself (time-outs, a client that left,
  // shutdown): the front door's answer.
  int failStatus = 0;
  std::string failCode;
  std::string failMessage;

  // Guarded by the broker's lock: the node this task holds a place on, from
  // its assignment until the node's first result for it.
  std::shared_ptr<Node> slot;
};

using TaskPtr = std::shared_ptr<EngineTask>;

// A request refused before it became a task.
struct Refusal {
  int status = 0;
  std::string code;
  std::string message;
};

// Totals for the summary on exit.
struct Summary {
  std::map<std::string, uint64_t> byStatus;
  uint64_t count = 0;
  double meanMs = 0, p50Ms = 0, p99Ms = 0;
};

// The engine's state: connected nodes, tasks, and the assignment of tasks to
// nodes (round robin among the nodes that advertise a task's model, never more
// in flight on a node than its announced max_concurrent_tasks; the rest wait in
// arrival order).
//
// Locking: the broker's lock guards nodes and queues; a task's own lock guards
// its state. The broker's lock may be held while taking a task's lock, never
// the reverse. Neither is held while anything is sent.
class Broker {
 public:
  explicit Broker(Settings settings);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  const Settings& settings() const { return settings_; }

  // --- the front door --------------------------------------------------------
  // Creates a task for `model` and hands it to a node when one has room.
  // Refused with 503 when no node is connected (or the engine is stopping) and
  // with 404 when no connected node advertises the model.
  std::variant<TaskPtr, Refusal> Submit(const std::string& model, const std::string& taskType,
                                        std::string requestData, bool stream);
  // Ends a task on the engine's side with the front door's answer; the view
  // turns "failed", which makes a node still running it stop. Does nothing to
  // a finished task.
  void Fail(const TaskPtr& task, int status, std::string code, std::string message);
  // Finishes a task whose result has arrived without waiting any longer for
  // the end of its chunk stream.
  void FinishNow(const TaskPtr& task);
  // Models that connected nodes advertise, sorted.
  std::vector<std::string> Models();

  // --- nodes on the gRPC stream ----------------------------------------------
  void OnStreamMessage(const std::shared_ptr<StreamConnection>& conn,
                       const ::taskengine::ClientMessage& msg);
  void OnStreamGone(const std::shared_ptr<StreamConnection>& conn);

  // --- nodes over REST -------------------------------------------------------
  struct Registration {
    std::string id, name, status;
  };
  // Registers a node that polls for tasks; nullopt for a wrong token.
  std::optional<Registration> RegisterPullNode(const std::string& name, const std::string& address,
                                               const base::JSON& capabilities,
                                               const std::string& authToken);
  bool PullHeartbeat(const std::string& nodeID);
  // The next task handed to a REST node, waiting at most `wait`.
  TaskPtr TakePullTask(base::Duration wait);
  // A result for any task by identifier; false for an unknown task.
  bool SubmitResult(const std::string& taskID, std::optional<std::string> resultData,
                    std::optional<std::string> errorMessage);

  // --- views -----------------------------------------------------------------
  TaskPtr Find(const std::string& taskID);
  // The task as GetTask shows it.
  static ::taskengine::Task View(const EngineTask& task);

  // Fails every unfinished task ("engine stopping") and wakes every waiter.
  void Shutdown();
  Summary Summarize();

 private:
  struct Delivery {
    std::shared_ptr<StreamConnection> conn;
    TaskPtr task;
  };

  void handleRegister(const std::shared_ptr<StreamConnection>& conn,
                      const ::taskengine::RegisterClientRequest& reg);
  void handleResult(const TaskPtr& task, std::optional<std::string> resultData,
                    std::optional<std::string> errorMessage);
  void handleChunk(const TaskPtr& task, const ::taskengine::TaskResultChunk& chunk);
  void handleStatus(const TaskPtr& task, const std::string& status);
  // Finishes `task` (its lock held by `lock`) and records it; then releases
  // the lock.
  void finishLocked(const TaskPtr& task, std::unique_lock<std::mutex>& lock, std::string status);
  // Whether a task with its first result in may finish now (task lock held).
  static bool readyToFinish(const EngineTask& task);
  void record(const TaskPtr& task, const std::string& status, double ms);
  void releaseSlot(const TaskPtr& task);

  std::shared_ptr<Node> pickLocked(const std::string& model, Clock::time_point now);
  void dispatchLocked(std::vector<Delivery>& out);
  void deliver(std::vector<Delivery> deliveries);
  void dropExpiredLocked(Clock::time_point now);
  void retainLocked(const TaskPtr& task, Clock::time_point now);

  const Settings settings_;

  std::mutex mu_;
  std::condition_variable pullCv_;
  bool stopping_ = false;
  std::vector<std::shared_ptr<Node>> nodes_;  // registration order
  size_t next_ = 0;                           // round-robin position
  std::unordered_map<int, std::shared_ptr<Node>> byConn_;
  std::unordered_map<std::string, std::shared_ptr<Node>> byID_;
  std::unordered_map<std::string, TaskPtr> tasks_;
  std::list<TaskPtr> queue_;  // waiting for a node
  std::list<TaskPtr> pull_;   // handed to REST nodes, not yet taken
  std::deque<std::pair<Clock::time_point, std::string>> retained_;

  std::mutex statsMu_;
  std::map<std::string, uint64_t> byStatus_;
  std::vector<double> durationsMs_;
};

}  // namespace vantor::devengine
