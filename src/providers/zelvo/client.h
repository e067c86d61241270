#pragma once

// The client of Zelvo, the in-house model server. Zelvo takes one prompt text
// and an optional system prompt over its own JSON interface ("/chat" for one
// answer, "/chat/stream" for a stream of "data:" lines); this client turns a
// chat conversation into that request and the answers back into chat
// responses.
//
//   auto client = zelvo::NewClient("http://127.0.0.1:38473", key, timeout);
//   auto answer = client->Chat(ctx, {.Model = "zelvo", .Messages = {{"user", "hi"}}});
//
//   auto responses = base::MakeChannel<zelvo::ChatResponse>(10);
//   auto done = client->ChatStream(ctx, request, responses);  // caller's thread
//   responses->Close();                                       // the caller closes it
//
// Every response of a stream carries the whole text so far (answer and
// thinking), not the increment; the last one has finish reason "stop" and the
// token counts. A stream line may be up to common::kMaxLineSize long; a longer
// one fails the stream rather than grow without bound. Token counts the server does not give
// are estimated from the text (a quarter of its characters, plus one).
//
// The key travels only in the "Authorization" header (an empty key or
// "secret" sends none); it never appears in a log line or error text. The
// time-out bounds each whole exchange, a streamed body included; zero means
// none. The client holds no state that changes after construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "httpclient/client.h"
#include "providers/common/exchange.h"

namespace vantor::providers::zelvo {

struct ChatMessage {
  std::string Role{};
  std::string Content{};
};

struct ChatRequest {
  std::string Model{};  // a fallback name for the answer; not sent
  std::vector<ChatMessage> Messages{};
  bool Stream = false;  // not sent: Chat or ChatStream decides
  double Temperature = 0;
  int64_t MaxTokens = 0;
  double TopP = 0;
  std::optional<bool> EnableThinking{};
  std::string SessionID{};
};

struct Choice {
  int64_t Index = 0;
  ChatMessage Message{};
  std::string FinishReason{};
};

struct Usage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
};

struct ChatResponse {
  std::string ID{};  // always empty
  std::string Model{};
  std::vector<Choice> Choices{};
  zelvo::Usage Usage{};
  std::string Thinking{};
  std::string Source{};
};

// The conversation as Zelvo's two texts.
struct Prompt {
  std::string System{};
  std::string Text{};
};

// System messages joined into the system text; the other messages as
// "User: ", "Assistant: " or "Tool: " lines (a lone user line without its
// prefix). Messages with blank content are left out.
Prompt buildPrompt(const std::vector<ChatMessage>& messages);

// The native request body; fails with "zelvo request has no user content"
// when the conversation has nothing but system text.
base::Result<std::string> buildNativeRequest(const ChatRequest& request, Prompt& prompt);

// The token estimate of a text: 0 when blank, else its trimmed length in code
// points divided by 4, plus 1.
int64_t estimateTokens(std::string_view text);

// `url` less one trailing "/chat/stream", then one "/chat", then one "/".
std::string normalizeBaseURL(std::string url);

class Client {
 public:
  // `bounds`: what of an answer is held at once (a test gives smaller ones).
  Client(std::string baseURL, std::string apiKey, base::Duration timeout,
         common::Bounds bounds = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<ChatResponse> Chat(const base::ContextPtr& ctx, const ChatRequest& request) const;

  // The streamed answer on `out`, which is never closed here. Succeeds at the
  // "done" frame, "[DONE]" or the end of the body.
  base::Result<void> ChatStream(const base::ContextPtr& ctx, const ChatRequest& request,
                                const base::SinkPtr<ChatResponse>& out) const;

  const std::string& BaseURL() const { return endpoint_.baseURL; }

 private:
  base::Result<std::unique_ptr<httpclient::StreamedResponse>> postJSON(const base::ContextPtr& ctx,
                                                                       std::string_view path,
                                                                       std::string body) const;

  common::Endpoint endpoint_;
};

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, base::Duration timeout);

}  // namespace vantor::providers::zelvo
