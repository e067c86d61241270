#pragma once

// Ollama's native HTTP/JSON interface, as a server answers it:
//
//   GET  /api/tags       the installed models
//   POST /api/pull       installs the model at once, answers progress lines
//   POST /api/chat       a model's reply, as one JSON object or JSON lines
//   POST /api/generate   the same in generate form ("response" texts)
//   POST /api/embed      one vector per input text
//   GET  /               "Ollama is running"
//
// Like Ollama, chat, generate and embed on a model that is not installed
// answer 404 {"error":"model \"<name>\" not found, try pulling it first"}, and
// a request without "stream": false is answered in lines, one JSON object per
// line, ending with a line whose "done" is true. What is installed, what a
// model says and which failures apply come from a Backend.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modelsim/answer.h"

namespace vantor::modelsim::ollama {

// A chat or generate request as the server reads it.
struct GenerationRequest {
  std::string Model;
  bool Chat = true;
  std::string Input;       // the last message's content (chat) or the prompt
  std::string Transcript;  // every message's role and content (chat) or the prompt
  int64_t InputWords = 0;  // words in every message (chat) or in the prompt
  bool Think = true;       // false only for "think": false
  std::optional<bool> Stream{};
  std::optional<int64_t> NumPredict{};  // "options": {"num_predict": n}, when above zero
};

// What a model says. In lines, each piece is one line (thinking pieces first,
// then content pieces, then the done line); in one object the pieces are
// joined. Thinking is left out of generate answers and when "think" is false.
struct Reply {
  std::vector<std::string> Thinking{};
  std::vector<std::string> Content{};
  std::optional<int64_t> PromptEvalCount{};  // default: words in the input
  std::optional<int64_t> EvalCount{};        // default: number of pieces
  std::string DoneReason = "stop";
};

class Backend {
 public:
  virtual ~Backend() = default;
  // The failure for a request on `path` naming `model`.
  virtual Failure FailureFor(const std::string& path, const std::string& model) = 0;
  virtual bool Installed(const std::string& model) = 0;
  virtual std::vector<std::string> Models() = 0;
  virtual void Install(const std::string& model) = 0;
  virtual Reply ReplyFor(const GenerationRequest& request) = 0;
  // Lines or one object, for a chat or generate answer.
  virtual bool InLines(const GenerationRequest& request) = 0;
  virtual std::vector<double> EmbeddingFor(const std::string& text) = 0;
};

// Ollama's own answer when a model is missing.
std::string NotFoundMessage(const std::string& model);

// The answer to one request. `failure` is one chosen for this request
// already; with kNone the backend's failure for the path and model applies.
Answer Respond(Backend& backend, const std::string& method, const std::string& path,
               const std::string& body, Failure failure = Failure::kNone);

}  // namespace vantor::modelsim::ollama
