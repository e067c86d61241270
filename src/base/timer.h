#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/duration.h"
#include "base/waker.h"

namespace vantor::base {

// A deadline that a Select can wait for without a thread of its own: the
// Select sleeps until the deadline, and is woken to plan again when the
// deadline moves. Timer fires once, Ticker every period.
//
// Threads: every call may come from any thread; a mutex guards the state.
class Alarm {
 public:
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  // Select support: the next deadline while armed, and the firing (true at
  // most once per deadline passed).
  std::optional<TimePoint> NextDeadline() const;
  bool TryFire();
  void Subscribe(const std::shared_ptr<Waker>& w);
  void Unsubscribe(const std::shared_ptr<Waker>& w);

 protected:
  Alarm(std::optional<TimePoint> next, std::optional<Duration> period)
      : next_(next), period_(period) {}
  ~Alarm() = default;
  // Sets the next deadline (none: stopped) and the period, and wakes every
  // Select waiting on it; returns whether it was armed before.
  bool arm(std::optional<TimePoint> next, std::optional<Duration> period);

 private:
  mutable std::mutex mu_;
  std::optional<TimePoint> next_;   // none once fired (a one-shot) or stopped
  std::optional<Duration> period_;  // none: fires once
  std::vector<std::shared_ptr<Waker>> waiters_;
};

// A one-shot timer. Stop() keeps it from firing.
class Timer : public Alarm {
 public:
  explicit Timer(Duration d) : Alarm(Clock::now() + d, std::nullopt) {}
  // Stops the timer; returns true if it had not fired yet.
  bool Stop() { return arm(std::nullopt, std::nullopt); }
  // Re-arms the timer to fire `d` from now.
  void Reset(Duration d) { arm(Clock::now() + d, std::nullopt); }
};

// A periodic timer: fires every `period` (at least 1 ns). A slow receiver
// misses ticks rather than receiving a burst of them.
class Ticker : public Alarm {
 public:
  explicit Ticker(Duration period) : Alarm(Clock::now() + atLeastOne(period), atLeastOne(period)) {}
  void Stop() { arm(std::nullopt, std::nullopt); }
  void Reset(Duration period) { arm(Clock::now() + atLeastOne(period), atLeastOne(period)); }

 private:
  static Duration atLeastOne(Duration d) { return d < Duration(1) ? Duration(1) : d; }
};

}  // namespace vantor::base
