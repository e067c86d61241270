#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

// The OpenAI shapes of the front door: request checks, answers built from a
// node's result object, and Server-Sent Events built from a node's cumulative
// chunks.
namespace vantor::devengine::openai {

inline constexpr std::string_view kChatCompletion = "chat_completion";
inline constexpr std::string_view kCompletion = "completion";
inline constexpr std::string_view kEmbedding = "embedding";

// How an embeddings answer carries its vectors ("encoding_format"): arrays of
// numbers, or Base64 of the vector's float32 values, little-endian, one after
// the other (what the OpenAI SDKs ask for unless told otherwise).
enum class EmbeddingEncoding { kFloat, kBase64 };

struct FrontRequest {
  std::string model;
  bool stream = false;
  // "stream_options": {"include_usage": true} on a streamed request: the
  // stream ends with a chunk of the token counts.
  bool includeUsage = false;
  EmbeddingEncoding encoding = EmbeddingEncoding::kFloat;
};

// Why a request is refused with 400: the message, and the request member at
// fault (the error's "param") where one is.
struct BadRequest {
  std::string message;
  std::optional<std::string> param;
};

// Checks a request body for a task type.
std::expected<FrontRequest, BadRequest> CheckRequest(std::string_view taskType,
                                                     const base::JSON& body);

// {"error":{"message":...,"type":...,"param":...,"code":...}} as JSON text;
// "param" is null unless given.
std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code,
                      const std::optional<std::string>& param = std::nullopt);
// The error type that goes with an HTTP status.
std::string_view ErrorType(int status);

// One entry of the model list, as GET /v1/models/{id} answers it too.
base::JSON ModelObject(const std::string& id);

// The answer to a non-streamed request, from the node's result object (absent
// or not an object: an empty answer). Fails only for Base64 embeddings whose
// vectors hold something other than numbers.
base::Result<base::JSON> BuildResponse(std::string_view taskType, const std::string& taskID,
                                       const std::string& model, int64_t created,
                                       const std::optional<base::JSON>& result,
                                       EmbeddingEncoding encoding = EmbeddingEncoding::kFloat);

// Base64 (standard alphabet, padded) of each number's float32 bytes,
// little-endian; fails for an element that is not a number.
base::Result<std::string> Float32Base64(const base::JSON& vector);

// The events of one streamed answer. The node sends the whole text so far in
// every chunk; the events carry only what is new. A chat chunk of the form
// "<think>R</think>C" carries reasoning R (sent as "reasoning_content") and
// content C. With `includeUsage` every chunk carries "usage": null and the
// stream ends with a chunk of no choices and the token counts, as OpenAI's
// streams do when asked for them.
class EventStream {
 public:
  EventStream(std::string_view taskType, std::string taskID, std::string model, int64_t created,
              bool includeUsage = false);

  // Events for the latest cumulative text; empty when it adds nothing.
  std::string Update(const std::string& cumulative);
  // The closing events: what the final result adds to the text sent so far,
  // the chunk with the finish reason, the usage chunk when asked for, and
  // "data: [DONE]".
  std::string Finish(const std::optional<base::JSON>& result);
  // An error event for a task that failed after the stream began.
  static std::string Error(std::string_view message, std::string_view type, std::string_view code);

  const std::string& Content() const { return content_; }

 private:
  std::string event(const std::string& reasoning, const std::string& content,
                    const std::optional<std::string>& finishReason);
  // The members every chunk of this stream starts with.
  base::JSON chunk() const;
  std::string advance(const std::string& reasoning, const std::string& content);

  const bool chat_;
  const std::string id_;
  const std::string model_;
  const int64_t created_;
  const bool includeUsage_;
  bool roleSent_ = false;
  std::string reasoning_;  // sent so far
  std::string content_;    // sent so far
};

}  // namespace vantor::devengine::openai
