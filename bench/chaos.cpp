// vantor-chaos: the node under faults on loopback. The real node, the
// development engine and a model simulator that fails a share of its answers
// (500s, cut streams, stalls past the node's time-outs, lines that are not
// JSON, error reports) run as processes; chats, completions and embeddings,
// streamed and not, on every back-end the simulator plays, go through the
// engine's front door without pause, and the engine is killed with SIGKILL at
// a random moment of every round and started again on the same ports.
//
//   vantor-chaos [--restarts N] [--batch N] [--seed N] [--keep-logs]
//
// After every restart the node must register again, and a round without a
// kill must be answered in full. Every request ends in one of four ways:
//   answered        a complete answer
//   reported        the node's error result (the simulator's failure, worded
//                   by the node), as status 502 or an error event
//   engine killed   cut off with the engine that held it: that engine's state
//                   died with it, so no node could answer it
//   lost            anything else: no answer while the engine lived
// It prints the counts, the reasons of the reported and lost ones, and the
// node's threads, open files and RSS at the start and the end; it exits 1 when
// a request was lost or a restart was not survived.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/driver.h"
#include "bench/measure.h"
#include "bench/process.h"

#ifndef VANTOR_BENCH_NODE
#error "vantor-chaos needs the paths of the node, engine and simulator programs"
#endif

namespace vantor::bench {
namespace {

using JSON = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kToken = "chaos-token";
constexpr const char* kNodeName = "chaos node";
constexpr auto kStartTimeout = 30s;
// How long the node may take to register with a restarted engine: its
// reconnection back-off included.
constexpr auto kReregisterTimeout = 90s;
// The node's bound on every back-end exchange, so that stalls end.
constexpr const char* kBackendTimeout = "3s";

struct Options {
  int restarts = 100;
  int batch = 96;
  int inFlight = 64;
  int workers = 64;
  double failRate = 0.1;
  unsigned seed = 1;
  bool keepLogs = false;
};

std::atomic<bool> gStop{false};
void onSignal(int) {
  gInterrupted = true;
  gStop = true;
}

enum class Outcome { kAnswered, kReported, kEngineKilled, kLost };

struct Tally {
  int sent = 0, answered = 0, reported = 0, killed = 0, lost = 0;
  std::vector<double> seconds;            // of every request of the rounds without a kill
  std::map<std::string, double> slowest;  // by kind of request, of those rounds
  std::map<std::string, int> reportedWhy, lostWhy;
};

// A reason with its numbers and identifiers folded, so that alike reasons count
// together.
std::string fold(std::string text) {
  static const std::regex ids("[0-9a-f]{8}-[0-9a-f-]{27}|[0-9]+");
  text = std::regex_replace(text, ids, "#");
  if (text.size() > 110) text = text.substr(0, 110) + "...";
  return text;
}

// The error message of an error body or event, or empty.
std::string errorText(const std::string& text) {
  const auto at = text.find("{\"error\"");
  if (at == std::string::npos) return {};
  auto end = text.find('\n', at);
  auto parsed =
      JSON::parse(text.substr(at, end == std::string::npos ? end : end - at), nullptr, false);
  if (parsed.is_discarded()) return text.substr(at, 120);
  const auto& e = parsed["error"];
  if (e.is_object() && e.contains("message") && e["message"].is_string()) {
    return e["message"].get<std::string>();
  }
  return e.dump();
}

std::pair<Outcome, std::string> judge(const Exchange& x, bool engineKilled) {
  const bool streamed = x.stream.has_value();
  if (!x.error.empty()) {
    if (engineKilled) return {Outcome::kEngineKilled, x.error};
    return {Outcome::kLost, "transport: " + x.error};
  }
  if (x.status == 200) {
    const std::string err = errorText(streamed ? x.bodyTail : x.bodyHead);
    if (!err.empty()) return {Outcome::kReported, err};
    if (!streamed) return {Outcome::kAnswered, ""};
    if (x.bodyTail.find("data: [DONE]") != std::string::npos) return {Outcome::kAnswered, ""};
    if (engineKilled) return {Outcome::kEngineKilled, "stream cut with the engine"};
    return {Outcome::kLost, "stream ended without [DONE] or an error"};
  }
  if (x.status == 502) return {Outcome::kReported, errorText(x.bodyHead)};
  if (engineKilled && (x.status == 503 || x.status == 0)) {
    return {Outcome::kEngineKilled, "status " + std::to_string(x.status)};
  }
  return {Outcome::kLost, "status " + std::to_string(x.status) + ": " + errorText(x.bodyHead)};
}

// What the node holds at one moment: threads by name, open files by kind.
struct Holdings {
  int threads = 0;
  int files = 0;
  double rssMB = 0;
  double anonMB = 0;
  std::map<std::string, int> threadNames;
  std::map<std::string, int> fileKinds;  // socket, pipe, anon_inode:[eventfd], a path
};

Holdings HoldingsOf(const Child& node) {
  Holdings h;
  const ProcSample sample = node.Sample();
  h.rssMB = sample.rssKB / 1024.0;
  h.anonMB = sample.anonRssKB / 1024.0;
  const std::string proc = "/proc/" + std::to_string(node.Pid());
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::ifstream in(it->path() / "comm");
    std::string name;
    std::getline(in, name);
    ++h.threadNames[name];
  }
  for (std::filesystem::directory_iterator it(proc + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code linkError;
    std::string target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (const size_t colon = target.find(":[");
        colon != std::string::npos && !target.starts_with("anon_inode")) {
      target.resize(colon);  // socket:[123] -> socket, pipe:[45] -> pipe
    }
    ++h.fileKinds[linkError ? std::string("?") : target];
  }
  for (const auto& [name, n] : h.threadNames) h.threads += n;
  for (const auto& [kind, n] : h.fileKinds) h.files += n;
  return h;
}

class Chaos {
 public:
  Chaos(const Options& o, const std::string& dir)
      : o_(o), dir_(dir), procs_(dir), env_(InheritedEnv()), random_(o.seed) {}

