#include "metrics/metrics.h"

#include <cmath>
#include <cstdio>

namespace vantor::metrics {
namespace {

constexpr std::string_view kTaskTypes[] = {"chat_completion", "completion", "embedding",
                                           "tokenize"};
constexpr std::string_view kBackends[] = {"ollama", "vllm", "provider", "openrouter", "zelvo"};

// A number as the exposition format writes it.
std::string number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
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

Registry::Registry(std::string version) : version_(std::move(version)) {}

void Registry::TaskRefused(std::string_view taskType, std::string_view backend) {
  const Labels labels{TaskTypeLabel(taskType), BackendLabel(backend)};
  std::lock_guard lock(mu_);
  ++tasks_[{labels, OutcomeLabel(Outcome::kRefused)}];
}

void Registry::TaskStarted() { ++inFlight_; }

void Registry::TaskFinished(std::string_view taskType, std::string_view backend, Outcome outcome,
                            double seconds) {
  --inFlight_;
  const Labels labels{TaskTypeLabel(taskType), BackendLabel(backend)};
  std::lock_guard lock(mu_);
  ++tasks_[{labels, OutcomeLabel(outcome)}];
  Histogram& h = durations_[labels];
  ++h.count;
  h.sum += seconds;
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (seconds <= kDurationBuckets[i]) {
      ++h.buckets[i];
      break;
    }
  }
}

void Registry::ResultChunk(size_t bytes) {
  ++chunks_;
  chunkBytes_ += bytes;
}

void Registry::StreamReconnected() { ++reconnects_; }

void Registry::SetRegistered(bool registered) { registered_ = registered; }

void Registry::BackendError(std::string_view backend) {
  std::lock_guard lock(mu_);
  ++backendErrors_[BackendLabel(backend)];
}

std::string Registry::Exposition() const {
  std::string out;
  out.reserve(4096);
  std::lock_guard lock(mu_);

  header(out, "vantor_tasks_total", "counter", "Tasks ended, by task type, back-end and outcome.");
  for (const auto& [key, n] : tasks_) {
    out.append("vantor_tasks_total{task_type=\"")
        .append(key.first.first)
        .append("\",backend=\"")
        .append(key.first.second)
        .append("\",outcome=\"")
        .append(key.second)
        .append("\"} ")
        .append(std::to_string(n))
        .append("\n");
  }

  header(out, "vantor_task_duration_seconds", "histogram",
         "Time from a task's start to its end, by task type and back-end.");
  for (const auto& [labels, h] : durations_) {
    const std::string base = std::string("task_type=\"") + std::string(labels.first) +
                             "\",backend=\"" + std::string(labels.second) + "\"";
    uint64_t cumulative = 0;
    for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
      cumulative += h.buckets[i];
      out.append("vantor_task_duration_seconds_bucket{")
          .append(base)
          .append(",le=\"")
          .append(number(kDurationBuckets[i]))
          .append("\"} ")
          .append(std::to_string(cumulative))
          .append("\n");
    }
    out.append("vantor_task_duration_seconds_bucket{")
        .append(base)
        .append(",le=\"+Inf\"} ")
        .append(std::to_string(h.count))
        .append("\n");
    out.append("vantor_task_duration_seconds_sum{").append(base).append("} ");
    out.append(number(h.sum)).append("\n");
    out.append("vantor_task_duration_seconds_count{").append(base).append("} ");
    out.append(std::to_string(h.count)).append("\n");
  }

  header(out, "vantor_tasks_in_flight", "gauge", "Tasks running now.");
  out.append("vantor_tasks_in_flight ").append(std::to_string(inFlight_.load())).append("\n");
  header(out, "vantor_result_chunks_total", "counter",
         "Streamed result chunks sent to the engine.");
  out.append("vantor_result_chunks_total ").append(std::to_string(chunks_.load())).append("\n");
  header(out, "vantor_result_chunk_bytes_total", "counter",
         "Bytes of streamed result chunks sent to the engine.");
  out.append("vantor_result_chunk_bytes_total ")
      .append(std::to_string(chunkBytes_.load()))
      .append("\n");
  header(out, "vantor_stream_reconnects_total", "counter",
         "Times the stream to the engine was opened again after it was lost.");
  out.append("vantor_stream_reconnects_total ")
      .append(std::to_string(reconnects_.load()))
      .append("\n");
  header(out, "vantor_registered", "gauge",
         "1 while the node is registered with the engine and its stream is up, else 0.");
  out.append("vantor_registered ").append(registered_.load() ? "1" : "0").append("\n");
  header(out, "vantor_backend_errors_total", "counter", "Failed exchanges with a back-end.");
  for (const auto& [backend, n] : backendErrors_) {
    out.append("vantor_backend_errors_total{backend=\"")
        .append(backend)
        .append("\"} ")
        .append(std::to_string(n))
        .append("\n");
  }
  header(out, "vantor_build_info", "gauge", "The node's version; always 1.");
  out.append("vantor_build_info{version=\"").append(version_).append("\"} 1\n");
  return out;
}

Registry& Global() {
  static Registry* registry = new Registry(VANTOR_VERSION);
  return *registry;
}

}  // namespace vantor::metrics
