#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsOnceAndRunsCallbacksOnce) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0};
  ctx->OnDone([&] { ++calls; });
  EXPECT_FALSE(ctx->Done());
  EXPECT_FALSE(ctx->Err().has_value());

  cancel();
  cancel();
  EXPECT_TRUE(ctx->Done());
  ASSERT_TRUE(ctx->Err().has_value());
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
  EXPECT_TRUE(ctx->Err()->Is(Error::Kind::kCanceled));
  EXPECT_EQ(calls.load(), 1);

  // A callback registered after the end runs at once, on this thread.
  bool late = false;
  EXPECT_EQ(ctx->OnDone([&] { late = true; }), 0u);
  EXPECT_TRUE(late);
}

TEST(ContextTest, BackgroundNeverEnds) {
  auto bg = Context::Background();
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->WaitFor(10ms));
}

TEST(ContextTest, ParentEndsWholeSubtreeButChildDoesNotEndParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_sibling();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  cancel_parent();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(grandchild->Done());
  EXPECT_EQ(grandchild->Err()->Message(), "context canceled");
}

TEST(ContextTest, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child->Done());
}

TEST(ContextTest, DeadlinePassesWithItsOwnError) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  std::promise<void> fired;
  ctx->OnDone([&] { fired.set_value(); });
  ctx->Wait();  // ended by the deadline thread, nobody else
  // Waiters may wake before the callbacks have run; the callback still runs.
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
  EXPECT_TRUE(ctx->Err()->Is(Error::Kind::kDeadlineExceeded));
  cancel();  // harmless afterwards
  EXPECT_EQ(ctx->Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineIsInheritedAndPropagates) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_EQ(child->Deadline(), parent->Deadline());  // the earlier one wins
  child->Wait();
  EXPECT_EQ(child->Err()->Message(), "context deadline exceeded");

  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past->Done());
}

TEST(ContextTest, CancelBeforeDeadlineKeepsCanceled) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  cancel();
  // Wait until a twin deadline has passed: the first one must not overwrite the cause.
  auto [twin, cancel_twin] = WithTimeout(Context::Background(), 20ms);
  twin->Wait();
  EXPECT_EQ(ctx->Err()->Message(), "context canceled");
}

// The deadline thread sleeps until the earliest deadline; cancelling that very
// context removes the entry it sleeps on. Under the address sanitizer a wait
// that kept a reference into the removed entry shows as a use after free.
TEST(ContextTest, CancellingTheEarliestDeadlineWhileItIsAwaited) {
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 1h - std::chrono::milliseconds(i));
    if (i % 50 == 0) std::this_thread::yield();  // let the deadline thread start waiting on it
    cancel();
    ASSERT_EQ(ctx->Err()->Message(), "context canceled");
  }
  // The queue still works after all that.
  auto [short_lived, cancel_short] = WithTimeout(Context::Background(), 5ms);
  short_lived->Wait();
  EXPECT_EQ(short_lived->Err()->Message(), "context deadline exceeded");
}

// The deadline thread sleeps until the earliest deadline and is woken only by
// an earlier one: deadlines added latest-first, and an earliest one removed
// while it is awaited, still end in the order of their times.
TEST(ContextTest, DeadlinesEndInTheOrderOfTheirTimes) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ended;
  std::vector<std::pair<ContextPtr, CancelFunc>> held;
  const auto add = [&](const std::string& name, Duration after) {
    held.push_back(WithTimeout(Context::Background(), after));
    held.back().first->OnDone([&, name] {
      std::lock_guard lock(mu);
      ended.push_back(name);
      cv.notify_all();
    });
    return held.back();
  };
  const auto waitForEnded = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return ended.size() >= n; });
  };
  add("hour", 1h);
  add("probe", 1ms);
  // Once the probe has ended, the thread goes back to sleep until the hour
  // (most likely before the next deadline comes; if not, it finds them anyway).
  ASSERT_TRUE(waitForEnded(1));
  add("mid", 600ms);
  add("early", 300ms);
  add("removed", 50ms).second();  // cancelled at once: ends first, as cancelled
  ASSERT_TRUE(waitForEnded(4));
  std::lock_guard lock(mu);
  EXPECT_EQ(ended, (std::vector<std::string>{"probe", "removed", "early", "mid"}));
  EXPECT_EQ(held[2].first->Err()->Message(), "context deadline exceeded");
  EXPECT_EQ(held[4].first->Err()->Message(), "context canceled");
}

TEST(ContextTest, RemovedCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  uint64_t id = ctx->OnDone([&] { ran = true; });
  EXPECT_TRUE(ctx->RemoveCallback(id));
  cancel();
  EXPECT_FALSE(ran);
}

TEST(ContextTest, RemoveCallbackWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  uint64_t id = ctx->OnDone([&] {
    entered.set_value();
    release.get_future().wait();
    finished = true;
  });
  std::thread canceller([&, c = cancel] { c(); });
  entered.get_future().wait();

  std::atomic<bool> removed{false};
  std::thread remover([&] {
    EXPECT_FALSE(ctx->RemoveCallback(id));
    EXPECT_TRUE(finished.load());  // returned only after the callback finished
    removed = true;
  });
  EXPECT_FALSE(removed.load());
  release.set_value();
  remover.join();
  canceller.join();
  EXPECT_TRUE(removed.load());
}

TEST(ContextTest, CallbackRemovedWhileAnEarlierOneRunsNeverRuns) {
  // Two calls in flight when the context ends: the first one's cancel runs;
  // meanwhile the second call returns, removes its callback and frees what
  // that callback references. The callback must not run afterwards.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<void> entered;
  std::promise<void> release;
  ctx->OnDone([&] {
    entered.set_value();
    release.get_future().wait();
  });
  auto referenced = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> laterRan{false};
  uint64_t later = ctx->OnDone([&laterRan, p = referenced.get()] {
    laterRan = true;
    p->fetch_add(1);
  });
  std::thread canceller([c = cancel] { c(); });
  entered.get_future().wait();

  EXPECT_TRUE(ctx->RemoveCallback(later));  // removed before it ran
  referenced.reset();
  release.set_value();
  canceller.join();
  EXPECT_FALSE(laterRan.load());
}

TEST(ContextTest, SleepForReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, 1h));
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(SleepFor(Context::Background(), 1ms));
}

TEST(ContextTest, ManyChildrenFromManyThreads) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> ended{0};
  std::vector<ContextPtr> kept(400);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        auto [c, cancel] = WithCancel(root);
        c->OnDone([&] { ++ended; });
        if (i % 2 == 0) cancel();  // half end early, half with the root
        kept[t * 100 + i] = c;
      }
    });
  }
  for (auto& th : threads) th.join();
  cancel_root();
  EXPECT_EQ(ended.load(), 400);
  for (auto& c : kept) EXPECT_TRUE(c->Done());
}

}  // namespace
}  // namespace vantor::base
