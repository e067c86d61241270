#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/duration.h"
#include "devengine/stream_connection.h"
#include "protocol/task_engine.h"

namespace vantor::testing {

// A task engine for tests: a real gRPC server of the TaskEngine service on
// 127.0.0.1, in the test process. It records everything the node sends on its
// streams, answers registrations and heartbeats, pushes tasks on demand,
// answers the unary GetTask from a table, and can end, break, stop and restart
// on the same port to exercise reconnection.
class FakeEngine {
 public:
  struct Received {
    ::taskengine::ClientMessage message;
    std::multimap<std::string, std::string> metadata;  // of the stream it came on
    int stream = 0;                                    // 1 for the first stream opened
  };

  FakeEngine();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // Listens on 127.0.0.1:port; port 0 picks a free one on the first start,
  // and a restart reuses the previous port.
  void Start(int port = 0);
  // Stops the server: open streams break as when the engine goes away.
  void Stop();
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // How the next Start listens: plaintext (the default) or, for example,
  // TLS credentials.
  void SetServerCredentials(std::shared_ptr<grpc::ServerCredentials> credentials);

  // --- answers -------------------------------------------------------------
  // Registration: answered with this id (default: "" = a fresh UUID each time),
  // after this delay, or never.
  void SetRegisterID(std::string id);
  void SetRegisterDelay(base::Duration delay);
  void SetAnswerRegistrations(bool answer);
  // Heartbeats: answered (default) with or without parallel_workers_override.
  void SetAnswerHeartbeats(bool answer);
  void SetHeartbeatOverride(std::optional<int32_t> value);
  // Streams: refused at once with this status instead of being served.
  void SetRejectStreams(std::optional<grpc::Status> status);
  // Unary GetTask: answered from this table; unknown ids get NOT_FOUND.
  void SetTaskView(const ::taskengine::Task& task);
  void SetGetTaskError(const std::string& taskID, grpc::Status status);

  // --- pushing and stream control (on the latest open stream) --------------
  bool PushTask(const ::taskengine::Task& task);
  bool PushE2EETask(const ::taskengine::Task& task);
  bool Send(const ::taskengine::ServerMessage& msg);
  // Ends the latest stream in order (the node reads EOF) or with a status.
  bool EndStream();
  bool FailStream(grpc::StatusCode code, const std::string& message);

  // --- what the node sent --------------------------------------------------
  std::vector<Received> Messages() const;
  std::vector<Received> MessagesOf(::taskengine::ClientMessage::MessageCase kind) const;
  // Waits until `done(messages)` holds or the timeout passes; returns whether it held.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done,
               base::Duration timeout) const;
  // Waits until at least `n` messages of `kind` arrived on streams numbered
  // `fromStream` or later (cheap: kept as counters, not a scan).
  bool WaitForCount(::taskengine::ClientMessage::MessageCase kind, size_t n, base::Duration timeout,
                    int fromStream = 0) const;
  // The first result submitted for `taskID`, once it has come; none when
  // none came within `timeout`.
  std::optional<::taskengine::SubmitResultRequest> WaitForResult(const std::string& taskID,
                                                                 base::Duration timeout) const;
  // Waits until a result chunk of `taskID` carries exactly `content`.
  bool WaitForChunk(const std::string& taskID, const std::string& content,
                    base::Duration timeout) const;
  // Waits until the done chunk of `taskID` (the end of its stream) is in.
  bool WaitForDone(const std::string& taskID, base::Duration timeout) const;
  int StreamsOpened() const;
  bool WaitForStreams(int n, base::Duration timeout) const;
  // Metadata of every unary GetTask call, in order.
  std::vector<std::multimap<std::string, std::string>> GetTaskCalls() const;
  bool WaitForGetTaskCalls(size_t n, base::Duration timeout) const;

 private:
  class Service;
  friend class Service;
  using ConnectionPtr = std::shared_ptr<devengine::StreamConnection>;

  void OnStreamOpened(const ConnectionPtr& r);
  void OnStreamGone(const ConnectionPtr& r);
  void OnMessage(const ConnectionPtr& r, const ::taskengine::ClientMessage& msg);
  ConnectionPtr Latest();  // requires mu_
  void notifyAll();

  // One service object per server started; earlier ones stay alive until the
  // fake goes away, in case the old server still finishes calls on them.
  std::vector<std::unique_ptr<Service>> services_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::ServerCredentials> credentials_;
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Received> received_;
  std::map<std::pair<int, int>, size_t> counts_;  // (stream, message kind) -> count
  std::vector<std::multimap<std::string, std::string>> getTaskCalls_;
  std::vector<ConnectionPtr> live_;
  int streamIDs_ = 0;      // the last stream ID given
  int streamsOpened_ = 0;  // streams opened, each counted once it can be written to
  std::string registerID_;
  base::Duration registerDelay_{0};
  bool answerRegistrations_ = true;
  bool answerHeartbeats_ = true;
  std::optional<int32_t> heartbeatOverride_;
  std::optional<grpc::Status> rejectStreams_;
  std::map<std::string, ::taskengine::Task> taskViews_;
  std::map<std::string, grpc::Status> taskErrors_;
  bool stopping_ = false;
  std::vector<std::thread> delayed_;
};

// An engine that accepts TCP connections on 127.0.0.1 but never says a word:
// connections are accepted and held open, nothing is read or written, so an
// HTTP/2 client waits for a handshake that never comes. Listens on the given
// port (0: a free one), for example the port of a stopped FakeEngine.
class SilentEngine {
 public:
  explicit SilentEngine(int port = 0);
  ~SilentEngine();
  SilentEngine(const SilentEngine&) = delete;
  SilentEngine& operator=(const SilentEngine&) = delete;

  bool ok() const { return port_ != 0; }
  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until at least `n` connections have been accepted.
  bool WaitForConnections(int n, base::Duration timeout) const;

 private:
  void acceptLoop();

  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<int> accepted_;
  std::thread acceptor_;
};

}  // namespace vantor::testing
