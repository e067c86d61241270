#include "asyncworker/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "asyncworker/core.h"
#include "asyncworker/core_fixture.h"
#include "base/log.h"

namespace vantor::asyncworker {
namespace {

using namespace std::chrono_literals;

// Waits until `pred` holds; there is no event to wait on for a thread that
// blocks inside the pool, so this looks at the pool's counters.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Threads that each take a place, record how many are inside, wait for the
// test to let them go, and release.
class Holders {
 public:
  explicit Holders(Pool& pool) : pool_(pool) {}
  ~Holders() {
    gate_.release(static_cast<std::ptrdiff_t>(threads_.size()));
    for (auto& t : threads_) t.join();
  }
  void Start(int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        pool_.Acquire();
        {
          std::lock_guard lock(mu_);
          ++inside_;
          ++entered_;
          maxInside_ = std::max(maxInside_, inside_);
        }
        cv_.notify_all();
        gate_.acquire();
        {
          std::lock_guard lock(mu_);
          --inside_;
        }
        pool_.Release();
      });
    }
  }
  void LetOneGo() { gate_.release(); }
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int MaxInside() {
    std::lock_guard lock(mu_);
    return maxInside_;
  }

 private:
  Pool& pool_;
  std::counting_semaphore<1024> gate_{0};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  int entered_ = 0;
  int maxInside_ = 0;
};

TEST(PoolTest, MaximumIsAtLeastOne) {
  struct Case {
    int set;
    int want;
  } cases[] = {{0, 1}, {-2, 1}, {1, 1}, {7, 7}};
  for (const auto& c : cases) {
    Pool pool(3);
    pool.SetMax(c.set);
    EXPECT_EQ(pool.Max(), c.want) << c.set;
    EXPECT_EQ(Pool(c.set).Max(), c.want) << "constructed with " << c.set;
  }
}

TEST(PoolTest, LoweringLetsHoldersFinishThenAdmitsOneAtATime) {
  Pool pool(4);
  Holders first(pool);
  first.Start(4);
  ASSERT_TRUE(first.WaitEntered(4));

  pool.SetMax(1);
  Holders later(pool);
  later.Start(3);
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 3; }));

  // Three of the four finish: one is still inside, so nobody may enter.
  for (int i = 0; i < 3; ++i) first.LetOneGo();
  ASSERT_TRUE(Eventually([&] { return pool.Current() == 1; }));
  EXPECT_EQ(later.Entered(), 0);

  first.LetOneGo();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(later.WaitEntered(n));
    later.LetOneGo();
  }
  ASSERT_TRUE(Eventually([&] { return pool.Current() == 0; }));
  EXPECT_EQ(later.MaxInside(), 1);
}

TEST(PoolTest, RaisingWakesWaitersAtOnce) {
  Pool pool(1);
  Holders holders(pool);
  holders.Start(4);
  ASSERT_TRUE(holders.WaitEntered(1));
  ASSERT_TRUE(Eventually([&] { return pool.Waiting() == 3; }));

  pool.SetMax(4);  // nobody has released: only the raise can let them in
  ASSERT_TRUE(holders.WaitEntered(4));
  EXPECT_EQ(pool.Current(), 4);
  EXPECT_EQ(holders.MaxInside(), 4);
}

TEST(PoolTest, SetParallelWorkersAppliesPositiveOverridesAndLogsEachOne) {
  base::LogCapture logs;
  Core core;
  core.SetParallelWorkers(5);  // no pool: nothing at all
  EXPECT_EQ(logs.Count("Parallel workers override applied"), 0u);

  auto pool = std::make_shared<Pool>(2);
  testing::CoreTestPeer::PoolOf(core) = pool;
  core.SetParallelWorkers(0);
  core.SetParallelWorkers(-2);
  EXPECT_EQ(pool->Max(), 2);
  EXPECT_EQ(logs.Count("Parallel workers override applied"), 0u);

  core.SetParallelWorkers(6);
  core.SetParallelWorkers(6);
  EXPECT_EQ(pool->Max(), 6);
  EXPECT_EQ(logs.Count("Parallel workers override applied: 6"), 2u);
}

}  // namespace
}  // namespace vantor::asyncworker
