#pragma once

// Runs a function when the scope that holds the guard is left, however it is
// left (return, exception):
//
//   const base::ScopeExit closing([&] { LogDebugf("closing {}", id); });

#include <utility>

namespace vantor::base {

template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace vantor::base
