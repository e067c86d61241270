/*
 * Logs a numbered warning for each failed start-up attempt, using one process-wide atomic counter
 * so that concurrent callers never get the same number.
 */
#include "taskengineclient/start_attempts.h"

#include <atomic>

#include "base/format.h"
#include "base/log.h"

namespace vantor::taskengineclient {

void LogStartAttemptFailed(const base::Error& err, base::Duration wait) {
  static std::atomic<int> attempts{0};
  base::LogWarnf("Task engine not reachable (start-up attempt {}): {}; trying again in {}",
                 ++attempts, err, wait);
}

}  // namespace vantor::taskengineclient
