#include "support/fake_ollama.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vantor::testing {
namespace {

using OJSON = nlohmann::ordered_json;

constexpr const char* kCreatedAt = "2024-05-01T12:00:00.000000000Z";
constexpr int64_t kModelSize = 4661224676;  // larger than 32 bits on purpose
constexpr auto kStallLimit = std::chrono::seconds(30);

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string dump(const OJSON& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string errorBody(const std::string& message) { return dump(OJSON{{"error", message}}); }

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// "Echo: hello world" -> "Echo:", " hello", " world".
std::vector<std::string> echoPieces(const std::string& text) {
  std::vector<std::string> pieces = {"Echo:"};
  for (auto& w : words(text)) pieces.push_back(" " + w);
  return pieces;
}

std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

void addCounts(OJSON& line, int64_t promptCount, int64_t evalCount) {
  line["total_duration"] = 1234567;
  line["load_duration"] = 1000;
  line["prompt_eval_count"] = promptCount;
  line["prompt_eval_duration"] = 2000;
  line["eval_count"] = evalCount;
  line["eval_duration"] = 3000;
}

}  // namespace

// How one answer is written.
struct FakeOllama::Plan {
  enum class End { kComplete, kCut, kStall };

  int Status = 200;
  std::string ContentType = "application/json; charset=utf-8";
  std::vector<std::string> Pieces;
  bool InLines = false;  // pieces written one at a time, chunked
  End Ending = End::kComplete;
  bool StallBeforeAnswer = false;  // no status, no headers

  static Plan Error(int status, const std::string& message) {
    Plan p;
    p.Status = status;
    p.Pieces = {errorBody(message)};
    return p;
  }
};

std::optional<std::string> FakeOllama::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (equalFold(key, name)) return value;
  }
  return std::nullopt;
}

FakeOllama::FakeOllama() : server_(std::make_unique<httplib::Server>()) {
  // Stalled and gated answers each hold a worker; leave room for many.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_->set_keep_alive_timeout(1);
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Request recorded;
    recorded.Method = req.method;
    recorded.Path = req.path;
    recorded.Body = req.body;
    recorded.RemotePort = req.remote_port;
    for (const auto& [name, value] : req.headers) recorded.Headers.emplace_back(name, value);
    {
      std::lock_guard lock(mu_);
      requests_.push_back(recorded);
    }

    auto plan = std::make_shared<Plan>(planFor(recorded));
    if (plan->StallBeforeAnswer) {
      stall();
      // Drop the connection: a provider that fails at once.
      res.set_content_provider(1, "text/plain",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = plan->Status;
    if (!plan->InLines) {
      const std::string& body = plan->Pieces.empty() ? std::string() : plan->Pieces.front();
      if (plan->Ending == Plan::End::kComplete) {
        countLine();
        res.set_content(body, plan->ContentType);
        return;
      }
      // Cut half way: the declared length is never reached.
      res.set_content_provider(body.size(), plan->ContentType,
                               [this, body](size_t, size_t, httplib::DataSink& sink) {
                                 sink.write(body.data(), body.size() / 2);
                                 paceBeforePiece();
                                 return false;
                               });
      return;
    }
    res.set_chunked_content_provider(plan->ContentType,
                                     [this, plan](size_t, httplib::DataSink& sink) {
                                       for (size_t i = 0; i < plan->Pieces.size(); ++i) {
                                         if (i > 0 && !paceBeforePiece()) return false;
                                         const std::string& piece = plan->Pieces[i];
                                         countLine();
                                         if (!sink.write(piece.data(), piece.size())) return false;
                                       }
                                       switch (plan->Ending) {
                                         case Plan::End::kComplete:
                                           sink.done();
                                           return true;
                                         case Plan::End::kStall:
                                           stall();
                                           return false;
                                         case Plan::End::kCut:
                                           paceBeforePiece();
                                           return false;
                                       }
                                       return false;
                                     });
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);

  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Ollama: cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

FakeOllama::~FakeOllama() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->stop();
  thread_.join();
}

std::string FakeOllama::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOllama::AddModel(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& m : models_) {
    if (m == name) return;
  }
  models_.push_back(name);
}

