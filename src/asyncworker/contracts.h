#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/task.h"

// The three contracts through which the worker core reaches the back-ends.
// The inference worker implements all of them.

namespace taskengine {
class ProviderStatus;
}  // namespace taskengine

namespace vantor::asyncworker {

// What a task handler hands back: result data, an error message, or both. The
// core submits whichever it got.
struct DispatchResult {
  std::optional<base::JSON> result;
  std::optional<std::string> errorMessage;
  // The error came from the back-end (refused, unreachable, cut off), not
  // from the task's own data; counted among the back-end's errors.
  bool backendFailure = false;
  // The tokens the back-end generated for the answer, by its own count (0
  // when it gave none); the inference worker counts them for its metrics.
  int64_t generatedTokens = 0;
};

// Runs a task on a back-end.
class TaskDispatcher {
 public:
  virtual ~TaskDispatcher() = default;
  // Runs on a handler thread of its own, with a task of its own (the request
  // data moves to the handler). `ctx` ends when the task is cancelled (or has
  // ended); a handler should then return promptly. An exception that escapes
  // is reported as the task's failure.
  virtual DispatchResult DispatchTask(const base::ContextPtr& ctx, taskengineclient::Task task) = 0;
  // The back-end that would run `task`, for the node's metrics: "ollama",
  // "vllm", "provider", "openrouter", "zelvo", or "none".
  virtual std::string BackendOf(const taskengineclient::Task& /*task*/) { return "none"; }
};

// Reports which back-ends this node can use.
class ProviderStatusCollector {
 public:
  virtual ~ProviderStatusCollector() = default;
  // The identifier to report, given the core's engine client.
  virtual std::string ClientID(const std::shared_ptr<taskengineclient::EngineClient>& client) = 0;
  virtual std::string ClientName() = 0;
  // May block on network requests to back-ends.
  virtual std::vector<::taskengine::ProviderStatus> CollectProviderStatus() = 0;
  // The models the node should advertise now, as the last collection found
  // them; none when the collector does not follow them, or cannot say this
  // time. The core registers again when they differ from those registered.
  virtual std::optional<std::vector<base::JSON>> AdvertisedModels() { return std::nullopt; }
};

// Decides whether a model may run on this node.
class ModelValidator {
 public:
  virtual ~ModelValidator() = default;
  // Makes an Ollama model available (pulling it when needed).
  virtual base::Result<void> EnsureModel(const base::ContextPtr& ctx, const std::string& model) = 0;
  virtual bool IsOllamaModel(const std::string& model) = 0;
  virtual bool OllamaAvailable() = 0;
  virtual bool SupportsModel(const std::string& model) = 0;
  // The text sent to the engine for a refused model.
  virtual std::string UnsupportedModelMessage(const std::string& model) = 0;
};

}  // namespace vantor::asyncworker
