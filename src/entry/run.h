#pragma once

// The node's entry logic: refuse to run without a token, build the worker with
// a few retries for an engine that is not up yet, run the worker's start-up on
// a thread of its own, and stop it on the first interrupt or terminate signal.
// Kept apart from main() so that it can run in-process with a fake worker.

#include <chrono>
#include <functional>
#include <memory>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"

namespace vantor::entry {

// What the entry point needs of the worker.
class Node {
 public:
  virtual ~Node() = default;
  // Registers and runs the worker tasks; returns once they have all ended, or
  // with an error when start-up fails.
  virtual base::Result<void> Start() = 0;
  // Stops starting tasks and waits until those running have finished and
  // submitted, `grace` has passed, or `abort` has ended.
  virtual void Drain(base::Duration grace, const base::ContextPtr& abort) = 0;
  // Clears the running flag; nothing is waited for.
  virtual void Stop() = 0;
  // Closes the engine connection.
  virtual base::Result<void> Close() = 0;
};

// Builds the worker and connects it to the engine.
using NodeFactory = std::function<base::Result<std::shared_ptr<Node>>(const config::Config&)>;

// Delivers every later signal into the given queue without waiting (a full
// queue drops the signal).
using SignalSubscriber = std::function<void(const base::ChannelPtr<int>&)>;

inline constexpr int kCreateAttempts = 3;
// The wait after a failed attempt k is this base times 2^(k-1): 2 s, then 4 s.
inline constexpr base::Duration kCreateRetryBase = std::chrono::seconds(2);

// Sets the process's log level and writes the node's first line, which names
// its version ("vantor-node 0.9.0 starting", at info).
void StartLog(base::LogLevel level);

// Routes SIGINT and SIGTERM into `signals` from now on, replacing their default
// action (ending the process by the signal). The handler only writes to a pipe; a small
// forwarding thread, left to end with the process, moves each signal into the
// queue. Later calls redirect delivery to the newest queue.
void SubscribeOSSignals(const base::ChannelPtr<int>& signals);

struct RunOptions {
  base::Duration createRetryBase = kCreateRetryBase;
  // How interrupt and terminate reach Run; tests deliver their own.
  SignalSubscriber subscribeSignals = SubscribeOSSignals;
  // The process ends right after Run returns, so by default the thread that
  // runs Node::Start is left running. Set this to join it before returning
  // (tests whose node's Start returns once stopped, so no thread outlives Run).
  bool joinStartThread = false;
};

// Runs the node and returns the process exit status: 1 for a missing token,
// engine connection settings that cannot be used (EngineSecurityFrom), a
// metrics address that cannot be listened on, a worker that cannot be
// created or a worker whose Start fails; 0 after the orderly shutdown on the
// first signal, which is caught from the moment the worker is being built
// (a signal while the engine is still being looked for ends the attempts).
// With a shutdown grace the first signal drains the node first; a second
// signal during the drain stops it at once.
int Run(const config::Config& cfg, const NodeFactory& factory, const RunOptions& options = {});

}  // namespace vantor::entry
