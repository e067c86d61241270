#pragma once

// One exchange with a model back-end, shared by the back-end clients: the
// request goes out, an answer with a status other than 200 becomes the
// back-end's own error, and the body of a 200 answer is read whole or line by
// line as it arrives.
//
//   common::Call call{.method = "POST", .url = base + "/api/chat", .body = json,
//                     .refused = common::FailedWithStatus("chat")};
//   call.header.emplace_back("Content-Type", "application/json");
//
//   // The whole body.
//   auto text = common::Fetch(http, ctx, call, "failed to read response body");
//
//   // Or line by line, as the lines arrive.
//   auto answer = common::Open(http, ctx, call);
//   if (!answer) return std::unexpected(answer.error());
//   common::LineReader lines(ctx, **answer);
//   for (;;) {
//     auto line = lines.Next();
//     if (!line) return std::unexpected(line.error());  // read failure or ctx's end
//     if (!*line) break;                                 // end of the body
//     use(**line);
//   }
//   use(lines.Unterminated());   // the bytes after the last line feed, if wanted
//
// Each back-end words its failures in its own way, so every text comes from
// the caller: a failure is "<the caller's words>: <the cause>", an error
// that wraps the cause (base::Errorf; the words are literals, kept as views),
// and the error for a refused answer comes from a function that sees the
// status, the headers and the whole body. The answer's body is closed when
// the returned response goes away, on every path.
//
// An event stream (Server-Sent Events: "data: ..." lines) sits on the
// LineReader: each line is one field of an event, and a back-end that stops at
// the end of the body without a final line feed leaves the unterminated rest
// unread.
//
// What is held of an answer is bounded (Bounds): a line of a streamed answer
// longer than its bound, or an answer read whole that is longer than its
// bound, fails the call with a text that names the bound, "stream line longer
// than <n> bytes" or "answer longer than <n> bytes", so that a back-end that
// never ends its line or its answer cannot make the node grow without limit.
//
// Nothing here logs unless a Call names itself (logName); credentials travel
// in the header lines and never reach a log line or an error text.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"

