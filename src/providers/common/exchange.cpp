/*
 * Carries one HTTP exchange from request to answer text. Fetch builds on Open and Open on Send,
 * adding in turn the status check and the bounded read of the whole body. A streamed answer goes
 * from Open to a LineReader instead, which gathers what it reads in one string and cuts lines out
 * of it by two offsets. Failures travel upward as values, wrapped in the caller's words.
 */
#include "providers/common/exchange.h"

#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace vantor::providers::common {

using base::Errorf;
using base::Result;

RefusalError FailedWithStatus(std::string operation) {
  return [operation = std::move(operation)](const Refusal& r) {
    return Errorf("{} failed with status {}: {}", operation, r.status, r.body);
  };
}

base::Error LineTooLong(size_t bound) { return Errorf("stream line longer than {} bytes", bound); }

base::Error AnswerTooLong(size_t bound) { return Errorf("answer longer than {} bytes", bound); }

Result<std::unique_ptr<httpclient::StreamedResponse>> Send(const httpclient::Client& http,
                                                           const base::ContextPtr& ctx, Call call) {
  // Taken now, because the body is moved into the request before the log line needs its size.
  const size_t bodySize = call.body ? call.body->size() : 0;
  auto request = httpclient::NewRequest(ctx, call.method, call.url,
                                        call.body ? std::move(*call.body) : std::string());
  if (!request) return std::unexpected(Errorf("{}: {}", call.createFailure, request.error()));
  for (const auto& field : call.header) request->Header.push_back(field);

  if (!call.logName.empty() && base::LogEnabled(base::LogLevel::kDebug)) {
    base::LogDebugf("{}: {} {} (body {} bytes)", call.logName, call.method,
                    httpclient::RedactURL(call.url), bodySize);
  }
  auto answer = http.Stream(std::move(*request));
  if (!answer) {
    if (!call.logName.empty()) base::LogWarnf("{}: Do failed: {}", call.logName, answer.error());
    return std::unexpected(Errorf("{}: {}", call.sendFailure, answer.error()));
  }
  return answer;
}

Result<std::unique_ptr<httpclient::StreamedResponse>> Open(const httpclient::Client& http,
                                                           const base::ContextPtr& ctx, Call call) {
  // Both are taken out first, since call is moved into Send.
  const RefusalError refused = std::move(call.refused);
  const size_t bound = call.bounds.body;
  auto answer = Send(http, ctx, std::move(call));
  if (!answer) return answer;
  if (const int status = (*answer)->StatusCode(); status != 200) {
    const Body body = ReadBody(**answer, bound);
    return std::unexpected(refused(Refusal{status, (*answer)->Header(), body.text}));
  }
  return answer;
}

Body ReadBody(httpclient::StreamedResponse& answer, size_t bound) {
  Body body;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = answer.Read(buf.data(), buf.size());
    if (!n) {
      body.err = n.error();
      return body;
    }
    if (*n == 0) return body;
    // The text never exceeds bound, so the subtraction cannot wrap. With bound 10, 8 bytes held
    // and 5 read, room is 2: two bytes are kept and the error is set. A body of exactly bound
    // bytes passes, as the next read returns 0.
    if (const size_t room = bound - body.text.size(); *n > room) {
      body.text.append(buf.data(), room);
      body.err = AnswerTooLong(bound);
      return body;
    }
    body.text.append(buf.data(), *n);
  }
}

Result<std::string> Fetch(const httpclient::Client& http, const base::ContextPtr& ctx, Call call,
                          std::string_view readFailure) {
  const size_t bound = call.bounds.body;
  auto answer = Open(http, ctx, std::move(call));
  if (!answer) return std::unexpected(answer.error());
  Body body = ReadBody(**answer, bound);
  if (body.err) return std::unexpected(Errorf("{}: {}", readFailure, *body.err));
  return std::move(body.text);
}

LineReader::LineReader(const base::ContextPtr& ctx, httpclient::StreamedResponse& answer,
                       std::string_view readFailure, size_t maxLine)
    : ctx_(base::OrBackground(ctx)),
      answer_(answer),
      readFailure_(readFailure),
      maxLine_(maxLine) {}

Result<std::optional<std::string>> LineReader::Next() {
  for (;;) {
    if (auto line = takeLine()) {
      // A line can be completed by the same read that takes it past the bound, which the check on
      // unfinished lines below would miss.
      if (line->size() > maxLine_) return std::unexpected(tooLong());
      return line;
    }
    // No line feed among the bytes in the buffer: they are the start of one
    // line, too long past the bound whatever follows.
    if (pending_.size() - start_ > maxLine_) return std::unexpected(tooLong());
    if (ended_) return std::nullopt;
    if (auto err = ctx_->Err()) return std::unexpected(*err);
    auto n = answer_.Read(buf_.data(), buf_.size());
    if (!n) return std::unexpected(Errorf("{}: {}", readFailure_, n.error()));
    // Reached only when no complete line is left, so at most the start of one line is moved.
    compact();
    if (*n == 0) {
      // The unfinished rest stays in pending_ for Unterminated, and later calls do not read again.
      ended_ = true;
      return std::nullopt;
    }
    pending_.append(buf_.data(), *n);
  }
}

base::Error LineReader::tooLong() const {
  return Errorf("{}: {}", readFailure_, LineTooLong(maxLine_));
}

std::string_view LineReader::Unterminated() const {
  return std::string_view(pending_).substr(start_);
}

std::optional<std::string> LineReader::takeLine() {
  // Resumes after the bytes already searched, so a long line arriving in pieces is not scanned
  // again from its start. With "ab" searched and scanned_ at 2, "c", a line feed and "d" arrive:
  // the feed is found at 3, "abc" is returned and both offsets become 4.
  const size_t nl = pending_.find('\n', scanned_);
  if (nl == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = pending_.substr(start_, nl - start_);
  start_ = scanned_ = nl + 1;
  return line;
}

void LineReader::compact() {
  pending_.erase(0, start_);
  // scanned_ is never below start_, so this cannot wrap: offsets 4 and 5 become 0 and 1.
  scanned_ -= start_;
  start_ = 0;
}

}  // namespace vantor::providers::common
