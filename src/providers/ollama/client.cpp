#include "providers/ollama/client.h"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"

namespace vantor::providers::ollama {

using base::ContextPtr;
using base::Error;
using base::Errorf;
using base::JSON;
using base::Logf;
using base::Result;

namespace {

// Streamed answers are read in pieces of this size.
constexpr size_t kReadSize = 4096;

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The parts of `s` between line feeds; "a\nb\n" has three parts.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  parts.push_back(s);
  return parts;
}

std::string_view head(std::string_view s, size_t n) { return s.substr(0, n); }


// Reads the rest of a body. What arrived before a failure is kept.
std::pair<std::string, std::optional<Error>> readBody(httpclient::StreamedResponse& resp) {
  std::string body;
  std::array<char, 16384> buf;
  for (;;) {
    auto n = resp.Read(buf.data(), buf.size());
    if (!n) return {std::move(body), n.error()};
    if (*n == 0) return {std::move(body), std::nullopt};
    body.append(buf.data(), *n);
  }
}

const ContextPtr& orBackground(const ContextPtr& ctx) {
  static const ContextPtr background = base::Context::Background();
  return ctx ? ctx : background;
}

// Folds a non-streaming chat answer: one JSON object, or JSON lines whose
// contents and thinking texts are joined.
Result<ChatResponse> parseChatBody(const std::string& body) {
  Logf("Read %d bytes from Ollama response", body.size());
  if (body.size() <= 500) {
    Logf("Ollama raw response (length: %d): %s", body.size(), body);
  } else {
    Logf("Ollama raw response (length: %d, truncated): %s...", body.size(), head(body, 500));
  }
  const auto lines = splitLines(body);
  Logf("Split response into %d total lines", lines.size());
  size_t nonEmpty = 0;
  for (auto line : lines) nonEmpty += trimSpace(line).empty() ? 0 : 1;
  Logf("Response has %d non-empty lines", nonEmpty);

  int valid = 0;
  if (nonEmpty <= 1) {
    auto single = DecodeChatResponse(body);
    if (single && (!single->Message.Content.empty() || !single->Message.Thinking.empty())) {
      Logf("Ollama parsed response - Role: %s, Content length: %d, Thinking length: %d",
           single->Message.Role, single->Message.Content.size(), single->Message.Thinking.size());
      return std::move(*single);
    }
    std::optional<Error> err;
    if (!single) err = single.error();
    Logf("Failed to parse as single JSON (error: %v)", err);
  } else {
    Logf("Detected streaming format (%d non-empty lines), parsing as streaming...", nonEmpty);
    ChatResponse combined;
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = trimSpace(lines[i]);
      if (line.empty()) continue;
      auto chunk = DecodeChatResponse(line);
      if (!chunk) {
        if (valid < 3)
          Logf("Failed to parse line %d (length: %d): %v", i, line.size(), chunk.error());
        continue;
      }
      if (!chunk->Message.Content.empty()) {
        if (combined.Message.Content.empty()) {
          std::string thinking = std::move(combined.Message.Thinking);
          combined = *chunk;
          combined.Message.Thinking = std::move(thinking);
        } else {
          combined.Message.Content += chunk->Message.Content;
        }
      }
      if (!chunk->Message.Thinking.empty()) combined.Message.Thinking += chunk->Message.Thinking;
      if (!chunk->Model.empty()) combined.Model = chunk->Model;
      ++valid;
      if (chunk->Done) {
        combined.Done = true;
        combined.PromptEvalCount = chunk->PromptEvalCount;
        combined.EvalCount = chunk->EvalCount;
        combined.CreatedAt = chunk->CreatedAt;
        Logf("Found done=true chunk, breaking");
        found = true;
        break;
      }
      if (chunk->PromptEvalCount > 0) combined.PromptEvalCount = chunk->PromptEvalCount;
      if (chunk->EvalCount > 0) combined.EvalCount = chunk->EvalCount;
      if (!chunk->CreatedAt.empty()) combined.CreatedAt = chunk->CreatedAt;
      found = true;
    }
    Logf("Parsed %d valid chunks, hasValidResponse: %v, content length: %d, thinking length: %d",
         valid, found, combined.Message.Content.size(), combined.Message.Thinking.size());
    if (found && (!combined.Message.Content.empty() || !combined.Message.Thinking.empty())) {
      Logf("Ollama parsed streaming response - Role: %s, Content length: %d, Thinking length: %d",
           combined.Message.Role, combined.Message.Content.size(),
           combined.Message.Thinking.size());
      return combined;
    }
  }
  return std::unexpected(
      Errorf("failed to parse response: no valid content found (parsed: %d chunks, raw: %s)", valid,
             head(body, 200)));
}

