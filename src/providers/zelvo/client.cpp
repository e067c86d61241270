/*
 * Sends a chat conversation to a Zelvo server and turns its whole or streamed answer into chat
 * responses. Chat and ChatStream start alike: buildNativeRequest flattens the messages into a
 * prompt and writes the body, and postJSON opens the exchange. Chat then reads the body whole and
 * decodes one record, while ChatStream reads it line by line, decodes frames and sends growing
 * snapshots to the caller's sink. Both fall back to other names and to text estimates where the
 * server gives no model or token counts. The methods are const and keep their working state in
 * locals.
 */
#include "providers/zelvo/client.h"

#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "providers/common/exchange.h"
#include "providers/common/records.h"
#include "providers/zelvo/stream.h"

namespace vantor::providers::zelvo {

using base::ContextPtr;
using base::Error;
using base::Errorf;
using base::JSON;
using base::Result;
using common::all;
using common::member;
using common::readInt64;
using common::readString;

namespace {

// Stands for "no key" in the Zelvo settings.
constexpr std::string_view kPlaceholderKey = "secret";
// Serves both as the model name of last resort and as the Source of each streamed response.
constexpr std::string_view kFallbackModel = "zelvo";

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// The first of `counts` that is 1 or more, else 0.
int64_t firstPositive(std::initializer_list<int64_t> counts) {
  for (int64_t n : counts) {
    if (n >= 1) return n;
  }
  return 0;
}

// Zelvo's answer to "/chat".
struct NativeResponse {
  std::string response, think, source, model, error;
  int64_t tokens = 0, prefillTokens = 0, tokensIn = 0, tokensOut = 0;
};

// Returns errors without a prefix; Chat adds "decode zelvo response". The server's own "error"
// member is only stored here, and Chat decides what it means.
Result<NativeResponse> decodeNativeResponse(std::string_view text) {
  auto v = common::parseRecord(text, "nativeChatResponse");
  if (!v) return std::unexpected(v.error());
  NativeResponse r;
  auto ok = all({readString(*v, "response", r.response), readString(*v, "think", r.think),
                 readString(*v, "source", r.source), readString(*v, "model", r.model),
                 readString(*v, "error", r.error), readInt64(*v, "tokens", r.tokens),
                 readInt64(*v, "prefill_tokens", r.prefillTokens),
                 readInt64(*v, "tokens_in", r.tokensIn), readInt64(*v, "tokens_out", r.tokensOut)});
  if (!ok) return std::unexpected(ok.error());
  return r;
}

}  // namespace

// Gives no reason for a failure because ChatStream skips a payload it cannot read and goes on with
// the next line.
std::optional<StreamFrame> decodeFrame(std::string_view text) {
  auto v = common::parseRecord(text, "streamFrame");
  if (!v) return std::nullopt;
  StreamFrame f;
  auto ok = all({readString(*v, "type", f.type), readString(*v, "token", f.token),
                 readString(*v, "think_token", f.thinkToken), readString(*v, "error", f.error)});
  if (!ok) return std::nullopt;
  // The counts and model sit in a nested "meta" object, which a frame may lack; they then keep
  // their zero and empty defaults. A "meta" of the wrong kind discards the whole frame, its token
  // included.
  if (const JSON* meta = member(*v, "meta")) {
    if (!meta->is_object()) return std::nullopt;
    auto metaOK = all({readInt64(*meta, "inputTokens", f.inputTokens),
                       readInt64(*meta, "outputTokens", f.outputTokens),
                       readInt64(*meta, "prefillTokens", f.prefillTokens),
                       readString(*meta, "model", f.model)});
    if (!metaOK) return std::nullopt;
  }
  return f;
}

namespace {

// Builds one snapshot. The texts come by const reference and are copied, because ChatStream goes
// on appending to its own strings after the send.
ChatResponse streamResponse(std::string model, const std::string& content,
                            const std::string& thinking, std::string finishReason, Usage usage) {
  return ChatResponse{.Model = std::move(model),
                      .Choices = {Choice{.Message = {"assistant", content},
                                         .FinishReason = std::move(finishReason)}},
                      .Usage = usage,
                      .Thinking = thinking,
                      .Source = std::string(kFallbackModel)};
}

Usage usageOf(int64_t prompt, int64_t completion) {
  return {prompt, completion, prompt + completion};
}

// The returned function keeps a view, not a copy, of `operation`, so the text must outlive it.
// postJSON passes string literals, which do.
common::RefusalError refusedAs(std::string_view operation) {
  return [operation](const common::Refusal& r) {
    return Errorf("{} failed with status {}: {}", operation, r.status, r.body);
  };
}

}  // namespace

std::string normalizeBaseURL(std::string url) {
  for (std::string_view suffix : {"/chat/stream", "/chat", "/"}) {
    if (url.ends_with(suffix)) url.erase(url.size() - suffix.size());
  }
  return url;
}

int64_t estimateTokens(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return 0;
  int64_t codePoints = 0;
  // In UTF-8 each byte of the form 10xxxxxx continues a character, so counting the others counts
  // code points. "héllo" has six bytes but five code points, which gives 5 / 4 + 1 = 2.
  for (unsigned char c : trimmed) codePoints += (c & 0xC0) != 0x80;
  return codePoints / 4 + 1;
}

Prompt buildPrompt(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> system;
  std::vector<std::string> lines;
  for (const ChatMessage& m : messages) {
    const std::string content(base::TrimSpace(m.Content));
    // Skipping here, before the role is looked at, keeps blank messages from leaving a bare "User:
    // " line or an extra separator.
    if (content.empty()) continue;
    const std::string role = base::LowerCase(base::TrimSpace(m.Role));
    if (role == "system") {
      system.push_back(content);
    } else if (role == "assistant") {
      lines.push_back("Assistant: " + content);
    } else if (role == "tool") {
      lines.push_back("Tool: " + content);
    } else {
      // Takes every role not named above, an empty one included, so no message with content is
      // lost.
      lines.push_back("User: " + content);
    }
  }
  const auto join = [](const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
      // Telling the first part by an empty `out` works because blank contents were dropped above,
      // so no part is empty.
      if (!out.empty()) out += sep;
      out += p;
    }
    return out;
  };
  Prompt prompt{.System = join(system, "\n\n")};
  constexpr std::string_view kUser = "User: ";
  // The prefix is enough to tell a user line, as the other branches begin theirs with "Assistant:
  // " or "Tool: ". One user message "hi" gives "hi"; followed by an assistant's "yes" it gives
  // "User: hi", a line feed and "Assistant: yes".
  if (lines.size() == 1 && lines[0].starts_with(kUser)) {
    prompt.Text = lines[0].substr(kUser.size());
  } else {
    prompt.Text = join(lines, "\n");
  }
  return prompt;
}