  void Start() {
    Child& sim = procs_.Spawn("sim",
                              {VANTOR_BENCH_SIM, "--port", "0", "--models", "chaos-llm", "--tokens",
                               "24", "--tps", "400", "--threads", "512", "--fail-rate",
                               std::to_string(o_.failRate), "--seed", std::to_string(o_.seed)},
                              env_);
    simURL_ = After(sim.WaitForLine(sim.OutPath(), "listening on", kStartTimeout), "listening on ");
    startEngine("127.0.0.1:0", "127.0.0.1:0");

    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        std::string("AUTH_TOKEN=") + kToken,
        "TASK_ENGINE_GRPC_ADDR=" + grpcAddr_,
        std::string("CLIENT_NAME=") + kNodeName,
        "PARALLEL_WORKERS=" + std::to_string(o_.workers),
        "OLLAMA_URL=" + simURL_,
        std::string("OLLAMA_TIMEOUT=") + kBackendTimeout,
        "VLLM_URL=" + simURL_,
        "VLLM_MODELS=chaos-vllm",
        std::string("VLLM_TIMEOUT=") + kBackendTimeout,
        "PROVIDER_DEEPINFRA_API_KEY=chaos-key",
        "PROVIDER_DEEPINFRA_BASE_URL=" + simURL_,
        "PROVIDER_DEEPINFRA_MODELS=chaos-provider",
        std::string("PROVIDER_DEEPINFRA_TIMEOUT=") + kBackendTimeout,
        "OPENROUTER_API_KEY=chaos-openrouter-key",
        "OPENROUTER_BASE_URL=" + simURL_ + "/api/v1",
        std::string("OPENROUTER_TIMEOUT=") + kBackendTimeout,
        "ZELVO_URL=" + simURL_,
        "ZELVO_MODELS=chaos-zelvo",
        std::string("ZELVO_TIMEOUT=") + kBackendTimeout,
        // OpenRouter's models are listed by no server the node asks.
        "AVAILABLE_MODELS=chaos-llm,chaos/openrouter",
    };
    // The allocator's settings reach the node, so that their effect on its
    // memory under chaos can be compared.
    for (const char* name : {"MALLOC_ARENA_MAX", "GLIBC_TUNABLES"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    node_ = &procs_.Spawn("node", {VANTOR_BENCH_NODE}, env);
    if (!awaitRegistration()) throw std::runtime_error("the node did not register");
    // One round first, so that the start figures hold the node at work (its
    // worker threads started), not idle.
    auto warm = batch(0);
    Run(warm, o_.inFlight);
    trend_.emplace_back(0, HoldingsOf(*node_));
  }

  // One round with a kill at a random moment and a restart, then one round
  // without: the node must have registered again and answer all of it.
  void Cycle(int i) {
    fmt::print(stderr, "vantor-chaos: restart {} of {}\n", i, o_.restarts);
    auto xs = batch(i * 2);
    std::thread load([&] { Run(xs, o_.inFlight); });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1500)(random_)));
    engine_->Kill();
    load.join();
    tally(xs, true);
    startEngine(grpcAddr_, httpAddr_);
    if (awaitRegistration()) ++survived_;

