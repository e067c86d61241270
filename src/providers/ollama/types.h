#pragma once

// Records of Ollama's native HTTP/JSON interface and their JSON forms.
//
// Writing: members in the order of the record; a member marked "left out when
// empty" is not written when its value is empty (false, "", empty list, absent
// or empty object, absent value).
// Reading: unknown members are ignored, a null value (for the whole record or
// for one member) leaves the fields empty, and a known member holding a value
// of another kind (a text where a flag belongs, a fraction where an integer
// belongs) makes the whole record fail to decode.
//
// Every member has a default initializer, so that a record can be written with
// designated initializers naming only the members that matter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantor::providers::ollama {

struct ChatMessage {
  std::string Role{};                 // "role"
  std::string Content{};              // "content"
  std::string Thinking{};             // "thinking", left out when empty
  std::vector<std::string> Images{};  // "images", left out when empty; base64 data

  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// Body of POST /api/chat.
struct ChatRequest {
  std::string Model{};                  // "model"
  std::vector<ChatMessage> Messages{};  // "messages"
  bool Stream = false;                  // "stream", left out when false
  std::optional<base::JSON> Think{};    // "think", left out when absent (or null)
  std::optional<base::JSON> Options{};  // "options", left out when absent or empty
};

// One chat answer, or one line of a streamed chat answer.
struct ChatResponse {
  std::string Model{};             // "model"
  ChatMessage Message{};           // "message"
  bool Done = false;               // "done"
  std::string CreatedAt{};         // "created_at"
  int64_t PromptEvalCount = 0;     // "prompt_eval_count" (prompt tokens)
  int64_t EvalCount = 0;           // "eval_count" (generated tokens)
  int64_t TotalDuration = 0;       // "total_duration"
  int64_t LoadDuration = 0;        // "load_duration"
  int64_t PromptEvalDuration = 0;  // "prompt_eval_duration"
  int64_t EvalDuration = 0;        // "eval_duration"
  // "error": the server's report of a failure, given in place of an answer or
  // as a line of a streamed one (read only; a value that is not text is kept
  // as its JSON text).
  std::string Error{};

  friend bool operator==(const ChatResponse&, const ChatResponse&) = default;
};

// Body of POST /api/generate.
struct CompletionRequest {
  std::string Model{};                  // "model"
  std::string Prompt{};                 // "prompt"
  std::vector<std::string> Images{};    // "images", left out when empty
  bool Stream = false;                  // "stream", left out when false
  std::optional<base::JSON> Options{};  // "options", left out when absent or empty
};

// One generate answer, or one line of a streamed one.
struct CompletionResponse {
  std::string Model{};      // "model"
  std::string Response{};   // "response": the generated text or a piece of it
  bool Done = false;        // "done"
  std::string CreatedAt{};  // "created_at"
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
  int64_t TotalDuration = 0;
  int64_t LoadDuration = 0;
  int64_t PromptEvalDuration = 0;
  int64_t EvalDuration = 0;
  std::string Error{};  // "error", as in ChatResponse

  friend bool operator==(const CompletionResponse&, const CompletionResponse&) = default;
};

// Body of POST /api/embed.
struct EmbeddingRequest {
  std::string Model{};  // "model"
  base::JSON Input{};   // "input": a text or a list of texts
};

struct EmbeddingResponse {
  std::vector<double> Embedding{};                // "embedding", left out when empty
  std::vector<std::vector<double>> Embeddings{};  // "embeddings", left out when empty
};

// One installed model, as listed by GET /api/tags.
struct Model {
  std::string Name{};        // "name"
  std::string ModifiedAt{};  // "modified_at"
  int64_t Size = 0;          // "size"

  friend bool operator==(const Model&, const Model&) = default;
};

struct ModelsListResponse {
  std::vector<Model> Models{};  // "models"
};

// Request bodies.
base::Result<std::string> MarshalChatRequest(const ChatRequest& request);
base::Result<std::string> MarshalCompletionRequest(const CompletionRequest& request);
base::Result<std::string> MarshalEmbeddingRequest(const EmbeddingRequest& request);

// Answers, from the JSON text of one answer or one line.
base::Result<ChatResponse> DecodeChatResponse(std::string_view text);
base::Result<CompletionResponse> DecodeCompletionResponse(std::string_view text);
base::Result<ModelsListResponse> DecodeModelsListResponse(std::string_view text);

}  // namespace vantor::providers::ollama
