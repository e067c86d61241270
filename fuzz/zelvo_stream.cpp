// Zelvo's "/chat/stream" body as it arrives, cut into pieces at the input's
// NUL bytes, read as the client reads it: bounded lines (with the real limit,
// and with a small one that the input can exceed; whole, and cut short by a
// read failure), the bytes after the last line feed of a whole body as a last
// line, and each "data:" payload decoded as a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "input.h"
#include "providers/common/exchange.h"
#include "providers/zelvo/stream.h"

namespace {

namespace common = vantor::providers::common;
namespace zelvo = vantor::providers::zelvo;

// A read failure after the last piece, as when a connection is cut.
constexpr std::string_view kCut = "connection reset by peer";
// How the client words a failed read.
constexpr std::string_view kReadFailure = "read zelvo stream";

// Reads the body with lines of at most `maxLine` bytes, the body whole or cut
// after its last piece. The lines handed over, each with its line feed, are
// the body from its start: nothing is lost or made up. The reading ends at the
// end of a whole body; with the client's error exactly when the line that
// follows is longer than the limit; else, for a cut body, with the read
// failure itself once every line that has its line feed is handed over.
void readLines(const std::vector<std::string>& pieces, size_t maxLine, bool cut) {
  std::string body;
  for (const auto& p : pieces) body += p;
  std::optional<vantor::base::Error> failure;
  if (cut) failure = vantor::base::Error(std::string(kCut));
  auto answer = vantor::httpclient::StreamedResponse::FromMemory(200, {}, pieces, failure);
  common::LineReader lines(vantor::base::Context::Background(), *answer, kReadFailure, maxLine);
  size_t at = 0;  // how much of the body the lines handed over cover
  bool lastLineTaken = false;
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      const size_t nl = body.find('\n', at);
      if ((nl == std::string::npos ? body.size() : nl) - at > maxLine) {
        const std::string tooLong = fmt::format("{}: stream line longer than {} bytes",
                                                kReadFailure, static_cast<int64_t>(maxLine));
        if (line.error().Message() != tooLong) std::abort();
        return;
      }
      // A line within the limit: only a cut body fails, with its own failure.
      if (!cut || line.error().Message() != fmt::format("{}: {}", kReadFailure, kCut) ||
          nl != std::string::npos) {
        std::abort();
      }
      return;
    }
    std::string text;
    if (*line) {
      text = std::move(**line);
    } else if (!lastLineTaken && !lines.Unterminated().empty()) {
      lastLineTaken = true;
      text = std::string(lines.Unterminated());
    } else {
      break;
    }
    if (text.size() > maxLine || text.find('\n') != std::string::npos) std::abort();
    if (body.compare(at, text.size(), text) != 0) std::abort();
    at += text.size();
    if (at < body.size()) {
      if (body[at] != '\n') std::abort();
      ++at;
    } else if (cut) {
      std::abort();  // the unfinished line of a cut body is no line
    }
    std::string_view payload = vantor::base::TrimSpace(text);
    if (payload.starts_with("data:")) {
      (void)zelvo::decodeFrame(vantor::base::TrimSpace(payload.substr(5)));
    }
  }
  // A cut body never ends as if whole; a whole one ends after all of it.
  if (cut || at != body.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = vantor::fuzz::Input(data, size).Pieces();
  for (bool cut : {false, true}) {
    readLines(pieces, common::kMaxLineSize, cut);
    readLines(pieces, 16, cut);
  }
  return 0;
}
