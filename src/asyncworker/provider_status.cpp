// Reports of which back-ends this node can use.
#include "asyncworker/core.h"
#include "base/format.h"
#include "base/log.h"
#include "base/select.h"
#include "base/timer.h"
#include "taskengine/task_engine.pb.h"

namespace vantor::asyncworker {

void Core::RunProviderStatusChecker(ProviderStatusCollector& collector) {
  checkAndSendProviderStatus(collector);
  followAdvertisedModels(collector);
  base::Ticker ticker(timings_.providerStatusInterval);
  while (active()) {
    bool ticked = false;
    base::Select().Tick(ticker, [&] { ticked = true; }).Done(ctx_, [] {}).Wait();
    if (!ticked) break;
    checkAndSendProviderStatus(collector);
    followAdvertisedModels(collector);
  }
  ticker.Stop();
}

// The engine routes tasks by the registered models, so a back-end that came
// up after start-up, or a model pulled or removed since, must reach it. The
// registration goes on the open stream: the engine answers every register
// message, and tasks in flight keep their stream; the client also keeps the
// new details for any later reconnection. A failure leaves the registered
// list as it was, so the next check tries again.
void Core::followAdvertisedModels(ProviderStatusCollector& collector) {
  if (!active()) return;
  std::optional<std::vector<base::JSON>> models = collector.AdvertisedModels();
  if (!models) return;
  base::JSON listed = base::JSON::array();
  for (const auto& model : *models) listed.push_back(model);
  if (listed == registration_.capabilities["models"]) return;
  base::LogInfof("Models to advertise changed from {} to {}: registering again",
                 registration_.capabilities["models"], listed);
  base::JSON capabilities = registration_.capabilities;
  capabilities["models"] = listed;
  auto registered = EngineClient_->Register(registration_.name, registration_.address, capabilities,
                                            registration_.tags);
  if (!registered) {
    base::LogWarnf("Registering the changed models failed: {}; trying again at the next check",
                   registered.error());
    return;
  }
  registration_.capabilities = std::move(capabilities);
  base::LogInfof("Registered with Task Engine as {} (parallel workers: {}, models: {})",
                 registration_.name, registration_.parallelWorkers, models->size());
}

void Core::checkAndSendProviderStatus(ProviderStatusCollector& collector) {
  std::vector<::taskengine::ProviderStatus> providers = collector.CollectProviderStatus();
  if (providers.empty()) return;
  const std::string clientID = collector.ClientID(EngineClient_);
  const std::string clientName = collector.ClientName();
  auto reporter =
      std::dynamic_pointer_cast<taskengineclient::ProviderStatusEngineClient>(EngineClient_);
  if (!reporter) {
    base::LogDebugf("Engine client does not support provider status updates");
    return;
  }
  if (auto sent = reporter->SendProviderStatusUpdate(clientID, clientName, providers); !sent) {
    base::LogWarnf("Failed to send provider status update: {}", sent.error());
    return;
  }
  base::LogDebugf("Sent provider status update for {} providers", providers.size());
}

}  // namespace vantor::asyncworker
