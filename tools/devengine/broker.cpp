/*
 * Queues model requests as tasks, hands them to connected nodes with a free slot, and collects
 * results and chunks until each task finishes. Stream nodes have tasks pushed to them; REST nodes
 * fetch theirs from a second queue. A task goes from Submit through dispatchLocked to a node, and
 * comes back through handleResult or handleChunk to finishLocked. The broker's mu_ guards nodes,
 * queues and slots, while each task's own mu guards its progress. Where both are held, mu_ is
 * taken first, and messages are sent with neither held, which is why dispatchLocked only collects
 * deliveries for deliver.
 */
#include "devengine/broker.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"

namespace vantor::devengine {

using ::taskengine::ClientMessage;
using ::taskengine::ServerMessage;

// A connected node: one registration on a gRPC stream, or one registration
// over REST. Guarded by the broker's lock.
struct Node {
  std::string id;
  std::string name;
  std::string address;
  // Holds the same names as modelSet, without duplicates; the vector is for listing and the set
  // for the lookup made on each assignment.
  std::vector<std::string> models;
  std::unordered_set<std::string> modelSet;
  int maxConcurrent = 1;
  // Raised when dispatchLocked assigns a task and lowered when its result arrives or its delivery
  // fails. A task refers to the Node itself, so the count can still be lowered after the node has
  // left the list.
  int inflight = 0;
  std::shared_ptr<StreamConnection> conn;  // none for a REST node
  Clock::time_point lastSeen;
  // Bars the node from new tasks. It is also set when a send fails, at which point the node may
  // still be in the list until its stream is reported gone.
  bool gone = false;
  std::vector<::taskengine::ProviderStatus> providers;
};

namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A random (version 4) UUID from a per-thread generator seeded once from the
// system: identifiers need to be unique, not secret, and one per task must not
// cost a system call.
std::string newID() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  base::UUID id;
  // Each turn fills eight bytes from one 64-bit number, so the sixteen bytes of a UUID take two;
  // the copy relies on the size being a multiple of eight.
  for (size_t i = 0; i < id.bytes.size(); i += 8) {
    const uint64_t r = rng();
    std::memcpy(id.bytes.data() + i, &r, 8);
  }
  // Overwrites the version and variant bits after the random fill: a byte 0xff becomes 0x4f here,
  // and 0xbf in the line below.
  id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return base::ToString(id);
}

// Reads the models and the in-flight bound a node announces.
void readCapabilities(const base::JSON& caps, Node& node) {
  // Cleared first because a node that registers again on its stream reuses its Node, and models it
  // no longer announces must go.
  node.models.clear();
  node.modelSet.clear();
  if (!caps.is_object()) return;
  if (auto m = caps.find("models"); m != caps.end() && m->is_array()) {
    for (const auto& v : *m) {
      // The insert reports whether the name is new, which keeps duplicates out of the vector while
      // preserving the announced order.
      if (v.is_string() && node.modelSet.insert(v.get<std::string>()).second) {
        node.models.push_back(v.get<std::string>());
      }
    }
  }
  double bound = 0;
  // The first key that holds a number decides, whatever its value; the second is read only if the
  // first is missing or not a number.
  for (const char* key : {"max_concurrent_tasks", "parallel_workers"}) {
    if (auto v = caps.find(key); v != caps.end() && v->is_number()) {
      bound = v->get<double>();
      break;
    }
  }
  // Anything below 1 becomes 1, and fractions are cut off: 0.5 gives 1 and 2.7 gives 2. The upper
  // limit keeps the cast to int in range for huge numbers.
  node.maxConcurrent = bound >= 1 ? static_cast<int>(std::min(bound, 1e6)) : 1;
}

// Text that is not a JSON object counts as an empty one, so the node still registers, but with no
// models, and pickLocked will not choose it.
base::JSON parseCapabilities(const std::string& text) {
  auto parsed = base::ParseJSON(text);
  return parsed && parsed->is_object() ? *parsed : base::JSON::object();
}

bool isTerminal(std::string_view status) { return status == kCompleted || status == kFailed; }

}  // namespace

