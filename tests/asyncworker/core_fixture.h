/*
 * Puts a complete worker core and the engine it talks to into one process, so that a test can
 * watch the core through its log, the messages the engine received and the counters of the fakes.
 * Calls travel from the core through ScriptedEngineClient and the persistent client to the
 * FakeEngine, while tasks come back the same way and reach the fake validator and dispatcher
 * through ProcessTask. The core calls the fakes from its own threads, so the scripted client, the
 * dispatcher and the collector keep their changing state under a mutex. Timings, the pool and the
 * settings belong before RunCore; afterwards Shutdown has to stop, close and join in that order.
 */
#pragma once

// Shared pieces of the worker-core tests: an engine client that forwards to a
// persistent client on the fake engine but can be told to fail or to forget
// tasks, small fakes of the three back-end contracts, and a fixture that runs
// a core against the fake engine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "asyncworker/core.h"
#include "base/log.h"
#include "support/fake_engine.h"
#include "support/process_info.h"
#include "support/wire_task.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::asyncworker::testing {

using namespace std::chrono_literals;
using ::taskengine::ClientMessage;
using vantor::testing::FakeEngine;
using vantor::testing::OwnThreadCount;
using vantor::testing::ThreadCount;
using vantor::testing::WireTask;
using vantor::testing::WireTaskSpec;

constexpr auto kWait = 10s;  // upper bound for things that happen promptly

// Starts from the defaults and shortens the pauses to some tens of milliseconds, so that retries
// happen within a test. The limits on waiting for an answer stay longer (2 s to connect), since a
// busy machine would otherwise turn a slow answer into a failure.
inline taskengineclient::PersistentClientTimings FastClientTimings() {
  taskengineclient::PersistentClientTimings t;
  t.startRetryBase = 10ms;
  t.connectWait = 2s;
  t.sendRetryPause = 20ms;
  t.registerRetryPause = 20ms;
  t.heartbeatAfterRegister = 20ms;
  t.chunkDonePause = 20ms;
  t.reconnectFirstWait = 20ms;
  t.backoffCapThreshold = 100ms;
  t.backoffCap = 200ms;
  t.resultHoldLimit = 500ms;
  return t;
}

// The registration tests compare whole log lines, and their waits follow from the values here: a
// base of 10 ms doubles to 20 ms, still under the cap of 40 ms. Changing base or cap means
// changing the expected texts in those tests too.
inline CoreTimings FastCoreTimings() {
  CoreTimings t;
  // A plain number of seconds, unlike the durations around it.
  t.getTaskMaxWaitSeconds = 1;
  t.getTaskRetryPause = 20ms;
  t.noTaskPause = 10ms;
  t.workerErrorPause = 20ms;
  t.registrationRetryBase = 10ms;
  t.registrationRetryCap = 40ms;
  t.heartbeatInterval = 200ms;
  t.taskStatusInterval = 50ms;
  t.providerStatusInterval = 100ms;
  t.cancellationPollInterval = 50ms;
  return t;
}

// The engine's view of a task: the default task with the given status word.
inline ::taskengine::Task TaskView(const std::string& id, const std::string& status) {
  WireTaskSpec spec;
  spec.status = status;
  return WireTask(id, spec);
}

