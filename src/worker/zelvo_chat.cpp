// Chat tasks on Zelvo: one answer, or a streamed answer relayed to the engine
// with the thinking in <think> tags.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "worker/relay.h"
#include "worker/router_chat.h"
#include "worker/worker.h"

namespace vantor::worker {

namespace zelvo = providers::zelvo;
using asyncworker::DispatchResult;
using base::JSON;
using base::Logf;

namespace {

constexpr const char* kZelvoReaderThread = "zelvo-reader";
constexpr const char* kZelvoRelayThread = "zelvo-relay";

// Zelvo's stream carries snapshots of the whole content and thinking; the
// first finish reason ends the answer. The relay logs no chunk and no
// cancellation, and submits the result itself (response time 0), after a
// pause that lets the engine take in the final chunk first, or at the end of
// the snapshots when none finished.
class ZelvoHooks final : public RelayHooks<zelvo::ChatResponse> {
 public:
  ZelvoHooks(std::string taskID, taskengineclient::EngineClient& engine, base::Duration submitPause)
      : RelayHooks(std::move(taskID), "Zelvo", /*quiet=*/true),
        engine_(engine),
        submitPause_(submitPause) {}

  Taken Take(zelvo::ChatResponse answer, int /*count*/) override {
    last_ = std::move(answer);
    if (!last_.Thinking.empty()) thinking_ = last_.Thinking;
    if (last_.Choices.empty()) return {};
    const providers::zelvo::Choice& choice = last_.Choices.front();
    if (!choice.Message.Content.empty()) content_ = choice.Message.Content;
    return {.changed = !choice.Message.Content.empty() || !last_.Thinking.empty(),
            .finished = !choice.FinishReason.empty()};
  }
  std::string Chunk() const override { return ThinkFramed(content_, thinking_); }
  void Finished(const base::ContextPtr& ctx) override {
    base::SleepFor(ctx, submitPause_);
    const JSON result = zelvoResultData(content_, thinking_, last_);
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !sent) {
      Logf("Failed to submit Zelvo final result with tokens: {}", sent.error());
    }
  }
  void Ended(int /*count*/) override {
    if (content_.empty() && thinking_.empty()) return;
    const JSON result = zelvoResultData(content_, thinking_, last_);
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !sent) {
      Logf("Failed to submit Zelvo final result: {}", sent.error());
    }
  }

 private:
  taskengineclient::EngineClient& engine_;
  const base::Duration submitPause_;
  std::string content_;
  std::string thinking_;
  zelvo::ChatResponse last_;
};

}  // namespace

DispatchResult Worker::processZelvoChatCompletion(const base::ContextPtr& taskCtx,
                                                  const taskengineclient::Task& task) {
  if (!zelvoClient) return {std::nullopt, "Zelvo client not initialized"};
  auto request = buildZelvoChatRequest(task);
  if (!request) return {std::nullopt, request.error().Message()};
  if (request->Stream) {
    return processStreamingZelvoChatCompletion(taskCtx, task, std::move(*request));
  }
  auto answer = zelvoClient->Chat(taskCtx, *request);
  if (!answer) return {std::nullopt, fmt::format("zelvo chat failed: {}", answer.error()), true};
  JSON result = zelvoChatResult(*answer);
  Logf("Zelvo response - Model: {}, Source: {}, Content length: {}", answer->Model, answer->Source,
       result["content"].get_ref<const std::string&>().size());
  return {std::move(result), std::nullopt};
}

DispatchResult Worker::processStreamingZelvoChatCompletion(const base::ContextPtr& taskCtx,
                                                           const taskengineclient::Task& task,
                                                           zelvo::ChatRequest request) {
  taskengineclient::EngineClient& engine = *EngineClient;
  const base::Duration pause = workerOptions.streamTimings.completionSubmitPause;
  StreamSpec<zelvo::ChatResponse> spec{
      .providerThread = kZelvoReaderThread,
      .relayThread = kZelvoRelayThread,
      .provide =
          [client = zelvoClient, request = std::move(request)](
              const base::ContextPtr& streamCtx,
              const base::ChannelPtr<zelvo::ChatResponse>& answers) {
            return client->ChatStream(streamCtx, request, answers);
          },
      .hooks = std::make_unique<ZelvoHooks>(task.ID, engine, pause),
      .providerFailure = "zelvo streaming failed",
      .cancelledMessage = "context cancelled while waiting for Zelvo streaming completion",
      .chunksFailure = "failed to stream Zelvo chunks"};
  return RunStream(taskCtx, task.ID, engine, std::move(spec));
}

}  // namespace vantor::worker
