// Repair of a broken persistent stream.
#include "base/format.h"
#include "base/log.h"
#include "protocol/transport_options.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/persistent_stream.h"

namespace vantor::taskengineclient {

void PersistentGRPCClient::handleReconnection() { reconnectCurrent(nullptr); }

void PersistentGRPCClient::reconnectCurrent(const StreamPtr& failed) {
  std::optional<RegistrationData> details;
  if (!claimReconnection(failed, details)) return;
  struct ClearFlag {
    PersistentGRPCClient* self;
    ~ClearFlag() {
      std::lock_guard lock(self->mu);
      self->reconnecting = false;
    }
  } clearFlag{this};

  int attempt = 1;
  base::Duration wait = timings.reconnectFirstWait;
  while (!ctx->Done()) {
    base::Logf("Reconnection attempt %d (waiting %v)", attempt, wait);
    if (!base::SleepFor(ctx, wait)) return;
    if (StreamPtr fresh = installNewStream(); fresh && proveStream(fresh, details)) {
      base::Logf("Successfully reconnected and registered to task engine");
      reconnectChan->TrySend(true);
      return;
    }
    ++attempt;
    wait = wait >= timings.backoffCapThreshold ? timings.backoffCap : wait * 2;
  }
}

bool PersistentGRPCClient::claimReconnection(const StreamPtr& failed,
                                             std::optional<RegistrationData>& details) {
  StreamPtr old;
  std::shared_ptr<grpc::Channel> oldConn;
  {
    std::lock_guard lock(mu);
    if (reconnecting || ctx->Done()) return false;
    if (failed && stream != failed) return false;  // already replaced or dropped
    reconnecting = true;
    details = registrationData;
    old = std::move(stream);
    stream.reset();
    oldConn = conn;
  }
  // Drop the old call: end it outright, since a half-close alone may leave
  // its receive loop waiting for a server that no longer answers.
  closeStream(old);
  if (old) old->cancel();
  return true;
}

PersistentGRPCClient::StreamPtr PersistentGRPCClient::installNewStream() {
  auto newConn = protocol::Dial(addr);
  if (!newConn) return nullptr;
  auto stub =
      std::shared_ptr<::taskengine::TaskEngine::Stub>(::taskengine::TaskEngine::NewStub(newConn));
  auto opened = openStream(newConn, *stub);
  if (!opened) return nullptr;
  StreamPtr fresh = *opened;
  {
    std::lock_guard lock(mu);
    conn = newConn;
    client = stub;
    stream = fresh;
  }
  errorChan->TryRecv();  // an error left over from the old stream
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
    std::lock_guard lock(mu);
    if (stream == fresh) stream.reset();
  }
  closeStream(fresh);
  fresh->cancel();
  return false;
}

}  // namespace vantor::taskengineclient
