#include "taskengineclient/persistent_client.h"

#include <chrono>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "protocol/transport_options.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

namespace {

std::chrono::system_clock::time_point WallDeadline(base::Duration d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::microseconds>(d);
}

}  // namespace

PersistentClientOption WithOnHeartbeatResponse(OnHeartbeatResponse callback) {
  return [callback = std::move(callback)](persistentClientConfig& c) {
    c.onHeartbeatResponse = callback;
  };
}
PersistentClientOption WithTaskChanBufferSize(int size) {
  return [size](persistentClientConfig& c) { c.taskChanBufferSize = size; };
}
PersistentClientOption WithRegistrationTimeout(base::Duration timeout) {
  return [timeout](persistentClientConfig& c) { c.registrationTimeout = timeout; };
}
PersistentClientOption WithTimings(PersistentClientTimings timings) {
  return [timings](persistentClientConfig& c) { c.timings = timings; };
}

void PersistentGRPCClient::StreamHandle::detachCancel() {
  // Unregister (waiting for the callback if it runs right now) so that the
  // call is never cancelled once it has been finished or its context is gone.
  uint64_t id = cancelCallback.exchange(0);
  if (clientCtx && id != 0) clientCtx->RemoveCallback(id);
}

void PersistentGRPCClient::StreamHandle::cancel() {
  uint64_t id = cancelCallback.exchange(0);
  if (id == 0) return;  // finished already, or being cancelled by the client context
  if (clientCtx->RemoveCallback(id)) context->TryCancel();
}

PersistentGRPCClient::StreamHandle::~StreamHandle() { detachCancel(); }

Result<std::shared_ptr<PersistentGRPCClient>> NewPersistentGRPCClient(
    const std::string& addr, const std::string& authToken,
    const std::vector<PersistentClientOption>& options) {
  persistentClientConfig config;
  for (const auto& option : options) option(config);
  if (config.taskChanBufferSize < 1) config.taskChanBufferSize = 1;

  auto conn = protocol::Dial(addr);
  if (!conn) {
    return std::unexpected(
        base::Errorf("failed to create gRPC connection to %s: %w", addr, Error("invalid target")));
  }
  auto id = base::NewRandomUUID();
  if (!id) return std::unexpected(base::Errorf("failed to generate client ID: %w", id.error()));
  return std::make_shared<PersistentGRPCClient>(addr, authToken, std::move(config), std::move(conn),
                                                *id);
}

PersistentGRPCClient::PersistentGRPCClient(std::string addr_, std::string authToken_,
                                           persistentClientConfig config,
                                           std::shared_ptr<grpc::Channel> conn_,
                                           base::UUID clientID_)
    : addr(std::move(addr_)),
      authToken(std::move(authToken_)),
      onHeartbeatResponse(std::move(config.onHeartbeatResponse)),
      registrationTimeout(config.registrationTimeout),
      timings(config.timings),
      taskChan(
          base::MakeChannel<std::shared_ptr<Task>>(static_cast<size_t>(config.taskChanBufferSize))),
      registerChan(base::MakeChannel<RegisterResponse>(1)),
      errorChan(base::MakeChannel<Error>(1)),
      reconnectChan(base::MakeChannel<bool>(1)),
      conn(std::move(conn_)),
      client(::taskengine::TaskEngine::NewStub(conn)),
      clientID(clientID_) {
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
}

PersistentGRPCClient::~PersistentGRPCClient() {
  cancel();
  joinThreads();
}

base::UUID PersistentGRPCClient::GetClientID() const {
  std::lock_guard lock(mu);
  return clientID;
}

void PersistentGRPCClient::withAuth(grpc::ClientContext& context) const {
  context.AddMetadata("authorization", "Bearer " + authToken);
}

