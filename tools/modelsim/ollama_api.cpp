/*
 * Answers requests in the shape of Ollama's HTTP API, with the content supplied by a Backend.
 * Respond picks a handler by path; the handler reads the body, settles which failure applies,
 * builds the complete answer and lets ApplyFailure spoil it last. That order matters: failures
 * with an error status replace the answer before any content is made, while the others need
 * finished pieces to edit. A failure passed in by the caller wins, and the Backend is asked only
 * when there is none. Nothing is remembered here between calls.
 */
#include "modelsim/ollama_api.h"

#include <nlohmann/json.hpp>

#include "modelsim/text.h"

namespace vantor::modelsim::ollama {
namespace {

using OJSON = nlohmann::ordered_json;

// Fixed, so that equal requests get equal bytes.
constexpr const char* kCreatedAt = "2024-05-01T12:00:00.000000000Z";
constexpr int64_t kModelSize = 4661224676;  // larger than 32 bits on purpose
constexpr const char* kErrorText = "simulated model failure";

std::string dump(const OJSON& v) {
  // Request text is echoed into answers; the replace handler keeps a bad byte sequence from
  // throwing here.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

// True only for a literal false. The key is looked up first because operator[] on a const object
// requires it to exist.
bool isFalse(const OJSON& body, const char* key) {
  return body.contains(key) && body[key].is_boolean() && !body[key].get<bool>();
}

// The durations are constants, so they say nothing about the real pace of an answer; only the two
// counts vary.
void addCounts(OJSON& line, int64_t promptCount, int64_t evalCount) {
  line["total_duration"] = 1234567;
  line["load_duration"] = 1000;
  line["prompt_eval_count"] = promptCount;
  line["prompt_eval_duration"] = 2000;
  line["eval_count"] = evalCount;
  line["eval_duration"] = 3000;
}

// Gives a null value for malformed JSON and for anything but an object, without throwing. Callers
// test is_object() before they look up a key.
OJSON parseObject(const std::string& body) {
  auto v = OJSON::parse(body, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return OJSON();
  return v;
}

// Only a missing or non-string model makes the request invalid. Other fields of the wrong type are
// passed over, and the defaults of GenerationRequest stay.
std::optional<GenerationRequest> parseGenerationRequest(const std::string& text, bool chat) {
  const OJSON body = parseObject(text);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
    return std::nullopt;
  }
  GenerationRequest r;
  r.Model = body["model"].get<std::string>();
  r.Chat = chat;
  if (chat) {
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"]) {
        // Messages whose content is not plain text are skipped and add neither words nor
        // transcript.
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
        // Overwritten on each pass, so the last text message is the input, while the word count
        // and the transcript cover all of them.
        r.Input = m["content"].get<std::string>();
        r.InputWords += CountTokens(r.Input);
        const std::string role = m.contains("role") && m["role"].is_string()
                                     ? m["role"].get<std::string>()
                                     : std::string();
        r.Transcript += role + ": " + r.Input + "\n";
      }
    }
  } else if (body.contains("prompt") && body["prompt"].is_string()) {
    r.Input = body["prompt"].get<std::string>();
    r.InputWords = CountTokens(r.Input);
    r.Transcript = r.Input;
  }
  // Thinking is on unless the request says false; a missing key or a string such as "low" leaves
  // it on.
  r.Think = !isFalse(body, "think");
  if (body.contains("stream") && body["stream"].is_boolean()) r.Stream = body["stream"].get<bool>();
  if (body.contains("options") && body["options"].is_object()) {
    const auto& options = body["options"];
    if (options.contains("num_predict") && options["num_predict"].is_number()) {
      const auto n = options["num_predict"].get<double>();
      // Values below 1, such as -1 or 0, set no limit. Fractions are cut off: 12.7 becomes 12.
      if (n >= 1) r.NumPredict = static_cast<int64_t>(n);
    }
  }
  return r;
}

// Frames a payload as one NDJSON line; ApplyFailure takes it as a function pointer.
std::string line(const std::string& payload) { return payload + "\n"; }

void applyFailure(Failure failure, Answer& answer) {
  ApplyFailure(failure, dump(OJSON{{"error", kErrorText}}), line, answer);
}

// A failure that replaces the whole answer with an error status.
std::optional<Answer> errorStatus(Failure failure, const std::string& notFoundMessage) {
  if (failure == Failure::kNotFound) return Answer::Error(404, notFoundMessage);
  if (failure == Failure::kServerError) return Answer::Error(500, kErrorText);
  return std::nullopt;
}

Answer generationAnswer(Backend& backend, const GenerationRequest& request, Failure failure) {
  const std::string& model = request.Model;
  // Asked under the path of the endpoint, so chat and generate can be told apart.
  if (failure == Failure::kNone)
    failure = backend.FailureFor(request.Chat ? "/api/chat" : "/api/generate", model);
  // Comes before the installed check, so a requested 404 or 500 also works for a model that is not
  // installed.
  if (auto error = errorStatus(failure, NotFoundMessage(model))) return *error;
  if (!backend.Installed(model)) return Answer::Error(404, NotFoundMessage(model));

  Reply reply = backend.ReplyFor(request);
  // Must come before the tokens are counted, or thinking that is never sent would be included in
  // them.
  if (!request.Chat || !request.Think) reply.Thinking.clear();
  const int64_t promptCount = reply.PromptEvalCount.value_or(request.InputWords);
  const size_t tokens = reply.Content.size() + reply.Thinking.size();
  // Without an explicit count, each thinking and content piece counts as one token: 2 and 5 give
  // 7.
  const int64_t evalCount = reply.EvalCount.value_or(static_cast<int64_t>(tokens));
  const bool lines = backend.InLines(request);

  // Builds one line, or the single object when the answer is not in lines. Only a done one carries
  // the reason and the counts, and the text sits in "message" for chat but in "response" for
  // generate.
  const auto piece = [&](const std::string& thinking, const std::string& content, bool done) {
    OJSON line;
    line["model"] = model;
    line["created_at"] = kCreatedAt;
    if (request.Chat) {
      OJSON message{{"role", "assistant"}, {"content", content}};
      if (!thinking.empty()) message["thinking"] = thinking;
      line["message"] = message;
    } else {
      line["response"] = content;
    }
    line["done"] = done;
    if (done) {
      line["done_reason"] = reply.DoneReason;
      if (!request.Chat) line["context"] = {1, 2, 3};
      addCounts(line, promptCount, evalCount);
    }
    return line;
  };

  Answer answer;
  answer.Tokens = tokens;
  answer.Model = model;
  answer.Input = request.Input;
  if (!lines) {
    // The single object is the final line with all the text joined into it.
    OJSON object = piece(join(reply.Thinking), join(reply.Content), true);
    // ApplyFailure leaves a single object alone for this failure, so the unfinished state is
    // written here.
    if (failure == Failure::kNoDone) object["done"] = false;
    answer.Pieces = {dump(object)};
    applyFailure(failure, answer);
    return answer;
  }
  answer.Streamed = true;
  answer.ContentType = "application/x-ndjson";
  // One piece per token plus the final line, which has no entry in ContentEnds.
  answer.Pieces.reserve(tokens + 1);
  answer.ContentEnds.reserve(tokens);
  for (const auto& t : reply.Thinking) {
    answer.Pieces.push_back(dump(piece(t, "", false)) + "\n");
    answer.ContentEnds.push_back(0);
  }
  size_t contentEnd = 0;
  for (const auto& c : reply.Content) {
    answer.Pieces.push_back(dump(piece("", c, false)) + "\n");
    // Counts bytes: contents "Hi " and "you" give the ends 3 and 6, after a 0 for each thinking
    // piece.
    contentEnd += c.size();
    answer.ContentEnds.push_back(contentEnd);
  }
  answer.Pieces.push_back(dump(piece("", "", true)) + "\n");
  // Runs after the final line is added, because kNoDone removes the last piece.
  applyFailure(failure, answer);
  return answer;
}

Answer embedAnswer(Backend& backend, const std::string& text, Failure failure) {
  OJSON body = parseObject(text);
  if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
    return Answer::Error(400, "invalid request body");
  }
  const std::string model = body["model"].get<std::string>();
  if (failure == Failure::kNone) failure = backend.FailureFor("/api/embed", model);
  if (auto error = errorStatus(failure, NotFoundMessage(model))) return *error;
  if (!backend.Installed(model)) return Answer::Error(404, NotFoundMessage(model));

