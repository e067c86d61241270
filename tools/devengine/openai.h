#pragma once

#include <cstdint>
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

struct FrontRequest {
  std::string model;
  bool stream = false;
};

// Checks a request body for a task type; a failure's text is the message of a
// 400 answer.
base::Result<FrontRequest> CheckRequest(std::string_view taskType, const base::JSON& body);

// {"error":{"message":...,"type":...,"code":...}} as JSON text.
std::string ErrorBody(std::string_view message, std::string_view type, std::string_view code);
// The error type that goes with an HTTP status.
std::string_view ErrorType(int status);

// The answer to a non-streamed request, from the node's result object (absent
// or not an object: an empty answer).
base::JSON BuildResponse(std::string_view taskType, const std::string& taskID,
                         const std::string& model, int64_t created,
                         const std::optional<base::JSON>& result);

// The events of one streamed answer. The node sends the whole text so far in
// every chunk; the events carry only what is new. A chat chunk of the form
// "<think>R</think>C" carries reasoning R (sent as "reasoning_content") and
// content C.
class EventStream {
 public:
  EventStream(std::string_view taskType, std::string taskID, std::string model, int64_t created);

  // Events for the latest cumulative text; empty when it adds nothing.
  std::string Update(const std::string& cumulative);
  // The closing events: what the final result adds to the text sent so far,
  // the chunk with the finish reason, and "data: [DONE]".
  std::string Finish(const std::optional<base::JSON>& result);
  // An error event for a task that failed after the stream began.
  static std::string Error(std::string_view message, std::string_view type, std::string_view code);

  const std::string& Content() const { return content_; }

 private:
  std::string event(const std::string& reasoning, const std::string& content,
                    const std::optional<std::string>& finishReason);
  std::string advance(const std::string& reasoning, const std::string& content);

  const bool chat_;
  const std::string id_;
  const std::string model_;
  const int64_t created_;
  bool roleSent_ = false;
  std::string reasoning_;  // sent so far
  std::string content_;    // sent so far
};

}  // namespace vantor::devengine::openai
