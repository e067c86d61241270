#pragma once

#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "base/error.h"
#include "devengine/broker.h"
#include "devengine/grpc_service.h"
#include "devengine/http_server.h"
#include "devengine/settings.h"

namespace vantor::devengine {

// The credentials of the gRPC listener: plaintext, or TLS with the settings'
// certificate and key, requiring and verifying a client certificate when a
// client CA is given. Fails for a file that cannot be read or a flag missing
// its partner.
base::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFor(
    const Settings& settings);

// The development task engine: the TaskEngine gRPC service for workers and
// the HTTP listener (front door and REST endpoints) around one broker.
class DevEngine {
 public:
  // Starts both listeners; a port 0 in an address picks a free port.
  static base::Result<std::unique_ptr<DevEngine>> Start(Settings settings);
  ~DevEngine();
  DevEngine(const DevEngine&) = delete;
  DevEngine& operator=(const DevEngine&) = delete;

  // Ends open tasks ("engine stopping"), closes the listeners and the workers'
  // streams. Harmless when repeated.
  void Stop();

  // "127.0.0.1:<port>" as bound.
  const std::string& GrpcAddress() const { return grpcAddress_; }
  const std::string& HttpAddress() const { return httpAddress_; }
  Broker& broker() { return *broker_; }

 private:
  explicit DevEngine(Settings settings);

  const Settings settings_;
  std::unique_ptr<Broker> broker_;
  std::unique_ptr<TaskEngineService> service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<HttpServer> http_;
  std::string grpcAddress_;
  std::string httpAddress_;
  bool stopped_ = false;
};

}  // namespace vantor::devengine