  std::vector<std::string> inputs;
  // A missing input becomes null and ends in the 400 below. An empty array passes and gives an
  // empty list of embeddings.
  const OJSON input = body.value("input", OJSON());
  if (input.is_string()) {
    inputs.push_back(input.get<std::string>());
  } else if (input.is_array()) {
    for (const auto& item : input) {
      // One item that is not a string refuses the whole request; no partial result is sent.
      if (!item.is_string()) return Answer::Error(400, "invalid input type");
      inputs.push_back(item.get<std::string>());
    }
  } else {
    return Answer::Error(400, "invalid input type");
  }
  OJSON vectors = OJSON::array();
  for (const auto& t : inputs) vectors.push_back(backend.EmbeddingFor(t));
  OJSON object{{"model", model},
               {"embeddings", vectors},
               {"total_duration", 1234567},
               {"load_duration", 1000},
               {"prompt_eval_count", inputs.size()}};
  Answer answer = Answer::Body(200, dump(object));
  answer.Model = model;
  applyFailure(failure, answer);
  return answer;
}

Answer pullAnswer(Backend& backend, const std::string& text, Failure failure) {
  const OJSON body = parseObject(text);
  std::string model;
  if (body.is_object()) {
    // "model" wins over "name". The search stops at the first string found, so an empty "model"
    // gives the 400 even if "name" is filled in.
    for (const char* key : {"model", "name"}) {
      if (body.contains(key) && body[key].is_string()) {
        model = body[key].get<std::string>();
        break;
      }
    }
  }
  if (model.empty()) return Answer::Error(400, "model is required");
  if (failure == Failure::kNone) failure = backend.FailureFor("/api/pull", model);
  if (auto error = errorStatus(failure, "pull model manifest: file does not exist")) return *error;
  // Reached for all failures but the two with an error status, so a pull that is cut off while
  // answering has still called Install.
  backend.Install(model);

  Answer answer;
  answer.Streamed = true;
  answer.ContentType = "application/x-ndjson";
  answer.Model = model;
  answer.Pieces = {dump(OJSON{{"status", "pulling manifest"}}) + "\n",
                   dump(OJSON{{"status", "success"}}) + "\n"};
  // For kNoDone this drops the "success" line, so the pull ends on "pulling manifest".
  applyFailure(failure, answer);
  return answer;
}

