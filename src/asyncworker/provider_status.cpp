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
  base::Ticker ticker(timings_.providerStatusInterval);
  while (active()) {
    bool ticked = false;
    base::Select().Tick(ticker, [&] { ticked = true; }).Done(ctx_, [] {}).Wait();
    if (!ticked) break;
    checkAndSendProviderStatus(collector);
  }
  ticker.Stop();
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
