#include "metrics/metrics.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

namespace vantor::metrics {
namespace {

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
constexpr FamilyText kInFlight{"vantor_tasks_in_flight", "Tasks running now."};
constexpr FamilyText kChunks{"vantor_result_chunks_total",
                             "Streamed result chunks sent to the engine."};
constexpr FamilyText kChunkBytes{"vantor_result_chunk_bytes_total",
                                 "Bytes of streamed result chunks sent to the engine."};
constexpr FamilyText kReconnects{
    "vantor_stream_reconnects_total",
    "Times the stream to the engine was opened again after it was lost."};
constexpr FamilyText kRegistered{
    "vantor_registered",
    "1 while the node is registered with the engine and its stream is up, else 0."};
constexpr FamilyText kBackendErrors{"vantor_backend_errors_total",
                                    "Failed exchanges with a back-end."};
constexpr FamilyText kBuildInfo{"vantor_build_info", "The node's version; always 1."};

// The order of the families in the exposition. prometheus-cpp collects them
// grouped by type; the node lists them as metrics.h does, so that related
// figures stay together.
constexpr const FamilyText* kOrder[] = {&kTasks,      &kDurations,     &kInFlight,
                                        &kChunks,     &kChunkBytes,    &kReconnects,
                                        &kRegistered, &kBackendErrors, &kBuildInfo};

size_t rank(const std::string& name) {
  return static_cast<size_t>(
      std::ranges::find_if(kOrder, [&](const FamilyText* f) { return name == f->name; }) -
      std::begin(kOrder));
}

template <typename Builder>
auto& family(Builder builder, const FamilyText& text, prometheus::Registry& registry) {
  return builder.Name(text.name).Help(text.help).Register(registry);
}

const prometheus::Histogram::BucketBoundaries& durationBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets(kDurationBuckets.begin(),
                                                               kDurationBuckets.end());
  return buckets;
}

}  // namespace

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
  return "failed";
}

Registry::Registry(std::string version)
    : tasks_(family(prometheus::BuildCounter(), kTasks, registry_)),
      durations_(family(prometheus::BuildHistogram(), kDurations, registry_)),
      inFlight_(family(prometheus::BuildGauge(), kInFlight, registry_).Add({})),
      chunks_(family(prometheus::BuildCounter(), kChunks, registry_).Add({})),
      chunkBytes_(family(prometheus::BuildCounter(), kChunkBytes, registry_).Add({})),
      reconnects_(family(prometheus::BuildCounter(), kReconnects, registry_).Add({})),
      registered_(family(prometheus::BuildGauge(), kRegistered, registry_).Add({})),
      backendErrors_(family(prometheus::BuildCounter(), kBackendErrors, registry_)) {
  family(prometheus::BuildGauge(), kBuildInfo, registry_)
      .Add({{"version", std::move(version)}})
      .Set(1);
}

void Registry::TaskRefused(std::string_view taskType, std::string_view backend) {
  tasks_
      .Add({{"task_type", std::string(TaskTypeLabel(taskType))},
            {"backend", std::string(BackendLabel(backend))},
            {"outcome", std::string(OutcomeLabel(Outcome::kRefused))}})
      .Increment();
}

void Registry::TaskStarted() { inFlight_.Increment(); }

void Registry::TaskFinished(std::string_view taskType, std::string_view backend, Outcome outcome,
                            double seconds) {
  inFlight_.Decrement();
  prometheus::Labels labels{{"task_type", std::string(TaskTypeLabel(taskType))},
                            {"backend", std::string(BackendLabel(backend))}};
  durations_.Add(labels, durationBuckets()).Observe(seconds);
  labels.emplace("outcome", OutcomeLabel(outcome));
  tasks_.Add(labels).Increment();
}

void Registry::ResultChunk(size_t bytes) {
  chunks_.Increment();
  chunkBytes_.Increment(static_cast<double>(bytes));
}

void Registry::StreamReconnected() { reconnects_.Increment(); }

void Registry::SetRegistered(bool registered) { registered_.Set(registered ? 1 : 0); }

bool Registry::Registered() const { return registered_.Value() != 0; }

void Registry::BackendError(std::string_view backend) {
  backendErrors_.Add({{"backend", std::string(BackendLabel(backend))}}).Increment();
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
  return prometheus::TextSerializer().Serialize(families);
}

Registry& Global() {
  static Registry* registry = new Registry(VANTOR_VERSION);
  return *registry;
}

}  // namespace vantor::metrics
