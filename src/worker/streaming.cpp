#include "worker/streaming.h"

#include <functional>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/select.h"
#include "worker/relay.h"

namespace vantor::worker {

using asyncworker::DispatchResult;
using base::ChannelPtr;
using base::ContextPtr;
using base::JSON;
using base::Logf;
using providers::ollama::ChatResponse;
using providers::ollama::CompletionResponse;

namespace {

// Names of the threads of a streamed task, as shown by debuggers and in /proc.
constexpr const char* kProviderThreadName = "ollama-reader";
constexpr const char* kRelayThreadName = "ollama-relay";

// Runs `fn` when the scope is left.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// ---- chat -------------------------------------------------------------------

JSON chatResult(const std::string& content, const std::string& thinking,
                const ChatResponse& counted) {
  JSON result = JSON::object();
  result["content"] = content;
  result["output"] = content;
  result["prompt_eval_count"] = counted.PromptEvalCount;
  result["eval_count"] = counted.EvalCount;
  if (!thinking.empty()) result["thinking"] = thinking;
  return result;
}

// The whole text so far: the thinking framed by <think> tags, then the content.
std::string chatChunk(const std::string& content, const std::string& thinking) {
  if (thinking.empty()) return content;
  return "<think>" + thinking + "</think>" + content;
}

// After the done line: the whole text once more as the final chunk, then the
// result object with the done line's counts.
void finishChat(Relay<ChatResponse>& relay, const std::string& content, const std::string& thinking,
                const ChatResponse& done, const ChannelPtr<std::optional<JSON>>& finalResult) {
  const std::string& taskID = relay.TaskID();
  if (std::string text = chatChunk(content, thinking); !text.empty()) {
    if (!relay.SendChunk(std::move(text))) {
      Logf("Context cancelled while sending final chunk for task {}", taskID);
      finalResult->TrySend(std::nullopt);
      return;
    }
    Logf("Sent final accumulated content for task {} (content: {}, thinking: {})", taskID,
         content.size(), thinking.size());
  }
  finalResult->TrySend(chatResult(content, thinking, done));
  Logf("Done chunk received for task {}, closing contentChunks channel", taskID);
}

void relayChat(Relay<ChatResponse>& relay, const ChannelPtr<std::optional<JSON>>& finalResult) {
  using Kind = Relay<ChatResponse>::Kind;
  const std::string& taskID = relay.TaskID();
  std::string content;
  std::string thinking;
  std::optional<ChatResponse> last;
  int count = 0;
  const OnExit closing{[&] {
    Logf("Closing contentChunks channel for task {} (accumulated content length: {})", taskID,
         content.size());
  }};

  for (;;) {
    auto ev = relay.Next();
    switch (ev.kind) {
      case Kind::kError:
        Logf("Error in Ollama streaming for task {}: {}", taskID, *ev.err);
        finalResult->TrySend(std::nullopt);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task {}", taskID);
        finalResult->TrySend(std::nullopt);
        return;
      case Kind::kEnd: {
        Logf("Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars)",
             taskID, count, content.size());
        std::optional<JSON> result;
        if (!content.empty()) result = chatResult(content, thinking, *last);
        finalResult->TrySend(std::move(result));
        return;
      }
      case Kind::kAnswer:
        break;
    }

    last = std::move(ev.answer);
    const auto& message = last->Message;
    thinking += message.Thinking;
    content += message.Content;
    ++count;
    if (!message.Content.empty() || !message.Thinking.empty()) {
      if (!relay.SendChunk(chatChunk(content, thinking))) {
        Logf("Context cancelled while sending chunk {} for task {}", count, taskID);
        return;
      }
      Logf("Sent accumulated chunk {} for task {} (content: {}, thinking: {})", count, taskID,
           content.size(), thinking.size());
    }
    if (last->Done) break;
  }
  finishChat(relay, content, thinking, *last, finalResult);
}

// The relay's result after the done flag. The relay puts it before it closes
// the chunk queue, so it is normally here already; it can be late only when
// the chunk sender stopped early (a failed send).
DispatchResult awaitChatResult(const ContextPtr& ctx, const std::string& taskID,
                               const ChannelPtr<std::optional<JSON>>& finalResult,
                               base::Duration wait) {
  std::optional<JSON> result;
  base::Select()
      .Recv<std::optional<JSON>>(finalResult,
                                 [&](std::optional<std::optional<JSON>> v) {
                                   if (v) result = std::move(*v);
                                 })
      .After(wait, [&] { Logf("No final result received for task {}, returning empty", taskID); })
      // Design decision: a cancelled task does not sit out the wait.
      .Done(ctx, [] {})
      .Wait();
  if (result) return DispatchResult{std::move(*result), std::nullopt};
  return DispatchResult{JSON::object(), std::nullopt};
}

// ---- completion ---------------------------------------------------------------

JSON completionResult(const std::string& text, const CompletionResponse& counted) {
  JSON result = JSON::object();
  result["response"] = text;
  result["content"] = text;
  result["text"] = text;
  result["output"] = text;
  result["prompt_eval_count"] = counted.PromptEvalCount;
  result["eval_count"] = counted.EvalCount;
  return result;
}

// After the done line: the whole text once more as the final chunk, then the
// result with the done line's counts, submitted between the two pauses that
// let the engine take in the final chunk first and the result before the end
// of the stream.
void finishCompletion(Relay<CompletionResponse>& relay, taskengineclient::EngineClient& engine,
                      const StreamTimings& timings, const std::string& text,
                      const CompletionResponse& done) {
  const std::string& taskID = relay.TaskID();
  if (!text.empty()) {
    if (!relay.SendChunk(text)) {
      Logf("Context cancelled while sending final chunk for task {}", taskID);
      return;
    }
    Logf("Sent final accumulated content for task {} (total: {})", taskID, text.size());
  }
  // Design decision: a task cancelled meanwhile submits nothing from here.
  if (!base::SleepFor(relay.Context(), timings.completionSubmitPause)) {
    Logf("Context cancelled before submitting final result for task {}", taskID);
    return;
  }
  const JSON result = completionResult(text, done);
  if (auto encoded = base::MarshalJSON(result)) {
    Logf("Submitting final result for task {} with tokens: {}", taskID, *encoded);
  }
  if (auto submitted = engine.SubmitResult(taskID, result, std::nullopt, /*responseTimeMs=*/0);
      !submitted) {
    Logf("Failed to submit final result with tokens: {}", submitted.error());
  } else {
    Logf("Successfully submitted final result for task {} with tokens (prompt: {}, eval: {})",
         taskID, done.PromptEvalCount, done.EvalCount);
  }
  // The result goes out before the end of the stream; a cancellation only
  // shortens the wait.
  base::SleepFor(relay.Context(), timings.completionClosePause);
  Logf("Done chunk received for task {}, closing contentChunks channel", taskID);
}

void relayCompletion(Relay<CompletionResponse>& relay, taskengineclient::EngineClient& engine,
                     const StreamTimings& timings) {
  using Kind = Relay<CompletionResponse>::Kind;
  const std::string& taskID = relay.TaskID();
  std::string text;
  std::optional<CompletionResponse> last;
  int count = 0;
  const OnExit closing{[&] {
    Logf("Closing contentChunks channel for task {} (accumulated content length: {})", taskID,
         text.size());
  }};

  for (;;) {
    auto ev = relay.Next();
    switch (ev.kind) {
      case Kind::kError:
        Logf("Error in Ollama streaming for task {}: {}", taskID, *ev.err);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task {}", taskID);
        return;
      case Kind::kEnd:
        Logf(
            "Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars, "
            "lastDone: {})",
            taskID, count, text.size(), last ? last->Done : false);
        if (!text.empty()) {
          auto submitted = engine.SubmitResult(taskID, completionResult(text, *last), std::nullopt,
                                               /*responseTimeMs=*/0);
          if (!submitted) Logf("Failed to submit final result: {}", submitted.error());
        }
        return;
      case Kind::kAnswer:
        break;
    }

    last = std::move(ev.answer);
    ++count;
    if (const std::string& delta = last->Response; !delta.empty()) {
      text += delta;
      if (!relay.SendChunk(text)) {
        Logf("Context cancelled while sending chunk {} for task {}", count, taskID);
        return;
      }
      Logf("Sent accumulated content chunk {} for task {} (delta: {}, total: {})", count, taskID,
           delta.size(), text.size());
    }
    if (last->Done) break;
  }
  finishCompletion(relay, engine, timings, text, *last);
}

}  // namespace

DispatchResult StreamOllamaChat(const ContextPtr& taskCtx, const std::string& taskID,
                                taskengineclient::EngineClient& engine,
                                const providers::ollama::Client& ollama,
                                providers::ollama::ChatRequest request,
                                const StreamTimings& timings) {
  const ContextPtr& ctx = base::OrBackground(taskCtx);
  auto finalResult = base::MakeChannel<std::optional<JSON>>(1);
  return RunStream<ChatResponse>(
      ctx, taskID, engine,
      {.providerThread = kProviderThreadName,
       .relayThread = kRelayThreadName,
       .provide =
           [&ollama, request = std::move(request)](
               const ContextPtr& streamCtx, const ChannelPtr<ChatResponse>& answers) mutable {
             return ollama.ChatStream(streamCtx, std::move(request), answers);
           },
       .relay = [finalResult](Relay<ChatResponse>& relay) { relayChat(relay, finalResult); },
       .providerFailure = "ollama chat streaming failed",
       .finish =
           [&] { return awaitChatResult(ctx, taskID, finalResult, timings.finalResultWait); }});
}

DispatchResult StreamOllamaCompletion(const ContextPtr& taskCtx, const std::string& taskID,
                                      taskengineclient::EngineClient& engine,
                                      const providers::ollama::Client& ollama,
                                      providers::ollama::CompletionRequest request,
                                      const StreamTimings& timings) {
  return RunStream<CompletionResponse>(
      taskCtx, taskID, engine,
      {.providerThread = kProviderThreadName,
       .relayThread = kRelayThreadName,
       .provide =
           [&ollama, request = std::move(request)](
               const ContextPtr& streamCtx, const ChannelPtr<CompletionResponse>& answers) mutable {
             return ollama.GenerateStream(streamCtx, std::move(request), answers);
           },
       .relay = [&engine, timings](
                    Relay<CompletionResponse>& relay) { relayCompletion(relay, engine, timings); },
       .providerFailure = "ollama generate streaming failed"});
}

}  // namespace vantor::worker
