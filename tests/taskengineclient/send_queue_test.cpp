#include "taskengineclient/send_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::taskengineclient {
namespace {

using namespace std::chrono_literals;

struct Written {
  int value;
  bool more;
  std::thread::id by;
};

// A write function that records what it wrote and can hold the write of one
// value until released, so that other senders queue behind it.
class Recorder {
 public:
  base::Result<void> Write(int value, bool more) {
    std::unique_lock lock(mu_);
    written_.push_back({value, more, std::this_thread::get_id()});
    cv_.notify_all();
    cv_.wait(lock, [&] { return value != held_; });
    if (value < 0) return std::unexpected(base::Error("refused " + std::to_string(value)));
    return base::Ok();
  }
  void Hold(int value) {
    std::lock_guard lock(mu_);
    held_ = value;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_.reset();
    cv_.notify_all();
  }
  bool WaitWritten(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return written_.size() >= n; });
  }
  std::vector<Written> All() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> held_;
  std::vector<Written> written_;
};

// While one sender writes, the others queue; the next writer is the first of
// them, and it writes the whole run with the hint on every message but the last
// of each stream's stretch. Each sender gets its own outcome.
TEST(SendQueueTest, ARunQueuedMeanwhileIsWrittenTogetherByTheFirstWaitingSender) {
  Recorder rec;
  SendQueue<int> queue([&](const int& v, bool more) { return rec.Write(v, more); });
  const int streams[2] = {0, 0};
  const void* a = &streams[0];
  const void* b = &streams[1];

  rec.Hold(0);
  std::map<int, base::Result<void>> outcomes;
  std::mutex outcomesMu;
  std::map<int, std::thread::id> senders;
  auto send = [&](int v, const void* key) {
    auto r = queue.Send(v, key);
    std::lock_guard lock(outcomesMu);
    outcomes.emplace(v, r);
  };
  std::vector<std::thread> threads;
  threads.emplace_back(send, 0, a);
  ASSERT_TRUE(rec.WaitWritten(1));  // the first sender writes and is held there
  // Queued in this order: 1, -2 and 3 for stream A, 4 for stream B, 5 for A.
  const std::vector<std::pair<int, const void*>> later = {{1, a}, {-2, a}, {3, a}, {4, b}, {5, a}};
  for (size_t i = 0; i < later.size(); ++i) {
    threads.emplace_back(send, later[i].first, later[i].second);
    senders[later[i].first] = threads.back().get_id();
    ASSERT_TRUE(queue.WaitForWaiting(i + 1, 10s));
  }
  rec.Release();
  for (auto& t : threads) t.join();

  const auto all = rec.All();
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::pair<int, bool>> want = {{0, false}, {1, true},  {-2, true},
                                                  {3, false}, {4, false}, {5, false}};
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].value, want[i].first) << i;
    EXPECT_EQ(all[i].more, want[i].second) << i;
  }
  // The run after the first write is written by the first sender that queued.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_EQ(all[i].by, senders[1]) << all[i].value;
  for (const auto& [v, r] : outcomes) {
    if (v < 0) {
      ASSERT_FALSE(r.has_value()) << v;
      EXPECT_EQ(r.error().Message(), "refused -2");
    } else {
      EXPECT_TRUE(r.has_value()) << v;
    }
  }
  EXPECT_EQ(queue.Waiting(), 0u);
}

// Work for the writer (Drain): run at once by the caller when nobody writes;
// while somebody writes, left to that writer without waiting for it, and run
// after the senders queued meanwhile have had their turn, by whoever holds the
// turn last, before the queue goes idle. Drains asked for while one writer
// writes run once after it.
TEST(SendQueueTest, DrainRunsHereWhenIdleElseByTheWriterBeforeItStops) {
  Recorder rec;
  std::mutex drainsMu;
  std::vector<std::thread::id> drainedBy;
  SendQueue<int> queue([&](const int& v, bool more) { return rec.Write(v, more); },
                       [&](const SendQueue<int>::WriteFn& write, auto) {
                         {
                           std::lock_guard lock(drainsMu);
                           drainedBy.push_back(std::this_thread::get_id());
                         }
                         ASSERT_TRUE(write(100, false).has_value());
                       });
  const int key = 0;

  EXPECT_TRUE(queue.Drain());
  ASSERT_EQ(rec.All().size(), 1u);
  EXPECT_EQ(rec.All()[0].by, std::this_thread::get_id());

  rec.Hold(1);
  std::thread first([&] { ASSERT_TRUE(queue.Send(1, &key).has_value()); });
  ASSERT_TRUE(rec.WaitWritten(2));  // 1 is being written, held
  std::thread::id secondID;
  std::thread second([&] { ASSERT_TRUE(queue.Send(2, &key).has_value()); });
  secondID = second.get_id();
  ASSERT_TRUE(queue.WaitForWaiting(1, 10s));
  EXPECT_FALSE(queue.Drain());  // returns while 1 is still held
  EXPECT_FALSE(queue.Drain());
  {
    std::lock_guard lock(drainsMu);
    EXPECT_EQ(drainedBy.size(), 1u);
  }
  rec.Release();
  first.join();
  second.join();

  const auto all = rec.All();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].value, 1);
  EXPECT_EQ(all[2].value, 2);
  EXPECT_EQ(all[3].value, 100);
  EXPECT_EQ(all[3].by, secondID) << "the drain runs where the turn ends";
  std::lock_guard lock(drainsMu);
  ASSERT_EQ(drainedBy.size(), 2u);
  EXPECT_EQ(drainedBy[1], secondID);
}

