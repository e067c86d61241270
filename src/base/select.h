#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/timer.h"
#include "base/waker.h"

namespace vantor::base {

// Waits for the first of several events: values (or the close) on channels, the
// end of contexts, timers, tickers and plain deadlines. Build one per wait:
//
//   Select()
//       .Recv(tasks, [&](std::optional<Task> t) { ... })   // none: closed
//       .Done(ctx, [&] { ... })
//       .After(10s, [&] { ... })
//       .Wait();
//
// Exactly one ready case is taken and its handler runs on the waiting thread.
// When several are ready, which one is taken is unspecified (the order of the
// checks rotates so that no case starves). A case that is not taken loses
// nothing: a channel value is only removed by the case that handles it.
class Select {
 public:
  template <class T>
  Select& Recv(const ChannelPtr<T>& ch, std::function<void(std::optional<T>)> fn) {
    Case c;
    c.try_take = [ch, fn = std::move(fn)]() -> Action {
      auto r = ch->TryRecv();
      if (r.state == RecvState::kEmpty) return nullptr;
      return [&fn, v = std::move(r.value)]() mutable {
        if (fn) fn(std::move(v));
      };
    };
    c.subscribe = [ch](const std::shared_ptr<Waker>& w) { ch->Subscribe(w); };
    c.unsubscribe = [ch](const std::shared_ptr<Waker>& w) { ch->Unsubscribe(w); };
    cases_.push_back(std::move(c));
    return *this;
  }

  Select& Done(const ContextPtr& ctx, std::function<void()> fn);
  Select& Timer(base::Timer& timer, std::function<void()> fn);
  Select& Tick(Ticker& ticker, std::function<void()> fn);
  Select& At(TimePoint deadline, std::function<void()> fn);
  Select& After(Duration d, std::function<void()> fn);

  // Blocks until a case fires; returns its index (in the order added).
  size_t Wait();
  // Fires a ready case if there is one, without waiting.
  std::optional<size_t> Poll();

 private:
  // What a ready case does once taken: its handler, bound to what it took.
  using Action = std::function<void()>;
  // The case of a timer or a ticker.
  Select& alarm(Alarm& source, std::function<void()> fn);
  struct Case {
    std::function<Action()> try_take;  // takes the event if ready
    std::function<void(const std::shared_ptr<Waker>&)> subscribe;
    std::function<void(const std::shared_ptr<Waker>&)> unsubscribe;
    std::function<std::optional<TimePoint>()> deadline;
  };

  std::optional<std::pair<size_t, Action>> Take();

  std::vector<Case> cases_;
};

}  // namespace vantor::base
