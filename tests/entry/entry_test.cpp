/*
 * Runs the node's start-up and shutdown on a second thread, against a scripted factory and a fake
 * worker, and checks the exit status, the log and the calls made. The script hands out factory
 * results and keeps the channel that Run subscribed, so a test plays the operating system by
 * delivering a signal into it. The fake worker blocks in Start until it is stopped, and its drain
 * and stop can be held open. Tests that signal first wait for a log line or a worker state, so
 * that the signal lands in a known phase. The last test raises real process signals instead.
 */
#include "entry/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/log.h"
#include "base/select.h"

namespace vantor::entry {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kWait = 10s;  // upper bound for events that should come promptly
// Base of the waits between creation attempts. The waits double, so a run that uses up its three
// attempts waits 20 ms + 40 ms = 60 ms.
constexpr base::Duration kShortRetryBase = 20ms;

// A worker stand-in. Start fails with `startError` at once, or else blocks
// until Stop; Stop can be held at a gate to catch signals arriving during the
// shutdown.
class FakeNode : public Node {
 public:
  // The context serves as a latch: FinishDrain cancels it, which ends a Drain in progress and lets
  // a later one return at once.
  FakeNode() { std::tie(drainDone_, finishDrain_) = base::WithCancel(base::Context::Background()); }
  // Start and Close read these under the mutex, but tests set them without it, so they must be set
  // before Run is started on its thread.
  std::optional<base::Error> startError;
  std::optional<base::Error> closeError;

  base::Result<void> Start() override {
    std::unique_lock lock(mu_);
    // Counted before the error is looked at, so a start that fails still shows in Starts().
    ++starts_;
    changed_.notify_all();
    if (startError) return std::unexpected(*startError);
    // Waits on the counter and not on a bare notification, so a Stop that came before Start is not
    // missed.
    changed_.wait(lock, [&] { return stops_ > 0; });
    return base::Ok();
  }
  // Waits for `abort` unless the drain was let finish (FinishDrain).
  void Drain(base::Duration grace, const base::ContextPtr& abort) override {
    {
      // The lock covers only the bookkeeping. Held through the wait below, it would block Stop,
      // the getters and the test's own WaitDraining for as long as the drain lasts.
      std::lock_guard lock(mu_);
      ++drains_;
      grace_ = grace;
      changed_.notify_all();
    }
    base::Select().Done(abort, [] {}).Done(drainDone_, [] {}).Wait();
    std::lock_guard lock(mu_);
    // Asks the context itself and not which of the two ended the wait, so an abort is also
    // recorded when the drain finished at the same moment.
    drainAborted_ = abort->Done();
  }
  void FinishDrain() { finishDrain_(); }
  bool WaitDraining() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return drains_ > 0; });
  }
  int Drains() const { return Count(drains_); }
  bool DrainAborted() const {
    std::lock_guard lock(mu_);
    return drainAborted_;
  }
  base::Duration Grace() const {
    std::lock_guard lock(mu_);
    return grace_;
  }
  void Stop() override {
    std::unique_lock lock(mu_);
    // A gated Stop releases the mutex while it waits, so GateStop and the getters still work. The
    // counter rises only once the gate is open, so until then Start stays blocked too.
    changed_.wait(lock, [&] { return !stopGated_; });
    ++stops_;
    changed_.notify_all();
  }
  base::Result<void> Close() override {
    std::lock_guard lock(mu_);
    // Counted whatever the result, so a test can tell that Close was called even when it returns
    // an error.
    ++closes_;
    if (closeError) return std::unexpected(*closeError);
    return base::Ok();
  }

  void GateStop(bool gated) {
    std::lock_guard lock(mu_);
    stopGated_ = gated;
    changed_.notify_all();
  }
  bool WaitStarted() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return starts_ > 0; });
  }
  int Starts() const { return Count(starts_); }
  int Stops() const { return Count(stops_); }
  int Closes() const { return Count(closes_); }

 private:
  // Takes the counter by reference so that it is read under the lock. Passed by value, it would be
  // read by the caller before the lock is taken.
  int Count(const int& n) const {
    std::lock_guard lock(mu_);
    return n;
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopGated_ = false;
  int starts_ = 0, stops_ = 0, closes_ = 0, drains_ = 0;
  bool drainAborted_ = false;
  base::Duration grace_{0};
  base::ContextPtr drainDone_;
  base::CancelFunc finishDrain_;
};

// Hands out scripted factory results in order and records, per call, whether
// signals had already been taken over by then.
class Script {
 public:
  explicit Script(std::vector<base::Result<std::shared_ptr<Node>>> results)
      : results_(results.begin(), results.end()) {}

