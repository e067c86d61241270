#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/waker.h"

namespace vantor::base {

// A one-shot timer for use in a Select. It needs no thread: a Select that
// watches it sleeps until its deadline. Stop() prevents it from firing and wakes
// any Select that waits on it so that the wait is re-planned.
class Timer {
 public:
  explicit Timer(Duration d) : deadline_(Clock::now() + d) {}

  // Stops the timer; returns true if it had not fired yet.
  bool Stop();
  // Re-arms the timer to fire `d` from now.
  void Reset(Duration d);

  // Select support: the deadline while armed; and the firing (consumes it).
  std::optional<TimePoint> NextDeadline() const;
  bool TryFire();
  void Subscribe(const std::shared_ptr<Waker>& w);
  void Unsubscribe(const std::shared_ptr<Waker>& w);

 private:
  void NotifyAll();

  mutable std::mutex mu_;
  std::optional<TimePoint> deadline_;  // none once fired or stopped
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// A periodic timer for use in a Select: fires every `period`. A slow receiver
// misses ticks rather than receiving a burst of them.
class Ticker {
 public:
  explicit Ticker(Duration period)
      : period_(std::max(period, Duration(1))), next_(Clock::now() + period_) {}

  void Stop();
  void Reset(Duration period);

  std::optional<TimePoint> NextDeadline() const;
  bool TryFire();
  void Subscribe(const std::shared_ptr<Waker>& w);
  void Unsubscribe(const std::shared_ptr<Waker>& w);

 private:
  void NotifyAll();

  mutable std::mutex mu_;
  Duration period_;
  std::optional<TimePoint> next_;  // none once stopped
  std::vector<std::shared_ptr<Waker>> waiters_;
};

}  // namespace vantor::base
