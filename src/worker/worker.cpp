/*
 * Connects the worker core to the table of back-ends: it builds both from the configuration, then
 * answers the core's calls from the table. NewWorker has to attach an engine client before Start,
 * which registers the model list and hands the core a function that processes tasks with this
 * object as both dispatcher and model validator. A task comes back through DispatchTask, which
 * checks its type, routes it by type and model, runs it and counts the tokens. The model lists and
 * the status records are built by walking the same rows in table order.
 */
#include "worker/worker.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string_view>

#include "asyncworker/consumer.h"
#include "asyncworker/pool.h"
#include "base/format.h"
#include "base/log.h"
#include "metrics/metrics.h"
#include "taskengine/task_engine.pb.h"
#include "worker/memory.h"
#include "worker/request_data.h"

namespace vantor::worker {

namespace {

// The task types the node runs: what is logged before the back-end is
// chosen, and the error when no back-end runs the task.
struct TaskKind {
  std::string_view type;
  // May be null, for a type with nothing to log beforehand.
  void (*prelude)(const taskengineclient::Task&);
  std::string_view unserved;
};

constexpr TaskKind kTaskKinds[] = {
    {kChatTask, logThinkingOption, "no back-end serves this chat"},
    {kCompletionTask, nullptr, "no back-end serves this completion"},
    {kEmbeddingTask, nullptr, "no back-end serves this embedding"},
    {kTokenizeTask, nullptr, "provider tokenizer is not supported"},
};

// Returns a pointer into the constant table, which stays valid for the whole run, or null for a
// type the table does not list.
const TaskKind* kindOf(std::string_view type) {
  const auto* found = std::find_if(std::begin(kTaskKinds), std::end(kTaskKinds),
                                   [&](const TaskKind& kind) { return kind.type == type; });
  return found == std::end(kTaskKinds) ? nullptr : found;
}

}  // namespace

// Members are built in the order of their declaration, so ollama_ can be taken from the finished
// table. The lambda reads backends_, which does not exist until MakeBackends has returned; it may
// therefore be stored there but not called. A ParallelWorkers of 0 or less still gives a pool of
// one.
Worker::Worker(config::Config cfg, WorkerOptions opts)
    : config_(std::move(cfg)),
      options_(std::move(opts)),
      backends_(MakeBackends(config_, options_,
                             [this](const std::string& model) { return backends_.Owned(model); })),
      ollama_(backends_.Row<OllamaBackend>()),
      core_("consumer-" + asyncworker::NormalizeConsumerName(config_.Client.Name),
            std::make_shared<asyncworker::Pool>(std::max(config_.Client.ParallelWorkers, 1)),
            coreTimingsFor(config_, options_.coreTimings)) {}

asyncworker::CoreTimings Worker::coreTimingsFor(const config::Config& cfg,
                                                asyncworker::CoreTimings timings) {
  // A zero or negative interval counts as "not set" and keeps the value passed in.
  if (cfg.Operations.ProviderStatusInterval > base::Duration::zero()) {
    timings.providerStatusInterval = cfg.Operations.ProviderStatusInterval;
  }
  return timings;
}

// The core's threads call back into this object; they must be gone before
// its members are.
Worker::~Worker() { core_.Join(); }

base::Result<std::shared_ptr<Worker>> NewWorker(const config::Config& cfg,
                                                const WorkerOptions& options) {
  auto worker = std::make_shared<Worker>(cfg, options);
  // The hook outlives nothing it uses: the engine client is closed (and its
  // threads joined) by the worker's Close or destructor.
  Worker* self = worker.get();
  // A copy, because the options are const and the configured wait is added to the client options
  // below.
  asyncworker::EngineConnectSettings connect = options.engineConnect;
  if (cfg.TaskEngine.ConnectTimeout > base::Duration::zero()) {
    connect.clientOptions.push_back(
        taskengineclient::WithConnectWait(cfg.TaskEngine.ConnectTimeout));
  }
  // The hook takes the plain pointer: a shared_ptr held by the client, which the worker holds in
  // turn, would keep both alive for good.
  auto engine = asyncworker::ConnectEngineClient(
      cfg.TaskEngine.GRPCAddr, cfg.TaskEngine.URL, cfg.TaskEngine.AuthToken,
      [self](int32_t n) { self->SetParallelWorkers(n); }, connect);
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

// The three ways to an answer are kept apart: an unknown type fails before any back-end is asked,
// a known type without a back-end gives that type's own message, and otherwise the back-end's
// outcome is returned as it is.
asyncworker::DispatchResult Worker::DispatchTask(const base::ContextPtr& ctx,
                                                 taskengineclient::Task task) {
  const TaskKind* kind = kindOf(task.TaskType);
  if (!kind) return {std::nullopt, fmt::format("unknown task type: {}", task.TaskType)};
  if (kind->prelude) kind->prelude(task);
  Backend* backend = backends_.Route(task.TaskType, task.Model);
  if (!backend) return {std::nullopt, std::string(kind->unserved)};
  // The engine client is fetched for each task, so the back-end gets the one the core holds at
  // that moment.
  asyncworker::DispatchResult out = backend->Run(ctx, task, core_.GetEngineClient());
  // Counted whatever the outcome, so tokens reported along with an error are included.
  metrics::Global().GeneratedTokens(backend->Label(), out.generatedTokens);
  return out;
}

base::Result<void> Worker::EnsureModel(const base::ContextPtr& ctx, const std::string& model) {
  auto ensured = ollama_->EnsureModel(ctx, model);
  // The model check before a task: Ollama could not list or pull.
  if (!ensured) metrics::Global().BackendError(ollama_->Label());
  return ensured;
}

// Uses the same routing as DispatchTask, but also wants the back-end to be configured; a routed
// back-end that is not configured gives "none".
std::string Worker::BackendOf(const taskengineclient::Task& task) {
  const Backend* backend = backends_.Route(task.TaskType, task.Model);
  return backend && backend->Configured() ? std::string(backend->Label()) : "none";
}

std::vector<std::string> Worker::buildModelList() {
  const auto& forced = config_.Client.AvailableModels;
  std::vector<std::string> models;
  if (!forced.empty()) {
    base::LogInfof("Using forced model list from AVAILABLE_MODELS: {} (count: {})", forced,
                   forced.size());
    models = forced;
  }
  const AdvertiseRound round{.forced = !forced.empty()};
  // The back-ends are asked even when the list is forced; the round tells them so and leaves the
  // decision to them. Their return value is ignored, so one that cannot be listed does not stop
  // the registration.
  for (const auto& backend : backends_.Rows()) backend->Advertise(models, round);
  return models;
}

std::optional<std::vector<base::JSON>> Worker::AdvertisedModels() {
  if (!config_.Client.AvailableModels.empty()) return std::nullopt;
  std::vector<std::string> models;
  for (const auto& backend : backends_.Rows()) {
    // Here a single failure discards the whole list, so that a shortened one is never taken for
    // the current state: if the first row adds two models and the second fails, the caller gets
    // nothing, not two models.
    if (!backend->Advertise(models, AdvertiseRound{.afterCheck = true})) return std::nullopt;
  }
  return std::vector<base::JSON>(models.begin(), models.end());
}

base::Result<void> Worker::Start() {
  asyncworker::LifecycleConfig settings;
  settings.ClientName = config_.Client.Name;
  settings.Tags = config_.Client.Tags;
  settings.ParallelWorkers = config_.Client.ParallelWorkers;
  settings.Capabilities =
      config_.Client.Capabilities ? *config_.Client.Capabilities : base::JSON::object();
  // The names are moved out of the temporary list, which lives until the loop ends.
  for (auto& name : buildModelList()) settings.Models.emplace_back(std::move(name));
  settings.RegistrationAddress = "";
  settings.RegistrationRetries = kRegistrationRetries;
  settings.MaxWorkerTasks = kMaxWorkerTasks;
  settings.UsePool = true;
  settings.ProviderStatus = this;
  return core_.Start(std::move(settings), [this] {
    // This object is passed twice, once for each of the two roles the core asks for.
    auto processed = core_.ProcessTask(*this, *this);
    releaseFreeMemory();  // the task, if there was one, is gone by now
    return processed;
  });
}

// Each back-end's records also set its up gauge: up when every record it
// gave says available; one that says otherwise counts as a back-end error. A
// back-end that gave no record (not configured) is not shown.
std::vector<::taskengine::ProviderStatus> Worker::CollectProviderStatus() {
  // Taken once, so all records of a collection carry the same time in seconds.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<::taskengine::ProviderStatus> out;
  std::map<std::string_view, bool> up;  // by label: several rows may share one
  for (const auto& backend : backends_.Rows()) {
    // Marks where this back-end's records begin. If `out` holds 2 records and the back-end adds 2
    // more, only the records at index 2 and 3 decide whether it is up.
    const size_t before = out.size();
    backend->Status(out, now);
    if (out.size() == before) continue;
    const bool available = std::all_of(out.begin() + static_cast<ptrdiff_t>(before), out.end(),
                                       [](const auto& status) { return status.available(); });
    // Counted per row, so two failing rows with the same label add two errors in one collection.
    if (!available) metrics::Global().BackendError(backend->Label());
    auto [it, first] = up.emplace(backend->Label(), available);
    // A label is up only if all of its rows are: true followed by false gives false, and a later
    // true does not raise it again.
    if (!first) it->second = it->second && available;
  }
  // The gauges are set after the loop, so each label gets one combined value and does not flicker
  // between the states of its rows.
  for (const auto& [label, available] : up) metrics::Global().SetBackendUp(label, available);
  return out;
}

}  // namespace vantor::worker
