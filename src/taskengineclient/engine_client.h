#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "taskengineclient/task.h"

namespace taskengine {
class ProviderStatus;
}  // namespace taskengine

namespace vantor::taskengineclient {

// The worker core's one view of the task engine. Both the persistent stream
// client and the HTTP client implement it (through ProviderStatusEngineClient).
//
// Thread-safe: the core's threads and every task handler call it at once;
// each implementation guards its own state.
class EngineClient {
 public:
  virtual ~EngineClient() = default;

  // Releases the connection to the engine; nothing else is expected to
  // succeed afterwards.
  virtual base::Result<void> Close() = 0;

  // Waits at most maxWaitSeconds for one task for this worker. A null task
  // with no error means none came (the caller asks again). The record is
  // handed over: the caller owns it from here on.
  virtual base::Result<std::shared_ptr<Task>> GetTask(const std::string& consumerName,
                                                      int maxWaitSeconds) = 0;

  // The engine's current view of one task, for its status (a client may leave
  // out the request data and the result); a null task with no error means the
  // engine does not know it.
  virtual base::Result<std::shared_ptr<Task>> GetTaskStatus(const std::string& taskID) = 0;

  // Tells the engine that this worker is alive.
  virtual base::Result<void> Heartbeat() = 0;

  // Announces the worker. On success an identifier in the answer that is a
  // well-formed UUID becomes the client's own identifier.
  virtual base::Result<RegisterResponse> Register(const std::string& name,
                                                  const std::string& address,
                                                  const base::JSON& capabilities,
                                                  const std::vector<std::string>& tags) = 0;

  // Relays every text chunk put on `chunks`, in order, as partial output of
  // the task until the caller closes `chunks`; then tells the engine the
  // output is finished and puts one true on `done`. `ctx` is accepted but not
  // consulted: only closing `chunks` ends the relay. The error covers only a
  // relay that cannot start.
  virtual base::Result<void> StreamTaskResultChunks(
      const base::ContextPtr& ctx, const std::string& taskID,
      std::shared_ptr<base::Channel<std::string>> chunks,
      std::shared_ptr<base::Channel<bool>> done) = 0;

  // Delivers the final outcome of a task: result data (absent is sent as JSON
  // null), error message (absent is not sent), or both.
  virtual base::Result<void> SubmitResult(const std::string& taskID,
                                          const std::optional<base::JSON>& resultData,
                                          const std::optional<std::string>& errorMsg,
                                          int64_t responseTimeMs) = 0;

  // Reports a status word for a task.
  virtual base::Result<void> UpdateTaskStatus(const std::string& taskID,
                                              const std::string& status) = 0;
};

// An engine client that can also report which back-ends this worker can use.
// The core finds out at run time (dynamic_cast) whether its client offers it.
class ProviderStatusEngineClient : public EngineClient {
 public:
  virtual base::Result<void> SendProviderStatusUpdate(
      const std::string& clientID, const std::string& clientName,
      const std::vector<::taskengine::ProviderStatus>& providers) = 0;
};

}  // namespace vantor::taskengineclient
