/*
 * Checks how the core takes a task from the engine to its submitted result, covering model checks,
 * handler failures, cancellation by the engine, stuck tasks and thread use. Most tests script the
 * fakes and the core's timings first, then start the core with RunCore and push tasks by id. A
 * handler held at the gate keeps a task running while the test looks at the task table, the status
 * words or the log. Results are then compared in three places: the submits, the status words and
 * the log lines. Some tests call ProcessTask or the status monitor directly instead of running
 * workers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <iostream>
#include <set>
#include <string>

#include "asyncworker/core.h"
#include "asyncworker/core_fixture.h"
#include "base/select.h"

namespace vantor::asyncworker::testing {
namespace {

using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Per-task handlers, chosen by task identifier; unknown tasks echo their id.
class RoutedDispatcher {
 public:
  using Handler = FakeDispatcher::Handler;
  // The installed handler captures this object, so the object has to outlive every task that the
  // dispatcher still runs. Tests that keep it as a local must end the core before it goes out of
  // scope if a handler could still be called.
  explicit RoutedDispatcher(FakeDispatcher& d) {
    d.Set(
        [this](const base::ContextPtr& ctx, const taskengineclient::Task& task) -> DispatchResult {
          Handler h;
          {
            // The mutex covers the lookup alone. The handler is copied out and called after the
            // block, because handlers may block for long and tasks on other workers need the table
            // meanwhile.
            std::lock_guard lock(mu_);
            if (auto it = routes_.find(task.ID); it != routes_.end()) h = it->second;
          }
          if (h) return h(ctx, task);
          return DispatchResult{base::JSON{{"echo", task.ID}}, std::nullopt};
        });
  }
  // Routing the same id again replaces the earlier handler. A task already running keeps the copy
  // it took.
  void Route(const std::string& id, Handler h) {
    std::lock_guard lock(mu_);
    routes_[id] = std::move(h);
  }

 private:
  // Guards routes_, which the test thread fills and the threads running handlers read.
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
};

std::string ResultText(const ::taskengine::SubmitResultRequest& s) { return s.result_data(); }

// Waits for the line that says how a task ended: "<prefix><its time><suffix>".
bool WaitForEndLine(const base::LogCapture& logs, const std::string& prefix,
                    const std::string& suffix) {
  // Waits for the prefix only; the suffix is then checked once against a snapshot of the lines. If
  // the prefix appears with another ending, the result is false without further waiting. Prefix
  // and suffix must match on the same line, and the time between them is left open since it varies
  // from run to run.
  if (!logs.WaitFor(prefix, kWait)) return false;
  const auto lines = logs.Lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.starts_with(prefix) && line.ends_with(suffix);
  });
}

TEST(ResponseTimeTest, RoundsDown) {
  using namespace std::chrono;
  // 250900 microseconds are 250.9 ms and must give 250, where rounding to nearest would give 251.
  EXPECT_EQ(ResponseTimeMillis(microseconds(250900)), 250);
  // Anything under a full millisecond counts as 0.
  EXPECT_EQ(ResponseTimeMillis(microseconds(999)), 0);
  EXPECT_EQ(ResponseTimeMillis(milliseconds(1)), 1);
  EXPECT_EQ(ResponseTimeMillis(seconds(2)), 2000);
}

TEST(ValidateModelTest, Cases) {
  struct Case {
    const char* name;
    bool supported;
    bool ollamaModel;
    bool ollamaAvailable;
    const char* ensureError;
    // An empty optional means the task may go ahead; a text is the reason for refusing it.
    std::optional<std::string> want;
    const char* wantLog;  // null: none expected
    // Also decides whether the "attempting to ensure availability" line is expected, since that
    // line belongs to the pull attempt and not to the plain refusals.
    bool wantEnsure;
  } cases[] = {
      {"supported", true, true, true, nullptr, std::nullopt, nullptr, false},
      {"not an ollama model", false, false, true, nullptr,
       "model 'x' is not available on this client", nullptr, false},
      {"ollama down", false, true, false, nullptr, "model 'x' is not available on this client",
       nullptr, false},
      {"pull fails", false, true, true, "pull refused",
       "model 'x' is not available on this client and could not be pulled: pull refused",
       "Failed to ensure model 'x': pull refused", true},
      {"pulled", false, true, true, nullptr, std::nullopt,
       "Successfully ensured model 'x', proceeding with task", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture logs;
    FakeValidator v;
    // The task below always asks for model "x", so an empty set makes it unsupported and leads on
    // to the ollama checks.
    v.supported = c.supported ? std::set<std::string>{"x"} : std::set<std::string>{};
    if (c.ollamaModel) v.ollamaModels = {"x"};
    v.ollamaAvailable = c.ollamaAvailable;
    if (c.ensureError) v.ensureError = base::Error(c.ensureError);
    taskengineclient::Task task;
    task.Model = "x";
    EXPECT_EQ(validateModelForTask(task, v), c.want);
    // Counts the pull attempts: a refusal before the pull must leave none, while a failed pull
    // still counts as one.
    EXPECT_EQ(v.ensured.size(), c.wantEnsure ? 1u : 0u);
    EXPECT_EQ(
        logs.Contains("Model 'x' not in supported list, attempting to ensure availability..."),
        c.wantEnsure);
    if (c.wantLog) {
      EXPECT_TRUE(logs.Contains(c.wantLog));
    }
  }
}

TEST_F(CoreTest, TaskRunsReportsProgressAndLeavesTheTable) {
  // Hands the scripted client the task table's mutex so that its calls can be checked against it.
  // The counts at the end of the test depend on this being set before the core starts.
  scripted->ProbeLock(&CoreTestPeer::TaskMutexOf(core));
  std::promise<std::optional<base::JSON>> entered;
  dispatcher.Set([&](const base::ContextPtr&, const taskengineclient::Task& task) {
    // A promise can be set only once and throws on a second set_value, so this handler serves
    // exactly one task.
    entered.set_value(task.RequestData);
    gate.Wait();
    return DispatchResult{base::JSON{{"text", "hi"}}, std::nullopt};
  });
  RunCore(Settings(1));
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));

  // Taken before the push, and elapsed is read after the submit is seen, so the span encloses the
  // whole task and gives an upper bound for the reported response time.
  const auto pushed = Clock::now();
  ASSERT_TRUE(engine.PushTask(WireTask("run-1")));
  auto seen = entered.get_future();
  ASSERT_EQ(seen.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(seen.get(), base::JSON::parse(R"({"messages":[{"role":"user","content":"hi"}]})"));
  {
    // The lock lives only in this block. Held any longer, it would keep out a writer, and the core
    // has to remove this entry before the test can finish.
    std::shared_lock lock(CoreTestPeer::TaskMutexOf(core));
    ASSERT_EQ(CoreTestPeer::ActiveTasksOf(core).count("run-1"), 1u);
    const TaskInfo& info = CoreTestPeer::ActiveTasksOf(core).at("run-1");
    EXPECT_EQ(info.Status, "processing");
    EXPECT_TRUE(static_cast<bool>(info.CancelFunc));
    EXPECT_EQ(info.Task->Model, "m1");
  }
  // While it runs, the monitor re-sends its status word.
  ASSERT_TRUE(WaitForStatusWords("run-1", 5));
  // The handler is released only after five status words have been seen, so the count of at least
  // three "processing" words below rests on words sent during the run.
  gate.Open();

  ASSERT_TRUE(WaitForSubmit("run-1"));
  const auto elapsed = Clock::now() - pushed;
  // The submit alone does not show that the task is finished inside the core, so the table is
  // looked at only after this line has been logged.
  ASSERT_TRUE(logs.WaitFor("Completed task run-1 in ", kWait));
  EXPECT_FALSE(IsActive("run-1"));

  auto words = StatusWords("run-1");
  ExpectStatusLifecycle(words, /*failed=*/false);
  EXPECT_GE(std::count(words.begin(), words.end(), "processing"), 3);  // re-sent while it ran
  EXPECT_EQ(words.back(), "processing");

  auto submits = Submits("run-1");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(ResultText(submits[0]), R"({"text":"hi"})");
  EXPECT_FALSE(submits[0].has_error_msg());
  // At least one status period passed while it ran; never more than we saw.
  EXPECT_GE(submits[0].response_time_ms(), 50);
  EXPECT_LE(submits[0].response_time_ms(),
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  EXPECT_TRUE(logs.Contains("Completed task run-1 in " +
                            std::to_string(submits[0].response_time_ms()) + "ms"));
  EXPECT_TRUE(logs.Contains("Processing task run-1 (type: chat_completion, model: m1)"));
  EXPECT_EQ(logs.Count("Task run-1 started: chat_completion on m1"), 1u);
  // The time of the end line is the one the engine got.
  EXPECT_TRUE(logs.WaitFor(fmt::format("Task run-1 completed in {}",
                                       std::chrono::milliseconds(submits[0].response_time_ms())),
                           kWait));
  // The length is that of the serialized JSON: {"text":"hi"} has 13 characters.
  EXPECT_TRUE(logs.Contains(R"(Submitting result for task run-1 (length: 13): {"text":"hi"})"));

  // Without a minimum number of probed calls, zero violations could simply mean that nothing was
  // probed.
  EXPECT_GT(scripted->ProbedCalls(), 4);
  EXPECT_EQ(scripted->LockViolations(), 0);
}

