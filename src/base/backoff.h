#pragma once

// The waits between attempts of every retry loop of the node: each wait
// doubles the one before it, starting from `first`; a wait that reaches
// `threshold` is followed by `cap`; no wait is longer than `cap`.
//
//   Backoff{.first = 1s, .cap = 30s}.Wait(n)                  1s 2s 4s 8s 16s 30s 30s ...
//   Backoff{.first = 2s, .cap = 60s, .threshold = 30s}.Wait(n) 2s 4s 8s 16s 32s 60s ...

#include <algorithm>

#include "base/duration.h"

namespace vantor::base {

struct Backoff {
  Duration first;
  Duration cap = Duration::max();
  Duration threshold = Duration::max();  // max: the cap alone bounds the waits

  // The wait after attempt `attempt` (1, 2, ...).
  Duration Wait(int attempt) const {
    Duration wait = first;
    for (int k = 1; k < attempt && wait < cap; ++k) {
      wait = wait >= threshold || wait > cap / 2 ? cap : wait * 2;
    }
    return std::min(wait, cap);
  }
};

}  // namespace vantor::base
