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
// kLibcurlAndGrpc adds what the protocol makes the node send the engine per
// task, on a stream of gRPC's synchronous API (see FloorEngineStream in
// floor.cpp): "pending" and "processing" after the first listing, the chat's
// answer as the result after the chat. What the engine sends (the task) is
// not part of it.
enum class FloorClient { kLibcurl, kNodeClient, kLibcurlAndGrpc };

// The engine the gRPC floors write to.
struct FloorEngine {
  std::string addr;  // host:port of its gRPC service
  std::string authToken;
};

// Runs `tasks` tasks' exchanges against the Ollama API at `baseURL` for
// `model` from `threads` threads; `engine` only for kLibcurlAndGrpc.
FloorResult RunHttpFloor(FloorClient client, const std::string& baseURL, const std::string& model,
                         int tasks, int threads, const FloorEngine& engine = {});

// The part of a streamed answer's cost that the two libraries the node is
// built on make unavoidable: `streams` streamed Ollama chats of `model` from
// the simulator at `baseURL`, `inFlight` at a time, read with libcurl; for
// every line, the token's text is added to the answer so far, which goes to
// the engine at `engineAddr` as a result chunk on one ClientStream (gRPC's
// synchronous API, one Write per chunk under a lock, and a thread waiting in
// Read, as any node needs for its tasks); a done chunk after each answer. No
// JSON reader, relay, queue or log.
//
// Who reads: a thread per stream, each with libcurl's easy interface (the
// node's way), or one thread for all streams with libcurl's multi interface,
// which handles in one wake-up every token that arrived meanwhile.
enum class StreamFloorReader { kThreadPerStream, kOneThread };
struct StreamFloorResult : FloorResult {
  long chunks = 0;  // chunks written
};
StreamFloorResult RunStreamFloor(StreamFloorReader reader, const std::string& baseURL,
                                 const std::string& model, const FloorEngine& engine, int streams,
                                 int tokens, int inFlight);

}  // namespace vantor::bench