TEST_F(CoreTest, RefusedModelGetsOneSubmitAndNoStatus) {
  RunCore(Settings(1));
  WireTaskSpec unknown;
  unknown.model = "unknown-model";
  ASSERT_TRUE(engine.PushTask(WireTask("ref-1", unknown)));
  ASSERT_TRUE(engine.PushTask(WireTask("ok-1")));
  // With a single worker, an answer to the second task shows that the refused one has been dealt
  // with, so the missing status words below are not just late.
  ASSERT_TRUE(WaitForSubmit("ok-1"));  // the worker goes on with the next task

  auto submits = Submits("ref-1");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].error_msg(), "model 'unknown-model' is not available on this client");
  // A task without a result is submitted as the JSON text null, not as an empty string.
  EXPECT_EQ(submits[0].result_data(), "null");
  EXPECT_EQ(submits[0].response_time_ms(), 0);
  EXPECT_TRUE(StatusWords("ref-1").empty());
  // The one call belongs to ok-1; the refused task must not reach the dispatcher.
  EXPECT_EQ(dispatcher.Calls(), 1);
  EXPECT_TRUE(
      logs.Contains("Task ref-1 rejected: model 'unknown-model' is not available on this client"));
}

TEST_F(CoreTest, HandlerFailuresAreSubmittedAndTheWorkerGoesOn) {
  RoutedDispatcher routes(dispatcher);
  routes.Route("throws",
               [](const base::ContextPtr&, const taskengineclient::Task&) -> DispatchResult {
                 throw std::runtime_error("index out of range");
               });
  // An int is not a std::exception and carries no message, so the core has to catch it separately
  // and report "unknown exception" in its place.
  routes.Route(
      "throws-other",
      [](const base::ContextPtr&, const taskengineclient::Task&) -> DispatchResult { throw 42; });
  // A handler may return data and an error together. Both are submitted, and the task still counts
  // as failed.
  routes.Route("both", [](const base::ContextPtr&, const taskengineclient::Task&) {
    return DispatchResult{base::JSON{{"partial", "yes"}}, "upstream cut off"};
  });
  struct Case {
    const char* id;
    const char* wantResult;
    const char* wantError;
    const char* wantLog;
  } cases[] = {
      {"throws", "null", "task processing panic: index out of range",
       "Task throws panic: index out of range"},
      {"throws-other", "null", "task processing panic: unknown exception",
       "Task throws-other panic: unknown exception"},
      {"both", R"({"partial":"yes"})", "upstream cut off",
       "Submitting result for task both (length: 17)"},
  };
  RunCore(Settings(1));
  for (const auto& c : cases) ASSERT_TRUE(engine.PushTask(WireTask(c.id)));
  // Pushed last to the only worker, so its answer shows that the worker survived both exceptions
  // and that the three cases before it have been submitted.
  ASSERT_TRUE(engine.PushTask(WireTask("after")));
  ASSERT_TRUE(WaitForSubmit("after"));
  ASSERT_EQ(Submits("after").size(), 1u);
  EXPECT_EQ(Submits("after")[0].result_data(), R"({"echo":"after"})");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto submits = Submits(c.id);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].result_data(), c.wantResult);
    EXPECT_EQ(submits[0].error_msg(), c.wantError);
    ExpectStatusLifecycle(StatusWords(c.id), /*failed=*/true);
    EXPECT_TRUE(logs.Contains(c.wantLog));
    EXPECT_TRUE(WaitForEndLine(logs, std::string("Task ") + c.id + " failed after ",
                               std::string(": ") + c.wantError));
    EXPECT_FALSE(IsActive(c.id));
  }
  // The missing result is logged in its serialized form, null, which is 4 characters long.
  EXPECT_TRUE(logs.Contains("Submitting result for task throws (length: 4): null"));
}