std::vector<std::string> FakeOllama::Models() const {
  std::lock_guard lock(mu_);
  return models_;
}

void FakeOllama::SetReply(const std::string& model, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[model] = std::move(reply);
}

void FakeOllama::SetForm(Form form) {
  std::lock_guard lock(mu_);
  form_ = form;
}

void FakeOllama::SetFailure(const std::string& model, Failure failure) {
  std::lock_guard lock(mu_);
  failures_[model] = failure;
}

void FakeOllama::FailNext(const std::string& path, Failure failure) {
  std::lock_guard lock(mu_);
  next_failures_[path] = failure;
}

void FakeOllama::SetRawAnswer(const std::string& path, int status,
                              std::vector<std::string> pieces) {
  std::lock_guard lock(mu_);
  raw_answers_[path] = RawAnswer{status, std::move(pieces)};
}

void FakeOllama::SetLinePause(base::Duration pause) {
  std::lock_guard lock(mu_);
  pause_ = pause;
}

void FakeOllama::GateLines(bool gated) {
  {
    std::lock_guard lock(mu_);
    gated_ = gated;
  }
  changed_.notify_all();
}

void FakeOllama::Advance(size_t n) {
  {
    std::lock_guard lock(mu_);
    permits_ += n;
  }
  changed_.notify_all();
}

void FakeOllama::Unstall() {
  {
    std::lock_guard lock(mu_);
    ++stall_epoch_;
  }
  changed_.notify_all();
}

size_t FakeOllama::LinesWritten() const {
  std::lock_guard lock(mu_);
  return lines_written_;
}

bool FakeOllama::WaitLinesWritten(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return lines_written_ >= n; });
}

void FakeOllama::countLine() {
  {
    std::lock_guard lock(mu_);
    ++lines_written_;
  }
  changed_.notify_all();
}

std::vector<FakeOllama::Request> FakeOllama::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<double> FakeOllama::EmbeddingFor(std::string_view text) {
  uint64_t h = 14695981039346656037ULL;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  std::vector<double> v;
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<double>((h >> (16 * i)) & 0xffff) / 65536.0);
  return v;
}

bool FakeOllama::paceBeforePiece() {
  std::unique_lock lock(mu_);
  if (pause_ > base::Duration::zero()) {
    changed_.wait_for(lock, pause_, [this] { return stopping_; });
  }
  changed_.wait(lock, [this] { return stopping_ || !gated_ || permits_ > 0; });
  if (stopping_) return false;
  if (gated_) --permits_;
  return true;
}

void FakeOllama::stall() {
  std::unique_lock lock(mu_);
  const uint64_t epoch = stall_epoch_;
  changed_.wait_for(lock, kStallLimit, [&] { return stopping_ || stall_epoch_ != epoch; });
}

FakeOllama::Plan FakeOllama::planFor(const Request& request) {
  Failure failure = Failure::kNone;
  {
    std::lock_guard lock(mu_);
    if (auto it = next_failures_.find(request.Path); it != next_failures_.end()) {
      failure = it->second;
      next_failures_.erase(it);
    } else if (auto raw = raw_answers_.find(request.Path); raw != raw_answers_.end()) {
      Plan p;
      p.Status = raw->second.Status;
      p.Pieces = raw->second.Pieces;
      p.InLines = p.Pieces.size() > 1;
      return p;
    }
  }
  if (request.Path == "/api/chat") return planChatOrGenerate(request, true, failure);
  if (request.Path == "/api/generate") return planChatOrGenerate(request, false, failure);
  if (request.Path == "/api/embed") return planEmbed(request, failure);
  if (request.Path == "/api/pull") return planPull(request, failure);
  if (request.Path == "/api/tags" && request.Method == "GET") return planTags(failure);
  if (request.Path == "/" && request.Method == "GET") {
    Plan p;
    p.ContentType = "text/plain; charset=utf-8";
    p.Pieces = {"Ollama is running"};
    return p;
  }
  Plan p;
  p.Status = 404;
  p.ContentType = "text/plain";
  p.Pieces = {"404 page not found"};
  return p;
}

