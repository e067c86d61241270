#include "base/timer.h"

#include <algorithm>

namespace vantor::base {
namespace {

void Remove(std::vector<std::shared_ptr<Waker>>& list, const std::shared_ptr<Waker>& w) {
  auto it = std::find(list.begin(), list.end(), w);
  if (it != list.end()) list.erase(it);
}

}  // namespace

bool Timer::Stop() {
  bool was_armed;
  {
    std::lock_guard lock(mu_);
    was_armed = deadline_.has_value();
    deadline_.reset();
  }
  NotifyAll();
  return was_armed;
}

void Timer::Reset(Duration d) {
  {
    std::lock_guard lock(mu_);
    deadline_ = Clock::now() + d;
  }
  NotifyAll();
}

std::optional<TimePoint> Timer::NextDeadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool Timer::TryFire() {
  std::lock_guard lock(mu_);
  if (!deadline_ || Clock::now() < *deadline_) return false;
  deadline_.reset();
  return true;
}

void Timer::Subscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Timer::Unsubscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  Remove(waiters_, w);
}

void Timer::NotifyAll() {
  std::vector<std::shared_ptr<Waker>> copy;
  {
    std::lock_guard lock(mu_);
    copy = waiters_;
  }
  for (auto& w : copy) w->Notify();
}

void Ticker::Stop() {
  {
    std::lock_guard lock(mu_);
    next_.reset();
  }
  NotifyAll();
}

void Ticker::Reset(Duration period) {
  {
    std::lock_guard lock(mu_);
    period_ = std::max(period, Duration(1));
    next_ = Clock::now() + period_;
  }
  NotifyAll();
}

std::optional<TimePoint> Ticker::NextDeadline() const {
  std::lock_guard lock(mu_);
  return next_;
}

bool Ticker::TryFire() {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  if (!next_ || now < *next_) return false;
  // Skip ticks that were missed while nobody was receiving.
  auto behind = (now - *next_) / period_;
  *next_ += period_ * (behind + 1);
  return true;
}

void Ticker::Subscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Ticker::Unsubscribe(const std::shared_ptr<Waker>& w) {
  std::lock_guard lock(mu_);
  Remove(waiters_, w);
}

void Ticker::NotifyAll() {
  std::vector<std::shared_ptr<Waker>> copy;
  {
    std::lock_guard lock(mu_);
    copy = waiters_;
  }
  for (auto& w : copy) w->Notify();
}

}  // namespace vantor::base
