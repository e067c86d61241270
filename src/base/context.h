#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "base/waker.h"

namespace vantor::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// A cancellation token: ended once, by its cancel function, by its parent ending,
// or by its deadline passing. Any number of threads may watch it: by asking
// Done()/Err(), by blocking in Wait(), by registering a callback, or through a
// Select. Contexts form a tree; ending a parent ends all its children.
class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never ends, has no deadline.
  static ContextPtr Background();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once the context has ended.
  bool Done() const;
  // "context canceled" or "context deadline exceeded" once ended; none before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors, if any.
  std::optional<TimePoint> Deadline() const;

  // Runs `fn` once when the context ends; at once, on this thread, when it has
  // already ended (then the returned id is 0). Callbacks run on the thread that
  // ends the context and must not block.
  uint64_t OnDone(std::function<void()> fn);
  // Unregisters a callback. If that callback is running on another thread at
  // this moment, waits for it to finish, so that whatever it references may be
  // released afterwards. Returns whether the callback was removed before running.
  bool RemoveCallback(uint64_t id);

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or `timeout` passes; returns whether it ended.
  bool WaitFor(Duration timeout) const;

 private:
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                        TimePoint deadline);
  struct Private {};

 public:
  Context(Private, bool cancellable) : cancellable_(cancellable) {}

 private:
  void End(const Error& err);
  void Detach();

  const bool cancellable_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error> err_;
  std::optional<TimePoint> deadline_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // While End runs the callbacks one by one: those not yet started. Removing
  // one of them still keeps it from running.
  std::map<uint64_t, std::function<void()>> ending_;
  uint64_t next_id_ = 1;
  uint64_t running_id_ = 0;
  std::thread::id running_thread_;

  // Link to the parent (callback id there) and to the deadline timer.
  ContextPtr parent_;
  uint64_t parent_callback_ = 0;
  uint64_t timer_id_ = 0;
};

// A child context that ends when `cancel` is called or `parent` ends.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child context that also ends, with "context deadline exceeded", at `deadline`.
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

// Sleeps for `d` unless `ctx` ends first. Returns true when the full time passed.
bool SleepFor(const ContextPtr& ctx, Duration d);

// `ctx`, or the background context when `ctx` is null: for operations whose
// callers may leave the context out.
const ContextPtr& OrBackground(const ContextPtr& ctx);

}  // namespace vantor::base
