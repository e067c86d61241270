#pragma once

// The skeleton every streamed task shares, whatever the back-end.
//
// A streamed task runs as two threads and the handler, linked by one bounded
// queue:
//
//   provider thread: reader -> relay --chunks(10)--> engine chunk sender
//                                                         |
//                                                         +--done(1)--> handler
//
// The provider thread reads the back-end's streamed answer and hands each
// answer, on the same thread, to the relay (an `AnswerRelay`, the sink the
// back-end client writes to), which turns it into a chunk holding the whole
// text so far. The engine client's chunk sender forwards the chunks, tells the
// engine that the output is finished once the chunk queue is closed, and puts
// one flag on the done queue. The handler waits for that flag (or the task's
// cancellation) and then produces the task's outcome: the provider's error
// when the relay took one, otherwise what the kind of task finishes with (a
// result the relay handed over, or an empty object when the relay submitted
// the result itself).
//
//   StreamSpec<ollama::ChatResponse> spec{
//       .providerThread = "ollama-reader",
//       .provide = [&](const base::ContextPtr& ctx, const auto& answers) {
//         return client.ChatStream(ctx, request, answers); },
//       .hooks = std::make_unique<ChatHooks>(...),
//       .providerFailure = "ollama chat streaming failed"};
//   return RunStream(ctx, taskID, engine, std::move(spec));
//
// RunStream runs on the caller's thread (the task's handler thread) and starts
// the provider thread under a child context of `ctx`. It never leaves that
// thread running: on every way out, the child context is cancelled (which
// releases a provider waiting on the network) and the thread is joined. The
// chunk queue is closed whenever the relay ends, so the chunk sender, which
// belongs to the engine client, always ends.
//
// The relay never waits for a busy engine stream. Each chunk holds the whole
// text so far, so it supersedes every chunk before it: while the stream keeps
// up every chunk goes out, and when the chunk queue is full (the engine link
// is slower than the back-end) a new chunk takes the place of the newest one
// not yet taken by the sender. The order is kept, the last text is always
// sent, and the back-end is read at its own pace whatever the link. Because
// the relay never waits it runs on the reader's thread: an answer reaches
// the chunk queue without a thread switch, and the engine client writes the
// chunk on that thread too while the engine stream is free, or has the thread
// writing on it take the chunk along when it is not.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "asyncworker/contracts.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "taskengineclient/engine_client.h"

namespace vantor::worker {

// Capacity of the chunk queue of one streamed task: the relay may run this
// many chunks ahead of the engine stream before new chunks replace the newest
// queued one.
inline constexpr size_t kChunkQueueSize = 10;

// The task's error message when it is cancelled before the done flag.
inline constexpr std::string_view kStreamCancelledMessage =
    "context cancelled while waiting for streaming completion";

// The provider's error as taken by the relay, read by the handler after the
// done flag. Design decision: a lock guards it, because the done flag does not
// always follow the relay's end: a chunk sender whose send failed puts the
// flag at once, while the provider thread may still be running.
class ErrorSlot {
 public:
  void Set(base::Error err);
  std::optional<base::Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
};

// The threads of one streamed task. Design decision: they run under a child
// context of the task's context, and destroying this object (whatever the way
// out of the handler) cancels that context and joins them, so that nothing of
// the task outlives its handler.
class StreamThreads {
 public:
  explicit StreamThreads(const base::ContextPtr& parent);
  ~StreamThreads();
  StreamThreads(const StreamThreads&) = delete;
  StreamThreads& operator=(const StreamThreads&) = delete;

  const base::ContextPtr& Context() const { return ctx_; }

