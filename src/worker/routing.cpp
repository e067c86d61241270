// Which back-end serves a model, whether this node can serve it at all, the
// Ollama pull, and the choice of handler by task type. Every comparison of
// names is exact and case-sensitive.

#include <algorithm>

#include "base/format.h"
#include "base/log.h"
#include "worker/worker.h"

namespace vantor::worker {

namespace {

// The prefix alone fails: "ollama/" gives false, "ollama/x" gives true.
bool startsWithNonEmptyRest(const std::string& m, std::string_view prefix) {
  return m.size() > prefix.size() && m.starts_with(prefix);
}

bool matchesAny(const std::string& m, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return modelMatchesPattern(m, p); });
}

}  // namespace

// The final colon marks a prefix pattern and is removed before comparing. "qwen:" thus matches
// "qwen" and "qwen:7b", but also "qwen2"; without the colon, "qwen" matches only itself.
bool modelMatchesPattern(const std::string& model, const std::string& pattern) {
  if (model == pattern) return true;
  if (!pattern.ends_with(':')) return false;
  return std::string_view(model).starts_with(
      std::string_view(pattern).substr(0, pattern.size() - 1));
}

// Without a client the answer is false even for "zelvo/x", so false does not mean that the name
// belongs to another back-end.
bool Worker::isZelvoModel(const std::string& m) const {
  if (!zelvoClient) return false;
  return m == "zelvo" || m.starts_with("zelvo/") || matchesAny(m, config.Zelvo.Models);
}

bool Worker::isVLLMModel(const std::string& m) const {
  if (!vllmClient) return false;
  return m == "vllm" || m.starts_with("vllm/") || matchesAny(m, config.VLLM.Models);
}

bool Worker::isOpenRouterModel(const std::string& m) const {
  if (isZelvoModel(m) || isVLLMModel(m)) return false;
  // Needed when the Zelvo or vLLM client is not configured: the tests above then give false, and
  // "vllm/x" would pass the slash test below.
  if (m.starts_with("zelvo/") || m.starts_with("vllm/")) return false;
  if (startsWithNonEmptyRest(m, "ollama/")) return false;
  // The slash decides what is left: "org/model" is an OpenRouter name, "llama3" is not. Whether
  // openrouterClient exists is not considered, so callers check that themselves.
  return m.find('/') != std::string::npos;
}

bool Worker::isOllamaModel(const std::string& m) const {
  if (!ollamaClient) return false;
  if (startsWithNonEmptyRest(m, "ollama/")) return true;
  // Ollama takes the names that the other three tests leave over, so a change to one of those
  // tests also changes what lands here.
  return !isZelvoModel(m) && !isVLLMModel(m) && !isOpenRouterModel(m);
}

// Among several matching prefix keys the map's order decides: the byte-wise
// smallest key wins, so the choice is the same on every run.
std::optional<std::pair<const providers::openai::Client*, std::string>> Worker::findProviderClient(
    const std::string& m) const {
  // An exact key beats a prefix key wherever they stand in the map. The returned pointer does not
  // own the client, so it must not be used after its entry in providerClients is gone.
  if (auto it = providerClients.find(m); it != providerClients.end()) {
    return std::make_pair(it->second.get(), it->first);
  }
  for (const auto& [key, client] : providerClients) {
    if (key.ends_with(':') && modelMatchesPattern(m, key)) {
      return std::make_pair(client.get(), key);
    }
  }
  return std::nullopt;
}

