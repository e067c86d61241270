#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vantor::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// A wake-up target that event sources (channels, contexts, timers) notify when
// their state changes. A waiter subscribes one Waker to every source it is
// interested in, re-checks them, and then sleeps on the Waker alone; that is
// how one thread waits for the first of several events without polling.
class Waker {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      notified_ = true;
    }
    cv_.notify_all();
  }

  // Notifies unless a notification is already pending (given and not yet
  // consumed by WaitUntil); returns whether this call gave one. Sources that
  // wake one waiter per event use it to pick a waiter that is not already
  // going to look.
  bool NotifyIfIdle() {
    {
      std::lock_guard lock(mu_);
      if (notified_) return false;
      notified_ = true;
    }
    cv_.notify_all();
    return true;
  }

  // Sleeps until notified or until `deadline` (none: no limit). Returns whether
  // it was notified, and clears the notification.
  bool WaitUntil(std::optional<TimePoint> deadline) {
    std::unique_lock lock(mu_);
    if (deadline) {
      cv_.wait_until(lock, *deadline, [&] { return notified_; });
    } else {
      cv_.wait(lock, [&] { return notified_; });
    }
    bool was = notified_;
    notified_ = false;
    return was;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
};

}  // namespace vantor::base