// An empty expected token switches the check off. Otherwise the header must match exactly, with no
// extra spaces and the same case: for "abc" only the ten characters "Bearer abc" pass.
bool BearerMatches(std::string_view expected, std::string_view headerValue) {
  if (expected.empty()) return true;
  constexpr std::string_view kPrefix = "Bearer ";
  return headerValue.size() == kPrefix.size() + expected.size() &&
         headerValue.substr(0, kPrefix.size()) == kPrefix &&
         headerValue.substr(kPrefix.size()) == expected;
}

Broker::Broker(Settings settings) : settings_(std::move(settings)) {}

Broker::~Broker() = default;

// --- the front door ----------------------------------------------------------

std::variant<TaskPtr, Refusal> Broker::Submit(const std::string& model, const std::string& taskType,
                                              std::string requestData, bool stream) {
  auto task = std::make_shared<EngineTask>();
  task->id = newID();
  task->model = model;
  task->taskType = taskType;
  task->requestData = std::move(requestData);
  task->stream = stream;
  task->createdAt = unixNow();
  task->created = Clock::now();

  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock in which Shutdown sets the flag, so a task is either refused
    // here or already in tasks_ when Shutdown collects the ones to fail.
    if (stopping_) return Refusal{503, "engine_stopping", "the engine is stopping"};
    dropExpiredLocked(task->created);
    if (nodes_.empty()) {
      return Refusal{503, "no_node_available", "no node is connected to the engine"};
    }
    // Asks only whether some node offers the model, not whether it has room: if all of them are
    // busy the task is accepted and waits in the queue.
    const bool served = std::any_of(nodes_.begin(), nodes_.end(),
                                    [&](const auto& n) { return n->modelSet.contains(model); });
    if (!served) {
      return Refusal{
          404, "model_not_found",
          fmt::format("the model {} is not served by any connected node", base::Quote(model))};
    }
    // Stored before dispatch, since Find must know the task by the time a node sends something
    // back for it.
    tasks_.emplace(task->id, task);
    queue_.push_back(task);
    dispatchLocked(out);
  }
  // Sending happens after the lock is released, because deliver takes mu_ itself when a send
  // fails.
  deliver(std::move(out));
  return task;
}

// Ends a task from the engine's side; one that has already finished keeps its outcome. A node slot
// in use is not given back here, since the node may still be working, but when its result comes
// in.
void Broker::Fail(const TaskPtr& task, int status, std::string code, std::string message) {
  std::unique_lock lock(task->mu);
  if (task->finished) return;
  task->failStatus = status;
  task->failCode = std::move(code);
  task->failMessage = std::move(message);
  finishLocked(task, lock, std::string(kFailed));
}

// Ends a streamed task whose result is there but whose end-of-stream chunk is still missing.
// Without a result it does nothing, so the caller cannot complete an unanswered task by mistake.
void Broker::FinishNow(const TaskPtr& task) {
  std::unique_lock lock(task->mu);
  if (task->finished || !task->resultArrived) return;
  finishLocked(task, lock, std::string(task->errorMessage ? kFailed : kCompleted));
}

