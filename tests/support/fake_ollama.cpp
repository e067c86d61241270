/*
 * Runs an HTTP server inside the test process that records each request and answers it from a raw
 * answer set for its path, or else through the shared modelsim code, which asks Backend for
 * models, replies, form and failures. modelsim::Serve then writes the answer, with LinePacer
 * holding back or counting its pieces. Handlers run on the server's threads while the test calls
 * the setters, so the state they share is kept under mu_; changed_ wakes both held handlers and
 * tests waiting for a line count.
 */
#include "support/fake_ollama.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>

#include "base/strings.h"
#include "modelsim/answer.h"
#include "modelsim/ollama_api.h"
#include "modelsim/text.h"
#include "support/loopback_server.h"

namespace vantor::testing {
namespace {

namespace ollama = modelsim::ollama;

constexpr auto kStallLimit = std::chrono::seconds(30);
constexpr size_t kEmbeddingSize = 4;

modelsim::Failure toServerFailure(FakeOllama::Failure failure) {
  switch (failure) {
    case FakeOllama::Failure::kNone:
      return modelsim::Failure::kNone;
    case FakeOllama::Failure::kNotFound:
      return modelsim::Failure::kNotFound;
    case FakeOllama::Failure::kBadLine:
      return modelsim::Failure::kBadLine;
    case FakeOllama::Failure::kNoDone:
      return modelsim::Failure::kNoDone;
    case FakeOllama::Failure::kCut:
      return modelsim::Failure::kCut;
    case FakeOllama::Failure::kStall:
      return modelsim::Failure::kStall;
  }
  // Reached only by a value outside the enum: the switch has no default, so compilers can warn
  // when a new Failure lacks a mapping.
  return modelsim::Failure::kNone;
}

// "Echo: hello world" -> "Echo:", " hello", " world".
std::vector<std::string> echoPieces(const std::string& text) {
  // The prefix is a piece of its own, so n words give n + 1 pieces and text without words still
  // gives one.
  std::vector<std::string> pieces = {"Echo:"};
  for (auto& w : modelsim::Words(text)) pieces.push_back(" " + w);
  return pieces;
}

}  // namespace

// The fake's state as the shared Ollama server code sees it.
class FakeOllama::Backend : public ollama::Backend {
 public:
  explicit Backend(FakeOllama& fake) : fake_(fake) {}

  // Looks up the lasting per-model failures only; those of FailNext are keyed by path and reach
  // Respond as an argument from the request handler.
  modelsim::Failure FailureFor(const std::string&, const std::string& model) override {
    std::lock_guard lock(fake_.mu_);
    auto it = fake_.failures_.find(model);
    return it == fake_.failures_.end() ? modelsim::Failure::kNone : toServerFailure(it->second);
  }
  bool Installed(const std::string& model) override {
    std::lock_guard lock(fake_.mu_);
    for (const auto& m : fake_.models_) {
      if (m == model) return true;
    }
    return false;
  }
  // Models and Install take no lock here because the fake's own methods lock mu_, which is not
  // recursive.
  std::vector<std::string> Models() override { return fake_.Models(); }
  void Install(const std::string& model) override { fake_.AddModel(model); }
  ollama::Reply ReplyFor(const ollama::GenerationRequest& request) override {
    FakeOllama::Reply reply;
    {
      std::lock_guard lock(fake_.mu_);
      if (auto it = fake_.replies_.find(request.Model); it != fake_.replies_.end()) {
        reply = it->second;
      }
    }
    // The echo steps in only when both lists are empty: a reply with just Thinking keeps its empty
    // Content, and one with just counts echoes under those counts.
    if (reply.Content.empty() && reply.Thinking.empty()) reply.Content = echoPieces(request.Input);
    return ollama::Reply{.Thinking = std::move(reply.Thinking),
                         .Content = std::move(reply.Content),
                         .PromptEvalCount = reply.PromptEvalCount,
                         .EvalCount = reply.EvalCount};
  }
  bool InLines(const ollama::GenerationRequest& request) override {
    Form form;
    {
      std::lock_guard lock(fake_.mu_);
      form = fake_.form_;
    }
    if (form == Form::kObject) return false;
    if (form == Form::kLines) return true;
    return request.Stream.value_or(true);
  }
  std::vector<double> EmbeddingFor(const std::string& text) override {
    return FakeOllama::EmbeddingFor(text);
  }

