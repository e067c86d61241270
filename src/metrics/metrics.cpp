/*
 * Records what the node does as Prometheus metrics and renders them for a scrape. The constructor
 * registers the families in one registry and keeps references to them; the event methods then map
 * caller text to fixed label values and update the matching series. Time to first chunk needs
 * state between calls: a watch opened per task ID under watchMu_ is consumed by the first chunk
 * sent or dropped when the watch ends. Exposition collects the registry, puts families and series
 * in a fixed order, appends the process figures and hands the result to WriteText.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <prometheus/metric_family.h>

#include "metrics/exposition.h"

namespace vantor::metrics {
namespace {

// These two lists bound the number of series: text that is not listed falls back to one shared
// label value, so arbitrary input cannot create series without limit. A new task type or back-end
// shows under its own name only once it is added here.
constexpr std::string_view kTaskTypes[] = {"chat_completion", "completion", "embedding",
                                           "tokenize"};
constexpr std::string_view kBackends[] = {"ollama", "vllm", "provider", "openrouter", "zelvo"};

struct FamilyText {
  const char* name;
  const char* help;
};
constexpr FamilyText kTasks{"vantor_tasks_total",
                            "Tasks ended, by task type, back-end and outcome."};
constexpr FamilyText kDurations{"vantor_task_duration_seconds",
                                "Time from a task's start to its end, by task type and back-end."};
constexpr FamilyText kFirstChunk{
    "vantor_time_to_first_chunk_seconds",
    "Time from a streamed task's start to its first result chunk sent to the engine, by "
    "back-end."};
constexpr FamilyText kInFlight{"vantor_tasks_in_flight", "Tasks running now."};
constexpr FamilyText kChunks{"vantor_result_chunks_total",
                             "Streamed result chunks sent to the engine."};
constexpr FamilyText kChunkBytes{"vantor_result_chunk_bytes_total",
                                 "Bytes of streamed result chunks sent to the engine."};
constexpr FamilyText kTokens{
    "vantor_generated_tokens_total",
    "Tokens the back-ends generated, by their own count (Ollama's eval_count, the "
    "completion_tokens of the others)."};
constexpr FamilyText kReconnects{
    "vantor_stream_reconnects_total",
    "Times the stream to the engine was opened again after it was lost."};
constexpr FamilyText kRegistered{
    "vantor_registered",
    "1 while the node is registered with the engine and its stream is up, else 0."};
constexpr FamilyText kAdvertisedModels{"vantor_advertised_models",
                                       "Models the node advertised at its last registration."};
constexpr FamilyText kBackendUp{
    "vantor_backend_up", "1 when the last status check found the back-end available, else 0."};
constexpr FamilyText kBackendErrors{
    "vantor_backend_errors_total",
    "Failed exchanges with a back-end: tasks that failed on it, status checks that found it "
    "unavailable."};
constexpr FamilyText kBuildInfo{"vantor_build_info", "The node's version; always 1."};

// The order of the families in the exposition. prometheus-cpp collects them
// grouped by type; the node lists them as metrics.h does, so that related
// figures stay together.
constexpr const FamilyText* kOrder[] = {
    &kTasks,      &kDurations,     &kFirstChunk, &kInFlight,   &kChunks,
    &kChunkBytes, &kTokens,        &kReconnects, &kRegistered, &kAdvertisedModels,
    &kBackendUp,  &kBackendErrors, &kBuildInfo};

// Position in kOrder, used as the sort key: the tasks family gets 0, the durations family 1. A
// name not in the list gets the array's length, 13, and so sorts after the listed ones.
size_t rank(const std::string& name) {
  return static_cast<size_t>(
      std::ranges::find_if(kOrder, [&](const FamilyText* f) { return name == f->name; }) -
      std::begin(kOrder));
}

// Register returns a reference to a family that the registry owns, hence `auto&`: the result is
// valid as long as the registry is, and a copy is never made.
template <typename Builder>
auto& family(Builder builder, const FamilyText& text, prometheus::Registry& registry) {
  return builder.Name(text.name).Help(text.help).Register(registry);
}

// Built once, on first use, and shared by later calls. The bounds take effect when Add creates a
// series; for labels that already exist Add returns the existing histogram with the bounds it has.
// They must be in ascending order.
const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets(kDurationBuckets.begin(),
                                                               kDurationBuckets.end());
  return buckets;
}

const prometheus::Histogram::BucketBoundaries& firstChunkBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets(kFirstChunkBuckets.begin(),
                                                               kFirstChunkBuckets.end());
  return buckets;
}

prometheus::Labels backendLabel(std::string_view backend) {
  return {{"backend", std::string(BackendLabel(backend))}};
}

}  // namespace

// The result views a string literal and not the argument, so it stays valid after the caller's
// text is gone. Matching is exact, case included.
std::string_view TaskTypeLabel(std::string_view taskType) {
  for (auto t : kTaskTypes) {
    if (t == taskType) return t;
  }
  return "other";
}

std::string_view BackendLabel(std::string_view backend) {
  for (auto b : kBackends) {
    if (b == backend) return b;
  }
  return "none";
}

std::string_view OutcomeLabel(Outcome outcome) {
  switch (outcome) {
    case Outcome::kSucceeded:
      return "succeeded";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kCancelled:
      return "cancelled";
  }
  // Reached only by a value outside the enumerators; it is counted as a failure.
  return "failed";
}

// Members are initialised in the order of their declaration, whatever the order here, so registry_
// has to be declared ahead of the families built in it. Families without labels get their single
// series at once through Add({}), so they show 0 before the first event; labelled series appear
// when an event first names them.
Registry::Registry(std::string version)
    : tasks_(family(prometheus::BuildCounter(), kTasks, registry_)),
      durations_(family(prometheus::BuildHistogram(), kDurations, registry_)),
      inFlight_(family(prometheus::BuildGauge(), kInFlight, registry_).Add({})),
      chunks_(family(prometheus::BuildCounter(), kChunks, registry_).Add({})),
      chunkBytes_(family(prometheus::BuildCounter(), kChunkBytes, registry_).Add({})),
      reconnects_(family(prometheus::BuildCounter(), kReconnects, registry_).Add({})),
      registered_(family(prometheus::BuildGauge(), kRegistered, registry_).Add({})),
      advertisedModels_(family(prometheus::BuildGauge(), kAdvertisedModels, registry_).Add({})),
      backendErrors_(family(prometheus::BuildCounter(), kBackendErrors, registry_)),
      backendUp_(family(prometheus::BuildGauge(), kBackendUp, registry_)),
      tokens_(family(prometheus::BuildCounter(), kTokens, registry_)),
      firstChunk_(family(prometheus::BuildHistogram(), kFirstChunk, registry_)) {
  // No reference is kept because the value never changes; the registry owns the series.
  family(prometheus::BuildGauge(), kBuildInfo, registry_)
      .Add({{"version", std::move(version)}})
      .Set(1);
}

// A refused task never started: it counts as an outcome but touches neither the in-flight gauge
// nor the durations, so it must not be paired with TaskStarted or TaskFinished.
void Registry::TaskRefused(std::string_view taskType, std::string_view backend) {
  tasks_
      .Add({{"task_type", std::string(TaskTypeLabel(taskType))},
            {"backend", std::string(BackendLabel(backend))},
            {"outcome", std::string(OutcomeLabel(Outcome::kRefused))}})
      .Increment();
}

void Registry::TaskStarted() { inFlight_.Increment(); }

// Call exactly once for each TaskStarted, whatever the outcome; a missed or doubled call leaves
// the in-flight gauge wrong from then on.
void Registry::TaskFinished(std::string_view taskType, std::string_view backend, Outcome outcome,
                            double seconds) {
  inFlight_.Decrement();
  prometheus::Labels labels{{"task_type", std::string(TaskTypeLabel(taskType))},
                            {"backend", std::string(BackendLabel(backend))}};
  durations_.Add(labels, durationBuckets()).Observe(seconds);
  // Added only after the duration is observed, because the histogram is kept by task type and
  // back-end alone while the counter also splits by outcome.
  labels.emplace("outcome", OutcomeLabel(outcome));
  tasks_.Add(labels).Increment();
}

void Registry::ResultChunk(size_t bytes) {
  chunks_.Increment();
  chunkBytes_.Increment(static_cast<double>(bytes));
}

void Registry::StreamReconnected() { reconnects_.Increment(); }

void Registry::SetRegistered(bool registered) { registered_.Set(registered ? 1 : 0); }

// The gauge itself is the stored state, so readiness and the scraped figure cannot disagree.
bool Registry::Registered() const { return registered_.Value() != 0; }

void Registry::SetAdvertisedModels(size_t count) {
  advertisedModels_.Set(static_cast<double>(count));
}

// Registration alone is not enough: with 0 advertised models the node is not ready.
bool Registry::Ready() const { return Registered() && advertisedModels_.Value() >= 1; }

void Registry::BackendError(std::string_view backend) {
  backendErrors_.Add(backendLabel(backend)).Increment();
}

void Registry::SetBackendUp(std::string_view backend, bool up) {
  backendUp_.Add(backendLabel(backend)).Set(up ? 1 : 0);
}

void Registry::GeneratedTokens(std::string_view backend, int64_t tokens) {
  // A counter cannot go down, and returning before Add also avoids creating a series for a
  // back-end that reported no tokens.
  if (tokens <= 0) return;
  tokens_.Add(backendLabel(backend)).Increment(static_cast<double>(tokens));
}

void Registry::WatchFirstChunk(const std::string& taskID, std::string_view backend,
                               std::chrono::steady_clock::time_point start) {
  std::lock_guard lock(watchMu_);
  // A second watch for the same task ID replaces the first, start time included.
  watches_[taskID] = Watch{std::string(BackendLabel(backend)), start};
}

void Registry::FirstChunkSent(const std::string& taskID) {
  // Taken before the lock, so that waiting for the mutex is not measured as part of the delay.
  const auto now = std::chrono::steady_clock::now();
  Watch watch;
  {
    std::lock_guard lock(watchMu_);
    auto it = watches_.find(taskID);
    // Later chunks of the task end here, since the first one removed the watch; so do tasks that
    // were never watched.
    if (it == watches_.end()) return;
    watch = std::move(it->second);
    watches_.erase(it);
  }
  // Observed outside the lock, on the moved-out copy. A start at 10.0 s and a chunk at 10.25 s
  // record 0.25.
  firstChunk_.Add({{"backend", watch.backend}}, firstChunkBuckets())
      .Observe(std::chrono::duration<double>(now - watch.start).count());
}

// Needed for a task that ends without sending a chunk, whose entry would otherwise stay in the
// map. Harmless when the watch is already gone.
void Registry::EndFirstChunkWatch(const std::string& taskID) {
  std::lock_guard lock(watchMu_);
  watches_.erase(taskID);
}

std::string Registry::Exposition() const {
  std::vector<prometheus::MetricFamily> families = registry_.Collect();
  std::ranges::stable_sort(families, {},
                           [](const prometheus::MetricFamily& f) { return rank(f.name); });
  // A family keeps its series in a hash map; sorted, a scrape reads the same
  // way each time.
  for (auto& f : families) {
    std::ranges::sort(f.metric, {}, &prometheus::ClientMetric::label);
  }
  // Appended after the sorting, so the process families come last and keep the order they were
  // collected in.
  std::vector<prometheus::MetricFamily> own = process_.Collect();
  families.insert(families.end(), std::make_move_iterator(own.begin()),
                  std::make_move_iterator(own.end()));
  return WriteText(families);
}

Registry& Global() {
  // Created on first use, which the language makes thread-safe, and never deleted, so the
  // reference stays usable even while other static objects are destroyed at exit.
  static Registry* registry = new Registry(VANTOR_VERSION);
  return *registry;
}

}  // namespace vantor::metrics
