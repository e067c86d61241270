#include "base/context.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vantor::base {
namespace {

// One process-wide thread that ends contexts whose deadline passes. It lives as
// long as the process; its queue only holds weak references to contexts.
class DeadlineQueue {
 public:
  static DeadlineQueue& Get() {
    static auto* queue = new DeadlineQueue();  // never destroyed: see above
    return *queue;
  }

  uint64_t Add(TimePoint when, std::function<void()> fn) {
    std::lock_guard lock(mu_);
    uint64_t id = next_id_++;
    entries_.emplace(std::make_pair(when, id), std::move(fn));
    ids_.emplace(id, when);
    // Only a deadline before the time the thread sleeps until needs it awake;
    // an awake thread looks at the queue before it sleeps again. (Waking it
    // for every deadline cost a thread switch per request with a time-out.)
    if (when < sleepingUntil_) cv_.notify_one();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    ids_.erase(it);
  }

 private:
  DeadlineQueue() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "deadlines");
      Run();
    }).detach();
  }

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleepingUntil_ = TimePoint::max();
        cv_.wait(lock);
        sleepingUntil_ = TimePoint::min();
        continue;
      }
      auto first = entries_.begin();
      // A copy: the wait re-reads the time after waking, when the entry may
      // already have been removed by another thread. A removed earliest entry
      // only makes the thread wake early once, to find the next one.
      const TimePoint when = first->first.first;
      if (Clock::now() < when) {
        sleepingUntil_ = when;
        cv_.wait_until(lock, when);
        sleepingUntil_ = TimePoint::min();
        continue;
      }
      auto fn = std::move(first->second);
      ids_.erase(first->first.second);
      entries_.erase(first);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<TimePoint, uint64_t>, std::function<void()>> entries_;
  std::map<uint64_t, TimePoint> ids_;
  uint64_t next_id_ = 1;
  // What the thread waits for: the earliest entry's time, TimePoint::max()
  // with none, TimePoint::min() while it is awake.
  TimePoint sleepingUntil_ = TimePoint::min();
};

}  // namespace

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>(Private{}, false);
  return background;
}

Context::~Context() { Detach(); }

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return err_.has_value();
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::optional<TimePoint> Context::Deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

uint64_t Context::OnDone(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!cancellable_) return 0;  // never ends: nothing to remember
    if (!err_) {
      uint64_t id = next_id_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

bool Context::RemoveCallback(uint64_t id) {
  if (id == 0) return false;
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0 || ending_.erase(id) > 0) return true;
  if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
    cv_.wait(lock, [&] { return running_id_ != id; });
  }
  return false;
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return err_.has_value(); });
}

bool Context::WaitFor(Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return err_.has_value(); });
}

void Context::End(const Error& err) {
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err;
    ending_.swap(callbacks_);
  }
  cv_.notify_all();
  // One at a time, each taken out under the lock: a callback removed while an
  // earlier one runs never runs, so its owner may free what it references.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      if (ending_.empty()) break;
      auto next = ending_.begin();
      running_id_ = next->first;
      running_thread_ = std::this_thread::get_id();
      fn = std::move(next->second);
      ending_.erase(next);
    }
    fn();
    fn = nullptr;
    {
      std::lock_guard lock(mu_);
      running_id_ = 0;
    }
    cv_.notify_all();
  }
  Detach();
}

void Context::Detach() {
  ContextPtr parent;
  uint64_t parent_callback = 0;
  uint64_t timer_id = 0;
  {
    std::lock_guard lock(mu_);
    parent.swap(parent_);
    std::swap(parent_callback, parent_callback_);
    std::swap(timer_id, timer_id_);
  }
  if (parent && parent_callback != 0) parent->RemoveCallback(parent_callback);
  if (timer_id != 0) DeadlineQueue::Get().Remove(timer_id);
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(Context::Private{}, true);
  child->deadline_ = parent->Deadline();
  std::weak_ptr<Context> weak = child;
  if (parent->cancellable_) {
    {
      std::lock_guard lock(child->mu_);
      child->parent_ = parent;
    }
    Context* p = parent.get();
    uint64_t id = parent->OnDone([weak, p] {
      if (auto c = weak.lock()) c->End(*p->Err());
    });
    std::lock_guard lock(child->mu_);
    if (child->parent_) child->parent_callback_ = id;
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->End(Error::Canceled());
  };
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto parent_deadline = parent->Deadline();
  auto [child, cancel] = WithCancel(parent);
  if (parent_deadline && *parent_deadline <= deadline) return {child, cancel};
  {
    std::lock_guard lock(child->mu_);
    child->deadline_ = deadline;
  }
  if (Clock::now() >= deadline) {
    child->End(Error::DeadlineExceeded());
    return {child, cancel};
  }
  std::weak_ptr<Context> weak = child;
  uint64_t id = DeadlineQueue::Get().Add(deadline, [weak] {
    if (auto c = weak.lock()) c->End(Error::DeadlineExceeded());
  });
  std::lock_guard lock(child->mu_);
  if (child->err_) {
    DeadlineQueue::Get().Remove(id);
  } else {
    child->timer_id_ = id;
  }
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const ContextPtr& ctx, Duration d) { return !ctx->WaitFor(d); }

const ContextPtr& OrBackground(const ContextPtr& ctx) {
  static const ContextPtr background = Context::Background();
  return ctx ? ctx : background;
}

}  // namespace vantor::base
