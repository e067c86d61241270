// Construction, start, close and the threads of the persistent client.
#include "taskengineclient/persistent_client.h"

#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "metrics/metrics.h"
#include "protocol/transport_options.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_stream.h"
#include "taskengineclient/start_attempts.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

Result<std::shared_ptr<PersistentGRPCClient>> NewPersistentGRPCClient(
    const std::string& addr, const std::string& authToken,
    const std::vector<PersistentClientOption>& options) {
  persistentClientConfig config;
  for (const auto& option : options) option(config);
  if (config.taskChanBufferSize < 1) config.taskChanBufferSize = 1;

  auto conn = protocol::Dial(addr);
  if (!conn) {
    return std::unexpected(
        base::Errorf("failed to create gRPC connection to {}: {}", addr, Error("invalid target")));
  }
  auto id = base::NewRandomUUID();
  if (!id) return std::unexpected(base::Errorf("failed to generate client ID: {}", id.error()));
  return std::make_shared<PersistentGRPCClient>(addr, authToken, std::move(config), std::move(conn),
                                                *id);
}

PersistentGRPCClient::PersistentGRPCClient(std::string addr, std::string authToken,
                                           persistentClientConfig config,
                                           std::shared_ptr<grpc::Channel> conn, base::UUID clientID)
    : addr_(std::move(addr)),
      authToken_(std::move(authToken)),
      onHeartbeatResponse_(std::move(config.onHeartbeatResponse)),
      registrationTimeout_(config.registrationTimeout),
      timings_(config.timings),
      taskChan_(
          base::MakeChannel<std::shared_ptr<Task>>(static_cast<size_t>(config.taskChanBufferSize))),
      registerChan_(base::MakeChannel<RegisterResponse>(1)),
      errorChan_(base::MakeChannel<Error>(1)),
      reconnectChan_(base::MakeChannel<bool>(1)),
      conn_(std::move(conn)),
      client_(::taskengine::TaskEngine::NewStub(conn_)),
      clientID_(clientID),
      sendQueue_([this](const Outgoing& out, bool more) { return writeMessage(out, more); },
                 [this](const SendQueue<Outgoing>::WriteFn& write, base::TimePoint since) {
                   writeChunksHere(write, since);
                 }) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  std::tie(refusedCtx_, refuse_) = base::WithCancel(base::Context::Background());
}

PersistentGRPCClient::~PersistentGRPCClient() {
  cancel_();
  refuse_();
  joinThreads();
}

base::UUID PersistentGRPCClient::GetClientID() const {
  std::lock_guard lock(mu_);
  return clientID_;
}

Result<void> PersistentGRPCClient::Start() {
  constexpr int kAttempts = 3;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<::taskengine::TaskEngine::Stub> stub;
  {
    std::lock_guard lock(mu_);
    channel = conn_;
    stub = client_;
  }
  StreamPtr opened;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto result = openStream(channel, *stub);
    if (result) {
      opened = *result;
      break;
    }
    const Error& err = result.error();
    if (!isStreamStartRetryable(err.Message()) || attempt == kAttempts) {
      return std::unexpected(base::Errorf("failed to create client stream: {}", err));
    }
    const base::Duration wait = base::Backoff{.first = timings_.startRetryBase}.Wait(attempt);
    base::LogDebugf("Task engine not ready yet (attempt {}/{}): {}, retrying in {}...", attempt,
                    kAttempts, err, wait);
    LogStartAttemptFailed(err, wait);
    if (!base::SleepFor(ctx_, wait)) {
      return std::unexpected(
          base::Errorf("failed to create client stream: {}", Error("client stopped")));
    }
  }
  {
    std::lock_guard lock(mu_);
    stream_ = opened;
  }
  startReceiveLoop(opened);
  return base::Ok();
}

Result<void> PersistentGRPCClient::Close() {
  closing_.store(true);
  StreamPtr taken;
  std::shared_ptr<grpc::Channel> connection;
  {
    std::lock_guard lock(mu_);
    taken = std::move(stream_);
    stream_.reset();
    connection = std::move(conn_);
    conn_.reset();
  }
  metrics::Global().SetRegistered(false);
  // A message that gRPC has taken is not yet one the engine has read: a
  // cancelled call drops what the engine has not read. So the call is
  // half-closed first, and the engine given a short while to read the rest
  // and end it, before the client context ends every call.
  // The wait is bounded even when a send is stuck (an engine that reads
  // nothing holds the send lock in a write): once it is over, ending the
  // client context cancels the call, which frees the write.
  {
    auto [grace, endGrace] = base::WithTimeout(base::Context::Background(), timings_.closeWait);
    const uint64_t cancelOnGrace = grace->OnDone([this] { cancel_(); });
    closeStream(taken);
    if (taken && taken->ended) base::Select().Done(taken->ended, [] {}).Done(grace, [] {}).Wait();
    grace->RemoveCallback(cancelOnGrace);
    endGrace();
  }
  cancel_();
  joinThreads();
  return base::Ok();
}

std::optional<Error> PersistentGRPCClient::refused() const {
  std::lock_guard lock(mu_);
  return refusal_;
}

void PersistentGRPCClient::noteRefusal(const StreamPtr& s, const Error& err) {
  metrics::Global().SetRegistered(false);
  {
    std::lock_guard lock(mu_);
    if (!refusal_) refusal_ = err;
    if (stream_ == s) stream_.reset();
  }
  refuse_();
  base::LogErrorf("Task engine refused the stream: {}", err);
}

bool PersistentGRPCClient::pause(base::Duration d) {
  bool elapsed = false;
  base::Select()
      .After(d, [&] { elapsed = true; })
      .Done(ctx_, [] {})
      .Done(refusedCtx_, [] {})
      .Wait();
  return elapsed;
}

bool PersistentGRPCClient::isReconnecting() const {
  std::lock_guard lock(mu_);
  return reconnecting_;
}

void PersistentGRPCClient::spawn(std::function<void()> fn, bool joinOnClose) {
  std::lock_guard lock(threadsMu_);
  // After Close nothing is started: a thread added once the list has been
  // joined would be destroyed still running (std::terminate) and would
  // outlive the client it works for.
  if (threadsClosed_) return;
  // Reap threads that have finished.
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), finished] {
    fn();
    finished->store(true);
  });
  threads_.push_back(Tracked{std::move(t), finished, joinOnClose});
}

void PersistentGRPCClient::joinThreads() {
  // Threads that end with the client context (receive loops, reconnections,
  // heartbeats after registration) are waited for; chunk senders end when
  // their producer closes the chunk queue and are only reaped if done. A
  // thread may spawn another while we wait, hence the loop.
  for (;;) {
    std::vector<Tracked> toJoin;
    {
      std::lock_guard lock(threadsMu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        bool self = it->thread.get_id() == std::this_thread::get_id();
        if (!self && (it->joinOnClose || it->finished->load())) {
          toJoin.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (toJoin.empty()) break;
    for (auto& t : toJoin) t.thread.join();
  }
  // What remains runs on its own (or is this very thread): let it finish alone.
  std::lock_guard lock(threadsMu_);
  for (auto& t : threads_) t.thread.detach();
  threads_.clear();
  threadsClosed_ = true;
}

}  // namespace vantor::taskengineclient