// The tests' one way into a core's internals.
class CoreTestPeer {
 public:
  // Writes the private field without a lock, so it belongs before the core's threads start.
  static void SetConsumerName(Core& core, std::string name) {
    core.ConsumerName_ = std::move(name);
  }
  // A reference to the core's own timings, not a copy. Tests assign the whole set or single fields
  // through it before Start, because nothing here guards it against a running core.
  static CoreTimings& TimingsOf(Core& core) { return core.timings_; }
  // Lets a test put its own pool in place before Start and keep a second pointer to it, through
  // which it can later read the limit.
  static std::shared_ptr<Pool>& PoolOf(Core& core) { return core.Pool_; }
  static bool IsRunning(const Core& core) { return core.Running_.load(); }
  // Marks the core as running without Start, so that a test can run a single background loop on a
  // thread of its own, with no registration and no workers.
  static void SetRunning(Core& core) { core.Running_.store(true); }
  static std::shared_mutex& TaskMutexOf(Core& core) { return core.TaskMutex_; }
  // Returns the live table, so hold TaskMutexOf while using it, as CoreTest::IsActive does with a
  // shared lock.
  static std::map<std::string, TaskInfo>& ActiveTasksOf(Core& core) { return core.ActiveTasks_; }
  static void RunTaskStatusMonitor(Core& core) { core.TaskStatusMonitor(); }
  // Threads of the core's per-task and background work, busy or waiting.
  static size_t ThreadsOf(const Core& core) { return core.threads_.Threads(); }
  // Runs the checker on the calling thread. A test that has to go on meanwhile gives it a thread,
  // stops the core and then joins.
  static void RunProviderStatusChecker(Core& core, ProviderStatusCollector& collector) {
    core.RunProviderStatusChecker(collector);
  }
};

// Forwards to an inner engine client; can be scripted to fail operations, to
// answer GetTaskStatus with "unknown" for chosen tasks, and to check on every
// call that the core does not hold its TaskMutex meanwhile.
class ScriptedEngineClient : public taskengineclient::ProviderStatusEngineClient {
 public:
  explicit ScriptedEngineClient(std::shared_ptr<taskengineclient::ProviderStatusEngineClient> inner)
      : inner_(std::move(inner)) {}

  // --- scripting -------------------------------------------------------------
  void FailNextGetTask(base::Error err) {
    // Errors queue up and one call uses up one error: after two of these, the next two GetTask
    // calls fail and the third reaches the inner client.
    locked([&] { getTaskErrors_.push_back(std::move(err)); });
  }
  void FailRegister(std::vector<base::Error> errs) {
    // Replaces what is left of an earlier script. With two errors given, the first two
    // registrations fail in that order and the third goes through to the engine.
    locked([&] { registerErrors_.assign(errs.begin(), errs.end()); });
  }
  // Unlike the queued errors above, this one stays in force for later heartbeats until it is set
  // again; std::nullopt lets them through. FailSubmits and FailProviderStatus work the same way.
  void FailHeartbeats(std::optional<base::Error> err) {
    locked([&] { heartbeatError_ = std::move(err); });
  }
  void FailSubmits(std::optional<base::Error> err) {
    locked([&] { submitError_ = std::move(err); });
  }
  void FailProviderStatus(std::optional<base::Error> err) {
    locked([&] { providerStatusError_ = std::move(err); });
  }
  void Forget(const std::string& taskID) {
    // Changes the answers of GetTaskStatus alone; the engine still knows the task, and its result
    // can still be submitted. There is no way back for a forgotten ID.
    locked([&] { forgotten_.insert(taskID); });
  }
  // From now on every call checks that another thread can lock `mu`.
  void ProbeLock(std::shared_mutex* mu) {
    // Keeps the bare pointer, so the mutex has to outlive the calls made through this client. A
    // null pointer turns the check off.
    locked([&] { probe_ = mu; });
  }

