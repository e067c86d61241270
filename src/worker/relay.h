#pragma once

// The skeleton every streamed task shares, whatever the back-end.
//
// A streamed task runs as four activities linked by bounded queues:
//
//   provider task --answers(10)--> relay --chunks(10)--> engine chunk sender
//        |                           |                         |
//        +--errors(1)--------------->+                         +--done(1)--> handler
//
// The provider task reads the back-end's streamed answer onto the answer
// queue and closes it when it returns; the relay turns the answers into
// chunks, each holding the whole text so far; the engine client's chunk sender
// forwards the chunks, tells the engine that the output is finished once the
// chunk queue is closed, and puts one flag on the done queue. The handler
// waits for that flag (or the task's cancellation) and then produces the
// task's outcome: the provider's error when the relay took one, otherwise
// what the kind of task finishes with (a result the relay handed over, or an
// empty object when the relay submitted the result itself).
//
//   StreamSpec<ollama::ChatResponse> spec{
//       .providerThread = "ollama-reader", .relayThread = "ollama-relay",
//       .provide = [&](const base::ContextPtr& ctx, const auto& answers) {
//         return client.ChatStream(ctx, request, answers); },
//       .relay = [](Relay<ollama::ChatResponse>& relay) { ... },
//       .providerFailure = "ollama chat streaming failed"};
//   return RunStream(ctx, taskID, engine, std::move(spec));
//
// RunStream runs on the caller's thread (the task's handler thread) and starts
// the provider task and the relay as threads of their own, under a child
// context of `ctx`. It never leaves those threads running: on every way out,
// the child context is cancelled (which releases a provider waiting on the
// network or on a full answer queue, and a relay waiting for an answer) and
// both threads are joined. The chunk queue is closed whenever the relay
// returns, so the chunk sender, which belongs to the engine client, always
// ends.
//
// The relay never waits for the engine stream. Each chunk holds the whole
// text so far, so it supersedes every chunk before it: while the stream keeps
// up every chunk goes out, and when the chunk queue is full (the engine link
// is slower than the back-end) a new chunk takes the place of the newest one
// not yet taken by the sender. The order is kept, the last text is always
// sent, and the back-end is read at its own pace whatever the link.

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
#include "base/scope_exit.h"
#include "base/select.h"
#include "taskengineclient/engine_client.h"

namespace vantor::worker {

// Capacities of the queues of one streamed task. The back-end may run this
// many answers ahead of the relay, and the relay this many chunks ahead of
// the engine stream before new chunks replace the newest queued one.
inline constexpr size_t kAnswerQueueSize = 10;
inline constexpr size_t kChunkQueueSize = 10;

// The task's error message when it is cancelled before the done flag.
inline constexpr std::string_view kStreamCancelledMessage =
    "context cancelled while waiting for streaming completion";

// The provider's error as taken by the relay, read by the handler after the
// done flag. Design decision: a lock guards it, because the done flag does not
// always follow the relay's end: a chunk sender whose send failed puts the
// flag at once, while the relay may still be running.
class ErrorSlot {
 public:
  void Set(base::Error err);
  std::optional<base::Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<base::Error> err_;
};

// The provider task and the relay of one streamed task. Design decision: they
// run under a child context of the task's context, and destroying this object
// (whatever the way out of the handler) cancels that context and joins both
// threads, so that nothing of the task outlives its handler.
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

// What the relay's wait found.
template <class Answer>
struct RelayEvent {
  enum class Kind { kAnswer, kEnd, kError, kCancelled };
  Kind kind = Kind::kCancelled;
  std::optional<Answer> answer;
  std::optional<base::Error> err;
};

// The relay's side of a streamed task: the queues it reads and writes, under
// the stream's context.
template <class Answer>
class Relay {
 public:
  using Event = RelayEvent<Answer>;
  using Kind = typename Event::Kind;

  Relay(base::ContextPtr ctx, std::string taskID, base::ChannelPtr<Answer> answers,
        base::ChannelPtr<base::Error> errors, base::ChannelPtr<std::string> chunks,
        ErrorSlot& providerError)
      : ctx_(std::move(ctx)),
        taskID_(std::move(taskID)),
        answers_(std::move(answers)),
        errors_(std::move(errors)),
        chunks_(std::move(chunks)),
        providerError_(providerError) {}

  const base::ContextPtr& Context() const { return ctx_; }
  const std::string& TaskID() const { return taskID_; }

  // Waits for the first of: an answer or the end of the answer queue, an
  // error of the provider, the cancellation. A provider error is kept for the
  // handler, which ends the task with it.
  Event Next() {
    Event ev = wait();
    // Design decision: a provider that failed after some output puts its
    // error and then closes the answer queue, so both can be pending here; the
    // error takes precedence, and the task ends as failed rather than with the
    // partial text.
    if (ev.kind == Kind::kEnd) {
      if (auto pending = errors_->TryRecv(); pending.state == base::RecvState::kValue) {
        ev.kind = Kind::kError;
        ev.err = std::move(pending.value);
      }
    }
    // Once the task is cancelled, the provider fails because of it ("context
    // canceled"); that is reported as the cancellation it is.
    if (ev.kind == Kind::kError && ctx_->Done()) ev.kind = Kind::kCancelled;
    if (ev.kind == Kind::kError) providerError_.Set(*ev.err);
    return ev;
  }