std::vector<std::string> Broker::Models() {
  std::vector<std::string> models;
  {
    std::lock_guard lock(mu_);
    dropExpiredLocked(Clock::now());
    for (const auto& node : nodes_)
      models.insert(models.end(), node->models.begin(), node->models.end());
  }
  std::sort(models.begin(), models.end());
  // std::unique drops only neighbouring duplicates, so the sort above has to come first.
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

// --- nodes on the stream -----------------------------------------------------

void Broker::OnStreamMessage(const std::shared_ptr<StreamConnection>& conn,
                             const ClientMessage& msg) {
  switch (msg.message_case()) {
    case ClientMessage::kRegister:
      handleRegister(conn, msg.register_());
      break;
    case ClientMessage::kHeartbeat: {
      {
        std::lock_guard lock(mu_);
        if (auto it = byConn_.find(conn->ID()); it != byConn_.end())
          it->second->lastSeen = Clock::now();
      }
      ServerMessage answer;
      answer.mutable_heartbeat_response()->set_success(true);
      if (settings_.parallelWorkersOverride) {
        answer.mutable_heartbeat_response()->set_parallel_workers_override(
            *settings_.parallelWorkersOverride);
      }
      conn->Send(answer);
      break;
    }
    case ClientMessage::kSubmitResult: {
      const auto& r = msg.submit_result();
      if (auto task = Find(r.task_id())) {
        std::optional<std::string> data;
        // An empty string and the JSON text "null" both count as no result data.
        if (!r.result_data().empty() && r.result_data() != "null") data = r.result_data();
        std::optional<std::string> error;
        if (r.has_error_msg()) error = r.error_msg();
        handleResult(task, std::move(data), std::move(error));
      }
      break;
    }
    case ClientMessage::kResultChunk:
      // Chunks for an unknown task, such as one already dropped from the retained tasks, are
      // ignored.
      if (auto task = Find(msg.result_chunk().task_id())) handleChunk(task, msg.result_chunk());
      break;
    case ClientMessage::kTaskStatusUpdate:
      if (auto task = Find(msg.task_status_update().task_id())) {
        handleStatus(task, msg.task_status_update().status());
      }
      break;
    case ClientMessage::kProviderStatusUpdate: {
      std::lock_guard lock(mu_);
      if (auto it = byConn_.find(conn->ID()); it != byConn_.end()) {
        const auto& providers = msg.provider_status_update().providers();
        // Replaces the whole list, so providers left out of the update disappear.
        it->second->providers.assign(providers.begin(), providers.end());
      }
      break;
    }
    default:
      break;  // encrypted chunks and empty messages are not used here
  }
}

void Broker::OnStreamGone(const std::shared_ptr<StreamConnection>& conn) {
  std::shared_ptr<Node> node;
  {
    std::lock_guard lock(mu_);
    auto it = byConn_.find(conn->ID());
    // A stream that never registered, for instance one refused for its token, has no node to
    // remove.
    if (it == byConn_.end()) return;
    node = it->second;
    byConn_.erase(it);
    byID_.erase(node->id);
    std::erase(nodes_, node);
    node->gone = true;
  }
  // Its tasks stay assigned: a node that reconnects sends their results on
  // its new stream.
  base::LogInfof("Node {} ({}) disconnected", node->name, node->id);
}

void Broker::handleRegister(const std::shared_ptr<StreamConnection>& conn,
                            const ::taskengine::RegisterClientRequest& reg) {
  if (!settings_.authToken.empty() && reg.auth_token() != settings_.authToken) {
    base::LogWarnf("Registration of {} refused: invalid auth token", base::Quote(reg.name()));
    conn->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid auth token"));
    return;
  }
  const base::JSON caps = parseCapabilities(reg.capabilities());
  std::shared_ptr<Node> node;
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    // Creates an empty slot for a new stream. A repeated registration finds the old Node and keeps
    // its in-flight count, so tasks it is still working on go on taking up its room.
    auto& slot = byConn_[conn->ID()];
    if (!slot) {
      slot = std::make_shared<Node>();
      slot->conn = conn;
      nodes_.push_back(slot);
    } else {
      byID_.erase(slot->id);  // registered again on the same stream
    }
    node = slot;
    // A repeated registration gets a fresh id as well; the old one was taken out of byID_ above,
    // so it no longer leads to this node.
    node->id = newID();
    node->name = reg.name();
    node->address = reg.address();
    readCapabilities(caps, *node);
    node->lastSeen = Clock::now();
    byID_[node->id] = node;
  }
  ServerMessage answer;
  answer.mutable_register_response()->set_id(node->id);
  answer.mutable_register_response()->set_name(reg.name());
  answer.mutable_register_response()->set_status("active");
  conn->Send(answer);
  base::LogInfof("Node {} registered as {} (models: {}, max concurrent tasks: {})", reg.name(),
                 node->id, node->models, node->maxConcurrent);
  {
    std::lock_guard lock(mu_);
    // Done as a separate step after the answer was sent, so that queued tasks handed out by this
    // call follow the registration response on the stream.
    dispatchLocked(out);
  }
  deliver(std::move(out));
}

