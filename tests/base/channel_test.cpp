#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/select.h"

namespace vantor::base {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, BoundedFifoWithOffer) {
  for (size_t cap : {1u, 10u, 64u}) {
    auto ch = MakeChannel<int>(cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_TRUE(ch->TrySend(static_cast<int>(i)));
    EXPECT_FALSE(ch->TrySend(-1)) << "capacity " << cap;
    EXPECT_EQ(ch->Len(), cap);
    for (size_t i = 0; i < cap; ++i) {
      auto r = ch->TryRecv();
      ASSERT_EQ(r.state, RecvState::kValue);
      EXPECT_EQ(*r.value, static_cast<int>(i));
    }
    EXPECT_EQ(ch->TryRecv().state, RecvState::kEmpty);
  }
}

// A writer that must not wait: a full channel keeps its older values and the
// newest is replaced, so the receiver gets them in order and always the last.
TEST(ChannelTest, SendOrReplaceNewestKeepsOrderAndTheLastValue) {
  auto ch = MakeChannel<int>(3);
  std::vector<Offered> offered;
  for (int i = 1; i <= 6; ++i) offered.push_back(ch->SendOrReplaceNewest(i));
  EXPECT_EQ(offered,
            (std::vector<Offered>{Offered::kQueued, Offered::kQueued, Offered::kQueued,
                                  Offered::kReplaced, Offered::kReplaced, Offered::kReplaced}));
  EXPECT_EQ(ch->Recv(), 1);
  EXPECT_EQ(ch->SendOrReplaceNewest(7), Offered::kQueued) << "room again after a receive";
  ch->Close();
  EXPECT_EQ(ch->SendOrReplaceNewest(8), Offered::kClosed);
  std::vector<int> rest;
  while (auto v = ch->Recv()) rest.push_back(*v);
  EXPECT_EQ(rest, (std::vector<int>{2, 6, 7}));

  // A receiver asleep on an empty channel is woken by the value.
  auto empty = MakeChannel<int>(1);
  auto got = std::async(std::launch::async, [&] { return empty->Recv(); });
  EXPECT_EQ(empty->SendOrReplaceNewest(42), Offered::kQueued);
  EXPECT_EQ(got.get(), 42);
}

TEST(ChannelTest, OnQueuedRunsOnTheSendersThreadAndMayTakeTheValue) {
  auto ch = MakeChannel<int>(2);
  ch->TrySend(1);  // before the hook: runs nothing
  std::vector<int> taken;
  int runs = 0;
  const auto sender = std::this_thread::get_id();
  ch->OnQueued([&] {
    ++runs;
    EXPECT_EQ(std::this_thread::get_id(), sender);
    // Outside the lock: the hook can take what is queued, as a receiver on
    // the sender's thread does.
    while (true) {
      auto got = ch->TryRecv();
      if (got.state != RecvState::kValue) break;
      taken.push_back(*got.value);
    }
  });
  EXPECT_EQ(ch->SendOrReplaceNewest(2), Offered::kQueued);
  EXPECT_TRUE(ch->TrySend(3));
  EXPECT_TRUE(ch->Send(4));
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(runs, 3);
  ch->Close();
  EXPECT_EQ(runs, 4) << "closing runs it too";

  auto other = MakeChannel<int>(1);
  int otherRuns = 0;
  other->OnQueued([&] { ++otherRuns; });
  other->TrySend(1);
  EXPECT_EQ(other->SendOrReplaceNewest(2), Offered::kReplaced);
  EXPECT_EQ(otherRuns, 2) << "a replaced value runs it as well";
  other->OnQueued(nullptr);
  other->SendOrReplaceNewest(3);
  other->Close();
  EXPECT_EQ(otherRuns, 2) << "removed";
}

TEST(ChannelTest, CloseDrainsThenReportsClosed) {
  auto ch = MakeChannel<std::string>(4);
  ch->TrySend("a");
  ch->TrySend("b");
  ch->Close();
  ch->Close();
  EXPECT_FALSE(ch->TrySend("c"));
  EXPECT_FALSE(ch->Send("c"));
  EXPECT_EQ(ch->Recv(), "a");
  EXPECT_EQ(ch->Recv(), "b");
  EXPECT_EQ(ch->Recv(), std::nullopt);
  EXPECT_EQ(ch->TryRecv().state, RecvState::kClosed);
  EXPECT_EQ(ch->RecvFor(1h).state, RecvState::kClosed);
}

TEST(ChannelTest, RecvWithDeadlineTimesOut) {
  auto ch = MakeChannel<int>(1);
  auto start = Clock::now();
  auto r = ch->RecvFor(30ms);
  EXPECT_EQ(r.state, RecvState::kEmpty);
  EXPECT_GE(Clock::now() - start, 30ms);
}

TEST(ChannelTest, BlockedSendIsReleasedByReceiverOrContextOrClose) {
  {
    auto ch = MakeChannel<int>(1);
    ch->TrySend(1);
    auto sent = std::async(std::launch::async, [&] { return ch->Send(2); });
    EXPECT_EQ(ch->Recv(), 1);
    EXPECT_TRUE(sent.get());
    EXPECT_EQ(ch->Recv(), 2);
  }
  {
    auto ch = MakeChannel<int>(1);
    ch->TrySend(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto sent = std::async(std::launch::async, [&, c = ctx] { return ch->Send(2, c); });
    cancel();
    EXPECT_FALSE(sent.get());
    EXPECT_EQ(ch->Len(), 1u);  // the refused value was not queued
  }
  {
    auto ch = MakeChannel<int>(1);
    ch->TrySend(1);
    auto sent = std::async(std::launch::async, [&] { return ch->Send(2); });
    ch->Close();
    EXPECT_FALSE(sent.get());
  }
  {
    auto ch = MakeChannel<int>(1);
    ch->TrySend(1);
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel();
    EXPECT_FALSE(ch->Send(2, ctx));  // already ended: returns at once
  }
}

TEST(SelectTest, TakesTheReadyCaseAndLosesNothingElse) {
  auto a = MakeChannel<int>(1);
  auto b = MakeChannel<int>(1);
  a->TrySend(1);
  b->TrySend(2);
  std::vector<int> got;
  for (int i = 0; i < 2; ++i) {
    Select()
        .Recv<int>(a, [&](std::optional<int> v) { got.push_back(*v); })
        .Recv<int>(b, [&](std::optional<int> v) { got.push_back(*v); })
        .Wait();
  }
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(SelectTest, WakesOnValueCloseContextAndTime) {
  auto ch = MakeChannel<int>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());

  auto value = std::async(std::launch::async, [&, c = ctx] {
    return Select().Recv<int>(ch, [](std::optional<int>) {}).Done(c, [] {}).Wait();
  });
  ch->TrySend(7);
  EXPECT_EQ(value.get(), 0u);

  auto done = std::async(std::launch::async, [&, c = ctx] {
    return Select().Recv<int>(ch, [](std::optional<int>) {}).Done(c, [] {}).Wait();
  });
  cancel();
  EXPECT_EQ(done.get(), 1u);

  std::optional<int> seen = 42;
  ch->Close();
  Select().Recv<int>(ch, [&](std::optional<int> v) { seen = v; }).After(1h, [] {}).Wait();
  EXPECT_EQ(seen, std::nullopt);

  auto other = MakeChannel<int>(1);
  auto start = Clock::now();
  EXPECT_EQ(Select().Recv<int>(other, [](std::optional<int>) {}).After(20ms, [] {}).Wait(), 1u);
  EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SelectTest, StoppedTimerNeverFiresAndTickerRepeats) {
  Timer stopped(1ms);
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  EXPECT_EQ(Select().Timer(stopped, [] {}).After(30ms, [] {}).Wait(), 1u);

  Timer t(10ms);
  EXPECT_EQ(Select().Timer(t, [] {}).After(1h, [] {}).Wait(), 0u);
  EXPECT_FALSE(t.Stop());  // already fired
  t.Reset(5ms);
  EXPECT_EQ(Select().Timer(t, [] {}).After(1h, [] {}).Wait(), 0u);

  Ticker ticker(5ms);
  int ticks = 0;
  while (ticks < 3) Select().Tick(ticker, [&] { ++ticks; }).Wait();
  ticker.Stop();
  EXPECT_EQ(Select().Tick(ticker, [] {}).After(20ms, [] {}).Wait(), 1u);
}

TEST(SelectTest, StopWakesAWaitThatIsAlreadySleeping) {
  // A Select sleeping until a far timer must re-plan when the timer is reset.
  Timer t(1h);
  auto waited = std::async(std::launch::async, [&] { return Select().Timer(t, [] {}).Wait(); });
  t.Reset(1ms);
  EXPECT_EQ(waited.get(), 0u);
}

TEST(SelectTest, PollTakesNothingWhenNothingIsReady) {
  auto ch = MakeChannel<int>(1);
  EXPECT_FALSE(Select().Recv<int>(ch, nullptr).Poll().has_value());
  ch->TrySend(1);
  EXPECT_EQ(Select().Recv<int>(ch, nullptr).Poll(), std::optional<size_t>(0));
  EXPECT_EQ(ch->Len(), 0u);
}

// Many producers and consumers over two channels: every value arrives exactly
// once, and every consumer sees the close.
TEST(ChannelStressTest, NoValueLostOrDuplicatedAndCloseSeenByAll) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kConsumers = 4;
  auto a = MakeChannel<int>(10);
  auto b = MakeChannel<int>(1);
  auto [ctx, cancel] = WithCancel(Context::Background());

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        int v = p * kPerProducer + i;
        auto& ch = (v % 3 == 0) ? b : a;
        if (i % 2 == 0) {
          ASSERT_TRUE(ch->Send(v, ctx));
        } else {
          while (!ch->TrySend(v)) {
            // Offer refused: fall back to waiting for room.
            if (ch->Send(v, ctx)) break;
          }
        }
      }
    });
  }

  std::vector<std::vector<int>> received(kConsumers);
  std::atomic<int> saw_close{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      bool a_open = true, b_open = true;
      while (a_open || b_open) {
        Select s;
        if (a_open)
          s.Recv<int>(a, [&](std::optional<int> v) {
            if (v)
              received[c].push_back(*v);
            else
              a_open = false;
          });
        if (b_open)
          s.Recv<int>(b, [&](std::optional<int> v) {
            if (v)
              received[c].push_back(*v);
            else
              b_open = false;
          });
        s.Wait();
      }
      ++saw_close;
    });
  }
  for (auto& t : producers) t.join();
  a->Close();
  b->Close();
  for (auto& t : consumers) t.join();

  EXPECT_EQ(saw_close.load(), kConsumers);
  std::vector<int> all;
  for (auto& r : received) all.insert(all.end(), r.begin(), r.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kProducers * kPerProducer));
  std::set<int> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_EQ(*unique.begin(), 0);
  EXPECT_EQ(*unique.rbegin(), kProducers * kPerProducer - 1);
}

