/*
 * Builds one-body answers, bends finished answers into the shape of a failure and hands them to
 * httplib. An answer is first complete; ApplyFailure then edits its pieces or its ending, and
 * Serve picks a plain body, a fixed-length provider or a chunked provider to write it. The
 * providers run after Serve has returned, so they keep the pacer and the text alive through their
 * captures.
 */
#include "modelsim/answer.h"

#include <httplib.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vantor::modelsim {

Answer Answer::Body(int status, std::string body, std::string contentType) {
  Answer a;
  a.Status = status;
  a.ContentType = std::move(contentType);
  a.Pieces = {std::move(body)};
  return a;
}

Answer Answer::Error(int status, const std::string& message) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw.
  return Body(status, nlohmann::ordered_json{{"error", message}}.dump(
                          -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ApplyFailure(Failure failure, const std::string& errorBody,
                  std::string (*frame)(const std::string& payload), Answer& answer) {
  constexpr const char* kBadPiece = "this is not json";
  auto& pieces = answer.Pieces;
  // A single object has no final line to drop, so kNoDone changes nothing here; a caller that
  // wants it must alter the object itself.
  if (!answer.Streamed) {
    switch (failure) {
      case Failure::kBadLine:
        pieces = {kBadPiece};
        break;
      case Failure::kErrorLine:
        pieces = {errorBody};
        break;
      case Failure::kCut:
        answer.Ending = Answer::End::kCut;
        break;
      case Failure::kStall:
        answer.StallBeforeAnswer = true;
        break;
      default:
        break;
    }
    return;
  }
  switch (failure) {
    case Failure::kBadLine:
      // Pieces a, b, c become a, bad, b, c; with no pieces the bad one stands alone.
      pieces.insert(pieces.begin() + (pieces.empty() ? 0 : 1), frame(kBadPiece));
      break;
    case Failure::kNoDone:
      // Relies on the final line being the last piece, so this must run on a finished list.
      if (!pieces.empty()) pieces.pop_back();
      break;
    case Failure::kErrorLine:
      // The minimum keeps an empty list empty; a plain resize to 1 would add a blank piece.
      pieces.resize(std::min<size_t>(pieces.size(), 1));
      pieces.push_back(frame(errorBody));
      break;
    case Failure::kCut:
      pieces.resize(std::min<size_t>(pieces.size(), 1));
      answer.Ending = Answer::End::kCut;
      break;
    case Failure::kStall:
      pieces.resize(std::min<size_t>(pieces.size(), 1));
      answer.Ending = Answer::End::kStall;
      break;
    default:
      break;
  }
}

void Serve(const httplib::Request& req, httplib::Response& res,
           std::shared_ptr<const Answer> answer, std::shared_ptr<Pacer> pacer) {
  // Copied by value, since the chunked provider needs the ports later.
  const Connection connection{req.local_port, req.remote_port};
  if (answer->StallBeforeAnswer) {
    pacer->Stall(connection);
    // A provider that fails at once drops the connection without an answer.
    res.set_content_provider(1, "text/plain",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
    return;
  }
  res.status = answer->Status;
  for (const auto& [name, value] : answer->Headers) res.set_header(name, value);
  if (!answer->Streamed) {
    std::string body = answer->Pieces.empty() ? std::string() : answer->Pieces.front();
    if (answer->Ending == Answer::End::kComplete) {
      // Must come before the body is handed over, because the pacer may change its text and
      // length.
      pacer->Writing(0, body);
      res.set_content(std::move(body), answer->ContentType.c_str());
      return;
    }
    // Cut half way: the declared length is never reached.
    const size_t size = body.size();
    // `size` is taken beforehand because the capture moves `body` away. A body of 10 bytes is
    // announced as 10, 5 are written, and returning false drops the connection.
    res.set_content_provider(
        size, answer->ContentType,
        [pacer, body = std::move(body)](size_t, size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size() / 2);
          pacer->BeforePiece(1);
          return false;
        });
    return;
  }
  res.set_chunked_content_provider(answer->ContentType,
                                   [answer, pacer, connection](size_t, httplib::DataSink& sink) {
                                     const auto& pieces = answer->Pieces;
                                     for (size_t i = 0; i < pieces.size(); ++i) {
                                       if (!pacer->BeforePiece(i)) return false;
                                       // The answer is shared and const, so the pacer gets a copy
                                       // to change.
                                       std::string piece = pieces[i];
                                       pacer->Writing(i, piece);
                                       if (!sink.write(piece.data(), piece.size())) return false;
                                     }
                                     switch (answer->Ending) {
                                       case Answer::End::kComplete:
                                         // Writes the closing chunk; without it the client would
                                         // not see a complete body.
                                         sink.done();
                                         return true;
                                       case Answer::End::kStall:
                                         pacer->Stall(connection);
                                         return false;
                                       case Answer::End::kCut:
                                         // The result does not matter here: the call only gives
                                         // the pacer its wait before the drop.
                                         pacer->BeforePiece(pieces.size());
                                         return false;
                                     }
                                     return false;
                                   });
}

}  // namespace vantor::modelsim
