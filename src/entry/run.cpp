#include "entry/run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/backoff.h"
#include "base/log.h"
#include "base/select.h"
#include "entry/engine_link.h"
#include "metrics/server.h"
#include "protocol/transport_options.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/start_attempts.h"

namespace vantor::entry {
namespace {

// ---- OS signals ---------------------------------------------------------------
//
// A signal handler may only do async-signal-safe work, so it writes the signal
// number into a pipe; a forwarding thread reads the pipe and offers each signal
// to the current queue. The pipe, the thread and the relay live as long as the
// process.

std::atomic<int> g_signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnSignal(int sig) {
  const int saved_errno = errno;
  const int fd = g_signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(sig);
    // Non-blocking: when the pipe is full the signal is dropped, like any
    // signal beyond the queue's one place.
    [[maybe_unused]] ssize_t written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

struct SignalRelay {
  std::mutex mu;
  base::ChannelPtr<int> target;  // guarded by mu
};

SignalRelay& Relay() {
  static SignalRelay* relay = new SignalRelay;  // never destroyed: the forwarder may outlive main
  return *relay;
}

void ForwardSignals(int read_fd) {
  unsigned char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n; ++i) {
      base::ChannelPtr<int> target;
      {
        std::lock_guard lock(Relay().mu);
        target = Relay().target;
      }
      if (target) target->TrySend(buf[i]);
    }
  }
}

void StartSignalForwarder() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    base::LogWarnf("Warning: cannot create the signal pipe: errno {}", errno);
    return;
  }
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  g_signal_write_fd.store(fds[1]);
  // Blocked in read() for the life of the process; nothing to stop it for.
  std::thread(ForwardSignals, fds[0]).detach();
}

}  // namespace

void StartLog(base::LogLevel level) {
  base::SetLogLevel(level);
  base::LogInfof("vantor-node {} starting", VANTOR_VERSION);
}

