#pragma once

// How the simulator (and the test fakes built on it) write an answer: either
// one body, or pieces written one at a time on a chunked connection, with a
// pacer deciding when each piece may go and what a stall waits for.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vantor::modelsim {

// Ways an answer goes wrong, in the shape of the interface that answers.
enum class Failure {
  kNone,
  kNotFound,     // status 404 with the interface's error body
  kServerError,  // status 500 with the interface's error body
  kBadLine,    // a line that is not JSON after the first line; one object: a body that is not JSON
  kNoDone,     // the lines end without the final line
  kErrorLine,  // an error line or event after the first one, then the end; one object: status
               // 200 with an error body
  kCut,        // the connection drops after the first line; one object: half way through
  kStall,      // nothing after the first line; one object: no answer at all
};

struct Answer {
  enum class End {
    kComplete,  // every piece, then the end of the body
    kCut,       // the connection drops after the pieces (one body: half way through)
    kStall,     // nothing after the pieces until the pacer's stall ends, then a drop
  };

  int Status = 200;
  std::string ContentType = "application/json; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> Headers{};
  std::vector<std::string> Pieces{};
  // Pieces written one at a time with chunked encoding; otherwise the first
  // piece is the whole body.
  bool Streamed = false;
  End Ending = End::kComplete;
  // No status and no headers: the stall comes first, then the connection drops.
  bool StallBeforeAnswer = false;
  // Tokens generated for this answer. In a streamed answer the first `Tokens`
  // pieces carry one token each.
  size_t Tokens = 0;
  // For each token piece, the length in bytes of the answer's content once
  // that piece is written (thinking pieces leave it unchanged).
  std::vector<size_t> ContentEnds{};
  // What the answer is about, for logs: the model and the text it answers.
  std::string Model{};
  std::string Input{};

  // A whole body.
  static Answer Body(int status, std::string body,
                     std::string contentType = "application/json; charset=utf-8");
  // A whole body {"error": message}.
  static Answer Error(int status, const std::string& message);
};

// Shapes `answer` after `failure`; kNone, kNotFound and kServerError leave it
// as it is. `errorBody` is the interface's JSON error report, and `frame`
// turns a payload into one piece of a streamed answer.
void ApplyFailure(Failure failure, const std::string& errorBody,
                  std::string (*frame)(const std::string& payload), Answer& answer);

// The two ports of the connection an answer goes out on.
struct Connection {
  int LocalPort = 0;
  int RemotePort = 0;
};

// Pace of an answer. One pacer may serve many answers at once.
class Pacer {
 public:
  virtual ~Pacer() = default;
  // Before piece `index` of a streamed answer and, for a cut answer, once more
  // with the number of pieces before the drop. False drops the connection now.
  virtual bool BeforePiece(size_t index) = 0;
  // Just before piece `index` goes to the connection (a whole body counts as
  // piece 0); the pacer may still change the piece.
  virtual void Writing(size_t index, std::string& piece) = 0;
  // Holds a stalled answer; returns when the stall is over.
  virtual void Stall(const Connection& connection) = 0;
};

// Sets `res` up to write `answer` at the pace of `pacer`. A stall before the
// answer is held here, on the calling thread.
void Serve(const httplib::Request& req, httplib::Response& res,
           std::shared_ptr<const Answer> answer, std::shared_ptr<Pacer> pacer);

}  // namespace vantor::modelsim
