#include "modelsim/simulator.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "base/log.h"
#include "modelsim/ollama_api.h"
#include "modelsim/openai_api.h"
#include "modelsim/zelvo_api.h"

namespace vantor::modelsim {
namespace {

using OJSON = nlohmann::ordered_json;

// Longest answer a request's own limit can ask for.
constexpr int64_t kMaxAnswerTokens = 100000;
// Connections kept alive serve this many requests before they are closed.
constexpr size_t kKeepAliveMaxCount = 100000;
// An idle kept-alive connection is closed after this long.
constexpr time_t kKeepAliveSeconds = 5;

// Interruption is permanent: after Interrupt, current and later sleeps return false at once, even
// when their deadline has passed.
class SteadyClock : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  bool SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    // The wait returns the predicate's value, so reaching the deadline undisturbed gives true
    // after the negation.
    return !cv_.wait_until(lock, deadline, [this] { return interrupted_; });
  }
  void Interrupt() override {
    {
      // Setting the flag under the lock keeps a sleeper from missing the notification between its
      // test of the flag and its wait.
      std::lock_guard lock(mu_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Ports are converted to host byte order; a socket of another family, such as a Unix socket, gives
// -1.
int portOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// Calls `fn(fd, localPort, peerPort)` for each TCP socket of this process (a
// listening socket has peer port -1) until it returns true.
template <class Fn>
void forEachSocket(Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself has
    // open.
    if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    // Fails for descriptors that are not sockets, which is how files and pipes are sorted out.
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &localLen) != 0) {
      continue;
    }
    const int peerPort =
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0
            ? portOf(peer)
            : -1;
    if (fn(static_cast<int>(fd), portOf(local), peerPort)) break;
  }
  closedir(dir);
}

// The descriptor of this process's TCP connection between the two ports, or -1.
int findSocket(const Connection& c) {
  int found = -1;
  forEachSocket([&](int fd, int localPort, int peerPort) {
    // The order of the ports matters: when the client runs in this process too, its end of the
    // connection has them swapped and is not taken for the server's.
    if (localPort != c.LocalPort || peerPort != c.RemotePort) return false;
    found = fd;
    return true;
  });
  return found;
}

// A Zelvo path: "/chat", "/chat/stream", or either after "/<model>". Sets the
// model ("zelvo" without a prefix) and whether the answer is streamed.
bool zelvoPath(const std::string& path, std::string& model, bool& stream) {
  // "/my-model/chat/stream" gives the model "my-model" and streaming; "/chat" gives "zelvo" and no
  // streaming. The view is cut down in place and copied into the model at the end.
  std::string_view p = path;
  stream = p.ends_with("/chat/stream");
  if (stream) {
    p.remove_suffix(std::string_view("/chat/stream").size());
  } else if (p.ends_with("/chat")) {
    p.remove_suffix(std::string_view("/chat").size());
  } else {
    return false;
  }
  if (p.starts_with("/")) p.remove_prefix(1);
  if (p == "api") return false;  // Ollama's /api/chat
  model = p.empty() ? "zelvo" : std::string(p);
  return true;
}

}  // namespace

std::shared_ptr<Clock> NewSteadyClock() { return std::make_shared<SteadyClock>(); }

// The first match in this order wins, so a name holding both "fail-cut" and "fail-500" gives a
// server error. kBadLine has no name here and comes from a draw alone.
Failure FailureNamed(std::string_view model) {
  if (model.find("fail-500") != std::string_view::npos) return Failure::kServerError;
  if (model.find("fail-404") != std::string_view::npos) return Failure::kNotFound;
  if (model.find("fail-cut") != std::string_view::npos) return Failure::kCut;
  if (model.find("fail-stall") != std::string_view::npos) return Failure::kStall;
  if (model.find("fail-error") != std::string_view::npos) return Failure::kErrorLine;
  return Failure::kNone;
}

// Holds the server, its settings and all state shared between requests. It is also the Backend
// that ollama::Respond calls back for models, replies and failures.
struct Simulator::Impl : public ollama::Backend {
  class Pace;

  explicit Impl(Options o) : options(std::move(o)) {
    clock = options.PaceClock ? options.PaceClock : NewSteadyClock();
    if (options.TokensPerSecond > 0) {
      // 50 tokens per second give an interval of 20 ms. A rate of zero or less leaves the interval
      // at zero, so all tokens are due at the same moment.
      interval = std::chrono::duration_cast<base::Duration>(
          std::chrono::duration<double>(1.0 / options.TokensPerSecond));
    }
    paced = options.TimeToFirstToken > base::Duration::zero() || interval > base::Duration::zero();
    models = options.Models;
  }

