// Zelvo's "/chat/stream" body as it arrives, cut into pieces at the input's
// NUL bytes, read as bounded lines (with the real limit, and with a small one
// that the input can exceed) and each "data:" payload decoded as a frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/strings.h"
#include "httpclient/client.h"
#include "input.h"
#include "providers/zelvo/client.h"
#include "providers/zelvo/stream.h"

namespace {

namespace zelvo = vantor::providers::zelvo;

// Reads the body with lines of at most `maxLine` bytes. The lines handed over,
// each with its line feed, are the body from its start: nothing is lost or
// made up. The reading ends at the end of the body, or with the client's error
// when the line that follows is longer than the limit.
void readLines(const std::vector<std::string>& pieces, size_t maxLine) {
  std::string body;
  for (const auto& p : pieces) body += p;
  auto answer = vantor::httpclient::StreamedResponse::FromMemory(200, {}, pieces);
  zelvo::BoundedLines lines(*answer, maxLine);
  size_t at = 0;  // how much of the body the lines handed over cover
  for (;;) {
    auto line = lines.Next();
    if (!line) {
      const std::string want =
          vantor::base::Sprintf("stream line longer than %d bytes", static_cast<int64_t>(maxLine));
      if (line.error().Message() != want) std::abort();  // an answer in memory has no other
      const size_t nl = body.find('\n', at);
      const size_t next = (nl == std::string::npos ? body.size() : nl) - at;
      if (next <= maxLine) std::abort();  // refused a line within the limit
      return;
    }
    if (!*line) break;
    const std::string& text = **line;
    if (text.size() > maxLine || text.find('\n') != std::string::npos) std::abort();
    if (body.compare(at, text.size(), text) != 0) std::abort();
    at += text.size();
    if (at < body.size()) {
      if (body[at] != '\n') std::abort();
      ++at;
    }
    std::string_view payload = vantor::base::TrimSpace(text);
    if (payload.starts_with("data:"))
      (void)zelvo::decodeFrame(vantor::base::TrimSpace(payload.substr(5)));
  }
  if (at != body.size()) std::abort();  // the end of the body came early
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto pieces = vantor::fuzz::Input(data, size).Pieces();
  readLines(pieces, zelvo::kMaxStreamLine);
  readLines(pieces, 16);
  return 0;
}