  // --- observation -----------------------------------------------------------
  int RegisterCalls() const {
    // Counts attempts, including those that a scripted error ended before they reached the engine.
    return locked([&] { return registerCalls_; });
  }
  int LockViolations() const {
    return locked([&] { return lockViolations_; });
  }
  // Read this together with LockViolations: zero violations say something only if at least one
  // call was probed.
  int ProbedCalls() const {
    return locked([&] { return probedCalls_; });
  }
  // Waits until `n` results went through SubmitResult (whatever came of them).
  bool WaitForSubmits(int n, base::Duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return submits_ >= n; });
  }
  bool WaitForStatusPolls(const std::string& taskID, int n, base::Duration timeout) const {
    std::unique_lock lock(mu_);
    // A task that was not polled yet has no entry, so the condition is false even for n = 0.
    // Looking it up with find also leaves the map unchanged, as this const method requires.
    return cv_.wait_for(lock, timeout, [&] {
      auto it = statusPolls_.find(taskID);
      return it != statusPolls_.end() && it->second >= n;
    });
  }

  // --- EngineClient ----------------------------------------------------------
  base::Result<void> Close() override { return inner_->Close(); }

  base::Result<std::shared_ptr<taskengineclient::Task>> GetTask(const std::string& consumerName,
                                                                int maxWaitSeconds) override {
    // Has to stand outside the locked section below, because probe takes mu_ itself and a
    // std::mutex cannot be taken twice by one thread.
    probe();
    // Takes the error out under the lock but leaves the call to the inner client outside it. That
    // call may wait for maxWaitSeconds, and holding mu_ so long would block the other workers'
    // calls and the test's scripting. The return type is spelled out because the two returns have
    // different types.
    std::optional<base::Error> err = locked([&]() -> std::optional<base::Error> {
      if (getTaskErrors_.empty()) return std::nullopt;
      base::Error e = getTaskErrors_.front();
      getTaskErrors_.pop_front();
      return e;
    });
    if (err) return std::unexpected(*err);
    return inner_->GetTask(consumerName, maxWaitSeconds);
  }

  base::Result<std::shared_ptr<taskengineclient::Task>> GetTaskStatus(
      const std::string& taskID) override {
    probe();
    // The poll is counted before the answer is chosen, so WaitForStatusPolls sees polls for
    // forgotten tasks as well.
    bool forgotten = locked([&] {
      ++statusPolls_[taskID];
      return forgotten_.count(taskID) > 0;
    });
    cv_.notify_all();
    // "Unknown" is a successful result that holds a null task, not an error; callers have to tell
    // the two apart.
    if (forgotten) return std::shared_ptr<taskengineclient::Task>();
    return inner_->GetTaskStatus(taskID);
  }

  base::Result<void> Heartbeat() override {
    probe();
    // Returns a copy and leaves the stored error in place, so the following heartbeat fails too.
    if (auto err = locked([&] { return heartbeatError_; })) return std::unexpected(*err);
    return inner_->Heartbeat();
  }

  base::Result<taskengineclient::RegisterResponse> Register(
      const std::string& name, const std::string& address, const base::JSON& capabilities,
      const std::vector<std::string>& tags) override {
    probe();
    std::optional<base::Error> err = locked([&]() -> std::optional<base::Error> {
      ++registerCalls_;
      if (registerErrors_.empty()) return std::nullopt;
      base::Error e = registerErrors_.front();
      registerErrors_.pop_front();
      return e;
    });
    if (err) return std::unexpected(*err);
    return inner_->Register(name, address, capabilities, tags);
  }

  base::Result<void> SendProviderStatusUpdate(
      const std::string& clientID, const std::string& clientName,
      const std::vector<::taskengine::ProviderStatus>& providers) override {
    probe();
    if (auto err = locked([&] { return providerStatusError_; })) return std::unexpected(*err);
    return inner_->SendProviderStatusUpdate(clientID, clientName, providers);
  }

  base::Result<void> StreamTaskResultChunks(const base::ContextPtr& ctx, const std::string& taskID,
                                            std::shared_ptr<base::Channel<std::string>> chunks,
                                            std::shared_ptr<base::Channel<bool>> done) override {
    // Passes straight through: streaming is neither scripted nor counted nor probed.
    return inner_->StreamTaskResultChunks(ctx, taskID, std::move(chunks), std::move(done));
  }

  base::Result<void> SubmitResult(const std::string& taskID,
                                  const std::optional<base::JSON>& resultData,
                                  const std::optional<std::string>& errorMsg,
                                  int64_t responseTimeMs) override {
    probe();
    // A scripted failure returns here, ahead of the counter, so WaitForSubmits counts the results
    // handed to the inner client, whether that client then took them or not.
    if (auto err = locked([&] { return submitError_; })) return std::unexpected(*err);
    auto sent = inner_->SubmitResult(taskID, resultData, errorMsg, responseTimeMs);
    // Counted after the inner call, so a test that wakes up from WaitForSubmits knows that the
    // call has already returned.
    locked([&] { ++submits_; });
    cv_.notify_all();
    return sent;
  }

  base::Result<void> UpdateTaskStatus(const std::string& taskID,
                                      const std::string& status) override {
    probe();
    return inner_->UpdateTaskStatus(taskID, status);
  }

 private:
  // Runs f under mu_ and hands back its result, which is built before the lock is released; the
  // lambdas here return copies, so nothing guarded leaks out by reference. f must not call locked
  // or probe, since mu_ is not recursive.
  template <class F>
  auto locked(F f) const -> decltype(f()) {
    std::lock_guard lock(mu_);
    return f();
  }

  // A thread that holds the core's lock while calling the engine would make
  // the exclusive lock below wait until the call returns.
  void probe() {
    // The pointer is copied out first, so that mu_ is free during the wait below and other threads
    // can go on using this client.
    std::shared_mutex* mu = locked([&] { return probe_; });
    if (!mu) return;
    // The attempt needs a thread of its own: a thread that already holds a shared_mutex may not
    // lock it again, not even to find out whether it is free.
    auto taken = std::async(std::launch::async, [mu] { std::unique_lock lock(*mu); });
    // Other threads may hold the lock for a moment quite properly, so a short wait is no
    // violation; a lock that stays taken for two full seconds is.
    bool ok = taken.wait_for(2s) == std::future_status::ready;
    locked([&] {
      ++probedCalls_;
      if (!ok) ++lockViolations_;
    });
  }

  std::shared_ptr<taskengineclient::ProviderStatusEngineClient> inner_;
  // Mutable, like the condition variable, because the const observers lock and wait too. It guards
  // the members below it.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<base::Error> getTaskErrors_;
  std::deque<base::Error> registerErrors_;
  std::optional<base::Error> heartbeatError_;
  std::optional<base::Error> submitError_;
  std::optional<base::Error> providerStatusError_;
  std::set<std::string> forgotten_;
  std::map<std::string, int> statusPolls_;
  std::shared_mutex* probe_ = nullptr;
  int registerCalls_ = 0;
  int submits_ = 0;
  int lockViolations_ = 0;
  int probedCalls_ = 0;
};