  // ---- Ollama's state ----
  Failure FailureFor(const std::string& path, const std::string& model) override {
    // Listing and pulling models do not fail and make no draw, so they leave the sequence of draws
    // unchanged.
    if (path == "/api/pull" || path == "/api/tags") return Failure::kNone;
    return failureFor(model);
  }

  // The failure a model's name asks for, else one drawn at the failure rate.
  Failure failureFor(std::string_view model) {
    const Failure named = FailureNamed(model);
    // A failure asked for by name, or a rate of zero or less, returns without touching the
    // generator. Draws therefore lists just the requests left to chance.
    if (named != Failure::kNone || options.FailRate <= 0) return named;
    static constexpr Failure kDrawn[] = {Failure::kServerError, Failure::kCut, Failure::kStall,
                                         Failure::kBadLine, Failure::kErrorLine};
    // One lock covers the generator and the list, so the recorded order is the order in which the
    // values were drawn.
    std::lock_guard lock(randomMu);
    Failure drawn = Failure::kNone;
    if (std::uniform_real_distribution<double>(0, 1)(random) < options.FailRate) {
      drawn = kDrawn[std::uniform_int_distribution<size_t>(0, std::size(kDrawn) - 1)(random)];
    }
    // Requests that came out without a failure are recorded too, as kNone.
    draws.push_back(drawn);
    return drawn;
  }
  bool Installed(const std::string& model) override {
    std::lock_guard lock(mu);
    for (const auto& m : models) {
      if (m == model) return true;
    }
    return false;
  }
  std::vector<std::string> Models() override {
    std::lock_guard lock(mu);
    return models;
  }
  void Install(const std::string& model) override {
    std::lock_guard lock(mu);
    // Searching and adding under one lock keeps two simultaneous pulls of a model from listing it
    // twice.
    if (std::find(models.begin(), models.end(), model) == models.end()) models.push_back(model);
  }
  ollama::Reply ReplyFor(const ollama::GenerationRequest& request) override {
    Generated g = generate(request.Model, request.Transcript, request.Input, request.NumPredict,
                           request.Think);
    // The two counts stay unset, so the defaults described at Reply apply.
    return ollama::Reply{.Thinking = std::move(g.Thinking),
                         .Content = std::move(g.Content),
                         .DoneReason = g.Truncated ? "length" : "stop"};
  }
  bool InLines(const ollama::GenerationRequest& request) override {
    return request.Stream.value_or(true);
  }
  std::vector<double> EmbeddingFor(const std::string& text) override {
    // The namespace is needed: without it the name would find this member, which hides the free
    // function.
    return modelsim::EmbeddingFor(text, options.EmbeddingSize);
  }

  // Makes the text for all the interfaces. The seed joins the model and the whole transcript, so
  // earlier messages take part in it and not just the last one.
  Generated generate(const std::string& model, const std::string& transcript,
                     const std::string& input, std::optional<int64_t> limit, bool think) const {
    Generated g;
    size_t n = options.AnswerTokens;
    if (limit) {
      // A limit sets the length instead of capping it: with AnswerTokens at 50, a limit of 200
      // asks for 200 tokens. It also marks the answer as truncated, and 500000 is brought down to
      // 100000.
      n = static_cast<size_t>(std::min(*limit, kMaxAnswerTokens));
      g.Truncated = true;
    }
    const std::string seed = model + "\n" + transcript;
    // A model reasons when its name holds "think" and the request has not turned it off. Reasoning
    // gets a quarter of the length but at least one token: 40 gives 10 and 3 gives 1.
    if (think && model.find("think") != std::string::npos) {
      g.Thinking = AnswerTokens("think\n" + seed, input, std::max<size_t>(1, n / 4));
    }
    g.Content = AnswerTokens(seed, input, n);
    return g;
  }

  // ---- serving ----
  void handle(const httplib::Request& req, httplib::Response& res);
  Answer respond(const httplib::Request& req);
  void stall(const Connection& connection);
  void logStamps(const std::string& path, const Answer& answer, int64_t startMicros,
                 const std::vector<int64_t>& stamps);

