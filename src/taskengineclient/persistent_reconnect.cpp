// Repair of a broken persistent stream.
#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "metrics/metrics.h"
#include "protocol/transport_options.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/persistent_stream.h"

namespace vantor::taskengineclient {

void PersistentGRPCClient::handleReconnection() { reconnectCurrent(nullptr); }

void PersistentGRPCClient::reconnectCurrent(const StreamPtr& failed) {
  std::optional<RegistrationData> details;
  StreamPtr old;
  if (!claimReconnection(failed, details, old)) return;
  // The old call is half-closed already. It is ended outright only after the
  // first wait, since a half-close alone may leave its receive loop waiting
  // for an engine that no longer answers; ending it at once could hide the
  // final status the engine sent on it (a refusal of the node, for one).
  struct EndOld {
    StreamPtr& old;
    ~EndOld() {
      if (old) old->cancel();
    }
  } endOld{old};
  struct ClearFlag {
    PersistentGRPCClient* self;
    ~ClearFlag() {
      base::CancelFunc wake;
      {
        std::lock_guard lock(self->mu_);
        self->reconnecting_ = false;
        wake = self->endReconnection_;
      }
      if (wake) wake();  // results held for the stream look again
    }
  } clearFlag{this};

  const base::Backoff backoff{.first = timings_.reconnectFirstWait,
                              .cap = timings_.backoffCap,
                              .threshold = timings_.backoffCapThreshold};
  for (int attempt = 1; !ctx_->Done() && !refused(); ++attempt) {
    const base::Duration wait = backoff.Wait(attempt);
    base::LogInfof("Reconnection attempt {} (waiting {})", attempt, wait);
    if (!pause(wait)) return;
    if (old) {
      old->cancel();
      old.reset();
    }
    if (StreamPtr fresh = installNewStream(); fresh && proveStream(fresh, details)) {
      metrics::Global().StreamReconnected();
      metrics::Global().SetRegistered(true);
      base::LogInfof("Successfully reconnected and registered to task engine");
      reconnectChan_->TrySend(true);
      return;
    }
  }
}

PersistentGRPCClient::StreamPtr PersistentGRPCClient::awaitRegisteredStream(
    base::TimePoint deadline) {
  for (;;) {
    base::ContextPtr ended;
    {
      std::lock_guard lock(mu_);
      if (refusal_ || ctx_->Done()) return nullptr;
      if (!reconnecting_ && stream_) return stream_;
      if (reconnecting_) ended = reconnectionEnded_;
    }
    if (!ended) {
      handleReconnection();  // nobody repairs the stream: do it here
      continue;
    }
    bool late = false;
    base::Select()
        .Done(ended, [] {})
        .Done(ctx_, [] {})
        .Done(refusedCtx_, [] {})
        .At(deadline, [&] { late = true; })
        .Wait();
    if (late) return nullptr;
  }
}

bool PersistentGRPCClient::claimReconnection(const StreamPtr& failed,
                                             std::optional<RegistrationData>& details,
                                             StreamPtr& old) {
  std::shared_ptr<grpc::Channel> oldConn;
  {
    std::lock_guard lock(mu_);
    if (reconnecting_ || ctx_->Done() || refusal_) return false;
    if (failed && stream_ != failed) return false;  // already replaced or dropped
    reconnecting_ = true;
    std::tie(reconnectionEnded_, endReconnection_) = base::WithCancel(base::Context::Background());
    details = registrationData_;
    old = std::move(stream_);
    stream_.reset();
    oldConn = conn_;
  }
  metrics::Global().SetRegistered(false);
  closeStream(old);
  return true;
}

PersistentGRPCClient::StreamPtr PersistentGRPCClient::installNewStream() {
  auto newConn = protocol::Dial(addr_);
  if (!newConn) return nullptr;
  auto stub =
      std::shared_ptr<::taskengine::TaskEngine::Stub>(::taskengine::TaskEngine::NewStub(newConn));
  auto opened = openStream(newConn, *stub);
  if (!opened) return nullptr;
  StreamPtr fresh = *opened;
  {
    std::lock_guard lock(mu_);
    conn_ = newConn;
    client_ = stub;
    stream_ = fresh;
  }
  errorChan_->TryRecv();  // an error left over from the old stream
  startReceiveLoop(fresh);
  return fresh;
}

bool PersistentGRPCClient::proveStream(const StreamPtr& fresh,
                                       const std::optional<RegistrationData>& details) {
  base::Result<void> proven = base::Ok();
  if (details) {
    auto reg = Register(details->Name, details->Address, details->Capabilities, details->Tags);
    if (!reg) proven = std::unexpected(reg.error());
  }
  if (proven) proven = Heartbeat();
  if (proven) return true;
  {
    std::lock_guard lock(mu_);
    if (stream_ == fresh) stream_.reset();
  }
  closeStream(fresh);
  fresh->cancel();
  return false;
}

}  // namespace vantor::taskengineclient
