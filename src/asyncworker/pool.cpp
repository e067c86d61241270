#include "asyncworker/pool.h"

namespace vantor::asyncworker {

Pool::Pool(int max_) : max(max_ < 1 ? 1 : max_) {}

void Pool::Acquire() {
  std::unique_lock lock(mu);
  ++waiting;
  cond.wait(lock, [this] { return current < max; });
  --waiting;
  ++current;
}

void Pool::Release() {
  {
    std::lock_guard lock(mu);
    --current;
  }
  cond.notify_all();
}

void Pool::SetMax(int n) {
  {
    std::lock_guard lock(mu);
    max = n <= 0 ? 1 : n;
  }
  cond.notify_all();
}

int Pool::Max() const {
  std::lock_guard lock(mu);
  return max;
}

int Pool::Current() const {
  std::lock_guard lock(mu);
  return current;
}

int Pool::Waiting() const {
  std::lock_guard lock(mu);
  return waiting;
}

}  // namespace vantor::asyncworker