  Options options;
  std::shared_ptr<Clock> clock;
  base::Duration interval{0};
  // False when neither a first-token time nor a rate is set; the clock is then not asked while
  // answering.
  bool paced = false;

  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool started = false;
  std::atomic<bool> stopping{false};
  int wakeFd = -1;  // readable once stopping
  // The first socket the server sets up, noted so that Start can raise its backlog; the server
  // owns and closes it.
  int listenFd = -1;

  // Guards models and stalls; changed is notified after each change of stalls.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> models;
  size_t stalls = 0;

  std::mutex logMu;
  // Null unless a stamp log was asked for; handle takes this as the sign to record times.
  std::FILE* log = nullptr;

  mutable std::mutex randomMu;
  // Uses options.Seed, so options has to stay declared above this member.
  std::mt19937_64 random{options.Seed};
  std::vector<Failure> draws;
};

// The pace of one answer, and the write times of its tokens.
class Simulator::Impl::Pace : public Pacer {
 public:
  // `arrivalMicros`: when the request arrived, on the wall clock (0: nothing
  // is logged).
  Pace(Impl& sim, std::shared_ptr<const Answer> answer, std::string path, TimePoint start,
       int64_t arrivalMicros)
      : sim_(sim), answer_(std::move(answer)), path_(std::move(path)), start_(start) {
    // Answers in one object keep the zero start, which turns off both stamping and logging for
    // them.
    if (answer_->Streamed) startMicros_ = arrivalMicros;
  }
  ~Pace() override {
    // Written on destruction, so an answer that ended early is logged too, with the stamps it had
    // reached.
    if (startMicros_ != 0) sim_.logStamps(path_, *answer_, startMicros_, stamps_);
  }

  bool BeforePiece(size_t index) override {
    if (sim_.stopping.load(std::memory_order_relaxed)) return false;
    // Pieces from Tokens onward, such as a closing chunk, follow the last token without a delay.
    if (!sim_.paced || index >= answer_->Tokens) return true;
    // The deadline counts from the request's start and not from the previous piece, so slow writes
    // do not add up. With 200 ms to the first token and an interval of 20 ms, piece 5 is due at
    // 300 ms.
    return sim_.clock->SleepUntil(start_ + sim_.options.TimeToFirstToken +
                                  static_cast<int64_t>(index) * sim_.interval);
  }
  void Writing(size_t index, std::string&) override {
    if (startMicros_ != 0 && index < answer_->Tokens) stamps_.push_back(nowMicros());
  }
  void Stall(const Connection& connection) override { sim_.stall(connection); }

 private:
  Impl& sim_;
  std::shared_ptr<const Answer> answer_;
  std::string path_;
  TimePoint start_;
  int64_t startMicros_ = 0;
  std::vector<int64_t> stamps_;
};

Answer Simulator::Impl::respond(const httplib::Request& req) {
  const std::string& path = req.path;
  const bool post = req.method == "POST";
  // The interfaces are tried in turn, and a request that none of the earlier ones takes goes to
  // ollama::Respond at the end.
  if (post && openai::IsChatPath(path)) {
    auto request = openai::ParseChatRequest(req.body);
    if (!request) return openai::Error(400, "invalid request body", "BadRequestError");
    Generated g = generate(request->Model, request->Transcript, request->Input, request->MaxTokens,
                           request->Think);
    g.PromptTokens = request->PromptTokens;
    char id[40];
    // The id has 13 characters and 16 hex digits, so it fits the buffer and leaves toolCallID the
    // eight characters it needs.
    std::snprintf(
        id, sizeof id, "chatcmpl-sim-%016llx",
        static_cast<unsigned long long>(Hash(request->Model + "\n" + request->Transcript)));
    return openai::ChatAnswer(*request, g, failureFor(request->Model), id, std::time(nullptr));
  }
  if (req.method == "GET" && path == "/v1/models") return openai::ModelsAnswer(Models());
  if (post && (path == "/tokenize" || path == "/v1/tokenize")) {
    const auto model = openai::TokenizeModel(req.body);
    if (!model) return openai::Error(400, "invalid request body", "BadRequestError");
    // Uses the name alone, so counting tokens makes no draw and does not shift the failures of
    // later chat requests.
    return openai::TokenizeAnswer(req.body, options.MaxModelLen, FailureNamed(*model));
  }
  std::string model;
  bool stream = false;
  if (post && zelvoPath(path, model, stream)) {
    auto request = zelvo::ParseChatRequest(req.body);
    if (!request) return Answer::Error(400, "prompt is required");
    const std::string transcript = request->SystemPrompt + "\n" + request->Prompt;
    Generated g =
        generate(model, transcript, request->Prompt, request->MaxNewTokens, request->Think);
    g.PromptTokens = CountTokens(request->SystemPrompt) + CountTokens(request->Prompt);
    return zelvo::ChatAnswer(model, *request, g, stream, failureFor(model));
  }
  // This object goes along as the backend, and as no failure is passed, its FailureFor decides.
  return ollama::Respond(*this, req.method, path, req.body);
}

