// Chat tasks on Zelvo: one answer, or a streamed answer relayed to the engine
// with the thinking in <think> tags.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "worker/relay.h"
#include "worker/router_chat.h"
#include "worker/worker.h"

namespace vantor::worker {

using asyncworker::DispatchResult;
using base::JSON;
using base::Logf;
using providers::zelvo::ChatRequest;
using providers::zelvo::ChatResponse;

namespace {

constexpr const char* kReaderThread = "zelvo-reader";
constexpr const char* kRelayThread = "zelvo-relay";

// The relay of a streamed Zelvo chat: each response's whole text so far as a
// chunk; at the finish the last chunk once more and the result, submitted by
// the relay itself (response time 0).
void relayZelvoChat(Relay<ChatResponse>& relay, taskengineclient::EngineClient& engine,
                    base::Duration submitPause) {
  using Kind = Relay<ChatResponse>::Kind;
  const std::string& taskID = relay.TaskID();
  std::string content;
  std::string thinking;
  ChatResponse last;
  for (;;) {
    auto ev = relay.Next();
    switch (ev.kind) {
      case Kind::kError:
        Logf("Error in Zelvo streaming for task {}: {}", taskID, *ev.err);
        return;
      case Kind::kCancelled:
        return;
      case Kind::kEnd:
        if (!content.empty() || !thinking.empty()) {
          const JSON result = zelvoResultData(content, thinking, last);
          if (auto sent = engine.SubmitResult(taskID, result, std::nullopt, 0); !sent) {
            Logf("Failed to submit Zelvo final result: {}", sent.error());
          }
        }
        return;
      case Kind::kAnswer:
        break;
    }
    last = std::move(*ev.answer);
    if (!last.Thinking.empty()) thinking = last.Thinking;
    if (last.Choices.empty()) continue;
    const providers::zelvo::Choice& choice = last.Choices.front();
    if (!choice.Message.Content.empty()) content = choice.Message.Content;
    if (!choice.Message.Content.empty() || !last.Thinking.empty()) {
      if (!relay.SendChunk(zelvoChunk(content, thinking))) return;
    }
    if (!choice.FinishReason.empty()) break;
  }
  if (!content.empty() || !thinking.empty()) {
    if (!relay.SendChunk(zelvoChunk(content, thinking))) return;
  }
  base::SleepFor(relay.Context(), submitPause);
  const JSON result = zelvoResultData(content, thinking, last);
  if (auto sent = engine.SubmitResult(taskID, result, std::nullopt, 0); !sent) {
    Logf("Failed to submit Zelvo final result with tokens: {}", sent.error());
  }
}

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
                                                           ChatRequest request) {
  taskengineclient::EngineClient& engine = *EngineClient;
  const base::Duration pause = workerOptions.streamTimings.completionSubmitPause;
  StreamSpec<ChatResponse> spec{
      .providerThread = kReaderThread,
      .relayThread = kRelayThread,
      .provide =
          [client = zelvoClient, request = std::move(request)](
              const base::ContextPtr& streamCtx, const base::ChannelPtr<ChatResponse>& answers) {
            return client->ChatStream(streamCtx, request, answers);
          },
      .relay = [&engine,
                pause](Relay<ChatResponse>& relay) { relayZelvoChat(relay, engine, pause); },
      .providerFailure = "zelvo streaming failed",
      .cancelledMessage = "context cancelled while waiting for Zelvo streaming completion",
      .chunksFailure = "failed to stream Zelvo chunks"};
  return RunStream(taskCtx, task.ID, engine, std::move(spec));
}

}  // namespace vantor::worker