  // Puts the whole text so far on the chunk queue without waiting; on a full
  // queue it replaces the newest chunk there, which it supersedes.
  void SendChunk(std::string text) {
    if (chunks_->SendOrReplaceNewest(std::move(text)) == base::Offered::kReplaced) ++superseded_;
  }

  // Chunks replaced on the queue before the sender took them.
  int Superseded() const { return superseded_; }

 private:
  Event wait() {
    Event ev;
    base::Select()
        .Recv<base::Error>(errors_,
                           [&](std::optional<base::Error> e) {
                             ev.kind = Kind::kError;
                             ev.err = std::move(e);
                           })
        .template Recv<Answer>(answers_,
                               [&](std::optional<Answer> a) {
                                 ev.kind = a ? Kind::kAnswer : Kind::kEnd;
                                 ev.answer = std::move(a);
                               })
        .Done(ctx_, [&] { ev.kind = Kind::kCancelled; })
        .Wait();
    return ev;
  }

  const base::ContextPtr ctx_;
  const std::string taskID_;
  const base::ChannelPtr<Answer> answers_;
  const base::ChannelPtr<base::Error> errors_;
  const base::ChannelPtr<std::string> chunks_;
  ErrorSlot& providerError_;
  int superseded_ = 0;
};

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
// result reaches the engine at the end. RelayAnswers drives it, on the relay
// thread only.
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

// The relay loop every streamed task runs: takes the answers one by one,
// puts the whole text so far on the chunk queue whenever an answer changed
// it, and after the finishing answer puts it once more as the final chunk;
// the hooks say what the text is, log and deliver the result.
template <class Answer>
void RelayAnswers(Relay<Answer>& relay, RelayHooks<Answer>& hooks) {
  using Kind = typename Relay<Answer>::Kind;
  const std::string& taskID = relay.TaskID();
  const base::ScopeExit closing([&] {
    if (relay.Superseded() > 0) {
      base::LogDebugf("{} chunk(s) of task {} were superseded before the engine stream took them",
                      relay.Superseded(), taskID);
    }
    hooks.Closing();
  });
  for (int count = 1;; ++count) {
    auto ev = relay.Next();
    switch (ev.kind) {
      case Kind::kError:
        base::LogWarnf("Error in {} streaming for task {}: {}", hooks.Backend(), taskID, *ev.err);
        hooks.Abandoned();
        return;
      case Kind::kCancelled:
        if (!hooks.Quiet()) {
          base::LogDebugf("Context cancelled while processing streaming chunks for task {}",
                          taskID);
        }
        hooks.Abandoned();
        return;
      case Kind::kEnd:
        hooks.Ended(count - 1);
        return;
      case Kind::kAnswer:
        break;
    }
    const Taken taken = hooks.Take(std::move(*ev.answer), count);
    if (std::string text; taken.changed && !(text = hooks.Chunk()).empty()) {
      relay.SendChunk(std::move(text));
      hooks.ChunkSent(count);
    }
    hooks.Considered();
    if (taken.finished) break;
  }
  if (std::string text = hooks.Chunk(); !text.empty()) {
    relay.SendChunk(std::move(text));
    hooks.FinalChunkSent();
  }
  hooks.Finished(relay.Context());
}

// One kind of streamed task: the work of its two threads and its outcome.
template <class Answer>
struct StreamSpec {
  // Thread names, as debuggers and /proc show them (at most 15 characters).
  const char* providerThread = "stream-reader";
  const char* relayThread = "stream-relay";
  // Runs on the provider thread: reads the back-end's answer onto `answers`,
  // waiting for room but not past the end of the context; never closes it.
  std::function<base::Result<void>(const base::ContextPtr&, const base::ChannelPtr<Answer>&)>
      provide;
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
// outcome carries the tokens the hooks counted, read after both threads
// have been joined.
template <class Answer>
asyncworker::DispatchResult RunStream(const base::ContextPtr& taskCtx, const std::string& taskID,
                                      taskengineclient::EngineClient& engine,
                                      StreamSpec<Answer> spec) {
  const base::ContextPtr& ctx = base::OrBackground(taskCtx);
  auto answers = base::MakeChannel<Answer>(kAnswerQueueSize);
  auto errors = base::MakeChannel<base::Error>(1);
  auto chunks = base::MakeChannel<std::string>(kChunkQueueSize);
  auto done = base::MakeChannel<bool>(1);
  auto providerError = std::make_shared<ErrorSlot>();
  const std::shared_ptr<RelayHooks<Answer>> hooks(std::move(spec.hooks));

  asyncworker::DispatchResult out;
  {
    // Leaving this block joins the threads.
    StreamThreads threads(ctx);
    const base::ContextPtr& streamCtx = threads.Context();
    threads.Start(spec.providerThread,
                  [provide = std::move(spec.provide), streamCtx, answers, errors] {
                    if (auto r = provide(streamCtx, answers); !r) errors->TrySend(r.error());
                    answers->Close();
                  });
    threads.Start(spec.relayThread,
                  [hooks, streamCtx, taskID, answers, errors, chunks, providerError] {
                    Relay<Answer> r(streamCtx, taskID, answers, errors, chunks, *providerError);
                    RelayAnswers(r, *hooks);
                    chunks->Close();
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
