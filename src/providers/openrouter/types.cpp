/*
 * Turns OpenRouter chat requests into JSON text and reads answers back into typed records.
 * MarshalChatRequest writes the request members and calls marshalMessage for each message. The two
 * decoders hand their text to the shared OpenAI decoder and pass readMessage as the part that
 * knows this service's message shape. Nothing is kept between calls.
 */
#include "providers/openrouter/types.h"

#include <utility>

#include "providers/common/records.h"
#include "providers/openai/decode.h"

namespace vantor::providers::openrouter {

using base::JSON;
using base::Result;
using base::UnmarshalFieldError;
using common::all;
using common::member;
using common::ObjectWriter;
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

// Fills `out` step by step, so after a failure it may hold some of the fields and must not be
// used. `key` only names the value in the error for a message that is not an object.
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

}  // namespace

Result<std::string> MarshalChatRequest(const ChatRequest& request) {
  ObjectWriter w;
  w.value("model", request.Model);
  w.encoded("messages", common::marshalList(request.Messages, marshalMessage));
  if (request.Stream) w.value("stream", true);
  if (!request.Modalities.empty()) w.value("modalities", request.Modalities);
  // Tests presence, not the flag: a config with Enabled false still sends {"enabled":false}, while
  // no config sends no member.
  if (request.Reasoning)
    w.raw("reasoning", request.Reasoning->Enabled ? R"({"enabled":true})" : R"({"enabled":false})");
  // Zero doubles as "not set", so a caller cannot send a temperature of 0 explicitly.
  if (request.Temperature != 0) w.value("temperature", request.Temperature);
  return w.finish();
}

Result<ChatStreamChunk> DecodeChatStreamChunk(std::string_view text) {
  return openai::decodeResponse<ChatStreamChunk>(text, "ChatStreamChunk", readMessage);
}

// An answer is read as a stream chunk is, and named so in its errors.
Result<ChatResponse> DecodeChatResponse(std::string_view text) {
  return openai::decodeResponse<ChatResponse>(text, "ChatStreamChunk", readMessage);
}

}  // namespace vantor::providers::openrouter
