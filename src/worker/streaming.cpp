/*
 * Runs an Ollama chat or text completion as a stream, gathering the pieces of each answer line
 * into one growing text that goes to the engine chunk by chunk. Both entry points only fill in a
 * spec for RunStream: a function that calls the Ollama client and a hooks object that holds the
 * state of this one task. The hooks' Take adds a line to that state, Chunk renders it, and
 * Finished or Ended turns it into a result. Chat passes that result back through a one-slot queue
 * on which awaitChatResult waits, while completion submits it to the engine from within the hooks.
 */
#include "worker/streaming.h"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/select.h"
#include "worker/relay.h"

namespace vantor::worker {

namespace ollama = providers::ollama;
using asyncworker::DispatchResult;
using base::ChannelPtr;
using base::ContextPtr;
using base::JSON;
using base::LogDebugf;
using base::LogWarnf;
using base::SinkPtr;

namespace {

// Names of the threads of a streamed task, as shown by debuggers and in /proc.
constexpr const char* kOllamaReaderThread = "ollama-reader";

// ---- chat -------------------------------------------------------------------

JSON chatResult(const std::string& content, const std::string& thinking,
                const ollama::ChatResponse& counted) {
  // The same text goes under both "content" and "output", so a reader of either key finds the
  // whole answer. "thinking" is left out altogether when there was none, so its absence means an
  // answer without thinking.
  JSON result = JSON::object();
  result["content"] = content;
  result["output"] = content;
  // The counts come from the one line passed in and are not summed over the stream, so the caller
  // has to pass the last line received.
  result["prompt_eval_count"] = counted.PromptEvalCount;
  result["eval_count"] = counted.EvalCount;
  if (!thinking.empty()) result["thinking"] = thinking;
  return result;
}

// Ollama's chat lines carry pieces of the content and of the thinking; the
// relay hands the result object to the handler through the final-result
// queue (none when it gave up).
class ChatHooks final : public RelayHooks<ollama::ChatResponse> {
 public:
  // The queue is shared with the handler, which reads it in awaitChatResult; both sides hold the
  // pointer, so neither depends on the other ending first.
  ChatHooks(std::string taskID, ChannelPtr<std::optional<JSON>> finalResult)
      : RelayHooks(std::move(taskID), "Ollama"), finalResult_(std::move(finalResult)) {}

  // Pieces are appended, not replaced: "Hel" followed by "lo" leaves "Hello" in content_. A done
  // line without text gives changed = false and finished = true, so it ends the answer without
  // counting as new text.
  Taken Take(ollama::ChatResponse answer, int /*count*/) override {
    // The line is stored before its message is read, because `message` below refers into last_ and
    // the argument has been moved from.
    last_ = std::move(answer);
    const auto& message = last_->Message;
    thinking_ += message.Thinking;
    content_ += message.Content;
    return {.changed = !message.Content.empty() || !message.Thinking.empty(),
            .finished = last_->Done};
  }
  // Rebuilt from both full texts on each call, so a chunk replaces the one before it and does not
  // extend it.
  std::string Chunk() const override { return ThinkFramed(content_, thinking_); }
  void ChunkSent(int count) override {
    LogDebugf("Sent accumulated chunk {} for task {} (content: {}, thinking: {})", count, TaskID(),
              content_.size(), thinking_.size());
  }
  void FinalChunkSent() override {
    LogDebugf("Sent final accumulated content for task {} (content: {}, thinking: {})", TaskID(),
              content_.size(), thinking_.size());
  }
  // Needs at least one Take before it, since last_ is dereferenced unchecked; the line that raised
  // the finished flag meets this.
  void Finished(const ContextPtr&) override {
    finalResult_->TrySend(chatResult(content_, thinking_, *last_));
    LogDebugf("Done chunk received for task {}, closing contentChunks channel", TaskID());
  }
  // Covers a stream that closed without a done line. What has arrived so far still becomes a
  // result, with the counts of the last line seen.
  void Ended(int count) override {
    LogDebugf("Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars)",
              TaskID(), count, content_.size());
    // Stays empty when no content came, even if there was thinking; awaitChatResult then returns
    // an empty object. Non-empty content proves that Take has run, which is what makes reading
    // last_ valid.
    std::optional<JSON> result;
    if (!content_.empty()) result = chatResult(content_, thinking_, *last_);
    finalResult_->TrySend(std::move(result));
  }
  // Puts an explicit "no result" in the queue, so that the handler wakes at once and does not sit
  // out finalResultWait.
  void Abandoned() override { finalResult_->TrySend(std::nullopt); }
  void Closing() override {
    LogDebugf("Closing contentChunks channel for task {} (accumulated content length: {})",
              TaskID(), content_.size());
  }
  // Ollama counts on its done line.
  int64_t GeneratedTokens() const override { return last_ ? last_->EvalCount : 0; }