void SubscribeOSSignals(const base::ChannelPtr<int>& signals) {
  static std::once_flag started;
  std::call_once(started, StartSignalForwarder);
  {
    std::lock_guard lock(Relay().mu);
    Relay().target = signals;
  }
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

namespace {

// Builds the node, trying again while the engine is not ready: at most
// kCreateAttempts attempts with doubling waits. None when it cannot be built,
// or when `stop` ends first.
std::shared_ptr<Node> CreateNode(const config::Config& cfg, const NodeFactory& factory,
                                 base::Duration retryBase, const base::ContextPtr& stop) {
  for (int attempt = 1;; ++attempt) {
    auto made = factory(cfg);
    if (made) return std::move(*made);
    if (stop->Done()) return nullptr;
    if (attempt < kCreateAttempts &&
        taskengineclient::isWorkerCreateRetryable(made.error().Message())) {
      const base::Duration wait = base::Backoff{.first = retryBase}.Wait(attempt);
      base::LogDebugf("Task engine not ready yet (attempt {}/{}): {}, retrying in {}...", attempt,
                      kCreateAttempts, made.error(), wait);
      taskengineclient::LogStartAttemptFailed(made.error(), wait);
      if (!base::SleepFor(stop, wait)) return nullptr;
      continue;
    }
    base::LogErrorf("Failed to create worker after {} attempts: {}", attempt, made.error());
    return nullptr;
  }
}

// Builds the node on a thread of its own while the main thread waits for it
// or for a signal: a node still looking for its engine stops on SIGINT or
// SIGTERM like a running one. Returns the node (null when it could not be
// built), or nullopt after a signal. The builder owns copies of what it uses:
// after a signal it is left to end with the process, unless `join` is set.
std::optional<std::shared_ptr<Node>> CreateNodeUnlessSignalled(
    const config::Config& cfg, const NodeFactory& factory, const RunOptions& options,
    const base::ChannelPtr<int>& signals) {
  auto [stopCtx, stop] = base::WithCancel(base::Context::Background());
  auto made = base::MakeChannel<std::shared_ptr<Node>>(1);
  std::thread builder([cfg, factory, retryBase = options.createRetryBase, stopCtx, made] {
    made->TrySend(CreateNode(cfg, factory, retryBase, stopCtx));
  });
  std::optional<std::shared_ptr<Node>> node;
  base::Select()
      .Recv<int>(signals, [](std::optional<int>) {})
      .Recv<std::shared_ptr<Node>>(made, [&](std::optional<std::shared_ptr<Node>> n) { node = *n; })
      .Wait();
  if (!node) stop();
  if (node || options.joinStartThread) {
    builder.join();
  } else {
    builder.detach();
  }
  return node;
}

// Lets the tasks in flight finish for at most `grace`, unless another signal
// comes first.
void DrainNode(Node& node, base::Duration grace, const base::ChannelPtr<int>& signals) {
  base::LogInfof(
      "Shutting down: letting the tasks in flight finish (grace {}); a second signal stops at "
      "once",
      grace);
  auto [abortCtx, abort] = base::WithCancel(base::Context::Background());
  auto finished = base::MakeChannel<bool>(1);
  std::thread drainer([&node, grace, abortCtx, finished] {
    node.Drain(grace, abortCtx);
    finished->TrySend(true);
  });
  base::Select()
      .Recv<int>(signals,
                 [&](std::optional<int>) {
                   base::LogInfof("Second signal: stopping at once");
                   abort();
                 })
      .Recv<bool>(finished, [](std::optional<bool>) {})
      .Wait();
  drainer.join();
}

// Waits for the first signal, then (after a drain, with a grace) stops and
// closes the node (status 0), or for a failed start (status 1).
int AwaitShutdown(Node& node, base::Duration grace, const base::ChannelPtr<int>& signals,
                  const base::ChannelPtr<base::Error>& fatal) {
  bool signalled = false;
  base::Select()
      .Recv<int>(signals, [&](std::optional<int>) { signalled = true; })
      .Recv<base::Error>(fatal, [](std::optional<base::Error>) {})
      .Wait();
  if (!signalled) return 1;
  if (grace > base::Duration::zero()) DrainNode(node, grace, signals);
  base::LogInfof("Shutting down...");
  node.Stop();
  // The process is ending; a failure to close changes nothing.
  [[maybe_unused]] auto closed = node.Close();
  return 0;
}

// The metrics and health endpoint, when an address is set; false when it
// cannot listen there.
bool StartMetrics(const std::string& address, std::unique_ptr<metrics::Server>& server) {
  if (address.empty()) return true;
  auto started = metrics::Server::Start(address, metrics::Global());
  if (!started) {
    base::LogErrorf("Metrics endpoint cannot listen on {}: {}", address, started.error());
    return false;
  }
  server = std::move(*started);
  base::LogInfof("Metrics endpoint listening on {} (port {})", address, server->Port());
  return true;
}

}  // namespace

int Run(const config::Config& cfg, const NodeFactory& factory, const RunOptions& options) {
  if (cfg.TaskEngine.AuthToken.empty()) {
    base::LogErrorf("AUTH_TOKEN environment variable is required");
    return 1;
  }
  auto security = EngineSecurityFrom(cfg.TaskEngine);
  if (!security) {
    base::LogErrorf("{}", security.error());
    return 1;
  }
  LogEngineConnection(cfg.TaskEngine, *security);
  protocol::SetEngineSecurity(*security);
  protocol::SetKeepaliveTime(cfg.TaskEngine.Keepalive);
  // Up before the worker, so that /healthz answers while it connects.
  std::unique_ptr<metrics::Server> metricsServer;
  if (!StartMetrics(cfg.Operations.MetricsAddr, metricsServer)) return 1;

  // From here on interrupt and terminate stop the node in order, also while
  // it is still looking for its engine.
  auto signals = base::MakeChannel<int>(1);
  if (options.subscribeSignals) options.subscribeSignals(signals);
  std::optional<std::shared_ptr<Node>> created =
      CreateNodeUnlessSignalled(cfg, factory, options, signals);
  if (!created) {
    base::LogInfof("Shutting down...");
    return 0;
  }
  std::shared_ptr<Node> node = std::move(*created);
  if (!node) return 1;

  auto fatal = base::MakeChannel<base::Error>(1);
  std::thread starter([node, fatal] {
    auto started = node->Start();
    if (!started) {
      base::LogErrorf("Worker failed: {}", started.error());
      fatal->TrySend(started.error());
    }
  });

  const int status = AwaitShutdown(*node, cfg.Operations.ShutdownGrace, signals, fatal);
  if (options.joinStartThread) {
    starter.join();
  } else {
    starter.detach();
  }
  return status;
}

}  // namespace vantor::entry
