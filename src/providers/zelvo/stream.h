#pragma once

// The Zelvo client's readers of "/chat/stream": the body cut into bounded
// lines, and one "data:" payload decoded as a frame. Internal to the client;
// declared here for its fuzz target and tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpclient/client.h"
#include "providers/zelvo/client.h"

namespace vantor::providers::zelvo {

// One line of "/chat/stream".
struct StreamFrame {
  std::string type, token, thinkToken, error;
  int64_t inputTokens = 0, outputTokens = 0, prefillTokens = 0;
  std::string model;
};

// The frame of a payload; none when it is not a JSON object (or null) with
// members of the right kinds.
std::optional<StreamFrame> decodeFrame(std::string_view text);

// The lines of a body as they arrive. A line longer than `maxLine` (line feed
// excluded) is a read failure, "stream line longer than <maxLine> bytes", so
// that a server that never ends its line cannot make the buffer grow without
// bound. The bytes after the last line feed count as a line at the end of the
// body.
class BoundedLines {
 public:
  explicit BoundedLines(httpclient::StreamedResponse& answer, size_t maxLine = kMaxStreamLine);

  // The next line, none at the end of the body, or the read failure.
  base::Result<std::optional<std::string>> Next();

 private:
  base::Error tooLong() const;

  httpclient::StreamedResponse& answer_;
  const size_t maxLine_;
  std::array<char, 16 << 10> buf_{};
  std::string pending_;
  size_t start_ = 0;    // the next line starts here; what is before was handed over
  size_t scanned_ = 0;  // no line feed in pending_ before this offset
  bool ended_ = false;
};

}  // namespace vantor::providers::zelvo
