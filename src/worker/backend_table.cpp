// The back-ends the worker routes through: one row each. A new back-end is
// its own class and one row here.

#include <utility>

#include "worker/provider_backend.h"
#include "worker/worker.h"
#include "worker/zelvo_backend.h"

namespace vantor::worker {

// Built in the order their start-up lines have always come in, then placed
// in the table's order.
std::vector<std::unique_ptr<Backend>> MakeBackends(
    const config::Config& cfg, const WorkerOptions& options,
    std::function<bool(const std::string&)> ownedElsewhere) {
  const auto& forced = cfg.Client.AvailableModels;
  auto ollama = std::make_unique<OllamaBackend>(cfg.Ollama, forced, options.streamTimings,
                                                std::move(ownedElsewhere));
  auto zelvo = cfg.Zelvo.Enabled ? std::make_unique<ZelvoBackend>(cfg.Zelvo, options.streamTimings)
                                 : nullptr;
  auto vllm = cfg.VLLM.Enabled ? std::make_unique<VLLMBackend>(cfg.VLLM) : nullptr;
  auto openrouter = std::make_unique<OpenRouterBackend>(
      cfg.OpenRouter, forced, options.streamTimings, options.openRouterRetry);
  auto providers =
      cfg.Providers.Mappings.empty() ? nullptr : std::make_unique<ProviderBackend>(cfg);

  std::vector<std::unique_ptr<Backend>> rows;
  rows.push_back(std::move(ollama));
  rows.push_back(std::move(openrouter));
  if (zelvo) rows.push_back(std::move(zelvo));
  if (vllm) rows.push_back(std::move(vllm));
  if (providers) rows.push_back(std::move(providers));
  return rows;
}

}  // namespace vantor::worker
