#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
#include "base/waker.h"
#include "protocol/task_engine.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/persistent_options.h"
#include "taskengineclient/send_queue.h"
#include "taskengineclient/task.h"

namespace vantor::taskengineclient {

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
  base::Result<void> UpdateTaskStatus(const std::string& taskID,
                                      const std::string& status) override;

  base::Result<void> StreamE2EEResultChunks(const base::ContextPtr& ctx, const std::string& taskID,
                                            std::shared_ptr<base::Channel<E2EEResultChunk>> chunks);

  // Reconnected signals: offered a true after each successful reconnection.
  const std::shared_ptr<base::Channel<bool>>& ReconnectChan() const { return reconnectChan_; }

 private:
  // One open ClientStream call (defined in persistent_stream.h, which only the
  // client's own files include).
  struct StreamHandle;
  using StreamPtr = std::shared_ptr<StreamHandle>;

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
  // Answers a pushed task that will not run here with an error result, on a
  // thread of its own so that the receive loop goes on reading.
  void answerRefusedTask(std::string taskID, std::string reason);

  // Registration: the register message with one retry after a network
  // failure, then the wait for the engine's answer.
  base::Result<void> sendRegistration(const ::taskengine::ClientMessage& msg);
  base::Result<RegisterResponse> awaitRegistration();

  // Sending.
  base::Result<void> sendMessage(const StreamPtr& stream, const ::taskengine::ClientMessage& msg);
  // A message on its way through the send queue.
  struct Outgoing {
    StreamHandle* stream;
    const ::taskengine::ClientMessage* msg;
  };
  // Writes one message under the send lock; `more`: another message for the
  // same stream follows at once, so gRPC may hold this one back to send both.
  base::Result<void> writeMessage(const Outgoing& out, bool more);
  // Sends `msgs` in order as one run on `stream`; the outcome of each.
  std::vector<base::Result<void>> sendMessages(const StreamPtr& stream,
                                               std::span<const ::taskengine::ClientMessage> msgs);
  struct SendPolicy;
  base::Result<void> sendWithRetry(const SendPolicy& policy, const ::taskengine::ClientMessage& msg,
                                   const StreamPtr& first);
  StreamPtr streamForSend(const SendPolicy& policy, base::Result<void>& failure);
  StreamPtr currentStream() const;
  bool isReconnecting() const;
  // The current stream once no reconnection runs on it (the stream is back
  // and registered), running the reconnection here when nobody does; none
  // when `deadline` passes first, the client closes or the engine refuses.
  StreamPtr awaitRegisteredStream(base::TimePoint deadline);

  // The engine's refusal of the node (a gRPC status of Unauthenticated or
  // PermissionDenied on the stream). Once refused, the client never
  // reconnects: every wait for the engine ends with the refusal, so that the
  // node ends instead of knocking for ever.
  std::optional<base::Error> refused() const;
  void noteRefusal(const StreamPtr& s, const base::Error& err);
  // Waits for `d`; false when the client closed or was refused meanwhile.
  bool pause(base::Duration d);

  // Reconnection. claimReconnection takes the broken stream out of service
  // (into `old`) unless a reconnection runs, the client has closed or was
  // refused, or `failed` has already been replaced; installNewStream dials, opens and installs a
  // new stream with its receive loop; proveStream registers again and sends a heartbeat on it, and
  // drops it when either fails.
  void reconnectCurrent(const StreamPtr& failed);
  void handleReconnection();
  bool claimReconnection(const StreamPtr& failed, std::optional<RegistrationData>& details,
                         StreamPtr& old);
  StreamPtr installNewStream();
  bool proveStream(const StreamPtr& fresh, const std::optional<RegistrationData>& details);

  // Result chunks (persistent_results.cpp): a queued chunk is written by the
  // stream's writer, the thread that queued it when the stream is free or the
  // one writing at that moment (chunkQueued, writeChunksHere, the send queue's
  // drain); after a slow write there, and for the end of each task, one writer
  // thread takes the chunks of every streamed task and sends what it found in
  // one run; it ends when no task is left and starts again with the next.
  struct ChunkTask;
  void chunkQueued(const std::shared_ptr<ChunkTask>& task);
  void writeChunksHere(const SendQueue<Outgoing>::WriteFn& write, base::TimePoint since);
  void chunkOutcome(ChunkTask& task, size_t length, const base::Result<void>& sent);
  void writeChunks();
  void dropChunkTask(const std::shared_ptr<ChunkTask>& task);

