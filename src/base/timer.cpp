#include "base/timer.h"

#include <algorithm>

namespace vantor::base {

std::optional<TimePoint> Alarm::NextDeadline() const {
  std::lock_guard lock(mu_);
  return next_;
}

bool Alarm::TryFire() {
  std::lock_guard lock(mu_);
  const TimePoint now = Clock::now();
  if (!next_ || now < *next_) return false;
  if (!period_) {
    next_.reset();
  } else {
    // Skip ticks that were missed while nobody was receiving.
    const auto behind = (now - *next_) / *period_;
    *next_ += *period_ * (behind + 1);
  }
  return true;
}

void Alarm::Subscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Alarm::Unsubscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  if (auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) {
    waiters_.erase(it);
  }
}

bool Alarm::arm(std::optional<TimePoint> next, std::optional<Duration> period) {
  bool wasArmed;
  std::vector<std::shared_ptr<Waker>> waiting;
  {
    std::lock_guard lock(mu_);
    wasArmed = next_.has_value();
    next_ = next;
    if (period) period_ = period;
    waiting = waiters_;
  }
  for (auto& w : waiting) w->Notify();
  return wasArmed;
}

}  // namespace vantor::base