TEST_F(CoreTest, EngineSideEndCancelsTheTaskWithinOnePollPeriod) {
  struct Case {
    const char* id;
    const char* view;  // null: the engine does not know the task
    const char* wantLog;
  } cases[] = {
      {"c-completed", "completed",
       R"(Task c-completed status "completed" on server, cancelling processing)"},
      {"c-failed", "failed", R"(Task c-failed status "failed" on server, cancelling processing)"},
      {"c-declined", "declined",
       R"(Task c-declined status "declined" on server, cancelling processing)"},
      {"c-gone", nullptr, "Task c-gone not found on server, cancelling"},
  };
  RoutedDispatcher routes(dispatcher);
  struct Seen {
    std::mutex mu;
    std::map<std::string, base::Duration> cancelledAfter;
  };
  // Shared with the handlers by value, so the record stays alive for as long as a handler still
  // holds it, whatever happens to this test's scope.
  auto seen = std::make_shared<Seen>();
  for (const auto& c : cases) {
    if (c.view) {
      engine.SetTaskView(TaskView(c.id, c.view));
    } else {
      scripted->Forget(c.id);
    }
    routes.Route(c.id, [seen](const base::ContextPtr& ctx, const taskengineclient::Task& task) {
      auto start = Clock::now();
      // Blocks until the context is cancelled. A timeout would mean that the monitor never passed
      // on the engine's view.
      EXPECT_TRUE(ctx->WaitFor(kWait));
      {
        std::lock_guard lock(seen->mu);
        seen->cancelledAfter[task.ID] = Clock::now() - start;
      }
      return DispatchResult{base::JSON{{"partial", task.ID}}, std::nullopt};
    });
  }
  // A task that the engine still sees as running is left alone.
  engine.SetTaskView(TaskView("c-running", "processing"));
  routes.Route("c-running", [this](const base::ContextPtr& ctx, const taskengineclient::Task&) {
    gate.Wait();
    // Records whether the context was still live after the gate opened; {"done":true} in the
    // submit therefore means that no cancellation arrived.
    return DispatchResult{base::JSON{{"done", !ctx->Done()}}, std::nullopt};
  });

  // Five places and five workers let the four cancelled tasks and the held c-running task run side
  // by side.
  CoreTestPeer::PoolOf(core) = std::make_shared<Pool>(5);
  RunCore(Settings(5));
  ASSERT_TRUE(engine.PushTask(WireTask("c-running")));
  for (const auto& c : cases) ASSERT_TRUE(engine.PushTask(WireTask(c.id)));
  for (const auto& c : cases) ASSERT_TRUE(WaitForSubmit(c.id)) << c.id;
  // The gate stays shut until the monitor has polled this task four times, so leaving it alone is
  // a decision made on "processing" and not a look that never happened.
  ASSERT_TRUE(scripted->WaitForStatusPolls("c-running", 4, kWait));
  gate.Open();
  ASSERT_TRUE(WaitForSubmit("c-running"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_TRUE(logs.Contains(c.wantLog));
    EXPECT_TRUE(logs.Contains(std::string("Task ") + c.id + " was cancelled by monitor"));
    EXPECT_TRUE(WaitForEndLine(logs, std::string("Task ") + c.id + " cancelled after ", "s"));
    {
      // The time counts from the handler's start to its wake-up, and leaves out queueing and
      // submission.
      std::lock_guard lock(seen->mu);
      // The poll period is 50 ms; far below the production period of 2 s.
      EXPECT_LT(seen->cancelledAfter[c.id], 1s);
    }
    auto submits = Submits(c.id);
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_EQ(submits[0].error_msg(), "task was cancelled");
    // The handler answered within the grace period: its data goes along.
    EXPECT_EQ(submits[0].result_data(), std::string(R"({"partial":")") + c.id + R"("})");
    ExpectStatusLifecycle(StatusWords(c.id), /*failed=*/true);
  }
  ExpectStatusLifecycle(StatusWords("c-running"), /*failed=*/false);
  auto running = Submits("c-running");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_FALSE(running[0].has_error_msg());
  EXPECT_EQ(running[0].result_data(), R"({"done":true})");
  // The text is the start of the "was cancelled by monitor" line, so a count of zero rules that
  // line out for this task.
  EXPECT_EQ(logs.Count("Task c-running was cancelled"), 0u);
  Shutdown();  // the handlers refer to this test's locals
}

// A task that ends within the poll interval gets no thread for its
// cancellation monitor: the monitor's thread starts when its first look is due.
TEST_F(CoreTest, MonitorGetsAThreadOnlyWhenItsFirstLookIsDue) {
  // An hour is far longer than the test runs, so the monitor's first look cannot fall due. It has
  // to be set before the core starts the task.
  CoreTestPeer::TimingsOf(core).cancellationPollInterval = 1h;
  auto running = std::make_shared<std::promise<void>>();
  dispatcher.Set([this, running](const base::ContextPtr&, const taskengineclient::Task&) {
    running->set_value();
    gate.Wait();
    return DispatchResult{base::JSON{{"ok", true}}, std::nullopt};
  });
  CoreTestPeer::PoolOf(core) = std::make_shared<Pool>(1);
  RunCore(Settings(1));
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));
  // Read after the worker's start line and before the push, so that the difference below comes
  // from the task alone.
  const size_t idle = CoreTestPeer::ThreadsOf(core);  // the background loops
  ASSERT_TRUE(engine.PushTask(WireTask("short")));
  ASSERT_EQ(running->get_future().wait_for(kWait), std::future_status::ready);
  // The handler is held at the gate, so its thread is certainly still there. A monitor thread
  // started along with the task would make this idle + 2.
  EXPECT_EQ(CoreTestPeer::ThreadsOf(core), idle + 1);  // the handler's alone
  gate.Open();
  ASSERT_TRUE(WaitForSubmit("short"));
  EXPECT_EQ(Submits("short").at(0).result_data(), R"({"ok":true})");
}