Result<PersistentGRPCClient::StreamPtr> PersistentGRPCClient::openStream(
    const std::shared_ptr<grpc::Channel>& channel, ::taskengine::TaskEngine::Stub& stub) {
  // Opening a stream does not fail by itself when the engine is unreachable,
  // so first wait (bounded) for the connection to come up or to fail.
  auto deadline = WallDeadline(timings.connectWait);
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN) {
    if (ctx->Done()) return std::unexpected(Error("client stopped"));
    if (!channel->WaitForStateChange(state, deadline)) break;
    state = channel->GetState(true);
  }

  auto handle = std::make_shared<StreamHandle>();
  handle->conn = channel;
  handle->context = std::make_unique<grpc::ClientContext>();
  withAuth(*handle->context);
  handle->clientCtx = ctx;
  // Closing the client cancels the call; registered once the call exists,
  // since a context may only be cancelled after its call has been set up.
  auto watchClose = [&] {
    grpc::ClientContext* raw = handle->context.get();
    handle->cancelCallback = ctx->OnDone([raw] { raw->TryCancel(); });
  };

  if (state == GRPC_CHANNEL_READY) {
    handle->stream = stub.ClientStream(handle->context.get());
    watchClose();
    return handle;
  }

  // Not connected: let the call fail fast to learn gRPC's own account of why.
  // The deadline bounds the rare case of the connection coming up just now.
  handle->context->set_deadline(WallDeadline(timings.connectWait));
  handle->stream = stub.ClientStream(handle->context.get());
  watchClose();
  ::taskengine::ServerMessage ignored;
  while (handle->stream->Read(&ignored)) {
  }
  grpc::Status status = handle->stream->Finish();
  handle->finished = true;
  handle->detachCancel();
  if (status.ok()) return std::unexpected(Error::EOFError());
  return std::unexpected(Error::Grpc(status.error_code(), status.error_message()));
}

Result<void> PersistentGRPCClient::Start() {
  constexpr int kAttempts = 3;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<::taskengine::TaskEngine::Stub> stub;
  {
    std::lock_guard lock(mu);
    channel = conn;
    stub = client;
  }
  StreamPtr opened;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    auto result = openStream(channel, *stub);
    if (result) {
      opened = *result;
      break;
    }
    const Error& err = result.error();
    bool retryable = containsIgnoreCase(err.Message(), "connection refused") ||
                     containsIgnoreCase(err.Message(), "unavailable") ||
                     containsIgnoreCase(err.Message(), "connection error");
    if (!retryable || attempt == kAttempts) {
      return std::unexpected(base::Errorf("failed to create client stream: %w", err));
    }
    base::Duration wait = timings.startRetryBase * (1 << (attempt - 1));
    base::Logf("Task engine not ready yet (attempt %d/%d): %v, retrying in %v...", attempt,
               kAttempts, err, wait);
    if (!base::SleepFor(ctx, wait)) {
      return std::unexpected(
          base::Errorf("failed to create client stream: %w", Error("client stopped")));
    }
  }
  {
    std::lock_guard lock(mu);
    stream = opened;
  }
  startReceiveLoop(opened);
  return base::Ok();
}

