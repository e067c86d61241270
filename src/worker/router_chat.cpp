/*
 * Translates between the worker's task data and two chat back-ends, OpenRouter and Zelvo. On the
 * way out, the builders copy the task's model and read its options through requestMember, with
 * defaults for options that are missing or of the wrong JSON type. On the way back, the result
 * functions turn an answer, or the text gathered from a stream, into the JSON object for the task.
 * The functions share no state and send nothing themselves; calling the provider and sleeping
 * between attempts are left to the caller.
 */
#include "worker/router_chat.h"

#include <algorithm>
#include <utility>

#include "base/backoff.h"
#include "base/log.h"
#include "worker/provider_chat.h"
#include "worker/request_data.h"

namespace vantor::worker {

using base::Error;
using base::JSON;
using base::Result;
namespace openrouter = providers::openrouter;
namespace zelvo = providers::zelvo;

namespace {

// Numeric text does not count: {"top_p": "0.9"} is treated as absent, while integer and
// floating-point JSON numbers both convert to double.
std::optional<double> numberMember(const taskengineclient::Task& task, std::string_view key) {
  const JSON* v = requestMember(task, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::vector<std::string> taskModalities(const taskengineclient::Task& task) {
  if (!task.RequestData || !task.RequestData->is_object()) return {};
  return textElements(*task.RequestData, "modalities");
}

JSON usageObject(int64_t prompt, int64_t completion, int64_t total) {
  return {{"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}};
}

}  // namespace

// ---- OpenRouter ----------------------------------------------------------------------

std::vector<openrouter::ChatMessage> buildOpenRouterMessages(const JSON& messages) {
  std::vector<openrouter::ChatMessage> out;
  if (!messages.is_array()) return out;
  for (const JSON& m : messages) {
    // A non-object element disappears, but an object whose "content" is not text, such as a list
    // of parts, still becomes a message with empty Content.
    if (!m.is_object()) continue;
    out.push_back({.Role = textMember(m, "role"), .Content = textMember(m, "content")});
  }
  return out;
}

openrouter::ChatRequest configureOpenRouterRequest(const taskengineclient::Task& task,
                                                   std::vector<openrouter::ChatMessage> messages) {
  openrouter::ChatRequest request{.Model = task.Model, .Messages = std::move(messages)};
  request.Stream = isTrue(requestMember(task, "stream"));
  // An absent temperature and an explicit 0 both end up as 0, so the request cannot tell them
  // apart.
  request.Temperature = numberMember(task, "temperature").value_or(0);
  request.Modalities = taskModalities(task);
  // The flag must be the JSON value true inside an object; {"reasoning": true} and {"reasoning":
  // {"enabled": 1}} both leave Reasoning unset.
  if (const JSON* reasoning = requestMember(task, "reasoning");
      reasoning != nullptr && reasoning->is_object() &&
      isTrue(base::Member(*reasoning, "enabled"))) {
    request.Reasoning = openrouter::ReasoningConfig{.Enabled = true};
  }
  return request;
}

bool openRouterImageGeneration(const taskengineclient::Task& task) {
  const auto modalities = taskModalities(task);
  return std::find(modalities.begin(), modalities.end(), "image") != modalities.end();
}

base::Duration openRouterRetryWait(int attempt, base::Duration retryAfter,
                                   const OpenRouterRetryTimings& timings) {
  base::Duration wait = retryAfter;
  // Attempt 0 uses the server's delay alone. Later attempts take the larger of that delay and the
  // backoff: with a unit of 1s and no server delay, attempt 2 waits 4s unless maxWait is lower.
  if (attempt > 0) {
    wait = std::max(wait, base::Backoff{.first = timings.backoffUnit, .cap = timings.maxWait}.Wait(
                              attempt + 1));
  }
  // Clamping last also bounds a server delay longer than maxWait and turns a negative one into
  // zero. maxWait must not be negative.
  return std::clamp(wait, base::Duration::zero(), timings.maxWait);
}

Result<JSON> openRouterChatResult(const openrouter::ChatResponse& answer, bool imageGeneration) {
  if (answer.Choices.empty()) return std::unexpected(Error("openrouter returned no choices"));
  const openrouter::Choice& choice = answer.Choices.front();
  std::string text = choice.Message.Content;
  const std::optional<std::string>& imageURL = choice.Message.ImageURL;
  // The image URL stands in only when the text is empty, so text written by the model is kept.
  // This has to happen before message is built, so that the message, "content" and "output" carry
  // the same text.
  if (imageGeneration && text.empty()) {
    if (imageURL && !imageURL->empty()) {
      text = *imageURL;
      base::LogDebugf("Using ImageURL as content for image generation: {}", text);
    } else {
      base::LogWarnf("WARNING: Image generation response has empty content and no image_url!");
    }
  }
  JSON message = {{"role", choice.Message.Role}, {"content", text}};
  if (imageURL && !imageURL->empty()) message["image_url"] = *imageURL;
  const openrouter::Usage& u = answer.Usage;
  // A total below 1 discards the other counts too: prompt 5, completion 0 and total 0 are reported
  // as three zeros.
  JSON result = {{"choices", JSON::array({{{"index", 0},
                                           {"message", std::move(message)},
                                           {"finish_reason", choice.FinishReason}}})},
                 {"content", text},
                 {"usage", u.TotalTokens < 1
                               ? usageObject(0, 0, 0)
                               : usageObject(u.PromptTokens, u.CompletionTokens, u.TotalTokens)}};
  // The top-level "image_url" repeats text, which is the provider's URL only if the content was
  // empty. Otherwise that URL appears just inside the message.
  if (imageGeneration && !text.empty()) {
    result["output"] = text;
    result["image_url"] = text;
  }
  return result;
}

JSON openRouterStreamResult(const std::string& content, const openrouter::ChatResponse& snapshot,
                            bool withImage) {
  JSON result = {{"content", content},
                 {"output", content},
                 {"prompt_tokens", snapshot.Usage.PromptTokens},
                 {"completion_tokens", snapshot.Usage.CompletionTokens},
                 {"total_tokens", snapshot.Usage.TotalTokens}};
  if (withImage && !content.empty()) result["image_url"] = content;
  return result;
}

// ---- Zelvo ------------------------------------------------------------------------

Result<zelvo::ChatRequest> buildZelvoChatRequest(const taskengineclient::Task& task) {
  const JSON* messages = requestMember(task, "messages");
  // Null covers missing request data as well as a missing member, so past this check RequestData
  // is known to be set.
  if (messages == nullptr || !messages->is_array()) {
    return std::unexpected(Error("invalid messages in request data"));
  }
  zelvo::ChatRequest request{.Model = task.Model};
  for (const JSON& m : *messages) {
    if (!m.is_object()) continue;
    request.Messages.push_back({textMember(m, "role"), textMember(m, "content")});
  }
  // Reached by an empty array and by one holding only non-objects; a single object is enough to
  // pass, even with empty role and content.
  if (request.Messages.empty()) {
    return std::unexpected(Error("no valid messages to send to Zelvo"));
  }
  request.Stream = isTrue(requestMember(task, "stream"));
  request.Temperature = numberMember(task, "temperature").value_or(0);
  // Without the member, MaxTokens keeps the default of the request type. A fraction is cut off, so
  // 256.9 becomes 256.
  if (auto maxTokens = numberMember(task, "max_tokens")) {
    request.MaxTokens = truncateToInteger(*maxTokens);
  }
  request.TopP = numberMember(task, "top_p").value_or(0);
  if (const JSON* session = requestMember(task, "session_id"); session && session->is_string()) {
    request.SessionID = session->get<std::string>();
  }
  request.EnableThinking = taskThinkingEnabled(task.RequestData.value_or(JSON::object()));
  return request;
}

// Unlike openRouterChatResult, an answer without choices is not an error here: it gives empty
// content, role "assistant" and finish reason "stop". The same defaults replace an empty role or
// finish reason in a real choice.
JSON zelvoChatResult(const zelvo::ChatResponse& answer) {
  std::string content;
  std::string role = "assistant";
  std::string finishReason = "stop";
  if (!answer.Choices.empty()) {
    const zelvo::Choice& choice = answer.Choices.front();
    content = choice.Message.Content;
    if (!choice.Message.Role.empty()) role = choice.Message.Role;
    if (!choice.FinishReason.empty()) finishReason = choice.FinishReason;
  }
  JSON message = {{"role", role}, {"content", content}};
  if (!answer.Thinking.empty()) message["reasoning_content"] = answer.Thinking;
  const zelvo::Usage& u = answer.Usage;
  JSON result = {
      {"choices",
       JSON::array(
           {{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finishReason}}})},
      {"content", content},
      {"usage", usageObject(u.PromptTokens, u.CompletionTokens, u.TotalTokens)},
      {"prompt_eval_count", u.PromptTokens},
      {"eval_count", u.CompletionTokens},
      {"source", answer.Source}};
  if (!answer.Thinking.empty()) result["thinking"] = answer.Thinking;
  return result;
}

JSON zelvoResultData(const std::string& content, const std::string& thinking,
                     const zelvo::ChatResponse& last) {
  const zelvo::Usage& u = last.Usage;
  JSON result = {{"content", content},
                 {"output", content},
                 {"prompt_tokens", u.PromptTokens},
                 {"completion_tokens", u.CompletionTokens},
                 {"total_tokens", u.TotalTokens},
                 {"source", last.Source}};
  // Thinking gathered during the stream takes precedence, and the last response's is used only
  // when none was gathered. With neither, the result has no "thinking" and no "choices", and the
  // answer is found in "content" and "output" alone.
  const std::string& thought = thinking.empty() ? last.Thinking : thinking;
  if (!thought.empty()) {
    result["thinking"] = thought;
    JSON message = {{"role", "assistant"}, {"content", content}, {"reasoning_content", thought}};
    result["choices"] =
        JSON::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", "stop"}}});
  }
  return result;
}

}  // namespace vantor::worker