// The monitor's first look at the engine's view comes one poll interval
// after the task starts, not at once and not a second interval later.
TEST_F(CoreTest, FirstLookComesOneIntervalIn) {
  constexpr auto kInterval = 1s;
  CoreTestPeer::TimingsOf(core).cancellationPollInterval = kInterval;
  engine.SetTaskView(TaskView("watched", "processing"));
  dispatcher.Set([this](const base::ContextPtr&, const taskengineclient::Task&) {
    gate.Wait();
    return DispatchResult{base::JSON{{"ok", true}}, std::nullopt};
  });
  CoreTestPeer::PoolOf(core) = std::make_shared<Pool>(1);
  RunCore(Settings(1));
  // Startup time must not count towards the measured interval, so the clock starts only once the
  // worker is up.
  ASSERT_TRUE(logs.WaitFor("Worker 0 started", kWait));
  const auto pushed = Clock::now();
  ASSERT_TRUE(engine.PushTask(WireTask("watched")));
  ASSERT_TRUE(scripted->WaitForStatusPolls("watched", 1, kWait));
  const auto firstLook = Clock::now() - pushed;
  // The push time is earlier than the task's start, so a correct first look can never measure less
  // than 1 s. A look at once would measure nearly 0, and one delayed by a second interval at least
  // 2 s, which the next check excludes.
  EXPECT_GE(firstLook, kInterval);
  EXPECT_LT(firstLook, 2 * kInterval);
  gate.Open();
  ASSERT_TRUE(WaitForSubmit("watched"));
}