// Expects the caller to hold the task's lock. An error, an unstreamed task or a REST node needs
// only the result; a streamed task with three chunks also waits for the done chunk, or for
// FinishNow.
bool Broker::readyToFinish(const EngineTask& task) {
  // A streamed answer waits for the end of the node's chunk stream, so that no
  // chunk still on its way is lost; a node that sent no chunk at all is not
  // streaming this task.
  return task.resultArrived && (task.errorMessage || !task.stream || task.pullNode ||
                                task.streamEnded || task.chunks == 0);
}

void Broker::handleResult(const TaskPtr& task, std::optional<std::string> resultData,
                          std::optional<std::string> errorMessage) {
  {
    std::unique_lock lock(task->mu);
    // The first result counts; a node may send a second one (streamed tasks)
    // or one for a task the engine already ended.
    if (task->resultArrived) return;
    task->resultArrived = true;
    task->resultAt = Clock::now();
    task->resultData = std::move(resultData);
    task->errorMessage = std::move(errorMessage);
    // A task the engine ended earlier, say through Fail, still has its late result stored, but
    // keeps its status and is not counted a second time.
    if (!task->finished && readyToFinish(*task)) {
      finishLocked(task, lock, std::string(task->errorMessage ? kFailed : kCompleted));
    } else {
      task->cv.notify_all();
    }
  }
  // Outside the block on purpose: releaseSlot takes mu_, which must not be requested while the
  // task's lock is held. It also runs for tasks that had already finished, since this is how their
  // node gets its room back.
  releaseSlot(task);
}

void Broker::handleChunk(const TaskPtr& task, const ::taskengine::TaskResultChunk& chunk) {
  std::unique_lock lock(task->mu);
  if (task->finished) return;
  // A chunk marked done only records the end; content in the same chunk is not read.
  if (chunk.done()) {
    task->streamEnded = true;
  } else if (chunk.has_content_chunk()) {
    task->text = chunk.content_chunk();
    ++task->chunks;
  }
  // The result may overtake the last chunks, so the done chunk can be what completes the task.
  if (task->resultArrived && readyToFinish(*task)) {
    finishLocked(task, lock, std::string(task->errorMessage ? kFailed : kCompleted));
    return;
  }
  task->cv.notify_all();
}

void Broker::handleStatus(const TaskPtr& task, const std::string& status) {
  std::lock_guard lock(task->mu);
  // The node's progress words; its "failed" is followed by the result that
  // says why, which ends the task.
  if (task->finished || isTerminal(status)) return;
  task->status = status;
  // Only the first "processing" sets the start time; repeats leave it alone.
  if (status == "processing" && !task->startedAt) task->startedAt = unixNow();
}

// Must be called with the task's lock held and the task not yet finished. The lock is released on
// return, so callers must not touch guarded fields afterwards.
void Broker::finishLocked(const TaskPtr& task, std::unique_lock<std::mutex>& lock,
                          std::string status) {
  // Both are read before the status is overwritten, because they tell which queue may still hold
  // the task.
  const bool wasQueued = task->status == kQueued;
  const bool wasPull = task->pullNode;
  task->finished = true;
  task->status = status;
  task->completedAt = unixNow();
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - task->created).count();
  task->cv.notify_all();
  // Released before mu_ is taken, since dispatchLocked takes the two the other way round and
  // holding both here could deadlock. In the gap, another thread may still meet the task in a
  // queue, which is why dispatchLocked and TakePullTask check finished.
  lock.unlock();

  record(task, status, ms);
  std::lock_guard guard(mu_);
  if (wasQueued) {
    queue_.remove(task);
  } else if (wasPull) {
    // Does nothing if a node has already fetched the task.
    pull_.remove(task);
  }
  retainLocked(task, now);
}

