/*
 * Sends chat requests to the OpenRouter service and turns the reply, whole or streamed, into
 * ChatResponse values. Both calls build their request in chatCall, whose refusal handler words the
 * error and, on status 429, leaves the rate limit in an optional owned by the calling method. Chat
 * then fetches and decodes the body and searches the raw text once more for images. ChatStream
 * leaves the reading to openai::ReadChatStream and supplies the decoder and the StreamState that
 * gathers the events. Chat returns the rate limit as a value, while ChatStream shows it in the
 * error text alone.
 */
#include "providers/openrouter/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "providers/common/exchange.h"
#include "providers/openai/stream.h"

namespace vantor::providers::openrouter {

using base::ContextPtr;
using base::Error;
using base::Errorf;
using base::JSON;
using base::LogDebugf;
using base::Result;

namespace {

// Delays beyond this many seconds are held to it, so that no count of
// seconds overflows the clock's range.
constexpr int64_t kMaxRetryAfterSeconds = int64_t{1} << 32;

// The chat path begins with its own slash, so a base ending in "v1//" must become "v1" for exactly
// one slash to join the two.
std::string trimTrailingSlashes(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The refusal of any status but 200, worded as the service's error.
Error openRouterAPIError(const common::Refusal& refusal, std::optional<RateLimitError>& limited) {
  const std::string message = extractOpenRouterErrorMessage(refusal.body);
  // `limited` is filled for this status alone, and that is how Chat tells a rate limit from other
  // refusals. A missing header is read as an empty one and gives the default delay.
  if (refusal.status == 429) {
    RateLimitError e{.Message = message,
                     .RetryAfter = parseRetryAfter(
                         httpclient::HeaderValue(refusal.header, "Retry-After").value_or("")),
                     .StatusCode = refusal.status};
    // The text must be taken before `e` is moved into `limited`.
    Error err(e.Text());
    limited = std::move(e);
    return err;
  }
  return Errorf("chat failed with status {}: {}", refusal.status, message);
}

// Looks for a generated image in the first choice's message of the raw
// answer and puts it into `answer`.
void findImages(std::string_view body, ChatResponse& answer) {
  // Parses the body a second time to reach the raw members. Images are an extra: when something
  // here is missing or of another kind, the answer simply stays as decoded.
  auto raw = base::ParseJSON(body);
  if (!raw) return;
  const JSON* choices = base::Member(*raw, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return;
  const JSON* message = base::Member(choices->front(), "message");
  if (message == nullptr || !message->is_object()) return;

  if (std::string url = base::TextOf(base::Member(*message, "image_url")); !url.empty()) {
    LogDebugf("Found image_url in raw response (top-level): {}", url);
    // The URL goes to the first choice without text, and to that one only; a choice that has text
    // keeps it.
    for (Choice& c : answer.Choices) {
      if (c.Message.Content.empty()) {
        c.Message.Content = url;
        c.Message.ImageURL = url;
        break;
      }
    }
  }
  const JSON* images = base::Member(*message, "images");
  if (images == nullptr || !images->is_array() || images->empty() || !images->front().is_object()) {
    return;
  }
  const JSON& first = images->front();
  std::string url;
  // The nested form, "image_url" holding a "url", is tried first, then a "url" directly in the
  // entry.
  if (const JSON* nested = base::Member(first, "image_url")) {
    url = base::TextOf(base::Member(*nested, "url"));
  }
  if (url.empty()) url = base::TextOf(base::Member(first, "url"));
  if (url.empty() || answer.Choices.empty()) return;
  LogDebugf("Found image URL in message.images[0]: {}", url);
  // Here the URL is recorded even when the message has text, and only the content depends on being
  // empty. If the step above has already filled the content, that content stays and ImageURL takes
  // this URL.
  Choice& c = answer.Choices.front();
  c.Message.ImageURL = url;
  if (c.Message.Content.empty()) c.Message.Content = url;
}

// The answer gathered from a stream's events so far.
struct StreamState {
  // Empty until the first text arrives; gathered() rests on that.
  std::string content;
  // Empty while the answer is still running; setting it ends the reading.
  std::string finishReason;
  int64_t promptTokens = 0;
  int64_t completionTokens = 0;
  std::string model;

  // The chunk must have a choice, as front() on an empty list is undefined; ReadChatStream passes
  // over chunks without one. Only the first choice is followed.
  void update(const ChatStreamChunk& chunk) {
    const Choice& choice = chunk.Choices.front();
    // A delta is appended, while a whole message replaces the text: "Hel" and "lo" give "Hello",
    // and a later message "Hello!" gives "Hello!", not both joined. A delta without text lets the
    // message be looked at.
    if (choice.Delta && !choice.Delta->Content.empty()) {
      content += choice.Delta->Content;
    } else if (!choice.Message.Content.empty()) {
      content = choice.Message.Content;
    }
    // The word "null" sent as text is not a reason; taken as one, it would end the stream at that
    // event.
    if (!choice.FinishReason.empty() && choice.FinishReason != "null") {
      finishReason = choice.FinishReason;
    }
    // The counts replace the earlier ones rather than adding to them, and a chunk without usage
    // leaves them standing.
    if (chunk.Usage) {
      promptTokens = chunk.Usage->PromptTokens;
      completionTokens = chunk.Usage->CompletionTokens;
    }
    if (!chunk.Model.empty()) model = chunk.Model;
  }

  // The stream ends at the first finish reason, without waiting for "[DONE]".
  bool finished() const { return !finishReason.empty(); }
  // A last snapshot at the end only when there is content to show.
  bool gathered() const { return !content.empty(); }
  // A stream that brought only a role, say, has neither text nor reason, so if it breaks off
  // before "[DONE]" it is reported as a failure.
  bool answered() const { return gathered() || finished(); }

  // Each snapshot is a full copy, so later updates do not alter one already sent. The total is
  // worked out here, not taken from the service: 12 prompt and 30 completion tokens give 42.
  ChatResponse snapshot() const {
    return ChatResponse{.Model = model,
                        .Choices = {Choice{.Message = {.Role = "assistant", .Content = content},
                                           .FinishReason = finishReason}},
                        .Usage = {promptTokens, completionTokens, promptTokens + completionTokens}};
  }
};

}  // namespace

std::string RateLimitError::Text() const {
  return fmt::format("rate limit exceeded (status {}): {} (retry after {})", StatusCode, Message,
                     base::FormatDuration(RetryAfter));
}

// The pointer leads into `err`, so it is good only as long as that error lives; do not call this
// on a temporary whose result is kept.
const RateLimitError* IsRateLimitError(const ChatError& err) {
  return err.RateLimit ? &*err.RateLimit : nullptr;
}

// Tries the value as a whole number first and as a date second.
base::Duration parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  if (header.empty()) return kDefaultRetryAfter;
  std::string_view digits = header;
  // from_chars takes a minus sign but not a plus, so "+120" is read as 120 only after the plus is
  // removed.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // The number must use up the whole text: "120s" stops at the "s" and goes on to the date
  // reading. A number too large for 64 bits still counts, because from_chars moves past all its
  // digits.
  const bool whole = !digits.empty() && end == digits.data() + digits.size() &&
                     (ec == std::errc() || ec == std::errc::result_out_of_range);
  if (whole) {
    if (ec == std::errc::result_out_of_range) {
      // On overflow from_chars leaves `seconds` at 0, so the sign in the text decides which limit
      // applies.
      seconds = digits.starts_with('-') ? -kMaxRetryAfterSeconds : kMaxRetryAfterSeconds;
    }
    // The limit is 4294967296 seconds, so "5000000000" is cut to that, while "-5" passes through
    // as minus five seconds.
    seconds = std::clamp(seconds, -kMaxRetryAfterSeconds, kMaxRetryAfterSeconds);
    return std::chrono::seconds(seconds);
  }
  // curl_getdate reads the IMF-fixdate, RFC 850 and asctime forms.
  const time_t date = curl_getdate(std::string(header).c_str(), nullptr);
  if (date == -1) return kDefaultRetryAfter;
  // A date long past asks for no particular wait, and one past the longest
  // wait is that wait. Both are decided in whole seconds first: the clock
  // counts nanoseconds, and a date before 1678 or after 2262 (the header is
  // the server's to write) does not fit in them.
  const int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // With now at 1000.4 s, nowSeconds is 1000: a date of 999 is turned away here, and 1000 goes on
  // to the exact comparison below. What passes is not before nowSeconds, so the difference in the
  // next test is not negative.
  if (static_cast<int64_t>(date) <= nowSeconds - 1) return kDefaultRetryAfter;
  if (static_cast<int64_t>(date) - nowSeconds > kMaxRetryAfterSeconds) {
    return std::chrono::seconds(kMaxRetryAfterSeconds);
  }
  const auto until = std::chrono::system_clock::from_time_t(date) - now;
  // Catches a date within the current second: 1000 against 1000.4 is already 0.4 s past, while
  // 1001 leaves a wait of 0.6 s.
  if (until <= base::Duration::zero()) return kDefaultRetryAfter;
  return std::min<base::Duration>(std::chrono::duration_cast<base::Duration>(until),
                                  std::chrono::seconds(kMaxRetryAfterSeconds));
}

// An empty "message" falls through to "raw", and a body that is not JSON, or whose "error" is
// plain text, is returned unchanged, so the caller still sees what the service sent.
std::string extractOpenRouterErrorMessage(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const JSON* error = base::Member(*parsed, "error");
    if (error != nullptr && error->is_object()) {
      if (std::string m = base::TextOf(base::Member(*error, "message")); !m.empty()) return m;
      if (std::string raw = base::TextOf(base::Member(*error, "raw")); !raw.empty()) return raw;
    }
  }
  return body;
}

// The full URL is put together once, so both kinds of call post to the same place and ChatURL()
// reports just that.
Client::Client(std::string apiKey, base::Duration timeout, std::string baseURL,
               common::Bounds bounds)
    : apiKey_(std::move(apiKey)),
      chatURL_(trimTrailingSlashes(std::move(baseURL)) + std::string(kChatPath)),
      bounds_(bounds),
      httpClient_(httpclient::ClientOptions{.Timeout = timeout}) {}

// Leaves the bounds at their defaults; a caller who needs others constructs Client directly.
std::shared_ptr<Client> NewClient(std::string apiKey, base::Duration timeout, std::string baseURL) {
  return std::make_shared<Client>(std::move(apiKey), timeout, std::move(baseURL));
}

namespace {

// The request of one chat call; a refusal with status 429 is kept in
// `limited`.
Result<common::Call> chatCall(const std::string& url, const std::string& apiKey,
                              common::Bounds bounds, ChatRequest request, bool stream,
                              std::optional<RateLimitError>& limited) {
  // `request` is this function's own value, so setting the flag does not reach the caller's copy.
  request.Stream = stream;
  auto body = MarshalChatRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: {}", body.error()));
  // The refusal handler holds `limited` by reference, so the caller's optional must outlive the
  // call and every copy of it.
  common::Call call{.url = url,
                    .body = std::move(*body),
                    .refused =
                        [&limited](const common::Refusal& refusal) {
                          return openRouterAPIError(refusal, limited);
                        },
                    .bounds = bounds};
  call.header.emplace_back("Content-Type", "application/json");
  call.header.emplace_back("Authorization", "Bearer " + apiKey);
  return call;
}

}  // namespace

std::expected<ChatResponse, ChatError> Client::Chat(const ContextPtr& ctx,
                                                    ChatRequest request) const {
  // Declared before the call that refers to it, and so destroyed after it.
  std::optional<RateLimitError> limited;
  auto call = chatCall(chatURL_, apiKey_, bounds_, std::move(request), false, limited);
  if (!call) return std::unexpected(ChatError{call.error(), std::nullopt});
  auto body =
      common::Fetch(httpClient_, base::OrBackground(ctx), *call, "failed to read response body");
  // `limited` is set only if the service refused with 429; for a failed connection or another
  // status it is still empty, and IsRateLimitError gives null.
  if (!body) return std::unexpected(ChatError{body.error(), std::move(limited)});
  LogDebugf("Read {} bytes from OpenRouter response", body->size());
  LogDebugf("OpenRouter raw response: {}", *body);
  auto answer = DecodeChatResponse(*body);
  if (!answer) {
    return std::unexpected(
        ChatError{Errorf("failed to decode response: {}", answer.error()), std::nullopt});
  }
  // Must follow the decoding, since it fills gaps in the typed answer, and come before the log
  // lines below, which report the content and image it may have set.
  findImages(*body, *answer);
  if (!answer->Choices.empty()) {
    const ChatMessage& m = answer->Choices.front().Message;
    LogDebugf("OpenRouter response - Model: {}, Content length: {}, Content: {}", answer->Model,
              m.Content.size(), m.Content);
    if (m.ImageURL) LogDebugf("OpenRouter response - ImageURL: {}", *m.ImageURL);
  }
  // The decoder's Result has another error type than this method, so the value is moved out of it
  // instead of the Result being returned.
  return std::move(*answer);
}

Result<void> Client::ChatStream(const ContextPtr& ctx, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const {
  // Needed by the refusal handler only. This method returns a plain error, so a rate limit reaches
  // the caller as the text made by RateLimitError::Text().
  std::optional<RateLimitError> limited;
  auto call = chatCall(chatURL_, apiKey_, bounds_, std::move(request), true, limited);
  if (!call) return std::unexpected(call.error());
  // Every event that decodes is logged, with a choice or without.
  const auto decode = [](std::string_view data) {
    auto chunk = DecodeChatStreamChunk(data);
    if (chunk) LogDebugf("OpenRouter SSE chunk: {}", data);
    return chunk;
  };
  // Returns only when the stream has ended or failed, so the decoder and `limited`, both locals,
  // stay alive throughout. Each call starts with a fresh StreamState, and nothing gathered is kept
  // in the client.
  return openai::ReadChatStream(httpClient_, base::OrBackground(ctx), std::move(*call), decode,
                                StreamState{}, out);
}

}  // namespace vantor::providers::openrouter
