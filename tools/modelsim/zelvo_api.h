#pragma once

// Zelvo's native interface:
//
//   POST /chat          {"prompt", "system_prompt", "max_new_tokens", "enable_thinking", ...}
//                       answered with {"response", "think", "source", "model",
//                       "tokens_in", "tokens_out"}
//   POST /chat/stream   the same request, answered with lines "data: {frame}\n\n":
//                       {"type": "think_token", "think_token"}, {"type": "token", "token"},
//                       finally {"type": "done", "meta": {"inputTokens", "outputTokens",
//                       "prefillTokens", "model"}}
//
// The request names no model; the server answers as one. Errors are
// {"error": text} bodies, or {"type": "error", "error": text} frames.

#include <cstdint>
#include <optional>
#include <string>

#include "modelsim/answer.h"
#include "modelsim/text.h"

namespace vantor::modelsim::zelvo {

struct ChatRequest {
  std::string Prompt;
  std::string SystemPrompt;
  bool Think = true;  // false for "enable_thinking": false
  std::optional<int64_t> MaxNewTokens{};
};

// Reads a chat body; nothing when it is not an object with a textual "prompt".
std::optional<ChatRequest> ParseChatRequest(const std::string& body);

// The answer of `model` to a chat request, streamed or in one object.
Answer ChatAnswer(const std::string& model, const ChatRequest& request, const Generated& generated,
                  bool stream, Failure failure);

}  // namespace vantor::modelsim::zelvo
