#include "providers/ollama/types.h"

#include <cmath>
#include <utility>

namespace vantor::providers::ollama {

using base::Error;
using base::JSON;
using base::Result;
using base::UnmarshalFieldError;

namespace {

// ---- writing ----------------------------------------------------------------

// Writes a JSON object member by member, in the order of the calls.
class objectWriter {
 public:
  // Appends `"key":<value>`; `value` is already JSON text.
  void raw(std::string_view key, std::string_view value) {
    out_ += out_.size() > 1 ? ",\"" : "\"";
    out_ += key;
    out_ += "\":";
    out_ += value;
  }
  void value(std::string_view key, const JSON& v) {
    if (err_) return;
    auto text = base::MarshalJSON(v);
    if (!text) {
      err_ = text.error();
      return;
    }
    raw(key, *text);
  }
  Result<std::string> finish() {
    if (err_) return std::unexpected(*err_);
    return out_ + "}";
  }

 private:
  std::string out_ = "{";
  std::optional<Error> err_;
};

bool isEmptyObject(const std::optional<JSON>& v) {
  return !v || v->is_null() || (v->is_object() && v->empty());
}

Result<std::string> marshalMessage(const ChatMessage& m) {
  objectWriter w;
  w.value("role", m.Role);
  w.value("content", m.Content);
  if (!m.Thinking.empty()) w.value("thinking", m.Thinking);
  if (!m.Images.empty()) w.value("images", m.Images);
  return w.finish();
}

// ---- reading ----------------------------------------------------------------

// A record is an object; null stands for a record with every field empty.
Result<void> checkRecord(const JSON& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return std::unexpected(base::UnmarshalRecordError(v, record));
}

// The member `key` of an object; null counts as missing.
const JSON* member(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readString(const JSON& obj, std::string_view key, std::string& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return std::unexpected(UnmarshalFieldError(*v, key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

Result<void> readBool(const JSON& obj, std::string_view key, bool& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return std::unexpected(UnmarshalFieldError(*v, key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

Result<void> readInt64(const JSON& obj, std::string_view key, int64_t& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(UnmarshalFieldError(*v, key, "int64"));
    }
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    // Numbers are read as doubles; integral ones within range are integers.
    const double d = v->get<double>();
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return std::unexpected(UnmarshalFieldError(*v, key, "int64"));
}

Result<void> readStrings(const JSON& obj, std::string_view key, std::vector<std::string>& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return std::unexpected(UnmarshalFieldError(*v, key, "[]string"));
  std::vector<std::string> items;
  for (const JSON& item : *v) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return std::unexpected(UnmarshalFieldError(item, key, "string"));
    }
  }
  out = std::move(items);
  return base::Ok();
}

Result<void> all(std::initializer_list<Result<void>> steps) {
  for (const auto& r : steps) {
    if (!r) return r;
  }
  return base::Ok();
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

Result<JSON> parseRecord(std::string_view text, std::string_view record) {
  auto v = base::ParseJSON(text);
  if (!v) return std::unexpected(v.error());
  if (auto r = checkRecord(*v, record); !r) return std::unexpected(r.error());
  return std::move(*v);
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

  objectWriter w;
  w.value("model", request.Model);
  w.raw("messages", messages);
  if (request.Stream) w.value("stream", true);
  if (request.Think && !request.Think->is_null()) w.value("think", *request.Think);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

Result<std::string> MarshalCompletionRequest(const CompletionRequest& request) {
  objectWriter w;
  w.value("model", request.Model);
  w.value("prompt", request.Prompt);
  if (!request.Images.empty()) w.value("images", request.Images);
  if (request.Stream) w.value("stream", true);
  if (!isEmptyObject(request.Options)) w.value("options", *request.Options);
  return w.finish();
}

Result<std::string> MarshalEmbeddingRequest(const EmbeddingRequest& request) {
  objectWriter w;
  w.value("model", request.Model);
  w.value("input", request.Input);
  return w.finish();
}

Result<ChatResponse> DecodeChatResponse(std::string_view text) {
  auto v = parseRecord(text, "ChatResponse");
  if (!v) return std::unexpected(v.error());
  ChatResponse r;
  if (auto ok = all({readString(*v, "model", r.Model), readMessage(*v, "message", r.Message),
                     readBool(*v, "done", r.Done), readString(*v, "created_at", r.CreatedAt),
                     readCounts(*v, r)});
      !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

Result<CompletionResponse> DecodeCompletionResponse(std::string_view text) {
  auto v = parseRecord(text, "CompletionResponse");
  if (!v) return std::unexpected(v.error());
  CompletionResponse r;
  if (auto ok = all({readString(*v, "model", r.Model), readString(*v, "response", r.Response),
                     readBool(*v, "done", r.Done), readString(*v, "created_at", r.CreatedAt),
                     readCounts(*v, r)});
      !ok) {
    return std::unexpected(ok.error());
  }
  return r;
}

Result<ModelsListResponse> DecodeModelsListResponse(std::string_view text) {
  auto v = parseRecord(text, "ModelsListResponse");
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
