#include "worker/worker.h"

#include <algorithm>
#include <chrono>

#include "asyncworker/consumer.h"
#include "asyncworker/pool.h"
#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "worker/memory.h"

namespace vantor::worker {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

void appendMissing(std::vector<std::string>& list, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!contains(list, name)) list.push_back(name);
  }
}

// The provider type reported for a mapping key: the first hosted service the
// key names, else "openai-compatible".
std::string providerType(const std::string& key) {
  for (const char* kind : {"groq", "perplexity", "gemini", "nvidia"}) {
    if (key.find(kind) != std::string::npos) return kind;
  }
  return "openai-compatible";
}

// The models reported for a mapping key: the key itself, then the forced
// models and the other mapping keys that it matches as a pattern.
std::vector<std::string> providerModels(const config::Config& cfg, const std::string& key) {
  std::vector<std::string> models{key};
  for (const auto& m : cfg.Client.AvailableModels) {
    if (modelMatchesPattern(m, key) && !contains(models, m)) models.push_back(m);
  }
  for (const auto& [other, mapping] : cfg.Providers.Mappings) {
    if (modelMatchesPattern(other, key) && !contains(models, other)) models.push_back(other);
  }
  return models;
}

}  // namespace

std::string stripOllamaPrefix(const std::string& model) {
  constexpr std::string_view kPrefix = "ollama/";
  if (model.size() > kPrefix.size() && model.starts_with(kPrefix)) {
    return model.substr(kPrefix.size());
  }
  return model;
}

Worker::Worker(config::Config cfg, WorkerOptions opts)
    : config(std::move(cfg)),
      ollamaClient(config.Ollama.Enabled ? providers::ollama::NewClient(config.Ollama) : nullptr),
      workerOptions(std::move(opts)) {
  if (!ollamaClient) {
    base::Logf("Ollama provider disabled (OLLAMA_ENABLED=false); skipping client init");
  }
  if (config.Zelvo.Enabled) {
    zelvoClient =
        providers::zelvo::NewClient(config.Zelvo.URL, config.Zelvo.APIKey, config.Zelvo.Timeout);
    base::Logf("Zelvo provider initialized: {} (models: {})",
               httpclient::RedactURL(config.Zelvo.URL), config.Zelvo.Models);
  }
  if (config.VLLM.Enabled) {
    vllmClient =
        providers::openai::NewClient(config.VLLM.URL, config.VLLM.APIKey, config.VLLM.Timeout);
    base::Logf("vLLM provider initialized: {} (models: {})", httpclient::RedactURL(config.VLLM.URL),
               config.VLLM.Models);
  }
  if (!config.OpenRouter.APIKey.empty()) {
    openrouterClient = providers::openrouter::NewClient(
        config.OpenRouter.APIKey, config.OpenRouter.Timeout, config.OpenRouter.BaseURL);
    base::Logf("OpenRouter client initialized");
  }
  for (const auto& [key, mapping] : config.Providers.Mappings) {
    providerClients.emplace(
        key, providers::openai::NewClient(mapping.BaseURL, mapping.APIKey, mapping.Timeout));
    base::Logf("Initialized provider client: {} -> {}", key,
               httpclient::RedactURL(mapping.BaseURL));
  }
  ConsumerName = "consumer-" + asyncworker::NormalizeConsumerName(config.Client.Name);
  Pool = std::make_shared<asyncworker::Pool>(std::max(config.Client.ParallelWorkers, 1));
  Timings = workerOptions.coreTimings;
}

// The core's threads call back into this object; they must be gone before
// its members are.
Worker::~Worker() { Join(); }

base::Result<std::shared_ptr<Worker>> NewWorker(const config::Config& cfg,
                                                const WorkerOptions& options) {
  auto worker = std::make_shared<Worker>(cfg, options);
  // The hook outlives nothing it uses: the engine client is closed (and its
  // threads joined) by the worker's Close or destructor.
  Worker* self = worker.get();
  auto engine = asyncworker::ConnectEngineClient(
      cfg.TaskEngine.GRPCAddr, cfg.TaskEngine.URL, cfg.TaskEngine.AuthToken,
      [self](int32_t n) { self->SetParallelWorkers(n); }, options.engineConnect);
  if (!engine) return std::unexpected(engine.error());
  worker->SetEngineClient(*engine);
  return worker;
}

std::string Worker::ClientID(const std::shared_ptr<taskengineclient::EngineClient>& client) {
  return asyncworker::ClientIDFromPersistentEngine(client);
}

std::string Worker::UnsupportedModelMessage(const std::string& model) {
  return fmt::format("model '{}' is not available on this client", model);
}

