// Chat tasks on OpenRouter: one answer, tried again after rate-limit
// refusals, or a streamed answer relayed to the engine.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "worker/openrouter_backend.h"
#include "worker/relay.h"
#include "worker/request_data.h"
#include "worker/router_chat.h"

namespace vantor::worker {

namespace openrouter = providers::openrouter;
using asyncworker::DispatchResult;
using base::JSON;
using base::LogDebugf;
using base::LogInfof;
using base::LogWarnf;

namespace {

// Answers chat tasks through a client that is null when no API key is configured. Claims and
// Verdict judge model names, and Run turns the request data into a ChatRequest for either once or
// stream. The first loops over whole calls, waits between rate-limit refusals and returns the
// result to its caller. The second hands RunStream a callable that does the streaming and an
// OpenRouterHooks object, which keeps the latest snapshot and submits the result to the engine
// itself.
constexpr const char* kOpenRouterReaderThread = "openrouter-read";

// OpenRouter's event stream carries snapshots of the whole content; the
// first finish reason ends the answer. The relay submits the result itself
// (response time 0), after a pause that lets the engine take in the final
// chunk first, or at the end of the snapshots when none finished.
class OpenRouterHooks final : public RelayHooks<openrouter::ChatResponse> {
 public:
  // The engine is held by reference and must outlive the hooks.
  OpenRouterHooks(std::string taskID, taskengineclient::EngineClient& engine, bool imageGeneration,
                  base::Duration submitPause)
      : RelayHooks(std::move(taskID), "OpenRouter"),
        engine_(engine),
        imageGeneration_(imageGeneration),
        submitPause_(submitPause) {}

  Taken Take(openrouter::ChatResponse answer, int /*count*/) override {
    // Stored before the check for choices, so a message that carries no choice still updates the
    // usage figures reported later.
    last_ = std::move(answer);
    if (last_->Choices.empty()) return {};
    const providers::openrouter::Choice& choice = last_->Choices.front();
    const bool changed = !choice.Message.Content.empty();
    // Each snapshot replaces the text and is not appended: "Hel" followed by "Hello" leaves
    // "Hello". An empty snapshot changes nothing, so a closing message with only a finish reason
    // does not wipe the answer.
    if (changed) content_ = choice.Message.Content;
    return {.changed = changed, .finished = RealFinishReason(choice.FinishReason)};
  }
  std::string Chunk() const override { return content_; }
  void ChunkSent(int count) override {
    LogDebugf("Sent accumulated content chunk {} for task {} (total: {})", count, TaskID(),
              content_.size());
  }
  void FinalChunkSent() override {
    LogDebugf("Sent final accumulated content for task {} (total: {})", TaskID(), content_.size());
  }
  void Finished(const base::ContextPtr& ctx) override {
    // The outcome of the sleep is ignored on purpose of delivery: a cancelled task cuts the pause
    // short, but the result is still submitted.
    base::SleepFor(ctx, submitPause_);
    // Reads last_ without a test, so this may run only after Take has stored a message.
    const JSON result = openRouterStreamResult(content_, *last_, imageGeneration_);
    if (imageGeneration_ && !content_.empty()) {
      LogDebugf("Added image_url to result for task {}: {}", TaskID(), content_);
    }
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); sent) {
      LogDebugf("Submitted final result for task {} with tokens (prompt: {}, completion: {})",
                TaskID(), last_->Usage.PromptTokens, last_->Usage.CompletionTokens);
    } else {
      LogWarnf("Failed to submit final result with tokens: {}", sent.error());
    }
    LogDebugf("Done chunk received for task {}, closing contentChunks channel", TaskID());
  }
  void Ended(int count) override {
    LogDebugf("Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars)",
              TaskID(), count, content_.size());
    // With no text gathered nothing is submitted from here. Otherwise the text so far becomes the
    // result, even though no finish reason arrived.
    if (content_.empty()) return;
    const JSON result =
        openRouterStreamResult(content_, last_.value_or(openrouter::ChatResponse{}), false);
    if (auto sent = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !sent) {
      LogWarnf("Failed to submit final result: {}", sent.error());
    }
  }
  void Closing() override {
    LogDebugf("Closing contentChunks channel for task {} (accumulated content length: {})",
              TaskID(), content_.size());
  }
  // The figure comes from the latest message alone, not from a sum over messages, and is 0 before
  // the first one.
  int64_t GeneratedTokens() const override { return last_ ? last_->Usage.CompletionTokens : 0; }

