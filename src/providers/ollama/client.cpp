#include "providers/ollama/client.h"

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "providers/ollama/body.h"

namespace vantor::providers::ollama {

using base::ContextPtr;
using base::Error;
using base::Errorf;
using base::JSON;
using base::LogDebugf;
using base::LogWarnf;
using base::Result;

struct Operation {
  std::string_view method;
  std::string_view path;
  // "<name> failed with status <code>: <body>"
  std::string_view name;
  // Words a transport failure: "<sendFailure>: <error>".
  std::string_view sendFailure = "failed to send request";
};

namespace {

constexpr Operation kChat{"POST", "/api/chat", "chat"};
constexpr Operation kGenerate{"POST", "/api/generate", "generate"};
constexpr Operation kEmbed{"POST", "/api/embed", "embeddings"};
constexpr Operation kTags{"GET", "/api/tags", "list models", "failed to list models"};
constexpr Operation kPull{"POST", "/api/pull", "pull model", "failed to pull model"};

// One line of a pull's progress report: a status such as "pulling manifest",
// or the server's error report.
struct PullProgress {
  std::string status;
  std::string error;
};

// The status that ends a pull that worked.
constexpr std::string_view kPullSucceeded = "success";

// A line of the progress report; none for a blank line or one that is not a
// JSON object (skipped: only the final report decides).
std::optional<PullProgress> decodePullProgress(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty()) return std::nullopt;
  auto value = base::ParseJSON(line);
  if (!value || !value->is_object()) return std::nullopt;
  PullProgress p;
  p.status = base::TextOf(base::Member(*value, "status"));
  if (const JSON* e = base::Member(*value, "error"); e != nullptr && !e->is_null()) {
    p.error = e->is_string() ? e->get<std::string>() : e->dump();
  }
  return p;
}

// A streamed answer that ended before any line could be read as one.
constexpr std::string_view kNoAnswerLine = "answer ended without any answer line";
// How much of a raw body or line an error text quotes.
constexpr size_t kExcerptSize = 200;

// Wraps a failure to read the body of a 200 answer that is read whole.
constexpr std::string_view kReadBodyFailure = "failed to read response body";

// A request body, or the failure to encode it.
Result<std::string> marshaled(Result<std::string> body) {
  if (!body) return std::unexpected(Errorf("failed to marshal request: {}", body.error()));
  return body;
}

// ---- answers read whole ---------------------------------------------------------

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

size_t countNonEmpty(const std::vector<std::string_view>& lines) {
  size_t n = 0;
  for (auto line : lines) n += base::TrimSpace(line).empty() ? 0 : 1;
  return n;
}

std::string_view head(std::string_view s, size_t n) { return s.substr(0, n); }

// How the lines of one kind of answer are folded into one answer.
template <class Record>
struct Folding {
  Result<Record> (*decode)(std::string_view);
  // Adds the texts of a decoded line to the combined answer.
  void (*addTexts)(Record& combined, const Record& line);
  // Log lines: "<lineFailure> <number> (length: <n>): <error>" for a line that
  // does not decode, and the one for the done line.
  std::string_view lineFailure;
  std::string_view doneFound;
};

// The combined answer, how many lines decoded, whether any line counted, and
// the server's error report when a line was one.
template <class Record>
struct Folded {
  Record combined{};
  int valid = 0;
  bool found = false;
  std::optional<Error> err{};
};

// Folds JSON lines into one answer, up to the line whose "done" is true: the
// texts are joined, the model is the last one named, the counts are those of
// the done line (before it, the last ones above zero).
template <class Record>
Folded<Record> foldLines(const std::vector<std::string_view>& lines, const Folding<Record>& how) {
  Folded<Record> f;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = base::TrimSpace(lines[i]);
    if (line.empty()) continue;
    auto chunk = how.decode(line);
    if (!chunk) {
      if (f.valid < 3)
        LogWarnf("{} {} (length: {}): {}", how.lineFailure, i, line.size(), chunk.error());
      continue;
    }
    if (!chunk->Error.empty()) {
      // The server gave up part way: what came before it is no answer.
      f.err = Error(chunk->Error);
      break;
    }
    how.addTexts(f.combined, *chunk);
    if (!chunk->Model.empty()) f.combined.Model = chunk->Model;
    ++f.valid;
    f.found = true;
    if (chunk->Done) {
      f.combined.Done = true;
      f.combined.PromptEvalCount = chunk->PromptEvalCount;
      f.combined.EvalCount = chunk->EvalCount;
      f.combined.CreatedAt = chunk->CreatedAt;
      base::LogLine(base::LogLevel::kDebug, how.doneFound);
      break;
    }
    if (chunk->PromptEvalCount > 0) f.combined.PromptEvalCount = chunk->PromptEvalCount;
    if (chunk->EvalCount > 0) f.combined.EvalCount = chunk->EvalCount;
    if (!chunk->CreatedAt.empty()) f.combined.CreatedAt = chunk->CreatedAt;
  }
  return f;
}

