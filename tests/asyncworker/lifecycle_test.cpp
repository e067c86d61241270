/*
 * Follows a core through its life: registration and its retries, the starting of workers,
 * heartbeats, provider-status reports, and the ways in which Start and Close end. Start blocks
 * while the workers run, so a test runs it on a second thread, waits for a log line or an engine
 * message, and then stops the core and joins. Tests with several cases build a local Core per case
 * on the fixture's persistent client, with a fresh log capture so that counts begin at zero. The
 * fake engine keeps its messages across cases, which is why those tests look at the latest message
 * or compare with an earlier count.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "asyncworker/core.h"
#include "asyncworker/core_fixture.h"

namespace vantor::asyncworker::testing {
namespace {

using ::testing::ElementsAre;

// How many of the workers 0 to workers + 7 logged "Worker <i> <what>".
size_t CountWorkerLines(const base::LogCapture& logs, const std::string& what, int workers) {
  // Looks eight numbers beyond the expected workers so that surplus ones show up: for 3 workers it
  // checks 0 to 10. The blank after the number keeps "Worker 1" from matching "Worker 10".
  size_t n = 0;
  for (int i = 0; i < workers + 8; ++i) n += logs.Count("Worker " + std::to_string(i) + " " + what);
  return n;
}

// Takes the latest registration, since the engine may hold those of earlier cases; with none it
// returns an empty string.
std::string RegisteredCapabilities(const FakeEngine& engine) {
  auto regs = engine.MessagesOf(ClientMessage::kRegister);
  return regs.empty() ? "" : regs.back().message.register_().capabilities();
}

TEST_F(CoreTest, StartRegistersWithSortedCapabilitiesThenRuns) {
  auto cfg = Settings(2);
  // The core's own values have to win over "models" and "streaming" given here, while a key it
  // does not set, "gpu", is passed on.
  cfg.Capabilities = base::JSON{{"gpu", "a100"}, {"streaming", false}, {"models", "stale"}};
  RunCore(cfg);
  ASSERT_TRUE(logs.WaitFor("Worker 1 started", kWait));

  // Compared as text, so the order of the keys counts as well as their values.
  const std::string want =
      R"({"gpu":"a100","max_concurrent_tasks":2,"models":["m1","m2"],"parallel_workers":2,"streaming":true})";
  EXPECT_EQ(RegisteredCapabilities(engine), want);
  auto regs = engine.MessagesOf(ClientMessage::kRegister);
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].message.register_().name(), "node-a");
  EXPECT_EQ(regs[0].message.register_().address(), "localhost");
  EXPECT_THAT(regs[0].message.register_().tags(), ElementsAre("gpu"));

  EXPECT_TRUE(logs.Contains("Prepared 2 models for registration: [m1 m2]"));
  EXPECT_TRUE(logs.Contains("Registering client node-a with capabilities: " + want));
  EXPECT_TRUE(
      logs.Contains("Registered with Task Engine as node-a (parallel workers: 2, models: 2)"));
  EXPECT_TRUE(logs.Contains("Initial heartbeat sent successfully after registration"));
  EXPECT_TRUE(CoreTestPeer::IsRunning(core));
  // The first heartbeat of Start and the one of the heartbeat loop.
  EXPECT_TRUE(engine.WaitForCount(ClientMessage::kHeartbeat, 2, kWait));
  EXPECT_EQ(logs.Count("Worker 2 started"), 0u);

  // Done by hand and not left to TearDown, because the result of Start and the "stopped" lines are
  // complete only after the join.
  core.Stop();
  core.Close();
  starter.join();
  EXPECT_TRUE(startResult.get_future().get().has_value());
  EXPECT_EQ(logs.Count("Worker 0 stopped"), 1u);
  EXPECT_EQ(logs.Count("Worker 1 stopped"), 1u);
}

TEST_F(CoreTest, NoModelsWarnsAndAdvertisesAnEmptyList) {
  auto cfg = Settings(1);
  // No models is a warning and not an error: the core registers with an empty list and still
  // starts its worker. The configured address replaces the default "localhost" seen in the test
  // above.
  cfg.Models.clear();
  cfg.RegistrationAddress = "10.1.2.3";
  RunCore(cfg);
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));
  EXPECT_TRUE(
      logs.Contains("WARNING: No models available! Client will not be able to process tasks."));
  EXPECT_EQ(RegisteredCapabilities(engine),
            R"({"max_concurrent_tasks":1,"models":[],"parallel_workers":1,"streaming":true})");
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kRegister)[0].message.register_().address(),
            "10.1.2.3");
}

TEST_F(CoreTest, WorkerTaskCountIsParallelWorkersWithinTheBound) {
  // 100 is cut to the bound of 64, a bound of 0 means no bound and leaves 3, and 0 parallel
  // workers still give one worker task.
  struct Case {
    int parallel;
    int bound;
    int want;
  } cases[] = {{100, 64, 64}, {3, 0, 3}, {0, 64, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.parallel << " within " << c.bound);
    auto cfg = Settings(c.parallel);
    cfg.MaxWorkerTasks = c.bound;
    cfg.UsePool = false;
    base::LogCapture caseLogs;
    IdleWork idle;
    Core local;
    local.SetEngineClient(std::make_shared<PlainEngineClient>(persistent));
    CoreTestPeer::TimingsOf(local) = FastCoreTimings();
    std::thread run([&] { EXPECT_TRUE(local.Start(cfg, idle.Fn()).has_value()); });
    // Waits for the worker with the highest number, here number 63 for 64 workers; the exact
    // counts are taken after the join, when no more lines can come.
    const std::string last = "Worker " + std::to_string(c.want - 1) + " started";
    ASSERT_TRUE(caseLogs.WaitFor(last, kWait));
    EXPECT_TRUE(caseLogs.Contains("Starting " + std::to_string(c.want) + " parallel worker(s)"));
    // Stop comes before Release: workers let go while the core still ran would call the idle work
    // over and over, as it then returns at once.
    local.Stop();
    idle.Release();
    run.join();
    EXPECT_EQ(CountWorkerLines(caseLogs, "started", c.want), static_cast<size_t>(c.want));
    EXPECT_EQ(CountWorkerLines(caseLogs, "stopped", c.want), static_cast<size_t>(c.want));
    // The engine is told the configured number, not the bounded one: the first case advertises 100
    // while 64 worker tasks run, and the last advertises 0 while one runs.
    const std::string pw = std::to_string(c.parallel);
    EXPECT_THAT(RegisteredCapabilities(engine),
                ::testing::HasSubstr("\"max_concurrent_tasks\":" + pw +
                                     ",\"models\":[\"m1\",\"m2\"],"
                                     "\"parallel_workers\":" +
                                     pw));
    local.Join();
  }
}

TEST_F(CoreTest, PoolPlanNamesBothNumbers) {
  // The pool's concurrency and the number of worker tasks are separate limits. The pool keeps 100,
  // while MaxWorkerTasks from Settings holds the tasks to 64, numbered 0 to 63.
  CoreTestPeer::PoolOf(core) = std::make_shared<Pool>(100);
  auto cfg = Settings(100);
  RunCore(cfg);
  ASSERT_TRUE(logs.WaitFor("Worker 63 started", kWait));
  EXPECT_TRUE(logs.Contains("Starting 64 worker task(s) through the pool (max concurrency: 100)"));
}

TEST_F(CoreTest, RegistrationRetriesOnlyTransientTexts) {
  // A text that reads as timeout or overload earns another attempt as long as some are left. The
  // gRPC "Unavailable" text does not, so that case ends after one call although three are allowed.
  // An overload followed by success takes two calls with one wait between them.
  struct Case {
    const char* name;
    int retries;
    std::vector<std::string> errors;  // one per failing attempt
    int wantCalls;
    const char* wantError;  // null: registration succeeds
  } cases[] = {
      {"timeout every time",
       3,
       {"register timeout", "register timeout", "register timeout"},
       3,
       "failed to register with task engine after 3 attempts: register timeout"},
      {"capital Unavailable only",
       3,
       {"rpc error: code = Unavailable desc = x"},
       1,
       "failed to register with task engine after 1 attempts: rpc error: code = Unavailable desc = "
       "x"},
      {"zero attempts means one",
       0,
       {"engine unavailable"},
       1,
       "failed to register with task engine after 1 attempts: engine unavailable"},
      {"overloaded then success", 3, {"engine overloaded"}, 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture caseLogs;
    // A new script per case, so that RegisterCalls starts at zero and no queued error is left over
    // from the case before.
    auto script = std::make_shared<ScriptedEngineClient>(persistent);
    std::vector<base::Error> errs;
    for (const auto& e : c.errors) errs.emplace_back(e);
    script->FailRegister(errs);
    Core local;
    local.SetEngineClient(script);
    CoreTestPeer::TimingsOf(local) = FastCoreTimings();
    auto cfg = Settings(1);
    cfg.RegistrationRetries = c.retries;
    // The engine has already seen heartbeats from earlier cases, so a failed start is judged by
    // the number not growing.
    const size_t beatsBefore = engine.MessagesOf(ClientMessage::kHeartbeat).size();
    if (c.wantError) {
      // Can run on the test's own thread, because Start returns as soon as registration has failed
      // and does not get as far as the workers.
      auto started = local.Start(cfg, [] { return base::Ok(); });
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().Message(), c.wantError);
      EXPECT_FALSE(CoreTestPeer::IsRunning(local));
      EXPECT_EQ(caseLogs.Count("Worker 0 started"), 0u);
      EXPECT_FALSE(caseLogs.Contains("Initial heartbeat"));
      EXPECT_EQ(engine.MessagesOf(ClientMessage::kHeartbeat).size(), beatsBefore);
    } else {
      IdleWork idle;
      std::thread run([&] { EXPECT_TRUE(local.Start(cfg, idle.Fn()).has_value()); });
      ASSERT_TRUE(caseLogs.WaitFor("Worker 0 started", kWait));
      local.Stop();
      idle.Release();
      run.join();
    }
    EXPECT_EQ(script->RegisterCalls(), c.wantCalls);
    const int retries = c.wantCalls - 1;  // the last call is never followed by a wait
    EXPECT_EQ(caseLogs.Count("failed (timeout/overload)"), static_cast<size_t>(retries));
    // Indexed by attempt: attempt 1 waits 10 ms and attempt 2 waits 20 ms, according to
    // FastCoreTimings.
    const char* waits[] = {"10ms", "20ms"};
    for (int k = 1; k <= retries; ++k) {
      std::string line = "Registration attempt " + std::to_string(k) + "/" +
                         std::to_string(c.retries) +
                         " failed (timeout/overload): " + c.errors[static_cast<size_t>(k - 1)] +
                         ", retrying in " + waits[k - 1] + "...";
      EXPECT_TRUE(caseLogs.Contains(line)) << line;
    }
    local.Join();
  }
}

TEST_F(CoreTest, UnansweredRegistrationIsATimeoutWorthRetrying) {
  // The engine still receives the registrations, as the count of two at the end shows; it just
  // keeps quiet about them.
  engine.SetAnswerRegistrations(false);
  // Needs a client of its own, since the fixture's waits 2 s for a registration. The 100 ms given
  // here appears in the expected error.
  auto made =
      taskengineclient::NewPersistentGRPCClient(engine.Address(), "t",
                                                {taskengineclient::WithTimings(FastClientTimings()),
                                                 taskengineclient::WithRegistrationTimeout(100ms)});
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE((*made)->Start().has_value());
  Core local;
  local.SetEngineClient(*made);
  CoreTestPeer::TimingsOf(local) = FastCoreTimings();
  auto cfg = Settings(1);
  cfg.RegistrationRetries = 2;
  auto started = local.Start(cfg, [] { return base::Ok(); });
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(
      started.error().Message(),
      "failed to register with task engine after 2 attempts: registration timeout after 100ms - "
      "task-engine may be overloaded");
  EXPECT_EQ(logs.Count("Registration attempt 1/2 failed (timeout/overload): registration timeout"),
            1u);
  EXPECT_EQ(engine.MessagesOf(ClientMessage::kRegister).size(), 2u);
  // Closes the client that was made for this test; the fixture's TearDown looks after its own core
  // alone.
  local.Close();
}

TEST_F(CoreTest, HeartbeatFailuresAreLoggedAndTheNodeKeepsWorking) {
  // The error stays in force for the whole test, so the heartbeats at start-up and the later ticks
  // all fail.
  scripted->FailHeartbeats(base::Error("heartbeat refused"));
  // Shortened from 200 ms so that the first tick comes soon after the start.
  CoreTestPeer::TimingsOf(core).heartbeatInterval = 30ms;
  RunCore(Settings(1));
  ASSERT_TRUE(logs.WaitFor("Warning: initial heartbeat failed: heartbeat refused", kWait));
  ASSERT_TRUE(logs.WaitFor("Initial heartbeat failed: heartbeat refused", kWait));
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));
  // A task that goes all the way to a submitted result is the evidence that the failing heartbeats
  // did not stop the worker.
  ASSERT_TRUE(engine.PushTask(WireTask("hb-1")));
  ASSERT_TRUE(WaitForSubmit("hb-1"));
  // The loop's ticks fail too, and change nothing.
  EXPECT_TRUE(logs.WaitFor("Heartbeat failed: heartbeat refused", kWait));
}

TEST_F(CoreTest, HeartbeatOverrideReachesThePool) {
  auto pool = std::make_shared<Pool>(2);
  // Keeps a second pointer, so that the new limit can be read from the very pool the core uses: it
  // starts at 2 and the engine's answer makes it 3.
  CoreTestPeer::PoolOf(core) = pool;
  engine.SetHeartbeatOverride(3);
  RunCore(Settings(2));
  ASSERT_TRUE(logs.WaitFor("Parallel workers override applied: 3", kWait));
  EXPECT_EQ(pool->Max(), 3);
}

TEST_F(CoreTest, CloseRunsOnCloseFirstAndStopsAtItsFailure) {
  // The callback's error comes back unchanged and the client is left open, so a later Close can
  // still finish the work.
  auto failed =
      core.Close([] { return base::Result<void>(std::unexpected(base::Error("flush failed"))); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "flush failed");
  EXPECT_TRUE(scripted->Heartbeat().has_value());  // still open

  bool ran = false;
  EXPECT_TRUE(core.Close([&] {
                    ran = true;
                    return base::Ok();
                  })
                  .has_value());
  EXPECT_TRUE(ran);
  // The client's own "client stopped" shows that the second Close got as far as the engine client,
  // and not merely through the callback.
  auto after = scripted->GetTask("c", 1);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "client stopped");
}

// A refusal by the engine cannot be waited out: the core stops its workers
// and Start returns the engine's code and text, so that the process ends.
TEST_F(CoreTest, EngineRefusalEndsStartWithTheEnginesWords) {
  RunCore(Settings(2));
  ASSERT_TRUE(logs.WaitFor("Worker 1 started", kWait));
  // Queued once both workers run. A single GetTask call receives the refusal, yet both workers
  // have to stop, as the counts at the end require.
  scripted->FailNextGetTask(
      base::Error::Grpc(grpc::StatusCode::PERMISSION_DENIED, "token revoked"));
  auto started = startResult.get_future();
  // A bounded wait, so that a core that keeps running fails the test instead of hanging it.
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "task engine refused the node: rpc error: code = PermissionDenied desc = token "
            "revoked");
  EXPECT_EQ(logs.Count("Worker 0 stopped"), 1u);
  EXPECT_EQ(logs.Count("Worker 1 stopped"), 1u);
}

// The same when the refusal shows first in a heartbeat (the workers may all
// be busy with long tasks and ask for none).
TEST_F(CoreTest, EngineRefusalSeenByTheHeartbeatEndsStart) {
  // The refusal has to come from a tick of the loop, and at this interval one follows shortly
  // after the error is set.
  CoreTestPeer::TimingsOf(core).heartbeatInterval = 30ms;
  RunCore(Settings(1));
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));
  // Set only after the worker has started, so that the start-up heartbeats still succeed and the
  // refusal meets a running core.
  scripted->FailHeartbeats(base::Error::Grpc(grpc::StatusCode::UNAUTHENTICATED, "revoked"));
  auto started = startResult.get_future();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "task engine refused the node: rpc error: code = Unauthenticated desc = revoked");
}

class ProviderStatusTest : public CoreTest {
 protected:
  static ::taskengine::ProviderStatus Record(const std::string& type, bool available,
                                             std::vector<std::string> models) {
    ::taskengine::ProviderStatus p;
    p.set_provider_type(type);
    p.set_available(available);
    for (auto& m : models) p.add_available_models(m);
    p.set_checked_at(1700000000);
    return p;
  }

  // The core's checker thread holds the collector until TearDown stops the
  // core, so the collector lives in the fixture, not in the test's body.
  FakeCollector& Collector(std::vector<::taskengine::ProviderStatus> list) {
    // Destroys an earlier collector before building the new one, so call it before RunCore and not
    // again while a core holds the reference.
    return collector_.emplace(std::move(list));
  }

  std::optional<FakeCollector> collector_;
};

TEST_F(ProviderStatusTest, ReportsAtOnceAndEveryPeriod) {
  FakeCollector& collector =
      Collector({Record("ollama", true, {"llama3", "qwen"}), Record("groq", false, {})});
  auto cfg = Settings(1);
  cfg.ProviderStatus = &collector;
  RunCore(cfg);
  // Two updates show both halves of the name: the first leaves at the start, the second one period
  // (100 ms) later.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kProviderStatusUpdate, 2, kWait));
  auto sent =
      engine.MessagesOf(ClientMessage::kProviderStatusUpdate)[0].message.provider_status_update();
  EXPECT_EQ(sent.client_id(), "client-id-1");
  EXPECT_EQ(sent.client_name(), "node-a");
  ASSERT_EQ(sent.providers_size(), 2);
  EXPECT_EQ(sent.providers(0).provider_type(), "ollama");
  EXPECT_THAT(sent.providers(0).available_models(), ElementsAre("llama3", "qwen"));
  EXPECT_FALSE(sent.providers(1).available());
  EXPECT_TRUE(collector.SawClient());
  EXPECT_TRUE(logs.WaitFor("Sent provider status update for 2 providers", kWait));
}

// After each check the models the collector would advertise are compared with
// those registered; a change registers again on the open stream, a failed
// registration is tried again at the next check, and a collector that cannot
// say (none) changes nothing.
TEST_F(ProviderStatusTest, RegistersAgainWhenTheAdvertisedModelsChange) {
  FakeCollector& collector = Collector({Record("ollama", true, {"m1", "m2"})});
  collector.SetModels(std::vector<base::JSON>{"m1", "m2"});  // as registered
  auto cfg = Settings(1);
  cfg.ProviderStatus = &collector;
  RunCore(cfg);
  // Waiting for a third collection gives the core time to compare the lists more than once; with
  // equal lists the count of registrations stays at one.
  ASSERT_TRUE(collector.WaitForCollections(3, kWait));
  EXPECT_EQ(scripted->RegisterCalls(), 1);

  // The error is queued before the models change. The other way round, a check in between could
  // register successfully and the failure would not be seen.
  scripted->FailRegister({base::Error("registration timeout: stream not active")});
  collector.SetModels(std::vector<base::JSON>{"m1", "m3"});
  // The failed attempt ends in the scripted client and does not reach the engine, so the engine's
  // second registration is the client's third call.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kRegister, 2, kWait));
  EXPECT_TRUE(
      logs.Contains("Registering the changed models failed: registration timeout: stream "
                    "not active; trying again at the next check"));
  auto reg = engine.MessagesOf(ClientMessage::kRegister)[1].message.register_();
  EXPECT_EQ(reg.name(), "node-a");
  EXPECT_THAT(reg.tags(), ElementsAre("gpu"));
  // Parsed and not compared as text, because this test is about the models and about the other
  // capabilities being kept.
  auto caps = base::ParseJSON(reg.capabilities());
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ((*caps)["models"], (base::JSON{"m1", "m3"}));
  EXPECT_EQ((*caps)["max_concurrent_tasks"], 1);

  collector.SetModels(std::nullopt);
  // The count is taken before the wait, and two further checks without an answer from the
  // collector must leave it as it is.
  const int calls = scripted->RegisterCalls();
  ASSERT_TRUE(collector.WaitForCollections(collector.Collections() + 2, kWait));
  EXPECT_EQ(scripted->RegisterCalls(), calls);
  // At start-up and after the change.
  EXPECT_EQ(logs.Count("Registered with Task Engine as node-a (parallel workers: 1, models: 2)"),
            2u);
}

TEST_F(ProviderStatusTest, EmptyListSendsAndLogsNothing) {
  FakeCollector& collector = Collector({});
  auto cfg = Settings(1);
  cfg.ProviderStatus = &collector;
  RunCore(cfg);
  ASSERT_TRUE(collector.WaitForCollections(3, kWait));  // at once and two periods
  EXPECT_TRUE(engine.MessagesOf(ClientMessage::kProviderStatusUpdate).empty());
  EXPECT_FALSE(logs.Contains("provider status"));
  // With nothing to report the core does not even ask for the client ID.
  EXPECT_FALSE(collector.SawClient());
}

TEST_F(ProviderStatusTest, FailuresAndMissingContractAreLogged) {
  FakeCollector& collector = Collector({Record("zelvo", true, {"zelvo"})});
  scripted->FailProviderStatus(base::Error("stream not available"));
  auto cfg = Settings(1);
  cfg.ProviderStatus = &collector;
  RunCore(cfg);
  ASSERT_TRUE(logs.WaitFor("Failed to send provider status update: stream not available", kWait));
  // Ends the first core before the second part, so that its checker can add no lines to the new
  // log capture.
  Shutdown();

  // An engine client without the provider-status contract.
  base::LogCapture plainLogs;
  FakeCollector second({Record("zelvo", true, {"zelvo"})});
  Core local;
  // The scripted client does support provider status; the wrapper hides that, and the checker has
  // to notice and say so.
  local.SetEngineClient(std::make_shared<PlainEngineClient>(scripted));
  CoreTestPeer::TimingsOf(local) = FastCoreTimings();
  // Start is not called here, so the running mark is set by hand for the checker to run by itself.
  CoreTestPeer::SetRunning(local);
  std::thread checker([&] { CoreTestPeer::RunProviderStatusChecker(local, second); });
  ASSERT_TRUE(plainLogs.WaitFor("Engine client does not support provider status updates", kWait));
  // The checker runs on the local core, so it is stopped before the join; otherwise the join could
  // wait for a loop that is still going.
  local.Stop();
  local.Close();
  checker.join();
  EXPECT_FALSE(plainLogs.Contains("Sent provider status update"));
}

}  // namespace
}  // namespace vantor::asyncworker::testing
