#include "base/select.h"

#include <atomic>

namespace vantor::base {

Select& Select::Done(const ContextPtr& ctx, std::function<void()> fn) {
  auto callback_id = std::make_shared<uint64_t>(0);
  Case c;
  c.try_take = [ctx, fn = std::move(fn)]() -> Action {
    if (!ctx->Done()) return nullptr;
    return fn ? fn : Action([] {});
  };
  c.subscribe = [ctx, callback_id](const std::shared_ptr<Waker>& w) {
    std::weak_ptr<Waker> weak = w;
    *callback_id = ctx->OnDone([weak] {
      if (auto s = weak.lock()) s->Notify();
    });
  };
  c.unsubscribe = [ctx, callback_id](const std::shared_ptr<Waker>&) {
    ctx->RemoveCallback(*callback_id);
  };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::Timer(base::Timer& timer, std::function<void()> fn) {
  return alarm(timer, std::move(fn));
}

Select& Select::Tick(Ticker& ticker, std::function<void()> fn) {
  return alarm(ticker, std::move(fn));
}

Select& Select::alarm(Alarm& source, std::function<void()> fn) {
  Case c;
  c.try_take = [&source, fn = std::move(fn)]() -> Action {
    if (!source.TryFire()) return nullptr;
    return fn ? fn : Action([] {});
  };
  c.subscribe = [&source](const std::shared_ptr<Waker>& w) { source.Subscribe(w); };
  c.unsubscribe = [&source](const std::shared_ptr<Waker>& w) { source.Unsubscribe(w); };
  c.deadline = [&source] { return source.NextDeadline(); };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::At(TimePoint deadline, std::function<void()> fn) {
  Case c;
  c.try_take = [deadline, fn = std::move(fn)]() -> Action {
    if (Clock::now() < deadline) return nullptr;
    return fn ? fn : Action([] {});
  };
  c.deadline = [deadline] { return std::optional<TimePoint>(deadline); };
  cases_.push_back(std::move(c));
  return *this;
}

Select& Select::After(Duration d, std::function<void()> fn) {
  return At(Clock::now() + d, std::move(fn));
}

std::optional<std::pair<size_t, Select::Action>> Select::Take() {
  static std::atomic<size_t> rotation{0};
  const size_t n = cases_.size();
  if (n == 0) return std::nullopt;
  const size_t start = rotation.fetch_add(1, std::memory_order_relaxed) % n;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    if (Action action = cases_[i].try_take()) return std::make_pair(i, std::move(action));
  }
  return std::nullopt;
}

std::optional<size_t> Select::Poll() {
  auto taken = Take();
  if (!taken) return std::nullopt;
  if (taken->second) taken->second();
  return taken->first;
}

size_t Select::Wait() {
  auto taken = Take();
  if (!taken) {
    auto waker = std::make_shared<Waker>();
    for (auto& c : cases_) {
      if (c.subscribe) c.subscribe(waker);
    }
    for (;;) {
      // Checked after subscribing, so that an event between the first check and
      // the subscription is not missed.
      taken = Take();
      if (taken) break;
      std::optional<TimePoint> earliest;
      for (auto& c : cases_) {
        if (!c.deadline) continue;
        auto d = c.deadline();
        if (d && (!earliest || *d < *earliest)) earliest = d;
      }
      waker->WaitUntil(earliest);
    }
    for (auto& c : cases_) {
      if (c.unsubscribe) c.unsubscribe(waker);
    }
  }
  if (taken->second) taken->second();
  return taken->first;
}

}  // namespace vantor::base
