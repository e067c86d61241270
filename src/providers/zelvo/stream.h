#pragma once

// The Zelvo client's reader of one "data:" payload of "/chat/stream", decoded
// as a frame. Internal to the client; declared here for its fuzz target.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace vantor::providers::zelvo
