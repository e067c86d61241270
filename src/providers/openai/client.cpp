/*
 * Sends chat requests to a chat-completions server, for a whole or a streamed answer, and has the
 * same server count tokens. Both chat calls get their request from chatCall, which sets the stream
 * flag, serializes the body and adds the credential. Chat then fetches and decodes one answer,
 * while ChatStream hands ReadChatStream a decoder and a fresh StreamState that folds chunks into
 * cumulative snapshots. That state belongs to one call, and the client's const methods read only
 * endpoint_. Tokenize builds its own requests and tries two paths in turn.
 */
#include "providers/openai/client.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "providers/common/records.h"
#include "providers/openai/reasoning.h"
#include "providers/openai/stream.h"

namespace vantor::providers::openai {

using base::ContextPtr;
using base::Error;
using base::Errorf;
using base::JSON;
using base::Result;

namespace {

// Hosts of a gateway whose base URLs carry their own path: the chat path is
// appended without "/v1".
constexpr std::array<std::string_view, 2> kGatewayHosts = {"g4f.dev", "g4f.space"};

// Stands for "no key" in the provider settings.
constexpr std::string_view kPlaceholderKey = "secret";

std::string normalizeBaseURL(std::string url) {
  for (std::string_view suffix : {"/chat/completions", "/v1", "/"}) {
    if (url.ends_with(suffix)) url.erase(url.size() - suffix.size());
  }
  return url;
}

// The request as JSON with the extra members set at its top level.
Result<std::string> chatBody(const ChatRequest& request) {
  auto typed = MarshalChatRequest(request);
  if (!typed) return typed;
  auto body = base::ParseJSON(*typed);
  if (!body) return std::unexpected(body.error());
  if (request.ExtraParams.is_object()) {
    // Runs after the typed members are in place, so an extra member with the same name replaces
    // the typed one. Extra parameters that are not an object add nothing.
    for (const auto& [key, value] : request.ExtraParams.items()) (*body)[key] = value;
  }
  return base::MarshalJSON(*body);
}

// Returns a reference to one of its arguments, so they must outlive the result; `c` is returned
// even when it is empty too.
const std::string& firstNonEmpty(const std::string& a, const std::string& b, const std::string& c) {
  return !a.empty() ? a : !b.empty() ? b : c;
}

const std::string& reasoningOf(const ChatMessage& m) {
  return firstNonEmpty(m.Reasoning, m.ReasoningContent, m.Thinking);
}

// The answer gathered from a stream's events so far.
class StreamState {
 public:
  // Folds in the first choice of a chunk that has one.
  void update(const ChatResponse& chunk) {
    // The caller must pass a chunk with at least one choice, because front() on an empty vector is
    // undefined.
    const Choice& choice = chunk.Choices.front();
    if (!chunk.Model.empty()) model_ = chunk.Model;
    if (const auto& delta = choice.Delta) {
      if (!delta->Content.empty()) {
        // The whole text is split again after each piece, since a tag may be cut between chunks:
        // "<thi" counts as content until "nk>a" arrives, then the content is empty and the
        // reasoning is "a".
        raw_ += delta->Content;
        splitRaw();
      }
      mergeReasoningPiece(reasoningOf(*delta));
      // Fragments are joined by index; moving the list in avoids copying the calls gathered so
      // far.
      toolCalls_ = mergeToolCalls(std::move(toolCalls_), delta->ToolCalls);
      if (const auto& f = delta->FunctionCall) {
        // The older single function call has no index: a later name replaces the earlier one,
        // while argument pieces are appended in order of arrival.
        if (!functionCall_) functionCall_.emplace();
        if (!f->Name.empty()) functionCall_->Name = f->Name;
        functionCall_->Arguments += f->Arguments;
      }
    }
    const ChatMessage& message = choice.Message;
    if (!message.Content.empty()) {
      // A full message carries the complete text, so it replaces what the deltas gathered instead
      // of extending it.
      raw_ = message.Content;
      splitRaw();
      mergeReasoningPiece(reasoningOf(message));
      takeCalls(message);
    } else if (!reasoningOf(message).empty()) {
      mergeReasoningPiece(reasoningOf(message));
    } else {
      takeCalls(message);
    }
    // The text "null" counts as no reason, and a chunk without a reason keeps the one already
    // seen.
    if (!choice.FinishReason.empty() && choice.FinishReason != "null") {
      finishReason_ = choice.FinishReason;
    }
    // A chunk without usage decodes to zero totals and must not wipe counts reported earlier.
    if (chunk.Usage.TotalTokens > 0) {
      promptTokens_ = chunk.Usage.PromptTokens;
      completionTokens_ = chunk.Usage.CompletionTokens;
    }
  }