// Folds a non-streaming generate answer; the "response" texts are joined.
Result<CompletionResponse> parseGenerateBody(const std::string& body) {
  Logf("Read %d bytes from Ollama generate response", body.size());
  const auto lines = splitLines(body);
  Logf("Split generate response into %d total lines", lines.size());
  size_t nonEmpty = 0;
  for (auto line : lines) nonEmpty += trimSpace(line).empty() ? 0 : 1;
  Logf("Generate response has %d non-empty lines", nonEmpty);

  int valid = 0;
  if (nonEmpty <= 1) {
    auto single = DecodeCompletionResponse(body);
    if (single) {
      Logf("Ollama parsed generate response - Response length: %d, Response: %q",
           single->Response.size(), single->Response);
      return std::move(*single);
    }
    Logf("Failed to parse as single JSON (error: %v)", single.error());
  } else {
    Logf("Detected streaming format (%d non-empty lines), parsing as streaming...", nonEmpty);
    CompletionResponse combined;
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string_view line = trimSpace(lines[i]);
      if (line.empty()) continue;
      auto chunk = DecodeCompletionResponse(line);
      if (!chunk) {
        if (valid < 3) {
          Logf("Failed to parse generate line %d (length: %d): %v", i, line.size(), chunk.error());
        }
        continue;
      }
      if (!chunk->Response.empty()) {
        if (combined.Response.empty()) {
          combined = *chunk;
        } else {
          combined.Response += chunk->Response;
        }
      }
      if (!chunk->Model.empty()) combined.Model = chunk->Model;
      ++valid;
      if (chunk->Done) {
        combined.Done = true;
        combined.PromptEvalCount = chunk->PromptEvalCount;
        combined.EvalCount = chunk->EvalCount;
        combined.CreatedAt = chunk->CreatedAt;
        Logf("Found done=true chunk in generate, breaking");
        found = true;
        break;
      }
      if (chunk->PromptEvalCount > 0) combined.PromptEvalCount = chunk->PromptEvalCount;
      if (chunk->EvalCount > 0) combined.EvalCount = chunk->EvalCount;
      if (!chunk->CreatedAt.empty()) combined.CreatedAt = chunk->CreatedAt;
      found = true;
    }
    Logf("Parsed %d valid generate chunks, hasValidResponse: %v, response length: %d", valid, found,
         combined.Response.size());
    if (found && !combined.Response.empty()) {
      Logf("Ollama parsed streaming generate response - Response length: %d, Response: %q",
           combined.Response.size(), combined.Response);
      return combined;
    }
  }
  return std::unexpected(Errorf(
      "failed to parse generate response: no valid content found (parsed: %d chunks, raw: %s)",
      valid, head(body, 200)));
}

// Reads newline-delimited JSON as it arrives and puts each decoded line on
// `out`, until the line whose "done" is true or the end of the body.
template <class Record>
Result<void> readLines(const ContextPtr& ctx, httpclient::StreamedResponse& body,
                       Result<Record> (*decode)(std::string_view),
                       const base::ChannelPtr<Record>& out) {
  // Waits for room, but not past the end of the context: a consumer that
  // stopped taking lines must not hold the reader forever.
  const auto deliver = [&](Record record) -> Result<void> {
    if (out->Send(std::move(record), ctx)) return base::Ok();
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return std::unexpected(Error("failed to deliver response: channel closed"));
  };

  std::array<char, kReadSize> buf;
  std::string pending;  // bytes after the last line feed
  for (;;) {
    if (auto err = ctx->Err()) return std::unexpected(*err);
    auto n = body.Read(buf.data(), buf.size());
    if (!n) return std::unexpected(Errorf("failed to read response: %w", n.error()));
    if (*n == 0) {
      const std::string_view rest = trimSpace(pending);
      if (!rest.empty()) {
        if (auto record = decode(rest)) {
          if (auto r = deliver(std::move(*record)); !r) return r;
        }
      }
      return base::Ok();
    }

    const size_t scanFrom = pending.size();  // no line feed before this
    pending.append(buf.data(), *n);
    size_t lineStart = 0;
    for (size_t nl = pending.find('\n', scanFrom); nl != std::string::npos;
         nl = pending.find('\n', lineStart)) {
      const std::string_view line =
          trimSpace(std::string_view(pending).substr(lineStart, nl - lineStart));
      lineStart = nl + 1;
      if (line.empty()) continue;
      auto record = decode(line);
      if (!record) {
        Logf("Failed to decode chunk: %v, line: %s", record.error(), line);
        continue;
      }
      const bool done = record->Done;
      if (auto r = deliver(std::move(*record)); !r) return r;
      if (done) return base::Ok();
    }
    pending.erase(0, lineStart);
  }
}

}  // namespace

