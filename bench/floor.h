#pragma once

// The part of a non-streamed task's cost that the protocol itself makes
// unavoidable on the back-end side: the three HTTP exchanges the node makes
// per Ollama chat (two model listings and the chat, each on a new
// connection), made from plain threads with nothing else of the node around
// them: by libcurl alone, whose CPU per task is what any libcurl client pays
// for the same traffic, or by the node's HTTP client.

#include <string>

namespace vantor::bench {

struct FloorResult {
  double cpuSeconds = 0;   // the process CPU, user and system
  double wallSeconds = 0;  // from the first exchange to the last
  int failed = 0;
  std::string firstFailure;
};

// Who makes the exchanges: libcurl's easy interface, one handle per thread,
// or the node's own HTTP client as its Ollama client uses it (no client
// time-out, a context per task, the model listings bounded through a child
// context, no kept-alive connections), which shows what the node's layer
// over libcurl costs.
enum class FloorClient { kLibcurl, kNodeClient };

// Runs `tasks` tasks' exchanges against the Ollama API at `baseURL` for
// `model` from `threads` threads.
FloorResult RunHttpFloor(FloorClient client, const std::string& baseURL, const std::string& model,
                         int tasks, int threads);

}  // namespace vantor::bench