// An engine client without the provider-status contract.
class PlainEngineClient : public taskengineclient::EngineClient {
 public:
  // Derives from EngineClient alone, so whatever richer contract the inner client has cannot be
  // found through this wrapper. It can wrap a ScriptedEngineClient, whose scripted errors then
  // still apply.
  explicit PlainEngineClient(std::shared_ptr<taskengineclient::EngineClient> inner)
      : inner_(std::move(inner)) {}
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<std::shared_ptr<taskengineclient::Task>> GetTask(const std::string& c,
                                                                int w) override {
    return inner_->GetTask(c, w);
  }
  base::Result<std::shared_ptr<taskengineclient::Task>> GetTaskStatus(
      const std::string& id) override {
    return inner_->GetTaskStatus(id);
  }
  base::Result<void> Heartbeat() override { return inner_->Heartbeat(); }
  base::Result<taskengineclient::RegisterResponse> Register(
      const std::string& n, const std::string& a, const base::JSON& c,
      const std::vector<std::string>& t) override {
    return inner_->Register(n, a, c, t);
  }
  base::Result<void> StreamTaskResultChunks(const base::ContextPtr& ctx, const std::string& id,
                                            std::shared_ptr<base::Channel<std::string>> chunks,
                                            std::shared_ptr<base::Channel<bool>> done) override {
    return inner_->StreamTaskResultChunks(ctx, id, std::move(chunks), std::move(done));
  }
  base::Result<void> SubmitResult(const std::string& id, const std::optional<base::JSON>& r,
                                  const std::optional<std::string>& e, int64_t ms) override {
    return inner_->SubmitResult(id, r, e, ms);
  }
  base::Result<void> UpdateTaskStatus(const std::string& id, const std::string& s) override {
    return inner_->UpdateTaskStatus(id, s);
  }

 private:
  std::shared_ptr<taskengineclient::EngineClient> inner_;
};