Answer tagsAnswer(Backend& backend, Failure failure) {
  if (auto error = errorStatus(failure, "not found")) return *error;
  OJSON list = OJSON::array();
  for (const auto& name : backend.Models()) {
    list.push_back(OJSON{{"name", name},
                         {"model", name},
                         {"modified_at", "2024-05-01T12:00:00Z"},
                         {"size", kModelSize},
                         {"digest", "sha256:0123456789abcdef"}});
  }
  Answer answer = Answer::Body(200, dump(OJSON{{"models", list}}));
  applyFailure(failure, answer);
  return answer;
}

}  // namespace

std::string NotFoundMessage(const std::string& model) {
  return "model \"" + model + "\" not found, try pulling it first";
}

Answer Respond(Backend& backend, const std::string& method, const std::string& path,
               const std::string& body, Failure failure) {
  if (path == "/api/chat" || path == "/api/generate") {
    const bool chat = path == "/api/chat";
    auto request = parseGenerationRequest(body, chat);
    if (!request) return Answer::Error(400, "invalid request body");
    return generationAnswer(backend, *request, failure);
  }
  if (path == "/api/embed") return embedAnswer(backend, body, failure);
  if (path == "/api/pull") return pullAnswer(backend, body, failure);
  if (path == "/api/tags" && method == "GET") {
    // The listing names no model, so the Backend is asked with an empty one. The other handlers
    // ask for themselves once they have read the model from the body.
    if (failure == Failure::kNone) failure = backend.FailureFor(path, "");
    return tagsAnswer(backend, failure);
  }
  if (path == "/" && method == "GET") {
    return Answer::Body(200, "Ollama is running", "text/plain; charset=utf-8");
  }
  // Also reached when "/api/tags" or "/" is called with a method other than GET; the other paths
  // do not look at the method.
  return Answer::Body(404, "404 page not found", "text/plain");
}

}  // namespace vantor::modelsim::ollama
