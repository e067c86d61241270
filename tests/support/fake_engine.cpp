#include "support/fake_engine.h"

#include <gtest/gtest.h>

#include "protocol/transport_options.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/uuid.h"
#include "support/secret_audit.h"

namespace vantor::testing {

using ::taskengine::ClientMessage;
using ::taskengine::ServerMessage;

// Hands gRPC's callbacks to the fake and keeps no state but the pointer to it; what the callbacks
// share is guarded by the fake's mutex.
class FakeEngine::Service : public ::taskengine::TaskEngine::CallbackService {
 public:
  explicit Service(FakeEngine* engine) : engine_(engine) {}

  grpc::ServerBidiReactor<ClientMessage, ServerMessage>* ClientStream(
      grpc::CallbackServerContext* context) override {
    std::optional<grpc::Status> reject;
    int id;
    {
      // Rejected streams use up an ID too. IDs only grow, which is what lets WaitForCount pick out
      // the streams from a given one onwards.
      std::lock_guard lock(engine_->mu_);
      reject = engine_->rejectStreams_;
      id = ++engine_->streamIDs_;
    }
    devengine::StreamCallbacks callbacks{
        .onMessage = [engine = engine_](const ConnectionPtr& c,
                                        const ClientMessage& msg) { engine->OnMessage(c, msg); },
        .onGone = [engine = engine_](const ConnectionPtr& c) { engine->OnStreamGone(c); },
    };
    auto served = devengine::ServeStream(context, id, reject, std::move(callbacks));
    // Counted once it can be written to, so that a test that waited for it
    // can push to it at once.
    engine_->OnStreamOpened(reject ? nullptr : served.connection);
    // OnStreamOpened raises the count but wakes nobody, so a WaitForStreams already waiting
    // depends on this call.
    engine_->notifyAll();
    return served.reactor;
  }

  grpc::ServerUnaryReactor* GetTask(grpc::CallbackServerContext* context,
                                    const ::taskengine::GetTaskRequest* request,
                                    ::taskengine::Task* response) override {
    grpc::Status status(grpc::StatusCode::NOT_FOUND, "task not found");
    {
      std::lock_guard lock(engine_->mu_);
      // Recorded before the lookup, so calls that end in an error are counted as well. A scripted
      // error wins over a task view, and a task with neither gets NOT_FOUND.
      engine_->getTaskCalls_.push_back(devengine::MetadataOf(*context));
      if (auto e = engine_->taskErrors_.find(request->task_id()); e != engine_->taskErrors_.end()) {
        status = e->second;
      } else if (auto t = engine_->taskViews_.find(request->task_id());
                 t != engine_->taskViews_.end()) {
        *response = t->second;
        status = grpc::Status::OK;
      }
    }
    // notifyAll locks mu_ itself, so the block above has to end first.
    engine_->notifyAll();
    auto* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }

 private:
  FakeEngine* engine_;
};

FakeEngine::FakeEngine() = default;

FakeEngine::~FakeEngine() { Stop(); }

// gRPC's threads wake the waiters while holding the lock: gRPC's own
// synchronisation is invisible to the thread sanitizer, so the lock is what
// orders their last touch of the condition variable before its destruction.
void FakeEngine::notifyAll() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void FakeEngine::Start(int port) {
  // port_ keeps the port of the previous Start, so a restart without an argument comes back at the
  // address the node already knows.
  if (port == 0) port = port_;
  {
    std::lock_guard lock(mu_);
    // Left set by an earlier Stop, this would make each delayed registration answer give up at
    // once.
    stopping_ = false;
  }
  grpc::ServerBuilder builder;
  int selected = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           credentials_ ? credentials_ : grpc::InsecureServerCredentials(),
                           &selected);
  // Results as large as the node may send them (a task's answer can exceed
  // gRPC's default of 4 MB).
  builder.SetMaxReceiveMessageSize(protocol::kMaxMessageSize);
  // gRPC does not own a registered service, so it must outlive the server. A restart adds a new
  // one and keeps the old.
  services_.push_back(std::make_unique<Service>(this));
  builder.RegisterService(services_.back().get());
  server_ = builder.BuildAndStart();
  // `selected` stays 0 when the port could not be bound.
  if (!server_ || selected == 0) throw std::runtime_error("fake engine could not listen");
  port_ = selected;
}