 private:
  taskengineclient::EngineClient& engine_;
  const bool imageGeneration_;
  const base::Duration submitPause_;
  std::string content_;
  std::optional<openrouter::ChatResponse> last_;
};

}  // namespace

OpenRouterBackend::OpenRouterBackend(const config::OpenRouterConfig& cfg,
                                     std::vector<std::string> forcedModels,
                                     StreamTimings streamTimings,
                                     OpenRouterRetryTimings retryTimings)
    : client_(cfg.APIKey.empty()
                  ? nullptr
                  : providers::openrouter::NewClient(cfg.APIKey, cfg.Timeout, cfg.BaseURL)),
      forcedModels_(std::move(forcedModels)),
      streamTimings_(streamTimings),
      retryTimings_(retryTimings) {
  if (client_) LogInfof("OpenRouter client initialized");
}

// The prefixes of the other back-ends are never OpenRouter's, even where
// those back-ends are switched off; a bare "ollama/" is.
bool OpenRouterBackend::Claims(const std::string& model) const {
  if (model.starts_with("zelvo/") || model.starts_with("vllm/")) return false;
  if (startsWithNonEmptyRest(model, "ollama/")) return false;
  // After the exclusions above, one slash anywhere is enough: "a/b" is claimed, "llama3" is not.
  return model.find('/') != std::string::npos;
}

std::optional<bool> OpenRouterBackend::Verdict(const std::string& model) {
  // No value means this back-end has no say on the name, which differs from false, a refusal of a
  // name it does claim.
  if (!Claims(model)) return std::nullopt;
  if (forcedModels_.empty()) return client_ != nullptr;
  // With a forced list the client plays no part: a listed model gets true even without a key, and
  // Run then answers with the missing-client error.
  return std::find(forcedModels_.begin(), forcedModels_.end(), model) != forcedModels_.end();
}

// Makes no request to the service. Having a client is enough for an entry, which carries no model
// names; without one, no entry is added.
void OpenRouterBackend::Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) {
  if (!client_) return;
  AddStatus(out, "openrouter", {}, now);
  LogDebugf("OpenRouter provider available");
}

DispatchResult OpenRouterBackend::Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                      const EnginePtr& engine) {
  LogDebugf("processChatCompletion - TaskID: {}, using OpenRouter for model {}", task.ID,
            task.Model);
  if (!client_) return {std::nullopt, "OpenRouter client not initialized"};
  const JSON* messages = requestMember(task, "messages");
  if (messages == nullptr || !messages->is_array()) {
    return {std::nullopt, "invalid messages in request data"};
  }
  openrouter::ChatRequest request =
      configureOpenRouterRequest(task, buildOpenRouterMessages(*messages));
  if (!request.Modalities.empty()) {
    LogDebugf("processOpenRouterChatCompletion - TaskID: {}, Enabled modalities: {}", task.ID,
              request.Modalities);
  }
  if (request.Reasoning) {
    LogDebugf("processOpenRouterChatCompletion - TaskID: {}, Enabled reasoning for model {}",
              task.ID, task.Model);
  }
  // Only the streamed path dereferences engine, so it must not be null when the request asks for a
  // stream.
  if (request.Stream) return stream(ctx, task, std::move(request), *engine);
  return once(ctx, task, request);
}

