#pragma once

// The data of a Server-Sent Events body, as it arrives, on LineReader.
//
//   common::EventReader events(ctx, **answer);
//   for (;;) {
//     auto data = events.Next();
//     if (!data) return std::unexpected(data.error());  // read failure or ctx's end
//     if (!*data) break;                                 // "[DONE]" or end of body
//     use(**data);
//   }
//
// Each line is trimmed of white space. Only "data: " lines (one blank after the
// colon) carry a payload; blank lines, comments (":..."), "event:", "id:" and
// "retry:" lines, and "data:" without the blank are skipped. The payload
// "[DONE]" ends the stream: nothing after it is read. A last line without a
// line feed before the end of the body is dropped. A line longer than
// `maxLine` fails the reading, as for LineReader.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "providers/common/exchange.h"

namespace vantor::providers::common {

class EventReader {
 public:
  // `readFailure` words a failed read, as for LineReader.
  EventReader(const base::ContextPtr& ctx, httpclient::StreamedResponse& answer,
              std::string_view readFailure = "failed to read response",
              size_t maxLine = kMaxLineSize);

  // The payload of the next data line, or none once the stream has ended
  // (by "[DONE]" or the end of the body).
  base::Result<std::optional<std::string>> Next();

  // Whether the stream ended with "[DONE]".
  bool Done() const { return done_; }

 private:
  LineReader lines_;
  bool done_ = false;
};

}  // namespace vantor::providers::common
