/*
 * Chooses and sets up the connection to the task engine: a gRPC address wins over a URL and leads
 * to the retry loop, while a URL alone gives an HTTP client with no retries. Each pass of the loop
 * creates a client and starts it, and one attempt counter covers failures of both steps. The
 * caller gets a shared base pointer, from which the client identifier can later be read back by a
 * downcast.
 */
#include "asyncworker/engine_connect.h"

#include <thread>

#include "base/backoff.h"
#include "base/format.h"
#include "base/log.h"
#include "base/uuid.h"
#include "taskengineclient/client.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_client.h"
#include "taskengineclient/start_attempts.h"

namespace vantor::asyncworker {

using base::Error;
using base::Result;
using taskengineclient::EngineClient;
using taskengineclient::PersistentGRPCClient;

namespace {

Result<std::shared_ptr<EngineClient>> ConnectStream(
    const std::string& addr, const std::string& authToken,
    const taskengineclient::OnHeartbeatResponse& hook, const EngineConnectSettings& settings) {
  std::vector<taskengineclient::PersistentClientOption> options = settings.clientOptions;
  if (hook) options.push_back(taskengineclient::WithOnHeartbeatResponse(hook));

  // The loop has no end condition of its own: the fifth attempt returns from whichever step
  // failed. Two failed creations, for example, leave three attempts for creating and starting.
  for (int attempt = 1;; ++attempt) {
    const base::Duration wait =
        base::Backoff{.first = settings.retryBase, .cap = settings.retryCap}.Wait(attempt);
    auto created = taskengineclient::NewPersistentGRPCClient(addr, authToken, options);
    // A creation error is retried whatever its kind, unlike a start error, which must first pass
    // the not-ready check.
    if (!created) {
      if (attempt == kEngineConnectAttempts) {
        return std::unexpected(
            base::Errorf("failed to create persistent gRPC client after {} attempts: {}",
                         kEngineConnectAttempts, created.error()));
      }
      base::LogDebugf(
          "Failed to create persistent gRPC client (attempt {}/{}): {}, retrying in {}...", attempt,
          kEngineConnectAttempts, created.error(), wait);
      taskengineclient::LogStartAttemptFailed(created.error(), wait);
      std::this_thread::sleep_for(wait);
      continue;
    }
    std::shared_ptr<PersistentGRPCClient> client = *created;
    auto started = client->Start();
    if (started) {
      base::LogInfof("Using persistent gRPC client for Task Engine: {} (NAT-friendly)", addr);
      return client;
    }
    // A client that failed to start is closed and dropped before the wait, as the next attempt
    // builds a new one. The error lives in `started`, so it outlives the client.
    client->Close();
    client.reset();
    const Error& err = started.error();
    if (!taskengineclient::isEngineNotReady(err.Message())) {
      return std::unexpected(base::Errorf("failed to start persistent stream: {}", err));
    }
    if (attempt == kEngineConnectAttempts) {
      return std::unexpected(base::Errorf(
          "failed to start persistent stream after {} attempts (task engine may not be ready): {}",
          kEngineConnectAttempts, err));
    }
    base::LogDebugf("Task engine not ready yet (attempt {}/{}): {}, retrying in {}...", attempt,
                    kEngineConnectAttempts, err, wait);
    taskengineclient::LogStartAttemptFailed(err, wait);
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

Result<std::shared_ptr<EngineClient>> ConnectEngineClient(
    const std::string& grpcAddr, const std::string& url, const std::string& authToken,
    taskengineclient::OnHeartbeatResponse onHeartbeatResponse,
    const EngineConnectSettings& settings) {
  if (!grpcAddr.empty()) return ConnectStream(grpcAddr, authToken, onHeartbeatResponse, settings);
  if (url.empty()) {
    return std::unexpected(Error("either TASK_ENGINE_GRPC_ADDR or TASK_ENGINE_URL must be set"));
  }
  auto client = taskengineclient::NewClient(url, authToken);
  if (!client) return std::unexpected(client.error());
  base::LogInfof("Using HTTP client for Task Engine: {}", url);
  return std::shared_ptr<EngineClient>(*client);
}

// A null pointer also gives the empty text, since the cast of null is null.
std::string ClientIDFromPersistentEngine(const std::shared_ptr<EngineClient>& client) {
  if (auto persistent = std::dynamic_pointer_cast<PersistentGRPCClient>(client)) {
    return base::ToString(persistent->GetClientID());
  }
  return "";
}

}  // namespace vantor::asyncworker
