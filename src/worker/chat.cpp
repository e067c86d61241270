// Chat on Ollama: one answer, or streamed through the relay in
// streaming.cpp.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "worker/ollama_backend.h"
#include "worker/request_data.h"

namespace vantor::worker {

namespace ollama = providers::ollama;
using asyncworker::DispatchResult;

namespace {

DispatchResult failWith(const taskengineclient::Task& task, const std::string& message) {
  base::LogWarnf("processChatCompletion - TaskID: {}, error: {}", task.ID, message);
  return {std::nullopt, message};
}

// The conversation as Ollama takes it, and whether any message carries images.
struct ConvertedMessages {
  std::vector<ollama::ChatMessage> messages;
  bool vision = false;
};

// The request's "messages": each object becomes a message (role, text content,
// text images; members of other types count as absent); other elements are
// skipped. Fails with the task's error message when nothing usable is there.
// The text member `name` of `object`, moved out of it; empty when it is
// missing or not a text.
std::string takeText(base::JSON& object, std::string_view name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  return std::move(it->get_ref<std::string&>());
}

std::vector<std::string> takeTexts(base::JSON& object, std::string_view name) {
  std::vector<std::string> out;
  auto it = object.find(name);
  if (it == object.end() || !it->is_array()) return out;
  for (auto& element : *it) {
    if (element.is_string()) out.push_back(std::move(element.get_ref<std::string&>()));
  }
  return out;
}

// The conversation is moved out of the task's request data (the chat handler
// reads its texts nowhere else), so a long one is not held twice while it is
// sent.
std::expected<ConvertedMessages, std::string> convertMessages(taskengineclient::Task& task) {
  const auto* found = requestMember(task, "messages");
  if (!found || !found->is_array()) return std::unexpected("invalid messages in request data");
  base::JSON& messages = task.RequestData->at("messages");
  base::LogDebugf("processChatCompletion - TaskID: {}, messages count: {}", task.ID,
                  messages.size());

  ConvertedMessages converted;
  for (auto& m : messages) {
    if (!m.is_object()) continue;
    ollama::ChatMessage message;
    message.Role = textMember(m, "role");
    message.Content = takeText(m, "content");
    message.Images = takeTexts(m, "images");
    converted.vision = converted.vision || !message.Images.empty();
    converted.messages.push_back(std::move(message));
  }
  if (converted.messages.empty()) {
    return std::unexpected("no valid messages to send to model (messages empty or invalid format)");
  }
  return converted;
}

// Ollama's sampling options from the request: "temperature", "max_tokens" as
// an integer "num_predict", and "top_p"; members that are not numbers are left
// out.
base::JSON chatOptions(const taskengineclient::Task& task) {
  base::JSON options = base::JSON::object();
  if (const auto* v = requestMember(task, "temperature"); v && v->is_number()) {
    options["temperature"] = *v;
  }
  if (const auto* v = requestMember(task, "max_tokens"); v && v->is_number()) {
    options["num_predict"] = truncateToInteger(v->get<double>());
  }
  if (const auto* v = requestMember(task, "top_p"); v && v->is_number()) options["top_p"] = *v;
  return options;
}

void logChatAnswer(const ollama::ChatResponse& answer, bool vision) {
  const auto& message = answer.Message;
  const int64_t prompt = answer.PromptEvalCount;
  const int64_t eval = answer.EvalCount;
  if (vision) {
    base::LogDebugf(
        "Ollama vision response - Role: {}, Content length: {}, Thinking length: {}, Prompt "
        "tokens: {}, Completion tokens: {}",
        message.Role, message.Content.size(), message.Thinking.size(), prompt, eval);
    base::LogDebugf("Vision request token counts - Input: {}, Output: {}, Total: {}", prompt, eval,
                    prompt + eval);
  } else {
    base::LogDebugf(
        "Ollama response - Role: {}, Content length: {}, Thinking length: {}, Content: {}",
        message.Role, message.Content.size(), message.Thinking.size(), message.Content);
  }
}

// The result object, laid out like an OpenAI chat completion with Ollama's
// counts beside it. An answer without content stands on its thinking text.
base::JSON chatResultObject(const ollama::ChatResponse& answer) {
  const auto& message = answer.Message;
  const std::string& text = message.Content.empty() ? message.Thinking : message.Content;
  const int64_t prompt = answer.PromptEvalCount;
  const int64_t eval = answer.EvalCount;
  base::JSON result = {
      {"choices", base::JSON::array({{{"index", 0},
                                      {"message", {{"role", message.Role}, {"content", text}}},
                                      {"finish_reason", "stop"}}})},
      {"content", text},
      {"usage",
       {{"prompt_tokens", prompt}, {"completion_tokens", eval}, {"total_tokens", prompt + eval}}},
      {"prompt_eval_count", prompt},
      {"eval_count", eval},
  };
  if (!message.Thinking.empty()) result["thinking"] = message.Thinking;
  return result;
}

// One non-streaming chat on Ollama and its result object.
DispatchResult chatOnce(const ollama::Client& client, const base::ContextPtr& taskCtx,
                        ollama::ChatRequest request, bool vision) {
  auto answer = client.Chat(taskCtx, std::move(request));
  if (!answer) return {std::nullopt, fmt::format("ollama chat failed: {}", answer.error()), true};
  logChatAnswer(*answer, vision);
  base::JSON result = chatResultObject(*answer);
  if (base::LogEnabled(base::LogLevel::kDebug)) {
    if (auto encoded = base::MarshalJSON(result)) {
      base::LogDebugf("Result data being sent (length: {}): {}", encoded->size(), *encoded);
    }
  }
  return {std::move(result), std::nullopt, false, answer->EvalCount};
}

}  // namespace

DispatchResult OllamaBackend::chat(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                   const EnginePtr& engine) {
  base::LogDebugf("processChatCompletion - TaskID: {}, using Ollama for model {}", task.ID,
                  task.Model);
  auto converted = convertMessages(task);
  if (!converted) return failWith(task, converted.error());
  const std::string ollamaModel = stripOllamaPrefix(task.Model);
  if (auto failed = ensureChatModel(ctx, task, ollamaModel)) {
    return {std::nullopt, std::move(*failed), client_ != nullptr};
  }

  const bool stream = isTrue(requestMember(task, "stream"));
  ollama::ChatRequest request{.Model = ollamaModel,
                              .Messages = std::move(converted->messages),
                              .Stream = stream,
                              .Think = resolveThink(task, task.Model),
                              .Options = chatOptions(task)};
  base::LogDebugf("processChatCompletion - TaskID: {}, calling Ollama stream={}", task.ID, stream);
  if (stream) {
    base::LogDebugf("processStreamingChatCompletion - TaskID: {}, starting stream", task.ID);
    if (!client_) return {std::nullopt, "ollama chat streaming failed: no Ollama client"};
    return StreamOllamaChat(ctx, task.ID, *engine, *client_, std::move(request), timings_);
  }
  if (!client_) return {std::nullopt, "ollama chat failed: no Ollama client"};
  return chatOnce(*client_, ctx, std::move(request), converted->vision);
}

std::optional<std::string> OllamaBackend::ensureChatModel(const base::ContextPtr& ctx,
                                                          const taskengineclient::Task& task,
                                                          const std::string& ollamaModel) const {
  base::LogDebugf("processChatCompletion - TaskID: {}, ensuring model {}", task.ID, ollamaModel);
  if (auto ensured = EnsureModel(ctx, task.Model); !ensured) {
    base::LogWarnf("processChatCompletion - TaskID: {}, ensureModel error: {}", task.ID,
                   ensured.error());
    return fmt::format("failed to ensure model: {}", ensured.error());
  }
  base::LogDebugf("processChatCompletion - TaskID: {}, model ready, calling Ollama", task.ID);
  return std::nullopt;
}

}  // namespace vantor::worker