  // Read to the end of the stream: the events after a finish reason still count.
  bool finished() const { return false; }

  bool gathered() const {
    return !content_.empty() || !reasoning_.empty() || !toolCalls_.empty() || functionCall_;
  }

  // Wider than gathered(): a lone "<think>" or a bare finish reason yields no content or
  // reasoning, yet shows that the server has begun to answer.
  bool answered() const { return gathered() || !raw_.empty() || !finishReason_.empty(); }

  ChatResponse snapshot() const {
    ChatMessage message{.Role = "assistant",
                        .Content = content_,
                        .Reasoning = reasoning_,
                        .ReasoningContent = reasoning_,
                        .Thinking = reasoning_,
                        .ToolCalls = toolCalls_,
                        .FunctionCall = functionCall_};
    // The total is the sum of the two kept counts, not the server's own total.
    return ChatResponse{
        .Model = model_,
        .Choices = {Choice{.Message = std::move(message), .FinishReason = finishReason_}},
        .Usage = {promptTokens_, completionTokens_, promptTokens_ + completionTokens_}};
  }

 private:
  // Content is replaced because it is derived afresh from all of raw_. The reasoning is merged, as
  // it may also hold text from the reasoning fields: "a" followed by "ab" gives "ab", not "aab".
  void splitRaw() {
    auto [reasoning, content] = splitReasoningTags(raw_);
    content_ = std::move(content);
    mergeReasoningPiece(reasoning);
  }
  void mergeReasoningPiece(const std::string& piece) {
    reasoning_ = mergeReasoning(reasoning_, piece);
  }
  // Calls in a full message are complete, so they replace the gathered fragments; a message
  // without calls leaves those alone.
  void takeCalls(const ChatMessage& message) {
    if (!message.ToolCalls.empty()) toolCalls_ = message.ToolCalls;
    if (message.FunctionCall) functionCall_ = message.FunctionCall;
  }

  // The answer text as received, tags included; content_ is computed from it.
  std::string raw_;
  std::string content_;
  std::string reasoning_;
  std::vector<ToolCall> toolCalls_;
  std::optional<FunctionCall> functionCall_;
  std::string finishReason_;
  int64_t promptTokens_ = 0;
  int64_t completionTokens_ = 0;
  std::string model_;
};

// ---- tokenizer ----------------------------------------------------------------

constexpr std::array<std::string_view, 2> kTokenizePaths = {"/tokenize", "/v1/tokenize"};

// {"count": n, "max_model_len": m} from the tokenizer's answer.
Result<JSON> tokenCount(std::string_view body) {
  auto v = common::parseRecord(body, "tokenizeResponse");
  std::optional<int64_t> count;
  std::optional<int64_t> inputTokens;
  int64_t maxModelLen = 0;
  if (!v || !common::all({common::readOptionalInt64(*v, "count", count),
                          common::readOptionalInt64(*v, "input_tokens", inputTokens),
                          common::readInt64(*v, "max_model_len", maxModelLen)})) {
    return std::unexpected(Error("invalid tokenizer response"));
  }
  // "count" wins over "input_tokens" when both are given. An answer of {"input_tokens": 12} gives
  // a count of 12 and a max_model_len of 0; a count of 0 is valid, a negative one is refused.
  if (!count) count = inputTokens;
  if (!count || *count < 0) return std::unexpected(Error("tokenizer omitted a valid count"));
  return JSON{{"count", *count}, {"max_model_len", maxModelLen}};
}

}  // namespace

// The base URL is normalized once here, so the methods can append paths that begin with "/".
Client::Client(std::string baseURL, std::string apiKey, base::Duration timeout,
               common::Bounds bounds)
    : endpoint_{normalizeBaseURL(std::move(baseURL)), std::move(apiKey), bounds,
                httpclient::Client(httpclient::ClientOptions{.Timeout = timeout})} {}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, base::Duration timeout) {
  return std::make_shared<Client>(std::move(baseURL), std::move(apiKey), timeout);
}

