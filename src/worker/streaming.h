#pragma once

// Streamed tasks on Ollama: chat and text completion, each on the skeleton of
// relay.h (provider thread with its relay, the engine's chunk writer, the
// handler).
//
// The provider thread reads Ollama's line stream and hands each line to the
// relay, which turns each line that carries text into a chunk holding the
// whole text so far and, after the done line, repeats the whole text as a
// final chunk.
// The two differ in how the result reaches the engine:
//
//   chat        the relay hands the result object to the handler through a
//               final-result queue (capacity 1); the handler returns it.
//   completion  the relay submits the result object itself (response time 0);
//               the handler returns an empty object, which the core submits as
//               the task's outcome after the end of the stream.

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
