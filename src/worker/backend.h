#pragma once

// A language-model back-end as the inference worker sees it, and the table
// the worker routes every task through.
//
// Each back-end (Ollama, OpenRouter, Zelvo, vLLM, the OpenAI-compatible
// providers) is one class behind `Backend`: the task types it runs, the model
// names it claims and with what precedence, whether the node can serve a
// model there, the models it advertises, its status records, and the run of
// one task. The worker builds the table once (backend_table.cpp) and asks it
// every routing question; adding a back-end means writing its class and
// adding its row there.
//
// Threads: a back-end is built before the worker starts and not changed
// afterwards; Run is called from many task handler threads at once, and the
// other calls from the worker tasks and the provider-status loop, so every
// member function must be safe to call concurrently.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asyncworker/contracts.h"
#include "base/context.h"
#include "taskengineclient/engine_client.h"
#include "taskengineclient/task.h"

namespace taskengine {
class ProviderStatus;
}  // namespace taskengine

namespace vantor::worker {

// The engine connection a task's answer goes out on (null in tests that run
// no streamed task).
using EnginePtr = std::shared_ptr<taskengineclient::EngineClient>;

// The task types the node runs.
inline constexpr std::string_view kChatTask = "chat_completion";
inline constexpr std::string_view kCompletionTask = "completion";
inline constexpr std::string_view kEmbeddingTask = "embedding";
inline constexpr std::string_view kTokenizeTask = "tokenize";

// How a registration's model list is being built.
struct AdvertiseRound {
  // The configuration lists the node's models itself (AVAILABLE_MODELS).
  bool forced = false;
  // Built again after a status check, from what that check found and without
  // logging, to see whether the models to advertise have changed.
  bool afterCheck = false;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The back-end's name in the node's metrics: "ollama", "openrouter",
  // "zelvo", "vllm" or "provider".
  virtual std::string_view Label() const = 0;
  // False when the back-end takes part in routing without a client (Ollama
  // switched off, no OpenRouter key): its tasks fail with a message that
  // says so, and the metrics count them under "none".
  virtual bool Configured() const { return true; }

  // Whether it runs tasks of `taskType`.
  virtual bool RunsType(std::string_view taskType) const = 0;
  // Among the back-ends that run a task's type and claim its model, the one
  // with the highest precedence runs it.
  virtual int Precedence() const = 0;
  virtual bool Claims(const std::string& model) const = 0;
  // Whether `model` is a name of this back-end's own, which Ollama is never
  // asked to pull.
  virtual bool OwnsName(const std::string& /*model*/) const { return false; }

  // Whether the node can serve `model`: a back-end that vouches for it
  // settles it; otherwise the first back-end (by precedence) with a verdict
  // decides, and none means no.
  virtual bool Vouches(const std::string& /*model*/) const { return false; }
  virtual std::optional<bool> Verdict(const std::string& /*model*/) { return std::nullopt; }

  // Appends the models it advertises at registration. False when it cannot
  // say this round (a check after start-up that could not reach it): the
  // list registered before stands.
  virtual bool Advertise(std::vector<std::string>& /*models*/, const AdvertiseRound& /*round*/) {
    return true;
  }
  // Appends its status records (time of the check: `now`, Unix seconds). May
  // ask the back-end over the network.
  virtual void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) = 0;

  // Runs `task`, which is the handler's own; streamed answers send their
  // chunks and results on `engine`. `ctx` ends when the task is cancelled.
  virtual asyncworker::DispatchResult Run(const base::ContextPtr& ctx, taskengineclient::Task& task,
                                          const EnginePtr& engine) = 0;
};

// A back-end of its own name: it claims "<label>", "<label>/<anything>" and
// the models its configuration lists (names or "name:" prefixes), owns and
// vouches for them, advertises the list and reports it as available. `name`
// is how the log lines call it ("Zelvo", "vLLM").
class NamedModelsBackend : public Backend {
 public:
  NamedModelsBackend(std::string label, std::string name, std::vector<std::string> models)
      : label_(std::move(label)), name_(std::move(name)), models_(std::move(models)) {}

  std::string_view Label() const override { return label_; }
  bool Claims(const std::string& model) const override;
  bool OwnsName(const std::string& model) const override { return Claims(model); }
  bool Vouches(const std::string& model) const override { return Claims(model); }
  bool Advertise(std::vector<std::string>& models, const AdvertiseRound& round) override;
  void Status(std::vector<::taskengine::ProviderStatus>& out, int64_t now) override;

 protected:
  const std::vector<std::string>& Models() const { return models_; }

 private:
  const std::string label_;
  const std::string name_;
  const std::vector<std::string> models_;
};

class BackendTable {
 public:
  // The rows in the order of the status records and the advertised models.
  explicit BackendTable(std::vector<std::unique_ptr<Backend>> rows);

  // The back-end that runs a task of `taskType` for `model`; null when none
  // runs it.
  Backend* Route(std::string_view taskType, const std::string& model) const;
  // Whether some back-end owns `model` as a name of its own.
  bool Owned(const std::string& model) const;
  // Whether the node can serve `model` (see Backend::Vouches).
  bool Supports(const std::string& model) const;

  const std::vector<std::unique_ptr<Backend>>& Rows() const { return rows_; }
  // The first row of type T, or null.
  template <class T>
  T* Row() const {
    for (const auto& row : rows_) {
      if (auto* found = dynamic_cast<T*>(row.get())) return found;
    }
    return nullptr;
  }

 private:
  std::vector<std::unique_ptr<Backend>> rows_;
  std::vector<Backend*> byPrecedence_;  // highest first
};

// Appends to `list` each of `names` it does not hold yet.
void AppendMissing(std::vector<std::string>& list, const std::vector<std::string>& names);

// Appends one status record: available, with `models`, checked at `now`.
::taskengine::ProviderStatus& AddStatus(std::vector<::taskengine::ProviderStatus>& out,
                                        const std::string& type,
                                        const std::vector<std::string>& models, int64_t now);

// True when `model` equals `pattern`, or `pattern` ends with ":" and `model`
// begins with `pattern` less that ":" (no separator required after it).
bool modelMatchesPattern(const std::string& model, const std::string& pattern);
bool matchesAnyPattern(const std::string& model, const std::vector<std::string>& patterns);

// True when `model` starts with `prefix` and at least one character follows.
bool startsWithNonEmptyRest(const std::string& model, std::string_view prefix);

// The name Ollama knows a model by: `model` less a leading "ollama/" when at
// least one character follows it.
std::string stripOllamaPrefix(const std::string& model);

}  // namespace vantor::worker