// Takes effect at the next Start, which reads the credentials without the lock; null means an
// insecure server.
void FakeEngine::SetServerCredentials(std::shared_ptr<grpc::ServerCredentials> credentials) {
  credentials_ = std::move(credentials);
}

// May be called again, as the destructor does: there are then no threads to join and no server to
// shut down. The threads are moved out first because they need mu_ to finish, so joining them
// while holding it would deadlock.
void FakeEngine::Stop() {
  std::vector<std::thread> delayed;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    delayed.swap(delayed_);
  }
  cv_.notify_all();
  for (auto& t : delayed) t.join();
  if (server_) {
    // Open calls are cancelled at once, as when the engine goes away.
    server_->Shutdown(std::chrono::system_clock::now());
    server_->Wait();
    server_.reset();
  }
  // Whatever the server's threads did under the lock is now ordered before
  // what follows (the fake's destruction among it).
  std::lock_guard lock(mu_);
}

// An empty ID gives each registration a random one, so a node that reconnects is given a new ID.
void FakeEngine::SetRegisterID(std::string id) {
  std::lock_guard lock(mu_);
  registerID_ = std::move(id);
}
// With zero or less the answer is sent at once, on the thread that delivered the message.
void FakeEngine::SetRegisterDelay(base::Duration delay) {
  std::lock_guard lock(mu_);
  registerDelay_ = delay;
}
void FakeEngine::SetAnswerRegistrations(bool answer) {
  std::lock_guard lock(mu_);
  answerRegistrations_ = answer;
}
void FakeEngine::SetAnswerHeartbeats(bool answer) {
  std::lock_guard lock(mu_);
  answerHeartbeats_ = answer;
}
// Without a value the field is left out of the heartbeat answer, which differs from sending 0.
void FakeEngine::SetHeartbeatOverride(std::optional<int32_t> value) {
  std::lock_guard lock(mu_);
  heartbeatOverride_ = value;
}
// Applies to streams opened from now on; those already open are not touched.
void FakeEngine::SetRejectStreams(std::optional<grpc::Status> status) {
  std::lock_guard lock(mu_);
  rejectStreams_ = std::move(status);
}
// The error has to go, since GetTask looks at errors first and would never reach the view.
void FakeEngine::SetTaskView(const ::taskengine::Task& task) {
  std::lock_guard lock(mu_);
  taskErrors_.erase(task.id());
  taskViews_[task.id()] = task;
}
void FakeEngine::SetGetTaskError(const std::string& taskID, grpc::Status status) {
  std::lock_guard lock(mu_);
  taskErrors_[taskID] = std::move(status);
}

// The newest stream still open, or null. The caller must hold mu_. When the newest goes, the one
// opened before it takes its place.
FakeEngine::ConnectionPtr FakeEngine::Latest() { return live_.empty() ? nullptr : live_.back(); }

// False when no stream is open, so a test can tell that nothing was pushed.
bool FakeEngine::Send(const ServerMessage& msg) {
  std::lock_guard lock(mu_);
  auto r = Latest();
  return r != nullptr && r->Send(msg);
}

bool FakeEngine::PushTask(const ::taskengine::Task& task) {
  ServerMessage msg;
  *msg.mutable_task() = task;
  return Send(msg);
}

bool FakeEngine::PushE2EETask(const ::taskengine::Task& task) {
  ServerMessage msg;
  *msg.mutable_e2ee_task() = task;
  return Send(msg);
}

// Only asks for the end: the connection stays in live_ until OnStreamGone removes it.
bool FakeEngine::EndStream() {
  std::lock_guard lock(mu_);
  auto r = Latest();
  if (!r) return false;
  r->Finish(grpc::Status::OK);
  return true;
}

