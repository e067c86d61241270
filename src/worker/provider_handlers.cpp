// Chat and tokenize tasks on OpenAI-compatible back-ends: the configured
// providers and the vLLM server.

#include <functional>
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

using asyncworker::DispatchResult;
using base::JSON;
using base::Logf;
using providers::openai::ChatMessage;
using providers::openai::ChatRequest;
using providers::openai::ChatResponse;
using providers::openai::FunctionCall;
using providers::openai::ToolCall;

namespace {

constexpr const char* kProviderThreadName = "provider-reader";
constexpr const char* kProviderRelayName = "provider-relay";

struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

const std::string& reasoningOf(const ChatMessage& m) {
  return !m.Reasoning.empty()          ? m.Reasoning
         : !m.ReasoningContent.empty() ? m.ReasoningContent
                                       : m.Thinking;
}

// The whole answer so far: the thinking framed by <think> tags, then the
// content.
std::string providerChunk(const std::string& content, const std::string& thinking) {
  if (thinking.empty()) return content;
  return "<think>" + thinking + "</think>" + content;
}

bool realFinishReason(const std::string& reason) { return !reason.empty() && reason != "null"; }

// What the relay of a streamed provider chat has gathered from the snapshots.
struct Gathered {
  std::string content;
  std::string thinking;
  std::vector<ToolCall> toolCalls;
  std::optional<FunctionCall> functionCall;
  std::string finishReason;
  std::optional<ChatResponse> last;
  int count = 0;

  bool empty() const {
    return content.empty() && thinking.empty() && toolCalls.empty() && !functionCall;
  }

  // Takes a snapshot; true when it changed the answer.
  bool take(ChatResponse snapshot) {
    last = std::move(snapshot);
    ++count;
    if (last->Choices.empty()) return false;
    const auto& choice = last->Choices.front();
    const ChatMessage& m = choice.Message;
    bool changed = false;
    if (!m.Content.empty() && m.Content != content) {
      content = m.Content;
      changed = true;
    }
    if (const std::string& r = reasoningOf(m); !r.empty() && r != thinking) {
      thinking = r;
      changed = true;
    }
    if (!m.ToolCalls.empty()) {
      toolCalls = m.ToolCalls;
      changed = true;
    }
    if (m.FunctionCall) {
      functionCall = m.FunctionCall;
      changed = true;
    }
    if (realFinishReason(choice.FinishReason)) finishReason = choice.FinishReason;
    return changed;
  }
};

// At the end of the answers: the streamed result object, submitted by the
// relay itself (response time 0) when anything was gathered.
void submitProviderResult(Relay<ChatResponse>& relay, taskengineclient::EngineClient& engine,
                          const Gathered& g) {
  const std::string& taskID = relay.TaskID();
  Logf(
      "Chunks channel closed for task {} (processed {} chunks, accumulated: {} chars, "
      "thinking: {} chars)",
      taskID, g.count, g.content.size(), g.thinking.size());
  if (g.empty()) return;
  int64_t prompt = 0;
  int64_t completion = 0;
  if (g.last && !g.last->Choices.empty()) {
    prompt = g.last->Usage.PromptTokens;
    completion = g.last->Usage.CompletionTokens;
  }
  const ChatMessage message{.Role = "assistant",
                            .Content = g.content,
                            .ToolCalls = g.toolCalls,
                            .FunctionCall = g.functionCall};
  const JSON result =
      providerResultData(g.content, g.thinking, g.finishReason.empty() ? "stop" : g.finishReason,
                         prompt, completion, prompt + completion, message);
  if (auto submitted = engine.SubmitResult(taskID, result, std::nullopt, /*responseTimeMs=*/0);
      !submitted) {
    Logf("Failed to submit final result: {}", submitted.error());
  }
}

void relayProviderChat(Relay<ChatResponse>& relay, taskengineclient::EngineClient& engine) {
  using Kind = Relay<ChatResponse>::Kind;
  const std::string& taskID = relay.TaskID();
  Gathered g;
  const OnExit closing{[&] {
    Logf(
        "Closing contentChunks channel for task {} (accumulated content length: {}, thinking "
        "length: {})",
        taskID, g.content.size(), g.thinking.size());
  }};
  for (;;) {
    auto ev = relay.Next();
    switch (ev.kind) {
      case Kind::kError:
        Logf("Error in provider streaming for task {}: {}", taskID, *ev.err);
        return;
      case Kind::kCancelled:
        Logf("Context cancelled while processing streaming chunks for task {}", taskID);
        return;
      case Kind::kEnd:
        submitProviderResult(relay, engine, g);
        return;
      case Kind::kAnswer:
        break;
    }
    const bool changed = g.take(std::move(*ev.answer));
    if (g.last->Choices.empty()) continue;
    if (std::string text = providerChunk(g.content, g.thinking); changed && !text.empty()) {
      if (!relay.SendChunk(std::move(text))) {
        Logf("Context cancelled while sending chunk {} for task {}", g.count, taskID);
        return;
      }
      Logf("Sent accumulated content chunk {} for task {} (content: {}, thinking: {})", g.count,
           taskID, g.content.size(), g.thinking.size());
    }
    if (const auto& reason = g.last->Choices.front().FinishReason; realFinishReason(reason)) {
      Logf("Finish reason received for task {} ({}); waiting for provider [DONE]", taskID, reason);
    }
  }
}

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
    const providers::openai::Client& client, ChatRequest request) {
  taskengineclient::EngineClient& engine = *EngineClient;
  StreamSpec<ChatResponse> spec{
      .providerThread = kProviderThreadName,
      .relayThread = kProviderRelayName,
      .provide =
          [&client, request = std::move(request)](const base::ContextPtr& streamCtx,
                                                  const base::ChannelPtr<ChatResponse>& answers) {
            return client.ChatStream(streamCtx, request, answers);
          },
      .relay = [&engine](Relay<ChatResponse>& relay) { relayProviderChat(relay, engine); },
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
