#include "base/threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound for what happens promptly

TEST(ReusableThreadsTest, EveryFunctionRunsAtOnceEvenWhenAllBlock) {
  // Each function waits for all the others to have started: this only ends
  // if every one has a thread of its own, however many there are.
  constexpr int kCount = 40;
  ReusableThreads threads;
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  std::atomic<int> sawAll{0};
  for (int i = 0; i < kCount; ++i) {
    threads.Spawn([&] {
      std::unique_lock lock(mu);
      ++started;
      cv.notify_all();
      if (cv.wait_for(lock, kWait, [&] { return started == kCount; })) ++sawAll;
    });
  }
  threads.Join();
  EXPECT_EQ(sawAll.load(), kCount);
  EXPECT_EQ(threads.Threads(), 0u);
}

TEST(ReusableThreadsTest, ThreadsAreReusedOnceTheirFunctionReturned) {
  ReusableThreads threads;
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    std::promise<void> ran;
    threads.Spawn([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kWait), std::future_status::ready);
    // The function has returned once its thread waits again; only then is
    // the next one sure to find it.
    ASSERT_TRUE(threads.WaitForWaiting(1, kWait));
  }
  // One after another, each spawned once the previous thread waits again:
  // one thread serves them all.
  EXPECT_EQ(threads.Threads(), 1u);
}

TEST(ReusableThreadsTest, JoinWaitsForFunctionsSpawnedWhileItWaits) {
  ReusableThreads threads;
  std::promise<void> joining;
  std::shared_future<void> joinStarted = joining.get_future().share();
  std::atomic<bool> lastRan{false};
  threads.Spawn([&] {
    // Spawns only once Join has begun, and the spawned function spawns again.
    joinStarted.wait();
    threads.Spawn([&] { threads.Spawn([&] { lastRan = true; }); });
  });
  std::thread joiner([&] { threads.Join(); });
  joining.set_value();
  joiner.join();
  EXPECT_TRUE(lastRan.load());
  EXPECT_EQ(threads.Threads(), 0u);

  // Usable again after Join.
  std::promise<void> again;
  threads.Spawn([&] { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(kWait), std::future_status::ready);
}

}  // namespace
}  // namespace vantor::base
