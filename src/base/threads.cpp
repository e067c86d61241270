#include "base/threads.h"

#include <pthread.h>

namespace vantor::base {

void ReusableThreads::Spawn(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(fn));
  // Every queued function needs a waiting thread of its own; a waiter that was
  // woken but has not yet taken its function still counts as waiting.
  if (queue_.size() > waiting_) {
    threads_.emplace_back([this] { loop(); });
    return;
  }
  lock.unlock();
  work_.notify_one();
}

void ReusableThreads::loop() {
  if (idleName_ != nullptr) pthread_setname_np(pthread_self(), idleName_);
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;  // what it captured goes before the thread waits again
      if (idleName_ != nullptr) pthread_setname_np(pthread_self(), idleName_);
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++waiting_;
    if (idleWatchers_ > 0) idle_.notify_all();
    work_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --waiting_;
  }
}

void ReusableThreads::Join() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(threads_);
      if (taken.empty()) {
        stopping_ = false;
        return;
      }
    }
    // A function still running may spawn another, which may add a thread;
    // hence the loop.
    for (auto& t : taken) t.join();
  }
}

bool ReusableThreads::WaitForWaiting(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  ++idleWatchers_;
  const bool reached = idle_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  --idleWatchers_;
  return reached;
}

size_t ReusableThreads::Threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace vantor::base
