// vantor-dev-engine: a development task engine for running a node locally.
//
// Workers connect over gRPC (the TaskEngine service) or the REST endpoints;
// people send OpenAI-shaped requests to the HTTP front door. When both
// listeners are up, one line "listening grpc=HOST:PORT http=HOST:PORT" goes to
// standard output. SIGINT or SIGTERM stop it (exit status 0) after a summary on
// standard error.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"
#include "base/log.h"
#include "devengine/dev_engine.h"

namespace {

using vantor::devengine::Settings;

// Printed to standard output for --help and to standard error after an unknown flag or a missing
// value. The defaults quoted here are only text, so a changed default in Settings has to be
// repeated here, and a new flag needs both a line here and a branch in parseFlags.
constexpr std::string_view kUsage = R"(usage: vantor-dev-engine [flags]

  --grpc HOST:PORT          TaskEngine gRPC service (default 127.0.0.1:9091)
  --http HOST:PORT          front door and REST endpoints (default 127.0.0.1:8081)
  --auth-token TOKEN        token workers must present (default: $AUTH_TOKEN;
                            empty: not checked)
  --tls-cert FILE           PEM certificate chain: the gRPC service uses TLS
  --tls-key FILE            PEM private key of --tls-cert
  --tls-client-ca FILE      PEM authorities of client certificates: every
                            worker must show a certificate they signed
  --parallel-override N     parallel_workers_override in heartbeat answers
  --http-threads N          threads serving HTTP connections (default 128)
  --queue-timeout DURATION  wait for a free node before 503 (default 30s)
  --task-timeout DURATION   time a node gets for a task before 504 (default 5m)
  --quiet                   no log line per task
A port 0 picks a free port.
)";

// Accepts the text only when strtol consumes all of it: "12" gives 12, while "12x" leaves `end` at
// the x and fails. Empty text needs its own test, because strtol would return 0 with `end` at the
// terminator. `out` is written only on success.
bool parseInt(std::string_view text, int& out) {
  char* end = nullptr;
  const std::string s(text);
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// Fills `settings` from the arguments; false (after a message) on a bad one.
bool parseFlags(int argc, char** argv, Settings& settings) {
  // Read before the arguments, so --auth-token replaces the environment's token, even with an
  // empty value.
  if (const char* token = std::getenv("AUTH_TOKEN")) settings.authToken = token;
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    // Takes no value, so it is handled before the check that a value follows.
    if (flag == "--quiet") {
      settings.logTasks = false;
      continue;
    }
    if (i + 1 >= argc) {
      std::cerr << "missing value for " << flag << "\n" << kUsage;
      return false;
    }
    // Steps past the value, so that the loop does not read it as the next flag.
    const std::string_view value = argv[++i];
    int n = 0;
    bool ok = true;
    if (flag == "--grpc") {
      settings.grpcAddress = value;
    } else if (flag == "--http") {
      settings.httpAddress = value;
    } else if (flag == "--auth-token") {
      settings.authToken = value;
    } else if (flag == "--tls-cert") {
      settings.tlsCert = value;
    } else if (flag == "--tls-key") {
      settings.tlsKey = value;
    } else if (flag == "--tls-client-ca") {
      settings.tlsClientCA = value;
    } else if (flag == "--parallel-override") {
      ok = parseInt(value, n);
      // On a failed parse this stores 0, which has no effect: the `ok` check below returns false
      // and main exits.
      settings.parallelWorkersOverride = n;
    } else if (flag == "--http-threads") {
      ok = parseInt(value, n) && n > 0;
      settings.httpThreads = n;
    } else if (flag == "--queue-timeout" || flag == "--task-timeout") {
      auto d = vantor::base::ParseDuration(value);
      // Zero is refused along with unreadable text; has_value() comes first because an empty
      // result must not be dereferenced.
      ok = d.has_value() && *d > vantor::base::Duration::zero();
      if (ok)
        (flag == "--queue-timeout" ? settings.timings.queueTimeout : settings.timings.taskTimeout) =
            *d;
    } else {
      std::cerr << "unknown flag " << flag << "\n" << kUsage;
      return false;
    }
    if (!ok) {
      std::cerr << "invalid value for " << flag << ": " << value << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  // Status 2 marks a bad command line; a failed start returns 1.
  if (!parseFlags(argc, argv, settings)) return 2;

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Without this, writing to a connection the peer has closed could end the process instead of
  // returning an error to the writer.
  signal(SIGPIPE, SIG_IGN);

  if (settings.authToken.empty()) {
    vantor::base::LogWarnf("No auth token set: every worker is accepted");
  }
  auto engine = vantor::devengine::DevEngine::Start(settings);
  if (!engine) {
    vantor::base::LogErrorf("Cannot start: {}", engine.error());
    return 1;
  }
  if (!settings.tlsCert.empty()) {
    vantor::base::LogInfof(
        "gRPC service uses TLS{}",
        settings.tlsClientCA.empty() ? "" : "; workers must show a client certificate");
  }
  fmt::print("listening grpc={} http={}\n", (*engine)->GrpcAddress(),
             (*engine)->HttpAddress().c_str());
  // Standard output is fully buffered when it is a pipe, so a script waiting for this line would
  // otherwise not see it while main sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  // Blocks the main thread until one of the two signals in the set arrives, so the log line below
  // only has to tell SIGINT from SIGTERM.
  sigwait(&signals, &sig);
  vantor::base::LogInfof("Received {}, stopping", sig == SIGINT ? "SIGINT" : "SIGTERM");
  (*engine)->Stop();

  const auto s = (*engine)->broker().Summarize();
  std::string byStatus;
  for (const auto& [status, n] : s.byStatus) {
    // The separator goes before each entry but the first: ("a", 3) and ("b", 1) give "a 3, b 1".
    byStatus += fmt::format("{}{} {}", byStatus.empty() ? "" : ", ", status, n);
  }
  const auto ms = [](double v) {
    return std::chrono::duration_cast<vantor::base::Duration>(
        std::chrono::duration<double, std::milli>(v));
  };
  vantor::base::LogInfof("Summary: {} tasks ({}); time mean {}, p50 {}, p99 {}", s.count,
                         byStatus.empty() ? std::string("none") : byStatus, ms(s.meanMs),
                         ms(s.p50Ms), ms(s.p99Ms));
  return 0;
}
