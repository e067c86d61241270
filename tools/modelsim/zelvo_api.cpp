/*
 * Translates between Zelvo's JSON chat format and the simulator's own types. ParseChatRequest
 * reads a body into a ChatRequest, and ChatAnswer wraps tokens that were generated beforehand into
 * an Answer, either as one JSON object or as a sequence of event frames. Status failures return
 * early with an error answer; other failure values go to ApplyFailure once the normal pieces are
 * complete.
 */
#include "modelsim/zelvo_api.h"

#include <nlohmann/json.hpp>

namespace vantor::modelsim::zelvo {
namespace {

using OJSON = nlohmann::ordered_json;

constexpr const char* kErrorText = "simulated model failure";
constexpr const char* kSource = "vantor-model-sim";

// Invalid UTF-8 is replaced, where the library's default handler would throw. The indent of -1
// keeps the JSON on one line, which a "data:" frame relies on.
std::string dump(const OJSON& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string frame(const OJSON& v) { return "data: " + dump(v) + "\n\n"; }
// For payloads that are already serialized; ApplyFailure receives it as the framing function.
std::string frameOf(const std::string& payload) { return "data: " + payload + "\n\n"; }

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

}  // namespace

std::optional<ChatRequest> ParseChatRequest(const std::string& text) {
  // With exceptions off, malformed JSON comes back as a discarded value. The checks run in this
  // order because indexing a non-object with a key would throw.
  auto body = OJSON::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("prompt") ||
      !body["prompt"].is_string()) {
    return std::nullopt;
  }
  ChatRequest r;
  r.Prompt = body["prompt"].get<std::string>();
  // An optional field of the wrong type is ignored and keeps its default, rather than rejecting
  // the request.
  if (body.contains("system_prompt") && body["system_prompt"].is_string()) {
    r.SystemPrompt = body["system_prompt"].get<std::string>();
  }
  if (body.contains("enable_thinking") && body["enable_thinking"].is_boolean()) {
    r.Think = body["enable_thinking"].get<bool>();
  }
  // Fractions are cut off, so 2.9 becomes 2, while 0.5, 0 and negative numbers leave the limit
  // unset.
  if (body.contains("max_new_tokens") && body["max_new_tokens"].is_number() &&
      body["max_new_tokens"].get<double>() >= 1) {
    r.MaxNewTokens = static_cast<int64_t>(body["max_new_tokens"].get<double>());
  }
  return r;
}

Answer ChatAnswer(const std::string& model, const ChatRequest& request, const Generated& generated,
                  bool stream, Failure failure) {
  if (failure == Failure::kNotFound) {
    return Answer::Error(404, "model \"" + model + "\" not found");
  }
  if (failure == Failure::kServerError) return Answer::Error(500, kErrorText);
  // Reasoning counts as output too: 8 thinking and 32 content tokens report 40.
  const auto completion = static_cast<int64_t>(generated.Tokens());

  Answer answer;
  answer.Tokens = generated.Tokens();
  answer.Model = model;
  answer.Input = request.Prompt;
  if (!stream) {
    OJSON object{{"response", join(generated.Content)},
                 {"think", join(generated.Thinking)},
                 {"source", kSource},
                 {"model", model},
                 {"tokens_in", generated.PromptTokens},
                 {"tokens_out", completion}};
    answer.Pieces = {dump(object)};
    ApplyFailure(failure, dump(OJSON{{"error", kErrorText}}), frameOf, answer);
    return answer;
  }

  answer.Streamed = true;
  answer.ContentType = "text/event-stream";
  answer.Headers = {{"Cache-Control", "no-cache"}};
  // One extra slot for the closing "done" frame, which is no token and so gets no entry in
  // ContentEnds.
  answer.Pieces.reserve(answer.Tokens + 1);
  answer.ContentEnds.reserve(answer.Tokens);
  size_t contentEnd = 0;
  for (const auto& t : generated.Thinking) {
    answer.Pieces.push_back(frame(OJSON{{"type", "think_token"}, {"think_token", t}}));
    answer.ContentEnds.push_back(0);
  }
  for (const auto& c : generated.Content) {
    answer.Pieces.push_back(frame(OJSON{{"type", "token"}, {"token", c}}));
    // Counts the bytes of the raw token, not of its JSON frame: "the" then " fox." gives 3, then
    // 8.
    contentEnd += c.size();
    answer.ContentEnds.push_back(contentEnd);
  }
  answer.Pieces.push_back(frame(OJSON{{"type", "done"},
                                      {"meta",
                                       {{"inputTokens", generated.PromptTokens},
                                        {"outputTokens", completion},
                                        {"prefillTokens", generated.PromptTokens},
                                        {"model", model}}}}));
  // Unlike the error body of a single object, this payload carries a "type", since stream frames
  // are told apart by it.
  ApplyFailure(failure, dump(OJSON{{"type", "error"}, {"error", kErrorText}}), frameOf, answer);
  return answer;
}

}  // namespace vantor::modelsim::zelvo
