// Chat tasks on OpenRouter: one answer, tried again after rate-limit
// refusals, or a streamed answer relayed to the engine.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "worker/relay.h"
#include "worker/request_data.h"
#include "worker/router_chat.h"
#include "worker/worker.h"

namespace vantor::worker {

using asyncworker::DispatchResult;
using base::JSON;
using base::Logf;
using providers::openrouter::ChatRequest;
using providers::openrouter::ChatResponse;

namespace {

constexpr const char* kReaderThread = "openrouter-read";
constexpr const char* kRelayThread = "openrouter-relay";

struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

bool realFinishReason(const std::string& reason) { return !reason.empty() && reason != "null"; }

// The relay of a streamed OpenRouter chat: each snapshot's whole content as a
// chunk, and the result submitted by the relay itself (response time 0), at
// the first finish reason or, failing that, at the end of the snapshots.
void relayOpenRouterChat(Relay<ChatResponse>& relay, taskengineclient::EngineClient& engine,
                         bool imageGeneration, base::Duration submitPause) {
  using Kind = Relay<ChatResponse>::Kind;
  const std::string& taskID = relay.TaskID();
  std::string content;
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
        Logf("Error in OpenRouter streaming for task {}: {}", taskID, *ev.err);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task {}", taskID);
        return;
      case Kind::kEnd:
        Logf("Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars)",
             taskID, count, content.size());
        if (!content.empty()) {
          const JSON result = openRouterStreamResult(content, last.value_or(ChatResponse{}), false);
          if (auto sent = engine.SubmitResult(taskID, result, std::nullopt, 0); !sent) {
            Logf("Failed to submit final result: {}", sent.error());
          }
        }
        return;
      case Kind::kAnswer:
        break;
    }
    last = std::move(*ev.answer);
    ++count;
    if (last->Choices.empty()) continue;
    const providers::openrouter::Choice& choice = last->Choices.front();
    if (!choice.Message.Content.empty()) {
      content = choice.Message.Content;
      if (!relay.SendChunk(content)) {
        Logf("Context cancelled while sending chunk {} for task {}", count, taskID);
        return;
      }
      Logf("Sent accumulated content chunk {} for task {} (total: {})", count, taskID,
           content.size());
    }
    if (!realFinishReason(choice.FinishReason)) continue;
    if (!content.empty()) {
      if (!relay.SendChunk(content)) {
        Logf("Context cancelled while sending final chunk for task {}", taskID);
        return;
      }
      Logf("Sent final accumulated content for task {} (total: {})", taskID, content.size());
    }
    base::SleepFor(relay.Context(), submitPause);
    const JSON result = openRouterStreamResult(content, *last, imageGeneration);
    if (imageGeneration && !content.empty()) {
      Logf("Added image_url to result for task {}: {}", taskID, content);
    }
    if (auto sent = engine.SubmitResult(taskID, result, std::nullopt, 0); sent) {
      Logf("Submitted final result for task {} with tokens (prompt: {}, completion: {})", taskID,
           last->Usage.PromptTokens, last->Usage.CompletionTokens);
    } else {
      Logf("Failed to submit final result with tokens: {}", sent.error());
    }
    Logf("Done chunk received for task {}, closing contentChunks channel", taskID);
    return;
  }
}

}  // namespace

DispatchResult Worker::processOpenRouterChatCompletion(const base::ContextPtr& taskCtx,
                                                       const taskengineclient::Task& task) {
  if (!openrouterClient) return {std::nullopt, "OpenRouter client not initialized"};
  const JSON* messages = requestMember(task, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return {std::nullopt, "invalid messages in request data"};
  }
  ChatRequest request = configureOpenRouterRequest(task, buildOpenRouterMessages(*messages));
  if (!request.Modalities.empty()) {
    Logf("processOpenRouterChatCompletion - TaskID: {}, Enabled modalities: {}", task.ID,
         request.Modalities);
  }
  if (request.Reasoning) {
    Logf("processOpenRouterChatCompletion - TaskID: {}, Enabled reasoning for model {}", task.ID,
         task.Model);
  }
  if (request.Stream) {
    return processStreamingOpenRouterChatCompletion(taskCtx, task, std::move(request));
  }
  return processOpenRouterChatCompletionNonStreaming(taskCtx, task, request);
}

