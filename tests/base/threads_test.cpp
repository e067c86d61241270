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
  }
  // One after another: a new thread is only needed while the previous one
  // has not yet gone back to waiting, never once per function.
  EXPECT_LE(threads.Threads(), 8u);
  EXPECT_GE(threads.Threads(), 1u);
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
