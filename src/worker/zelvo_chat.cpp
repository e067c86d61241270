// Chat tasks on Zelvo: one answer, or a streamed answer relayed to the engine
// with the thinking in <think> tags.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "worker/relay.h"
#include "worker/router_chat.h"
#include "worker/zelvo_backend.h"

namespace vantor::worker {

namespace zelvo = providers::zelvo;
using asyncworker::DispatchResult;
using base::JSON;
using base::LogDebugf;
using base::LogInfof;
using base::LogWarnf;

namespace {

constexpr const char* kZelvoReaderThread = "zelvo-reader";

// Zelvo's stream carries snapshots of the whole content and thinking; the
// first finish reason ends the answer. The relay logs no chunk and no
// cancellation, and submits the result itself (response time 0), after a
// pause that lets the engine take in the final chunk first, or at the end of
// the snapshots when none finished.
class ZelvoHooks final : public RelayHooks<zelvo::ChatResponse> {
 public:
  // Borrows the engine client, which has to outlive the hooks; the pause is copied.
  ZelvoHooks(std::string taskID, taskengineclient::EngineClient& engine, base::Duration submitPause)
      : RelayHooks(std::move(taskID), "Zelvo", /*quiet=*/true),
        engine_(engine),
        submitPause_(submitPause) {}

  // Snapshots replace what is held and are not appended: "He" followed by "Hello" leaves "Hello",
  // not "HeHello". An empty field leaves the earlier text in place, so a last answer that brings
  // only a finish reason does not wipe the content.
  Taken Take(zelvo::ChatResponse answer, int /*count*/) override {
    last_ = std::move(answer);
    if (!last_.Thinking.empty()) thinking_ = last_.Thinking;
    // An answer without choices can still have updated the thinking and last_ above. That thinking
    // then shows up in the next chunk that is built.
    if (last_.Choices.empty()) return {};
    const providers::zelvo::Choice& choice = last_.Choices.front();
    if (!choice.Message.Content.empty()) content_ = choice.Message.Content;
    // The change flag looks at whether the snapshot carries text, not at whether the text differs
    // from the one held.
    return {.changed = !choice.Message.Content.empty() || !last_.Thinking.empty(),
            .finished = !choice.FinishReason.empty()};
  }
  std::string Chunk() const override { return ThinkFramed(content_, thinking_); }
  void Finished(const base::ContextPtr& ctx) override {
    // The outcome of the pause is not looked at: a cancellation cuts it short, and the result is
    // submitted all the same.
    base::SleepFor(ctx, submitPause_);
    const JSON result = zelvoResultData(content_, thinking_, last_);
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !sent) {
      LogWarnf("Failed to submit Zelvo final result with tokens: {}", sent.error());
    }
  }
  // Thinking alone is enough for a result here; only when both texts are empty is nothing
  // submitted. Usage comes from the last answer seen, which may not have carried a finish reason.
  void Ended(int /*count*/) override {
    if (content_.empty() && thinking_.empty()) return;
    const JSON result = zelvoResultData(content_, thinking_, last_);
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !sent) {
      LogWarnf("Failed to submit Zelvo final result: {}", sent.error());
    }
  }
  int64_t GeneratedTokens() const override { return last_.Usage.CompletionTokens; }

 private:
  taskengineclient::EngineClient& engine_;
  const base::Duration submitPause_;
  std::string content_;
  std::string thinking_;
  // Kept whole for its usage figures and for zelvoResultData; each answer overwrites it, including
  // one without choices.
  zelvo::ChatResponse last_;
};

}  // namespace

ZelvoBackend::ZelvoBackend(const config::ZelvoConfig& cfg, StreamTimings timings)
    : NamedModelsBackend("zelvo", "Zelvo", cfg.Models),
      client_(providers::zelvo::NewClient(cfg.URL, cfg.APIKey, cfg.Timeout)),
      timings_(timings) {
  // The address passes through RedactURL before it is logged, so keep that call if the message
  // changes.
  LogInfof("Zelvo provider initialized: {} (models: {})", httpclient::RedactURL(cfg.URL), Models());
}

// The request decides the path: with Stream set, the answer goes through the relay and `engine`
// must not be null, since it is dereferenced; otherwise one call gives the whole answer and the
// engine is not used.
DispatchResult ZelvoBackend::Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                 const EnginePtr& engine) {
  LogDebugf("processChatCompletion - TaskID: {}, using Zelvo for model {}", task.ID, task.Model);
  auto request = buildZelvoChatRequest(task);
  if (!request) return {std::nullopt, request.error().Message()};
  if (request->Stream) return stream(ctx, task, std::move(*request), *engine);
  auto answer = client_->Chat(ctx, *request);
  // Only a failed call to Zelvo sets the third field of the result; a request that could not be
  // built, above, leaves it at its default.
  if (!answer) return {std::nullopt, fmt::format("zelvo chat failed: {}", answer.error()), true};
  JSON result = zelvoChatResult(*answer);
  // Reading the content by reference avoids copying a long answer just to measure it, but it needs
  // zelvoChatResult to have stored "content" as a string.
  LogDebugf("Zelvo response - Model: {}, Source: {}, Content length: {}", answer->Model,
            answer->Source, result["content"].get_ref<const std::string&>().size());
  return {std::move(result), std::nullopt, false, answer->Usage.CompletionTokens};
}

DispatchResult ZelvoBackend::stream(const base::ContextPtr& ctx, const taskengineclient::Task& task,
                                    zelvo::ChatRequest request,
                                    taskengineclient::EngineClient& engine) {
  // The closure holds its own share of the client, so the client lives as long as the reading
  // function does. No `finish` is given, because ZelvoHooks submits the result itself.
  StreamSpec<zelvo::ChatResponse> spec{
      .providerThread = kZelvoReaderThread,
      .provide =
          [client = client_, request = std::move(request)](
              const base::ContextPtr& streamCtx,
              const base::SinkPtr<zelvo::ChatResponse>& answers) {
            // The request is passed on without being moved, so it stays intact in the closure.
            return client->ChatStream(streamCtx, request, answers);
          },
      .hooks = std::make_unique<ZelvoHooks>(task.ID, engine, timings_.completionSubmitPause),
      .providerFailure = "zelvo streaming failed",
      .cancelledMessage = "context cancelled while waiting for Zelvo streaming completion",
      .chunksFailure = "failed to stream Zelvo chunks"};
  return RunStream(ctx, task.ID, engine, std::move(spec));
}

}  // namespace vantor::worker