TEST_F(CoreTest, HandlerIgnoringCancellationIsNotAwaited) {
  engine.SetTaskView(TaskView("slow", "completed"));
  // Held jointly with the handler, which sets it long after its task was answered.
  auto returned = std::make_shared<std::promise<void>>();
  dispatcher.Set([this, returned](const base::ContextPtr&, const taskengineclient::Task& task) {
    if (task.ID != "slow") return DispatchResult{base::JSON{{"echo", task.ID}}, std::nullopt};
    gate.Wait();  // deaf to the cancellation
    returned->set_value();
    return DispatchResult{base::JSON{{"late", true}}, std::nullopt};
  });
  RunCore(Settings(1));
  ASSERT_TRUE(engine.PushTask(WireTask("slow")));
  ASSERT_TRUE(WaitForSubmit("slow"));
  auto submits = Submits("slow");
  EXPECT_EQ(submits[0].error_msg(), "task was cancelled");
  EXPECT_EQ(submits[0].result_data(), "null");  // nothing came within the grace period
  ASSERT_TRUE(logs.WaitFor("Completed task slow in ", kWait));
  EXPECT_FALSE(IsActive("slow"));

  // The worker already serves the next task while the old handler still runs.
  ASSERT_TRUE(engine.PushTask(WireTask("next")));
  // There is only one worker and the gate is still shut, so this answer can come only if the
  // worker gave up waiting for the slow handler.
  ASSERT_TRUE(WaitForSubmit("next"));
  gate.Open();
  ASSERT_EQ(returned->get_future().wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(Submits("slow").size(), 1u);  // the late result is dropped
}

TEST_F(CoreTest, GetTaskFailuresAreSortedByText) {
  CoreTestPeer::TimingsOf(core).getTaskRetryPause = 50ms;
  struct Case {
    const char* text;
    const char* wantError;  // null: no error, after the pause
    const char* wantLog;
  } cases[] = {
      {"EOF", nullptr, "Stream connection lost, reconnection will be handled automatically"},
      {"stream receive error: rpc error: code = Unavailable desc = error reading from server: EOF",
       nullptr, "Stream connection lost, reconnection will be handled automatically"},
      {"read: Network is down", nullptr,
       "Network error getting task: read: Network is down, will retry..."},
      {"rpc error: code = Unavailable desc = transport is closing", nullptr,
       "Network error getting task: rpc error: code = Unavailable desc = transport is closing, "
       "will retry..."},
      {"client stopped", "failed to get task: client stopped", nullptr},
      {"EOF ", "failed to get task: EOF ", nullptr},  // only the exact texts mean a lost stream
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh capture for each case, so a line logged by an earlier case with the same text cannot
    // satisfy this one.
    base::LogCapture caseLogs;
    scripted->FailNextGetTask(base::Error(c.text));
    auto start = Clock::now();
    // Called directly, without workers, so the outcome of a single attempt can be read from the
    // return value. A lost stream or a network error counts as success after the pause, although
    // no task was processed.
    auto done = core.ProcessTask(validator, dispatcher);
    if (c.wantError) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().Message(), c.wantError);
      // The original error stays reachable as the cause beneath the added "failed to get task: "
      // prefix.
      ASSERT_NE(done.error().Cause(), nullptr);
      EXPECT_EQ(done.error().Cause()->Message(), c.text);
    } else {
      EXPECT_TRUE(done.has_value());
      EXPECT_GE(Clock::now() - start, 50ms);
      EXPECT_TRUE(caseLogs.Contains(c.wantLog));
    }
  }
}

