/*
 * Serves one two-way gRPC call and lets other threads send to the worker through a connection
 * object that outlives the reactor. Reads form a loop in which each handled message starts the
 * next read. Writes form a second chain, started by Send and carried on by OnWriteDone. The two
 * share the flags under the connection's lock, and a requested end is held back until the write
 * chain has drained. OnDone detaches the connection before the reactor deletes itself.
 */
#include "devengine/stream_connection.h"

namespace vantor::devengine {

using ::taskengine::ClientMessage;
using ::taskengine::ServerMessage;

class StreamReactor : public grpc::ServerBidiReactor<ClientMessage, ServerMessage> {
 public:
  StreamReactor(std::shared_ptr<StreamConnection> conn, StreamCallbacks callbacks,
                std::optional<grpc::Status> reject)
      : conn_(std::move(conn)), callbacks_(std::move(callbacks)), report_(!reject) {
    {
      std::lock_guard lock(conn_->mu_);
      conn_->reactor_ = this;
    }
    if (reject) {
      conn_->Finish(*reject);
      return;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The worker half-closed or the call broke.
      conn_->Finish(grpc::Status::OK);
      return;
    }
    // Runs without the lock. `in_` is reused for the next read, so a handler must copy whatever it
    // wants to keep.
    if (callbacks_.onMessage) callbacks_.onMessage(conn_, in_);
    in_.Clear();
    {
      // No new operation once the call is finishing (the handler may have
      // ended it).
      std::lock_guard lock(conn_->mu_);
      if (conn_->finishRequested_) return;
    }
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(conn_->mu_);
    // The message had to stay at the front until now, because StartWrite was given a pointer to
    // it.
    conn_->queue_.pop_front();
    if (ok && !conn_->queue_.empty()) {
      Write();
      return;
    }
    // Nothing more can be delivered after a failed write; dropping the rest lets a waiting finish
    // go out below.
    if (!ok) conn_->queue_.clear();
    conn_->writing_ = false;
    if (conn_->finishRequested_) Finish(conn_->finishStatus_);
  }

  void OnCancel() override { conn_->Finish(grpc::Status::CANCELLED); }

  void OnDone() override {
    {
      // Detaching under the lock ensures that no Send or Finish is still using the reactor when it
      // is deleted.
      std::lock_guard lock(conn_->mu_);
      conn_->reactor_ = nullptr;
      conn_->queue_.clear();
    }
    if (report_ && callbacks_.onGone) callbacks_.onGone(conn_);
    delete this;
  }

  // Writes the first queued message (connection lock held). While more wait
  // behind it, gRPC may hold it back to send them together.
  void Write() {
    auto& queue = conn_->queue_;
    if (queue.size() > 1) {
      StartWrite(&queue.front(), grpc::WriteOptions().set_buffer_hint());
    } else {
      StartWrite(&queue.front());
    }
  }
  void End(const grpc::Status& status) { Finish(status); }

 private:
  std::shared_ptr<StreamConnection> conn_;
  StreamCallbacks callbacks_;
  const bool report_;
  ClientMessage in_;
};

bool StreamConnection::Send(const ServerMessage& msg) {
  std::lock_guard lock(mu_);
  if (reactor_ == nullptr || finishRequested_) return false;
  queue_.push_back(msg);
  // With a write in flight the message just waits; OnWriteDone takes it up in order.
  if (!writing_) {
    writing_ = true;
    reactor_->Write();
  }
  return true;
}

void StreamConnection::Finish(const grpc::Status& status) {
  std::lock_guard lock(mu_);
  if (reactor_ == nullptr || finishRequested_) return;
  finishRequested_ = true;
  finishStatus_ = status;
  // Otherwise OnWriteDone ends the call after the last queued write.
  if (!writing_) reactor_->End(status);
}

bool StreamConnection::Closing() const {
  std::lock_guard lock(mu_);
  return reactor_ == nullptr || finishRequested_;
}

ServedStream ServeStream(grpc::CallbackServerContext* context, int id,
                         std::optional<grpc::Status> reject, StreamCallbacks callbacks) {
  auto conn = std::make_shared<StreamConnection>(id, MetadataOf(*context));
  // The reactor owns itself and is freed in OnDone; reading starts in its constructor.
  auto* reactor = new StreamReactor(conn, std::move(callbacks), std::move(reject));
  return {reactor, std::move(conn)};
}

StreamConnection::Metadata MetadataOf(const grpc::CallbackServerContext& context) {
  StreamConnection::Metadata md;
  for (const auto& [k, v] : context.client_metadata()) {
    md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return md;
}

}  // namespace vantor::devengine
