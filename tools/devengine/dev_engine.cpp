/*
 * Builds the engine around one broker that the gRPC service and the HTTP server share, and
 * controls how both listeners come up and go down. Start binds gRPC first and HTTP second, and
 * hands the first error back instead of an engine. Stop ends the open tasks, which wakes the
 * requests waiting on them, then joins the HTTP threads, then closes the gRPC server.
 */
#include "devengine/dev_engine.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/format.h"

namespace vantor::devengine {

// The service and the HTTP server refer to the broker, so it must be built first and outlive both;
// the declaration order of the members gives this.
DevEngine::DevEngine(Settings settings)
    : settings_(std::move(settings)),
      broker_(std::make_unique<Broker>(settings_)),
      service_(std::make_unique<TaskEngineService>(*broker_)),
      http_(std::make_unique<HttpServer>(*broker_, settings_)) {}

namespace {

base::Result<std::string> ReadFile(const std::string& flag, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        base::Error(fmt::format("{}: cannot read {}: {}", flag, path, std::strerror(errno))));
  }
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

base::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentialsFor(
    const Settings& settings) {
  // True when exactly one of the two is given.
  if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
    return std::unexpected(base::Error("--tls-cert and --tls-key go together"));
  }
  if (settings.tlsCert.empty()) {
    // Without a certificate the listener is plaintext and cannot ask for client certificates, so a
    // client CA is an error here instead of being ignored.
    if (!settings.tlsClientCA.empty()) {
      return std::unexpected(base::Error("--tls-client-ca needs --tls-cert and --tls-key"));
    }
    return grpc::InsecureServerCredentials();
  }
  auto cert = ReadFile("--tls-cert", settings.tlsCert);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile("--tls-key", settings.tlsKey);
  if (!key) return std::unexpected(key.error());
  grpc::SslServerCredentialsOptions options;
  options.pem_key_cert_pairs.push_back({.private_key = *key, .cert_chain = *cert});
  if (!settings.tlsClientCA.empty()) {
    auto ca = ReadFile("--tls-client-ca", settings.tlsClientCA);
    if (!ca) return std::unexpected(ca.error());
    options.pem_root_certs = *ca;
    options.client_certificate_request = GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY;
  }
  return grpc::SslServerCredentials(options);
}

base::Result<std::unique_ptr<DevEngine>> DevEngine::Start(Settings settings) {
  std::unique_ptr<DevEngine> engine(new DevEngine(std::move(settings)));
  const auto grpcHost = SplitHostPort(engine->settings_.grpcAddress);
  if (!grpcHost) return std::unexpected(grpcHost.error());

  auto credentials = ServerCredentialsFor(engine->settings_);
  if (!credentials) return std::unexpected(credentials.error());

  grpc::ServerBuilder builder;
  int grpcPort = 0;
  builder.AddListeningPort(engine->settings_.grpcAddress, *credentials, &grpcPort);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(engine->service_.get());
  engine->grpc_ = builder.BuildAndStart();
  // A failed bind shows as a null server or as a port left at 0.
  if (!engine->grpc_ || grpcPort == 0) {
    return std::unexpected(
        base::Error(fmt::format("cannot listen on {}", engine->settings_.grpcAddress)));
  }
  engine->grpcAddress_ = grpcHost->first + ":" + std::to_string(grpcPort);

  auto httpPort = engine->http_->Start();
  if (!httpPort) {
    // gRPC is already accepting workers here, so it is shut down before the error is returned; the
    // destructor's Stop then returns at once.
    engine->Stop();
    return std::unexpected(httpPort.error());
  }
  // The dereference holds because HttpServer::Start has already parsed the same address.
  engine->httpAddress_ =
      SplitHostPort(engine->settings_.httpAddress)->first + ":" + std::to_string(*httpPort);
  return engine;
}

DevEngine::~DevEngine() { Stop(); }

void DevEngine::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // Waiting requests end first, so that the HTTP threads can be joined.
  broker_->Shutdown();
  http_->Stop();
  if (grpc_) {
    // The deadline is now, so worker streams still open are cancelled and Wait is not held up by
    // them.
    grpc_->Shutdown(std::chrono::system_clock::now());
    grpc_->Wait();
  }
}

}  // namespace vantor::devengine
