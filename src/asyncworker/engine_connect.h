#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/persistent_options.h"

namespace vantor::asyncworker {

// Attempts at bringing the engine stream up, and the doubling waits between
// them: 2, 4, 8 and 10 s.
inline constexpr int kEngineConnectAttempts = 5;
inline constexpr base::Duration kEngineConnectRetryBase = std::chrono::seconds(2);
inline constexpr base::Duration kEngineConnectRetryCap = std::chrono::seconds(10);

// Settings of ConnectEngineClient; production uses the defaults.
struct EngineConnectSettings {
  base::Duration retryBase = kEngineConnectRetryBase;
  base::Duration retryCap = kEngineConnectRetryCap;
  // Extra options for every stream client created (applied before the hook).
  std::vector<taskengineclient::PersistentClientOption> clientOptions;
};

// Gives the node its engine client. With a gRPC address: the persistent stream
// client, started, retried up to 5 times while the engine is not ready; the
// hook (if any) receives the engine's parallel-workers override from heartbeat
// answers. Without one: the REST client at `url` (nothing is sent yet, the
// hook is not used). Errors:
//   "either TASK_ENGINE_GRPC_ADDR or TASK_ENGINE_URL must be set"
//   "failed to create persistent gRPC client after <n> attempts: <error>"
//   "failed to start persistent stream: <error>"   (a failure that is not transient)
//   "failed to start persistent stream after <n> attempts (task engine may not be ready): <error>"
// Each wraps <error> as its cause.
base::Result<std::shared_ptr<taskengineclient::EngineClient>> ConnectEngineClient(
    const std::string& grpcAddr, const std::string& url, const std::string& authToken,
    taskengineclient::OnHeartbeatResponse onHeartbeatResponse = nullptr,
    const EngineConnectSettings& settings = {});

// The identifier of a persistent stream client as canonical UUID text; the
// empty text for any other engine client.
std::string ClientIDFromPersistentEngine(
    const std::shared_ptr<taskengineclient::EngineClient>& client);

}  // namespace vantor::asyncworker