// Design decision: the wait between rate-limited calls ends with the task's
// cancellation, and no wait is longer than the longest retry wait, whatever
// the server's "Retry-After" says: a cancelled task, or a node shutting down,
// must not hold its handler for minutes (or years) on a server's word.
DispatchResult OpenRouterBackend::once(const base::ContextPtr& ctx,
                                       const taskengineclient::Task& task,
                                       const openrouter::ChatRequest& request) {
  const base::ContextPtr& taskCtx = base::OrBackground(ctx);
  const OpenRouterRetryTimings& timings = retryTimings_;
  std::optional<openrouter::ChatResponse> answer;
  // The loop is left by the break with an answer or by one of the returns, so answer holds a value
  // in the code after it.
  for (int attempt = 0; !answer; ++attempt) {
    auto got = client_->Chat(taskCtx, request);
    if (got) {
      answer = std::move(*got);
      break;
    }
    const auto* limited = providers::openrouter::IsRateLimitError(got.error());
    if (limited == nullptr) {
      // The third member is set to true when the call or its answer fails, and left at its default
      // for a bad request, a missing client or a wait cut short. Keep that split when adding a
      // return.
      return {std::nullopt, fmt::format("openrouter chat failed: {}", got.error().Err), true};
    }
    // Attempts count from 0. With a limit of 3, refusals at attempts 0 and 1 lead to a wait, while
    // a refusal at attempt 2 gives 2 + 1 >= 3 and returns at once, so there are at most three
    // calls and two waits.
    if (attempt + 1 >= kOpenRouterAttempts) {
      return {std::nullopt,
              fmt::format("openrouter chat failed after {} retries: rate limit exceeded: {} "
                          "(retry after {})",
                          kOpenRouterAttempts, limited->Message,
                          base::FormatDuration(limited->RetryAfter)),
              true};
    }
    const base::Duration wait = openRouterRetryWait(attempt, limited->RetryAfter, timings);
    LogWarnf("OpenRouter rate limit (attempt {}/{}) for task {}: {}, retrying after {}",
             attempt + 1, kOpenRouterAttempts, task.ID, limited->Message,
             base::FormatDuration(wait));
    // A false return means the wait was cut short, so no further call is made and the context's
    // own error is reported, or a plain cancellation if it has none.
    if (!base::SleepFor(taskCtx, wait)) {
      return {std::nullopt, fmt::format("openrouter chat failed: {}",
                                        taskCtx->Err().value_or(base::Error::Canceled()))};
    }
  }

  const bool imageGeneration = openRouterImageGeneration(task);
  if (!answer->Choices.empty()) {
    const auto& message = answer->Choices.front().Message;
    LogDebugf("OpenRouter response - Model: {}, Content length: {}, IsImageGeneration: {}",
              answer->Model, message.Content.size(), imageGeneration);
    if (message.ImageURL) LogDebugf("OpenRouter response - ImageURL: {}", *message.ImageURL);
    if (imageGeneration) {
      LogDebugf("OpenRouter image generation response - Content: '{}', ImageURL: {}",
                message.Content, message.ImageURL.value_or(""));
      // The log level is tested before the response is converted and serialised, so that work is
      // spent only when the line will be written.
      if (message.Content.empty() && !message.ImageURL &&
          base::LogEnabled(base::LogLevel::kDebug)) {
        LogDebugf(
            "WARNING: Image generation response has empty content and no image_url! Response: "
            "{}",
            base::MarshalJSON(*openRouterChatResult(*answer, false)).value_or(""));
      }
    }
  }
  // An answer without choices skips the logging above, and this call decides whether it is a
  // result or an error.
  auto result = openRouterChatResult(*answer, imageGeneration);
  if (!result)
    return {std::nullopt, fmt::format("openrouter chat failed: {}", result.error()), true};
  return {std::move(*result), std::nullopt, false, answer->Usage.CompletionTokens};
}

DispatchResult OpenRouterBackend::stream(const base::ContextPtr& ctx,
                                         const taskengineclient::Task& task,
                                         openrouter::ChatRequest request,
                                         taskengineclient::EngineClient& engine) {
  const bool imageGeneration = openRouterImageGeneration(task);
  const base::Duration pause = streamTimings_.completionSubmitPause;
  StreamSpec<openrouter::ChatResponse> spec{
      .providerThread = kOpenRouterReaderThread,
      .provide =
          [client = client_, request = std::move(request)](
              const base::ContextPtr& streamCtx,
              const base::SinkPtr<openrouter::ChatResponse>& answers) {
            return client->ChatStream(streamCtx, request, answers);
          },
      .hooks = std::make_unique<OpenRouterHooks>(task.ID, engine, imageGeneration, pause),
      .providerFailure = "openrouter chat streaming failed"};
  return RunStream(ctx, task.ID, engine, std::move(spec));
}

}  // namespace vantor::worker
