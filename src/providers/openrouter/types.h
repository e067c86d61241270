#pragma once

// Records of the OpenRouter chat-completions interface and their JSON forms.
//
// Writing: members in the order of the record; a member marked "when ..." is
// left out otherwise. Reading: unknown members are ignored, a null value
// leaves the field empty, and a known member of another kind fails the whole
// record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "providers/openai/types.h"

namespace vantor::providers::openrouter {

struct ReasoningConfig {
  bool Enabled = false;  // "enabled", always

  friend bool operator==(const ReasoningConfig&, const ReasoningConfig&) = default;
};

struct ChatMessage {
  std::string Role{};                          // "role", always
  std::string Content{};                       // "content", always (also when empty)
  std::optional<std::string> ImageURL{};       // "image_url", when present
  std::vector<base::JSON> ReasoningDetails{};  // "reasoning_details", when not empty

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatRequest {
  std::string Model{};                         // "model", always
  std::vector<ChatMessage> Messages{};         // "messages", always
  bool Stream = false;                         // "stream", when true
  std::vector<std::string> Modalities{};       // "modalities", when not empty
  std::optional<ReasoningConfig> Reasoning{};  // "reasoning", when present
  double Temperature = 0;                      // "temperature", when not zero
};

// The answer records are those of the OpenAI-compatible interface over this
// service's message record.
using Choice = openai::BasicChoice<ChatMessage>;
using Usage = openai::Usage;
// One whole answer, or a snapshot of a streamed one.
using ChatResponse = openai::BasicChatResponse<ChatMessage>;
// One event of a streamed answer: as ChatResponse, but "usage" may be absent.
using ChatStreamChunk = openai::BasicChatResponse<ChatMessage, std::optional<Usage>>;

base::Result<std::string> MarshalChatRequest(const ChatRequest& request);
base::Result<ChatResponse> DecodeChatResponse(std::string_view text);
base::Result<ChatStreamChunk> DecodeChatStreamChunk(std::string_view text);

}  // namespace vantor::providers::openrouter
