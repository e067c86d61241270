// Opening, authorising and closing the calls of the persistent stream.
#include "taskengineclient/persistent_stream.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

namespace {

std::chrono::system_clock::time_point WallDeadline(base::Duration d) {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::microseconds>(d);
}

// Opening a stream does not fail by itself when the engine is unreachable, so
// first wait, until `deadline`, for the connection to come up or to fail.
// Returns the last state seen, or none when the client closed meanwhile.
std::optional<grpc_connectivity_state> awaitConnection(
    grpc::Channel& channel, std::chrono::system_clock::time_point deadline,
    const base::ContextPtr& clientCtx) {
  auto state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY && state != GRPC_CHANNEL_TRANSIENT_FAILURE &&
         state != GRPC_CHANNEL_SHUTDOWN) {
    if (clientCtx->Done()) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    if (now >= deadline) break;
    const auto slice = std::min(
        deadline, now + std::chrono::duration_cast<std::chrono::microseconds>(kConnectWaitSlice));
    // A slice that passes without a change only means: look at the context.
    channel.WaitForStateChange(state, slice);
    state = channel.GetState(true);
  }
  if (clientCtx->Done()) return std::nullopt;
  return state;
}

}  // namespace

void PersistentGRPCClient::StreamHandle::watchClose() {
  grpc::ClientContext* raw = context.get();
  cancelCallback = clientCtx->OnDone([raw] { raw->TryCancel(); });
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

void PersistentGRPCClient::withAuth(grpc::ClientContext& context) const {
  context.AddMetadata("authorization", "Bearer " + authToken_);
}

Result<PersistentGRPCClient::StreamPtr> PersistentGRPCClient::openStream(
    const std::shared_ptr<grpc::Channel>& channel, ::taskengine::TaskEngine::Stub& stub) {
  auto state = awaitConnection(*channel, WallDeadline(timings_.connectWait), ctx_);
  if (!state) return std::unexpected(Error("client stopped"));

  auto handle = std::make_shared<StreamHandle>();
  handle->conn = channel;
  handle->context = std::make_unique<grpc::ClientContext>();
  withAuth(*handle->context);
  handle->clientCtx = ctx_;
  std::tie(handle->ended, handle->markEnded) = base::WithCancel(base::Context::Background());

  // A connection still coming up when the wait ends: the engine accepted the
  // connection (or nothing answered at all) but never spoke HTTP/2. That is an
  // engine that is not available, and is tried again like one.
  auto noAnswer = [&] {
    base::LogWarnf("Task engine at {} did not answer within {}, treating it as unavailable", addr_,
                   timings_.connectWait);
    return Error::Grpc(
        grpc::StatusCode::UNAVAILABLE,
        fmt::format("no answer from the task engine within {}", timings_.connectWait));
  };
  if (*state == GRPC_CHANNEL_CONNECTING || *state == GRPC_CHANNEL_IDLE) {
    return std::unexpected(noAnswer());
  }

  if (*state == GRPC_CHANNEL_READY) {
    handle->stream = stub.ClientStream(handle->context.get());
    handle->watchClose();
    return handle;
  }

  // Not connected: let the call fail fast to learn gRPC's own account of why.
  // The deadline bounds the rare case of the connection coming up just now.
  handle->context->set_deadline(WallDeadline(timings_.connectWait));
  handle->stream = stub.ClientStream(handle->context.get());
  handle->watchClose();
  ::taskengine::ServerMessage ignored;
  while (handle->stream->Read(&ignored)) {
  }
  grpc::Status status = handle->stream->Finish();
  handle->finished = true;
  handle->detachCancel();
  if (status.ok()) return std::unexpected(Error::EOFError());
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED && !ctx_->Done()) {
    return std::unexpected(noAnswer());
  }
  return std::unexpected(Error::Grpc(status.error_code(), status.error_message()));
}

void PersistentGRPCClient::closeStream(const StreamPtr& s) {
  if (!s) return;
  std::lock_guard lock(sendMu_);
  if (!s->halfClosed && !s->finished && s->stream) s->stream->WritesDone();
  s->halfClosed = true;
}

PersistentGRPCClient::StreamPtr PersistentGRPCClient::currentStream() const {
  std::lock_guard lock(mu_);
  return stream_;
}

}  // namespace vantor::taskengineclient
