/*
 * Filters the lines from LineReader down to event payloads; once the end marker is seen, a flag
 * makes later calls return none without reading.
 */
#include "providers/common/event_stream.h"

#include "base/strings.h"

namespace vantor::providers::common {

EventReader::EventReader(const base::ContextPtr& ctx, httpclient::StreamedResponse& answer,
                         std::string_view readFailure, size_t maxLine)
    : lines_(ctx, answer, readFailure, maxLine) {}

base::Result<std::optional<std::string>> EventReader::Next() {
  constexpr std::string_view kData = "data: ";
  while (!done_) {
    auto line = lines_.Next();
    if (!line) return std::unexpected(line.error());
    if (!*line) return std::nullopt;
    // Trimming also takes the blank from an empty "data: " line, which then fails the prefix test
    // and is skipped.
    const std::string_view text = base::TrimSpace(**line);
    if (!text.starts_with(kData)) continue;
    const std::string_view payload = text.substr(kData.size());
    if (payload == "[DONE]") {
      done_ = true;
      break;
    }
    return std::string(payload);
  }
  return std::nullopt;
}

}  // namespace vantor::providers::common
