// Repair of a broken persistent stream.
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "protocol/transport_options.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::taskengineclient {

void PersistentGRPCClient::handleReconnection() { reconnectCurrent(nullptr); }

void PersistentGRPCClient::reconnectCurrent(const StreamPtr& failed) {
  std::optional<RegistrationData> details;
  StreamPtr old;
  std::shared_ptr<grpc::Channel> oldConn;
  {
    std::lock_guard lock(mu);
    if (reconnecting || ctx->Done()) return;
    if (failed && stream != failed) return;  // already replaced or dropped
    reconnecting = true;
    details = registrationData;
    old = std::move(stream);
    stream.reset();
    oldConn = conn;
  }
  struct ClearFlag {
    PersistentGRPCClient* self;
    ~ClearFlag() {
      std::lock_guard lock(self->mu);
      self->reconnecting = false;
    }
  } clearFlag{this};

  // Drop the old call: end it outright, since a half-close alone may leave
  // its receive loop waiting for a server that no longer answers.
  closeStream(old);
  if (old) old->cancel();
  oldConn.reset();

  int attempt = 1;
  base::Duration wait = timings.reconnectFirstWait;
  while (!ctx->Done()) {
    base::Logf("Reconnection attempt %d (waiting %v)", attempt, wait);
    if (!base::SleepFor(ctx, wait)) return;

    auto newConn = protocol::Dial(addr);
    if (newConn) {
      auto stub = std::shared_ptr<::taskengine::TaskEngine::Stub>(
          ::taskengine::TaskEngine::NewStub(newConn));
      auto opened = openStream(newConn, *stub);
      if (opened) {
        StreamPtr fresh = *opened;
        {
          std::lock_guard lock(mu);
          conn = newConn;
          client = stub;
          stream = fresh;
        }
        errorChan->TryRecv();  // an error left over from the old stream
        startReceiveLoop(fresh);

        base::Result<void> proven = base::Ok();
        if (details) {
          auto reg = Register(details->Name, details->Address, details->Capabilities, details->Tags);
          if (!reg) proven = std::unexpected(reg.error());
        }
        if (proven) proven = Heartbeat();
        if (proven) {
          base::Logf("Successfully reconnected and registered to task engine");
          reconnectChan->TrySend(true);
          return;
        }
        {
          std::lock_guard lock(mu);
          if (stream == fresh) stream.reset();
        }
        closeStream(fresh);
        fresh->cancel();
      }
    }
    ++attempt;
    wait = wait >= timings.backoffCapThreshold ? timings.backoffCap : wait * 2;
  }
}

}  // namespace vantor::taskengineclient