  // Runs `fn` on a thread named `name` (a literal of at most 15 characters).
  void Start(const char* name, std::function<void()> fn);

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::vector<std::thread> threads_;
};

// The task's error message when the chunk sender cannot start is
// "<kStreamChunksFailure>: <error>", unless a kind of task words it otherwise.
inline constexpr std::string_view kStreamChunksFailure = "failed to stream chunks";

// Hands the chunk queue to the engine's chunk sender and waits for its done
// flag or the task's cancellation. Returns the task's error message
// ("<chunksFailure>: ..." or `cancelledMessage`), or none once the sender has
// finished.
std::optional<std::string> relayToEngine(const base::ContextPtr& ctx, const std::string& taskID,
                                         taskengineclient::EngineClient& engine,
                                         const base::ChannelPtr<std::string>& chunks,
                                         const base::ChannelPtr<bool>& done,
                                         std::string_view cancelledMessage,
                                         std::string_view chunksFailure = kStreamChunksFailure);

// The whole text so far as a chunk carries it: the thinking framed by <think>
// tags, then the content.
std::string ThinkFramed(const std::string& content, const std::string& thinking);

// Whether an OpenAI-style choice's "finish_reason" says the answer is
// finished: present, and not the text "null" some servers send.
bool RealFinishReason(const std::string& reason);

// What one answer did to the answer so far.
struct Taken {
  bool changed = false;   // the text so far changed: it goes out as a chunk
  bool finished = false;  // the answer ends the stream (a done line, a finish reason)
};

// The part of a streamed task's relay that differs between back-ends: how an
// answer changes the text so far, what is logged along the way, and how the
// result reaches the engine at the end. AnswerRelay drives it, on the
// provider thread only.
template <class Answer>
class RelayHooks {
 public:
  // `backend` names the back-end in "Error in <backend> streaming ..."; a
  // quiet relay logs neither cancellations nor its chunks.
  RelayHooks(std::string taskID, std::string_view backend, bool quiet = false)
      : taskID_(std::move(taskID)), backend_(backend), quiet_(quiet) {}
  virtual ~RelayHooks() = default;
  RelayHooks(const RelayHooks&) = delete;
  RelayHooks& operator=(const RelayHooks&) = delete;

  // Takes the `count`th answer.
  virtual Taken Take(Answer answer, int count) = 0;
  // The whole text so far, as every chunk holds it; empty: nothing to send.
  virtual std::string Chunk() const = 0;
  // After the `count`th answer's chunk was put on the chunk queue.
  virtual void ChunkSent(int /*count*/) {}
  // After each answer, once its chunk (if any) is on the queue.
  virtual void Considered() {}
  // After the final chunk (the text once more) was put on the queue.
  virtual void FinalChunkSent() {}
  // After the finishing answer and its final chunk; `ctx` is the stream's.
  virtual void Finished(const base::ContextPtr& /*ctx*/) {}
  // The answers ended before a finishing answer, after `count` of them.
  virtual void Ended(int count) = 0;
  // The relay gave up without a result: the provider failed or the task was
  // cancelled.
  virtual void Abandoned() {}
  // The last thing the relay does, however it ends.
  virtual void Closing() {}
  // The tokens the back-end says it generated, from the answers taken so
  // far; read once the relay has ended.
  virtual int64_t GeneratedTokens() const { return 0; }

  const std::string& TaskID() const { return taskID_; }
  std::string_view Backend() const { return backend_; }
  bool Quiet() const { return quiet_; }

 private:
  const std::string taskID_;
  const std::string_view backend_;
  const bool quiet_;
};

// The relay every streamed task runs, as the sink its back-end client writes
// its answers to: takes the answers one by one, puts the whole text so far on
// the chunk queue whenever an answer changed it, and after the finishing
// answer puts it once more as the final chunk; the hooks say what the text
// is, log and deliver the result. It runs on the provider's thread and never
// waits: on a full chunk queue the new chunk replaces the newest one there.
// The chunk queue is closed when the relay ends: after the finishing answer,
// when it gives up (the task was cancelled), or when the provider returns.
template <class Answer>
class AnswerRelay final : public base::Sink<Answer> {
 public:
  AnswerRelay(base::ContextPtr ctx, RelayHooks<Answer>& hooks, base::ChannelPtr<std::string> chunks,
              ErrorSlot& providerError)
      : ctx_(std::move(ctx)),
        hooks_(hooks),
        chunks_(std::move(chunks)),
        providerError_(providerError) {}
  AnswerRelay(const AnswerRelay&) = delete;
  AnswerRelay& operator=(const AnswerRelay&) = delete;
  ~AnswerRelay() override { end(); }

  // The provider's next answer. False once the relay takes no more because
  // the task was cancelled; answers after the finishing one are let through
  // and dropped, so that the provider reads its answer to the end.
  bool Send(Answer answer, const base::ContextPtr& /*the provider's: ctx_*/) override {
    if (state_ == State::kFinished) return true;
    if (state_ == State::kGaveUp) return false;
    if (ctx_->Done()) {
      cancelled();
      return false;
    }
    const Taken taken = hooks_.Take(std::move(answer), ++count_);
    if (std::string text; taken.changed && !(text = hooks_.Chunk()).empty()) {
      sendChunk(std::move(text));
      hooks_.ChunkSent(count_);
    }
    hooks_.Considered();
    if (taken.finished) {
      if (std::string text = hooks_.Chunk(); !text.empty()) {
        sendChunk(std::move(text));
        hooks_.FinalChunkSent();
      }
      hooks_.Finished(ctx_);
      state_ = State::kFinished;
      end();
    }
    return true;
  }