// The wake-up protocol of a value, step by step as a Select runs it: a value
// wakes one waiter only, and a waiter that leaves while a value is still
// queued hands its wake-up on. Without the hand-on the second value below
// would sit in the channel with a waiter asleep beside it.
TEST(ChannelTest, ValueWakesOneWaiterAndALeavingWaiterHandsItOn) {
  auto ch = MakeChannel<int>(4);
  auto a = std::make_shared<Waker>();
  auto b = std::make_shared<Waker>();
  ch->Subscribe(a);
  ch->Subscribe(b);
  const auto pending = [](Waker& w) { return w.WaitUntil(Clock::now()); };

  ASSERT_TRUE(ch->TrySend(1));
  EXPECT_TRUE(pending(*a));
  EXPECT_FALSE(pending(*b));
  EXPECT_EQ(*ch->TryRecv().value, 1);  // a takes the first value

  // The second comes before a has unsubscribed: a, awake again, gets the
  // wake-up, and leaves with the first value only.
  ASSERT_TRUE(ch->TrySend(2));
  EXPECT_FALSE(pending(*b));
  ch->Unsubscribe(a);
  EXPECT_TRUE(pending(*b));
  EXPECT_EQ(*ch->TryRecv().value, 2);
  ch->Unsubscribe(b);

  // Close wakes every waiter.
  ch->Subscribe(a);
  ch->Subscribe(b);
  ch->Close();
  EXPECT_TRUE(pending(*a));
  EXPECT_TRUE(pending(*b));
}

