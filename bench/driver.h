#pragma once

// Sends many HTTP requests with a fixed number in flight from one thread, on
// libcurl's multi interface, and notes when each started and ended (and, for
// streamed answers, when each piece of text arrived).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/measure.h"

namespace vantor::bench {

inline constexpr size_t kBodyEnds = 512;

// Upper bound on one exchange; a stalled one fails instead of hanging the run.
inline constexpr std::chrono::milliseconds kExchangeTimeout{120000};

struct Exchange {
  std::string url;
  std::string body;  // POSTed as application/json
  // Set for a streamed answer whose text is followed as it arrives.
  std::optional<StreamFormat> stream;

  // Filled in by Run.
  long status = 0;
  std::string error;  // transport failure, empty when none
  size_t responseBytes = 0;
  // The first and the last bytes of the body (kBodyEnds each), for telling
  // how an answer ended.
  std::string bodyHead, bodyTail;
  std::chrono::steady_clock::time_point started, ended;
  std::optional<StreamTracker> tracker;

  bool Ok() const { return error.empty() && status == 200 && responseBytes > 0; }
  double Seconds() const { return std::chrono::duration<double>(ended - started).count(); }
};

// Runs every exchange, `inFlight` at a time, in order; returns when all have
// ended. Throws Interrupted when the benchmark is interrupted.
void Run(std::vector<Exchange>& exchanges, int inFlight);

// Microseconds since the Unix epoch (CLOCK_REALTIME, as the simulator's stamps).
int64_t WallMicros();

}  // namespace vantor::bench