// Takes the task's lock itself, so it must be called without it. The figures for Summarize are
// kept even when task logging is off.
void Broker::record(const TaskPtr& task, const std::string& status, double ms) {
  {
    std::lock_guard lock(statsMu_);
    ++byStatus_[status];
    durationsMs_.push_back(ms);
  }
  if (!settings_.logTasks) return;
  std::string node;
  std::string reason;
  {
    std::lock_guard lock(task->mu);
    node = task->nodeName.empty() ? "-" : task->nodeName;
    // The engine's own reason for ending a task goes before an error the node reported.
    if (task->failStatus != 0) {
      reason = task->failMessage;
    } else if (task->errorMessage) {
      reason = *task->errorMessage;
    }
  }
  const auto took =
      std::chrono::duration_cast<base::Duration>(std::chrono::duration<double, std::milli>(ms));
  if (reason.empty()) {
    base::LogInfof("Task {} model={} node={} status={} time={}", task->id, task->model, node,
                   status, took);
  } else {
    base::LogInfof("Task {} model={} node={} status={} time={} error={}", task->id, task->model,
                   node, status, took, base::Quote(reason));
  }
}

void Broker::releaseSlot(const TaskPtr& task) {
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    // The slot is guarded by mu_, not by the task's lock. Clearing it below makes a second release
    // harmless, so the in-flight count falls once per assignment.
    if (!task->slot) return;
    --task->slot->inflight;
    task->slot.reset();
    // The freed room may be what a queued task was waiting for.
    dispatchLocked(out);
  }
  deliver(std::move(out));
}

// --- assignment --------------------------------------------------------------

std::shared_ptr<Node> Broker::pickLocked(const std::string& model, Clock::time_point now) {
  const size_t n = nodes_.size();
  for (size_t k = 0; k < n; ++k) {
    // The remainder also brings next_ back into range after the list has become shorter.
    const size_t i = (next_ + k) % n;
    const auto& node = nodes_[i];
    if (node->gone || node->inflight >= node->maxConcurrent || !node->modelSet.contains(model)) {
      continue;
    }
    // A silent REST node can still be in the list, as expired ones are removed only in Submit and
    // Models. Stream nodes need no such test, because their disconnection is reported.
    if (!node->conn && node->lastSeen + settings_.timings.pullNodeTTL < now) continue;
    next_ = (i + 1) % n;
    return node;
  }
  return nullptr;
}

// Goes through the queue from the oldest task. One whose model has no free node is passed over, so
// that it does not hold up tasks for other models. Needs mu_ held, and the caller must hand out to
// deliver after releasing it.
void Broker::dispatchLocked(std::vector<Delivery>& out) {
  if (queue_.empty()) return;
  const auto now = Clock::now();
  for (auto it = queue_.begin(); it != queue_.end();) {
    // A copy rather than a reference, because the queue entry is erased below while the task is
    // still in use.
    const TaskPtr task = *it;
    auto node = pickLocked(task->model, now);
    if (!node) {
      const bool room = std::any_of(nodes_.begin(), nodes_.end(), [](const auto& n) {
        return !n->gone && n->inflight < n->maxConcurrent;
      });
      // With no room on any node, the rest of the queue cannot be placed either, so a long queue
      // is not searched in vain.
      if (!room) break;
      ++it;
      continue;
    }
    {
      std::lock_guard lock(task->mu);
      // Tested under the task's lock together with the assignment, so a task ended in the meantime
      // is dropped before it takes a slot.
      if (task->finished) {
        it = queue_.erase(it);
        continue;
      }
      task->status = kAssigned;
      task->nodeID = node->id;
      task->nodeName = node->name;
      task->pullNode = !node->conn;
    }
    ++node->inflight;
    task->slot = node;
    it = queue_.erase(it);
    if (node->conn) {
      out.push_back({node->conn, task});
    } else {
      pull_.push_back(task);
      // Wakes one waiting TakePullTask for each task added.
      pullCv_.notify_one();
    }
  }
}

