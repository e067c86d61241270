#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/duration.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace vantor::testing {

// An Ollama server for tests: HTTP on 127.0.0.1 and an ephemeral port, in the
// test process, speaking the native interface the node uses:
//
//   GET  /api/tags       the installed models
//   POST /api/pull       installs the model at once, answers progress lines
//   POST /api/chat       a model's reply, as one JSON object or JSON lines
//   POST /api/generate   the same in generate form ("response" texts)
//   POST /api/embed      one vector per input text (see EmbeddingFor)
//   GET  /               "Ollama is running"
//
// Like Ollama, chat, generate and embed on a model that is not installed
// answer 404 {"error":"model \"<name>\" not found, try pulling it first"}, and
// a request without "stream": false is answered in lines, one JSON object
// per line, ending with a line whose "done" is true. Lines are written one at a
// time, so that a reader sees each before the next exists; SetLinePause and
// GateLines control the pace between them.
//
// Every request is recorded before it is answered.
class FakeOllama {
 public:
  // What a model says. In lines, each piece is one line (thinking pieces
  // first, then content pieces, then the done line); in one object the pieces
  // are joined. Without a reply of its own a model echoes the last message
  // (or the prompt): "Echo: <text>", one word per piece.
  struct Reply {
    std::vector<std::string> Thinking{};       // chat only; left out when "think" is false
    std::vector<std::string> Content{};        // chat content, or generate "response"
    std::optional<int64_t> PromptEvalCount{};  // default: words in the input
    std::optional<int64_t> EvalCount{};        // default: number of pieces
  };

  // How chat and generate answers are written.
  enum class Form {
    kAsRequested,  // lines, unless the request says "stream": false (Ollama's way)
    kObject,       // always one JSON object
    kLines,        // always lines
  };

  // Ways an answer goes wrong, chosen per model or for the next call of a path.
  enum class Failure {
    kNone,
    kNotFound,  // status 404 with an {"error": ...} body
    kBadLine,   // a line that is not JSON after the first line; one object: a body that is not JSON
    kNoDone,    // the lines end without the done line
    kCut,       // the connection drops after the first line; one object: half way
                // through. The drop waits for the pause and the gate as a next
                // line would, so a test can let the reader take the first part.
    kStall,     // nothing after the first line; one object: no answer at all. Lasts
                // until Unstall() or the server's end (at most 30 s); then the
                // connection drops.
  };

  struct Request {
    std::string Method;
    std::string Path;
    std::vector<std::pair<std::string, std::string>> Headers;
    std::string Body;
    int RemotePort = 0;  // the client's port: one per connection

    // The first value of a header (name compared without regard to case).
    std::optional<std::string> Header(std::string_view name) const;
  };

  // Starts listening at once.
  FakeOllama();
  // Releases every gate and stall, then stops.
  ~FakeOllama();
  FakeOllama(const FakeOllama&) = delete;
  FakeOllama& operator=(const FakeOllama&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string BaseURL() const;

  // Installed models, listed by /api/tags in the order added.
  void AddModel(const std::string& name);
  std::vector<std::string> Models() const;

  void SetReply(const std::string& model, Reply reply);
  void SetForm(Form form);

  // A failure for every request naming `model`, until set back to kNone.
  void SetFailure(const std::string& model, Failure failure);
  // A failure for the next request on `path` (e.g. "/api/chat"), whatever model.
  void FailNext(const std::string& path, Failure failure);
  // Answers every request on `path` with exactly this status and body, the
  // pieces written one at a time like lines (so a line can be split between
  // pieces). Overrides everything else but FailNext.
  void SetRawAnswer(const std::string& path, int status, std::vector<std::string> pieces);

  // Pace between the lines (pieces) of one answer: a pause before each one
  // after the first, and, while gated, a wait for Advance() before each one
  // after the first.
  void SetLinePause(base::Duration pause);
  void GateLines(bool gated);
  // Lets `n` more gated lines through.
  void Advance(size_t n = 1);
  // Ends every stall now going on.
  void Unstall();
  // Lines (pieces) of all answers so far, each counted as it is being
  // written, so a line that has reached the client is always counted.
  size_t LinesWritten() const;
  // Waits until LinesWritten() reaches `n`; false when `timeout` passes first.
  bool WaitLinesWritten(size_t n, base::Duration timeout) const;

  // Requests received so far, in order of arrival.
  std::vector<Request> Requests() const;

  // The vector that /api/embed gives for `text` (4 numbers, fixed per text).
  static std::vector<double> EmbeddingFor(std::string_view text);

 private:
  class Backend;
  class LinePacer;

  // Waits for the pause and the gate before a piece after the first; false
  // when the server is stopping.
  bool paceBeforePiece();
  void countLine();
  // Waits until Unstall() or the server's end.
  void stall();

  std::unique_ptr<Backend> backend_;
  std::shared_ptr<LinePacer> pacer_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<std::string> models_;
  std::map<std::string, Reply> replies_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, Failure> next_failures_;
  struct RawAnswer {
    int Status = 200;
    std::vector<std::string> Pieces{};
  };
  std::map<std::string, RawAnswer> raw_answers_;
  Form form_ = Form::kAsRequested;
  base::Duration pause_{0};
  bool gated_ = false;
  size_t permits_ = 0;
  uint64_t stall_epoch_ = 0;
  size_t lines_written_ = 0;
  std::vector<Request> requests_;
};

}  // namespace vantor::testing