// How one operation sends its request and names its failures.
struct Client::call {
  std::string_view method;
  std::string url;
  const std::string* body = nullptr;  // none: no body and no content type
  std::string_view sendFailure;       // wraps a transport failure, with %w
  std::string_view operation;         // "<operation> failed with status %d: %s"
  std::string_view logName;           // logs the request and a transport failure
};

Client::Client(std::string baseURL_, std::string apiKey_, base::Duration timeout)
    : baseURL(std::move(baseURL_)),
      apiKey(std::move(apiKey_)),
      httpClient(httpclient::ClientOptions{.Timeout = timeout, .DisableKeepAlives = true}) {}

std::shared_ptr<Client> NewClient(const config::OllamaConfig& cfg) {
  return std::make_shared<Client>(cfg.URL, cfg.APIKey, cfg.Timeout);
}

void Client::setAuthHeader(httpclient::Request& request) const {
  if (!apiKey.empty()) request.Header.emplace_back("Authorization", "Bearer " + apiKey);
}

Result<std::unique_ptr<httpclient::StreamedResponse>> Client::open(const ContextPtr& ctx,
                                                                   const call& c) const {
  auto req = httpclient::NewRequest(ctx, std::string(c.method), c.url,
                                    c.body != nullptr ? *c.body : std::string());
  if (!req) return std::unexpected(Errorf("failed to create request: %w", req.error()));
  if (c.body != nullptr) req->Header.emplace_back("Content-Type", "application/json");
  setAuthHeader(*req);

  if (!c.logName.empty()) {
    Logf("%s: %s %s (body %d bytes)", c.logName, c.method, httpclient::RedactURL(c.url), c.body->size());
  }
  auto resp = httpClient.Stream(*req);
  if (!resp) {
    if (!c.logName.empty()) Logf("%s: Do failed: %v", c.logName, resp.error());
    return std::unexpected(Errorf(c.sendFailure, resp.error()));
  }
  const int status = (*resp)->StatusCode();
  if (status != 200) {
    auto [body, ignored] = readBody(**resp);
    return std::unexpected(Errorf("%s failed with status %d: %s", c.operation, status, body));
  }
  return std::move(*resp);
}

Result<ChatResponse> Client::Chat(const ContextPtr& ctx_, const ChatRequest& request) const {
  const ContextPtr& ctx = orBackground(ctx_);
  auto body = MarshalChatRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(ctx, {"POST", baseURL + "/api/chat", &*body, "failed to send request: %w",
                         "chat", "Ollama Chat"});
  if (!resp) return std::unexpected(resp.error());
  auto [text, err] = readBody(**resp);
  if (err) return std::unexpected(Errorf("failed to read response body: %w", *err));
  return parseChatBody(text);
}

Result<void> Client::ChatStream(const ContextPtr& ctx_, ChatRequest request,
                                const base::ChannelPtr<ChatResponse>& out) const {
  const ContextPtr& ctx = orBackground(ctx_);
  request.Stream = true;
  auto body = MarshalChatRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(ctx, {"POST", baseURL + "/api/chat", &*body, "failed to send request: %w",
                         "chat", "Ollama ChatStream"});
  if (!resp) return std::unexpected(resp.error());
  return readLines<ChatResponse>(ctx, **resp, DecodeChatResponse, out);
}

Result<CompletionResponse> Client::Generate(const ContextPtr& ctx_,
                                            const CompletionRequest& request) const {
  const ContextPtr& ctx = orBackground(ctx_);
  auto body = MarshalCompletionRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(ctx, {"POST", baseURL + "/api/generate", &*body, "failed to send request: %w",
                         "generate", ""});
  if (!resp) return std::unexpected(resp.error());
  auto [text, err] = readBody(**resp);
  if (err) return std::unexpected(Errorf("failed to read response body: %w", *err));
  return parseGenerateBody(text);
}