void Simulator::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Taken before the answer is built, so the time spent on generating counts toward the
  // first-token delay.
  const TimePoint start = paced ? clock->Now() : TimePoint();
  const int64_t arrivalMicros = log != nullptr ? nowMicros() : 0;
  // Shared because Serve and the Pace both hold it, and the Pace still reads it in its destructor.
  auto answer = std::make_shared<const Answer>(respond(req));
  // Errors, answers without tokens and those that stall before answering skip this wait. With 10
  // tokens, 200 ms to the first and 20 ms between them, one object is written at 380 ms.
  if (paced && !answer->Streamed && !answer->StallBeforeAnswer && answer->Tokens > 0 &&
      answer->Status == 200) {
    // One object: written when its last token would have been.
    const auto last = static_cast<int64_t>(answer->Tokens) - 1;
    // False means that Stop interrupted the clock, so the prepared answer is dropped for a 503.
    if (!clock->SleepUntil(start + options.TimeToFirstToken + last * interval)) {
      res.status = 503;
      res.set_content(R"({"error":"server is stopping"})", "application/json");
      return;
    }
  }
  auto pace = std::make_shared<Pace>(*this, answer, req.path, start, arrivalMicros);
  Serve(req, res, std::move(answer), std::move(pace));
}

// Blocks the calling thread until the client hangs up or the simulator stops, and is counted in
// stalls meanwhile.
void Simulator::Impl::stall(const Connection& connection) {
  {
    std::lock_guard lock(mu);
    ++stalls;
  }
  changed.notify_all();
  // The connection is known by its ports alone, so its descriptor is looked up. POLLRDHUP reports
  // that the client has closed its sending side, without any data being read.
  pollfd fds[2] = {{wakeFd, POLLIN, 0}, {findSocket(connection), POLLRDHUP, 0}};
  // Without a descriptor for the connection, only stopping can end the wait.
  const nfds_t count = fds[1].fd >= 0 ? 2 : 1;
  while (!stopping.load()) {
    const int n = poll(fds, count, -1);
    // A signal that interrupts poll is no reason to end the stall.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents != 0 || (count == 2 && fds[1].revents != 0)) break;
  }
  {
    std::lock_guard lock(mu);
    --stalls;
  }
  changed.notify_all();
}