// Hands the prompt back through `prompt` as well as in the body, since the callers need its text
// later to estimate prompt tokens. `prompt` is overwritten even when the call fails.
Result<std::string> buildNativeRequest(const ChatRequest& request, Prompt& prompt) {
  prompt = buildPrompt(request.Messages);
  if (blank(prompt.Text)) return std::unexpected(Error("zelvo request has no user content"));
  common::ObjectWriter w;
  w.value("prompt", prompt.Text);
  if (!prompt.System.empty()) w.value("system_prompt", prompt.System);
  // For the numbers below, zero means "not set" and the member is left out.
  if (request.MaxTokens != 0) w.value("max_new_tokens", request.MaxTokens);
  if (request.Temperature != 0) w.value("temperature", request.Temperature);
  if (request.TopP != 0) w.value("top_p", request.TopP);
  // Tests presence, so an explicit false is sent and differs from leaving the choice to the
  // server.
  if (request.EnableThinking) w.value("enable_thinking", *request.EnableThinking);
  if (!request.SessionID.empty()) w.value("session_id", request.SessionID);
  auto body = w.finish();
  if (!body) return std::unexpected(Errorf("marshal zelvo request: {}", body.error()));
  return body;
}

Client::Client(std::string baseURL, std::string apiKey, base::Duration timeout,
               common::Bounds bounds)
    : endpoint_{normalizeBaseURL(std::move(baseURL)), std::move(apiKey), bounds,
                httpclient::Client(httpclient::ClientOptions{.Timeout = timeout})} {}

