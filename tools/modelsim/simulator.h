#pragma once

// vantor-model-sim's server: a model server on 127.0.0.1 that speaks Ollama's
// native interface, the OpenAI-compatible interface and Zelvo's native
// interface on one port (see ollama_api.h, openai_api.h and zelvo_api.h for
// the shapes), with made-up but deterministic answers:
//
//   modelsim::Simulator sim({.Port = 0, .Models = {"sim-1b"}, .TokensPerSecond = 50});
//   if (auto started = sim.Start(); !started) { ... }
//   ... sim.BaseURL() ...
//   sim.Stop();
//
// Answers. A model answers Options::AnswerTokens tokens, or as many as the
// request's own limit asks for ("num_predict", "max_tokens",
// "max_completion_tokens", "max_new_tokens"; the finish reason is then
// "length"). The text depends only on the model, the conversation and the
// length: the same request always gets the same text. A model whose name
// contains "think" reasons first (a quarter of the answer's length, at least
// one token) unless the request switches thinking off.
//
// Models. Ollama's interface knows the models of Options::Models and those
// pulled since; chat, generate and embed on any other model answer 404 as
// Ollama does. The OpenAI-compatible and Zelvo interfaces answer for any model
// name. Zelvo's requests name no model: a path prefix names it
// ("/<model>/chat", "/<model>/chat/stream"), else the model is "zelvo".
//
// Failures on request, by model name (anywhere in the name):
//   "fail-500"    status 500 with the interface's error body
//   "fail-404"    status 404 with the interface's error body
//   "fail-cut"    the connection drops after the first token (one object: half way through)
//   "fail-stall"  nothing after the first token (one object: no answer) until the
//                 client goes away or the server stops
//   "fail-error"  an error report inside a status-200 answer: after the first token
//                 in a stream, instead of the answer in one object
// Pulls and model lists are never failed.
//
// Failures at random. With Options::FailRate above 0, every answer of a model
// whose name asks for none fails with that probability, in one of five ways
// chosen alike: status 500, a cut, a stall, a line (or body) that is not JSON,
// an error report. The draws follow Options::Seed, so a run can be repeated.
//
// Pace. The first token of an answer is written TimeToFirstToken after the
// request arrived and each later token 1/TokensPerSecond after the one before
// (on a fixed schedule, so delays do not add up); an answer in one object is
// written when its last token would have been. Zero for both: no waiting at
// all.
//
// Write times. With Options::StampLog set, every streamed answer adds one JSON
// line to that file once it ends:
//   {"path":"/api/chat","model":"m","input":"<last message or prompt>",
//    "start_us":S,"token_us":[t0,t1,...],"content_len":[n0,n1,...]}
// t_i is when token i was handed to the connection and S when the request
// arrived, in microseconds since the Unix epoch (CLOCK_REALTIME); n_i is the
// length in bytes of the answer's content once token i is written (reasoning
// tokens leave it unchanged). A stream that was cut or stalled logs the tokens
// it wrote.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "modelsim/answer.h"

namespace vantor::modelsim {

using TimePoint = std::chrono::steady_clock::time_point;

// The time answers are paced by. Tests substitute a clock that they move.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() reaches `deadline`; false when Interrupt() ended it.
  virtual bool SleepUntil(TimePoint deadline) = 0;
  // Ends every sleep, now and for good.
  virtual void Interrupt() = 0;
};

// The steady clock.
std::shared_ptr<Clock> NewSteadyClock();

struct Options {
  int Port = 0;  // 0: any free port (see Port())
  std::vector<std::string> Models{};
  base::Duration TimeToFirstToken{0};
  double TokensPerSecond = 0;  // 0: no delay between tokens
  size_t AnswerTokens = 32;
  int64_t MaxModelLen = 8192;  // reported by the tokenizer
  size_t EmbeddingSize = 16;
  // Threads that serve connections; each open connection holds one (streams,
  // stalls and idle kept-alive connections included).
  size_t Threads = 128;
  std::string StampLog{};                        // file for write times; empty: none
  double FailRate = 0;                           // share of answers failed at random
  uint64_t Seed = 1;                             // of the random failures
  bool Verbose = false;                          // one log line per request
  std::shared_ptr<modelsim::Clock> PaceClock{};  // empty: the steady clock
};

// The failure that a model name asks for (see above).
Failure FailureNamed(std::string_view model);

class Simulator {
 public:
  explicit Simulator(Options options);
  // Stops.
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Listens on 127.0.0.1 and serves on threads of its own.
  base::Result<void> Start();
  // Ends every paced answer and stall, then waits for the server's threads.
  // Harmless when repeated.
  void Stop();

  // The port listened on (after Start).
  int Port() const;
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;
  // Ollama's installed models: the configured ones, then the pulled ones.
  std::vector<std::string> Models() const;

  // Answers stalled right now; waits until there are exactly `n` (false when
  // `timeout` passes first).
  size_t Stalls() const;
  // Every random failure draw so far, in order (kNone for an answer not
  // failed); empty without a failure rate.
  std::vector<Failure> Draws() const;
  bool WaitStalls(size_t n, base::Duration timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantor::modelsim