void Simulator::Impl::logStamps(const std::string& path, const Answer& answer, int64_t startMicros,
                                const std::vector<int64_t>& stamps) {
  // Needs an open log. The Pace calls this with a nonzero start time only, which handle sets just
  // when there is one.
  OJSON line{{"path", path},
             {"model", answer.Model},
             {"input", answer.Input},
             {"start_us", startMicros},
             {"token_us", stamps}};
  // Lengths are cut to the tokens really stamped: an answer of 10 pieces ended after 3 logs 3
  // lengths. Answers with fewer lengths than stamps log what they have.
  std::vector<size_t> lengths(
      answer.ContentEnds.begin(),
      answer.ContentEnds.begin() +
          static_cast<std::ptrdiff_t>(std::min(stamps.size(), answer.ContentEnds.size())));
  line["content_len"] = lengths;
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // The text is ready before the lock is taken; the lock keeps lines from mixing, and the flush
  // makes each one readable while the simulator runs.
  std::lock_guard lock(logMu);
  std::fwrite(text.data(), 1, text.size(), log);
  std::fflush(log);
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

base::Result<void> Simulator::Start() {
  Impl& s = *impl_;
  // Stop leaves stopping set, so a simulator cannot be started again after it, nor started at all
  // once stopped.
  if (s.started || s.stopping) {
    return std::unexpected(base::Errorf("a simulator starts only once"));
  }
  if (!s.options.StampLog.empty()) {
    s.log = std::fopen(s.options.StampLog.c_str(), "w");
    if (s.log == nullptr)
      return std::unexpected(base::Errorf("cannot open {}", s.options.StampLog));
  }
  s.wakeFd = eventfd(0, EFD_CLOEXEC);
  if (s.wakeFd < 0) return std::unexpected(base::Errorf("cannot create an event descriptor"));

  // A connection holds a worker while it is served, stalls included, so this bounds how many are
  // answered at once.
  const size_t threads = std::max<size_t>(1, s.options.Threads);
  s.server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Small pieces leave at once instead of being gathered by the system, which would blur the token
  // timing.
  s.server.set_tcp_nodelay(true);
  s.server.set_keep_alive_max_count(kKeepAliveMaxCount);
  s.server.set_keep_alive_timeout(kKeepAliveSeconds);
  if (s.options.Verbose) {
    s.server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
      base::LogInfof("{} {} {}", req.method, req.path, res.status);
    });
  }
  const auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    s.handle(req, res);
  };
  s.server.Get(".*", handler);
  s.server.Post(".*", handler);

  // httplib listens with a backlog of 5. A client that opens a connection per
  // request (the node's Ollama client does) overflows it under load, and each
  // connection dropped there waits a whole second for its SYN to be sent
  // again, a delay Ollama itself, which listens with the system's maximum,
  // never causes. The listening socket gets that maximum once bound.
  s.server.set_socket_options([&s](int fd) {
    // A callback of one's own replaces the library's, so the default options have to be applied
    // here.
    httplib::default_socket_options(fd);
    if (s.listenFd < 0) s.listenFd = fd;
  });
  if (s.options.Port == 0) {
    s.port = s.server.bind_to_any_port("127.0.0.1");
  } else if (s.server.bind_to_port("127.0.0.1", s.options.Port)) {
    s.port = s.options.Port;
  }
  // Covers both ways of binding: a failed search for a free port gives a negative number, and a
  // failed fixed port leaves zero.
  if (s.port <= 0)
    return std::unexpected(base::Errorf("cannot listen on 127.0.0.1:{}", s.options.Port));
  // A second listen on a socket that already listens changes its backlog and nothing else.
  if (s.listenFd >= 0) ::listen(s.listenFd, SOMAXCONN);
  s.started = true;
  s.thread = std::thread([&s] { s.server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!s.server.is_running()) std::this_thread::yield();
  return base::Ok();
}

void Simulator::Stop() {
  Impl& s = *impl_;
  // The exchange lets just one caller do the shutdown. The flag is set before anything is woken,
  // so a woken thread already sees it.
  if (!s.stopping.exchange(true) && s.started) {
    s.clock->Interrupt();
    // No one reads the counter back, so the descriptor stays readable and one write wakes all
    // stalled threads, including one that starts polling later.
    const uint64_t one = 1;
    if (write(s.wakeFd, &one, sizeof one) < 0) {
      // A counter that cannot take one more is readable already.
    }
    s.server.stop();
    // Wake the threads that wait for a further request on a kept-alive
    // connection; they would otherwise wait out the keep-alive time.
    forEachSocket([&](int fd, int localPort, int peerPort) {
      // The peer port leaves out the listening socket, and the local port keeps to the server's
      // own ends. The sockets are shut down and not closed, as the server still owns the
      // descriptors; returning false goes on to the next.
      if (localPort == s.port && peerPort > 0) shutdown(fd, SHUT_RDWR);
      return false;
    });
    // The server's thread ends after its workers have finished, so no Pace can log and no stall
    // can poll once the log and wakeFd are closed below.
    s.thread.join();
  }
  if (s.log != nullptr) {
    std::fclose(s.log);
    s.log = nullptr;
  }
  if (s.wakeFd >= 0) {
    close(s.wakeFd);
    s.wakeFd = -1;
  }
}

int Simulator::Port() const { return impl_->port; }

std::string Simulator::BaseURL() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> Simulator::Models() const { return impl_->Models(); }

size_t Simulator::Stalls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalls;
}

std::vector<Failure> Simulator::Draws() const {
  std::lock_guard lock(impl_->randomMu);
  return impl_->draws;
}

// Waits for exactly n stalls, so 0 waits until all have ended. Returns false when the timeout
// passes first.
bool Simulator::WaitStalls(size_t n, base::Duration timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalls == n; });
}

}  // namespace vantor::modelsim