TEST_F(CoreTest, FailedSubmissionIsReportedAsFailed) {
  scripted->FailSubmits(base::Error("stream not available after reconnection"));
  ASSERT_TRUE(engine.PushTask(WireTask("sub-1")));
  auto done = core.ProcessTask(validator, dispatcher);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Message(),
            "failed to submit result: stream not available after reconnection");
  // Waits for all three words before comparing, since the exact sequence would not match while the
  // last one is outstanding.
  ASSERT_TRUE(WaitForStatusWords("sub-1", 3));
  EXPECT_THAT(StatusWords("sub-1"), ElementsAre("pending", "processing", "failed"));
  EXPECT_FALSE(IsActive("sub-1"));
  EXPECT_FALSE(logs.Contains("Completed task sub-1"));
  // However the handler ended, a result the engine never got is a failure.
  EXPECT_TRUE(WaitForEndLine(logs, "Task sub-1 failed after ",
                             ": failed to submit result: stream not available after reconnection"));
  EXPECT_FALSE(logs.Contains("Task sub-1 completed"));
}

TEST_F(CoreTest, StatusMonitorResendsAndClearsTasksOlderThanAnHour) {
  const auto now = base::Clock::now();
  {
    // Writing to the table takes the exclusive lock, where the tests that only read it take a
    // shared one.
    std::unique_lock lock(CoreTestPeer::TaskMutexOf(core));
    auto& active = CoreTestPeer::ActiveTasksOf(core);
    // 61 and 59 minutes lie on either side of the one-hour limit, so only "old" may be cleared.
    active["old"] = TaskInfo{nullptr, now - std::chrono::minutes(61), "processing", nullptr};
    active["young"] = TaskInfo{nullptr, now - std::chrono::minutes(59), "processing", nullptr};
    // An entry with an empty status has nothing to send; it must stay in the table and produce no
    // words.
    active["silent"] = TaskInfo{nullptr, now, "", nullptr};
  }
  // No RunCore here: the core is only marked as running, and the monitor loop runs on a thread of
  // this test.
  CoreTestPeer::SetRunning(core);
  std::thread monitor([&] { CoreTestPeer::RunTaskStatusMonitor(core); });
  // Three words for "young" show that the monitor has made several rounds, so the single "stuck"
  // line below also proves that "old" is not reported again.
  ASSERT_TRUE(WaitForStatusWords("young", 3));
  // The loop has to be told to end before the join, which would otherwise wait for ever.
  core.Stop();
  core.Close();
  monitor.join();

  EXPECT_EQ(logs.Count("Task old appears to be stuck, clearing status"), 1u);
  EXPECT_TRUE(StatusWords("old").empty());
  EXPECT_TRUE(StatusWords("silent").empty());
  EXPECT_FALSE(IsActive("old"));
  EXPECT_TRUE(IsActive("young"));
  EXPECT_TRUE(IsActive("silent"));
  EXPECT_EQ(logs.Count("appears to be stuck"), 1u);
}

