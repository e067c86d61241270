// vantor-model-sim: a model-server simulator on 127.0.0.1 (see --help).

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "modelsim/simulator.h"

namespace {

using vantor::modelsim::Options;

// Kept in step with `kFlags`, `apply` and the defaults by hand. The defaults for the port and the
// models are set in main; the others come from `Options` itself.
constexpr const char* kUsage = R"(Usage: vantor-model-sim [flags]

A model server for trying out and measuring the node without a GPU. It listens
on 127.0.0.1 only and speaks, on one port, Ollama's native API (/api/tags,
/api/pull, /api/chat, /api/generate, /api/embed, /), the OpenAI-compatible API
(/v1/models, /v1/chat/completions with and without SSE streaming, /tokenize,
/v1/tokenize) and Zelvo's native API (/chat, /chat/stream, also under a
/<model> prefix). Answers are made up but deterministic: the same request
always gets the same text.

Flags (each can also be set by the environment variable shown; a flag wins):
  --port N            MODELSIM_PORT           port; 0 picks a free one (default 11434)
  --models A,B,...    MODELSIM_MODELS         models Ollama's API has installed
                                              (default sim-1b,sim-8b)
  --ttft DURATION     MODELSIM_TTFT           time to first token, e.g. 200ms (default 0s)
  --tps N             MODELSIM_TPS            tokens per second; 0: no delay (default 0)
  --tokens N          MODELSIM_TOKENS         answer length in tokens when the request
                                              sets no limit (default 32)
  --max-model-len N   MODELSIM_MAX_MODEL_LEN  what the tokenizer reports (default 8192)
  --embed-size N      MODELSIM_EMBED_SIZE     numbers per embedding vector (default 16)
  --threads N         MODELSIM_THREADS        connection threads; each open connection
                                              holds one (default 128)
  --stamp-log FILE    MODELSIM_STAMP_LOG      write one JSON line per streamed answer
                                              with each token's write time (off by default)
  --fail-rate P       MODELSIM_FAIL_RATE      share of answers (0 to 1) failed at random:
                                              500, cut, stall, a line that is not JSON or
                                              an error report, alike (default 0)
  --seed N            MODELSIM_SEED           seed of those draws (default 1)
  --verbose           MODELSIM_VERBOSE=1      log one line per request to stderr
  -h, --help          this text

Failures on request: a model whose name contains
  fail-500    answers status 500          fail-404    answers status 404
  fail-cut    drops the connection after the first token
  fail-stall  stalls after the first token until the client goes away
  fail-error  reports an error inside a status-200 answer
Zelvo's requests name no model; use a path prefix: /sim-fail-cut/chat/stream.

When ready it prints "listening on http://127.0.0.1:PORT" on standard output.
SIGINT or SIGTERM stops it (exit status 0). See tools/modelsim/README.md.
)";

// One setting, reachable both as a command-line flag and as an environment variable. With
// `takesValue` false the bare flag means "1", though "=value" is still accepted.
struct Flag {
  std::string_view name;
  const char* env;
  bool takesValue;
};

// Every name here needs a branch in `apply`, which ignores a name it does not know and reports no
// error for it.
constexpr Flag kFlags[] = {
    {"--port", "MODELSIM_PORT", true},
    {"--models", "MODELSIM_MODELS", true},
    {"--ttft", "MODELSIM_TTFT", true},
    {"--tps", "MODELSIM_TPS", true},
    {"--tokens", "MODELSIM_TOKENS", true},
    {"--max-model-len", "MODELSIM_MAX_MODEL_LEN", true},
    {"--embed-size", "MODELSIM_EMBED_SIZE", true},
    {"--threads", "MODELSIM_THREADS", true},
    {"--stamp-log", "MODELSIM_STAMP_LOG", true},
    {"--fail-rate", "MODELSIM_FAIL_RATE", true},
    {"--seed", "MODELSIM_SEED", true},
    {"--verbose", "MODELSIM_VERBOSE", false},
};

// Parses a whole decimal number within [min, max], both ends included. Empty text, trailing
// characters and overflow give nullopt: "80" passes, "80x" does not.
std::optional<long long> parseInt(const std::string& text, long long min, long long max) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  // strtoll reports overflow only through errno and never resets it, so an old value would look
  // like a failure.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

// Splits at commas, trims spaces and tabs and drops empty items: "a, b,,c " gives a, b and c.
// Empty text gives an empty list.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` allows one last pass when the text ends in a comma; that pass finds an empty item, which
  // is dropped. Since `start` then moves past the size, the loop ends.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    const auto first = item.find_first_not_of(" \t");
    const auto last = item.find_last_not_of(" \t");
    if (first != std::string::npos) out.push_back(item.substr(first, last - first + 1));
    start = comma + 1;
  }
  return out;
}