// Many receivers asleep in Selects that also wait on a second channel (so a
// woken receiver may leave with the other channel's value instead): every
// value is taken while the channels stay open. Values come in bursts; a
// receiver that took one stays busy until the whole burst is taken, as a
// worker does with its task, so a stranded value would stop the test.
TEST(ChannelStressTest, EveryQueuedValueIsTakenWhileManyReceiversSleep) {
  constexpr int kReceivers = 8;
  constexpr int kBursts = 2000;
  constexpr int kBurst = 4;
  auto work = MakeChannel<int>(kBurst);
  auto noise = MakeChannel<int>(kBurst);
  auto [ctx, cancel] = WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  int taken = 0;
  int burst = 0;  // bursts completely taken
  std::vector<std::thread> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    receivers.emplace_back([&] {
      for (bool open = true; open;) {
        Select()
            .Recv<int>(work,
                       [&](std::optional<int> v) {
                         if (!v) return;
                         std::unique_lock lock(mu);
                         ++taken;
                         cv.notify_all();
                         const int mine = burst;
                         cv.wait(lock, [&] { return burst > mine || ctx->Done(); });
                       })
            .Recv<int>(noise, [](std::optional<int>) {})
            .Done(ctx, [&] { open = false; })
            .Wait();
      }
    });
  }
  bool all = true;
  for (int b = 0; b < kBursts && all; ++b) {
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE(work->TrySend(i));
      noise->TrySend(i);
    }
    std::unique_lock lock(mu);
    all = cv.wait_for(lock, 10s, [&] { return taken == (b + 1) * kBurst; });
    ++burst;
    cv.notify_all();
  }
  {
    std::lock_guard lock(mu);
    cancel();
  }
  cv.notify_all();
  for (auto& t : receivers) t.join();
  EXPECT_TRUE(all) << "values still queued: " << work->Len();
}

}  // namespace
}  // namespace vantor::base
