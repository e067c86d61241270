#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"

namespace vantor::devengine {

// The waits of the engine. The defaults suit people and the benchmark; tests
// shorten them.
struct Timings {
  // How long a request waits for a node with a free place before it is
  // answered "no node available".
  base::Duration queueTimeout = std::chrono::seconds(30);
  // How long a task handed to a node may take before the engine gives up on
  // it (the task then turns "failed", which makes the node stop it).
  base::Duration taskTimeout = std::chrono::minutes(5);
  // A streamed answer with nothing new to send writes an SSE comment after
  // this long, so that a client that went away is noticed by a failed write.
  base::Duration probeInterval = std::chrono::seconds(1);
  // A streamed request waits this long for the task's first event before it
  // commits to a 200 event stream, so that early failures get their status.
  base::Duration headWait = std::chrono::seconds(1);
  // After the result of a streamed task, how long the end of its chunk stream
  // may still take before the answer is finished without it.
  base::Duration streamEndGrace = std::chrono::seconds(3);
  // A node registered over REST counts as gone after this long without a
  // heartbeat.
  base::Duration pullNodeTTL = std::chrono::seconds(90);
  // Upper bound on the wait of one REST task poll.
  base::Duration maxPullWait = std::chrono::seconds(30);
  // An idle HTTP connection is closed after this long (whole seconds); stopping
  // the engine waits at most this long for idle connections.
  base::Duration keepAlive = std::chrono::seconds(2);
  // Finished tasks stay visible to GetTask this long (and at most
  // maxRetainedTasks of them).
  base::Duration retention = std::chrono::minutes(10);
  size_t maxRetainedTasks = 100000;
};

struct Settings {
  // "host:port"; port 0 picks a free port.
  std::string grpcAddress = "127.0.0.1:9091";
  std::string httpAddress = "127.0.0.1:8081";
  // The token workers must present (gRPC metadata "authorization: Bearer
  // <token>", the auth_token of registrations, REST "Authorization" headers).
  // Empty: not checked.
  std::string authToken;
  // PEM files of the gRPC service's TLS: its certificate chain and key (both
  // or neither; neither: plaintext), and the authorities that sign client
  // certificates (set: every worker must show one they signed).
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCA;
  // Sent with every heartbeat answer when set.
  std::optional<int32_t> parallelWorkersOverride;
  // Threads answering HTTP connections (each open connection holds one).
  int httpThreads = 128;
  // One log line per finished task.
  bool logTasks = true;
  Timings timings;
};

// Whether an "authorization" value carries the expected token. An empty
// expected token accepts anything.
bool BearerMatches(std::string_view expected, std::string_view headerValue);

}  // namespace vantor::devengine
