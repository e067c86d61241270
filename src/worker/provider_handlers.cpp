// Chat and tokenize tasks on OpenAI-compatible back-ends: the configured
// providers and the vLLM server.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "worker/provider_backend.h"
#include "worker/provider_chat.h"
#include "worker/relay.h"

namespace vantor::worker {

namespace openai = providers::openai;
using asyncworker::DispatchResult;
using base::JSON;
using base::LogDebugf;
using base::LogInfof;
using base::LogWarnf;

namespace {

constexpr const char* kProviderReaderThread = "provider-reader";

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
    LogDebugf("Sent accumulated content chunk {} for task {} (content: {}, thinking: {})", count,
              TaskID(), content_.size(), thinking_.size());
  }
  void Considered() override {
    if (last_->Choices.empty()) return;
    if (const auto& reason = last_->Choices.front().FinishReason; RealFinishReason(reason)) {
      LogDebugf("Finish reason received for task {} ({}); waiting for provider [DONE]", TaskID(),
                reason);
    }
  }
  void Ended(int count) override {
    LogDebugf(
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
      LogWarnf("Failed to submit final result: {}", submitted.error());
    }
  }
  void Closing() override {
    LogDebugf(
        "Closing contentChunks channel for task {} (accumulated content length: {}, thinking "
        "length: {})",
        TaskID(), content_.size(), thinking_.size());
  }
  // The snapshots carry the usage of the stream's usage event, once it came.
  int64_t GeneratedTokens() const override { return last_ ? last_->Usage.CompletionTokens : 0; }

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

// A request's data as a tokenizer takes it, under the model name `model`.
JSON tokenizeRequest(taskengineclient::Task& task, const std::string& model) {
  JSON request = task.RequestData ? std::move(*task.RequestData) : JSON::object();
  task.RequestData.reset();
  if (!request.is_object()) request = JSON::object();
  request["model"] = model;
  return request;
}

DispatchResult tokenizeOn(const base::ContextPtr& ctx, const openai::Client& client,
                          const JSON& request) {
  auto counted = client.Tokenize(ctx, request);
  if (!counted) return {std::nullopt, counted.error().Message(), true};
  return {std::move(*counted), std::nullopt};
}

DispatchResult streamProviderChat(const base::ContextPtr& ctx, const taskengineclient::Task& task,
                                  const openai::Client& client, openai::ChatRequest request,
                                  taskengineclient::EngineClient& engine) {
  StreamSpec<openai::ChatResponse> spec{
      .providerThread = kProviderReaderThread,
      .provide =
          [&client, request = std::move(request)](
              const base::ContextPtr& streamCtx,
              const base::SinkPtr<openai::ChatResponse>& answers) {
            return client.ChatStream(streamCtx, request, answers);
          },
      .hooks = std::make_unique<ProviderHooks>(task.ID, engine),
      .providerFailure = "provider chat streaming failed"};
  return RunStream(ctx, task.ID, engine, std::move(spec));
}

// The type reported for a mapping key: the first hosted service the key
// names, else "openai-compatible".
std::string providerType(const std::string& key) {
  for (const char* kind : {"groq", "perplexity", "gemini", "nvidia"}) {
    if (key.find(kind) != std::string::npos) return kind;
  }
  return "openai-compatible";
}

}  // namespace

DispatchResult RunProviderChat(const base::ContextPtr& ctx, taskengineclient::Task& task,
                               const openai::Client& client, const std::optional<JSON>& extraParams,
                               const EnginePtr& engine) {
  auto request = buildProviderChatCompletionRequest(task, extraParams);
  if (!request) return {std::nullopt, request.error().Message()};
  if (request->Stream) return streamProviderChat(ctx, task, client, std::move(*request), *engine);
  auto response = client.Chat(ctx, *request);
  if (!response) {
    return {std::nullopt, fmt::format("provider chat failed: {}", response.error()), true};
  }
  JSON result = providerChatResult(*response);
  LogDebugf(
      "Provider response - Model: {}, Content length: {}, Thinking length: {}", response->Model,
      result["content"].get_ref<const std::string&>().size(),
      result.contains("thinking") ? result["thinking"].get_ref<const std::string&>().size() : 0);
  return {std::move(result), std::nullopt, false, response->Usage.CompletionTokens};
}

// ---- the configured providers ----------------------------------------------------