// Sends without mu_, then takes it to requeue what could not be sent. The new dispatch may fill
// deliveries again, hence the loop; nodes that failed are marked gone, so a later round does not
// pick them.
void Broker::deliver(std::vector<Delivery> deliveries) {
  while (!deliveries.empty()) {
    std::vector<Delivery> undelivered;
    for (auto& d : deliveries) {
      ServerMessage msg;
      auto* t = msg.mutable_task();
      // These fields are set in Submit before the task is shared and are not changed afterwards,
      // so they are read without the task's lock.
      t->set_id(d.task->id);
      t->set_request_id(d.task->id);
      t->set_status(std::string(kAssigned));
      t->set_model(d.task->model);
      t->set_request_data(d.task->requestData);
      t->set_task_type(d.task->taskType);
      t->set_created_at(d.task->createdAt);
      if (!d.conn->Send(msg)) undelivered.push_back(std::move(d));
    }
    deliveries.clear();
    if (undelivered.empty()) return;
    // The stream was closing: take the tasks back and try other nodes.
    std::lock_guard lock(mu_);
    // Pushing to the front in reverse order keeps the original one: for failed tasks A and B, B
    // goes in first and then A, so A is again ahead.
    for (auto it = undelivered.rbegin(); it != undelivered.rend(); ++it) {
      if (auto& node = it->task->slot) {
        node->gone = true;
        --node->inflight;
        node.reset();
      }
      std::lock_guard tl(it->task->mu);
      // A task that ended while it was being sent gives its slot back above, but does not return
      // to the queue.
      if (it->task->finished) continue;
      it->task->status = kQueued;
      it->task->nodeID.clear();
      it->task->nodeName.clear();
      queue_.push_front(it->task);
    }
    dispatchLocked(deliveries);
  }
}

// Affects only REST nodes, which have no stream whose end would show that they left. With a
// pullNodeTTL of 30 seconds, a node last seen 31 seconds ago goes, and its next PullHeartbeat
// returns false.
void Broker::dropExpiredLocked(Clock::time_point now) {
  std::erase_if(nodes_, [&](const std::shared_ptr<Node>& node) {
    if (node->conn || node->lastSeen + settings_.timings.pullNodeTTL >= now) return false;
    node->gone = true;
    byID_.erase(node->id);
    base::LogWarnf("Node {} ({}) dropped: no heartbeat for {}", node->name, node->id,
                   settings_.timings.pullNodeTTL);
    return true;
  });
}

// Keeps finished tasks findable for a while, oldest first. With a limit of 100, the 101st to
// finish pushes out the first. Age is checked only when a task finishes, so without traffic old
// entries stay longer. Holders of a TaskPtr keep their task even after it is erased here.
void Broker::retainLocked(const TaskPtr& task, Clock::time_point now) {
  retained_.emplace_back(now, task->id);
  while (!retained_.empty() && (retained_.size() > settings_.timings.maxRetainedTasks ||
                                retained_.front().first + settings_.timings.retention < now)) {
    tasks_.erase(retained_.front().second);
    retained_.pop_front();
  }
}

// --- nodes over REST ---------------------------------------------------------

std::optional<Broker::Registration> Broker::RegisterPullNode(const std::string& name,
                                                             const std::string& address,
                                                             const base::JSON& capabilities,
                                                             const std::string& authToken) {
  if (!settings_.authToken.empty() && authToken != settings_.authToken) {
    base::LogWarnf("Registration of {} refused: invalid auth token", base::Quote(name));
    return std::nullopt;
  }
  // Builds a new Node without a connection on each call; the missing conn is what marks it as a
  // REST node elsewhere.
  auto node = std::make_shared<Node>();
  node->id = newID();
  node->name = name;
  node->address = address;
  readCapabilities(capabilities, *node);
  node->lastSeen = Clock::now();
  std::vector<Delivery> out;
  {
    std::lock_guard lock(mu_);
    nodes_.push_back(node);
    byID_[node->id] = node;
    dispatchLocked(out);
  }
  base::LogInfof("Node {} registered over REST as {} (models: {}, max concurrent tasks: {})", name,
                 node->id, node->models, node->maxConcurrent);
  deliver(std::move(out));
  return Registration{node->id, name, "active"};
}

// False means the id is unknown, for example because the node expired, and the node has to
// register again.
bool Broker::PullHeartbeat(const std::string& nodeID) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(nodeID);
  if (it == byID_.end()) return false;
  it->second->lastSeen = Clock::now();
  return true;
}

