// Ollama as a back-end: which models it serves and advertises, its status,
// the pull of a missing model, and the choice of handler by task type (the
// handlers are in chat.cpp and completion.cpp).

#include "worker/ollama_backend.h"

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"

namespace vantor::worker {

// Serves Ollama models through a client that is null when the configuration switches Ollama off, a
// case that Verdict, EnsureModel, Advertise and Status each test for. Status lists the installed
// models and keeps their names under listedMu_; an Advertise after that check republishes the kept
// names instead of asking again. Verdict looks at the forced or installed names first and then
// falls back to the ownership rule in IsOllamaModel. EnsureModel pulls what the listing lacks, and
// Run picks the handler.
OllamaBackend::OllamaBackend(const config::OllamaConfig& cfg, std::vector<std::string> forcedModels,
                             StreamTimings timings,
                             std::function<bool(const std::string&)> ownedElsewhere)
    : client_(cfg.Enabled ? providers::ollama::NewClient(cfg) : nullptr),
      forcedModels_(std::move(forcedModels)),
      timings_(timings),
      ownedElsewhere_(std::move(ownedElsewhere)) {
  if (!client_) {
    base::LogInfof("Ollama provider disabled (OLLAMA_ENABLED=false); skipping client init");
  }
}

// A non-empty name after "ollama/" settles it without asking ownedElsewhere_; other names are
// Ollama's only when no other back-end owns them.
bool OllamaBackend::IsOllamaModel(const std::string& model) const {
  if (!client_) return false;
  return startsWithNonEmptyRest(model, "ollama/") || !ownedElsewhere_(model);
}

// Asked only when no other back-end has vouched for the model or claimed it
// with a verdict of its own.
std::optional<bool> OllamaBackend::Verdict(const std::string& model) {
  if (!forcedModels_.empty()) {
    // An exact match answers before client_ is looked at, so a forced model gets true even with
    // Ollama switched off.
    if (std::find(forcedModels_.begin(), forcedModels_.end(), model) != forcedModels_.end()) {
      return true;
    }
    if (!client_) return false;
  } else {
    if (!client_) return false;
    auto listed = client_->ListModels();
    if (!listed) {
      // A failed listing is not a refusal: control falls through to IsOllamaModel, which judges by
      // name alone.
      base::LogWarnf("Warning: failed to list Ollama models for model check: {}", listed.error());
    } else {
      const std::string bare = stripOllamaPrefix(model);
      for (const auto& installed : *listed) {
        if (installed.Name == model || installed.Name == bare) return true;
      }
    }
  }
  return IsOllamaModel(model);
}

base::Result<void> OllamaBackend::EnsureModel(const base::ContextPtr& ctx,
                                              const std::string& model) const {
  // Asked with the full name, before the prefix is stripped, and before the client check, so a
  // name owned elsewhere succeeds even with Ollama switched off.
  if (ownedElsewhere_(model)) return base::Ok();
  const std::string name = stripOllamaPrefix(model);
  if (!client_) {
    return std::unexpected(base::Error("ollama client not configured (OLLAMA_ENABLED=false)"));
  }
  base::LogDebugf("ensureModel: listing models for {}", name);
  auto listed = client_->ListModelsContext(ctx);
  if (!listed) {
    base::LogWarnf("ensureModel: list models failed for {}: {}", name, listed.error());
    return std::unexpected(base::Errorf("failed to list models: {}", listed.error()));
  }
  for (const auto& installed : *listed) {
    if (installed.Name == name) {
      base::LogDebugf("ensureModel: model {} already available", name);
      return base::Ok();
    }
  }
  base::LogInfof("ensureModel: model {} not found, pulling...", name);
  if (auto pulled = client_->PullModelContext(ctx, name); !pulled) {
    base::LogWarnf("ensureModel: pull failed for {}: {}", name, pulled.error());
    return std::unexpected(base::Errorf("failed to pull model: {}", pulled.error()));
  }
  base::LogInfof("ensureModel: successfully pulled model {}", name);
  return base::Ok();
}

namespace {

// Installed models followed by an "ollama/" alias of each name that has none
// yet; returns how many aliases were added.
size_t AppendWithAliases(std::vector<std::string>& models,
                         const std::vector<std::string>& installed) {
  // Kept as an index because push_back may move the storage. For the same reason installed must
  // not be the vector being appended to. Installed {"a", "ollama/b"} added to an empty list gives
  // {"a", "ollama/b", "ollama/a"} and returns 1.
  const size_t start = models.size();
  models.insert(models.end(), installed.begin(), installed.end());
  size_t aliases = 0;
  for (const auto& name : installed) {
    if (name.empty() || stripOllamaPrefix(name) != name) continue;
    std::string alias = "ollama/" + name;
    // The search covers only what this call appended, so a repeated installed name still yields a
    // single alias.
    if (std::find(models.begin() + static_cast<std::ptrdiff_t>(start), models.end(), alias) !=
        models.end()) {
      continue;
    }
    models.push_back(std::move(alias));
    ++aliases;
  }
  return aliases;
}

}  // namespace

bool OllamaBackend::Advertise(std::vector<std::string>& models, const AdvertiseRound& round) {
  if (round.forced) return true;
  if (!client_) {
    if (!round.afterCheck) {
      base::LogInfof("AVAILABLE_MODELS not set and Ollama disabled; advertising no models");
    }
    return true;
  }
  if (round.afterCheck) {
    std::lock_guard lock(listedMu_);
    // No stored list means the check failed or has not run, and false reports that. A stored but
    // empty list still returns true.
    if (!listed_) return false;
    AppendWithAliases(models, *listed_);
    return true;
  }
  std::vector<std::string> own = modelsWithAliases();
  models.insert(models.end(), own.begin(), own.end());
  return true;
}

// Uses client_ without a null test, so the caller must have ruled that out, as Advertise does. A
// failed listing gives an empty result, not an error.
std::vector<std::string> OllamaBackend::modelsWithAliases() const {
  base::LogInfof("AVAILABLE_MODELS not set, fetching models from Ollama...");
  std::vector<std::string> installed;
  if (auto listed = client_->ListModels(); !listed) {
    base::LogWarnf("Warning: failed to list Ollama models: {}", listed.error());
  } else {
    for (const auto& m : *listed) installed.push_back(m.Name);
  }
  base::LogInfof("Using models from Ollama: {} (count: {})", installed, installed.size());
  std::vector<std::string> models;
  const size_t aliases = AppendWithAliases(models, installed);
  base::LogInfof("Added {} Ollama alias models to registration", aliases);
  return models;
}

void OllamaBackend::Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) {
  if (!client_) return;
  auto listed = client_->ListModels();
  if (!listed) {
    {
      // The listing call is made before the lock is taken, so a slow server does not block
      // Advertise. The reset keeps an older listing from being advertised after a failed check.
      std::lock_guard lock(listedMu_);
      listed_.reset();
    }
    auto& status = AddStatus(out, "ollama", {}, now);
    status.set_available(false);
    status.set_error_message(listed.error().Message());
    base::LogWarnf("Ollama provider unavailable: {}", listed.error());
    return;
  }
  std::vector<std::string> names;
  for (const auto& m : *listed) names.push_back(m.Name);
  {
    std::lock_guard lock(listedMu_);
    listed_ = names;
  }
  AddStatus(out, "ollama", names, now);
  base::LogDebugf("Ollama provider available with {} models: {}", names.size(), names);
}

// Chat is the fallthrough, so a task type added to RunsType needs its own branch here.
asyncworker::DispatchResult OllamaBackend::Run(const base::ContextPtr& ctx,
                                               taskengineclient::Task& task,
                                               const EnginePtr& engine) {
  if (task.TaskType == kCompletionTask) return completion(ctx, task, engine);
  if (task.TaskType == kEmbeddingTask) return embedding(ctx, task);
  return chat(ctx, task, engine);
}

}  // namespace vantor::worker
