/*
 * Counts holders under a mutex; Acquire sleeps on a condition variable until Release or SetMax
 * brings the count below the maximum.
 */
#include "asyncworker/pool.h"

namespace vantor::asyncworker {

Pool::Pool(int max) : max_(max < 1 ? 1 : max) {}

void Pool::Acquire() {
  std::unique_lock lock(mu_);
  ++waiting_;
  cond_.wait(lock, [this] { return current_ < max_; });
  --waiting_;
  ++current_;
}

void Pool::Release() {
  {
    std::lock_guard lock(mu_);
    --current_;
  }
  cond_.notify_all();
}

void Pool::SetMax(int n) {
  {
    std::lock_guard lock(mu_);
    // With 4 holders and a new maximum of 2, a waiter enters once three have left.
    max_ = n <= 0 ? 1 : n;
  }
  cond_.notify_all();
}

int Pool::Max() const {
  std::lock_guard lock(mu_);
  return max_;
}

int Pool::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace vantor::asyncworker