TaskPtr Broker::TakePullTask(base::Duration wait) {
  // The wait is capped by maxPullWait. A wait of zero acts as a poll: a task already queued is
  // returned, otherwise null comes back at once.
  const auto deadline = Clock::now() + std::min(wait, settings_.timings.maxPullWait);
  std::unique_lock lock(mu_);
  for (;;) {
    while (!pull_.empty()) {
      TaskPtr task = std::move(pull_.front());
      pull_.pop_front();
      // Declared after task so that it unlocks first; otherwise dropping the last reference to a
      // finished task could destroy a mutex still locked.
      std::lock_guard tl(task->mu);
      if (!task->finished) return task;
    }
    if (stopping_) return nullptr;
    // A timeout alone does not end the call: if a task was added at the same moment, the loop runs
    // again and takes it. Other wake-ups, with or without a task, also just repeat the checks.
    if (pullCv_.wait_until(lock, deadline) == std::cv_status::timeout && pull_.empty()) {
      return nullptr;
    }
  }
}

// Returns false only for an unknown task; a repeated result returns true, although handleResult
// ignores it.
bool Broker::SubmitResult(const std::string& taskID, std::optional<std::string> resultData,
                          std::optional<std::string> errorMessage) {
  auto task = Find(taskID);
  if (!task) return false;
  handleResult(task, std::move(resultData), std::move(errorMessage));
  return true;
}

// --- views -------------------------------------------------------------------

TaskPtr Broker::Find(const std::string& taskID) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(taskID);
  return it == tasks_.end() ? nullptr : it->second;
}

::taskengine::Task Broker::View(const EngineTask& task) {
  ::taskengine::Task view;
  view.set_id(task.id);
  view.set_request_id(task.id);
  view.set_model(task.model);
  view.set_request_data(task.requestData);
  view.set_task_type(task.taskType);
  view.set_created_at(task.createdAt);
  // The fields from here on change while the task runs, so they are copied together under its
  // lock; those above are fixed once it is submitted.
  std::lock_guard lock(task.mu);
  view.set_status(task.status);
  if (task.resultData) view.set_result_data(*task.resultData);
  if (task.errorMessage) {
    view.set_error_message(*task.errorMessage);
  } else if (task.failStatus != 0) {
    view.set_error_message(task.failMessage);
  }
  if (task.startedAt) view.set_started_at(*task.startedAt);
  if (task.completedAt) view.set_completed_at(*task.completedAt);
  if (!task.nodeID.empty()) view.set_client_id(task.nodeID);
  return view;
}

// Fails each task still open and wakes the waiting TakePullTask calls, which then return null;
// tasks that have already finished are left as they are.
void Broker::Shutdown() {
  std::vector<TaskPtr> open;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Copied because Fail takes mu_ again and can erase entries from tasks_, so it cannot run
    // inside this loop.
    for (const auto& [id, task] : tasks_) open.push_back(task);
  }
  pullCv_.notify_all();
  for (const auto& task : open) Fail(task, 503, "engine_stopping", "the engine is stopping");
}

Summary Broker::Summarize() {
  Summary s;
  std::vector<double> d;
  {
    std::lock_guard lock(statsMu_);
    s.byStatus = byStatus_;
    // Works on a copy, since the selection below reorders the values and statsMu_ should not be
    // held for that long.
    d = durationsMs_;
  }
  s.count = d.size();
  if (d.empty()) return s;
  s.meanMs = std::accumulate(d.begin(), d.end(), 0.0) / static_cast<double>(d.size());
  const auto at = [&](double q) {
    // With ten durations, 0.50 gives index 5 and 0.99 gives 9, the largest; the minimum keeps the
    // index inside the list.
    const size_t k = std::min(d.size() - 1, static_cast<size_t>(q * static_cast<double>(d.size())));
    // Puts only the k-th smallest value in its place, which is all a percentile needs and cheaper
    // than a full sort. The order left by the first call does not disturb the second.
    std::nth_element(d.begin(), d.begin() + static_cast<long>(k), d.end());
    return d[k];
  };
  s.p50Ms = at(0.50);
  s.p99Ms = at(0.99);
  return s;
}

}  // namespace vantor::devengine