  // The returned function holds a pointer to this script, as does the one from Subscriber, so the
  // script must outlive the Run that uses them. Each call consumes one result; a call too many
  // gets an error instead of touching an empty queue.
  NodeFactory Factory() {
    return [this](const config::Config&) -> base::Result<std::shared_ptr<Node>> {
      std::lock_guard lock(mu_);
      subscribedAtCall_.push_back(signals_ != nullptr);
      if (results_.empty()) return std::unexpected(base::Error("script exhausted"));
      auto next = results_.front();
      results_.pop_front();
      return next;
    };
  }
  // A later subscription replaces the channel, so Deliver reaches the latest one. The notification
  // wakes a Deliver that was called before Run had subscribed.
  SignalSubscriber Subscriber() {
    return [this](const base::ChannelPtr<int>& ch) {
      std::lock_guard lock(mu_);
      ++subscriptions_;
      signals_ = ch;
      changed_.notify_all();
    };
  }
  // Offers a signal as the OS relay would: without waiting, dropped when full.
  bool Deliver(int sig) {
    // False means either that nobody subscribed within kWait or that the channel had no room.
    // Tests that expect false therefore deliver successfully first, which rules out the former.
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, kWait, [&] { return signals_ != nullptr; })) return false;
    return signals_->TrySend(sig);
  }
  std::vector<bool> SubscribedAtCall() const {
    std::lock_guard lock(mu_);
    return subscribedAtCall_;
  }
  int Subscriptions() const {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<base::Result<std::shared_ptr<Node>>> results_;
  std::vector<bool> subscribedAtCall_;
  base::ChannelPtr<int> signals_;
  int subscriptions_ = 0;
};

// Sets just the token, which Run demands before it builds anything. All else keeps its default,
// and with that a signal leads straight to Stop, without a drain.
config::Config WithToken() {
  config::Config cfg;
  cfg.TaskEngine.AuthToken = "secret-token";
  return cfg;
}

// The configuration and the options are copied into the task, but the script is referred to. The
// future from std::async waits for Run when it is destroyed, so it must be declared after the
// script and the run needs a way to end.
std::future<int> RunAsync(Script& script, config::Config cfg = WithToken()) {
  RunOptions options;
  options.createRetryBase = kShortRetryBase;
  options.subscribeSignals = script.Subscriber();
  options.joinStartThread = true;
  return std::async(std::launch::async,
                    [&script, cfg, options] { return Run(cfg, script.Factory(), options); });
}

// For runs that end without a signal. On a hang the program is aborted, because leaving the
// function would destroy the future, and that would wait for the same Run again.
int RunToEnd(Script& script, config::Config cfg = WithToken()) {
  auto status = RunAsync(script, std::move(cfg));
  if (status.wait_for(kWait) != std::future_status::ready) {
    ADD_FAILURE() << "Run did not return";
    std::abort();  // Run cannot be abandoned: it refers to the script
  }
  return status.get();
}

base::Result<std::shared_ptr<Node>> Fails(std::string text) {
  return std::unexpected(base::Error(std::move(text)));
}

TEST(EntryTest, MissingTokenEndsWithStatusOneBeforeBuildingTheWorker) {
  base::LogCapture log;
  Script script({});
  // The token is checked before anything else is set up: neither the factory nor the signal
  // subscription has been reached when Run returns.
  EXPECT_EQ(RunToEnd(script, config::Config{}), 1);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"AUTH_TOKEN environment variable is required"});
  EXPECT_TRUE(script.SubscribedAtCall().empty()) << "the factory must not be called";
  EXPECT_EQ(script.Subscriptions(), 0);
}

TEST(EntryTest, EngineNeverReadyIsTriedThreeTimesWithDoublingWaits) {
  base::LogCapture log;
  const std::string err =
      "failed to start persistent stream after 5 attempts (task engine may "
      "not be ready): rpc error: code = Unavailable desc = connection refused";
  // The fourth result is a trap: a fourth attempt would put its text in the log and a fourth entry
  // in SubscribedAtCall.
  Script script({Fails(err), Fails(err), Fails(err), Fails("must not be reached")});
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(RunToEnd(script), 1);
  // The least time the waits can take: 20 ms after the first failure and 40 ms after the second
  // make 60 ms, three times the base. There is no upper bound, so a slow machine does not fail the
  // test.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 3 * kShortRetryBase);
  // Each wait also logs the start-up's one numbered line (its number counts
  // over the whole process).
  EXPECT_EQ(log.Count("Task engine not reachable (start-up attempt "), 2u);
  std::vector<std::string> own;
  std::ranges::copy_if(log.Lines(), std::back_inserter(own), [](const std::string& line) {
    return !line.starts_with("Task engine not reachable");
  });
  // The third failure leads to the closing line and not to another wait, hence two "retrying"
  // lines for three attempts.
  EXPECT_EQ(own, (std::vector<std::string>{
                     "Task engine not ready yet (attempt 1/3): " + err + ", retrying in 20ms...",
                     "Task engine not ready yet (attempt 2/3): " + err + ", retrying in 40ms...",
                     "Failed to create worker after 3 attempts: " + err,
                 }));
  EXPECT_EQ(script.SubscribedAtCall(), (std::vector<bool>{true, true, true}))
      << "a signal stops the node while it looks for its engine";
}

