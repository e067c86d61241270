#include "worker/worker.h"

#include <algorithm>
#include <chrono>

#include "asyncworker/consumer.h"
#include "asyncworker/pool.h"
#include "base/format.h"
#include "base/log.h"
#include "taskengine/task_engine.pb.h"
#include "worker/memory.h"
#include "worker/request_data.h"

namespace vantor::worker {

namespace {

// The task types the node runs: what is logged before the back-end is
// chosen, and the error when no back-end runs the task.
struct TaskKind {
  std::string_view type;
  void (*prelude)(const taskengineclient::Task&);
  std::string_view unserved;
};

constexpr TaskKind kTaskKinds[] = {
    {kChatTask, logThinkingOption, "no back-end serves this chat"},
    {kCompletionTask, nullptr, "no back-end serves this completion"},
    {kEmbeddingTask, nullptr, "no back-end serves this embedding"},
    {kTokenizeTask, nullptr, "provider tokenizer is not supported"},
};

const TaskKind* kindOf(std::string_view type) {
  const auto* found = std::find_if(std::begin(kTaskKinds), std::end(kTaskKinds),
                                   [&](const TaskKind& kind) { return kind.type == type; });
  return found == std::end(kTaskKinds) ? nullptr : found;
}

}  // namespace

Worker::Worker(config::Config cfg, WorkerOptions opts)
    : config_(std::move(cfg)),
      options_(std::move(opts)),
      backends_(MakeBackends(config_, options_,
                             [this](const std::string& model) { return backends_.Owned(model); })),
      ollama_(backends_.Row<OllamaBackend>()),
      core_("consumer-" + asyncworker::NormalizeConsumerName(config_.Client.Name),
            std::make_shared<asyncworker::Pool>(std::max(config_.Client.ParallelWorkers, 1)),
            options_.coreTimings) {}

// The core's threads call back into this object; they must be gone before
// its members are.
Worker::~Worker() { core_.Join(); }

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

asyncworker::DispatchResult Worker::DispatchTask(const base::ContextPtr& ctx,
                                                 taskengineclient::Task task) {
  const TaskKind* kind = kindOf(task.TaskType);
  if (!kind) return {std::nullopt, fmt::format("unknown task type: {}", task.TaskType)};
  if (kind->prelude) kind->prelude(task);
  Backend* backend = backends_.Route(task.TaskType, task.Model);
  if (!backend) return {std::nullopt, std::string(kind->unserved)};
  return backend->Run(ctx, task, core_.GetEngineClient());
}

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
  for (const auto& backend : backends_.Rows()) backend->Advertise(models, !forced.empty());
  return models;
}

base::Result<void> Worker::Start() {
  asyncworker::LifecycleConfig settings;
  settings.ClientName = config_.Client.Name;
  settings.Tags = config_.Client.Tags;
  settings.ParallelWorkers = config_.Client.ParallelWorkers;
  settings.Capabilities =
      config_.Client.Capabilities ? *config_.Client.Capabilities : base::JSON::object();
  for (auto& name : buildModelList()) settings.Models.emplace_back(std::move(name));
  settings.RegistrationAddress = "";
  settings.RegistrationRetries = kRegistrationRetries;
  settings.MaxWorkerTasks = kMaxWorkerTasks;
  settings.UsePool = true;
  settings.ProviderStatus = this;
  return core_.Start(std::move(settings), [this] {
    auto processed = core_.ProcessTask(*this, *this);
    releaseFreeMemory();  // the task, if there was one, is gone by now
    return processed;
  });
}

std::vector<::taskengine::ProviderStatus> Worker::CollectProviderStatus() {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<::taskengine::ProviderStatus> out;
  for (const auto& backend : backends_.Rows()) backend->Status(out, now);
  return out;
}

}  // namespace vantor::worker