    auto clean = batch(i * 2 + 1);
    Run(clean, o_.inFlight);
    tally(clean, false);
    // A sample after every tenth of the run shows whether what the node
    // holds settles or keeps growing.
    if (i == o_.restarts || i % std::max(1, o_.restarts / 10) == 0) {
      trend_.emplace_back(i, HoldingsOf(*node_));
    }
  }

  int Report() {
    const Holdings& first = trend_.front().second;
    const Holdings& last = trend_.back().second;
    fmt::print("\n| figure | value |\n|---|---|\n");
    fmt::print("| engine restarts survived (node registered again) | {} of {} |\n", survived_,
               o_.restarts);
    fmt::print("| requests sent | {} |\n", t_.sent);
    fmt::print("| answered | {} |\n", t_.answered);
    fmt::print("| failed, reported by the node | {} |\n", t_.reported);
    fmt::print("| cut off by an engine kill | {} |\n", t_.killed);
    fmt::print("| lost | {} |\n", t_.lost);
    fmt::print(
        "| request time p50 / p99 / max (s), rounds without a kill | {:.3f} / {:.3f} / {:.3f} |\n",
        Percentile(t_.seconds, 50), Percentile(t_.seconds, 99),
        t_.seconds.empty() ? 0.0 : *std::max_element(t_.seconds.begin(), t_.seconds.end()));
    fmt::print("| node threads, start -> end | {} -> {} |\n", first.threads, last.threads);
    fmt::print("| node open files, start -> end | {} -> {} |\n", first.files, last.files);
    fmt::print("| node RSS (MB), start -> end | {:.1f} -> {:.1f} |\n", first.rssMB, last.rssMB);
    fmt::print("\nwhat the node holds, after the warm-up (restart 0) and as the run goes on:\n");
    fmt::print("| after restart | threads | open files | RSS (MB) | anonymous RSS (MB) |\n");
    fmt::print("|---|---|---|---|---|\n");
    for (const auto& [at, h] : trend_) {
      fmt::print("| {} | {} | {} | {:.1f} | {:.1f} |\n", at, h.threads, h.files, h.rssMB, h.anonMB);
    }
    const auto compare = [](const char* title, const std::map<std::string, int>& a,
                            const std::map<std::string, int>& b) {
      std::map<std::string, std::pair<int, int>> both;
      for (const auto& [k, n] : a) both[k].first = n;
      for (const auto& [k, n] : b) both[k].second = n;
      fmt::print("\n{}, start -> end:\n", title);
      for (const auto& [k, n] : both) {
        fmt::print("  {:<32} {:4} -> {:4}\n", k, n.first, n.second);
      }
    };
    compare("node threads by name", first.threadNames, last.threadNames);
    compare("node open files by kind", first.fileKinds, last.fileKinds);
    const auto reasons = [](const char* title, const std::map<std::string, int>& why) {
      if (why.empty()) return;
      fmt::print("\n{}:\n", title);
      std::vector<std::pair<int, std::string>> sorted;
      for (const auto& [text, n] : why) sorted.emplace_back(n, text);
      std::sort(sorted.rbegin(), sorted.rend());
      for (const auto& [n, text] : sorted) fmt::print("  {:5}  {}\n", n, text);
    };
    fmt::print("\nslowest request of each kind, rounds without a kill:\n");
    for (const auto& [kind, secs] : t_.slowest) fmt::print("  {:7.3f} s  {}\n", secs, kind);
    reasons("reported by the node, by reason", t_.reportedWhy);
    reasons("lost, by reason", t_.lostWhy);
    const bool ok = t_.lost == 0 && survived_ == o_.restarts;
    fmt::print("\n{}\n",
               ok ? "chaos: no request lost, every restart survived" : "chaos: FAILED (see above)");
    return ok ? 0 : 1;
  }

