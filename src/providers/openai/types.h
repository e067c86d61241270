#pragma once

// Records of the OpenAI chat-completions interface and their JSON forms.
//
// Writing: members in the order of the record; a member marked "when
// non-empty" is left out when empty. Reading: unknown members are ignored, a
// null value leaves the field empty, and a known member of another kind (a
// list where a text belongs, such as a message whose content is a list of
// parts) makes the whole record fail to decode.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantor::providers::openai {

struct FunctionCall {
  std::string Name{};       // "name", when non-empty
  std::string Arguments{};  // "arguments", when non-empty: the JSON-encoded arguments

  friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
};

struct ToolCall {
  std::optional<int64_t> Index{};  // "index", when present
  std::string ID{};                // "id", when non-empty
  std::string Type{};              // "type", when non-empty
  FunctionCall Function{};         // "function", always (an empty object when empty)

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  std::string Role{};                                  // "role"
  std::string Content{};                               // "content", unless ContentParts
  std::vector<base::JSON> ContentParts{};              // "content", when non-empty
  std::string Reasoning{};                             // "reasoning", when non-empty
  std::string ReasoningContent{};                      // "reasoning_content", when non-empty
  std::string Thinking{};                              // "thinking", when non-empty
  std::vector<ToolCall> ToolCalls{};                   // "tool_calls", when non-empty
  std::optional<openai::FunctionCall> FunctionCall{};  // "function_call", when present
  std::string ToolCallID{};                            // "tool_call_id", when non-empty
  std::string Name{};                                  // "name", when non-empty

  // The message's JSON: "content" is the list of parts when there are any,
  // else the text, written even when empty.
  base::Result<std::string> MarshalJSON() const;

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ChatRequest {
  std::string Model{};                  // "model"
  std::vector<ChatMessage> Messages{};  // "messages"
  bool Stream = false;                  // "stream", when true
  double Temperature = 0;               // "temperature", when not zero
  int64_t MaxTokens = 0;                // "max_tokens", when not zero
  double TopP = 0;                      // "top_p", when not zero
  double FrequencyPenalty = 0;          // "frequency_penalty", when not zero
  double PresencePenalty = 0;           // "presence_penalty", when not zero
  std::vector<std::string> Stop{};      // "stop", when non-empty
  // Members set at the top level of the body, over those written above.
  base::JSON ExtraParams = base::JSON::object();
};

// One choice of an answer. `M` is the message record: this interface's
// ChatMessage, or that of a service that speaks it with other message members.
template <class M>
struct BasicChoice {
  int64_t Index = 0;           // "index"
  M Message{};                 // "message"
  std::string FinishReason{};  // "finish_reason"
  std::optional<M> Delta{};    // "delta": a stream chunk's increment

  friend bool operator==(const BasicChoice&, const BasicChoice&) = default;
};

struct Usage {
  int64_t PromptTokens = 0;      // "prompt_tokens"
  int64_t CompletionTokens = 0;  // "completion_tokens"
  int64_t TotalTokens = 0;       // "total_tokens"

  friend bool operator==(const Usage&, const Usage&) = default;
};

// One whole answer, or one stream chunk. `U` holds "usage": Usage, all zero
// when the member is absent, or std::optional<Usage> where an absent usage
// must be told from a zero one.
template <class M, class U = Usage>
struct BasicChatResponse {
  std::string ID{};                       // "id"
  std::string Model{};                    // "model"
  std::vector<BasicChoice<M>> Choices{};  // "choices"
  U Usage{};                              // "usage"

  friend bool operator==(const BasicChatResponse&, const BasicChatResponse&) = default;
};

using Choice = BasicChoice<ChatMessage>;
using ChatResponse = BasicChatResponse<ChatMessage>;

// The request body as the typed fields give it (ExtraParams not applied).
base::Result<std::string> MarshalChatRequest(const ChatRequest& request);

// Tool calls and function calls as JSON values, in the form the writer gives
// them, and back: a value not in that shape (an "arguments" that is not text,
// for one) fails to convert.
base::Result<base::JSON> ToolCallsToJSON(const std::vector<ToolCall>& calls);
base::Result<base::JSON> FunctionCallToJSON(const FunctionCall& call);
base::Result<std::vector<ToolCall>> ToolCallsFromJSON(const base::JSON& value);
base::Result<FunctionCall> FunctionCallFromJSON(const base::JSON& value);

// A chat answer, or one stream chunk, from its JSON text.
base::Result<ChatResponse> DecodeChatResponse(std::string_view text);

}  // namespace vantor::providers::openai
