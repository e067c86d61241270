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

bool isEmptyObject(const std::optional<JSON>& v) {
  return !v || v->is_null() || (v->is_object() && v->empty());
}

Result<std::string> marshalMessage(const ChatMessage& m) {
  common::ObjectWriter w;
  w.value("role", m.Role);
  w.value("content", m.Content);
  if (!m.Thinking.empty()) w.value("thinking", m.Thinking);
  if (!m.Images.empty()) w.value("images", m.Images);
  return w.finish();
}

Result<void> readMessage(const JSON& obj, std::string_view key, ChatMessage& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_object()) return std::unexpected(UnmarshalFieldError(*v, key, "ChatMessage"));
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
    out = "unreadable error report";
  }
  return base::Ok();
}

}  // namespace

Result<std::string> MarshalChatRequest(const ChatRequest& request) {
  std::string messages = "[";
  for (const ChatMessage& m : request.Messages) {
    auto text = marshalMessage(m);
    if (!text) return std::unexpected(text.error());
    if (messages.size() > 1) messages += ',';
    messages += *text;
  }
  messages += ']';

  common::ObjectWriter w;
  w.value("model", request.Model);
  w.raw("messages", messages);
  if (request.Stream) w.value("stream", true);
  if (request.Think && !request.Think->is_null()) w.value("think", *request.Think);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

Result<std::string> MarshalCompletionRequest(const CompletionRequest& request) {
  common::ObjectWriter w;
  w.value("model", request.Model);
  w.value("prompt", request.Prompt);
  if (!request.Images.empty()) w.value("images", request.Images);
  if (request.Stream) w.value("stream", true);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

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
  if (models == nullptr) return list;
  if (!models->is_array()) {
    return std::unexpected(UnmarshalFieldError(*models, "models", "[]Model"));
  }
  for (const JSON& item : *models) {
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