 private:
  const ChannelPtr<std::optional<JSON>> finalResult_;
  std::string content_;
  std::string thinking_;
  // The latest line, kept for its counts; empty until the first Take.
  std::optional<ollama::ChatResponse> last_;
};

// The relay's result after the done flag. The relay puts it before it closes
// the chunk queue, so it is normally here already; it can be late only when
// the chunk sender stopped early (a failed send).
DispatchResult awaitChatResult(const ContextPtr& ctx, const std::string& taskID,
                               const ChannelPtr<std::optional<JSON>>& finalResult,
                               base::Duration wait) {
  // Stays empty on a timeout, a cancellation, a closed queue or a queued "no result"; all four end
  // in the empty object below.
  std::optional<JSON> result;
  base::Select()
      .Recv<std::optional<JSON>>(finalResult,
                                 [&](std::optional<std::optional<JSON>> v) {
                                   // There are two levels of optional: the outer one is empty when
                                   // the queue gave no value, the inner one when the relay had no
                                   // result to give. Only the outer level is removed here.
                                   if (v) result = std::move(*v);
                                 })
      .After(wait,
             [&] { LogWarnf("No final result received for task {}, returning empty", taskID); })
      // Design decision: a cancelled task does not sit out the wait.
      .Done(ctx, [] {})
      .Wait();
  if (result) return DispatchResult{std::move(*result), std::nullopt};
  return DispatchResult{JSON::object(), std::nullopt};
}

// ---- completion ---------------------------------------------------------------

JSON completionResult(const std::string& text, const ollama::CompletionResponse& counted) {
  // One text under four keys, so a reader of any of them gets the full completion. As in
  // chatResult, the counts are those of the line passed in.
  JSON result = JSON::object();
  result["response"] = text;
  result["content"] = text;
  result["text"] = text;
  result["output"] = text;
  result["prompt_eval_count"] = counted.PromptEvalCount;
  result["eval_count"] = counted.EvalCount;
  return result;
}

// Ollama's generate lines carry pieces of the text; the relay submits the
// result itself, between two pauses that let the engine take in the final
// chunk first and the result before the end of the stream.
class CompletionHooks final : public RelayHooks<ollama::CompletionResponse> {
 public:
  CompletionHooks(std::string taskID, taskengineclient::EngineClient& engine,
                  const StreamTimings& timings)
      : RelayHooks(std::move(taskID), "Ollama"), engine_(engine), timings_(timings) {}