// Design decision: the wait between rate-limited calls ends with the task's
// cancellation, and no wait is longer than the longest retry wait, whatever
// the server's "Retry-After" says: a cancelled task, or a node shutting down,
// must not hold its handler for minutes (or years) on a server's word.
DispatchResult Worker::processOpenRouterChatCompletionNonStreaming(
    const base::ContextPtr& taskCtx_, const taskengineclient::Task& task,
    const ChatRequest& request) {
  const base::ContextPtr& taskCtx = base::OrBackground(taskCtx_);
  const OpenRouterRetryTimings& timings = workerOptions.openRouterRetry;
  std::optional<ChatResponse> answer;
  for (int attempt = 0; !answer; ++attempt) {
    auto got = openrouterClient->Chat(taskCtx, request);
    if (got) {
      answer = std::move(*got);
      break;
    }
    const auto* limited = providers::openrouter::IsRateLimitError(got.error());
    if (limited == nullptr) {
      return {std::nullopt, fmt::format("openrouter chat failed: {}", got.error().Err), true};
    }
    if (attempt + 1 >= kOpenRouterAttempts) {
      return {std::nullopt,
              fmt::format("openrouter chat failed after {} retries: rate limit exceeded: {} "
                          "(retry after {})",
                          kOpenRouterAttempts, limited->Message,
                          base::FormatDuration(limited->RetryAfter)),
              true};
    }
    const base::Duration wait = openRouterRetryWait(attempt, limited->RetryAfter, timings);
    Logf("OpenRouter rate limit (attempt {}/{}) for task {}: {}, retrying after {}", attempt + 1,
         kOpenRouterAttempts, task.ID, limited->Message, base::FormatDuration(wait));
    if (!base::SleepFor(taskCtx, wait)) {
      return {std::nullopt, fmt::format("openrouter chat failed: {}",
                                        taskCtx->Err().value_or(base::Error::Canceled()))};
    }
  }

  const bool imageGeneration = openRouterImageGeneration(task);
  if (!answer->Choices.empty()) {
    const auto& message = answer->Choices.front().Message;
    Logf("OpenRouter response - Model: {}, Content length: {}, IsImageGeneration: {}",
         answer->Model, message.Content.size(), imageGeneration);
    if (message.ImageURL) Logf("OpenRouter response - ImageURL: {}", *message.ImageURL);
    if (imageGeneration) {
      Logf("OpenRouter image generation response - Content: '{}', ImageURL: {}", message.Content,
           message.ImageURL.value_or(""));
      if (message.Content.empty() && !message.ImageURL) {
        Logf(
            "WARNING: Image generation response has empty content and no image_url! Response: "
            "{}",
            base::MarshalJSON(*openRouterChatResult(*answer, false)).value_or(""));
      }
    }
  }
  auto result = openRouterChatResult(*answer, imageGeneration);
  if (!result)
    return {std::nullopt, fmt::format("openrouter chat failed: {}", result.error()), true};
  return {std::move(*result), std::nullopt};
}

DispatchResult Worker::processStreamingOpenRouterChatCompletion(const base::ContextPtr& taskCtx,
                                                                const taskengineclient::Task& task,
                                                                ChatRequest request) {
  taskengineclient::EngineClient& engine = *EngineClient;
  const bool imageGeneration = openRouterImageGeneration(task);
  const base::Duration pause = workerOptions.streamTimings.completionSubmitPause;
  StreamSpec<ChatResponse> spec{
      .providerThread = kReaderThread,
      .relayThread = kRelayThread,
      .provide =
          [client = openrouterClient, request = std::move(request)](
              const base::ContextPtr& streamCtx, const base::ChannelPtr<ChatResponse>& answers) {
            return client->ChatStream(streamCtx, request, answers);
          },
      .relay =
          [&engine, imageGeneration, pause](Relay<ChatResponse>& relay) {
            relayOpenRouterChat(relay, engine, imageGeneration, pause);
          },
      .providerFailure = "openrouter chat streaming failed"};
  return RunStream(taskCtx, task.ID, engine, std::move(spec));
}

}  // namespace vantor::worker