  void StopAll() { procs_.StopAll(); }

 private:
  void startEngine(const std::string& grpc, const std::string& http) {
    // A killed engine's ports may take a moment to be free again.
    for (int attempt = 0;; ++attempt) {
      Child& e = procs_.Spawn("engine-" + std::to_string(++engines_),
                              {VANTOR_BENCH_ENGINE, "--grpc", grpc, "--http", http, "--auth-token",
                               kToken, "--http-threads", "512"},
                              env_);
      try {
        const std::string line = e.WaitForLine(e.OutPath(), "listening", kStartTimeout);
        engine_ = &e;
        grpcAddr_ = After(line, "grpc=");
        httpAddr_ = After(line, "http=");
        return;
      } catch (const std::runtime_error&) {
        e.Kill();
        if (attempt >= 20 || gInterrupted) throw;
        std::this_thread::sleep_for(250ms);
      }
    }
  }

  bool awaitRegistration() {
    try {
      engine_->WaitForLine(
          engine_->ErrPath(), std::string(kNodeName) + " registered",
          std::chrono::duration_cast<std::chrono::milliseconds>(kReregisterTimeout));
      return true;
    } catch (const std::runtime_error& e) {
      fmt::print(stderr, "vantor-chaos: the node did not register again: {}\n", e.what());
      return false;
    }
  }

  // A mix of every kind of request on every back-end.
  std::vector<Exchange> batch(int round) {
    struct Kind {
      const char* path;
      const char* model;
      bool chat, stream;
    };
    static constexpr Kind kKinds[] = {
        {"/v1/chat/completions", "chaos-llm", true, false},
        {"/v1/chat/completions", "chaos-llm", true, true},
        {"/v1/completions", "chaos-llm", false, false},
        {"/v1/completions", "chaos-llm", false, true},
        {"/v1/embeddings", "chaos-llm", false, false},
        {"/v1/chat/completions", "chaos-vllm", true, false},
        {"/v1/chat/completions", "chaos-vllm", true, true},
        {"/v1/chat/completions", "chaos-provider", true, false},
        {"/v1/chat/completions", "chaos-provider", true, true},
        {"/v1/chat/completions", "chaos/openrouter", true, false},
        {"/v1/chat/completions", "chaos/openrouter", true, true},
        {"/v1/chat/completions", "chaos-zelvo", true, false},
        {"/v1/chat/completions", "chaos-zelvo", true, true},
    };
    std::vector<Exchange> xs(static_cast<size_t>(o_.batch));
    for (size_t i = 0; i < xs.size(); ++i) {
      const Kind& k = kKinds[(i + static_cast<size_t>(round)) % std::size(kKinds)];
      const std::string text = "chaos " + std::to_string(round) + "." + std::to_string(i);
      JSON body = {{"model", k.model}};
      if (k.chat) {
        body["messages"] = JSON::array({{{"role", "user"}, {"content", text}}});
      } else if (std::string(k.path) == "/v1/embeddings") {
        body["input"] = text;
      } else {
        body["prompt"] = text;
      }
      if (k.stream) body["stream"] = true;
      xs[i].url = "http://" + httpAddr_ + k.path;
      xs[i].body = body.dump();
      if (k.stream) xs[i].stream = StreamFormat::kSSE;
    }
    return xs;
  }

