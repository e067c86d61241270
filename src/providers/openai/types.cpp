/*
 * Writes chat requests, messages and tool calls as JSON text and reads answers back into the same
 * records. The writers build one object each and hand nested records on as already encoded text.
 * The readers fill a record through a reference and return an error as soon as a member has the
 * wrong kind. The conversions between calls and JSON values run through these same writers and
 * readers, so the two forms cannot drift apart.
 */
#include "providers/openai/types.h"

#include <utility>

#include "providers/common/records.h"
#include "providers/openai/decode.h"

namespace vantor::providers::openai {

using base::JSON;
using base::Result;
using base::UnmarshalFieldError;
using common::all;
using common::marshalList;
using common::member;
using common::ObjectWriter;
using common::readInt64;
using common::readOptionalInt64;
using common::readString;

namespace {

// ---- writing ----------------------------------------------------------------

Result<std::string> marshalFunctionCall(const FunctionCall& f) {
  ObjectWriter w;
  if (!f.Name.empty()) w.value("name", f.Name);
  if (!f.Arguments.empty()) w.value("arguments", f.Arguments);
  return w.finish();
}

// Index is optional rather than zero-means-unset, so a call at index 0 is still written with
// "index": 0. The function's Result goes to the writer unchecked, and "function" is written even
// when name and arguments are both empty.
Result<std::string> marshalToolCall(const ToolCall& t) {
  ObjectWriter w;
  if (t.Index) w.value("index", *t.Index);
  if (!t.ID.empty()) w.value("id", t.ID);
  if (!t.Type.empty()) w.value("type", t.Type);
  w.encoded("function", marshalFunctionCall(t.Function));
  return w.finish();
}

// ---- reading ----------------------------------------------------------------

Result<void> readFunctionCall(const JSON& v, std::string_view key, FunctionCall& out) {
  // The key serves only to name the member in the error, since the same reader handles "function"
  // and "function_call". The arguments stay undecoded text, so an object in their place is an
  // error.
  if (!v.is_object()) return std::unexpected(UnmarshalFieldError(v, key, "FunctionCall"));
  return all({readString(v, "name", out.Name), readString(v, "arguments", out.Arguments)});
}

// Leaves `out` as it was when the member is absent or when any item fails.
Result<void> readToolCalls(const JSON& obj, std::vector<ToolCall>& out) {
  const JSON* v = member(obj, "tool_calls");
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return std::unexpected(UnmarshalFieldError(*v, "tool_calls", "[]ToolCall"));
  std::vector<ToolCall> calls;
  for (const JSON& item : *v) {
    ToolCall t;
    // A null item becomes an empty ToolCall instead of being dropped, so the later items keep
    // their positions: a null followed by one call gives two entries.
    if (!item.is_null()) {
      if (!item.is_object()) {
        return std::unexpected(UnmarshalFieldError(item, "tool_calls", "ToolCall"));
      }
      auto ok = all({readOptionalInt64(item, "index", t.Index), readString(item, "id", t.ID),
                     readString(item, "type", t.Type)});
      if (!ok) return ok;
      if (const JSON* f = member(item, "function")) {
        if (auto r = readFunctionCall(*f, "function", t.Function); !r) return r;
      }
    }
    calls.push_back(std::move(t));
  }
  // The list is gathered aside and moved over only here, after the last item has been read, so a
  // failure midway never leaves half a list.
  out = std::move(calls);
  return base::Ok();
}

Result<void> readMessage(const JSON& v, std::string_view key, ChatMessage& m) {
  if (!v.is_object()) return std::unexpected(UnmarshalFieldError(v, key, "ChatMessage"));
  // The readers in the braces have all run, in order, before their results are looked at. A
  // failure in one therefore does not keep the others from filling `m`, and a message that failed
  // to read must be discarded.
  auto ok = all({readString(v, "role", m.Role), readString(v, "content", m.Content),
                 readString(v, "reasoning", m.Reasoning),
                 readString(v, "reasoning_content", m.ReasoningContent),
                 readString(v, "thinking", m.Thinking), readToolCalls(v, m.ToolCalls),
                 readString(v, "tool_call_id", m.ToolCallID), readString(v, "name", m.Name)});
  if (!ok) return ok;
  if (const JSON* f = member(v, "function_call")) {
    // The optional is set before the object is read, so an empty "function_call" object counts as
    // present but empty, unlike an absent one.
    m.FunctionCall.emplace();
    return readFunctionCall(*f, "function_call", *m.FunctionCall);
  }
  return base::Ok();
}

}  // namespace

Result<std::string> ChatMessage::MarshalJSON() const {
  ObjectWriter w;
  w.value("role", Role);
  // Parts take precedence: when both ContentParts and Content are set, the text is not written at
  // all.
  if (!ContentParts.empty()) {
    w.value("content", JSON(ContentParts));
  } else {
    w.value("content", Content);
  }
  if (!Reasoning.empty()) w.value("reasoning", Reasoning);
  if (!ReasoningContent.empty()) w.value("reasoning_content", ReasoningContent);
  if (!Thinking.empty()) w.value("thinking", Thinking);
  if (!ToolCalls.empty()) w.encoded("tool_calls", marshalList(ToolCalls, marshalToolCall));
  if (FunctionCall) w.encoded("function_call", marshalFunctionCall(*FunctionCall));
  if (!ToolCallID.empty()) w.value("tool_call_id", ToolCallID);
  if (!Name.empty()) w.value("name", Name);
  return w.finish();
}

Result<std::string> MarshalChatRequest(const ChatRequest& request) {
  ObjectWriter w;
  w.value("model", request.Model);
  w.encoded("messages",
            marshalList(request.Messages, [](const ChatMessage& m) { return m.MarshalJSON(); }));
  if (request.Stream) w.value("stream", true);
  // Zero stands for "not set" here and in the numbers below, so a temperature of 0 and an
  // untouched field give the same body.
  if (request.Temperature != 0) w.value("temperature", request.Temperature);
  if (request.MaxTokens != 0) w.value("max_tokens", request.MaxTokens);
  if (request.TopP != 0) w.value("top_p", request.TopP);
  if (request.FrequencyPenalty != 0) w.value("frequency_penalty", request.FrequencyPenalty);
  if (request.PresencePenalty != 0) w.value("presence_penalty", request.PresencePenalty);
  if (!request.Stop.empty()) w.value("stop", request.Stop);
  return w.finish();
}

// Goes through the written text and parses it again, so the rules about which members are left out
// live in marshalToolCall alone. Either step can fail.
Result<JSON> ToolCallsToJSON(const std::vector<ToolCall>& calls) {
  auto text = marshalList(calls, marshalToolCall);
  if (!text) return std::unexpected(text.error());
  return base::ParseJSON(*text);
}

Result<JSON> FunctionCallToJSON(const FunctionCall& call) {
  auto text = marshalFunctionCall(call);
  if (!text) return std::unexpected(text.error());
  return base::ParseJSON(*text);
}

Result<std::vector<ToolCall>> ToolCallsFromJSON(const JSON& value) {
  std::vector<ToolCall> calls;
  // Wraps the bare value as a "tool_calls" member, because readToolCalls looks the list up in an
  // object.
  if (auto r = readToolCalls(JSON{{"tool_calls", value}}, calls); !r) {
    return std::unexpected(r.error());
  }
  return calls;
}

Result<FunctionCall> FunctionCallFromJSON(const JSON& value) {
  FunctionCall call;
  // Null gives an empty call, checked first because readFunctionCall refuses whatever is not an
  // object.
  if (value.is_null()) return call;
  if (auto r = readFunctionCall(value, "function_call", call); !r) {
    return std::unexpected(r.error());
  }
  return call;
}

// Keeps an absent usage apart from a zero one: without the member `out` is not touched, while an
// empty object sets it to a Usage of zeros. The counts are read into a local first, so a failed
// read leaves `out` alone too.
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

// For records whose usage is a plain value: an absent member keeps what `out` held, which is all
// zeros in a fresh record.
Result<void> readUsage(const JSON& obj, Usage& out) {
  std::optional<Usage> read;
  auto ok = readUsage(obj, read);
  if (ok && read) out = *read;
  return ok;
}

// Only the reading of a message is particular to this record; a service with other message members
// can give the shared template its own reader.
Result<ChatResponse> DecodeChatResponse(std::string_view text) {
  return decodeResponse<ChatResponse>(text, "ChatResponse", readMessage);
}

}  // namespace vantor::providers::openai