// A signal while the engine is still being looked for ends the attempts: the
// node ends in order with status 0, and the factory is not called again.
TEST(EntryTest, ASignalWhileTheEngineIsNotReadyEndsWithStatusZero) {
  base::LogCapture log;
  const std::string err = "rpc error: code = Unavailable desc = connection refused";
  Script script({Fails(err), Fails("must not be reached")});
  // Builds its own options instead of using RunAsync, whose short base would let the second
  // attempt start before the signal is delivered.
  auto status = std::async(std::launch::async, [&script] {
    RunOptions options;
    options.createRetryBase = std::chrono::hours(1);  // only the signal ends the wait
    options.subscribeSignals = script.Subscriber();
    options.joinStartThread = true;
    return entry::Run(WithToken(), script.Factory(), options);
  });
  ASSERT_TRUE(log.WaitFor("Task engine not ready yet (attempt 1/3)", kWait));
  ASSERT_TRUE(script.Deliver(SIGTERM));
  ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(log.Count("Shutting down..."), 1u);
  EXPECT_FALSE(log.Contains("Failed to create worker"));
  EXPECT_EQ(script.SubscribedAtCall().size(), 1u);
}

// The first attempt fails with the given text and the second with an error that
// is never retried, so the last line tells how many attempts were made.
TEST(EntryTest, OnlyEngineNotReadyTextsAreRetriedWhateverTheirCase) {
  struct Case {
    std::string text;
    bool retried;
  };
  // The last two texts mark the limits of the match: "rpc error: code =" is not enough without the
  // right code, and "connection" is not enough when it was reset and not refused.
  const std::vector<Case> cases = {
      {"dial: Connection Refused", true},
      {"rpc error: code = UNAVAILABLE desc = x", true},
      {"transport: Connection Error while dialing", true},
      {"engine Not Ready", true},
      {"dns: No Such Host", true},
      {"LOOKUP engine.local failed", true},
      {"Dial TCP 127.0.0.1:1", true},
      {"rpc error: code = Unauthenticated desc = bad token", false},
      {"connection reset by peer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::LogCapture log;
    Script script({Fails(c.text), Fails("invalid configuration")});
    EXPECT_EQ(RunToEnd(script), 1);
    // A retried text uses up both results, and the second error is reported after 2 attempts.
    // Otherwise the first error is itself the final one, and the second result stays unused.
    if (c.retried) {
      EXPECT_EQ(log.Count("Task engine not ready yet (attempt 1/3): " + c.text), 1u);
      EXPECT_TRUE(log.Contains("Failed to create worker after 2 attempts: invalid configuration"));
    } else {
      EXPECT_FALSE(log.Contains("not ready yet"));
      EXPECT_TRUE(log.Contains("Failed to create worker after 1 attempts: " + c.text));
    }
    EXPECT_EQ(script.SubscribedAtCall().size(), c.retried ? 2u : 1u);
  }
}

TEST(EntryTest, WorkerStartFailureEndsWithStatusOneWithoutClosing) {
  base::LogCapture log;
  auto node = std::make_shared<FakeNode>();
  node->startError =
      base::Error("failed to register with task engine after 3 attempts: registration timeout");
  // The first result is retried because of "lookup", so the node comes from the second attempt.
  // Its own start error is final, even though it speaks of the task engine and of attempts.
  Script script({Fails("lookup engine: temporary failure"), node});
  EXPECT_EQ(RunToEnd(script), 1);
  EXPECT_TRUE(log.Contains(
      "Worker failed: failed to register with task engine after 3 attempts: registration timeout"));
  EXPECT_FALSE(log.Contains("Shutting down..."));
  EXPECT_EQ(node->Stops(), 0);
  EXPECT_EQ(node->Closes(), 0);
}

TEST(EntryTest, FirstSignalStopsAndClosesTheWorkerWithStatusZero) {
  base::LogCapture log;
  auto node = std::make_shared<FakeNode>();
  node->closeError = base::Error("close failed");  // ignored
  Script script({node});
  auto status = RunAsync(script);
  ASSERT_TRUE(node->WaitStarted());
  EXPECT_EQ(script.SubscribedAtCall(), std::vector<bool>{true})
      << "signals are taken over before the worker is built";
  // This check can miss a Run that returns too early, but slowness cannot make it fail: a correct
  // Run is still blocked after any delay.
  EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout) << "runs until a signal";

  ASSERT_TRUE(script.Deliver(SIGINT));
  ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(log.Count("Shutting down..."), 1u);
  EXPECT_EQ(node->Stops(), 1);
  EXPECT_EQ(node->Closes(), 1);
  EXPECT_FALSE(log.Contains("Worker failed"));
}