std::vector<std::string> Worker::buildModelList() {
  std::vector<std::string> models;
  if (!config.Client.AvailableModels.empty()) {
    base::Logf("Using forced model list from AVAILABLE_MODELS: {} (count: {})",
               config.Client.AvailableModels, config.Client.AvailableModels.size());
    models = config.Client.AvailableModels;
  } else if (ollamaClient) {
    models = ollamaModelsWithAliases();
  } else {
    base::Logf("AVAILABLE_MODELS not set and Ollama disabled; advertising no models");
  }
  if (zelvoClient) {
    appendMissing(models, config.Zelvo.Models);
    base::Logf("Added Zelvo models to registration: {}", config.Zelvo.Models);
  }
  if (vllmClient) {
    appendMissing(models, config.VLLM.Models);
    base::Logf("Added vLLM models to registration: {}", config.VLLM.Models);
  }
  appendConfiguredProviderModels(models);
  return models;
}

std::vector<std::string> Worker::ollamaModelsWithAliases() {
  base::Logf("AVAILABLE_MODELS not set, fetching models from Ollama...");
  std::vector<std::string> installed;
  if (auto listed = ollamaClient->ListModels(); !listed) {
    base::Logf("Warning: failed to list Ollama models: {}", listed.error());
  } else {
    for (const auto& m : *listed) installed.push_back(m.Name);
  }
  base::Logf("Using models from Ollama: {} (count: {})", installed, installed.size());
  std::vector<std::string> models = installed;
  int aliases = 0;
  for (const auto& name : installed) {
    if (name.empty() || stripOllamaPrefix(name) != name) continue;
    std::string alias = "ollama/" + name;
    if (contains(models, alias)) continue;
    models.push_back(std::move(alias));
    ++aliases;
  }
  base::Logf("Added {} Ollama alias models to registration", aliases);
  return models;
}

// Prefix keys (ending with ":") are never advertised. The mappings are a
// std::map, so the model keys come in byte order without sorting.
void Worker::appendConfiguredProviderModels(std::vector<std::string>& models) const {
  std::vector<std::string> keys;
  for (const auto& [key, mapping] : config.Providers.Mappings) {
    if (!key.ends_with(':')) keys.push_back(key);
  }
  appendMissing(models, keys);
}

base::Result<void> Worker::Start() {
  asyncworker::LifecycleConfig settings;
  settings.ClientName = config.Client.Name;
  settings.Tags = config.Client.Tags;
  settings.ParallelWorkers = config.Client.ParallelWorkers;
  settings.Capabilities =
      config.Client.Capabilities ? *config.Client.Capabilities : base::JSON::object();
  for (auto& name : buildModelList()) settings.Models.emplace_back(std::move(name));
  settings.RegistrationAddress = "";
  settings.RegistrationRetries = kRegistrationRetries;
  settings.MaxWorkerTasks = kMaxWorkerTasks;
  settings.UsePool = true;
  settings.ProviderStatus = this;
  return Core::Start(std::move(settings), [this] {
    auto processed = processTask();
    releaseFreeMemory();  // the task, if there was one, is gone by now
    return processed;
  });
}

std::vector<::taskengine::ProviderStatus> Worker::CollectProviderStatus() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<::taskengine::ProviderStatus> out;
  auto add = [&](const std::string& type, const std::vector<std::string>& models) {
    auto& status = out.emplace_back();
    status.set_provider_type(type);
    status.set_available(true);
    for (const auto& m : models) status.add_available_models(m);
    status.set_checked_at(now);
    return &status;
  };
  if (ollamaClient) {
    auto listed = ollamaClient->ListModels();
    if (!listed) {
      auto* status = add("ollama", {});
      status->set_available(false);
      status->set_error_message(listed.error().Message());
      base::Logf("Ollama provider unavailable: {}", listed.error());
    } else {
      std::vector<std::string> names;
      for (const auto& m : *listed) names.push_back(m.Name);
      add("ollama", names);
      base::Logf("Ollama provider available with {} models: {}", names.size(), names);
    }
  }
  if (openrouterClient) {
    add("openrouter", {});
    base::Logf("OpenRouter provider available");
  }
  if (zelvoClient) {
    add("zelvo", config.Zelvo.Models);
    base::Logf("Zelvo provider available with {} models: {}", config.Zelvo.Models.size(),
               config.Zelvo.Models);
  }
  if (vllmClient) {
    add("vllm", config.VLLM.Models);
    base::Logf("vLLM provider available with {} models: {}", config.VLLM.Models.size(),
               config.VLLM.Models);
  }
  for (const auto& [key, client] : providerClients) {
    const std::string type = providerType(key);
    const std::vector<std::string> models = providerModels(config, key);
    add(type, models);
    base::Logf("{} provider (pattern: {}) available with {} models: {}", type, key, models.size(),
               models);
  }
  return out;
}

}  // namespace vantor::worker