Result<RegisterResponse> PersistentGRPCClient::Register(const std::string& name,
                                                        const std::string& address,
                                                        const base::JSON& capabilities,
                                                        const std::vector<std::string>& tags) {
  {
    std::lock_guard lock(mu);
    if (!stream) return std::unexpected(Error("stream not started"));
    registrationData = RegistrationData{name, address, capabilities, tags};
  }
  auto capabilitiesJSON = base::MarshalJSON(capabilities);
  if (!capabilitiesJSON) {
    return std::unexpected(
        base::Errorf("failed to marshal capabilities: %w", capabilitiesJSON.error()));
  }
  base::Logf("PersistentGRPCClient.Register - Name: %s, Capabilities JSON: %s", name,
             *capabilitiesJSON);
  auto models = capabilities.is_object() ? capabilities.find("models") : capabilities.end();
  if (capabilities.is_object() && models != capabilities.end() && models->is_array()) {
    std::vector<std::string> names;
    for (const auto& m : *models)
      names.push_back(m.is_string() ? m.get<std::string>()
                                    : m.dump(-1, ' ', false, base::JSON::error_handler_t::replace));
    base::Logf("PersistentGRPCClient.Register - Models count: %d, Models: %v", names.size(), names);
  } else {
    base::Logf(
        "PersistentGRPCClient.Register - WARNING: 'models' not found in capabilities or wrong "
        "type");
  }

  ::taskengine::ClientMessage msg;
  auto* reg = msg.mutable_register_();
  reg->set_name(name);
  reg->set_address(address);
  reg->set_capabilities(*capabilitiesJSON);
  for (const auto& tag : tags) reg->add_tags(tag);
  reg->set_auth_token(authToken);

  StreamPtr current = currentStream();
  auto sent = sendMessage(current, msg);
  if (!sent) {
    if (!isNetworkError(sent.error().Message())) {
      return std::unexpected(base::Errorf("failed to send register message: %w", sent.error()));
    }
    base::Logf("Network error during registration, will retry after reconnection");
    reconnectCurrent(current);
    base::SleepFor(ctx, timings.registerRetryPause);
    current = currentStream();
    if (!current) return std::unexpected(Error("stream not available after reconnection"));
    sent = sendMessage(current, msg);
    if (!sent) {
      return std::unexpected(
          base::Errorf("failed to send register message after retry: %w", sent.error()));
    }
  }

  std::optional<Result<RegisterResponse>> outcome;
  base::Select()
      .Recv<RegisterResponse>(registerChan,
                              [&](std::optional<RegisterResponse> resp) {
                                std::lock_guard lock(mu);
                                registered = true;
                                outcome = *resp;
                              })
      .Recv<Error>(errorChan,
                   [&](std::optional<Error> err) {
                     base::Logf("Registration error received: %v", *err);
                     outcome = std::unexpected(*err);
                   })
      .After(registrationTimeout,
             [&] {
               base::Logf(
                   "Registration timeout after %v - stream may still be establishing connection",
                   registrationTimeout);
               if (currentStream()) {
                 outcome = std::unexpected(
                     base::Errorf("registration timeout after %v - task-engine may be overloaded",
                                  registrationTimeout));
               } else {
                 outcome = std::unexpected(Error("registration timeout: stream not active"));
               }
             })
      .Done(ctx, [&] { outcome = std::unexpected(Error("client stopped")); })
      .Wait();
  if (*outcome) {
    base::Logf("Registration successful: client ID=%s, name=%s, status=%s", (*outcome)->ID,
               (*outcome)->Name, (*outcome)->Status);
  }
  return *outcome;
}

Result<void> PersistentGRPCClient::Close() {
  cancel();
  StreamPtr taken;
  std::shared_ptr<grpc::Channel> connection;
  {
    std::lock_guard lock(mu);
    taken = std::move(stream);
    stream.reset();
    connection = std::move(conn);
    conn.reset();
  }
  // Ending the client context has already cancelled every call on the
  // connection; what remains is the half-close and waiting for our threads.
  closeStream(taken);
  joinThreads();
  return base::Ok();
}

void PersistentGRPCClient::closeStream(const StreamPtr& s) {
  if (!s) return;
  std::lock_guard lock(sendMu);
  if (!s->halfClosed && !s->finished && s->stream) s->stream->WritesDone();
  s->halfClosed = true;
}

PersistentGRPCClient::StreamPtr PersistentGRPCClient::currentStream() const {
  std::lock_guard lock(mu);
  return stream;
}

bool PersistentGRPCClient::isReconnecting() const {
  std::lock_guard lock(mu);
  return reconnecting;
}

void PersistentGRPCClient::spawn(std::function<void()> fn, bool joinOnClose) {
  std::lock_guard lock(threadsMu);
  // Reap threads that have finished.
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->finished->load()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), finished] {
    fn();
    finished->store(true);
  });
  threads.push_back(Tracked{std::move(t), finished, joinOnClose});
}

void PersistentGRPCClient::joinThreads() {
  // Threads that end with the client context (receive loops, reconnections,
  // heartbeats after registration) are waited for; chunk senders end when
  // their producer closes the chunk queue and are only reaped if done. A
  // thread may spawn another while we wait, hence the loop.
  for (;;) {
    std::vector<Tracked> toJoin;
    {
      std::lock_guard lock(threadsMu);
      for (auto it = threads.begin(); it != threads.end();) {
        bool self = it->thread.get_id() == std::this_thread::get_id();
        if (!self && (it->joinOnClose || it->finished->load())) {
          toJoin.push_back(std::move(*it));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (toJoin.empty()) break;
    for (auto& t : toJoin) t.thread.join();
  }
  // What remains runs on its own (or is this very thread): let it finish alone.
  std::lock_guard lock(threadsMu);
  for (auto& t : threads) t.thread.detach();
  threads.clear();
}

}  // namespace vantor::taskengineclient
