#pragma once

// The OpenAI-compatible interface as vLLM serves it:
//
//   GET  /v1/models             the model list
//   POST /v1/chat/completions   one chat.completion object, or with "stream": true
//                               Server-Sent Events "data: {chunk}\n\n" ending with
//                               "data: [DONE]\n\n"; the last chunk carries the usage.
//                               Any other path ending in /chat/completions answers
//                               the same (OpenRouter's /api/v1/..., gateways' own paths)
//   POST /tokenize, /v1/tokenize  {"count": N, "max_model_len": M}
//
// Errors come as {"error": {"message", "type", "code"}} objects.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modelsim/answer.h"
#include "modelsim/text.h"

namespace vantor::modelsim::openai {

struct ChatRequest {
  std::string Model;
  std::string Input;       // the text of the last message
  std::string Transcript;  // every message's role and text
  int64_t PromptTokens = 0;
  bool Stream = false;
  bool Think = true;  // false for "chat_template_kwargs": {"enable_thinking": false}
  std::optional<int64_t> MaxTokens{};  // "max_tokens" or "max_completion_tokens"
  // The first function the request offers in "tools" (empty when none, or when
  // "tool_choice" is "none"): the answer is then a call of it.
  std::string Tool;
};

// True when `path` is one the chat completions are served on.
bool IsChatPath(const std::string& path);

// Reads a chat body; nothing when it is not an object with a textual "model".
std::optional<ChatRequest> ParseChatRequest(const std::string& body);

// The answer to a chat request. `id` and `created` fill the members of the
// same names.
Answer ChatAnswer(const ChatRequest& request, const Generated& generated, Failure failure,
                  const std::string& id, int64_t created);

Answer ModelsAnswer(const std::vector<std::string>& models);

// The model a tokenizer body names ("" when none); nothing when the body is
// not a JSON object.
std::optional<std::string> TokenizeModel(const std::string& body);
// Counts the tokens of "prompt" (a text) or "messages" (their texts).
Answer TokenizeAnswer(const std::string& body, int64_t maxModelLen, Failure failure);

// {"error": {"message": message, "type": type, "code": status}}.
Answer Error(int status, const std::string& message, const std::string& type);

}  // namespace vantor::modelsim::openai