bool Worker::supportsModel(const std::string& m) {
  if (isZelvoModel(m) || isVLLMModel(m) || findProviderClient(m)) return true;
  const auto& available = config.Client.AvailableModels;
  const bool forced = !available.empty();
  // For OpenRouter names a non-empty AvailableModels decides alone; the client is looked at only
  // when that list is empty.
  if (isOpenRouterModel(m)) {
    return forced ? std::find(available.begin(), available.end(), m) != available.end()
                  : openrouterClient != nullptr;
  }
  // For the remaining names the list only adds: a listed one is accepted even without an Ollama
  // client, and an unlisted one still goes on to the final test.
  if (forced) {
    if (std::find(available.begin(), available.end(), m) != available.end()) return true;
    if (!ollamaClient) return false;
  } else {
    if (!ollamaClient) return false;
    auto listed = ollamaClient->ListModels();
    // A failed listing is logged but does not refuse the model; the name rules then decide.
    if (!listed) {
      base::Logf("Warning: failed to list Ollama models for model check: {}", listed.error());
    } else {
      const std::string bare = stripOllamaPrefix(m);
      for (const auto& installed : *listed) {
        if (installed.Name == m || installed.Name == bare) return true;
      }
    }
  }
  // A name missing from the listing can still be accepted here, since ensureModel pulls models
  // that are not installed.
  return isOllamaModel(m);
}

base::Result<void> Worker::ensureModel(const base::ContextPtr& taskCtx, const std::string& m) {
  // These back-ends run models remotely or on their own server, so there is nothing to pull
  // through Ollama.
  if (isZelvoModel(m) || isVLLMModel(m) || isOpenRouterModel(m)) return base::Ok();
  const std::string name = stripOllamaPrefix(m);
  if (!ollamaClient) {
    return std::unexpected(base::Error("ollama client not configured (OLLAMA_ENABLED=false)"));
  }
  base::Logf("ensureModel: listing models for {}", name);
  auto listed = ollamaClient->ListModelsContext(taskCtx);
  if (!listed) {
    base::Logf("ensureModel: list models failed for {}: {}", name, listed.error());
    return std::unexpected(base::Errorf("failed to list models: {}", listed.error()));
  }
  // Tags are part of the comparison: "llama3" does not equal an installed "llama3:latest", so it
  // leads to a pull.
  for (const auto& installed : *listed) {
    if (installed.Name == name) {
      base::Logf("ensureModel: model {} already available", name);
      return base::Ok();
    }
  }
  base::Logf("ensureModel: model {} not found, pulling...", name);
  if (auto pulled = ollamaClient->PullModelContext(taskCtx, name); !pulled) {
    base::Logf("ensureModel: pull failed for {}: {}", name, pulled.error());
    return std::unexpected(base::Errorf("failed to pull model: {}", pulled.error()));
  }
  base::Logf("ensureModel: successfully pulled model {}", name);
  return base::Ok();
}

asyncworker::DispatchResult Worker::DispatchTask(const base::ContextPtr& taskCtx,
                                                 const taskengineclient::Task& task) {
  if (task.TaskType == "chat_completion") return processChatCompletion(taskCtx, task);
  if (task.TaskType == "completion") return processCompletion(taskCtx, task);
  if (task.TaskType == "embedding") return processEmbedding(taskCtx, task);
  if (task.TaskType == "tokenize") return processTokenize(taskCtx, task);
  // An unknown type is reported as a task error, with no result, rather than thrown.
  return {std::nullopt, fmt::format("unknown task type: {}", task.TaskType)};
}

// The same choices as the handlers make, for the node's metrics.
std::string Worker::BackendOf(const taskengineclient::Task& task) {
  const std::string& m = task.Model;
  const std::string none = "none";
  // The order matters: a name with a slash that also has a provider key is reported as
  // "openrouter", or as "none" without that client, and never reaches the provider test.
  if (task.TaskType == "chat_completion") {
    if (isZelvoModel(m)) return "zelvo";
    if (isVLLMModel(m)) return "vllm";
    if (isOpenRouterModel(m)) return openrouterClient ? "openrouter" : none;
    if (findProviderClient(m)) return "provider";
    return ollamaClient ? "ollama" : none;
  }
  // The model name plays no part for these two types; "org/model" also counts as "ollama" when
  // that client exists.
  if (task.TaskType == "completion" || task.TaskType == "embedding") {
    return ollamaClient ? "ollama" : none;
  }
  // Only vLLM and provider clients count for tokenizing, so a plain Ollama model gives "none".
  if (task.TaskType == "tokenize") {
    if (isVLLMModel(m)) return "vllm";
    if (findProviderClient(m)) return "provider";
  }
  return none;
}

}  // namespace vantor::worker
