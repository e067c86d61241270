#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/waker.h"

namespace vantor::base {

// What a non-blocking receive found.
enum class RecvState { kValue, kEmpty, kClosed };

// What SendOrReplaceNewest did with a value.
enum class Offered { kQueued, kReplaced, kClosed };

template <class T>
struct RecvResult {
  RecvState state;
  std::optional<T> value;  // set exactly when state == kValue
};

// Where a producer puts its values one by one, waiting for the consumer as
// long as `ctx` (if given) lasts; false: the consumer takes no more. A Channel
// is one; a consumer that takes each value on the producer's own thread is
// another, and saves a thread switch per value.
template <class T>
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Send(T value, const ContextPtr& ctx = nullptr) = 0;
};

template <class T>
using SinkPtr = std::shared_ptr<Sink<T>>;

// A bounded queue between threads, closable by its writer. Receivers can tell a
// value from "closed and empty"; values still queued at close are delivered.
// Shared between threads through std::shared_ptr (see MakeChannel).
template <class T>
class Channel final : public Sink<T> {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }
  size_t Len() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Offers a value without waiting; returns whether it was taken. A closed
  // channel takes nothing.
  bool TrySend(T value) {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
      NotifyOneReceiverLocked();
      hook = onQueued_;
    }
    if (hook) (*hook)();
    return true;
  }

  // Queues the value without waiting. When the channel is full the value
  // takes the place of the newest one queued, which is dropped: for values
  // that each supersede the ones before, a writer that must not wait still
  // has its last value delivered, after everything older that was kept.
  Offered SendOrReplaceNewest(T value) {
    Offered offered = Offered::kQueued;
    Hook hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Offered::kClosed;
      if (items_.size() < capacity_) {
        items_.push_back(std::move(value));
        NotifyOneReceiverLocked();
      } else {
        items_.back() = std::move(value);
        offered = Offered::kReplaced;
      }
      hook = onQueued_;
    }
    if (hook) (*hook)();
    return offered;
  }

  // Waits for room and queues the value. Returns false, without queuing, when
  // the channel is closed or `ctx` (if given) ends first.
  bool Send(T value, const ContextPtr& ctx = nullptr) override {
    auto waker = std::make_shared<Waker>();
    uint64_t ctx_cb = 0;
    bool subscribed = false;
    bool sent = false;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) break;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          sent = true;
          break;
        }
        if (!subscribed) send_waiters_.push_back(waker);
      }
      if (!subscribed) {
        subscribed = true;
        if (ctx) {
          std::weak_ptr<Waker> weak = waker;
          ctx_cb = ctx->OnDone([weak] {
            if (auto w = weak.lock()) w->Notify();
          });
        }
        continue;  // re-check after subscribing so that no wake-up is missed
      }
      if (ctx && ctx->Done()) break;
      waker->WaitUntil(std::nullopt);
    }
    if (subscribed) Unsubscribe(send_waiters_, waker);
    if (ctx_cb != 0) ctx->RemoveCallback(ctx_cb);
    if (sent) {
      Hook hook;
      {
        std::lock_guard lock(mu_);
        NotifyOneReceiverLocked();
        hook = onQueued_;
      }
      if (hook) (*hook)();
    }
    return sent;
  }

  // Takes a value if one is queued, without waiting.
  RecvResult<T> TryRecv() {
    RecvResult<T> result{RecvState::kEmpty, std::nullopt};
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        result = {RecvState::kValue, std::move(items_.front())};
        items_.pop_front();
      } else if (closed_) {
        result.state = RecvState::kClosed;
      }
    }
    if (result.state == RecvState::kValue) NotifyAll(send_waiters_);
    return result;
  }

  // Waits for a value; none means the channel is closed and empty.
  std::optional<T> Recv() { return RecvUntil(std::nullopt).value; }

  // Waits for a value until `deadline`; kEmpty means the deadline passed.
  RecvResult<T> RecvUntil(std::optional<TimePoint> deadline) {
    auto waker = std::make_shared<Waker>();
    bool subscribed = false;
    RecvResult<T> result{RecvState::kEmpty, std::nullopt};
    for (;;) {
      result = TryRecv();
      if (result.state != RecvState::kEmpty) break;
      if (!subscribed) {
        Subscribe(waker);
        subscribed = true;
        continue;
      }
      if (deadline && Clock::now() >= *deadline) break;
      waker->WaitUntil(deadline);
    }
    if (subscribed) Unsubscribe(waker);
    return result;
  }
  RecvResult<T> RecvFor(Duration timeout) { return RecvUntil(Clock::now() + timeout); }

  // Closes the channel: no more values are taken; receivers drain what is queued
  // and then see kClosed. Closing twice is harmless.
  void Close() {
    Hook hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      hook = onQueued_;
    }
    NotifyAll(recv_waiters_);
    NotifyAll(send_waiters_);
    if (hook) (*hook)();
  }

  // A receiver that takes values on the sender's own thread: `hook` runs on
  // the thread that queued a value (or replaced the newest) or closed the
  // channel, right after it did, outside the channel's lock, so it may take
  // the value there and spare a thread switch per value. Values queued before
  // the hook is set do not run it. None removes it; a hook running on another
  // thread meanwhile still finishes.
  void OnQueued(std::function<void()> hook) {
    Hook h = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(mu_);
    onQueued_ = std::move(h);
  }

  // Wake-ups for waiters on "a value or the close is there to be received".
  // A value wakes one waiter, not all of them: with many receivers waiting
  // (every worker of a node waits for the next task) waking all for each
  // value would cost a thread switch per receiver. A woken waiter that leaves
  // without the value (it took another case of its Select) hands the wake-up
  // on when it unsubscribes, so a queued value always has a waiter on its way.
  // Close wakes every waiter.
  void Subscribe(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu_);
    recv_waiters_.push_back(w);
  }
  void Unsubscribe(const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu_);
    EraseLocked(recv_waiters_, w);
    if (!items_.empty()) NotifyOneReceiverLocked();
  }

 private:
  using Hook = std::shared_ptr<const std::function<void()>>;

  // Wakes the first receiver without a pending wake-up; when every one has
  // one, they are all going to look already. The caller holds mu_ (wakers
  // never call back into a channel, so the order of the locks is fixed).
  void NotifyOneReceiverLocked() {
    for (auto& w : recv_waiters_) {
      if (w->NotifyIfIdle()) return;
    }
  }

  void NotifyAll(std::vector<std::shared_ptr<Waker>>& list) {
    std::vector<std::shared_ptr<Waker>> copy;
    {
      std::lock_guard lock(mu_);
      if (list.empty()) return;
      copy = list;
    }
    for (auto& w : copy) w->Notify();
  }
  void Unsubscribe(std::vector<std::shared_ptr<Waker>>& list, const std::shared_ptr<Waker>& w) {
    std::lock_guard lock(mu_);
    EraseLocked(list, w);
  }
  // The caller holds mu_.
  static void EraseLocked(std::vector<std::shared_ptr<Waker>>& list,
                          const std::shared_ptr<Waker>& w) {
    if (auto it = std::find(list.begin(), list.end(), w); it != list.end()) list.erase(it);
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waker>> recv_waiters_;
  std::vector<std::shared_ptr<Waker>> send_waiters_;
  Hook onQueued_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace vantor::base