// The first line with content gives the combined answer every field but the
// thinking gathered so far; later contents are appended. Thinking is joined.
void addChatTexts(ChatResponse& combined, const ChatResponse& line) {
  if (!line.Message.Content.empty()) {
    if (combined.Message.Content.empty()) {
      std::string thinking = std::move(combined.Message.Thinking);
      combined = line;
      combined.Message.Thinking = std::move(thinking);
    } else {
      combined.Message.Content += line.Message.Content;
    }
  }
  if (!line.Message.Thinking.empty()) combined.Message.Thinking += line.Message.Thinking;
}

// The first line with text gives the combined answer every field; later texts
// are appended.
void addGenerateTexts(CompletionResponse& combined, const CompletionResponse& line) {
  if (line.Response.empty()) return;
  if (combined.Response.empty()) {
    combined = line;
  } else {
    combined.Response += line.Response;
  }
}

constexpr Folding<ChatResponse> kChatFolding{
    DecodeChatResponse, addChatTexts, "Failed to parse line", "Found done=true chunk, breaking"};
constexpr Folding<CompletionResponse> kGenerateFolding{
    DecodeCompletionResponse, addGenerateTexts, "Failed to parse generate line",
    "Found done=true chunk in generate, breaking"};

// The server's error report, when the body is one: a 200 answer may still be
// a failure (a model that fails to load, a generation that breaks off).
template <class Record>
std::optional<Error> serverError(std::string_view body,
                                 Result<Record> (*decode)(std::string_view)) {
  auto single = decode(base::TrimSpace(body));
  if (single && !single->Error.empty()) return Error(single->Error);
  return std::nullopt;
}

bool hasText(const ChatResponse& r) {
  return !r.Message.Content.empty() || !r.Message.Thinking.empty();
}

void logRawChatBody(const std::string& body) {
  LogDebugf("Read {} bytes from Ollama response", body.size());
  if (body.size() <= 500) {
    LogDebugf("Ollama raw response (length: {}): {}", body.size(), body);
  } else {
    LogDebugf("Ollama raw response (length: {}, truncated): {}...", body.size(), head(body, 500));
  }
}

// The body as one chat answer, when it is one JSON object with some text.
std::optional<ChatResponse> singleChat(const std::string& body) {
  auto single = DecodeChatResponse(body);
  if (single && hasText(*single)) {
    LogDebugf("Ollama parsed response - Role: {}, Content length: {}, Thinking length: {}",
              single->Message.Role, single->Message.Content.size(),
              single->Message.Thinking.size());
    return std::move(*single);
  }
  std::optional<Error> err;
  if (!single) err = single.error();
  LogDebugf("Failed to parse as single JSON (error: {})", err);
  return std::nullopt;
}

}  // namespace