std::string Client::chatCompletionsPath() const {
  for (std::string_view host : kGatewayHosts) {
    if (endpoint_.baseURL.find(host) != std::string::npos)
      return endpoint_.baseURL + "/chat/completions";
  }
  return endpoint_.baseURL + "/v1/chat/completions";
}

// Takes the request by value, so setting the flag leaves the caller's record unchanged.
Result<common::Call> Client::chatCall(ChatRequest request, bool stream) const {
  request.Stream = stream;
  auto body = chatBody(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: {}", body.error()));
  common::Call call{.url = chatCompletionsPath(),
                    .body = std::move(*body),
                    .refused = common::FailedWithStatus("chat"),
                    .bounds = endpoint_.bounds};
  call.header.emplace_back("Content-Type", "application/json");
  if (!endpoint_.apiKey.empty() && endpoint_.apiKey != kPlaceholderKey) {
    call.header.emplace_back("Authorization", "Bearer " + endpoint_.apiKey);
  }
  return call;
}

Result<ChatResponse> Client::Chat(const ContextPtr& ctx, const ChatRequest& request) const {
  auto call = chatCall(request, false);
  if (!call) return std::unexpected(call.error());
  auto text =
      common::Fetch(endpoint_.http, base::OrBackground(ctx), *call, "failed to read response body");
  if (!text) return std::unexpected(text.error());
  auto answer = DecodeChatResponse(*text);
  if (!answer) return std::unexpected(Errorf("failed to decode response: {}", answer.error()));
  return answer;
}

Result<void> Client::ChatStream(const ContextPtr& ctx, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const {
  auto call = chatCall(std::move(request), true);
  if (!call) return std::unexpected(call.error());
  return ReadChatStream(endpoint_.http, base::OrBackground(ctx), std::move(*call),
                        DecodeChatResponse, StreamState{}, out);
}

Result<JSON> Client::Tokenize(const ContextPtr& ctx_, const JSON& payload) const {
  const ContextPtr& ctx = base::OrBackground(ctx_);
  // Serialized once and copied into each attempt, because the second path may need the same body
  // again.
  auto body = base::MarshalJSON(payload);
  if (!body) return std::unexpected(body.error());
  for (std::string_view path : kTokenizePaths) {
    common::Call call{
        .url = endpoint_.baseURL + std::string(path), .body = *body, .bounds = endpoint_.bounds};
    call.header.emplace_back("Content-Type", "application/json");
    if (!endpoint_.apiKey.empty())
      call.header.emplace_back("Authorization", "Bearer " + endpoint_.apiKey);
    // The request built here is discarded; it only checks the target, so that a malformed URL is
    // told apart from a failed transport.
    if (!httpclient::NewRequest(ctx, call.method, call.url)) {
      return std::unexpected(Error("invalid tokenizer target"));
    }
    auto answer = common::Send(endpoint_.http, ctx, call);
    // The underlying error is dropped, and the caller sees only this fixed text.
    if (!answer) return std::unexpected(Error("tokenizer transport failed"));
    const int status = (*answer)->StatusCode();
    // Only a 404 moves on to the next path. Any other status than 200 ends the call, and a 404
    // from both paths leads to the "not supported" error after the loop.
    if (status == 404) continue;
    if (status != 200) {
      return std::unexpected(Errorf("provider tokenizer returned HTTP {}", status));
    }
    const common::Body text = common::ReadBody(**answer, endpoint_.bounds.body);
    if (text.err) return std::unexpected(Error("invalid tokenizer response"));
    return tokenCount(text.text);
  }
  return std::unexpected(Error("provider tokenizer is not supported"));
}

}  // namespace vantor::providers::openai
