#pragma once

// The client of an OpenAI-compatible chat-completions server: a vLLM server
// or a hosted provider.
//
//   auto client = openai::NewClient(url, key, timeout);
//   auto answer = client->Chat(ctx, {.Model = "m", .Messages = {{.Role = "user",
//                                                                .Content = "hi"}}});
//
//   auto snapshots = base::MakeChannel<openai::ChatResponse>(10);
//   auto err = client->ChatStream(ctx, request, snapshots);  // on the caller's thread
//   snapshots->Close();                                      // the caller closes it
//
// ChatStream reads the Server-Sent Events as they arrive and, after each event
// with a choice, hands a snapshot of the whole answer so far to the caller's
// sink (a channel, or a consumer on the reading thread): the visible content (reasoning tags taken
// out), the reasoning from tags and from the reasoning fields, the tool calls with their fragments
// joined, the finish reason and the token counts. Each snapshot is a copy,
// handed over in order; when a channel is full the call waits for room, but
// no longer than the context lives.
//
// Connections to the server are kept alive and reused between calls. The
// time-out bounds each whole exchange, a streamed body included; zero means
// none. TLS certificates and host names are verified. The key travels only in
// the "Authorization" header; it never appears in a log line or error text.
//
// The client holds no state that changes after construction; any number of
// threads may use it at once.

#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "httpclient/client.h"
#include "providers/common/exchange.h"
#include "providers/openai/types.h"

namespace vantor::providers::openai {

class Client {
 public:
  // `baseURL` loses a trailing "/chat/completions", then "/v1", then one "/".
  // An empty key, or "secret", sends no credential with the chat calls.
  // `timeout` <= 0: no time-out. `bounds`: what of an answer is held at
  // once (a test gives smaller ones).
  Client(std::string baseURL, std::string apiKey, base::Duration timeout,
         common::Bounds bounds = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One answer, read whole ("stream" is false whatever `request` says).
  base::Result<ChatResponse> Chat(const base::ContextPtr& ctx, const ChatRequest& request) const;

  // The streamed answer as cumulative snapshots on `out`, which is never
  // closed here. Succeeds at "[DONE]" or the end of the body, unless the body
  // ended without "[DONE]" before any answer (kNoAnswer).
  base::Result<void> ChatStream(const base::ContextPtr& ctx, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const;

  // Counts tokens with the server's tokenizer ("/tokenize", then
  // "/v1/tokenize"); `payload` is sent unchanged. The result is
  // {"count": n, "max_model_len": m}.
  base::Result<base::JSON> Tokenize(const base::ContextPtr& ctx, const base::JSON& payload) const;

  // The full chat-completions URL of this client.
  std::string chatCompletionsPath() const;

  const std::string& BaseURL() const { return endpoint_.baseURL; }

 private:
  // The request and its credential for one chat call.
  base::Result<common::Call> chatCall(ChatRequest request, bool stream) const;

  common::Endpoint endpoint_;
};

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, base::Duration timeout);

}  // namespace vantor::providers::openai