// A dispatcher that runs a test-supplied handler and counts the calls.
class FakeDispatcher : public TaskDispatcher {
 public:
  using Handler =
      std::function<DispatchResult(const base::ContextPtr&, const taskengineclient::Task&)>;
  // Without a handler the dispatcher answers by echoing the task's ID.
  explicit FakeDispatcher(Handler h = nullptr) : handler_(std::move(h)) {}
  // Takes effect for calls that start afterwards; one already running keeps the handler it copied.
  void Set(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  DispatchResult DispatchTask(const base::ContextPtr& ctx, taskengineclient::Task task) override {
    Handler h;
    {
      // Copies the handler under the lock and runs it outside. A handler may block on a Gate, and
      // with the lock held that would stop other tasks from being dispatched and make Calls and
      // Set wait as well.
      std::lock_guard lock(mu_);
      ++calls_;
      h = handler_;
    }
    // For a task with the ID "t-1" the result is {"echo":"t-1"} and the second member stays empty.
    if (!h) return DispatchResult{base::JSON{{"echo", task.ID}}, std::nullopt};
    return h(ctx, task);
  }

 private:
  mutable std::mutex mu_;
  Handler handler_;
  int calls_ = 0;
};

// A validator that supports a fixed set of models.
struct FakeValidator : ModelValidator {
  // These fields have no mutex, unlike those of the other fakes, so set them before the core
  // starts.
  std::set<std::string> supported{"m1"};
  std::set<std::string> ollamaModels;
  bool ollamaAvailable = false;
  std::optional<base::Error> ensureError;
  std::vector<std::string> ensured;

  base::Result<void> EnsureModel(const base::ContextPtr&, const std::string& model) override {
    // Recorded before the error is looked at, so failed requests are listed too, and a model asked
    // for twice appears twice.
    ensured.push_back(model);
    if (ensureError) return std::unexpected(*ensureError);
    return base::Ok();
  }
  bool IsOllamaModel(const std::string& model) override { return ollamaModels.count(model) > 0; }
  bool OllamaAvailable() override { return ollamaAvailable; }
  bool SupportsModel(const std::string& model) override { return supported.count(model) > 0; }
  std::string UnsupportedModelMessage(const std::string& model) override {
    return "model '" + model + "' is not available on this client";
  }
};

// A collector that returns a fixed list and counts the collections.
class FakeCollector : public ProviderStatusCollector {
 public:
  explicit FakeCollector(std::vector<::taskengine::ProviderStatus> list) : list_(std::move(list)) {}
  std::string ClientID(const std::shared_ptr<taskengineclient::EngineClient>& client) override {
    std::lock_guard lock(mu_);
    // Remembers whether the latest call came with a client, for SawClient to report. It stays
    // false as long as nobody asks for the ID.
    sawClient_ = client != nullptr;
    return "client-id-1";
  }
  std::string ClientName() override { return "node-a"; }
  std::vector<::taskengine::ProviderStatus> CollectProviderStatus() override {
    std::lock_guard lock(mu_);
    ++collections_;
    cv_.notify_all();
    return list_;
  }
  int Collections() {
    std::lock_guard lock(mu_);
    return collections_;
  }
  bool WaitForCollections(int n, base::Duration timeout) {
    // n is the total since construction, not a number of further collections: to wait for two
    // more, pass Collections() + 2.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return collections_ >= n; });
  }
  bool SawClient() {
    std::lock_guard lock(mu_);
    return sawClient_;
  }
  // An empty optional means that the collector cannot tell, which differs from an empty list,
  // meaning no models.
  std::optional<std::vector<base::JSON>> AdvertisedModels() override {
    std::lock_guard lock(mu_);
    return models_;
  }
  void SetModels(std::optional<std::vector<base::JSON>> models) {
    std::lock_guard lock(mu_);
    models_ = std::move(models);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::taskengine::ProviderStatus> list_;
  std::optional<std::vector<base::JSON>> models_;
  int collections_ = 0;
  bool sawClient_ = false;
};

// The work of worker tasks that should only idle: blocks until released, then
// returns at once (so that stopped worker tasks end without spinning before).
class IdleWork {
 public:
  // Releases on destruction as well, so that a test that returns early does not leave worker tasks
  // blocked on the future.
  ~IdleWork() { Release(); }
  std::function<base::Result<void>()> Fn() const {
    // Captures its own copy of the shared future, not the object: several workers can wait at the
    // same time, and the function stays usable after the IdleWork is gone.
    return [f = released_] {
      f.wait();
      return base::Ok();
    };
  }
  void Release() {
    // A promise accepts one value and throws on a second, and Release runs again from the
    // destructor after a test has called it.
    std::call_once(once_, [&] { promise_.set_value(); });
  }