  // delta_ is the size in bytes of this piece alone: after "ab" and then "cde" it is 3 while text_
  // holds 5 bytes. An empty piece leaves the text as it was and is not reported as a change.
  Taken Take(ollama::CompletionResponse answer, int /*count*/) override {
    last_ = std::move(answer);
    delta_ = last_->Response.size();
    text_ += last_->Response;
    return {.changed = delta_ > 0, .finished = last_->Done};
  }
  std::string Chunk() const override { return text_; }
  void ChunkSent(int count) override {
    LogDebugf("Sent accumulated content chunk {} for task {} (delta: {}, total: {})", count,
              TaskID(), delta_, text_.size());
  }
  void FinalChunkSent() override {
    LogDebugf("Sent final accumulated content for task {} (total: {})", TaskID(), text_.size());
  }
  // Runs on the relay's side, so its two pauses hold back the closing of the chunk queue. The
  // order is pause, submit, pause; with the default timings that adds about 400 ms to a
  // completion.
  void Finished(const ContextPtr& ctx) override {
    // Design decision: a task cancelled meanwhile submits nothing from here.
    if (!base::SleepFor(ctx, timings_.completionSubmitPause)) {
      LogDebugf("Context cancelled before submitting final result for task {}", TaskID());
      return;
    }
    const JSON result = completionResult(text_, *last_);
    // Encoding the whole result costs time on a long text, so it is done only when the debug line
    // will be written. A result that cannot be encoded skips the log line but is still submitted.
    if (base::LogEnabled(base::LogLevel::kDebug)) {
      if (auto encoded = base::MarshalJSON(result)) {
        LogDebugf("Submitting final result for task {} with tokens: {}", TaskID(), *encoded);
      }
    }
    // A failed submission is logged and not retried, and the closing pause below still follows.
    if (auto submitted = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !submitted) {
      LogWarnf("Failed to submit final result with tokens: {}", submitted.error());
    } else {
      LogDebugf(
          "Successfully submitted final result for task {} with tokens (prompt: {}, eval: {})",
          TaskID(), last_->PromptEvalCount, last_->EvalCount);
    }
    // The result goes out before the end of the stream; a cancellation only
    // shortens the wait.
    base::SleepFor(ctx, timings_.completionClosePause);
    LogDebugf("Done chunk received for task {}, closing contentChunks channel", TaskID());
  }
  // Submits what has arrived when the stream closed without a done line. There is no pause here,
  // unlike in Finished.
  void Ended(int count) override {
    LogDebugf(
        "Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars, "
        "lastDone: {})",
        TaskID(), count, text_.size(), last_ ? last_->Done : false);
    // With no text nothing is submitted from here. The check also guards last_, which is set
    // whenever text_ is not empty.
    if (text_.empty()) return;
    if (auto submitted =
            engine_.SubmitResult(TaskID(), completionResult(text_, *last_), std::nullopt, 0);
        !submitted) {
      LogWarnf("Failed to submit final result: {}", submitted.error());
    }
  }
  void Closing() override {
    LogDebugf("Closing contentChunks channel for task {} (accumulated content length: {})",
              TaskID(), text_.size());
  }
  // Read from the last line, so it is zero if no line ever came.
  int64_t GeneratedTokens() const override { return last_ ? last_->EvalCount : 0; }

 private:
  // Borrowed, not owned: the engine client has to outlive the hooks.
  taskengineclient::EngineClient& engine_;
  const StreamTimings timings_;
  std::string text_;
  // Used for logging and for the changed flag only; overwritten by each Take.
  size_t delta_ = 0;
  std::optional<ollama::CompletionResponse> last_;
};

}  // namespace

DispatchResult StreamOllamaChat(const ContextPtr& taskCtx, const std::string& taskID,
                                taskengineclient::EngineClient& engine,
                                const providers::ollama::Client& ollama,
                                providers::ollama::ChatRequest request,
                                const StreamTimings& timings) {
  const ContextPtr& ctx = base::OrBackground(taskCtx);
  // Capacity 1 lets the relay leave its result and go on even though the handler starts to read
  // only later.
  auto finalResult = base::MakeChannel<std::optional<JSON>>(1);
  // The `finish` function captures locals of this call by reference, so it may only run before
  // RunStream returns.
  return RunStream<ollama::ChatResponse>(
      ctx, taskID, engine,
      {.providerThread = kOllamaReaderThread,
       .provide =
           [&ollama, request = std::move(request)](
               const ContextPtr& streamCtx, const SinkPtr<ollama::ChatResponse>& answers) mutable {
             // The request is moved out of the closure, which is why the lambda is mutable and can
             // serve one call only; a second call would send a moved-from request.
             return ollama.ChatStream(streamCtx, std::move(request), answers);
           },
       .hooks = std::make_unique<ChatHooks>(taskID, finalResult),
       .providerFailure = "ollama chat streaming failed",
       .finish =
           [&] { return awaitChatResult(ctx, taskID, finalResult, timings.finalResultWait); }});
}

DispatchResult StreamOllamaCompletion(const ContextPtr& taskCtx, const std::string& taskID,
                                      taskengineclient::EngineClient& engine,
                                      const providers::ollama::Client& ollama,
                                      providers::ollama::CompletionRequest request,
                                      const StreamTimings& timings) {
  // No `finish` is given here, because the hooks submit the result themselves and there is nothing
  // to wait for.
  return RunStream<ollama::CompletionResponse>(
      taskCtx, taskID, engine,
      {.providerThread = kOllamaReaderThread,
       .provide =
           [&ollama, request = std::move(request)](
               const ContextPtr& streamCtx,
               const SinkPtr<ollama::CompletionResponse>& answers) mutable {
             return ollama.GenerateStream(streamCtx, std::move(request), answers);
           },
       .hooks = std::make_unique<CompletionHooks>(taskID, engine, timings),
       .providerFailure = "ollama generate streaming failed"});
}

}  // namespace vantor::worker
