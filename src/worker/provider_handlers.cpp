// Chat and tokenize tasks on OpenAI-compatible back-ends: the configured
// providers and the vLLM server.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "worker/provider_chat.h"
#include "worker/relay.h"
#include "worker/worker.h"

namespace vantor::worker {

namespace openai = providers::openai;
using asyncworker::DispatchResult;
using base::JSON;
using base::Logf;

namespace {

constexpr const char* kProviderReaderThread = "provider-reader";
constexpr const char* kProviderRelayThread = "provider-relay";

const std::string& reasoningOf(const openai::ChatMessage& m) {
  return !m.Reasoning.empty()          ? m.Reasoning
         : !m.ReasoningContent.empty() ? m.ReasoningContent
                                       : m.Thinking;
}

// A provider's event stream carries snapshots of the whole answer so far;
// its end (the provider's [DONE]) ends the answer, not a finish reason, and
// the relay submits the result itself (response time 0) when anything was
// gathered.
class ProviderHooks final : public RelayHooks<openai::ChatResponse> {
 public:
  ProviderHooks(std::string taskID, taskengineclient::EngineClient& engine)
      : RelayHooks(std::move(taskID), "provider"), engine_(engine) {}

  Taken Take(openai::ChatResponse snapshot, int /*count*/) override {
    last_ = std::move(snapshot);
    if (last_->Choices.empty()) return {};
    const auto& choice = last_->Choices.front();
    const openai::ChatMessage& m = choice.Message;
    bool changed = false;
    if (!m.Content.empty() && m.Content != content_) {
      content_ = m.Content;
      changed = true;
    }
    if (const std::string& r = reasoningOf(m); !r.empty() && r != thinking_) {
      thinking_ = r;
      changed = true;
    }
    if (!m.ToolCalls.empty()) {
      toolCalls_ = m.ToolCalls;
      changed = true;
    }
    if (m.FunctionCall) {
      functionCall_ = m.FunctionCall;
      changed = true;
    }
    if (RealFinishReason(choice.FinishReason)) finishReason_ = choice.FinishReason;
    return {.changed = changed};
  }
  std::string Chunk() const override { return ThinkFramed(content_, thinking_); }
  void ChunkSent(int count) override {
    Logf("Sent accumulated content chunk {} for task {} (content: {}, thinking: {})", count,
         TaskID(), content_.size(), thinking_.size());
  }
  void Considered() override {
    if (last_->Choices.empty()) return;
    if (const auto& reason = last_->Choices.front().FinishReason; RealFinishReason(reason)) {
      Logf("Finish reason received for task {} ({}); waiting for provider [DONE]", TaskID(),
           reason);
    }
  }
  void Ended(int count) override {
    Logf(
        "Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars, "
        "thinking: {} chars)",
        TaskID(), count, content_.size(), thinking_.size());
    if (content_.empty() && thinking_.empty() && toolCalls_.empty() && !functionCall_) return;
    int64_t prompt = 0;
    int64_t completion = 0;
    if (last_ && !last_->Choices.empty()) {
      prompt = last_->Usage.PromptTokens;
      completion = last_->Usage.CompletionTokens;
    }
    const openai::ChatMessage message{.Role = "assistant",
                                      .Content = content_,
                                      .ToolCalls = toolCalls_,
                                      .FunctionCall = functionCall_};
    const JSON result =
        providerResultData(content_, thinking_, finishReason_.empty() ? "stop" : finishReason_,
                           prompt, completion, prompt + completion, message);
    if (auto submitted = engine_.SubmitResult(TaskID(), result, std::nullopt, 0); !submitted) {
      Logf("Failed to submit final result: {}", submitted.error());
    }
  }
  void Closing() override {
    Logf(
        "Closing contentChunks channel for task {} (accumulated content length: {}, thinking "
        "length: {})",
        TaskID(), content_.size(), thinking_.size());
  }