bool FakeEngine::FailStream(grpc::StatusCode code, const std::string& message) {
  std::lock_guard lock(mu_);
  auto r = Latest();
  if (!r) return false;
  r->Finish(grpc::Status(code, message));
  return true;
}

// A rejected stream arrives as null: it is counted, but can never be the target of a push.
void FakeEngine::OnStreamOpened(const ConnectionPtr& r) {
  std::lock_guard lock(mu_);
  if (r) live_.push_back(r);
  ++streamsOpened_;
}

void FakeEngine::OnStreamGone(const ConnectionPtr& r) {
  {
    std::lock_guard lock(mu_);
    std::erase(live_, r);
    cv_.notify_all();
  }
}

// Audits a message, records it, and only then answers. A test that sees the effect of an answer
// can therefore rely on finding the message that caused it in the record.
void FakeEngine::OnMessage(const ConnectionPtr& r, const ClientMessage& msg) {
  {
    // No secret given to a node travels in its messages; the engine token
    // travels only where it must, in the registration's auth_token.
    ClientMessage audited = msg;
    if (audited.has_register_()) audited.mutable_register_()->clear_auth_token();
    // Searching the serialized bytes covers each field at once. ADD_FAILURE does not stop the
    // function, so the message is still recorded and answered.
    if (std::string secret = SecretIn(audited.SerializeAsString()); !secret.empty()) {
      ADD_FAILURE() << "a message from the node holds a secret it was given: "
                    << audited.ShortDebugString();
    }
  }
  // Copies of the settings, taken under the lock, so that the immediate answers below are sent
  // without holding it.
  bool answerRegistration = false;
  bool answerHeartbeat = false;
  std::string registerID;
  base::Duration delay{0};
  std::optional<int32_t> override;
  {
    std::lock_guard lock(mu_);
    received_.push_back(Received{msg, r->ClientMetadata(), r->ID()});
    // Keyed by stream ID and message kind, so WaitForCount need not walk the whole record at each
    // wake-up.
    ++counts_[{r->ID(), static_cast<int>(msg.message_case())}];
    if (msg.has_register_()) {
      answerRegistration = answerRegistrations_;
      registerID = registerID_;
      delay = registerDelay_;
    } else if (msg.has_heartbeat()) {
      answerHeartbeat = answerHeartbeats_;
      override = heartbeatOverride_;
    }
    cv_.notify_all();
  }

  if (answerRegistration) {
    ServerMessage answer;
    if (registerID.empty()) registerID = base::ToString(*base::NewRandomUUID());
    answer.mutable_register_response()->set_id(registerID);
    answer.mutable_register_response()->set_name(msg.register_().name());
    answer.mutable_register_response()->set_status("active");
    if (delay <= base::Duration::zero()) {
      r->Send(answer);
    } else {
      std::lock_guard lock(mu_);
      // Waits on a thread of its own, so that the callback can return and the node's next messages
      // are still received. The connection is captured by value and stays valid for the wait; Stop
      // joins the thread.
      delayed_.emplace_back([this, r, answer, delay] {
        std::unique_lock lk(mu_);
        // True means that Stop was called, not that the delay has passed: the answer is dropped.
        if (cv_.wait_for(lk, delay, [&] { return stopping_; })) return;
        // The stream may have ended during the delay. lk is held through the send, so OnStreamGone
        // cannot remove the connection between check and send.
        if (std::find(live_.begin(), live_.end(), r) != live_.end()) r->Send(answer);
      });
    }
  }
  if (answerHeartbeat) {
    ServerMessage answer;
    answer.mutable_heartbeat_response()->set_success(true);
    if (override) answer.mutable_heartbeat_response()->set_parallel_workers_override(*override);
    r->Send(answer);
  }
}

std::vector<FakeEngine::Received> FakeEngine::Messages() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<FakeEngine::Received> FakeEngine::MessagesOf(ClientMessage::MessageCase kind) const {
  std::lock_guard lock(mu_);
  std::vector<Received> out;
  for (const auto& r : received_) {
    if (r.message.message_case() == kind) out.push_back(r);
  }
  return out;
}