 private:
  FakeOllama& fake_;
};

// Lines go out at the pace set by SetLinePause and GateLines.
class FakeOllama::LinePacer : public modelsim::Pacer {
 public:
  explicit LinePacer(FakeOllama& fake) : fake_(fake) {}

  // The first piece never waits, so a gated answer of three pieces needs two permits to be written
  // in full.
  bool BeforePiece(size_t index) override { return index == 0 || fake_.paceBeforePiece(); }
  void Writing(size_t, std::string&) override { fake_.countLine(); }
  void Stall(const modelsim::Connection&) override { fake_.stall(); }

 private:
  FakeOllama& fake_;
};

std::optional<std::string> FakeOllama::Request::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return std::nullopt;
}

FakeOllama::FakeOllama()
    : backend_(std::make_unique<Backend>(*this)),
      pacer_(std::make_shared<LinePacer>(*this)),
      server_(std::make_unique<httplib::Server>()) {
  // Stalled and gated answers each hold a worker; leave room for many.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // In seconds. An idle kept-alive connection occupies a worker until this runs out, which would
  // also delay shutdown.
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

    modelsim::Failure failure = modelsim::Failure::kNone;
    std::optional<modelsim::Answer> raw;
    {
      std::lock_guard lock(mu_);
      // Erased as it is taken, so it hits one request only. A raw answer for the same path is
      // passed over this time and serves the next request.
      if (auto it = next_failures_.find(req.path); it != next_failures_.end()) {
        failure = toServerFailure(it->second);
        next_failures_.erase(it);
      } else if (auto r = raw_answers_.find(req.path); r != raw_answers_.end()) {
        raw.emplace();
        raw->Status = r->second.Status;
        raw->Pieces = r->second.Pieces;
        raw->Streamed = raw->Pieces.size() > 1;
      }
    }
    // Built with mu_ released, since Respond calls back into Backend, whose methods lock it.
    auto answer = std::make_shared<const modelsim::Answer>(
        raw ? std::move(*raw)
            : ollama::Respond(*backend_, req.method, req.path, req.body, failure));
    modelsim::Serve(req, res, std::move(answer), pacer_);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);

  port_ = ServeOnLoopback(*server_, thread_);
  if (port_ <= 0) throw std::runtime_error("fake Ollama: cannot listen on 127.0.0.1");
}

// Handlers waiting on changed_ must be woken before the server stops: a gated one waits without a
// time limit, so the join could otherwise hang. Joining here also ends the handlers' use of the
// members before those are destroyed.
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

// One failure is kept per path: a second call before the request arrives replaces the first
// instead of queueing behind it.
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

// Permits add up and outlast the gate's changes: Advance(3) before GateLines(true) lets three
// pieces through once the gate closes.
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
  return modelsim::EmbeddingFor(text, kEmbeddingSize);
}

bool FakeOllama::paceBeforePiece() {
  std::unique_lock lock(mu_);
  if (pause_ > base::Duration::zero()) {
    // Only stopping_ ends the pause early; the notifications sent by Advance or countLine wake
    // this wait but do not shorten it.
    changed_.wait_for(lock, pause_, [this] { return stopping_; });
  }
  changed_.wait(lock, [this] { return stopping_ || !gated_ || permits_ > 0; });
  if (stopping_) return false;
  // Taken under the same lock as the check above, so two answers cannot spend one permit. With the
  // gate open permits_ may be 0, and decrementing it would wrap around.
  if (gated_) --permits_;
  return true;
}

void FakeOllama::stall() {
  std::unique_lock lock(mu_);
  // Comparing epochs ends the stalls in progress without affecting later ones: a stall that starts
  // at epoch 2 ends when Unstall makes it 3, while one starting after that remembers 3 and waits
  // for the next change.
  const uint64_t epoch = stall_epoch_;
  changed_.wait_for(lock, kStallLimit, [&] { return stopping_ || stall_epoch_ != epoch; });
}

}  // namespace vantor::testing