// Folds a non-streaming chat answer: one JSON object, or JSON lines whose
// contents and thinking texts are joined.
Result<ChatResponse> parseChatBody(const std::string& body) {
  logRawChatBody(body);
  const auto lines = splitLines(body);
  LogDebugf("Split response into {} total lines", lines.size());
  const size_t nonEmpty = countNonEmpty(lines);
  LogDebugf("Response has {} non-empty lines", nonEmpty);

  int valid = 0;
  if (nonEmpty <= 1) {
    if (auto report = serverError<ChatResponse>(body, DecodeChatResponse)) {
      return std::unexpected(*report);
    }
    if (auto single = singleChat(body)) return std::move(*single);
  } else {
    LogDebugf("Detected streaming format ({} non-empty lines), parsing as streaming...", nonEmpty);
    auto folded = foldLines(lines, kChatFolding);
    if (folded.err) return std::unexpected(*folded.err);
    valid = folded.valid;
    const ChatResponse& combined = folded.combined;
    LogDebugf(
        "Parsed {} valid chunks, hasValidResponse: {}, content length: {}, thinking length: {}",
        valid, folded.found, combined.Message.Content.size(), combined.Message.Thinking.size());
    if (folded.found && hasText(combined)) {
      LogDebugf(
          "Ollama parsed streaming response - Role: {}, Content length: {}, Thinking length: {}",
          combined.Message.Role, combined.Message.Content.size(), combined.Message.Thinking.size());
      return std::move(folded.combined);
    }
  }
  return std::unexpected(
      Errorf("failed to parse response: no valid content found (parsed: {} chunks, raw: {})", valid,
             head(body, 200)));
}

// Folds a non-streaming generate answer; the "response" texts are joined. One
// JSON object is taken whatever its text.
Result<CompletionResponse> parseGenerateBody(const std::string& body) {
  LogDebugf("Read {} bytes from Ollama generate response", body.size());
  const auto lines = splitLines(body);
  LogDebugf("Split generate response into {} total lines", lines.size());
  const size_t nonEmpty = countNonEmpty(lines);
  LogDebugf("Generate response has {} non-empty lines", nonEmpty);

  int valid = 0;
  if (nonEmpty <= 1) {
    auto single = DecodeCompletionResponse(body);
    if (single && !single->Error.empty()) return std::unexpected(Error(single->Error));
    if (single) {
      if (base::LogEnabled(base::LogLevel::kDebug)) {
        LogDebugf("Ollama parsed generate response - Response length: {}, Response: {}",
                  single->Response.size(), base::Quote(single->Response));
      }
      return std::move(*single);
    }
    LogDebugf("Failed to parse as single JSON (error: {})", single.error());
  } else {
    LogDebugf("Detected streaming format ({} non-empty lines), parsing as streaming...", nonEmpty);
    auto folded = foldLines(lines, kGenerateFolding);
    if (folded.err) return std::unexpected(*folded.err);
    valid = folded.valid;
    const CompletionResponse& combined = folded.combined;
    LogDebugf("Parsed {} valid generate chunks, hasValidResponse: {}, response length: {}", valid,
              folded.found, combined.Response.size());
    if (folded.found && !combined.Response.empty()) {
      if (base::LogEnabled(base::LogLevel::kDebug)) {
        LogDebugf("Ollama parsed streaming generate response - Response length: {}, Response: {}",
                  combined.Response.size(), base::Quote(combined.Response));
      }
      return std::move(folded.combined);
    }
  }
  return std::unexpected(Errorf(
      "failed to parse generate response: no valid content found (parsed: {} chunks, raw: {})",
      valid, head(body, 200)));
}