 private:
  std::promise<void> promise_;
  // Initialised from promise_, which therefore has to be declared before it.
  std::shared_future<void> released_ = promise_.get_future().share();
  std::once_flag once_;
};

// Holds handlers back until the test opens it; the fixture opens it before
// shutting the core down, so that a failed test never leaves a handler waiting.
class Gate {
 public:
  // Uses the cancellation of a context as the "open" signal, so several handlers can wait for the
  // same gate, and one that arrives after the opening passes as well.
  Gate() { std::tie(ctx_, open_) = base::WithCancel(base::Context::Background()); }
  void Open() { open_(); }
  void Wait() const { ctx_->Wait(); }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc open_;
};

// A core wired to the fake engine through a started persistent client and a
// scripted client in front of it.
class CoreTest : public ::testing::Test {
 protected:
  // Builds the chain from the engine outwards: the client needs the engine's address, and the
  // scripted client needs the persistent one.
  void SetUp() override {
    engine.Start();
    // The heartbeat hook captures the fixture and passes the engine's number on to the core, which
    // is how an override set on the fake engine arrives at the pool.
    auto made = taskengineclient::NewPersistentGRPCClient(
        engine.Address(), "secret-token",
        {taskengineclient::WithTimings(FastClientTimings()),
         taskengineclient::WithRegistrationTimeout(2s),
         taskengineclient::WithOnHeartbeatResponse(
             [this](int32_t n) { core.SetParallelWorkers(n); })});
    ASSERT_TRUE(made.has_value());
    persistent = *made;
    ASSERT_TRUE(persistent->Start().has_value());
    // Without this wait a test could push a task or expect a message before the engine has a
    // stream to carry it.
    ASSERT_TRUE(engine.WaitForStreams(1, kWait));
    scripted = std::make_shared<ScriptedEngineClient>(persistent);
    core.SetEngineClient(scripted);
    CoreTestPeer::SetConsumerName(core, "consumer-node-a");
    // Done while the core has no threads yet; a test may still change single values before it
    // calls RunCore.
    CoreTestPeer::TimingsOf(core) = FastCoreTimings();
  }

  void TearDown() override {
    gate.Open();
    Shutdown();
  }

  // Stop comes first because Start, running on the starter thread, returns only once the workers
  // end; joining earlier would wait for a core that nobody told to stop. The starter may be
  // missing or already joined by the test, hence the check. A test may call this itself, and
  // TearDown then repeats it.
  void Shutdown() {
    core.Stop();
    core.Close();
    if (starter.joinable()) starter.join();
    core.Join();
  }

  // The usual settings of a node with two models; tests copy them and change the field they are
  // about. The expected capabilities and log lines elsewhere spell out these values.
  LifecycleConfig Settings(int parallelWorkers = 2) {
    LifecycleConfig cfg;
    cfg.ClientName = "node-a";
    cfg.Tags = {"gpu"};
    cfg.ParallelWorkers = parallelWorkers;
    cfg.Models = {"m1", "m2"};
    cfg.RegistrationRetries = 3;
    cfg.MaxWorkerTasks = kDefaultMaxWorkerTasks;
    cfg.UsePool = true;
    return cfg;
  }

  // Runs Core.Start on its own thread; its result arrives in `started`.
  void RunCore(LifecycleConfig cfg) {
    // Call it once per test: startResult takes a single value, and assigning to a thread that is
    // still joinable ends the program. The lambda is mutable so that cfg can be moved on into
    // Start.
    starter = std::thread([this, cfg = std::move(cfg)]() mutable {
      startResult.set_value(
          core.Start(std::move(cfg), [this] { return core.ProcessTask(validator, dispatcher); }));
    });
  }