TEST_F(CoreTest, StuckTaskIsClearedButItsResultStillGoesOut) {
  // Shortens the age limit so that a task held at the gate passes it during the test.
  CoreTestPeer::TimingsOf(core).stuckTaskAge = 300ms;
  dispatcher.Set([this](const base::ContextPtr&, const taskengineclient::Task&) {
    gate.Wait();
    return DispatchResult{base::JSON{{"finally", true}}, std::nullopt};
  });
  RunCore(Settings(1));
  ASSERT_TRUE(engine.PushTask(WireTask("stuck-1")));
  ASSERT_TRUE(logs.WaitFor("Task stuck-1 appears to be stuck, clearing status", kWait));
  // The entry goes while the handler is still blocked. Clearing drops the task from the table but
  // does not cancel it, which is why a normal result follows.
  EXPECT_FALSE(IsActive("stuck-1"));
  gate.Open();
  ASSERT_TRUE(WaitForSubmit("stuck-1"));
  auto submits = Submits("stuck-1");
  EXPECT_EQ(submits[0].result_data(), R"({"finally":true})");
  EXPECT_FALSE(submits[0].has_error_msg());
  // The gate opens only after the 300 ms limit has been reported, so the response time cannot be
  // shorter. It shows that the start time outlives the cleared table entry.
  EXPECT_GE(submits[0].response_time_ms(), 300);
  ASSERT_TRUE(logs.WaitFor("Completed task stuck-1", kWait));
  EXPECT_EQ(logs.Count("Task stuck-1 appears to be stuck"), 1u);
  EXPECT_FALSE(IsActive("stuck-1"));
}

// Pushes tasks while keeping at most `window` of them unanswered (the
// client's task queue holds 64) and waits until all are answered.
void PushAll(FakeEngine& engine, const ScriptedEngineClient& scripted,
             const std::vector<std::string>& ids, int alreadySubmitted, int window = 32) {
  const int n = static_cast<int>(ids.size());
  for (int i = 0; i < n; ++i) {
    if (i >= window) {
      // Before each push past the window, enough answers must be in. With a window of 32 and 60
      // earlier submits, the push at i = 32 waits for 61 submits: 31 tasks are then open, and this
      // push makes 32.
      ASSERT_TRUE(scripted.WaitForSubmits(alreadySubmitted + i - window + 1, kWait));
    }
    ASSERT_TRUE(engine.PushTask(WireTask(ids[static_cast<size_t>(i)])));
  }
  ASSERT_TRUE(scripted.WaitForSubmits(alreadySubmitted + n, 60s));
}

// Threads the core starts (it names them), and unnamed ones.
int CoreThreadCount() {
  // Threads are recognized by these exact names. A named thread missing from this set is not
  // counted, so a leak of such threads would go unnoticed.
  static const std::set<std::string> names = {"worker",    "task-handler", "task-monitor",
                                              "heartbeat", "task-status",  "provider-status",
                                              "core-idle"};
  return OwnThreadCount() +
         static_cast<int>(std::ranges::count_if(vantor::testing::ThreadNames(),
                                                [](const auto& n) { return names.contains(n); }));
}