  // Threads of the client: spawned through here so that Close can wait for
  // them; finished ones are reaped at the next spawn.
  void spawn(std::function<void()> fn, bool joinOnClose);
  void joinThreads();

  const std::string addr_;
  const std::string authToken_;
  const OnHeartbeatResponse onHeartbeatResponse_;
  const base::Duration registrationTimeout_;
  const PersistentClientTimings timings_;

  // Client-wide cancellation context: ended by Close.
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  // Ended once the engine refuses the node; the error is in `refusal`.
  base::ContextPtr refusedCtx_;
  base::CancelFunc refuse_;

  std::shared_ptr<base::Channel<std::shared_ptr<Task>>> taskChan_;
  std::shared_ptr<base::Channel<RegisterResponse>> registerChan_;
  std::shared_ptr<base::Channel<base::Error>> errorChan_;
  std::shared_ptr<base::Channel<bool>> reconnectChan_;

  // State lock: guards the fields below it.
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> conn_;
  std::shared_ptr<::taskengine::TaskEngine::Stub> client_;
  base::UUID clientID_;
  StreamPtr stream_;
  bool reconnecting_ = false;
  // Ended when the reconnection running now ends, whatever its outcome.
  base::ContextPtr reconnectionEnded_;
  base::CancelFunc endReconnection_;
  bool registered_ = false;
  std::optional<RegistrationData> registrationData_;
  std::optional<base::Error> refusal_;

  // Send lock: one write, half-close or finish at a time.
  std::mutex sendMu_;
  // Every send goes through it: one sender at a time writes what is queued.
  SendQueue<Outgoing> sendQueue_;
  // The streamed tasks whose chunks the chunk writer sends, and whether it
  // runs; it sleeps on chunkWaker_, which every chunk queue wakes. Also
  // guards chunksHere_, the tasks whose queued chunks the stream's writer
  // takes next.
  std::mutex chunksMu_;
  std::vector<std::shared_ptr<ChunkTask>> chunkTasks_;
  std::vector<std::shared_ptr<ChunkTask>> chunksHere_;
  // The working lists of writeChunksHere, kept from run to run so that a
  // chunk costs no allocation of them; only the thread that holds the send
  // queue's turn touches them.
  struct HereRun {
    struct Taken {
      std::shared_ptr<ChunkTask> task;
      bool toWriter = false;  // its end, or its chunks after a slow write, go to the chunk writer
    };
    std::vector<std::shared_ptr<ChunkTask>> joined, again;
    std::vector<Taken> tasks;
    std::vector<::taskengine::ClientMessage> msgs;
    std::vector<std::pair<ChunkTask*, size_t>> items;  // each message's task and length
    std::vector<base::Result<void>> outcomes;
  } hereRun_;
  bool chunkWriterRunning_ = false;
  const std::shared_ptr<base::Waker> chunkWaker_ = std::make_shared<base::Waker>();
  // Until when chunks are not written by the stream's writer: a recent such
  // write, or turn, was slow.
  std::atomic<base::TimePoint> chunksHereOffUntil_{};
  // Set by Close: a call the engine ends from now on is not repaired.
  std::atomic<bool> closing_{false};

  struct Tracked {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
    bool joinOnClose;
  };
  std::mutex threadsMu_;
  std::vector<Tracked> threads_;
  bool threadsClosed_ = false;  // set by joinThreads: no thread starts after it
};

// Creates the client and its connection (without waiting for the engine).
// Does not open the stream: call Start.
base::Result<std::shared_ptr<PersistentGRPCClient>> NewPersistentGRPCClient(
    const std::string& addr, const std::string& authToken,
    const std::vector<PersistentClientOption>& options = {});

}  // namespace vantor::taskengineclient
