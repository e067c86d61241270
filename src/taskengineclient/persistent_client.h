#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "taskengine/task_engine.grpc.pb.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/task.h"

namespace vantor::taskengineclient {

// Called with the engine's parallel-workers override from a heartbeat answer.
using OnHeartbeatResponse = std::function<void(int32_t)>;

// The waits of the persistent client. Production uses the defaults; tests
// shorten them.
struct PersistentClientTimings {
  // Stream opening in Start: waits of 1 s and 2 s between the 3 attempts.
  base::Duration startRetryBase = std::chrono::seconds(1);
  // How long the opening of a stream waits for the connection to the engine
  // to come up before it counts as failed.
  base::Duration connectWait = std::chrono::seconds(10);
  // Pause before the second send of a message whose first send failed with a
  // network error, and the longer one used by Register.
  base::Duration sendRetryPause = std::chrono::seconds(1);
  base::Duration registerRetryPause = std::chrono::seconds(2);
  // The heartbeat that follows every registration answer.
  base::Duration heartbeatAfterRegister = std::chrono::milliseconds(100);
  // Pause between the last result chunk and the done message.
  base::Duration chunkDonePause = std::chrono::milliseconds(500);
  // Reconnection back-off: first wait, and the wait used once the last one
  // reached backoffCapThreshold.
  base::Duration reconnectFirstWait = std::chrono::seconds(2);
  base::Duration backoffCapThreshold = std::chrono::seconds(30);
  base::Duration backoffCap = std::chrono::seconds(60);
  // After the reading side of a stream failed on our end (a message that does
  // not parse), the engine has not ended the call and never will: the call is
  // cancelled once this grace has passed without the engine's final status.
  base::Duration finishGrace = std::chrono::seconds(2);
};

// The construction configuration that options adjust.
struct persistentClientConfig {
  OnHeartbeatResponse onHeartbeatResponse;
  int taskChanBufferSize = 64;
  base::Duration registrationTimeout = std::chrono::seconds(30);
  PersistentClientTimings timings;
};

using PersistentClientOption = std::function<void(persistentClientConfig&)>;

PersistentClientOption WithOnHeartbeatResponse(OnHeartbeatResponse callback);
PersistentClientOption WithTaskChanBufferSize(int size);
PersistentClientOption WithRegistrationTimeout(base::Duration timeout);
PersistentClientOption WithTimings(PersistentClientTimings timings);

// The engine client over one long-lived bidirectional ClientStream call. It
// multiplexes registration, heartbeats, task delivery, status updates, result
// chunks, results and provider status over that stream, and repairs the
// stream itself when it breaks.
//
// Created by NewPersistentGRPCClient and always held by std::shared_ptr: its
// own threads (receive loops, chunk senders) keep it alive while they run.
// Close() must be called to release it.
class PersistentGRPCClient : public ProviderStatusEngineClient,
                             public std::enable_shared_from_this<PersistentGRPCClient> {
 public:
  using Stream = grpc::ClientReaderWriter<::taskengine::ClientMessage, ::taskengine::ServerMessage>;

  // One open ClientStream call with the context it runs under.
  struct StreamHandle {
    std::shared_ptr<grpc::Channel> conn;
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<Stream> stream;
    base::ContextPtr clientCtx;  // ends the call when the client closes
    // The client-context callback that cancels the call; 0 once removed.
    std::atomic<uint64_t> cancelCallback{0};
    bool halfClosed = false;  // guarded by the client's send lock
    bool finished = false;    // Finish was called; guarded by the send lock
    // Cancels the call unless it has already been finished.
    void cancel();
    // Stops cancelling the call from the client context (after Finish).
    void detachCancel();
    ~StreamHandle();
  };
  using StreamPtr = std::shared_ptr<StreamHandle>;

  PersistentGRPCClient(std::string addr, std::string authToken, persistentClientConfig config,
                       std::shared_ptr<grpc::Channel> conn, base::UUID clientID);
  ~PersistentGRPCClient() override;

  base::Result<void> Start();
  base::UUID GetClientID() const;

  // EngineClient / ProviderStatusEngineClient.
  base::Result<void> Close() override;
  base::Result<std::shared_ptr<Task>> GetTask(const std::string& consumerName,
                                              int maxWaitSeconds) override;
  base::Result<std::shared_ptr<Task>> GetTaskStatus(const std::string& taskID) override;
  base::Result<void> Heartbeat() override;
  base::Result<RegisterResponse> Register(const std::string& name, const std::string& address,
                                          const base::JSON& capabilities,
                                          const std::vector<std::string>& tags) override;
  base::Result<void> SendProviderStatusUpdate(
      const std::string& clientID, const std::string& clientName,
      const std::vector<::taskengine::ProviderStatus>& providers) override;
  base::Result<void> StreamTaskResultChunks(const base::ContextPtr& ctx, const std::string& taskID,
                                            std::shared_ptr<base::Channel<std::string>> chunks,
                                            std::shared_ptr<base::Channel<bool>> done) override;
  base::Result<void> SubmitResult(const std::string& taskID,
                                  const std::optional<base::JSON>& resultData,
                                  const std::optional<std::string>& errorMsg,
                                  int64_t responseTimeMs) override;
  base::Result<void> UpdateTaskStatus(const std::string& taskID, const std::string& status) override;

  base::Result<void> StreamE2EEResultChunks(const base::ContextPtr& ctx, const std::string& taskID,
                                            std::shared_ptr<base::Channel<E2EEResultChunk>> chunks);

  // Reconnected signals: offered a true after each successful reconnection.
  const std::shared_ptr<base::Channel<bool>>& ReconnectChan() const { return reconnectChan; }

 private:
  // Stream life.
  base::Result<StreamPtr> openStream(const std::shared_ptr<grpc::Channel>& conn,
                                     ::taskengine::TaskEngine::Stub& stub);
  void withAuth(grpc::ClientContext& context) const;
  void closeStream(const StreamPtr& stream);
  void startReceiveLoop(const StreamPtr& stream);
  void receiveLoop(const StreamPtr& stream);
  void handleServerMessage(const ::taskengine::ServerMessage& msg);
  // Refuses a pushed task that cannot be run because its id, model or
  // task_type is not valid UTF-8, and returns whether it did; see
  // persistent_task_checks.cpp.
  bool refuseInvalidTask(const ::taskengine::Task& wire);

  // Sending.
  base::Result<void> sendMessage(const StreamPtr& stream, const ::taskengine::ClientMessage& msg);
  struct SendPolicy;
  base::Result<void> sendWithRetry(const SendPolicy& policy, const ::taskengine::ClientMessage& msg,
                                   const StreamPtr& first);
  StreamPtr streamForSend(const SendPolicy& policy, base::Result<void>& failure);
  StreamPtr currentStream() const;
  bool isReconnecting() const;

  // Reconnection.
  void reconnectCurrent(const StreamPtr& failed);
  void handleReconnection();

  // Threads of the client: spawned through here so that Close can wait for
  // them; finished ones are reaped at the next spawn.
  void spawn(std::function<void()> fn, bool joinOnClose);
  void joinThreads();

  const std::string addr;
  const std::string authToken;
  const OnHeartbeatResponse onHeartbeatResponse;
  const base::Duration registrationTimeout;
  const PersistentClientTimings timings;

  // Client-wide cancellation context: ended by Close.
  base::ContextPtr ctx;
  base::CancelFunc cancel;

  std::shared_ptr<base::Channel<std::shared_ptr<Task>>> taskChan;
  std::shared_ptr<base::Channel<RegisterResponse>> registerChan;
  std::shared_ptr<base::Channel<base::Error>> errorChan;
  std::shared_ptr<base::Channel<bool>> reconnectChan;

  // State lock: guards the fields below it.
  mutable std::mutex mu;
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<::taskengine::TaskEngine::Stub> client;
  base::UUID clientID;
  StreamPtr stream;
  bool reconnecting = false;
  bool registered = false;
  std::optional<RegistrationData> registrationData;

  // Send lock: one send or half-close at a time.
  std::mutex sendMu;

  struct Tracked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    bool joinOnClose;
  };
  std::mutex threadsMu;
  std::vector<Tracked> threads;
};

// Creates the client and its connection (without waiting for the engine).
// Does not open the stream: call Start.
base::Result<std::shared_ptr<PersistentGRPCClient>> NewPersistentGRPCClient(
    const std::string& addr, const std::string& authToken,
    const std::vector<PersistentClientOption>& options = {});

// Whether an error text means a network failure worth a reconnection.
bool isNetworkError(std::string_view message);
// Substring test after lower-casing both texts.
bool containsIgnoreCase(std::string_view text, std::string_view pattern);

}  // namespace vantor::taskengineclient
