// Outgoing messages on the persistent stream.
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "protocol/task_engine.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/persistent_stream.h"

namespace vantor::taskengineclient {

using base::Error;
using base::Result;

namespace {

// The texts of a send on a stream that cannot carry it any more.
Error TransportClosing() {
  return Error::Grpc(grpc::StatusCode::UNAVAILABLE, "transport is closing");
}
Error SendAfterCloseSend() {
  return Error::Grpc(grpc::StatusCode::INTERNAL, "SendMsg called after CloseSend");
}

}  // namespace

Result<void> PersistentGRPCClient::sendMessage(const StreamPtr& s,
                                               const ::taskengine::ClientMessage& msg) {
  if (!s) return std::unexpected(Error("stream not available"));
  return sendQueue_.Send(Outgoing{s.get(), &msg}, s.get());
}

std::vector<Result<void>> PersistentGRPCClient::sendMessages(
    const StreamPtr& s, std::span<const ::taskengine::ClientMessage> msgs) {
  if (!s)
    return std::vector<Result<void>>(msgs.size(), std::unexpected(Error("stream not available")));
  std::vector<Outgoing> run;
  run.reserve(msgs.size());
  for (const auto& msg : msgs) run.push_back(Outgoing{s.get(), &msg});
  return sendQueue_.SendAll(run, s.get());
}

Result<void> PersistentGRPCClient::writeMessage(const Outgoing& out, bool more) {
  std::lock_guard lock(sendMu_);
  StreamHandle& s = *out.stream;
  if (s.halfClosed) return std::unexpected(SendAfterCloseSend());
  grpc::WriteOptions options;
  if (more) options.set_buffer_hint();
  if (s.finished || !s.stream->Write(*out.msg, options)) return std::unexpected(TransportClosing());
  return base::Ok();
}

// How one sending operation behaves when it finds no stream, and what it logs.
struct PersistentGRPCClient::SendPolicy {
  enum class NoStream {
    kFail,                 // "stream not available" at once
    kReconnect,            // reconnect (unless one runs), then look again
    kReconnectUnlessBusy,  // like kReconnect, but fail at once while one runs
  };
  NoStream atStart;
  const char* networkLogLine;
  // Error when no stream is there after the reconnection; none: the first
  // send's error.
  const char* noStreamAfterReconnect = nullptr;
};

PersistentGRPCClient::StreamPtr PersistentGRPCClient::streamForSend(const SendPolicy& policy,
                                                                    Result<void>& failure) {
  StreamPtr s = currentStream();
  if (s) return s;
  if (auto r = refused()) {  // no stream will come back: say why
    failure = std::unexpected(*r);
    return nullptr;
  }
  switch (policy.atStart) {
    case SendPolicy::NoStream::kFail:
      failure = std::unexpected(Error("stream not available"));
      return nullptr;
    case SendPolicy::NoStream::kReconnectUnlessBusy:
      if (isReconnecting()) {
        failure = std::unexpected(Error("reconnecting, heartbeat will be sent after reconnection"));
        return nullptr;
      }
      handleReconnection();
      break;
    case SendPolicy::NoStream::kReconnect:
      if (!isReconnecting()) handleReconnection();
      break;
  }
  s = currentStream();
  if (!s) failure = std::unexpected(Error("stream not available"));
  return s;
}

Result<void> PersistentGRPCClient::sendWithRetry(const SendPolicy& policy,
                                                 const ::taskengine::ClientMessage& msg,
                                                 const StreamPtr& first) {
  auto sent = sendMessage(first, msg);
  if (sent || !isNetworkError(sent.error().Message())) return sent;
  base::LogWarnf("{}", policy.networkLogLine);
  reconnectCurrent(first);
  pause(timings_.sendRetryPause);
  StreamPtr again = currentStream();
  if (!again) {
    if (policy.noStreamAfterReconnect) return std::unexpected(Error(policy.noStreamAfterReconnect));
    return sent;
  }
  return sendMessage(again, msg);
}

Result<void> PersistentGRPCClient::Heartbeat() {
  static const SendPolicy policy{SendPolicy::NoStream::kReconnectUnlessBusy,
                                 "Network error during heartbeat, attempting reconnection..."};
  Result<void> failure;
  StreamPtr s = streamForSend(policy, failure);
  if (!s) return failure;
  ::taskengine::ClientMessage msg;
  msg.mutable_heartbeat()->set_client_id(base::ToString(GetClientID()));
  return sendWithRetry(policy, msg, s);
}

Result<void> PersistentGRPCClient::UpdateTaskStatus(const std::string& taskID,
                                                    const std::string& status) {
  static const SendPolicy policy{
      SendPolicy::NoStream::kReconnect,
      "Network error during UpdateTaskStatus, attempting reconnection..."};
  Result<void> failure;
  StreamPtr s = streamForSend(policy, failure);
  if (!s) return failure;
  ::taskengine::ClientMessage msg;
  msg.mutable_task_status_update()->set_task_id(taskID);
  msg.mutable_task_status_update()->set_status(status);
  return sendWithRetry(policy, msg, s);
}

// A result is the one message of a task that must not be lost to a passing
// reconnection: when it finds the stream down, or a new stream not yet
// registered, it is held until the stream is back and registered, for at most
// the hold limit and never past the client's close.
Result<void> PersistentGRPCClient::SubmitResult(const std::string& taskID,
                                                const std::optional<base::JSON>& resultData,
                                                const std::optional<std::string>& errorMsg,
                                                int64_t responseTimeMs) {
  static const SendPolicy policy{SendPolicy::NoStream::kReconnect,
                                 "Network error during SubmitResult, attempting reconnection...",
                                 "stream not available after reconnection"};
  const base::TimePoint holdUntil = base::Clock::now() + timings_.resultHoldLimit;
  bool held = false;
  // The stream to send on, waiting for it if need be; none (after its log
  // line) when the result is given up.
  auto registeredStream = [&]() -> StreamPtr {
    StreamPtr s = currentStream();
    if (s && !isReconnecting()) return s;
    if (!held) {
      base::LogWarnf(
          "Holding result for task {} until the stream to the task engine is back "
          "(at most {})",
          taskID, timings_.resultHoldLimit);
      held = true;
    }
    s = awaitRegisteredStream(holdUntil);
    if (!s) {
      if (auto r = refused()) {
        base::LogWarnf("Giving up result for task {}: {}", taskID, *r);
      } else if (ctx_->Done()) {
        base::LogWarnf("Giving up result for task {}: the client is closed", taskID);
      } else {
        base::LogWarnf("Giving up result for task {}: the stream was not back within {}", taskID,
                       timings_.resultHoldLimit);
      }
    }
    return s;
  };

  StreamPtr s = registeredStream();
  if (!s) return std::unexpected(Error("stream not available"));

  std::string resultJSON = "null";
  if (resultData) {
    auto encoded = base::MarshalJSON(*resultData);
    if (!encoded) {
      return std::unexpected(base::Errorf("failed to marshal result data: {}", encoded.error()));
    }
    resultJSON = std::move(*encoded);
  }
  base::LogDebugf("PersistentGRPCClient.SubmitResult - TaskID: {}, ResultData length: {}", taskID,
                  resultJSON.size());

  ::taskengine::ClientMessage msg;
  auto* submit = msg.mutable_submit_result();
  submit->set_task_id(taskID);
  submit->set_result_data(std::move(resultJSON));
  if (errorMsg) submit->set_error_msg(base::ValidUTF8(*errorMsg));
  submit->set_response_time_ms(static_cast<int32_t>(responseTimeMs));

  auto sent = sendMessage(s, msg);
  if (!sent) {
    if (!isNetworkError(sent.error().Message())) {
      base::LogWarnf("PersistentGRPCClient.SubmitResult - Failed to send: {}", sent.error());
      return sent;
    }
    base::LogWarnf("{}", policy.networkLogLine);
    reconnectCurrent(s);
    pause(timings_.sendRetryPause);
    StreamPtr again = registeredStream();
    if (!again) return std::unexpected(Error(policy.noStreamAfterReconnect));
    sent = sendMessage(again, msg);
    if (!sent) {
      base::LogWarnf("PersistentGRPCClient.SubmitResult - Failed to send after retry: {}",
                     sent.error());
      return sent;
    }
  }
  base::LogDebugf("PersistentGRPCClient.SubmitResult - Successfully sent result for task {}",
                  taskID);
  return base::Ok();
}

Result<void> PersistentGRPCClient::SendProviderStatusUpdate(
    const std::string& clientIDText, const std::string& clientName,
    const std::vector<::taskengine::ProviderStatus>& providers) {
  static const SendPolicy policy{
      SendPolicy::NoStream::kFail,
      "Network error during provider status update, attempting reconnection..."};
  Result<void> failure;
  StreamPtr s = streamForSend(policy, failure);
  if (!s) return failure;
  ::taskengine::ClientMessage msg;
  auto* update = msg.mutable_provider_status_update();
  update->set_client_id(clientIDText);
  update->set_client_name(clientName);
  for (const auto& p : providers) *update->add_providers() = p;
  return sendWithRetry(policy, msg, s);
}

// The view is read raw and its request data and result skipped (see
// protocol::ReadTaskStatusView): the status is all that is needed of it.
Result<std::shared_ptr<Task>> PersistentGRPCClient::GetTaskStatus(const std::string& taskID) {
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard lock(mu_);
    channel = conn_;
  }
  // Close lets the connection go: a closed client asks nothing any more.
  if (!channel) {
    return std::unexpected(base::Errorf("failed to get task status: {}", Error("client stopped")));
  }
  grpc::ClientContext context;
  withAuth(context);
  // A deadline, since the engine may not answer at all; the call also ends
  // early when the client is closed.
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::microseconds>(timings_.unaryCallDeadline));
  uint64_t callback = ctx_->OnDone([&context] { context.TryCancel(); });
  ::taskengine::GetTaskRequest request;
  request.set_task_id(taskID);
  grpc::ByteBuffer raw;
  const grpc::internal::RpcMethod method(protocol::kGetTaskMethod,
                                         grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Status status =
      grpc::internal::BlockingUnaryCall<::taskengine::GetTaskRequest, grpc::ByteBuffer>(
          channel.get(), method, &context, request, &raw);
  ctx_->RemoveCallback(callback);
  ::taskengine::Task reply;
  if (status.ok() && !protocol::ReadTaskStatusView(raw, reply)) {
    status = grpc::Status(grpc::StatusCode::INTERNAL, "failed to parse the task's view");
  }
  if (!status.ok()) {
    return std::unexpected(base::Errorf("failed to get task status: {}",
                                        Error::Grpc(status.error_code(), status.error_message())));
  }
  return convertTask(reply);
}

}  // namespace vantor::taskengineclient
