// The receive loop of the persistent stream and task delivery.
#include <pthread.h>

#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/persistent_stream.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

void PersistentGRPCClient::startReceiveLoop(const StreamPtr& s) {
  auto self = shared_from_this();
  spawn(
      [self, s] {
        pthread_setname_np(pthread_self(), "engine-receive");
        self->receiveLoop(s);
      },
      /*joinOnClose=*/true);
}

void PersistentGRPCClient::receiveLoop(const StreamPtr& s) {
  ::taskengine::ServerMessage msg;
  while (s->stream->Read(&msg)) {
    handleServerMessage(msg);
    msg.Clear();
  }
  grpc::Status status;
  {
    // Reading stops either because the engine ended the call (its status is
    // then at hand and Finish returns at once) or because a message failed on
    // our side, for example one that does not parse. In the second case the
    // call is still open and Finish would wait for ever, holding the send lock
    // and with it every send of the node; cancelling the call after a grace
    // ends it, and the reconnection below replaces it.
    auto [grace, endGrace] = base::WithTimeout(ctx_, timings_.finishGrace);
    const uint64_t cancelOnGrace = grace->OnDone([s] { s->cancel(); });
    {
      // Finish must not overlap a write on the same call.
      std::lock_guard lock(sendMu_);
      status = s->stream->Finish();
      s->finished = true;
    }
    grace->RemoveCallback(cancelOnGrace);
    endGrace();
  }
  s->detachCancel();
  s->markEnded();
  // Closing: the engine ended the call because the node half-closed it.
  if (closing_.load()) return;
  Error err =
      status.ok() ? Error::EOFError() : Error::Grpc(status.error_code(), status.error_message());

  if (status.error_code() == grpc::StatusCode::UNAUTHENTICATED ||
      status.error_code() == grpc::StatusCode::PERMISSION_DENIED) {
    // The engine refused the node: no reconnection can fix that.
    Error refusalErr = base::Errorf("stream receive error: {}", err);
    noteRefusal(s, refusalErr);
    errorChan_->TrySend(refusalErr);
    return;
  }

  if (err.Is(Error::Kind::kEOF)) {
    base::LogInfof("Stream closed by server (EOF), attempting reconnection...");
    reconnectCurrent(s);
    return;
  }
  if (err.GrpcCode() == grpc::StatusCode::UNAVAILABLE) {
    base::LogInfof("Network unavailable, attempting reconnection...");
    reconnectCurrent(s);
    return;
  }
  if (ctx_->Done()) return;
  if (isNetworkError(err.Message())) {
    base::LogWarnf("Network error detected: {}, attempting reconnection...", err);
    reconnectCurrent(s);
    return;
  }
  errorChan_->Send(base::Errorf("stream receive error: {}", err), ctx_);
}

void PersistentGRPCClient::handleServerMessage(const ::taskengine::ServerMessage& msg) {
  using Msg = ::taskengine::ServerMessage;
  switch (msg.message_case()) {
    case Msg::kRegisterResponse: {
      const auto& r = msg.register_response();
      if (auto id = base::ParseUUID(r.id())) {
        std::lock_guard lock(mu_);
        clientID_ = *id;
      }
      if (!registerChan_->TrySend(RegisterResponse{r.id(), r.name(), r.status()})) {
        base::LogWarnf("Register channel full, dropping response");
      }
      auto self = shared_from_this();
      spawn(
          [self] {
            if (!base::SleepFor(self->ctx_, self->timings_.heartbeatAfterRegister)) return;
            if (auto sent = self->Heartbeat(); sent) {
              base::LogDebugf("Heartbeat sent immediately after registration");
            } else {
              base::LogWarnf("Failed to send heartbeat after registration: {}", sent.error());
            }
          },
          /*joinOnClose=*/true);
      break;
    }
    case Msg::kHeartbeatResponse:
      if (onHeartbeatResponse_ && msg.heartbeat_response().has_parallel_workers_override()) {
        onHeartbeatResponse_(msg.heartbeat_response().parallel_workers_override());
      }
      break;
    case Msg::kTask: {
      if (refuseInvalidTask(msg.task())) break;
      auto task = convertTask(msg.task());
      if (!taskChan_->TrySend(task)) {
        base::LogWarnf("Task channel full, refusing task {}", task->ID);
        answerRefusedTask(task->ID, std::string(kTaskQueueFullMessage));
      }
      break;
    }
    case Msg::kE2EeTask: {
      if (refuseInvalidTask(msg.e2ee_task())) break;
      auto task = convertTask(msg.e2ee_task());
      task->E2EEMode = std::string(kE2EEModeV1);
      if (!taskChan_->TrySend(task)) {
        base::LogWarnf("Task channel full, refusing E2EE task {}", task->ID);
        answerRefusedTask(task->ID, std::string(kTaskQueueFullMessage));
      }
      break;
    }
    default:
      break;  // submit_result_response, or nothing set
  }
}

Result<std::shared_ptr<Task>> PersistentGRPCClient::GetTask(const std::string& /*consumerName*/,
                                                            int maxWaitSeconds) {
  Result<std::shared_ptr<Task>> outcome = nullptr;
  base::Select()
      .Recv<std::shared_ptr<Task>>(taskChan_,
                                   [&](std::optional<std::shared_ptr<Task>> t) {
                                     if (t) outcome = *t;
                                   })
      .After(std::chrono::seconds(maxWaitSeconds), [] {})
      .Recv<Error>(errorChan_,
                   [&](std::optional<Error> err) {
                     if (!err) return;  // never closed
                     if (isStreamEOF(err->Message())) {
                       base::LogDebugf("Stream closed (EOF), no task available");
                       return;
                     }
                     outcome = std::unexpected(*err);
                   })
      .Done(ctx_, [&] { outcome = std::unexpected(Error("client stopped")); })
      .Done(refusedCtx_,
            [&] {
              if (auto r = refused()) outcome = std::unexpected(*r);
            })
      .Wait();
  return outcome;
}

}  // namespace vantor::taskengineclient