TEST(EntryTest, SignalsDuringTheShutdownDoNotDisturbIt) {
  base::LogCapture log;
  auto node = std::make_shared<FakeNode>();
  // The closed gate keeps Run inside the shutdown, so the later signals arrive in the middle of it
  // and not after its end.
  node->GateStop(true);
  Script script({node});
  auto status = RunAsync(script);
  ASSERT_TRUE(node->WaitStarted());

  ASSERT_TRUE(script.Deliver(SIGTERM));
  // The line shows that the first signal has been taken off the channel. Without this wait the
  // next Deliver could find the single place still occupied.
  ASSERT_TRUE(log.WaitFor("Shutting down...", kWait));
  EXPECT_TRUE(script.Deliver(SIGINT)) << "the queue has room again once the first is taken";
  EXPECT_FALSE(script.Deliver(SIGTERM)) << "beyond the one place, signals are dropped";
  node->GateStop(false);

  ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  EXPECT_EQ(log.Count("Shutting down..."), 1u);
  EXPECT_EQ(node->Stops(), 1);
  EXPECT_EQ(node->Closes(), 1);
}

// With a grace the first signal drains before stopping: the node is stopped
// once the drain ends by itself, or at once on a second signal.
TEST(EntryTest, WithAGraceTheFirstSignalDrainsAndASecondStopsAtOnce) {
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second signal" : "drain ends by itself");
    base::LogCapture log;
    auto node = std::make_shared<FakeNode>();
    Script script({node});
    config::Config cfg = WithToken();
    cfg.Operations.ShutdownGrace = 10s;
    auto status = RunAsync(script, cfg);
    ASSERT_TRUE(node->WaitStarted());

    ASSERT_TRUE(script.Deliver(SIGTERM));
    // The second signal may be sent only once the drain has begun, so that it meets a drain that
    // it can abort.
    ASSERT_TRUE(node->WaitDraining());
    EXPECT_EQ(node->Grace(), 10s);
    EXPECT_EQ(status.wait_for(50ms), std::future_status::timeout) << "the drain is waited for";
    EXPECT_EQ(node->Stops(), 0) << "running tasks go on while draining";
    if (second) {
      ASSERT_TRUE(script.Deliver(SIGINT));
    } else {
      node->FinishDrain();
    }
    // The fake records the grace but does not time it, so the drain ends only through FinishDrain
    // or the abort, even though kWait is as long as the grace.
    ASSERT_EQ(status.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(status.get(), 0);
    EXPECT_EQ(node->DrainAborted(), second);
    EXPECT_EQ(log.Count("Second signal: stopping at once"), second ? 1u : 0u);
    EXPECT_EQ(node->Drains(), 1);
    EXPECT_EQ(node->Stops(), 1);
    EXPECT_EQ(node->Closes(), 1);
  }
}

// Without a grace nothing is drained (FirstSignalStops... above); a metrics
// address that cannot be listened on ends the process before the worker.
TEST(EntryTest, MetricsAddressThatCannotBeListenedOnEndsWithStatusOne) {
  base::LogCapture log;
  auto node = std::make_shared<FakeNode>();
  Script script({node});
  config::Config cfg = WithToken();
  cfg.Operations.MetricsAddr = "not-an-address";
  EXPECT_EQ(RunToEnd(script, cfg), 1);
  EXPECT_TRUE(log.Contains("Metrics endpoint cannot listen on not-an-address"));
  // Only the start is ruled out here; the test leaves open whether the factory was called.
  EXPECT_EQ(node->Starts(), 0);
}

// The real relay: each subscription receives the signals raised after it.
TEST(EntryTest, OSSignalsReachTheLatestQueue) {
  auto first = base::MakeChannel<int>(1);
  SubscribeOSSignals(first);
  ASSERT_EQ(::raise(SIGTERM), 0);  // would end the test program without the relay
  auto got = first->RecvFor(kWait);
  ASSERT_EQ(got.state, base::RecvState::kValue);
  EXPECT_EQ(*got.value, SIGTERM);

  auto second = base::MakeChannel<int>(1);
  SubscribeOSSignals(second);
  ASSERT_EQ(::raise(SIGINT), 0);
  got = second->RecvFor(kWait);
  ASSERT_EQ(got.state, base::RecvState::kValue);
  EXPECT_EQ(*got.value, SIGINT);
  // Checked after the second queue has its signal: the new subscription took the place of the
  // first and was not added to it.
  EXPECT_EQ(first->TryRecv().state, base::RecvState::kEmpty);
}

}  // namespace
}  // namespace vantor::entry
