#include "devengine/dev_engine.h"

#include <chrono>
#include <climits>

#include "base/format.h"

namespace vantor::devengine {

DevEngine::DevEngine(Settings settings)
    : settings_(std::move(settings)),
      broker_(std::make_unique<Broker>(settings_)),
      service_(std::make_unique<TaskEngineService>(*broker_)),
      http_(std::make_unique<HttpServer>(*broker_, settings_)) {}

base::Result<std::unique_ptr<DevEngine>> DevEngine::Start(Settings settings) {
  std::unique_ptr<DevEngine> engine(new DevEngine(std::move(settings)));
  const auto grpcHost = SplitHostPort(engine->settings_.grpcAddress);
  if (!grpcHost) return std::unexpected(grpcHost.error());

  grpc::ServerBuilder builder;
  int grpcPort = 0;
  builder.AddListeningPort(engine->settings_.grpcAddress, grpc::InsecureServerCredentials(),
                           &grpcPort);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(engine->service_.get());
  engine->grpc_ = builder.BuildAndStart();
  if (!engine->grpc_ || grpcPort == 0) {
    return std::unexpected(
        base::Error(fmt::format("cannot listen on {}", engine->settings_.grpcAddress)));
  }
  engine->grpcAddress_ = grpcHost->first + ":" + std::to_string(grpcPort);

  auto httpPort = engine->http_->Start();
  if (!httpPort) {
    engine->Stop();
    return std::unexpected(httpPort.error());
  }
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
    grpc_->Shutdown(std::chrono::system_clock::now());
    grpc_->Wait();
  }
}

}  // namespace vantor::devengine
