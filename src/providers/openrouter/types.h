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

struct Choice {
  int64_t Index = 0;                   // "index"
  ChatMessage Message{};               // "message"
  std::string FinishReason{};          // "finish_reason"
  std::optional<ChatMessage> Delta{};  // "delta": a stream event's increment

  friend bool operator==(const Choice&, const Choice&) = default;
};

struct Usage {
  int64_t PromptTokens = 0;      // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
  int64_t TotalTokens = 0;       // "total_tokens"

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One whole answer, or a snapshot of a streamed one.
struct ChatResponse {
  std::string ID{};               // "id"
  std::string Model{};            // "model"
  std::vector<Choice> Choices{};  // "choices"
  openrouter::Usage Usage{};      // "usage"

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// One event of a streamed answer: as ChatResponse, but "usage" may be absent.
struct ChatStreamChunk {
  std::string ID{};
  std::string Model{};
  std::vector<Choice> Choices{};
  std::optional<openrouter::Usage> Usage{};
};

base::Result<std::string> MarshalChatRequest(const ChatRequest& request);
base::Result<ChatResponse> DecodeChatResponse(std::string_view text);
base::Result<ChatStreamChunk> DecodeChatStreamChunk(std::string_view text);

}  // namespace vantor::providers::openrouter
