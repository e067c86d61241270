#pragma once

// The open stream of a PersistentGRPCClient: one ClientStream call with the
// context it runs under. Included only by the client's own files.

#include <atomic>
#include <cstdint>
#include <memory>

#include <grpcpp/grpcpp.h>

#include "base/context.h"
#include "protocol/task_engine.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::taskengineclient {

struct PersistentGRPCClient::StreamHandle {
  using Call = grpc::ClientReaderWriter<::taskengine::ClientMessage, ::taskengine::ServerMessage>;

  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<grpc::ClientContext> context;
  std::unique_ptr<Call> stream;
  base::ContextPtr clientCtx;  // ends the call when the client closes
  // The client-context callback that cancels the call; 0 once removed.
  std::atomic<uint64_t> cancelCallback{0};
  bool halfClosed = false;  // guarded by the client's send lock
  bool finished = false;    // Finish was called; guarded by the send lock
  // Ends once the receive loop has the call's final status.
  base::ContextPtr ended;
  base::CancelFunc markEnded;
  // From now on, closing the client cancels the call. Call once the call
  // exists: a context may only be cancelled after its call has been set up.
  void watchClose();
  // Cancels the call unless it has already been finished.
  void cancel();
  // Stops cancelling the call from the client context (after Finish).
  void detachCancel();
  ~StreamHandle();
};

}  // namespace vantor::taskengineclient
