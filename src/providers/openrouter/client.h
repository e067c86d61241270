#pragma once

// The client of the OpenRouter chat-completions service.
//
//   auto client = openrouter::NewClient(key, timeout);          // the service itself
//   auto answer = client->Chat(ctx, {.Model = "openai/gpt-4o", .Messages = {...}});
//   if (!answer) {
//     if (const auto* limited = openrouter::IsRateLimitError(answer.error())) {
//       wait(limited->RetryAfter);  // the server's own delay
//     }
//   }
//
//   auto snapshots = base::MakeChannel<openrouter::ChatResponse>(10);
//   auto done = client->ChatStream(ctx, request, snapshots);   // caller's thread
//   snapshots->Close();                                        // the caller closes it
//
// Chat finds generated images in the raw answer (a top-level "image_url" of
// the message, or the first of its "images") and makes the image URL the
// content when the content is empty. A refusal with status 429 becomes a
// RateLimitError carrying the delay of the "Retry-After" header; any other
// refusal carries the message of the service's error body.
//
// ChatStream reads the Server-Sent Events as they arrive and, after each event
// with a choice, hands a snapshot of the whole answer so far to the caller's
// sink (a channel's room is waited for, but no longer than the context
// lives). It stops at
// the first finish reason, without waiting for "[DONE]".
//
// The time-out bounds each whole exchange, a streamed body included; zero
// means none. TLS certificates and host names are verified. The key travels
// only in the "Authorization" header; it never appears in a log line or error
// text. The client holds no state that changes after construction.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "providers/common/exchange.h"
#include "providers/openrouter/types.h"

namespace vantor::providers::openrouter {

// The service's own base URL; the chat path is appended to it.
inline constexpr std::string_view kDefaultBaseURL = "https://openrouter.ai/api/v1";
inline constexpr std::string_view kChatPath = "/chat/completions";
// The delay assumed when a refusal gives no usable "Retry-After".
inline constexpr base::Duration kDefaultRetryAfter = std::chrono::seconds(60);

// A refusal with status 429.
struct RateLimitError {
  std::string Message;
  base::Duration RetryAfter{0};
  int StatusCode = 429;

  // "rate limit exceeded (status 429): <message> (retry after 1m0s)"
  std::string Text() const;
};

// The error of a chat call: its text, and the rate limit when that was the
// cause.
struct ChatError {
  base::Error Err;
  std::optional<RateLimitError> RateLimit;
};

// The rate limit behind `err`, or null.
const RateLimitError* IsRateLimitError(const ChatError& err);

// The delay a "Retry-After" value asks for, as of `now`: whole seconds (a
// negative number gives a negative delay), or the time until an HTTP date
// (IMF-fixdate, RFC 850 or asctime form); 60 s when the header is empty, not
// one of those, or a date not in the future.
base::Duration parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now =
                                                            std::chrono::system_clock::now());

// The message of an error body: the "message" of its "error" object, else
// that object's "raw", else the whole body.
std::string extractOpenRouterErrorMessage(const std::string& body);

class Client {
 public:
  // `timeout` <= 0: no time-out. `baseURL` loses trailing "/" characters.
  Client(std::string apiKey, base::Duration timeout,
         std::string baseURL = std::string(kDefaultBaseURL), common::Bounds bounds = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One answer, read whole ("stream" is false whatever `request` says).
  std::expected<ChatResponse, ChatError> Chat(const base::ContextPtr& ctx,
                                              ChatRequest request) const;

  // The streamed answer as cumulative snapshots on `out`, which is never
  // closed here.
  base::Result<void> ChatStream(const base::ContextPtr& ctx, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const;

  const std::string& ChatURL() const { return chatURL_; }

 private:
  const std::string apiKey_;
  const std::string chatURL_;
  const common::Bounds bounds_;
  httpclient::Client httpClient_;
};

std::shared_ptr<Client> NewClient(std::string apiKey, base::Duration timeout,
                                  std::string baseURL = std::string(kDefaultBaseURL));

}  // namespace vantor::providers::openrouter
