/*
 * Turns request records into JSON bodies and JSON answers back into records. The encoders append
 * members in a fixed order through one writer and leave out certain optional members that carry
 * nothing. The decoders parse the text into one JSON value, then run field readers that fill a
 * fresh record, which is returned only if they all succeed. An error reported by the server is not
 * a decoding failure: it arrives in the record's Error, which the caller has to test.
 */
#include "providers/ollama/types.h"

#include "providers/common/records.h"

#include <utility>

namespace vantor::providers::ollama {

using base::Error;
using base::JSON;
using base::Result;
using base::UnmarshalFieldError;

namespace {

using common::all;
using common::member;
using common::readBool;
using common::readInt64;
using common::readString;
using common::readStrings;

// No value, null and {} all count as empty. An empty array does not, so [] would still be written.
bool isEmptyObject(const std::optional<JSON>& v) {
  return !v || v->is_null() || (v->is_object() && v->empty());
}

// Appends the message's JSON object to `out`, members in the record's order.
void appendMessage(std::string& out, const ChatMessage& m) {
  out += "{\"role\":";
  base::AppendJSONString(out, m.Role);
  out += ",\"content\":";
  base::AppendJSONString(out, m.Content);
  // Thinking and images are left out when empty, while role and content are written even as "".
  if (!m.Thinking.empty()) {
    out += ",\"thinking\":";
    base::AppendJSONString(out, m.Thinking);
  }
  if (!m.Images.empty()) {
    out += ",\"images\":[";
    for (size_t i = 0; i < m.Images.size(); ++i) {
      if (i > 0) out += ',';
      base::AppendJSONString(out, m.Images[i]);
    }
    out += ']';
  }
  out += '}';
}

Result<void> readMessage(const JSON& obj, std::string_view key, ChatMessage& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return std::unexpected(UnmarshalFieldError(*v, key, "ChatMessage"));
  // The readers in the braces all run before their results are combined, so on failure `out` may
  // be partly filled; the decoder then drops the whole record.
  return all({readString(*v, "role", out.Role), readString(*v, "content", out.Content),
              readString(*v, "thinking", out.Thinking), readStrings(*v, "images", out.Images)});
}

template <class Record>
Result<void> readCounts(const JSON& v, Record& r) {
  return all({readInt64(v, "prompt_eval_count", r.PromptEvalCount),
              readInt64(v, "eval_count", r.EvalCount),
              readInt64(v, "total_duration", r.TotalDuration),
              readInt64(v, "load_duration", r.LoadDuration),
              readInt64(v, "prompt_eval_duration", r.PromptEvalDuration),
              readInt64(v, "eval_duration", r.EvalDuration)});
}

// The server's error report: text as it is, any other value but null as its
// JSON text, so that no kind of report passes for an answer.
Result<void> readError(const JSON& v, std::string& out) {
  const JSON* e = member(v, "error");
  if (e == nullptr) return base::Ok();
  if (e->is_string()) {
    out = e->get<std::string>();
  } else if (auto text = base::MarshalJSON(*e)) {
    out = std::move(*text);
  } else {
    // Callers recognise a report by a non-empty Error, so a value that cannot be encoded still
    // needs some text.
    out = "unreadable error report";
  }
  return base::Ok();
}

}  // namespace

Result<std::string> MarshalChatRequest(const ChatRequest& request) {
  // Written straight into one text: a conversation of many megabytes is not
  // copied message by message.
  common::ObjectWriter w;
  w.text("model", request.Model);
  // The array is written by hand through this reference, so it must be complete, closing bracket
  // included, before the writer is given the next member.
  std::string& messages = w.member("messages");
  // An estimate in bytes: 2 for the brackets, 64 per message for member names, punctuation and
  // role, 3 per image for its quotes and comma. One message with content "hi" gives 2 + 2 + 64 =
  // 68. Escaped characters can exceed it, in which case the string simply grows.
  size_t size = 2;
  for (const ChatMessage& m : request.Messages) {
    size += m.Content.size() + m.Thinking.size() + 64;
    for (const auto& image : m.Images) size += image.size() + 3;
  }
  messages.reserve(messages.size() + size);
  messages += '[';
  for (size_t i = 0; i < request.Messages.size(); ++i) {
    if (i > 0) messages += ',';
    appendMessage(messages, request.Messages[i]);
  }
  messages += ']';
  if (request.Stream) w.value("stream", true);
  // An explicit false is still sent, unlike a false Stream; only an absent or null value drops the
  // member.
  if (request.Think && !request.Think->is_null()) w.value("think", *request.Think);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

Result<std::string> MarshalCompletionRequest(const CompletionRequest& request) {
  common::ObjectWriter w;
  w.text("model", request.Model);
  w.text("prompt", request.Prompt);
  if (!request.Images.empty()) w.value("images", request.Images);
  if (request.Stream) w.value("stream", true);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

// Neither member is tested for emptiness here, unlike the optional ones of the other requests.
Result<std::string> MarshalEmbeddingRequest(const EmbeddingRequest& request) {
  common::ObjectWriter w;
  w.value("model", request.Model);
  w.value("input", request.Input);
  return w.finish();
}

Result<ChatResponse> DecodeChatResponse(std::string_view text) {
  auto v = common::parseRecord(text, "ChatResponse");
  if (!v) return std::unexpected(v.error());
  ChatResponse r;
  if (auto ok = all({readString(*v, "model", r.Model), readMessage(*v, "message", r.Message),
                     readBool(*v, "done", r.Done), readString(*v, "created_at", r.CreatedAt),
                     readCounts(*v, r), readError(*v, r.Error)});
      !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

// The generated text sits at the top level under "response", not inside a message object. A server
// report still returns as a success, so test Error before using Response.
Result<CompletionResponse> DecodeCompletionResponse(std::string_view text) {
  auto v = common::parseRecord(text, "CompletionResponse");
  if (!v) return std::unexpected(v.error());
  CompletionResponse r;
  if (auto ok = all({readString(*v, "model", r.Model), readString(*v, "response", r.Response),
                     readBool(*v, "done", r.Done), readString(*v, "created_at", r.CreatedAt),
                     readCounts(*v, r), readError(*v, r.Error)});
      !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

Result<ModelsListResponse> DecodeModelsListResponse(std::string_view text) {
  auto v = common::parseRecord(text, "ModelsListResponse");
  if (!v) return std::unexpected(v.error());
  ModelsListResponse list;
  const JSON* models = member(*v, "models");
  // An answer without a model list is an empty list, not a failure.
  if (models == nullptr) return list;
  if (!models->is_array()) {
    return std::unexpected(UnmarshalFieldError(*models, "models", "[]Model"));
  }
  for (const JSON& item : *models) {
    // A null element goes on to the readers; any other non-object fails the whole list, so
    // [{"name":"a"}, 5] yields no models at all.
    if (!item.is_object() && !item.is_null()) {
      return std::unexpected(UnmarshalFieldError(item, "models", "Model"));
    }
    Model m;
    if (auto ok =
            all({readString(item, "name", m.Name), readString(item, "modified_at", m.ModifiedAt),
                 readInt64(item, "size", m.Size)});
        !ok) {
      return std::unexpected(ok.error());
    }
    list.Models.push_back(std::move(m));
  }
  return list;
}

}  // namespace vantor::providers::ollama