 private:
  taskengineclient::EngineClient& engine_;
  std::string content_;
  std::string thinking_;
  std::vector<openai::ToolCall> toolCalls_;
  std::optional<openai::FunctionCall> functionCall_;
  std::string finishReason_;
  std::optional<openai::ChatResponse> last_;
};

// The thinking switch of vLLM's chat template for a request: what the request
// asks for, else off when the node is set to switch thinking off, else none.
// A tokenize request decides it the same way as a chat, so both count the
// same template.
std::optional<JSON> vllmThinkingSwitch(const JSON* requestData, bool disableThinking) {
  std::optional<bool> enabled = requestData ? taskThinkingEnabled(*requestData) : std::nullopt;
  if (!enabled && disableThinking) enabled = false;
  if (!enabled) return std::nullopt;
  return JSON{{"enable_thinking", *enabled}};
}

}  // namespace

DispatchResult Worker::processProviderChatCompletionWithExtraParams(
    const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
    const providers::openai::Client& client, const std::optional<JSON>& extraParams) {
  auto request = buildProviderChatCompletionRequest(task, extraParams);
  if (!request) return {std::nullopt, request.error().Message()};
  if (request->Stream) {
    return processStreamingProviderChatCompletion(taskCtx, task, client, std::move(*request));
  }
  auto response = client.Chat(taskCtx, *request);
  if (!response) {
    return {std::nullopt, fmt::format("provider chat failed: {}", response.error()), true};
  }
  JSON result = providerChatResult(*response);
  Logf("Provider response - Model: {}, Content length: {}, Thinking length: {}", response->Model,
       result["content"].get_ref<const std::string&>().size(),
       result.contains("thinking") ? result["thinking"].get_ref<const std::string&>().size() : 0);
  return {std::move(result), std::nullopt};
}

DispatchResult Worker::processStreamingProviderChatCompletion(
    const base::ContextPtr& taskCtx, const taskengineclient::Task& task,
    const providers::openai::Client& client, openai::ChatRequest request) {
  taskengineclient::EngineClient& engine = *EngineClient;
  StreamSpec<openai::ChatResponse> spec{
      .providerThread = kProviderReaderThread,
      .relayThread = kProviderRelayThread,
      .provide =
          [&client, request = std::move(request)](
              const base::ContextPtr& streamCtx,
              const base::ChannelPtr<openai::ChatResponse>& answers) {
            return client.ChatStream(streamCtx, request, answers);
          },
      .hooks = std::make_unique<ProviderHooks>(task.ID, engine),
      .providerFailure = "provider chat streaming failed"};
  return RunStream(taskCtx, task.ID, engine, std::move(spec));
}

DispatchResult Worker::processVLLMChatCompletion(const base::ContextPtr& taskCtx,
                                                 const taskengineclient::Task& task) {
  // The task under the upstream model name. Its request data is lent to it,
  // not copied (a long conversation would be held twice), and given back on
  // every way out.
  taskengineclient::Task upstream;
  upstream.ID = task.ID;
  upstream.RequestID = task.RequestID;
  upstream.Status = task.Status;
  upstream.Priority = task.Priority;
  upstream.TaskType = task.TaskType;
  upstream.E2EEMode = task.E2EEMode;
  upstream.RequestCiphertext = task.RequestCiphertext;
  upstream.E2EEMeta = task.E2EEMeta;
  upstream.Model = config.VLLM.UpstreamModel.empty() ? normalizeVLLMModelName(task.Model)
                                                     : config.VLLM.UpstreamModel;
  struct Lend {
    std::optional<JSON>& owner;
    std::optional<JSON>& borrower;
    Lend(std::optional<JSON>& o, std::optional<JSON>& b) : owner(o), borrower(b) {
      borrower.swap(owner);
    }
    ~Lend() { owner.swap(borrower); }
  } lend(task.RequestData, upstream.RequestData);
  std::optional<JSON> extra;
  if (auto kwargs = vllmThinkingSwitch(upstream.RequestData ? &*upstream.RequestData : nullptr,
                                       config.VLLM.DisableThinking)) {
    extra = JSON{{"chat_template_kwargs", std::move(*kwargs)}};
  }
  return processProviderChatCompletionWithExtraParams(taskCtx, upstream, *vllmClient, extra);
}

DispatchResult Worker::processTokenize(const base::ContextPtr& taskCtx,
                                       const taskengineclient::Task& task) {
  const providers::openai::Client* client = nullptr;
  if (auto provider = findProviderClient(task.Model)) client = provider->first;
  JSON request = task.RequestData.value_or(JSON::object());
  request["model"] = task.Model;
  if (isVLLMModel(task.Model)) {
    client = vllmClient.get();
    request["model"] = config.VLLM.UpstreamModel.empty() ? normalizeVLLMModelName(task.Model)
                                                         : config.VLLM.UpstreamModel;
    if (auto kwargs = vllmThinkingSwitch(&request, config.VLLM.DisableThinking)) {
      request["chat_template_kwargs"] = std::move(*kwargs);
    }
  }
  if (client == nullptr) return {std::nullopt, "provider tokenizer is not supported"};
  auto counted = client->Tokenize(taskCtx, request);
  if (!counted) return {std::nullopt, counted.error().Message()};
  return {std::move(*counted), std::nullopt};
}

}  // namespace vantor::worker