  void tally(const std::vector<Exchange>& xs, bool engineKilled) {
    for (const Exchange& x : xs) {
      ++t_.sent;
      if (!engineKilled) {
        t_.seconds.push_back(x.Seconds());
        auto model = JSON::parse(x.body)["model"].get<std::string>();
        const std::string kind =
            x.url.substr(x.url.rfind("/v1/")) + " " + model + (x.stream ? " streamed" : "");
        t_.slowest[kind] = std::max(t_.slowest[kind], x.Seconds());
      }
      const auto [outcome, why] = judge(x, engineKilled);
      switch (outcome) {
        case Outcome::kAnswered:
          ++t_.answered;
          break;
        case Outcome::kReported:
          ++t_.reported;
          ++t_.reportedWhy[fold(why)];
          break;
        case Outcome::kEngineKilled:
          ++t_.killed;
          break;
        case Outcome::kLost:
          ++t_.lost;
          ++t_.lostWhy[fold(why) + (engineKilled ? " (round with a kill)" : "")];
          break;
      }
    }
  }

  const Options& o_;
  const std::string dir_;
  Processes procs_;
  const std::vector<std::string> env_;
  std::mt19937 random_;
  std::string simURL_, grpcAddr_, httpAddr_;
  Child* engine_ = nullptr;
  Child* node_ = nullptr;
  int engines_ = 0;
  int survived_ = 0;
  std::vector<std::pair<int, Holdings>> trend_;
  Tally t_;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--keep-logs") {
      o.keepLogs = true;
      continue;
    }
    if (flag == "-h" || flag == "--help" || i + 1 >= argc) {
      fmt::print(stderr,
                 "usage: vantor-chaos [--restarts N] [--batch N] [--seed N] [--keep-logs]\n");
      std::exit(flag == "-h" || flag == "--help" ? 0 : 2);
    }
    const long n = std::strtol(argv[++i], nullptr, 10);
    if (n < 1) {
      fmt::print(stderr, "vantor-chaos: bad value for {}\n", flag);
      std::exit(2);
    }
    if (flag == "--restarts") {
      o.restarts = static_cast<int>(n);
    } else if (flag == "--batch") {
      o.batch = static_cast<int>(n);
    } else if (flag == "--seed") {
      o.seed = static_cast<unsigned>(n);
    } else {
      fmt::print(stderr, "vantor-chaos: unknown flag {}\n", flag);
      std::exit(2);
    }
  }
  return o;
}

}  // namespace
}  // namespace vantor::bench

int main(int argc, char** argv) {
  using namespace vantor::bench;
  const Options options = parseOptions(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  char dirTemplate[] = "/tmp/vantor-chaos-XXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::perror("vantor-chaos: mkdtemp");
    return 1;
  }
  const std::string dir = dirTemplate;
  int rc = 1;
  try {
    Chaos chaos(options, dir);
    chaos.Start();
    for (int i = 1; i <= options.restarts && !gStop; ++i) chaos.Cycle(i);
    rc = chaos.Report();
    chaos.StopAll();
  } catch (const std::exception& e) {
    fmt::print(stderr, "vantor-chaos: {}\n", e.what());
    rc = 1;
  }
  if (options.keepLogs || rc != 0) {
    fmt::print(stderr, "vantor-chaos: logs in {}\n", dir);
  } else {
    std::filesystem::remove_all(dir);
  }
  return rc;
}