// Many senders at once: every message is written exactly once, each sender's
// messages in the order it sent them, and nobody is left waiting.
TEST(SendQueueTest, ManySendersEachMessageOnceInEachSendersOrder) {
  constexpr int kThreads = 16;
  constexpr int kEach = 500;
  std::mutex mu;
  std::vector<int> written;
  std::atomic<int> inWrite{0};
  std::atomic<bool> overlapped{false};
  SendQueue<int> queue([&](const int& v, bool) -> base::Result<void> {
    if (inWrite.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu);
      written.push_back(v);
    }
    inWrite.fetch_sub(1);
    return base::Ok();
  });
  const int key = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(queue.Send(t * kEach + i, &key).has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlapped) << "two writes ran at once";
  ASSERT_EQ(written.size(), static_cast<size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (int v : written) {
    const int t = v / kEach;
    EXPECT_EQ(v % kEach, next[t]) << "sender " << t;
    next[t] = v % kEach + 1;
  }
}

// Senders of single messages and of runs (SendAll) at once: each run is
// written together in its order with nothing between, the hint on all but the
// last of it at least, and every message gets its own write's outcome.
TEST(SendQueueTest, RunsOfOneSenderStayTogetherAndEachMessageHasItsOutcome) {
  constexpr int kThreads = 8;
  constexpr int kBatches = 200;
  std::mutex mu;
  std::vector<std::pair<int, bool>> written;
  // A write fails for every seventh value, so outcomes can be told apart.
  SendQueue<int> queue([&](const int& v, bool more) -> base::Result<void> {
    {
      std::lock_guard lock(mu);
      written.emplace_back(v, more);
    }
    if (v % 7 == 0) return std::unexpected(base::Error("refused " + std::to_string(v)));
    return base::Ok();
  });
  const int key = 0;
  std::atomic<int> wrongOutcomes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int b = 0; b < kBatches; ++b) {
        // Value: thread, batch and place in the batch; odd threads send runs
        // of 1 to 8, even threads one message at a time.
        const int size = t % 2 == 1 ? 1 + (b % 8) : 1;
        std::vector<int> run;
        for (int i = 0; i < size; ++i) run.push_back(t * 100000 + b * 10 + i);
        std::vector<base::Result<void>> outcomes;
        if (t % 2 == 1) {
          outcomes = queue.SendAll(run, &key);
        } else {
          outcomes.push_back(queue.Send(run[0], &key));
        }
        if (outcomes.size() != run.size()) {
          ++wrongOutcomes;
          continue;
        }
        for (size_t i = 0; i < run.size(); ++i) {
          if (outcomes[i].has_value() != (run[i] % 7 != 0)) ++wrongOutcomes;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrongOutcomes, 0);

  size_t expected = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int b = 0; b < kBatches; ++b) expected += t % 2 == 1 ? 1 + (b % 8) : 1;
  }
  ASSERT_EQ(written.size(), expected);
  for (size_t p = 0; p < written.size(); ++p) {
    const int v = written[p].first;
    const int place = v % 10;
    if (place == 0) continue;
    // Not the first of its run: the message before it is its predecessor in
    // the same run, written with the hint.
    ASSERT_GT(p, 0u);
    EXPECT_EQ(written[p - 1].first, v - 1) << "a run was split at " << v;
    EXPECT_TRUE(written[p - 1].second) << "no hint before " << v;
  }
  EXPECT_EQ(queue.Waiting(), 0u);
}

}  // namespace
}  // namespace vantor::taskengineclient
