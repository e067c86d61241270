/*
 * Reads OpenAI-style chat and tokenizer bodies and builds the JSON or event-stream answers to
 * them, keeping no state between calls. ParseChatRequest turns a body into a ChatRequest; the
 * caller generates the text and hands both to ChatAnswer, which builds one object or a list of
 * events. A body that does not parse becomes a null value instead of an exception, and optional
 * members of an unexpected type fall back to their defaults. In ChatAnswer, not-found and server
 * errors replace the answer at once, while the remaining failures are applied to the finished
 * answer.
 */
#include "modelsim/openai_api.h"

#include <nlohmann/json.hpp>

namespace vantor::modelsim::openai {
namespace {

using OJSON = nlohmann::ordered_json;

constexpr const char* kErrorText = "simulated model failure";

// Compact output keeps a value on one line, which an event needs because a line break would end
// its data field. Invalid UTF-8 is replaced, since the default handler would throw on it.
std::string dump(const OJSON& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event(const OJSON& v) { return "data: " + dump(v) + "\n\n"; }
std::string eventOf(const std::string& payload) { return "data: " + payload + "\n\n"; }

// Returns a null value for text that is not JSON and for JSON that is not an object, so callers
// need a single is_object() test.
OJSON parseObject(const std::string& body) {
  auto v = OJSON::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return OJSON();
  return v;
}

// A message's text: its "content" text, or the texts of its text parts.
std::string messageText(const OJSON& message) {
  // The contains() test must come first: reading a missing key of a const value is undefined in
  // this library.
  if (!message.is_object() || !message.contains("content")) return "";
  const auto& content = message["content"];
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array()) {
    for (const auto& part : content) {
      // Parts without a text, such as images, are skipped and add no space: "a", an image and "b"
      // give "a b".
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (!text.empty()) text += " ";
        text += part["text"].get<std::string>();
      }
    }
  }
  return text;
}

// The status goes into the body as "code" too, so it must match the HTTP status the answer is sent
// with.
OJSON errorObject(int status, const std::string& message, const std::string& type) {
  return OJSON{{"error", {{"message", message}, {"type", type}, {"code", status}}}};
}

OJSON usage(const Generated& generated) {
  const auto completion = static_cast<int64_t>(generated.Tokens());
  return OJSON{{"prompt_tokens", generated.PromptTokens},
               {"completion_tokens", completion},
               {"total_tokens", generated.PromptTokens + completion}};
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// Passes the error object ready-made and eventOf as the framing, so that an error placed in a
// stream has the form of the other events.
void applyFailure(Failure failure, Answer& answer) {
  ApplyFailure(failure, dump(errorObject(500, kErrorText, "InternalServerError")), eventOf, answer);
}

// A model whose name holds this reasons inside its content, between <think>
// tags, as some servers without a reasoning parser send it.
constexpr std::string_view kThinkTagsName = "think-tags";

// The tags around reasoning in content, each cut in two so that no event
// holds a whole tag.
constexpr const char* kOpenTagPieces[] = {"<thi", "nk>"};
constexpr const char* kCloseTagPieces[] = {"</th", "ink>"};

// The pieces of a tool call's arguments, split over several events.
std::vector<std::string> argumentPieces(const ChatRequest& request) {
  // The cuts ignore JSON structure, so a client has to join the pieces before parsing. The last
  // piece takes the remainder: for the input "hi" the text has 14 bytes, a third is 4, and the
  // pieces have 4, 4 and 6 bytes.
  const std::string arguments = dump(OJSON{{"query", request.Input}});
  const size_t third = arguments.size() / 3;
  return {arguments.substr(0, third), arguments.substr(third, third), arguments.substr(2 * third)};
}

// Needs an id of at least 8 characters; with a shorter one the subtraction wraps and substr
// throws. Taking the end of the answer's id gives the same call id in streamed and unstreamed
// form.
std::string toolCallID(const std::string& id) { return "call_" + id.substr(id.size() - 8); }

}  // namespace

bool IsChatPath(const std::string& path) {
  constexpr std::string_view kSuffix = "/chat/completions";
  // The length test comes first because the subtraction would wrap on a path shorter than the
  // suffix.
  return path.size() >= kSuffix.size() &&
         path.compare(path.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

std::optional<ChatRequest> ParseChatRequest(const std::string& text) {
  const OJSON body = parseObject(text);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
    return std::nullopt;
  }
  ChatRequest r;
  r.Model = body["model"].get<std::string>();
  if (body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      // Overwritten on each round, so the last message's text remains, while the token count and
      // the transcript grow over all messages. Without messages all three keep their defaults.
      r.Input = messageText(m);
      r.PromptTokens += CountTokens(r.Input);
      const std::string role = m.is_object() && m.contains("role") && m["role"].is_string()
                                   ? m["role"].get<std::string>()
                                   : std::string();
      r.Transcript += role + ": " + r.Input + "\n";
    }
  }
  // A missing or non-boolean "stream" means one object.
  r.Stream = body.contains("stream") && body["stream"].is_boolean() && body["stream"].get<bool>();
  if (body.contains("chat_template_kwargs") && body["chat_template_kwargs"].is_object()) {
    const auto& kwargs = body["chat_template_kwargs"];
    if (kwargs.contains("enable_thinking") && kwargs["enable_thinking"].is_boolean()) {
      r.Think = kwargs["enable_thinking"].get<bool>();
    }
  }
  const bool toolsOff = body.contains("tool_choice") && body["tool_choice"] == "none";
  if (!toolsOff && body.contains("tools") && body["tools"].is_array() && !body["tools"].empty()) {
    // Later tools are not considered, even when the first has no usable name; the answer is then
    // plain text.
    const auto& first = body["tools"][0];
    if (first.is_object() && first.contains("function") && first["function"].is_object() &&
        first["function"].contains("name") && first["function"]["name"].is_string()) {
      r.Tool = first["function"]["name"].get<std::string>();
    }
  }
  // A value below 1 is passed over and the next key is tried: "max_tokens" 0 with
  // "max_completion_tokens" 20 gives 20. When both are usable, "max_tokens" wins. Fractions are
  // cut off, so 2.7 gives 2.
  for (const char* key : {"max_tokens", "max_completion_tokens"}) {
    if (body.contains(key) && body[key].is_number() && body[key].get<double>() >= 1) {
      r.MaxTokens = static_cast<int64_t>(body[key].get<double>());
      break;
    }
  }
  return r;
}

Answer Error(int status, const std::string& message, const std::string& type) {
  return Answer::Body(status, dump(errorObject(status, message, type)));
}

Answer ChatAnswer(const ChatRequest& request, const Generated& generated, Failure failure,
                  const std::string& id, int64_t created) {
  // These two failures return before any answer is built, so they look the same whether or not the
  // request asked for a stream.
  if (failure == Failure::kNotFound) {
    return Error(404, "The model `" + request.Model + "` does not exist.", "NotFoundError");
  }
  if (failure == Failure::kServerError) return Error(500, kErrorText, "InternalServerError");
  const bool callsTool = !request.Tool.empty();
  const bool tags = request.Model.find(kThinkTagsName) != std::string::npos;
  // A tool call outranks truncation: a request with both a tool and a token limit finishes with
  // "tool_calls".
  const std::string finish = callsTool ? "tool_calls" : generated.Truncated ? "length" : "stop";

  Answer answer;
  answer.Tokens = generated.Tokens();
  answer.Model = request.Model;
  answer.Input = request.Input;
  if (!request.Stream) {
    OJSON message{{"role", "assistant"}, {"content", join(generated.Content)}};
    if (!generated.Thinking.empty()) {
      if (tags) {
        message["content"] =
            "<think>" + join(generated.Thinking) + "</think>" + join(generated.Content);
      } else {
        message["reasoning_content"] = join(generated.Thinking);
      }
    }
    if (callsTool) {
      // Has to follow the reasoning step, as it replaces whatever text that step put into
      // "content". Reasoning held in "reasoning_content" stays beside the call.
      message["content"] = nullptr;
      message["tool_calls"] = OJSON::array({OJSON{
          {"id", toolCallID(id)},
          {"type", "function"},
          {"function", {{"name", request.Tool}, {"arguments", join(argumentPieces(request))}}}}});
    }
    OJSON object{
        {"id", id},
        {"object", "chat.completion"},
        {"created", created},
        {"model", request.Model},
        {"choices",
         OJSON::array({OJSON{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
        {"usage", usage(generated)}};
    answer.Pieces = {dump(object)};
    applyFailure(failure, answer);
    return answer;
  }

  answer.Streamed = true;
  answer.ContentType = "text/event-stream";
  answer.Headers = {{"Cache-Control", "no-cache"}};
  // Builds the envelope that all events of this answer share. The finish reason is null on every
  // event but the closing one.
  const auto chunk = [&](OJSON delta, const OJSON& finishReason) {
    return OJSON{
        {"id", id},
        {"object", "chat.completion.chunk"},
        {"created", created},
        {"model", request.Model},
        {"choices",
         OJSON::array(
             {OJSON{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finishReason}}})}};
  };
  // The two extra places are for the closing chunk and the [DONE] event. Tags or a tool call can
  // need more, and the vectors then grow as usual.
  answer.Pieces.reserve(answer.Tokens + 2);
  answer.ContentEnds.reserve(answer.Tokens);
  size_t contentEnd = 0;
  // Adds one event and its content length together, so Pieces and ContentEnds share their indexes
  // while the stream is built. The first event, whatever its member, also carries the assistant
  // role.
  const auto push = [&](const char* member, OJSON value) {
    OJSON delta{{member, std::move(value)}};
    if (answer.Pieces.empty()) delta = OJSON{{"role", "assistant"}, {member, delta[member]}};
    answer.Pieces.push_back(event(chunk(std::move(delta), nullptr)));
    answer.ContentEnds.push_back(contentEnd);
  };
  // Reasoning between tags counts as reasoning: the content that reaches a
  // reader once the tags are taken out is unchanged by it.
  for (size_t i = 0; i < generated.Thinking.size(); ++i) {
    const auto& t = generated.Thinking[i];
    if (!tags) {
      push("reasoning_content", t);
      continue;
    }
    // With tags, n reasoning pieces become n + 2 events. For "a" and "b" these are the opening
    // tag's first half, its second half with "a", "b" with the closing tag's first half, and that
    // tag's second half. A single piece carries both inner halves.
    if (i == 0) push("content", kOpenTagPieces[0]);
    std::string piece = i == 0 ? kOpenTagPieces[1] + t : t;
    if (i + 1 == generated.Thinking.size()) piece += kCloseTagPieces[0];
    push("content", piece);
    if (i + 1 == generated.Thinking.size()) push("content", kCloseTagPieces[1]);
  }
  if (callsTool) {
    // A call whose arguments arrive over several events, as the index ties
    // them together.
    const auto pieces = argumentPieces(request);
    OJSON head{{"index", 0},
               {"id", toolCallID(id)},
               {"type", "function"},
               {"function", {{"name", request.Tool}, {"arguments", ""}}}};
    // The first event names the function and gives the id with empty arguments; the following ones
    // carry just the index and a piece of the arguments.
    push("tool_calls", OJSON::array({head}));
    for (const auto& piece : pieces) {
      push("tool_calls", OJSON::array({OJSON{{"index", 0}, {"function", {{"arguments", piece}}}}}));
    }
  }
  for (const auto& c : generated.Content) {
    // A tool call takes the place of the generated text, so none of it is streamed.
    if (callsTool) break;
    // Added before the push so that the recorded length includes this piece: "He" and "llo" record
    // 2 and 5. Reasoning and tool call events record 0.
    contentEnd += c.size();
    push("content", c);
  }
  // Tags and a call's pieces are paced like tokens.
  answer.Tokens = answer.Pieces.size();
  // Built after Tokens is set, so this chunk and [DONE] lie beyond the token count and go out
  // without a delay. The usage still counts the generated tokens, not the events.
  OJSON last = chunk(OJSON::object(), finish);
  last["usage"] = usage(generated);
  answer.Pieces.push_back(event(last));
  answer.Pieces.push_back("data: [DONE]\n\n");

  applyFailure(failure, answer);
  return answer;
}

Answer ModelsAnswer(const std::vector<std::string>& models) {
  // An explicit array makes an empty model list come out as [] and not as null.
  OJSON data = OJSON::array();
  for (const auto& m : models) {
    data.push_back(
        OJSON{{"id", m}, {"object", "model"}, {"created", 0}, {"owned_by", "vantor-model-sim"}});
  }
  return Answer::Body(200, dump(OJSON{{"object", "list"}, {"data", data}}));
}

std::optional<std::string> TokenizeModel(const std::string& text) {
  const OJSON body = parseObject(text);
  if (!body.is_object()) return std::nullopt;
  if (body.contains("model") && body["model"].is_string()) return body["model"].get<std::string>();
  return std::string();
}

Answer TokenizeAnswer(const std::string& text, int64_t maxModelLen, Failure failure) {
  const OJSON body = parseObject(text);
  const std::string model = TokenizeModel(text).value_or("");
  // Failures are looked at before the body's content, so a model named for one gets it even
  // without a prompt. Failures other than these two leave the count as it is.
  if (failure == Failure::kNotFound) {
    return Error(404, "The model `" + model + "` does not exist.", "NotFoundError");
  }
  if (failure == Failure::kServerError) return Error(500, kErrorText, "InternalServerError");
  int64_t count = 0;
  // A textual "prompt" wins when "messages" is present as well.
  if (body.is_object() && body.contains("prompt") && body["prompt"].is_string()) {
    count = CountTokens(body["prompt"].get<std::string>());
  } else if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    // Roles are not counted, which gives the same sum as PromptTokens in ParseChatRequest for the
    // same messages.
    for (const auto& m : body["messages"]) count += CountTokens(messageText(m));
  } else {
    return Error(400, "either \"prompt\" or \"messages\" is required", "BadRequestError");
  }
  return Answer::Body(200, dump(OJSON{{"count", count}, {"max_model_len", maxModelLen}}));
}

}  // namespace vantor::modelsim::openai