// Applies one setting; an error text when the value is not acceptable.
std::optional<std::string> apply(Options& o, std::string_view flag, const std::string& v) {
  const auto bad = [&] { return std::string(flag) + ": invalid value \"" + v + "\""; };
  if (flag == "--port") {
    auto n = parseInt(v, 0, 65535);
    if (!n) return bad();
    o.Port = static_cast<int>(*n);
  } else if (flag == "--models") {
    // Replaces the whole list, so the models named here do not add to the default ones.
    o.Models = splitList(v);
  } else if (flag == "--ttft") {
    auto d = vantor::base::ParseDuration(v);
    if (!d || *d < vantor::base::Duration::zero()) return bad();
    o.TimeToFirstToken = *d;
  } else if (flag == "--tps") {
    char* end = nullptr;
    const double tps = std::strtod(v.c_str(), &end);
    // Written as !(tps >= 0) so that NaN, which fails every comparison, is refused too. The upper
    // bound also keeps out infinity.
    if (v.empty() || *end != '\0' || !(tps >= 0) || tps > 1e9) return bad();
    o.TokensPerSecond = tps;
  } else if (flag == "--tokens") {
    auto n = parseInt(v, 0, 100000);
    if (!n) return bad();
    o.AnswerTokens = static_cast<size_t>(*n);
  } else if (flag == "--max-model-len") {
    auto n = parseInt(v, 1, 1LL << 40);
    if (!n) return bad();
    o.MaxModelLen = *n;
  } else if (flag == "--embed-size") {
    auto n = parseInt(v, 1, 65536);
    if (!n) return bad();
    o.EmbeddingSize = static_cast<size_t>(*n);
  } else if (flag == "--threads") {
    auto n = parseInt(v, 1, 10000);
    if (!n) return bad();
    o.Threads = static_cast<size_t>(*n);
  } else if (flag == "--stamp-log") {
    o.StampLog = v;
  } else if (flag == "--fail-rate") {
    char* end = nullptr;
    const double rate = std::strtod(v.c_str(), &end);
    // The negated range test refuses NaN as well as values outside 0 to 1.
    if (v.empty() || *end != '\0' || !(rate >= 0 && rate <= 1)) return bad();
    o.FailRate = rate;
  } else if (flag == "--seed") {
    // Parsed as a signed number, so the upper half of the unsigned 64-bit range is not accepted;
    // what passes converts unchanged.
    auto n = parseInt(v, 0, std::numeric_limits<long long>::max());
    if (!n) return bad();
    o.Seed = static_cast<uint64_t>(*n);
  } else if (flag == "--verbose") {
    // The bare flag arrives as "1". The off values let --verbose=0 override an environment that
    // switched logging on, and an empty variable counts as off.
    if (v == "1" || v == "true") {
      o.Verbose = true;
    } else if (v == "0" || v == "false" || v.empty()) {
      o.Verbose = false;
    } else {
      return bad();
    }
  }
  return std::nullopt;
}

}  // namespace

// Exit status 0 means help or a normal stop, 1 a failed start and 2 a bad setting.
int main(int argc, char** argv) {
  Options options;
  options.Port = 11434;
  options.Models = {"sim-1b", "sim-8b"};

  // The environment is applied before the command line, so a flag overwrites its variable. A
  // variable that is set but empty still counts as a value, which the numeric settings refuse.
  for (const auto& f : kFlags) {
    if (const char* value = std::getenv(f.env); value != nullptr) {
      if (auto err = apply(options, f.name, value)) {
        std::cerr << "vantor-model-sim: " << f.env << ": " << *err << "\n";
        return 2;
      }
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    std::string value;
    bool hasValue = false;
    // Only the first '=' splits, so a value may itself contain one. `hasValue` tells "--models="
    // (an empty value) from "--models" (the value follows).
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
      arg = arg.substr(0, eq);
      hasValue = true;
    }
    const Flag* flag = nullptr;
    for (const auto& f : kFlags) {
      if (f.name == arg) flag = &f;
    }
    if (flag == nullptr) {
      std::cerr << "vantor-model-sim: unknown flag " << argv[i] << " (see --help)\n";
      return 2;
    }
    // A flag without a value never takes the next argument: in "--verbose 0" the 0 is read as a
    // flag of its own and refused.
    if (!flag->takesValue) {
      if (!hasValue) value = "1";
    } else if (!hasValue) {
      if (i + 1 >= argc) {
        std::cerr << "vantor-model-sim: " << arg << " needs a value\n";
        return 2;
      }
      // Takes the next argument whatever it looks like and moves `i` on, so the loop does not read
      // it again as a flag.
      value = argv[++i];
    }
    if (auto err = apply(options, flag->name, value)) {
      std::cerr << "vantor-model-sim: " << *err << "\n";
      return 2;
    }
  }

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask and leaves them alone.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  vantor::modelsim::Simulator sim(options);
  // A failed start ends the program before the ready line, so a script waiting for that line never
  // sees it.
  if (auto started = sim.Start(); !started) {
    std::cerr << "vantor-model-sim: " << started.error().Message() << "\n";
    return 1;
  }
  // std::endl flushes, so a program reading this through a pipe gets the line at once.
  std::cout << "listening on " << sim.BaseURL() << std::endl;

  int signal = 0;
  // A stop signal that came in since the mask was set is still pending, so this returns at once
  // and the signal is not lost.
  sigwait(&stopSignals, &signal);
  sim.Stop();
  return 0;
}