std::shared_ptr<Client> NewClient(std::string baseURL, std::string apiKey, base::Duration timeout) {
  return std::make_shared<Client>(std::move(baseURL), std::move(apiKey), timeout);
}

// Returns the answer with its body still to be read: Chat takes it whole through ReadBody,
// ChatStream by lines. The path also selects the operation named in a refusal, so a new path needs
// its own name here.
Result<std::unique_ptr<httpclient::StreamedResponse>> Client::postJSON(const ContextPtr& ctx,
                                                                       std::string_view path,
                                                                       std::string body) const {
  common::Call call{.url = endpoint_.baseURL + std::string(path),
                    .body = std::move(body),
                    .createFailure = "create zelvo request",
                    .sendFailure = "send zelvo request",
                    .refused = refusedAs(path == "/chat" ? "zelvo chat" : "zelvo stream"),
                    .bounds = endpoint_.bounds};
  call.header.emplace_back("Content-Type", "application/json");
  if (!endpoint_.apiKey.empty() && endpoint_.apiKey != kPlaceholderKey) {
    call.header.emplace_back("Authorization", "Bearer " + endpoint_.apiKey);
  }
  return common::Open(endpoint_.http, base::OrBackground(ctx), call);
}

Result<ChatResponse> Client::Chat(const ContextPtr& ctx, const ChatRequest& request) const {
  Prompt prompt;
  auto body = buildNativeRequest(request, prompt);
  if (!body) return std::unexpected(body.error());
  auto answer = postJSON(ctx, "/chat", std::move(*body));
  if (!answer) return std::unexpected(answer.error());
  const common::Body text = common::ReadBody(**answer, endpoint_.bounds.body);
  if (text.err) return std::unexpected(Errorf("decode zelvo response: {}", *text.err));
  auto native = decodeNativeResponse(text.text);
  if (!native) return std::unexpected(Errorf("decode zelvo response: {}", native.error()));
  // An answer that decodes well can still report a failure in its "error" member; that text
  // becomes the error unchanged.
  if (!native->error.empty()) return std::unexpected(Error(native->error));

  std::string model = std::string(kFallbackModel);
  // Order of trust: the model the server reports, the one requested, then the server's source.
  // With an empty reported model, a request for "m1" and source "s", the answer names "m1". The
  // pointers avoid copying the candidates.
  for (const std::string* candidate :
       std::initializer_list<const std::string*>{&native->model, &request.Model, &native->source}) {
    if (!blank(*candidate)) {
      model = *candidate;
      break;
    }
  }
  // With tokensIn 0 and prefillTokens 12 the count is 12. With both 0 and the prompt "hi" it is
  // the estimate, 2 / 4 + 1 = 1. The system text is not part of the estimate.
  const int64_t promptTokens =
      firstPositive({native->tokensIn, native->prefillTokens, estimateTokens(prompt.Text)});
  const int64_t completionTokens =
      firstPositive({native->tokensOut, native->tokens, estimateTokens(native->response)});
  return ChatResponse{
      .Model = std::move(model),
      .Choices = {Choice{.Message = {"assistant", native->response}, .FinishReason = "stop"}},
      .Usage = usageOf(promptTokens, completionTokens),
      .Thinking = native->think,
      .Source = native->source};
}