  // The status words sent for one task, in order of arrival.
  static std::vector<std::string> StatusWordsIn(const std::vector<FakeEngine::Received>& all,
                                                const std::string& taskID) {
    // Works on a given list, not on the engine, so that WaitForStatusWords can apply it to the
    // list its predicate is handed.
    std::vector<std::string> words;
    for (const auto& m : all) {
      if (m.message.has_task_status_update() &&
          m.message.task_status_update().task_id() == taskID) {
        words.push_back(m.message.task_status_update().status());
      }
    }
    return words;
  }
  std::vector<std::string> StatusWords(const std::string& taskID) const {
    return StatusWordsIn(engine.Messages(), taskID);
  }
  // The words of one executed task: "pending" first, then "processing", and
  // "failed" once, after "processing", exactly when the task failed. The
  // status monitor may re-send "pending" or "processing" at any point,
  // even just after "failed" (it sends what it copied from the table).
  static void ExpectStatusLifecycle(const std::vector<std::string>& words, bool failed) {
    // An ASSERT leaves this helper, not the calling test; it is needed because front() on an empty
    // vector is undefined.
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front(), "pending");
    auto processing = std::find(words.begin(), words.end(), "processing");
    auto failedAt = std::find(words.begin(), words.end(), "failed");
    EXPECT_NE(processing, words.end());
    EXPECT_EQ(std::count(words.begin(), words.end(), "failed"), failed ? 1 : 0);
    // Compares first occurrences, so re-sent words do no harm: in "pending, processing, pending,
    // failed" the positions are 1 and 3 and the check passes.
    if (failed) {
      EXPECT_LT(processing, failedAt);
    }
    for (const auto& w : words)
      EXPECT_TRUE(w == "pending" || w == "processing" || w == "failed") << w;
  }
  // Waits until at least `n` status words were sent for the task.
  bool WaitForStatusWords(const std::string& taskID, size_t n) const {
    return engine.WaitFor([&](const auto& all) { return StatusWordsIn(all, taskID).size() >= n; },
                          kWait);
  }
  std::vector<::taskengine::SubmitResultRequest> Submits(const std::string& taskID) const {
    std::vector<::taskengine::SubmitResultRequest> out;
    for (const auto& m : engine.MessagesOf(ClientMessage::kSubmitResult)) {
      if (m.message.submit_result().task_id() == taskID) out.push_back(m.message.submit_result());
    }
    return out;
  }
  // Waits for the message at the engine itself, whereas ScriptedEngineClient::WaitForSubmits
  // watches the call on the core's side.
  bool WaitForSubmit(const std::string& taskID, base::Duration timeout = kWait) const {
    return engine.WaitFor(
        [&](const std::vector<FakeEngine::Received>& all) {
          for (const auto& m : all) {
            if (m.message.has_submit_result() && m.message.submit_result().task_id() == taskID)
              return true;
          }
          return false;
        },
        timeout);
  }
  bool IsActive(const std::string& taskID) {
    // The core's threads change the table while the test looks, so the lookup needs the core's own
    // mutex; a shared lock is enough for reading.
    std::shared_lock lock(CoreTestPeer::TaskMutexOf(core));
    return CoreTestPeer::ActiveTasksOf(core).count(taskID) > 0;
  }

  // The order of the members matters, since they are destroyed from the last to the first: the
  // core goes before the clients, the fakes and the engine it uses, and the log capture goes last.
  base::LogCapture logs;
  FakeEngine engine;
  Gate gate;
  FakeValidator validator;
  FakeDispatcher dispatcher;
  std::shared_ptr<taskengineclient::PersistentGRPCClient> persistent;
  std::shared_ptr<ScriptedEngineClient> scripted;
  Core core;
  // Its future can be fetched once, so a test that wants the result of Start takes it in one
  // place.
  std::promise<base::Result<void>> startResult;
  std::thread starter;
};

}  // namespace vantor::asyncworker::testing