Result<void> Client::GenerateStream(const ContextPtr& ctx_, CompletionRequest request,
                                    const base::ChannelPtr<CompletionResponse>& out) const {
  const ContextPtr& ctx = orBackground(ctx_);
  request.Stream = true;
  auto body = MarshalCompletionRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(ctx, {"POST", baseURL + "/api/generate", &*body, "failed to send request: %w",
                         "generate", ""});
  if (!resp) return std::unexpected(resp.error());
  return readLines<CompletionResponse>(ctx, **resp, DecodeCompletionResponse, out);
}

Result<EmbeddingResponse> Client::Embeddings(const ContextPtr& ctx_,
                                             const EmbeddingRequest& request) const {
  const ContextPtr& ctx = orBackground(ctx_);
  auto body = MarshalEmbeddingRequest(request);
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(ctx, {"POST", baseURL + "/api/embed", &*body, "failed to send request: %w",
                         "embeddings", ""});
  if (!resp) return std::unexpected(resp.error());
  auto [text, err] = readBody(**resp);
  if (err) return std::unexpected(Errorf("failed to read response body: %w", *err));

  auto value = base::ParseJSON(text);
  if (!value) return std::unexpected(Errorf("failed to decode response: %w", value.error()));
  if (!value->is_object() && !value->is_null()) {
    return std::unexpected(
        Errorf("failed to decode response: %w",
               Error("json: cannot unmarshal " + std::string(value->type_name()) +
                     " into value of type object")));
  }

  const auto numbers = [](const JSON& list) {
    std::vector<double> vec;
    for (const JSON& x : list) {
      if (x.is_number()) vec.push_back(x.get<double>());
    }
    return vec;
  };
  EmbeddingResponse result;
  if (value->is_object()) {
    if (auto it = value->find("embeddings"); it != value->end() && it->is_array()) {
      for (const JSON& item : *it) {
        if (!item.is_array()) continue;
        if (auto vec = numbers(item); !vec.empty()) result.Embeddings.push_back(std::move(vec));
      }
    }
    if (result.Embeddings.empty()) {
      if (auto it = value->find("embedding"); it != value->end() && it->is_array()) {
        if (auto vec = numbers(*it); !vec.empty()) result.Embeddings.push_back(std::move(vec));
      }
    }
  }
  if (result.Embeddings.empty()) {
    return std::unexpected(Errorf("no embeddings found in response: %s", text));
  }
  return result;
}

Result<std::vector<Model>> Client::ListModelsContext(const ContextPtr& ctx_) const {
  const ContextPtr& ctx = orBackground(ctx_);
  auto resp = open(
      ctx, {"GET", baseURL + "/api/tags", nullptr, "failed to list models: %w", "list models", ""});
  if (!resp) return std::unexpected(resp.error());
  auto [text, err] = readBody(**resp);
  if (err) return std::unexpected(Errorf("failed to decode response: %w", *err));
  if (trimSpace(text).empty()) {
    // What a stream decoder reports for a body without any value.
    return std::unexpected(Errorf("failed to decode response: %w", Error::EOFError()));
  }
  auto list = DecodeModelsListResponse(text);
  if (!list) return std::unexpected(Errorf("failed to decode response: %w", list.error()));
  return std::move(list->Models);
}

Result<std::vector<Model>> Client::ListModels() const {
  return ListModelsContext(base::Context::Background());
}

Result<void> Client::PullModelContext(const ContextPtr& ctx_, const std::string& model) const {
  const ContextPtr& ctx = orBackground(ctx_);
  auto body = base::MarshalJSON(JSON{{"name", model}});
  if (!body) return std::unexpected(Errorf("failed to marshal request: %w", body.error()));
  auto resp = open(
      ctx, {"POST", baseURL + "/api/pull", &*body, "failed to pull model: %w", "pull model", ""});
  if (!resp) return std::unexpected(resp.error());
  // The pull goes on on the server; its progress report is not awaited.
  return base::Ok();
}

Result<void> Client::PullModel(const std::string& model) const {
  return PullModelContext(base::Context::Background(), model);
}

}  // namespace vantor::providers::ollama
