#pragma once

// The client of an Ollama server's native HTTP/JSON interface: chat, text
// generation, embeddings, the installed models and model pulls.
//
//   auto ollama = ollama::NewClient(cfg.Ollama);
//   auto answer = ollama->Chat(ctx, {.Model = "llama3", .Messages = {{"user", "hi"}}});
//
//   auto lines = base::MakeChannel<ollama::ChatResponse>(10);
//   auto err = ollama->ChatStream(ctx, request, lines);   // on the caller's thread
//   lines->Close();                                        // the caller closes it
//
// Requests sent with streaming off carry no "stream" member, so the server
// answers in its default form: one JSON object or a sequence of JSON lines.
// Chat and Generate accept both and fold a sequence of lines into one answer.
//
// ChatStream and GenerateStream read the newline-delimited answer in pieces of
// at most 4096 bytes and hand each decoded line to the caller's sink (a
// channel, or a consumer on the reading thread) as soon as it has arrived, in
// order, up to and including the line whose "done" is true. A line longer
// than common::kMaxLineSize fails the stream, and an answer read whole may be
// up to common::kMaxBodySize long. They never close a channel. When a channel
// is full they wait for room, but no longer than the context lives: a
// consumer that stops taking lines releases the reader by ending the context.
//
// Every request opens a connection of its own (no keep-alive). The client's
// time-out bounds each whole exchange, the reading of a streamed answer
// included; zero means none. Ending a request's context aborts its exchange.
//
// The client holds no state that changes after construction; any number of
// threads may use it at once. The API key is sent as a bearer credential and
// never logged.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "config/config.h"
#include "httpclient/client.h"
#include "providers/common/exchange.h"
#include "providers/ollama/types.h"

namespace vantor::providers::ollama {

// Bound on a model-list request when the client has no time-out of its own.
inline constexpr base::Duration kModelListBound = std::chrono::seconds(30);

// One operation of the interface: its endpoint and failure texts (client.cpp).
struct Operation;

class Client {
 public:
  // `baseURL` is used as given: every path is appended to it unchanged.
  // An empty `apiKey` sends no credential. `timeout` <= 0: no time-out, and
  // model lists are bounded by `listBound` instead. `bounds`: what of an
  // answer is held at once (a test gives smaller ones).
  Client(std::string baseURL, std::string apiKey, base::Duration timeout,
         base::Duration listBound = kModelListBound, common::Bounds bounds = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POST /api/chat with `request.Stream` as given.
  // The request is let go once it is encoded, before the exchange: a large
  // conversation is not held twice while it is sent (so is Generate's).
  base::Result<ChatResponse> Chat(const base::ContextPtr& ctx, ChatRequest request) const;
  // POST /api/chat with "stream": true; each answer line goes to `out`.
  base::Result<void> ChatStream(const base::ContextPtr& ctx, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const;

  // POST /api/generate with `request.Stream` as given.
  base::Result<CompletionResponse> Generate(const base::ContextPtr& ctx,
                                            CompletionRequest request) const;
  // POST /api/generate with "stream": true; each answer line goes to `out`.
  base::Result<void> GenerateStream(const base::ContextPtr& ctx, CompletionRequest request,
                                    const base::SinkPtr<CompletionResponse>& out) const;

  // POST /api/embed. The vectors come back in `Embeddings` (at least one).
  // The request is let go once it is written, as Generate's is.
  base::Result<EmbeddingResponse> Embeddings(const base::ContextPtr& ctx,
                                             EmbeddingRequest request) const;

  // GET /api/tags: the installed models in the server's order. Bounded by
  // the client's time-out or, when it has none, by the list bound given at
  // construction, so that a server that hangs cannot hold up the callers
  // (the availability check of every task, the start-up) for ever.
  base::Result<std::vector<Model>> ListModelsContext(const base::ContextPtr& ctx) const;
  base::Result<std::vector<Model>> ListModels() const;

  // POST /api/pull {"name": model}. Reads the progress report to its end,
  // since the server stops a pull whose reader went away: succeeds on the
  // final {"status":"success"}, fails with the text of an {"error": ...} line,
  // and fails when the report ends without success. Ending the context
  // aborts the pull.
  base::Result<void> PullModelContext(const base::ContextPtr& ctx, const std::string& model) const;
  base::Result<void> PullModel(const std::string& model) const;

 private:
  // The exchange of `op`: its URL, the JSON body if there is one (with its
  // content type), the credential, and the operation's failure texts.
  common::Call call(const Operation& op, std::optional<std::string> body = std::nullopt) const;
  // Adds the bearer credential when there is an API key.
  void setAuthHeader(httpclient::Headers& header) const;

  const std::string baseURL_;
  const std::string apiKey_;
  const base::Duration listBound_;  // <= 0: the client's time-out, or none
  const common::Bounds bounds_;
  httpclient::Client httpClient_;
};

// A client for the configured server: URL, API key and time-out from `cfg`.
std::shared_ptr<Client> NewClient(const config::OllamaConfig& cfg);

}  // namespace vantor::providers::ollama