// `done` sees the whole record, so messages that came before the call count too. It runs with mu_
// held and must not call the fake's locking methods. False means that the time ran out.
bool FakeEngine::WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
                         base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return done(received_); });
}

// Counts only streams whose ID is at least `fromStream`. With 3 heartbeats on stream 1 and 1 on
// stream 2, starting from 2 gives 1, which leaves out what came before a reconnect.
bool FakeEngine::WaitForCount(ClientMessage::MessageCase kind, size_t n, base::Duration timeout,
                              int fromStream) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t count = 0;
    for (const auto& [key, c] : counts_) {
      if (key.first >= fromStream && key.second == static_cast<int>(kind)) count += c;
    }
    return count >= n;
  });
}

// Gives the first result recorded for the task, or nothing on a timeout. It is copied inside the
// predicate, while the lock still protects the record.
std::optional<::taskengine::SubmitResultRequest> FakeEngine::WaitForResult(
    const std::string& taskID, base::Duration timeout) const {
  std::optional<::taskengine::SubmitResultRequest> found;
  WaitFor(
      [&](const std::vector<Received>& messages) {
        for (const auto& m : messages) {
          if (m.message.has_submit_result() && m.message.submit_result().task_id() == taskID) {
            found = m.message.submit_result();
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool FakeEngine::WaitForDone(const std::string& taskID, base::Duration timeout) const {
  return WaitFor(
      [&](const std::vector<Received>& messages) {
        for (const auto& m : messages) {
          if (m.message.has_result_chunk() && m.message.result_chunk().task_id() == taskID &&
              m.message.result_chunk().done()) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

// Compares with single chunks, not with the joined text: "Hello" sent as "Hel" and "lo" is not
// found.
bool FakeEngine::WaitForChunk(const std::string& taskID, const std::string& content,
                              base::Duration timeout) const {
  return WaitFor(
      [&](const std::vector<Received>& messages) {
        for (const auto& m : messages) {
          if (m.message.has_result_chunk() && m.message.result_chunk().task_id() == taskID &&
              m.message.result_chunk().content_chunk() == content) {
            return true;
          }
        }
        return false;
      },
      timeout);
}

int FakeEngine::StreamsOpened() const {
  std::lock_guard lock(mu_);
  return streamsOpened_;
}

// Rejected streams count too, so this can also wait for a node's repeated attempts to connect.
bool FakeEngine::WaitForStreams(int n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return streamsOpened_ >= n; });
}

bool FakeEngine::WaitForGetTaskCalls(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return getTaskCalls_.size() >= n; });
}

std::vector<std::multimap<std::string, std::string>> FakeEngine::GetTaskCalls() const {
  std::lock_guard lock(mu_);
  return getTaskCalls_;
}

// A failure does not throw: the constructor returns early with no thread started, and the
// destructor closes whatever was opened.
SilentEngine::SilentEngine(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Becomes readable when the destructor writes to it, which wakes the acceptor from a poll that
  // has no timeout.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listenFd_ < 0 || stopFd_ < 0) return;
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    return;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket, because with port 0 the system chooses the number.
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The thread is joined before anything is closed, so it never polls a closed descriptor, and
// accepted_ can then be read without the lock.
SilentEngine::~SilentEngine() {
  if (stopFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(stopFd_, &one, sizeof one);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : accepted_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (stopFd_ >= 0) ::close(stopFd_);
}

void SilentEngine::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins even when connections are waiting.
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      // Kept open and never read or written: the peer is connected but hears nothing until the
      // destructor closes the socket.
      accepted_.push_back(fd);
    }
    cv_.notify_all();
  }
}

// Counts the connections accepted so far, including those the peer has since closed, as none is
// removed before destruction.
bool SilentEngine::WaitForConnections(int n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return static_cast<int>(accepted_.size()) >= n; });
}

}  // namespace vantor::testing
