#pragma once

#include <algorithm>

#include "base/duration.h"

namespace vantor::asyncworker {

// The wait after attempt `attempt` (1, 2, ...) of a doubling back-off:
// base × 2^(attempt−1), but never more than `cap`.
inline base::Duration DoublingWait(base::Duration base, base::Duration cap, int attempt) {
  base::Duration wait = base;
  for (int k = 1; k < attempt && wait < cap; ++k) wait *= 2;
  return std::min(wait, cap);
}

}  // namespace vantor::asyncworker