ProviderBackend::ProviderBackend(const config::Config& cfg)
    : forcedModels_(cfg.Client.AvailableModels) {
  for (const auto& [key, mapping] : cfg.Providers.Mappings) {
    clients_.emplace(
        key, providers::openai::NewClient(mapping.BaseURL, mapping.APIKey, mapping.Timeout));
    LogInfof("Initialized provider client: {} -> {}", key, httpclient::RedactURL(mapping.BaseURL));
  }
}

// Among several matching prefix keys the map's order decides: the byte-wise
// smallest key wins, so the choice is the same on every run.
std::optional<std::pair<const openai::Client*, std::string>> ProviderBackend::Find(
    const std::string& model) const {
  if (auto it = clients_.find(model); it != clients_.end()) {
    return std::make_pair(it->second.get(), it->first);
  }
  for (const auto& [key, client] : clients_) {
    if (key.ends_with(':') && modelMatchesPattern(model, key)) {
      return std::make_pair(client.get(), key);
    }
  }
  return std::nullopt;
}

// Prefix keys (ending with ":") are never advertised. The clients are in a
// std::map, so the model keys come in byte order without sorting.
bool ProviderBackend::Advertise(std::vector<std::string>& models, const AdvertiseRound& /*round*/) {
  std::vector<std::string> keys;
  for (const auto& [key, client] : clients_) {
    if (!key.ends_with(':')) keys.push_back(key);
  }
  AppendMissing(models, keys);
  return true;
}

// The models reported for a mapping key: the key itself, then the forced
// models and the other mapping keys that it matches as a pattern.
void ProviderBackend::Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) {
  for (const auto& [key, client] : clients_) {
    std::vector<std::string> models{key};
    for (const auto& m : forcedModels_) {
      if (modelMatchesPattern(m, key)) AppendMissing(models, {m});
    }
    for (const auto& [other, otherClient] : clients_) {
      if (modelMatchesPattern(other, key)) AppendMissing(models, {other});
    }
    const std::string type = providerType(key);
    AddStatus(out, type, models, now);
    LogDebugf("{} provider (pattern: {}) available with {} models: {}", type, key, models.size(),
              models);
  }
}

DispatchResult ProviderBackend::Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                    const EnginePtr& engine) {
  auto found = Find(task.Model);
  if (!found) return {std::nullopt, "provider tokenizer is not supported"};  // routed elsewhere
  const auto& [client, key] = *found;
  if (task.TaskType == kTokenizeTask) {
    return tokenizeOn(ctx, *client, tokenizeRequest(task, task.Model));
  }
  LogDebugf("processChatCompletion - TaskID: {}, using provider for model {} (pattern: {})",
            task.ID, task.Model, key);
  return RunProviderChat(ctx, task, *client, std::nullopt, engine);
}

// ---- vLLM ---------------------------------------------------------------------------

VLLMBackend::VLLMBackend(const config::VLLMConfig& cfg)
    : NamedModelsBackend("vllm", "vLLM", cfg.Models),
      cfg_(cfg),
      client_(providers::openai::NewClient(cfg.URL, cfg.APIKey, cfg.Timeout)) {
  LogInfof("vLLM provider initialized: {} (models: {})", httpclient::RedactURL(cfg_.URL), Models());
}

std::string VLLMBackend::upstreamModel(const std::string& model) const {
  return cfg_.UpstreamModel.empty() ? normalizeVLLMModelName(model) : cfg_.UpstreamModel;
}

// The task runs under the upstream model name; a tokenize request decides
// the thinking switch the same way as a chat, so both count the same
// template.
DispatchResult VLLMBackend::Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                const EnginePtr& engine) {
  if (task.TaskType == kTokenizeTask) {
    JSON request = tokenizeRequest(task, upstreamModel(task.Model));
    if (auto kwargs = vllmThinkingSwitch(&request, cfg_.DisableThinking)) {
      request["chat_template_kwargs"] = std::move(*kwargs);
    }
    return tokenizeOn(ctx, *client_, request);
  }
  LogDebugf("processChatCompletion - TaskID: {}, using vLLM for model {}", task.ID, task.Model);
  task.Model = upstreamModel(task.Model);
  std::optional<JSON> extra;
  if (auto kwargs = vllmThinkingSwitch(task.RequestData ? &*task.RequestData : nullptr,
                                       cfg_.DisableThinking)) {
    extra = JSON{{"chat_template_kwargs", std::move(*kwargs)}};
  }
  return RunProviderChat(ctx, task, *client_, extra, engine);
}

}  // namespace vantor::worker