TEST_F(CoreTest, ThousandTasksWithCancellationsLeaveNoThreadBehind) {
  CoreTestPeer::TimingsOf(core).cancellationPollInterval = 5ms;
  CoreTestPeer::TimingsOf(core).lateResultWait = 10ms;  // lingering handlers use it up in full
  auto lingered = std::make_shared<std::atomic<int>>(0);
  dispatcher.Set([this, lingered](const base::ContextPtr& ctx, const taskengineclient::Task& task) {
    // The id itself carries the plan: a final "c" marks a task that the engine ends, so handler
    // and id generator must agree on this suffix.
    const bool cancelMe = task.ID.ends_with("c");
    if (!cancelMe) return DispatchResult{base::JSON{{"id", task.ID}}, std::nullopt};
    EXPECT_TRUE(ctx->WaitFor(kWait));
    // Of lt-0 to lt-999, the ids ending in "0c" are lt-0c, lt-10c and so on up to lt-990c, a
    // hundred in all. The prefix keeps the warm-up tasks from lingering.
    if (task.ID.starts_with("lt-") && task.ID.ends_with("0c")) {  // every tenth
      ++*lingered;
      gate.Wait();  // outlives its execution
    }
    return DispatchResult{std::nullopt, std::nullopt};
  });
  // Every fifth task is ended on the engine's side, alternately by status and
  // by being forgotten.
  auto ids = [&](const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      std::string id = prefix + std::to_string(i);
      if (i % 5 == 0) {
        // The suffix is added before the engine is told about the task, because the engine's view
        // is looked up by the full id. So 0 becomes "0c" and gets the status "completed", while 5
        // becomes "5c" and is forgotten.
        id += "c";
        if (i % 10 == 0) {
          engine.SetTaskView(TaskView(id, "completed"));
        } else {
          scripted->Forget(id);
        }
      }
      out.push_back(id);
    }
    return out;
  };
  // Taken before the core starts any thread; the count after Shutdown is compared with this one.
  const int beforeCore = CoreThreadCount();
  CoreTestPeer::PoolOf(core) = std::make_shared<Pool>(4);
  RunCore(Settings(4));
  ASSERT_TRUE(logs.WaitFor("Worker 3 started", kWait));

  // Warm up gRPC's own threads and the core's paths before counting.
  PushAll(engine, *scripted, ids("warm-", 60), 0);
  const int baseline = CoreThreadCount();
  const int baselineAll = ThreadCount();

  PushAll(engine, *scripted, ids("lt-", 1000), 60);
  // PushAll waits on the client's side; this waits until the engine has received all 60 + 1000
  // submits, since its messages are counted next.
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kSubmitResult, 1060, kWait));
  size_t cancelled = 0;
  for (const auto& m : engine.MessagesOf(ClientMessage::kSubmitResult)) {
    if (m.message.submit_result().error_msg() == "task was cancelled") ++cancelled;
  }
  // Every fifth task is cancelled: 60 / 5 = 12 from the warm-up and 1000 / 5 = 200 from the main
  // run.
  EXPECT_EQ(cancelled, 12u + 200u);
  EXPECT_EQ(lingered->load(), 100);
  {
    // The gate is still shut, so a hundred handlers are blocked at this point, yet their tasks
    // must already be out of the table.
    std::shared_lock lock(CoreTestPeer::TaskMutexOf(core));
    EXPECT_TRUE(CoreTestPeer::ActiveTasksOf(core).empty());
  }

  // The lingering handlers have to return before their threads can end, so the gate opens ahead of
  // Shutdown.
  gate.Open();
  // Each task's handler and monitor run on threads the core reuses, so their
  // number follows how many ran at once (the hundred lingering handlers and
  // the four workers' tasks beside them), not the thousand tasks run.
  EXPECT_LE(CoreThreadCount(), baseline + 100 + 16);
  // All threads, gRPC's included: reported, not compared (its pools may grow).
  std::cout << "threads: " << baselineAll << " before, " << ThreadCount() << " after\n";

  // Closing the core ends every thread it started.
  Shutdown();
  // The count may still fall for a moment after Shutdown, so it is read again until it is back at
  // the starting level or the time is up.
  const auto deadline = Clock::now() + kWait;
  int now = CoreThreadCount();
  while (now > beforeCore && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // thread exits are not observable events
    now = CoreThreadCount();
  }
  EXPECT_LE(now, beforeCore);
}

}  // namespace
}  // namespace vantor::asyncworker::testing