namespace {

// Failure shapes of an answer in one piece.
void applyToObject(FakeOllama::Failure failure, std::string& body, bool& cut, bool& stall) {
  switch (failure) {
    case FakeOllama::Failure::kBadLine:
      body = "this is not json";
      break;
    case FakeOllama::Failure::kCut:
      cut = true;
      break;
    case FakeOllama::Failure::kStall:
      stall = true;
      break;
    default:
      break;
  }
}

}  // namespace

FakeOllama::Plan FakeOllama::planChatOrGenerate(const Request& request, bool chat,
                                                Failure failure) {
  auto body = OJSON::parse(request.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("model") ||
      !body["model"].is_string()) {
    return Plan::Error(400, "invalid request body");
  }
  const std::string model = body["model"].get<std::string>();

  Reply reply;
  Form form;
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (failure == Failure::kNone) {
      if (auto it = failures_.find(model); it != failures_.end()) failure = it->second;
    }
    for (const auto& m : models_) installed = installed || m == model;
    if (auto it = replies_.find(model); it != replies_.end()) reply = it->second;
    form = form_;
  }
  if (failure == Failure::kNotFound || !installed) {
    return Plan::Error(404, "model \"" + model + "\" not found, try pulling it first");
  }

  // The input: the last message (chat) or the prompt (generate).
  std::string input;
  int64_t inputWords = 0;
  if (chat) {
    if (body.contains("messages") && body["messages"].is_array()) {
      for (const auto& m : body["messages"]) {
        if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
        input = m["content"].get<std::string>();
        inputWords += static_cast<int64_t>(words(input).size());
      }
    }
  } else if (body.contains("prompt") && body["prompt"].is_string()) {
    input = body["prompt"].get<std::string>();
    inputWords = static_cast<int64_t>(words(input).size());
  }
  if (reply.Content.empty() && reply.Thinking.empty()) reply.Content = echoPieces(input);
  const bool think =
      !(body.contains("think") && body["think"].is_boolean() && !body["think"].get<bool>());
  if (!chat || !think) reply.Thinking.clear();
  const int64_t promptCount = reply.PromptEvalCount.value_or(inputWords);
  const int64_t evalCount =
      reply.EvalCount.value_or(static_cast<int64_t>(reply.Content.size() + reply.Thinking.size()));

  bool lines = true;
  if (form == Form::kObject) {
    lines = false;
  } else if (form == Form::kAsRequested) {
    lines =
        !(body.contains("stream") && body["stream"].is_boolean() && !body["stream"].get<bool>());
  }

  const auto piece = [&](const std::string& thinking, const std::string& content, bool done) {
    OJSON line;
    line["model"] = model;
    line["created_at"] = kCreatedAt;
    if (chat) {
      OJSON message{{"role", "assistant"}, {"content", content}};
      if (!thinking.empty()) message["thinking"] = thinking;
      line["message"] = message;
    } else {
      line["response"] = content;
    }
    line["done"] = done;
    if (done) {
      line["done_reason"] = "stop";
      if (!chat) line["context"] = {1, 2, 3};
      addCounts(line, promptCount, evalCount);
    }
    return line;
  };

  Plan plan;
  if (!lines) {
    OJSON object = piece(join(reply.Thinking), join(reply.Content), true);
    if (failure == Failure::kNoDone) object["done"] = false;
    std::string text = dump(object);
    bool cut = false;
    applyToObject(failure, text, cut, plan.StallBeforeAnswer);
    plan.Pieces = {text};
    if (cut) plan.Ending = Plan::End::kCut;
    return plan;
  }

  plan.InLines = true;
  plan.ContentType = "application/x-ndjson";
  for (const auto& t : reply.Thinking) plan.Pieces.push_back(dump(piece(t, "", false)) + "\n");
  for (const auto& c : reply.Content) plan.Pieces.push_back(dump(piece("", c, false)) + "\n");
  if (failure != Failure::kNoDone) plan.Pieces.push_back(dump(piece("", "", true)) + "\n");
  switch (failure) {
    case Failure::kBadLine:
      plan.Pieces.insert(plan.Pieces.begin() + 1, "this is not json\n");
      break;
    case Failure::kCut:
      plan.Pieces.resize(1);
      plan.Ending = Plan::End::kCut;
      break;
    case Failure::kStall:
      plan.Pieces.resize(1);
      plan.Ending = Plan::End::kStall;
      break;
    default:
      break;
  }
  return plan;
}

