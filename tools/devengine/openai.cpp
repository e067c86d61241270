/*
 * Translates between OpenAI-shaped JSON and the looser result objects that nodes return.
 * CheckRequest validates a body and extracts the options that later steps need. A non-streamed
 * result goes through BuildResponse, which picks a builder by task type; a streamed one goes
 * through an EventStream, whose Update calls send only newly arrived text and whose Finish closes
 * the stream. Both paths share the helpers that look up text, finish reason and token counts under
 * several alternative names, so a result with missing members still yields a well-formed answer
 * with defaults.
 */
#include "devengine/openai.h"

#include <bit>
#include <utility>

#include "base/format.h"

namespace vantor::devengine::openai {

using base::JSON;

namespace {

// Returns a pointer into `obj`, valid only while that object lives unchanged. Null means the
// member is absent or `obj` is not an object; a member holding JSON null still gives a non-null
// pointer, so callers check the type themselves.
const JSON* member(const JSON& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A member of another type reads as empty, the same as a missing one, which also keeps
// get<std::string>() from throwing.
std::string stringMember(const JSON& obj, std::string_view key) {
  const JSON* v = member(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// The first non-empty text among `keys`.
std::string firstText(const JSON& obj, std::initializer_list<std::string_view> keys) {
  // The order of `keys` is the precedence; a member that is present but empty does not stop the
  // search.
  for (auto key : keys) {
    if (auto s = stringMember(obj, key); !s.empty()) return s;
  }
  return {};
}

// Goes through double, so 12 and 12.0 both read as 12, and a fraction is cut off. Absent or
// non-numeric members count as 0.
int64_t count(const JSON& obj, std::string_view key) {
  const JSON* v = member(obj, key);
  return v != nullptr && v->is_number() ? static_cast<int64_t>(v->get<double>()) : 0;
}

// Token counts in whichever form the node's result carries them.
JSON usageOf(const JSON& result) {
  int64_t prompt = 0;
  int64_t completion = 0;
  int64_t total = 0;
  // The three forms are tried in order and never mixed: a "usage" object wins over counts at the
  // top level, and the *_eval_count names are read only when neither is there.
  if (const JSON* u = member(result, "usage"); u != nullptr && u->is_object()) {
    prompt = count(*u, "prompt_tokens");
    completion = count(*u, "completion_tokens");
    total = count(*u, "total_tokens");
  } else if (member(result, "prompt_tokens") || member(result, "completion_tokens")) {
    prompt = count(result, "prompt_tokens");
    completion = count(result, "completion_tokens");
    total = count(result, "total_tokens");
  } else {
    prompt = count(result, "prompt_eval_count");
    completion = count(result, "eval_count");
  }
  // A missing total reads as 0 and is derived: 12 prompt and 30 completion tokens give 42.
  if (total == 0) total = prompt + completion;
  return JSON{
      {"prompt_tokens", prompt}, {"completion_tokens", completion}, {"total_tokens", total}};
}

// The result points into `result`; null covers a missing, empty or non-array "choices" as well as
// a first element that is not an object.
const JSON* firstChoice(const JSON& result) {
  const JSON* choices = member(result, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return nullptr;
  const JSON& c = (*choices)[0];
  return c.is_object() ? &c : nullptr;
}

std::string finishReasonOf(const JSON& result) {
  if (const JSON* c = firstChoice(result)) {
    if (auto r = stringMember(*c, "finish_reason"); !r.empty()) return r;
  }
  return "stop";
}

std::string completionText(const JSON& result) {
  // Top-level members come first; the first choice's "text" is consulted only when all four are
  // missing or empty.
  auto text = firstText(result, {"text", "response", "content", "output"});
  if (text.empty()) {
    if (const JSON* c = firstChoice(result)) text = stringMember(*c, "text");
  }
  return text;
}

JSON chatResponse(const std::string& id, const std::string& model, int64_t created,
                  const JSON& result) {
  JSON message;
  const JSON* choice = firstChoice(result);
  if (const JSON* m = choice != nullptr ? member(*choice, "message") : nullptr;
      m != nullptr && m->is_object()) {
    message = *m;  // keeps tool calls and reasoning as the back-end gave them
    // The type test must precede get<std::string>(), which throws on a non-string; a missing,
    // mistyped or empty role becomes "assistant".
    if (!message.contains("role") || !message["role"].is_string() ||
        message["role"].get<std::string>().empty()) {
      message["role"] = "assistant";
    }
  } else {
    // With no message object in the first choice, one is assembled from the flat members, and
    // "thinking" is passed on as "reasoning_content".
    message = JSON{{"role", "assistant"}, {"content", firstText(result, {"content", "output"})}};
    if (auto thinking = stringMember(result, "thinking"); !thinking.empty()) {
      message["reasoning_content"] = thinking;
    }
  }
  return JSON{{"id", "chatcmpl-" + id},
              {"object", "chat.completion"},
              {"created", created},
              {"model", model},
              {"choices", JSON::array({JSON{{"index", 0},
                                            {"message", std::move(message)},
                                            {"finish_reason", finishReasonOf(result)}}})},
              {"usage", usageOf(result)}};
}

JSON completionResponse(const std::string& id, const std::string& model, int64_t created,
                        const JSON& result) {
  return JSON{{"id", "cmpl-" + id},
              {"object", "text_completion"},
              {"created", created},
              {"model", model},
              {"choices", JSON::array({JSON{{"index", 0},
                                            {"text", completionText(result)},
                                            {"logprobs", nullptr},
                                            {"finish_reason", finishReasonOf(result)}}})},
              {"usage", usageOf(result)}};
}

base::Result<JSON> embeddingResponse(const std::string& model, const JSON& result,
                                     EmbeddingEncoding encoding) {
  JSON vectors = JSON::array();
  // A list of vectors is used as it stands; a single "embedding" is wrapped so that the loop below
  // sees one list in either case. With neither, "data" is an empty array.
  if (const JSON* e = member(result, "embeddings"); e != nullptr && e->is_array()) {
    vectors = *e;
  } else if (const JSON* one = member(result, "embedding"); one != nullptr && one->is_array()) {
    vectors.push_back(*one);
  }
  JSON data = JSON::array();
  for (size_t i = 0; i < vectors.size(); ++i) {
    // In float form the element is copied through unchecked; only the Base64 path looks at the
    // numbers and can fail.
    JSON embedding = vectors[i];
    if (encoding == EmbeddingEncoding::kBase64) {
      auto encoded = Float32Base64(vectors[i]);
      if (!encoded) {
        return std::unexpected(base::Errorf("embedding {}: {}", i, encoded.error()));
      }
      embedding = std::move(*encoded);
    }
    data.push_back(
        JSON{{"object", "embedding"}, {"index", i}, {"embedding", std::move(embedding)}});
  }
  const int64_t prompt = count(result, "prompt_eval_count");
  return JSON{{"object", "list"},
              {"data", std::move(data)},
              {"model", model},
              {"usage", JSON{{"prompt_tokens", prompt}, {"total_tokens", prompt}}}};
}

// Splits a cumulative chat text into its reasoning and its content.
std::pair<std::string, std::string> splitThinking(const std::string& text) {
  constexpr std::string_view kOpen = "<think>";
  constexpr std::string_view kClose = "</think>";
  // Reasoning is recognised only at the very start of the text. "<think>a</think>b" has its
  // closing tag at offset 8, so the reasoning is "a" and the content, from offset 16, is "b".
  if (!text.starts_with(kOpen)) return {{}, text};
  const size_t close = text.find(kClose, kOpen.size());
  // The closing tag has not arrived yet, so everything so far is reasoning and the content is
  // still empty.
  if (close == std::string::npos) return {text.substr(kOpen.size()), {}};
  return {text.substr(kOpen.size(), close - kOpen.size()), text.substr(close + kClose.size())};
}

// What `now` adds to `sent`; nothing when it does not extend it (cumulative
// texts only grow, and an event cannot take text back).
std::string growth(const std::string& sent, const std::string& now) {
  // From "Hel" to "Hello" the result is "lo"; an equal, shorter or differing text gives nothing.
  if (now.size() <= sent.size() || now.compare(0, sent.size(), sent) != 0) return {};
  return now.substr(sent.size());
}

std::string sse(const JSON& value) {
  auto text = base::MarshalJSON(value);
  // The blank line ends the event, so each returned string is complete and several can be joined.
  return "data: " + (text ? *text : std::string("{}")) + "\n\n";
}

}  // namespace

std::expected<FrontRequest, BadRequest> CheckRequest(std::string_view taskType, const JSON& body) {
  // Wraps a message in the error type; the checks below run in order, so the first failure is the
  // one reported.
  const auto bad = [](std::string message, std::optional<std::string> param = std::nullopt) {
    return std::unexpected(BadRequest{std::move(message), std::move(param)});
  };
  if (!body.is_object()) return bad("the request body must be a JSON object");
  FrontRequest req;
  req.model = stringMember(body, "model");
  if (req.model.empty()) return bad("'model' is required", "model");
  if (taskType == kChatCompletion) {
    const JSON* m = member(body, "messages");
    if (m == nullptr || !m->is_array() || m->empty()) {
      return bad("'messages' must be a non-empty array", "messages");
    }
  } else if (taskType == kCompletion) {
    const JSON* p = member(body, "prompt");
    if (p == nullptr || !p->is_string()) return bad("'prompt' must be a string", "prompt");
  } else if (taskType == kEmbedding) {
    const JSON* in = member(body, "input");
    bool ok = in != nullptr && (in->is_string() || in->is_array());
    if (ok && in->is_array()) {
      // An empty array passes, since `ok` turns false only on an element that is not a string.
      for (const auto& v : *in) ok = ok && v.is_string();
    }
    if (!ok) return bad("'input' must be a string or an array of strings", "input");
    if (const JSON* f = member(body, "encoding_format"); f != nullptr && !f->is_null()) {
      // A value that is not a string becomes empty text here and so reaches the refusal below,
      // which quotes the original JSON value.
      const std::string format = f->is_string() ? f->get<std::string>() : std::string();
      if (format == "base64") {
        req.encoding = EmbeddingEncoding::kBase64;
      } else if (format != "float") {
        return bad(fmt::format("'encoding_format' must be \"float\" or \"base64\", not {}",
                               base::MarshalJSON(*f).value_or("?")),
                   "encoding_format");
      }
    }
  }
  if (const JSON* s = member(body, "stream"); s != nullptr && !s->is_null()) {
    if (!s->is_boolean()) return bad("'stream' must be true or false", "stream");
    // For embeddings the member's type is still checked, but the request is never marked as
    // streamed.
    req.stream = taskType != kEmbedding && s->get<bool>();
  }
  // Asked for on a request that is not streamed, the option has nothing to
  // act on and is ignored.
  if (const JSON* o = member(body, "stream_options"); o != nullptr && !o->is_null()) {
    if (!o->is_object()) return bad("'stream_options' must be an object", "stream_options");
    if (const JSON* u = member(*o, "include_usage"); u != nullptr && !u->is_null()) {
      if (!u->is_boolean()) {
        return bad("'stream_options.include_usage' must be true or false",
                   "stream_options.include_usage");
      }
      // Relies on req.stream, so "stream" has to be read before this option.
      req.includeUsage = req.stream && u->get<bool>();
    }
  }
  return req;
}

std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code,
                      const std::optional<std::string>& param) {
  auto text = base::MarshalJSON(JSON{{"error", JSON{{"message", message},
                                                    {"type", type},
                                                    {"param", param ? JSON(*param) : JSON(nullptr)},
                                                    {"code", code}}}});
  return text ? *text : std::string(R"({"error":{}})");
}

std::string_view ErrorType(int status) {
  // Tested ahead of the general range: 502 gives "task_error", 503 "server_error" and 404
  // "invalid_request_error".
  if (status == 502) return "task_error";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

JSON ModelObject(const std::string& id) {
  return JSON{{"id", id}, {"object", "model"}, {"created", 0}, {"owned_by", "vantor"}};
}

base::Result<JSON> BuildResponse(std::string_view taskType, const std::string& taskID,
                                 const std::string& model, int64_t created,
                                 const std::optional<JSON>& result, EmbeddingEncoding encoding) {
  // An absent or non-object result becomes an empty object, from which the builders derive empty
  // text, finish reason "stop" and zero counts.
  const JSON r = result && result->is_object() ? *result : JSON::object();
  if (taskType == kCompletion) return completionResponse(taskID, model, created, r);
  if (taskType == kEmbedding) return embeddingResponse(model, r, encoding);
  // Any task type other than the two above is answered in the chat shape.
  return chatResponse(taskID, model, created, r);
}

base::Result<std::string> Float32Base64(const JSON& vector) {
  if (!vector.is_array()) return std::unexpected(base::Error("the vector is not an array"));
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (const auto& v : vector) {
    if (!v.is_number()) {
      return std::unexpected(
          base::Errorf("{} is not a number", base::MarshalJSON(v).value_or("?")));
    }
    const auto bits = std::bit_cast<uint32_t>(static_cast<float>(v.get<double>()));
    // Shifting writes the lowest byte first whatever the host's byte order: 1.0 is 0x3f800000,
    // stored as 00 00 80 3f and encoded as "AACAPw==".
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>(bits >> shift));
  }
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Bytes past the end count as zero; the cast to uint8_t keeps a negative char from being
      // sign-extended over the bytes already in the group.
      group = group << 8 | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0u);
    }
    for (size_t k = 0; k < 4; ++k) {
      // n input bytes give n + 1 characters and the rest is padding: one leftover byte yields two
      // characters and "==".
      out.push_back(k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=');
    }
  }
  return out;
}

// The initialiser of id_ reads chat_, so chat_ must stay declared before id_ in the class; members
// are initialised in declaration order.
EventStream::EventStream(std::string_view taskType, std::string taskID, std::string model,
                         int64_t created, bool includeUsage)
    : chat_(taskType != kCompletion),
      id_((chat_ ? "chatcmpl-" : "cmpl-") + std::move(taskID)),
      model_(std::move(model)),
      created_(created),
      includeUsage_(includeUsage) {}

JSON EventStream::chunk() const {
  JSON out{{"id", id_},
           {"object", chat_ ? "chat.completion.chunk" : "text_completion"},
           {"created", created_},
           {"model", model_}};
  if (includeUsage_) out["usage"] = nullptr;
  return out;
}

std::string EventStream::event(const std::string& reasoning, const std::string& content,
                               const std::optional<std::string>& finishReason) {
  JSON choice{{"index", 0}};
  choice["finish_reason"] = finishReason ? JSON(*finishReason) : JSON(nullptr);
  if (chat_) {
    JSON delta = JSON::object();
    // The role goes out once, in whichever chat event is first, even if that is the closing one.
    if (!roleSent_) {
      delta["role"] = "assistant";
      roleSent_ = true;
    }
    if (!reasoning.empty()) delta["reasoning_content"] = reasoning;
    // Empty content is written only when the delta has neither reasoning nor a finish reason to
    // carry; a closing event leaves it out.
    if (!content.empty() || (!finishReason && reasoning.empty())) delta["content"] = content;
    choice["delta"] = std::move(delta);
  } else {
    choice["text"] = content;
    choice["logprobs"] = nullptr;
  }
  JSON out = chunk();
  out["choices"] = JSON::array({std::move(choice)});
  return sse(out);
}

std::string EventStream::advance(const std::string& reasoning, const std::string& content) {
  const std::string moreReasoning = growth(reasoning_, reasoning);
  const std::string moreContent = growth(content_, content);
  // Returning before event() means an update without new text neither sends a chunk nor uses up
  // the role.
  if (moreReasoning.empty() && moreContent.empty()) return {};
  // Only the growth is appended, so both members stay equal to what the events have carried, and
  // the next comparison starts from there.
  reasoning_ += moreReasoning;
  content_ += moreContent;
  return event(moreReasoning, moreContent, std::nullopt);
}

std::string EventStream::Update(const std::string& cumulative) {
  if (!chat_) return advance({}, cumulative);
  auto [reasoning, content] = splitThinking(cumulative);
  return advance(reasoning, content);
}

std::string EventStream::Finish(const std::optional<JSON>& result) {
  const JSON r = result && result->is_object() ? *result : JSON::object();
  std::string out;
  if (chat_) {
    // Sends whatever the final result holds beyond the streamed text. If it does not extend that
    // text, nothing is added and the stream just closes.
    out = advance(stringMember(r, "thinking"), firstText(r, {"content", "output"}));
  } else {
    out = advance({}, completionText(r));
  }
  // Comes after the remaining text, so the chunk with the finish reason is the last one with a
  // choice.
  out += event({}, {}, finishReasonOf(r));
  if (includeUsage_) {
    JSON last = chunk();
    last["choices"] = JSON::array();
    // Replaces the null that chunk() put there, making this the one chunk that carries real
    // counts.
    last["usage"] = usageOf(r);
    out += sse(last);
  }
  out += "data: [DONE]\n\n";
  return out;
}

std::string EventStream::Error(std::string_view message, std::string_view type,
                               std::string_view code) {
  // ErrorBody already returns JSON text, so it is framed here directly rather than through sse(),
  // which would marshal it again. No "[DONE]" follows from this method.
  return "data: " + ErrorBody(message, type, code) + "\n\n";
}

}  // namespace vantor::devengine::openai
