#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json.h"
#include "base/uuid.h"
#include "httpclient/client.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/task.h"

namespace vantor::taskengineclient {

// Overall bound on one REST exchange with the engine, reading of the answer
// included.
inline constexpr base::Duration kRESTRequestTimeout = std::chrono::seconds(30);

// The TLS settings of an https engine URL: the authorities, client
// certificate and server name of the engine security set at start-up
// (protocol::CurrentEngineSecurity).
httpclient::TLSOptions EngineTLSOptions();

// The engine client over the engine's REST endpoints under "/api/v1": plain
// HTTP/1.1 requests with JSON bodies, polling for tasks. It needs no start-up
// and no reconnection. Task status updates and provider status have no REST
// counterpart and succeed without sending anything; result streaming is
// reduced to one combined final submission. Nothing is retried or logged.
//
// Request bodies, members in this order:
//   register     {"name","address","capabilities","tags","auth_token"}
//                ("tags" is null when the list is empty: an empty list and no
//                list are the same thing here)
//   get task     {"consumer_name","max_wait"}
//   submit       {"result_data" (null when absent),"error_msg" (left out when
//                absent; an empty text is sent),"response_time_ms"}
// Failures (the first four wrap <error> as their cause):
//   "failed to marshal request: <error>"   a body that cannot be encoded (NaN)
//   "failed to create request: <error>"    a URL that cannot be formed
//   "failed to send request: <error>"      transport failures (see httpclient)
//   "failed to decode response: <error>"   an answer that is not the expected JSON
//   "<operation> failed with status <code>: <body>"   any other status
//
// Any number of threads may use a client at once.
class Client : public ProviderStatusEngineClient {
 public:
  Client(std::string baseURL, std::string authToken, base::UUID clientID,
         base::Duration requestTimeout = kRESTRequestTimeout,
         httpclient::TLSOptions tls = EngineTLSOptions());

  base::Result<void> Close() override;
  base::Result<std::shared_ptr<Task>> GetTask(const std::string& consumerName,
                                              int maxWaitSeconds) override;
  base::Result<std::shared_ptr<Task>> GetTaskStatus(const std::string& taskID) override;
  base::Result<void> Heartbeat() override;
  base::Result<RegisterResponse> Register(const std::string& name, const std::string& address,
                                          const base::JSON& capabilities,
                                          const std::vector<std::string>& tags) override;
  base::Result<void> SendProviderStatusUpdate(
      const std::string& clientID_, const std::string& clientName,
      const std::vector<::taskengine::ProviderStatus>& providers) override;
  // Runs on the caller's thread: joins every chunk until `chunks` is closed,
  // submits {"content": joined} as the task's result (response time 0), then
  // puts true on `done` whatever the submission gave, and returns its error.
  base::Result<void> StreamTaskResultChunks(const base::ContextPtr& ctx, const std::string& taskID,
                                            std::shared_ptr<base::Channel<std::string>> chunks,
                                            std::shared_ptr<base::Channel<bool>> done) override;
  base::Result<void> SubmitResult(const std::string& taskID,
                                  const std::optional<base::JSON>& resultData,
                                  const std::optional<std::string>& errorMsg,
                                  int64_t responseTimeMs) override;
  base::Result<void> UpdateTaskStatus(const std::string& taskID,
                                      const std::string& status) override;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  // Builds, sends and reads one exchange. `body` empty means no body (and no
  // content type); `bearer` adds the authorisation header.
  base::Result<Answer> exchange(const std::string& method, const std::string& url,
                                const std::optional<std::string>& body, bool bearer) const;
  base::UUID currentClientID() const;

  const std::string baseURL_;
  const std::string authToken_;
  mutable std::mutex clientIDMu_;
  base::UUID clientID_;
  httpclient::Client httpClient_;
};

// A client of the engine at `baseURL` (used unchanged, e.g.
// "http://localhost:8081") with a random identifier until registration gives
// one; an https URL is secured with `tls`. Fails only when no random
// identifier can be drawn: "failed to generate client ID: <error>", which
// wraps the error.
base::Result<std::shared_ptr<Client>> NewClient(const std::string& baseURL,
                                                const std::string& authToken,
                                                base::Duration requestTimeout = kRESTRequestTimeout,
                                                httpclient::TLSOptions tls = EngineTLSOptions());

}  // namespace vantor::taskengineclient
