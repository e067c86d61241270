#include "worker/streaming.h"

#include <pthread.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/select.h"

namespace vantor::worker {

using asyncworker::DispatchResult;
using base::ChannelPtr;
using base::ContextPtr;
using base::Error;
using base::JSON;
using base::Logf;
using base::MakeChannel;
using base::Select;
using providers::ollama::ChatResponse;
using providers::ollama::CompletionResponse;

namespace {

// Capacities of the queues of one streamed task. The back-end may run this
// many answers ahead of the relay, and the relay this many chunks ahead of
// the engine stream.
constexpr size_t kAnswerQueueSize = 10;
constexpr size_t kChunkQueueSize = 10;

// Names of the threads of a streamed task, as shown by debuggers and in /proc.
constexpr const char* kProviderThreadName = "ollama-reader";
constexpr const char* kRelayThreadName = "ollama-relay";

// The provider's error as taken by the relay, read by the handler after the
// done flag. Design decision: a lock guards it, because the done flag does not
// always follow the relay's end: a chunk sender whose send failed puts the
// flag at once, while the relay may still be running.
class ErrorSlot {
 public:
  void Set(Error err) {
    std::lock_guard lock(mu_);
    err_ = std::move(err);
  }
  std::optional<Error> Get() const {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

// The provider task and the relay of one streamed task. Design decision: they
// run under a child context of the task's context, and leaving the handler
// (whatever the way out) cancels that context and joins both threads, so that
// nothing of the task outlives its handler. Cancelling releases a provider
// waiting on the network or for room on a full answer queue, and a relay
// waiting for an answer or for room on the chunk queue.
class StreamThreads {
 public:
  explicit StreamThreads(const ContextPtr& parent) {
    std::tie(ctx_, cancel_) = base::WithCancel(parent);
  }
  ~StreamThreads() {
    cancel_();
    for (auto& t : threads_) t.join();
  }
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  const ContextPtr& Context() const { return ctx_; }

  void Start(const char* name, std::function<void()> fn) {
    threads_.emplace_back([name, fn = std::move(fn)] {
      pthread_setname_np(pthread_self(), name);
      fn();
    });
  }

 private:
  ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

// Runs `fn` when the scope is left.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// What the relay's wait found.
template <class Answer>
struct RelayEvent {
  enum class Kind { kAnswer, kEnd, kError, kCancelled };
  Kind kind = Kind::kCancelled;
  std::optional<Answer> answer;
  std::optional<Error> err;
};

// Waits for the first of: an answer or the end of the answer queue, an error
// of the provider, the cancellation of `ctx`.
template <class Answer>
RelayEvent<Answer> nextEvent(const ContextPtr& ctx, const ChannelPtr<Answer>& answers,
                             const ChannelPtr<Error>& errors) {
  using Kind = typename RelayEvent<Answer>::Kind;
  RelayEvent<Answer> ev;
  Select()
      .Recv<Error>(errors,
                   [&](std::optional<Error> e) {
                     ev.kind = Kind::kError;
                     ev.err = std::move(e);
                   })
      .template Recv<Answer>(answers,
                             [&](std::optional<Answer> a) {
                               ev.kind = a ? Kind::kAnswer : Kind::kEnd;
                               ev.answer = std::move(a);
                             })
      .Done(ctx, [&] { ev.kind = Kind::kCancelled; })
      .Wait();
  // Design decision: a provider that failed after some output puts its error
  // and then closes the answer queue, so both can be pending here; the error
  // takes precedence, and the task ends as failed rather than with the
  // partial text.
  if (ev.kind == Kind::kEnd) {
    if (auto pending = errors->TryRecv(); pending.state == base::RecvState::kValue) {
      ev.kind = Kind::kError;
      ev.err = std::move(pending.value);
    }
  }
  // Once the task is cancelled, the provider fails because of it ("context
  // canceled"); that is reported as the cancellation it is.
  if (ev.kind == Kind::kError && ctx->Done()) ev.kind = Kind::kCancelled;
  return ev;
}

// Waits `d` unless `ctx` ends first; returns whether the full time passed.
bool pause(const ContextPtr& ctx, base::Duration d) {
  bool elapsed = false;
  Select().After(d, [&] { elapsed = true; }).Done(ctx, [] {}).Wait();
  return elapsed;
}

// Hands the chunk queue to the engine's chunk sender and waits for its done
// flag or the task's cancellation. Returns the task's error message, or none
// once the sender has finished.
std::optional<std::string> relayToEngine(const ContextPtr& ctx, const std::string& taskID,
                                         taskengineclient::EngineClient& engine,
                                         const ChannelPtr<std::string>& chunks,
                                         const ChannelPtr<bool>& done) {
  Logf("Starting to stream chunks for task %s", taskID);
  if (auto started = engine.StreamTaskResultChunks(ctx, taskID, chunks, done); !started) {
    Logf("Error streaming chunks for task %s: %v", taskID, started.error());
    return base::Sprintf("failed to stream chunks: %v", started.error());
  }
  Logf("Waiting for streaming completion for task %s", taskID);
  bool cancelled = false;
  Select().Recv<bool>(done, [](std::optional<bool>) {}).Done(ctx, [&] { cancelled = true; }).Wait();
  if (cancelled) {
    Logf("Context cancelled for task %s", taskID);
    return std::string("context cancelled while waiting for streaming completion");
  }
  Logf("Streaming completed successfully for task %s", taskID);
  return std::nullopt;
}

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

void relayChat(const ContextPtr& ctx, const std::string& taskID,
               const ChannelPtr<ChatResponse>& answers, const ChannelPtr<Error>& errors,
               const ChannelPtr<std::string>& chunks,
               const ChannelPtr<std::optional<JSON>>& finalResult, ErrorSlot& providerError) {
  using Kind = RelayEvent<ChatResponse>::Kind;
  std::string content;
  std::string thinking;
  std::optional<ChatResponse> last;
  int count = 0;
  const OnExit closeChunks{[&] {
    Logf("Closing contentChunks channel for task %s (accumulated content length: %d)", taskID,
         content.size());
    chunks->Close();
  }};

  for (;;) {
    auto ev = nextEvent(ctx, answers, errors);
    switch (ev.kind) {
      case Kind::kError:
        providerError.Set(*ev.err);
        Logf("Error in Ollama streaming for task %s: %v", taskID, *ev.err);
        finalResult->TrySend(std::nullopt);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task %s", taskID);
        finalResult->TrySend(std::nullopt);
        return;
      case Kind::kEnd: {
        Logf("Chunks channel closed for task %s (processed %d chunks, accumulated: %d chars)",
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
      if (!chunks->Send(chatChunk(content, thinking), ctx)) {
        Logf("Context cancelled while sending chunk %d for task %s", count, taskID);
        return;
      }
      Logf("Sent accumulated chunk %d for task %s (content: %d, thinking: %d)", count, taskID,
           content.size(), thinking.size());
    }
    if (last->Done) break;
  }

  // The whole text once more: the final chunk.
  if (std::string text = chatChunk(content, thinking); !text.empty()) {
    if (!chunks->Send(std::move(text), ctx)) {
      Logf("Context cancelled while sending final chunk for task %s", taskID);
      finalResult->TrySend(std::nullopt);
      return;
    }
    Logf("Sent final accumulated content for task %s (content: %d, thinking: %d)", taskID,
         content.size(), thinking.size());
  }
  finalResult->TrySend(chatResult(content, thinking, *last));
  Logf("Done chunk received for task %s, closing contentChunks channel", taskID);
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

void relayCompletion(const ContextPtr& ctx, const std::string& taskID,
                     taskengineclient::EngineClient& engine, const StreamTimings& timings,
                     const ChannelPtr<CompletionResponse>& answers, const ChannelPtr<Error>& errors,
                     const ChannelPtr<std::string>& chunks, ErrorSlot& providerError) {
  using Kind = RelayEvent<CompletionResponse>::Kind;
  std::string text;
  std::optional<CompletionResponse> last;
  int count = 0;
  const OnExit closeChunks{[&] {
    Logf("Closing contentChunks channel for task %s (accumulated content length: %d)", taskID,
         text.size());
    chunks->Close();
  }};

  for (;;) {
    auto ev = nextEvent(ctx, answers, errors);
    switch (ev.kind) {
      case Kind::kError:
        providerError.Set(*ev.err);
        Logf("Error in Ollama streaming for task %s: %v", taskID, *ev.err);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task %s", taskID);
        return;
      case Kind::kEnd:
        Logf(
            "Chunks channel closed for task %s (processed %d chunks, accumulated: %d chars, "
            "lastDone: %v)",
            taskID, count, text.size(), last ? last->Done : false);
        if (!text.empty()) {
          auto submitted = engine.SubmitResult(taskID, completionResult(text, *last), std::nullopt,
                                               /*responseTimeMs=*/0);
          if (!submitted) Logf("Failed to submit final result: %v", submitted.error());
        }
        return;
      case Kind::kAnswer:
        break;
    }

    last = std::move(ev.answer);
    ++count;
    if (const std::string& delta = last->Response; !delta.empty()) {
      text += delta;
      if (!chunks->Send(text, ctx)) {
        Logf("Context cancelled while sending chunk %d for task %s", count, taskID);
        return;
      }
      Logf("Sent accumulated content chunk %d for task %s (delta: %d, total: %d)", count, taskID,
           delta.size(), text.size());
    }
    if (last->Done) break;
  }

  if (!text.empty()) {
    if (!chunks->Send(text, ctx)) {
      Logf("Context cancelled while sending final chunk for task %s", taskID);
      return;
    }
    Logf("Sent final accumulated content for task %s (total: %d)", taskID, text.size());
  }

  // The pause lets the engine take in the final chunk before the result.
  // Design decision: a task cancelled meanwhile submits nothing from here.
  if (!pause(ctx, timings.completionSubmitPause)) {
    Logf("Context cancelled before submitting final result for task %s", taskID);
    return;
  }
  const JSON result = completionResult(text, *last);
  if (auto encoded = base::MarshalJSON(result)) {
    Logf("Submitting final result for task %s with tokens: %s", taskID, *encoded);
  }
  if (auto submitted = engine.SubmitResult(taskID, result, std::nullopt, /*responseTimeMs=*/0);
      !submitted) {
    Logf("Failed to submit final result with tokens: %v", submitted.error());
  } else {
    Logf("Successfully submitted final result for task %s with tokens (prompt: %d, eval: %d)",
         taskID, last->PromptEvalCount, last->EvalCount);
  }
  // The result goes out before the end of the stream; a cancellation only
  // shortens the wait.
  pause(ctx, timings.completionClosePause);
  Logf("Done chunk received for task %s, closing contentChunks channel", taskID);
}

const ContextPtr& orBackground(const ContextPtr& ctx) {
  static const ContextPtr background = base::Context::Background();
  return ctx ? ctx : background;
}

}  // namespace

DispatchResult StreamOllamaChat(const ContextPtr& ctx_, const std::string& taskID,
                                taskengineclient::EngineClient& engine,
                                const providers::ollama::Client& ollama,
                                providers::ollama::ChatRequest request,
                                const StreamTimings& timings) {
  const ContextPtr& ctx = orBackground(ctx_);
  auto answers = MakeChannel<ChatResponse>(kAnswerQueueSize);
  auto errors = MakeChannel<Error>(1);
  auto chunks = MakeChannel<std::string>(kChunkQueueSize);
  auto done = MakeChannel<bool>(1);
  auto finalResult = MakeChannel<std::optional<JSON>>(1);
  auto providerError = std::make_shared<ErrorSlot>();

  // Declared after the queues: leaving this function joins the threads first.
  StreamThreads threads(ctx);
  const ContextPtr& streamCtx = threads.Context();
  threads.Start(kProviderThreadName,
                [&ollama, streamCtx, request = std::move(request), answers, errors]() mutable {
                  if (auto r = ollama.ChatStream(streamCtx, std::move(request), answers); !r) {
                    errors->TrySend(r.error());
                  }
                  answers->Close();
                });
  threads.Start(
      kRelayThreadName, [streamCtx, taskID, answers, errors, chunks, finalResult, providerError] {
        relayChat(streamCtx, taskID, answers, errors, chunks, finalResult, *providerError);
      });

  if (auto failed = relayToEngine(ctx, taskID, engine, chunks, done)) {
    return DispatchResult{std::nullopt, std::move(*failed)};
  }
  if (auto err = providerError->Get()) {
    return DispatchResult{std::nullopt, base::Sprintf("ollama chat streaming failed: %v", *err)};
  }

  // The relay puts its result before it closes the chunk queue, so it is
  // normally here already; it can be late only when the chunk sender stopped
  // early (a failed send).
  std::optional<JSON> result;
  Select()
      .Recv<std::optional<JSON>>(finalResult,
                                 [&](std::optional<std::optional<JSON>> v) {
                                   if (v) result = std::move(*v);
                                 })
      .After(timings.finalResultWait,
             [&] { Logf("No final result received for task %s, returning empty", taskID); })
      // Design decision: a cancelled task does not sit out the wait.
      .Done(ctx, [] {})
      .Wait();
  if (result) return DispatchResult{std::move(*result), std::nullopt};
  return DispatchResult{JSON::object(), std::nullopt};
}

DispatchResult StreamOllamaCompletion(const ContextPtr& ctx_, const std::string& taskID,
                                      taskengineclient::EngineClient& engine,
                                      const providers::ollama::Client& ollama,
                                      providers::ollama::CompletionRequest request,
                                      const StreamTimings& timings) {
  const ContextPtr& ctx = orBackground(ctx_);
  auto answers = MakeChannel<CompletionResponse>(kAnswerQueueSize);
  auto errors = MakeChannel<Error>(1);
  auto chunks = MakeChannel<std::string>(kChunkQueueSize);
  auto done = MakeChannel<bool>(1);
  auto providerError = std::make_shared<ErrorSlot>();

  StreamThreads threads(ctx);
  const ContextPtr& streamCtx = threads.Context();
  threads.Start(kProviderThreadName,
                [&ollama, streamCtx, request = std::move(request), answers, errors]() mutable {
                  if (auto r = ollama.GenerateStream(streamCtx, std::move(request), answers); !r) {
                    errors->TrySend(r.error());
                  }
                  answers->Close();
                });
  threads.Start(kRelayThreadName, [streamCtx, taskID, &engine, timings, answers, errors, chunks,
                                   providerError] {
    relayCompletion(streamCtx, taskID, engine, timings, answers, errors, chunks, *providerError);
  });

  if (auto failed = relayToEngine(ctx, taskID, engine, chunks, done)) {
    return DispatchResult{std::nullopt, std::move(*failed)};
  }
  if (auto err = providerError->Get()) {
    return DispatchResult{std::nullopt,
                          base::Sprintf("ollama generate streaming failed: %v", *err)};
  }
  return DispatchResult{JSON::object(), std::nullopt};
}

}  // namespace vantor::worker