  // The provider returned: its outcome ends the relay unless the finishing
  // answer or the cancellation ended it already. Once the task is cancelled
  // the provider fails because of it ("context canceled"); that is reported
  // as the cancellation it is.
  void ProviderReturned(const base::Result<void>& provided) {
    if (state_ != State::kRelaying) return;
    if (!provided && ctx_->Done()) {
      cancelled();
    } else if (!provided) {
      base::LogWarnf("Error in {} streaming for task {}: {}", hooks_.Backend(), hooks_.TaskID(),
                     provided.error());
      providerError_.Set(provided.error());
      hooks_.Abandoned();
      state_ = State::kGaveUp;
    } else {
      hooks_.Ended(count_);
      state_ = State::kFinished;
    }
    end();
  }

 private:
  enum class State { kRelaying, kFinished, kGaveUp };

  void sendChunk(std::string text) {
    if (chunks_->SendOrReplaceNewest(std::move(text)) == base::Offered::kReplaced) ++superseded_;
  }

  void cancelled() {
    if (!hooks_.Quiet()) {
      base::LogDebugf("Context cancelled while processing streaming chunks for task {}",
                      hooks_.TaskID());
    }
    hooks_.Abandoned();
    state_ = State::kGaveUp;
    end();
  }

  // The last thing the relay does, however it ends; once.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (superseded_ > 0) {
      base::LogDebugf("{} chunk(s) of task {} were superseded before the engine stream took them",
                      superseded_, hooks_.TaskID());
    }
    hooks_.Closing();
    chunks_->Close();
  }

  const base::ContextPtr ctx_;
  RelayHooks<Answer>& hooks_;
  const base::ChannelPtr<std::string> chunks_;
  ErrorSlot& providerError_;
  State state_ = State::kRelaying;
  int count_ = 0;
  int superseded_ = 0;
  bool ended_ = false;
};

// One kind of streamed task: the work of its two threads and its outcome.
template <class Answer>
struct StreamSpec {
  // The provider thread's name, as debuggers and /proc show it (at most 15
  // characters).
  const char* providerThread = "stream-reader";
  // Runs on the provider thread: reads the back-end's answer and hands each
  // answer to `answers` (the relay), not past the end of the context.
  std::function<base::Result<void>(const base::ContextPtr&, const base::SinkPtr<Answer>&)> provide;
  // The relay's back-end part; the chunk queue is closed when the relay ends.
  std::unique_ptr<RelayHooks<Answer>> hooks;
  // The task's error message when the relay took the provider's error is
  // "<providerFailure>: <error>".
  std::string_view providerFailure;
  // The outcome after the done flag when there was no provider error, while
  // both threads still run; none: an empty object.
  std::function<asyncworker::DispatchResult()> finish{};
  std::string_view cancelledMessage = kStreamCancelledMessage;
  std::string_view chunksFailure = kStreamChunksFailure;
};

// Runs one streamed task from the making of its queues to its outcome; the
// outcome carries the tokens the hooks counted, read after the provider
// thread has been joined.
template <class Answer>
asyncworker::DispatchResult RunStream(const base::ContextPtr& taskCtx, const std::string& taskID,
                                      taskengineclient::EngineClient& engine,
                                      StreamSpec<Answer> spec) {
  const base::ContextPtr& ctx = base::OrBackground(taskCtx);
  auto chunks = base::MakeChannel<std::string>(kChunkQueueSize);
  auto done = base::MakeChannel<bool>(1);
  auto providerError = std::make_shared<ErrorSlot>();
  const std::shared_ptr<RelayHooks<Answer>> hooks(std::move(spec.hooks));

  asyncworker::DispatchResult out;
  {
    // Leaving this block joins the thread.
    StreamThreads threads(ctx);
    const base::ContextPtr& streamCtx = threads.Context();
    threads.Start(spec.providerThread, [provide = std::move(spec.provide), streamCtx, hooks, chunks,
                                        providerError] {
      auto relay = std::make_shared<AnswerRelay<Answer>>(streamCtx, *hooks, chunks, *providerError);
      relay->ProviderReturned(provide(streamCtx, relay));
    });

    if (auto failed = relayToEngine(ctx, taskID, engine, chunks, done, spec.cancelledMessage,
                                    spec.chunksFailure)) {
      out = {std::nullopt, std::move(*failed)};
    } else if (auto err = providerError->Get()) {
      out = {std::nullopt, fmt::format("{}: {}", spec.providerFailure, *err), true};
    } else if (spec.finish) {
      out = spec.finish();
    } else {
      out = {base::JSON::object(), std::nullopt};
    }
  }
  out.generatedTokens = hooks->GeneratedTokens();
  return out;
}

}  // namespace vantor::worker