FakeOllama::Plan FakeOllama::planEmbed(const Request& request, Failure failure) {
  auto body = OJSON::parse(request.Body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("model") ||
      !body["model"].is_string()) {
    return Plan::Error(400, "invalid request body");
  }
  const std::string model = body["model"].get<std::string>();
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (failure == Failure::kNone) {
      if (auto it = failures_.find(model); it != failures_.end()) failure = it->second;
    }
    for (const auto& m : models_) installed = installed || m == model;
  }
  if (failure == Failure::kNotFound || !installed) {
    return Plan::Error(404, "model \"" + model + "\" not found, try pulling it first");
  }

  std::vector<std::string> inputs;
  const OJSON input = body.value("input", OJSON());
  if (input.is_string()) {
    inputs.push_back(input.get<std::string>());
  } else if (input.is_array()) {
    for (const auto& item : input) {
      if (!item.is_string()) return Plan::Error(400, "invalid input type");
      inputs.push_back(item.get<std::string>());
    }
  } else {
    return Plan::Error(400, "invalid input type");
  }
  OJSON vectors = OJSON::array();
  for (const auto& text : inputs) vectors.push_back(EmbeddingFor(text));
  OJSON answer{{"model", model},
               {"embeddings", vectors},
               {"total_duration", 1234567},
               {"load_duration", 1000},
               {"prompt_eval_count", inputs.size()}};

  Plan plan;
  std::string text = dump(answer);
  bool cut = false;
  applyToObject(failure, text, cut, plan.StallBeforeAnswer);
  plan.Pieces = {text};
  if (cut) plan.Ending = Plan::End::kCut;
  return plan;
}

FakeOllama::Plan FakeOllama::planPull(const Request& request, Failure failure) {
  auto body = OJSON::parse(request.Body, nullptr, false);
  std::string model;
  if (body.is_object()) {
    for (const char* key : {"model", "name"}) {
      if (body.contains(key) && body[key].is_string()) {
        model = body[key].get<std::string>();
        break;
      }
    }
  }
  if (model.empty()) return Plan::Error(400, "model is required");
  {
    std::lock_guard lock(mu_);
    if (failure == Failure::kNone) {
      if (auto it = failures_.find(model); it != failures_.end()) failure = it->second;
    }
  }
  if (failure == Failure::kNotFound) {
    return Plan::Error(404, "pull model manifest: file does not exist");
  }
  AddModel(model);

  Plan plan;
  plan.InLines = true;
  plan.ContentType = "application/x-ndjson";
  plan.Pieces = {dump(OJSON{{"status", "pulling manifest"}}) + "\n",
                 dump(OJSON{{"status", "success"}}) + "\n"};
  switch (failure) {
    case Failure::kBadLine:
      plan.Pieces.insert(plan.Pieces.begin() + 1, "this is not json\n");
      break;
    case Failure::kNoDone:
      plan.Pieces.pop_back();
      break;
    case Failure::kCut:
      plan.Pieces.resize(1);
      plan.Ending = Plan::End::kCut;
      break;
    case Failure::kStall:
      plan.Pieces.resize(1);
      plan.Ending = Plan::End::kStall;
      break;
    default:
      break;
  }
  return plan;
}

FakeOllama::Plan FakeOllama::planTags(Failure failure) {
  if (failure == Failure::kNotFound) return Plan::Error(404, "not found");
  OJSON list = OJSON::array();
  for (const auto& name : Models()) {
    list.push_back(OJSON{{"name", name},
                         {"model", name},
                         {"modified_at", "2024-05-01T12:00:00Z"},
                         {"size", kModelSize},
                         {"digest", "sha256:0123456789abcdef"}});
  }
  Plan plan;
  std::string text = dump(OJSON{{"models", list}});
  bool cut = false;
  applyToObject(failure, text, cut, plan.StallBeforeAnswer);
  plan.Pieces = {text};
  if (cut) plan.Ending = Plan::End::kCut;
  return plan;
}

}  // namespace vantor::testing