namespace {

// The vectors of an embed answer: the number lists of "embeddings" (other
// elements dropped, empty vectors too), else "embedding" as one vector.
Result<EmbeddingResponse> parseEmbeddings(const std::string& body) {
  auto value = base::ParseJSON(body);
  if (!value) return std::unexpected(Errorf("failed to decode response: {}", value.error()));
  if (!value->is_object() && !value->is_null()) {
    return std::unexpected(
        Errorf("failed to decode response: {}",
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
    return std::unexpected(Errorf("no embeddings found in response: {}", body));
  }
  return result;
}

// ---- answers read as they arrive ------------------------------------------------

// Reads newline-delimited JSON as it arrives and puts each decoded line on
// `out`, until the line whose "done" is true or the end of the body. A line
// that is the server's error report ends the reading with that report, after
// the lines before it; a body that ends without a single decodable line is a
// failure too, not an empty answer.
template <class Record>
Result<void> readLines(const ContextPtr& ctx, httpclient::StreamedResponse& answer, size_t maxLine,
                       Result<Record> (*decode)(std::string_view),
                       const base::SinkPtr<Record>& out) {
  // Waits for room, but not past the end of the context: a consumer that
  // stopped taking lines must not hold the reader forever.
  const auto deliver = [&](Record record) -> Result<void> {
    if (out->Send(std::move(record), ctx)) return base::Ok();
    if (auto err = ctx->Err()) return std::unexpected(*err);
    return std::unexpected(Error("failed to deliver response: channel closed"));
  };
  bool decodedAny = false;
  std::optional<std::string> firstBadLine;
  // A decoded line: delivered, or the server's report returned as the failure.
  const auto take = [&](Record record) -> Result<void> {
    decodedAny = true;
    if (!record.Error.empty()) return std::unexpected(Error(std::move(record.Error)));
    return deliver(std::move(record));
  };

  common::LineReader lines(ctx, answer, "failed to read response", maxLine);
  for (;;) {
    auto next = lines.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    const std::string_view line = base::TrimSpace(**next);
    if (line.empty()) continue;
    auto record = decode(line);
    if (!record) {
      LogDebugf("Failed to decode chunk: {}, line: {}", record.error(), line);
      if (!firstBadLine) firstBadLine = std::string(head(line, kExcerptSize));
      continue;
    }
    const bool done = record->Done;
    if (auto r = take(std::move(*record)); !r) return r;
    if (done) return base::Ok();
  }
  // A last line without a line feed still counts; if it does not decode, it
  // is dropped without a word.
  if (const std::string_view rest = base::TrimSpace(lines.Unterminated()); !rest.empty()) {
    auto record = decode(rest);
    if (record) return take(std::move(*record));
    if (!firstBadLine) firstBadLine = std::string(head(rest, kExcerptSize));
  }
  if (decodedAny) return base::Ok();
  if (firstBadLine) {
    return std::unexpected(Errorf("{} (first line: {})", kNoAnswerLine, *firstBadLine));
  }
  return std::unexpected(Error(std::string(kNoAnswerLine)));
}

}  // namespace

Client::Client(std::string baseURL, std::string apiKey, base::Duration timeout,
               base::Duration listBound, common::Bounds bounds)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      listBound_(timeout > base::Duration::zero() ? base::Duration::zero() : listBound),
      bounds_(bounds),
      httpClient_(httpclient::ClientOptions{.Timeout = timeout, .DisableKeepAlives = true}) {}

std::shared_ptr<Client> NewClient(const config::OllamaConfig& cfg) {
  const base::Duration listBound =
      cfg.ListTimeout > base::Duration::zero() ? cfg.ListTimeout : kModelListBound;
  return std::make_shared<Client>(cfg.URL, cfg.APIKey, cfg.Timeout, listBound);
}

void Client::setAuthHeader(httpclient::Headers& header) const {
  if (!apiKey_.empty()) header.emplace_back("Authorization", "Bearer " + apiKey_);
}

common::Call Client::call(const Operation& op, std::optional<std::string> body) const {
  common::Call c{.method = std::string(op.method),
                 .url = fmt::format("{}{}", baseURL_, op.path),
                 .sendFailure = op.sendFailure,
                 .refused = common::FailedWithStatus(std::string(op.name)),
                 .bounds = bounds_};
  if (body) c.header.emplace_back("Content-Type", "application/json");
  setAuthHeader(c.header);
  c.body = std::move(body);
  return c;
}

Result<ChatResponse> Client::Chat(const ContextPtr& ctx, ChatRequest request) const {
  auto body = marshaled(MarshalChatRequest(request));
  request = {};
  if (!body) return std::unexpected(body.error());
  common::Call c = call(kChat, std::move(*body));
  c.logName = "Ollama Chat";
  auto text = common::Fetch(httpClient_, base::OrBackground(ctx), std::move(c), kReadBodyFailure);
  if (!text) return std::unexpected(text.error());
  return parseChatBody(*text);
}

Result<void> Client::ChatStream(const ContextPtr& ctx_, ChatRequest request,
                                const base::SinkPtr<ChatResponse>& out) const {
  const ContextPtr& ctx = base::OrBackground(ctx_);
  request.Stream = true;
  auto body = marshaled(MarshalChatRequest(request));
  request = {};
  if (!body) return std::unexpected(body.error());
  common::Call c = call(kChat, std::move(*body));
  c.logName = "Ollama ChatStream";
  auto answer = common::Open(httpClient_, ctx, std::move(c));
  if (!answer) return std::unexpected(answer.error());
  return readLines<ChatResponse>(ctx, **answer, bounds_.line, DecodeChatResponse, out);
}

Result<CompletionResponse> Client::Generate(const ContextPtr& ctx,
                                            CompletionRequest request) const {
  auto body = marshaled(MarshalCompletionRequest(request));
  request = {};
  if (!body) return std::unexpected(body.error());
  auto text = common::Fetch(httpClient_, base::OrBackground(ctx), call(kGenerate, std::move(*body)),
                            kReadBodyFailure);
  if (!text) return std::unexpected(text.error());
  return parseGenerateBody(*text);
}

Result<void> Client::GenerateStream(const ContextPtr& ctx_, CompletionRequest request,
                                    const base::SinkPtr<CompletionResponse>& out) const {
  const ContextPtr& ctx = base::OrBackground(ctx_);
  request.Stream = true;
  auto body = marshaled(MarshalCompletionRequest(request));
  request = {};
  if (!body) return std::unexpected(body.error());
  auto answer = common::Open(httpClient_, ctx, call(kGenerate, std::move(*body)));
  if (!answer) return std::unexpected(answer.error());
  return readLines<CompletionResponse>(ctx, **answer, bounds_.line, DecodeCompletionResponse, out);
}

Result<EmbeddingResponse> Client::Embeddings(const ContextPtr& ctx,
                                             EmbeddingRequest request) const {
  auto body = marshaled(MarshalEmbeddingRequest(request));
  request = {};
  if (!body) return std::unexpected(body.error());
  auto text = common::Fetch(httpClient_, base::OrBackground(ctx), call(kEmbed, std::move(*body)),
                            kReadBodyFailure);
  if (!text) return std::unexpected(text.error());
  return parseEmbeddings(*text);
}

Result<std::vector<Model>> Client::ListModelsContext(const ContextPtr& ctx_) const {
  ContextPtr ctx = base::OrBackground(ctx_);
  base::CancelFunc cancel = [] {};
  if (listBound_ > base::Duration::zero())
    std::tie(ctx, cancel) = base::WithTimeout(ctx, listBound_);
  auto text = common::Fetch(httpClient_, ctx, call(kTags), "failed to decode response");
  cancel();
  if (!text) return std::unexpected(text.error());
  if (base::TrimSpace(*text).empty()) {
    // What a stream decoder reports for a body without any value.
    return std::unexpected(Errorf("failed to decode response: {}", Error::EOFError()));
  }
  auto list = DecodeModelsListResponse(*text);
  if (!list) return std::unexpected(Errorf("failed to decode response: {}", list.error()));
  return std::move(list->Models);
}

Result<std::vector<Model>> Client::ListModels() const {
  return ListModelsContext(base::Context::Background());
}

Result<void> Client::PullModelContext(const ContextPtr& ctx_, const std::string& model) const {
  const ContextPtr& ctx = base::OrBackground(ctx_);
  auto body = marshaled(base::MarshalJSON(JSON{{"name", model}}));
  if (!body) return std::unexpected(body.error());
  auto answer = common::Open(httpClient_, ctx, call(kPull, std::move(*body)));
  if (!answer) return std::unexpected(answer.error());
  // The server pulls only while someone reads its progress report, so the
  // report is read to its end: the model is there once it says "success".
  common::LineReader lines(ctx, **answer, "failed to read response", bounds_.line);
  std::string status;
  for (;;) {
    auto next = lines.Next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    auto progress = decodePullProgress(**next);
    if (!progress) continue;
    if (!progress->error.empty()) return std::unexpected(Error(std::move(progress->error)));
    if (progress->status == kPullSucceeded) return base::Ok();
    if (!progress->status.empty() && progress->status != status) {
      status = std::move(progress->status);
      LogDebugf("Pulling model {}: {}", model, status);
    }
  }
  if (auto progress = decodePullProgress(std::string(lines.Unterminated()))) {
    if (!progress->error.empty()) return std::unexpected(Error(std::move(progress->error)));
    if (progress->status == kPullSucceeded) return base::Ok();
  }
  return std::unexpected(
      Errorf("pull ended without success (last status: {})", base::Quote(status)));
}

Result<void> Client::PullModel(const std::string& model) const {
  return PullModelContext(base::Context::Background(), model);
}

}  // namespace vantor::providers::ollama
