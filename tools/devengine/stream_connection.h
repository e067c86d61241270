#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "protocol/task_engine.h"

namespace vantor::devengine {

class StreamReactor;

// The engine's side of one ClientStream call, shared between the gRPC reactor
// that serves the call and whoever sends to the worker. It outlives the call:
// once the call is over, Send and Finish do nothing, so holders never need to
// know when gRPC releases the reactor.
//
// Messages are queued and written one at a time (the callback API allows one
// write in flight); Send never blocks on the network.
class StreamConnection {
 public:
  using Metadata = std::multimap<std::string, std::string>;

  int ID() const { return id_; }
  // The metadata the worker opened the call with.
  const Metadata& ClientMetadata() const { return metadata_; }

  // Queues a message for the worker. False once the call is finishing or over.
  bool Send(const ::taskengine::ServerMessage& msg);
  // Ends the call with `status` once the queued messages have been written.
  // Only the first call counts.
  void Finish(const grpc::Status& status);
  // Whether the call is finishing or over.
  bool Closing() const;

  StreamConnection(int id, Metadata metadata) : id_(id), metadata_(std::move(metadata)) {}

 private:
  friend class StreamReactor;

  const int id_;
  const Metadata metadata_;

  // Guards everything below. Recursive: a reaction may run inline from an
  // operation started under the lock.
  mutable std::recursive_mutex mu_;
  StreamReactor* reactor_ = nullptr;  // none once the call is over
  std::deque<::taskengine::ServerMessage> queue_;
  bool writing_ = false;
  bool finishRequested_ = false;
  grpc::Status finishStatus_;
};

// What a served stream reports. Both run on gRPC's threads and must not block.
struct StreamCallbacks {
  // Each message the worker sent, in order, one at a time.
  std::function<void(const std::shared_ptr<StreamConnection>&, const ::taskengine::ClientMessage&)>
      onMessage;
  // Once, when the call is over (the worker left, the call broke or it was
  // finished); no message follows.
  std::function<void(const std::shared_ptr<StreamConnection>&)> onGone;
};

struct ServedStream {
  grpc::ServerBidiReactor<::taskengine::ClientMessage, ::taskengine::ServerMessage>* reactor;
  std::shared_ptr<StreamConnection> connection;
};

// Serves one ClientStream call: return `reactor` from the service method. With
// `reject`, the call is refused at once with that status and reports nothing.
// The caller may keep `connection` as long as it likes.
ServedStream ServeStream(grpc::CallbackServerContext* context, int id,
                         std::optional<grpc::Status> reject, StreamCallbacks callbacks);

// The call's client metadata as text pairs.
StreamConnection::Metadata MetadataOf(const grpc::CallbackServerContext& context);

}  // namespace vantor::devengine
