#pragma once

// Streamed tasks on Ollama: chat and text completion.
//
// A streamed task runs as four activities linked by bounded queues:
//
//   provider task --answers(10)--> relay --chunks(10)--> engine chunk sender
//        |                           |                         |
//        +--errors(1)--------------->+                         +--done(1)--> handler
//                                    +--final result(1, chat)-------------> handler
//
// The provider task reads Ollama's line stream into the answer queue; the relay
// turns each answer into a chunk holding the whole text so far (not only what
// the answer added) and repeats the whole text as a final chunk; the engine
// client's chunk sender forwards the chunks, tells the engine that the output
// is finished and puts one flag on the done queue. The handler waits for that
// flag (or the task's cancellation) and then produces the task's outcome:
//
//   chat        the relay hands the result object to the handler through the
//               final-result queue; the handler returns it.
//   completion  the relay submits the result object itself (response time 0);
//               the handler returns an empty object, which the core submits as
//               the task's outcome after the end of the stream.
//
// Both functions run on the caller's thread (the task's handler thread) and
// start the provider task and the relay as threads of their own, under a
// child context of `ctx`. They never leave those threads running: on every
// way out, the child context is cancelled (which releases a provider waiting
// on the network or on a full answer queue, and a relay waiting for an answer
// or for room on the chunk queue) and both threads are joined. The chunk
// sender belongs to the engine client; it ends once the relay has closed the
// chunk queue, which the relay does on every exit.

#include <chrono>
#include <string>

#include "asyncworker/contracts.h"
#include "base/context.h"
#include "base/duration.h"
#include "providers/ollama/client.h"
#include "providers/ollama/types.h"
#include "taskengineclient/engine_client.h"

namespace vantor::worker {

// Waits of the streamed paths. Production uses these values; tests shorten them.
// How long the chat handler waits for the relay's result after the done flag.
inline constexpr base::Duration kFinalResultWait = std::chrono::seconds(5);
// Completion relay: pause between the final chunk and submitting the result,
// and between submitting it and closing the chunk queue.
inline constexpr base::Duration kCompletionSubmitPause = std::chrono::milliseconds(100);
inline constexpr base::Duration kCompletionClosePause = std::chrono::milliseconds(300);

struct StreamTimings {
  base::Duration finalResultWait = kFinalResultWait;
  base::Duration completionSubmitPause = kCompletionSubmitPause;
  base::Duration completionClosePause = kCompletionClosePause;
};

// Streamed Ollama chat, from the making of the queues to the task's outcome.
// `request` carries the model (prefix removed), the messages, the think value
// and the options; streaming is asked for whatever its Stream says. Returns the
// result object ("content", "output", "prompt_eval_count", "eval_count" and,
// when there was any, "thinking"), an empty object when no result came, or an
// error message.
asyncworker::DispatchResult StreamOllamaChat(const base::ContextPtr& ctx, const std::string& taskID,
                                             taskengineclient::EngineClient& engine,
                                             const providers::ollama::Client& ollama,
                                             providers::ollama::ChatRequest request,
                                             const StreamTimings& timings = {});

// Streamed Ollama text completion. The relay submits the result object
// ("response", "content", "text", "output", "prompt_eval_count", "eval_count")
// itself; the handler returns an empty object, or an error message.
asyncworker::DispatchResult StreamOllamaCompletion(const base::ContextPtr& ctx,
                                                   const std::string& taskID,
                                                   taskengineclient::EngineClient& engine,
                                                   const providers::ollama::Client& ollama,
                                                   providers::ollama::CompletionRequest request,
                                                   const StreamTimings& timings = {});

}  // namespace vantor::worker