Result<void> Client::ChatStream(const ContextPtr& ctx_, const ChatRequest& request,
                                const base::SinkPtr<ChatResponse>& out) const {
  // The code below calls ctx->Err() directly, so it uses this context and not the caller's
  // pointer.
  const ContextPtr& ctx = base::OrBackground(ctx_);
  Prompt prompt;
  auto body = buildNativeRequest(request, prompt);
  if (!body) return std::unexpected(body.error());
  auto answer = postJSON(ctx, "/chat/stream", std::move(*body));
  if (!answer) return std::unexpected(answer.error());

  const std::string requestModel =
      blank(request.Model) ? std::string(kFallbackModel) : request.Model;
  // Waits for room, but not past the end of the context.
  const auto deliver = [&](ChatResponse response) -> Result<void> {
    // Send reports only that it failed. Asking the context first tells a cancelled or expired call
    // from a closed channel.
    if (out->Send(std::move(response), ctx)) return base::Ok();
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return std::unexpected(Error("failed to deliver response: channel closed"));
  };

  // Both texts grow for the whole stream, and each snapshot carries them in full: tokens "He" and
  // "llo" deliver "He", then "Hello".
  std::string content;
  std::string thinking;
  common::LineReader lines(ctx, **answer, "read zelvo stream", endpoint_.bounds.line);
  // The bytes after the last line feed count as a last line.
  bool lastLineTaken = false;
  for (;;) {
    if (auto err = ctx->Err()) return std::unexpected(*err);
    auto next = lines.Next();
    if (!next) return std::unexpected(next.error());
    std::string_view text;
    if (*next) {
      text = **next;
    } else if (!lastLineTaken && !lines.Unterminated().empty()) {
      // Set before the tail is handled so that it is taken only once; the next pass then reaches
      // the break below.
      lastLineTaken = true;
      text = lines.Unterminated();
    } else {
      break;
    }
    text = base::TrimSpace(text);
    // Lines that do not start with "data:", such as blank separators and "event:" lines, carry
    // nothing used here, because the kind of a frame is read from its JSON.
    if (text.empty() || text.starts_with("event:") || !text.starts_with("data:")) continue;
    // Drops the five characters of "data:"; the trim makes the space after the colon optional.
    text = base::TrimSpace(text.substr(5));
    // Leaves the loop rather than the method, so the closing response after the loop is still
    // sent.
    if (text == "[DONE]") break;
    auto frame = decodeFrame(text);
    if (!frame) continue;
    if (frame->type == "token") {
      content += frame->token;
      if (auto r = deliver(streamResponse(requestModel, content, thinking, "", {})); !r) return r;
    } else if (frame->type == "think_token") {
      // Sends nothing by itself; the thinking goes out with the next "token" frame or with the
      // final response.
      thinking += frame->thinkToken;
    } else if (frame->type == "error") {
      // Ends the stream with the server's text as the error. Snapshots already sent stay with the
      // receiver.
      return std::unexpected(Error(frame->error));
    } else if (frame->type == "done") {
      // The frame's model wins over the requested one. This branch returns, so a stream with a
      // "done" frame never reaches the closing response below and gets only one final response.
      std::string model = frame->model.empty() ? request.Model : frame->model;
      if (blank(model)) model = std::string(kFallbackModel);
      const int64_t promptTokens =
          firstPositive({frame->inputTokens, frame->prefillTokens, estimateTokens(prompt.Text)});
      const int64_t completionTokens =
          firstPositive({frame->outputTokens, estimateTokens(content)});
      return deliver(streamResponse(std::move(model), content, thinking, "stop",
                                    usageOf(promptTokens, completionTokens)));
    }
  }
  // Reached at "[DONE]" or the end of the body without a "done" frame. If no text came, the call
  // succeeds without sending a response.
  if (content.empty() && thinking.empty()) return base::Ok();
  // No frame supplied counts on this path, so both are estimates; with thinking but no answer text
  // the completion count is 0.
  return deliver(streamResponse(request.Model, content, thinking, "stop",
                                usageOf(estimateTokens(prompt.Text), estimateTokens(content))));
}

}  // namespace vantor::providers::zelvo
