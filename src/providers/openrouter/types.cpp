#include "providers/openrouter/types.h"

#include <utility>

#include "providers/common/records.h"

namespace vantor::providers::openrouter {

using base::JSON;
using base::Result;
using base::UnmarshalFieldError;
using common::all;
using common::member;
using common::ObjectWriter;
using common::readInt64;
using common::readString;

namespace {

Result<std::string> marshalMessage(const ChatMessage& m) {
  ObjectWriter w;
  w.value("role", m.Role);
  w.value("content", m.Content);
  if (m.ImageURL) w.value("image_url", *m.ImageURL);
  if (!m.ReasoningDetails.empty()) w.value("reasoning_details", JSON(m.ReasoningDetails));
  return w.finish();
}

Result<void> readMessage(const JSON& v, std::string_view key, ChatMessage& out) {
  if (!v.is_object()) return std::unexpected(UnmarshalFieldError(v, key, "ChatMessage"));
  auto ok = all({readString(v, "role", out.Role), readString(v, "content", out.Content)});
  if (!ok) return ok;
  if (const JSON* url = member(v, "image_url")) {
    if (!url->is_string()) return std::unexpected(UnmarshalFieldError(*url, "image_url", "string"));
    out.ImageURL = url->get<std::string>();
  }
  if (const JSON* details = member(v, "reasoning_details")) {
    if (!details->is_array()) {
      return std::unexpected(UnmarshalFieldError(*details, "reasoning_details", "[]interface {}"));
    }
    out.ReasoningDetails.assign(details->begin(), details->end());
  }
  return base::Ok();
}

Result<void> readChoices(const JSON& obj, std::vector<Choice>& out) {
  const JSON* v = member(obj, "choices");
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return std::unexpected(UnmarshalFieldError(*v, "choices", "[]Choice"));
  for (const JSON& item : *v) {
    Choice c;
    if (!item.is_null()) {
      if (!item.is_object()) return std::unexpected(UnmarshalFieldError(item, "choices", "Choice"));
      auto ok = all(
          {readInt64(item, "index", c.Index), readString(item, "finish_reason", c.FinishReason)});
      if (!ok) return ok;
      if (const JSON* m = member(item, "message")) {
        if (auto r = readMessage(*m, "message", c.Message); !r) return r;
      }
      if (const JSON* d = member(item, "delta")) {
        c.Delta.emplace();
        if (auto r = readMessage(*d, "delta", *c.Delta); !r) return r;
      }
    }
    out.push_back(std::move(c));
  }
  return base::Ok();
}

Result<void> readUsage(const JSON& obj, std::optional<Usage>& out) {
  const JSON* v = member(obj, "usage");
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return std::unexpected(UnmarshalFieldError(*v, "usage", "Usage"));
  Usage u;
  auto ok = all({readInt64(*v, "prompt_tokens", u.PromptTokens),
                 readInt64(*v, "completion_tokens", u.CompletionTokens),
                 readInt64(*v, "total_tokens", u.TotalTokens)});
  if (!ok) return ok;
  out = u;
  return base::Ok();
}

}  // namespace

Result<std::string> MarshalChatRequest(const ChatRequest& request) {
  ObjectWriter w;
  w.value("model", request.Model);
  std::string messages = "[";
  for (const ChatMessage& m : request.Messages) {
    auto text = marshalMessage(m);
    if (!text) return std::unexpected(text.error());
    if (messages.size() > 1) messages += ',';
    messages += *text;
  }
  w.raw("messages", messages + "]");
  if (request.Stream) w.value("stream", true);
  if (!request.Modalities.empty()) w.value("modalities", request.Modalities);
  if (request.Reasoning)
    w.raw("reasoning", request.Reasoning->Enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  if (request.Temperature != 0) w.value("temperature", request.Temperature);
  return w.finish();
}

Result<ChatStreamChunk> DecodeChatStreamChunk(std::string_view text) {
  auto v = common::parseRecord(text, "ChatStreamChunk");
  if (!v) return std::unexpected(v.error());
  ChatStreamChunk r;
  auto ok = all({readString(*v, "id", r.ID), readString(*v, "model", r.Model),
                 readChoices(*v, r.Choices), readUsage(*v, r.Usage)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

Result<ChatResponse> DecodeChatResponse(std::string_view text) {
  auto chunk = DecodeChatStreamChunk(text);
  if (!chunk) return std::unexpected(chunk.error());
  return ChatResponse{.ID = std::move(chunk->ID),
                      .Model = std::move(chunk->Model),
                      .Choices = std::move(chunk->Choices),
                      .Usage = chunk->Usage.value_or(Usage{})};
}

}  // namespace vantor::providers::openrouter