namespace vantor::providers::common {

// The longest line (line feed excluded) of a streamed answer the node holds:
// an event may carry a generated image as a Base64 data URL, and a large
// picture makes a line of some ten megabytes.
inline constexpr size_t kMaxLineSize = size_t{32} << 20;
// The longest answer the node reads whole: a batch of embeddings is the
// largest a back-end sends in one piece.
inline constexpr size_t kMaxBodySize = size_t{128} << 20;

// How much of an answer a call holds at once. The clients use the constants;
// a test gives smaller bounds to show what lies past them.
struct Bounds {
  size_t line = kMaxLineSize;  // one line (one event) of a streamed answer
  size_t body = kMaxBodySize;  // an answer read whole, a refusal's included
};

// What a back-end client keeps of its server: the base URL its paths follow,
// the key of its Authorization header, the bounds of what it reads, and the
// HTTP client it calls with.
struct Endpoint {
  std::string baseURL;
  std::string apiKey;
  Bounds bounds;
  httpclient::Client http;
};

// The failures past the bounds: "stream line longer than <n> bytes" and
// "answer longer than <n> bytes".
base::Error LineTooLong(size_t bound);
base::Error AnswerTooLong(size_t bound);

// An answer whose status is not 200, read whole.
struct Refusal {
  int status = 0;
  const httpclient::Headers& header;
  // What arrived of the body; a failure while reading it is ignored.
  const std::string& body;
};

// The back-end's error for a refused answer.
using RefusalError = std::function<base::Error(const Refusal&)>;

// "<operation> failed with status <code>: <body>", the wording most back-ends
// use for a refused answer.
RefusalError FailedWithStatus(std::string operation);

// One request to a back-end, and how its failures are worded.
struct Call {
  std::string method = "POST";
  std::string url;
  // Header lines in the order given: the content type, the credential.
  httpclient::Headers header{};
  // The request body; none sends no body.
  std::optional<std::string> body{};
  // The request cannot be built (bad method or URL): "<createFailure>: <reason>".
  std::string_view createFailure = "failed to create request";
  // The exchange failed before an answer (connection, time-out, the
  // context's end): "<sendFailure>: <the transport's error>".
  std::string_view sendFailure = "failed to send request";
  // The error for an answer with any status but 200. Required by Open.
  RefusalError refused{};
  // When set, logs "<logName>: <method> <url> (body <n> bytes)" before the
  // request goes out and "<logName>: Do failed: <error>" when the exchange
  // fails; the URL is shown with any password in it replaced.
  std::string_view logName{};
  // What of the answer is held: Open and Fetch read at most bounds.body
  // bytes of a body read whole; the readers of a streamed answer take
  // bounds.line from the call.
  Bounds bounds{};
};

// Builds and sends the request of `call` under `ctx` and returns the answer
// as soon as its status and headers are in, whatever its status.
// The call's body is handed on to the transport, not copied.
base::Result<std::unique_ptr<httpclient::StreamedResponse>> Send(const httpclient::Client& http,
                                                                 const base::ContextPtr& ctx,
                                                                 Call call);

// Send, then the status check: an answer with any status but 200 is read whole
// (its first call.bounds.body bytes) and becomes call.refused's error. The body of a 200 answer is
// left unread.
base::Result<std::unique_ptr<httpclient::StreamedResponse>> Open(const httpclient::Client& http,
                                                                 const base::ContextPtr& ctx,
                                                                 Call call);

// The rest of a body as far as it arrived, and the failure that cut it short.
// A body longer than `bound` is cut there: `text` holds its first `bound`
// bytes and `err` is AnswerTooLong.
struct Body {
  std::string text;
  std::optional<base::Error> err;
};
Body ReadBody(httpclient::StreamedResponse& answer, size_t bound = kMaxBodySize);

// Open, then the whole body of the 200 answer, at most call.bounds.body
// bytes. A failure while reading it, the bound included, is wrapped as
// "<readFailure>: <the read error>".
base::Result<std::string> Fetch(const httpclient::Client& http, const base::ContextPtr& ctx,
                                Call call, std::string_view readFailure);

// Splits a body into lines as it arrives, reading at most `kReadSize` bytes at
// a time, so that each line is handed over as soon as its line feed is in.
//
// Before each read from the network the context is checked: once it has
// ended, Next fails with the context's own error (lines already received are
// still handed over first). A failed read is wrapped as "<readFailure>:
// <the read error>"; `readFailure` outlives the reader (a literal). A line
// longer than `maxLine` is such a failure, LineTooLong, found as soon as that
// many bytes without a line feed are in: the buffer never holds much more
// than one line of the bound.
//
// One thread reads at a time; the reader must not outlive `answer`.
class LineReader {
 public:
  static constexpr size_t kReadSize = 4096;

  LineReader(const base::ContextPtr& ctx, httpclient::StreamedResponse& answer,
             std::string_view readFailure = "failed to read response",
             size_t maxLine = kMaxLineSize);

  // The next line without its line feed (a carriage return before it is
  // kept), or none once the body has ended.
  base::Result<std::optional<std::string>> Next();

  // After the end of the body: the bytes after its last line feed (at most
  // maxLine of them), empty when the body ended with one. Whether that rest counts as a line is the
  // caller's to decide.
  std::string_view Unterminated() const;

 private:
  // The next complete line in the buffer, if there is one.
  std::optional<std::string> takeLine();
  // Drops the bytes already handed over.
  void compact();
  // "<readFailure>: stream line longer than <maxLine> bytes".
  base::Error tooLong() const;

  const base::ContextPtr ctx_;
  httpclient::StreamedResponse& answer_;
  const std::string_view readFailure_;
  const size_t maxLine_;
  std::array<char, kReadSize> buf_{};
  std::string pending_;  // received bytes; those before start_ are handed over
  size_t start_ = 0;     // where the next line begins
  size_t scanned_ = 0;   // no line feed in pending_ between start_ and this offset
  bool ended_ = false;
};

}  // namespace vantor::providers::common
