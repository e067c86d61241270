#pragma once

// The node's own figures for dashboards, in the Prometheus text format
// (version 0.0.4). Their names and labels are fixed: dashboards depend on
// them. Every label value comes from a small fixed set (task types the node
// knows, its back-ends, four outcomes), never from a task's data, a model
// name from outside, a prompt or an answer; so the endpoint can show nothing
// secret and the number of series stays bounded.
//
//   vantor_tasks_total{task_type,backend,outcome}      counter
//   vantor_task_duration_seconds{task_type,backend}    histogram
//   vantor_time_to_first_chunk_seconds{backend}        histogram
//   vantor_tasks_in_flight                             gauge
//   vantor_result_chunks_total                         counter
//   vantor_result_chunk_bytes_total                    counter
//   vantor_generated_tokens_total{backend}             counter
//   vantor_stream_reconnects_total                     counter
//   vantor_registered                                  gauge, 1 or 0
//   vantor_advertised_models                           gauge
//   vantor_backend_up{backend}                         gauge, 1 or 0
//   vantor_backend_errors_total{backend}               counter
//   vantor_build_info{version}                         gauge, always 1
//   process_cpu_seconds_total, process_resident_memory_bytes,
//   process_open_fds, process_start_time_seconds       (process.h)
//
// The figures are kept by prometheus-cpp and written by exposition.h. A
// series without labels, vantor_build_info and the process's figures exist
// from the start; a labelled one from its first count.
//
// Threads: every member of Registry may be called from any thread,
// concurrently with the others and with Exposition(): prometheus-cpp's
// registry, families and metrics are safe to share, and the first-chunk
// watches have a lock of their own.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "metrics/process.h"

namespace vantor::metrics {

enum class Outcome { kSucceeded, kFailed, kRefused, kCancelled };

// The label of a task type: the node's own four, else "other".
std::string_view TaskTypeLabel(std::string_view taskType);
// The label of a back-end: "ollama", "vllm", "provider", "openrouter",
// "zelvo", else "none".
std::string_view BackendLabel(std::string_view backend);
std::string_view OutcomeLabel(Outcome outcome);

// Upper bounds of the task duration buckets, in seconds.
inline constexpr std::array<double, 13> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5, 5,
                                                            10,   30,  60,   120, 300, 600};
// Upper bounds of the time to first chunk buckets, in seconds: a model that
// is loaded answers within a second, one that Ollama loads (or pulls) first
// within minutes.
inline constexpr std::array<double, 14> kFirstChunkBuckets = {
    0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300};

class Registry {
 public:
  explicit Registry(std::string version);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A task answered with an error without running (its model is not served
  // here, or the node is shutting down); not in flight, no duration.
  void TaskRefused(std::string_view taskType, std::string_view backend);
  void TaskStarted();
  // Ends a task that TaskStarted counted.
  void TaskFinished(std::string_view taskType, std::string_view backend, Outcome outcome,
                    double seconds);
  void ResultChunk(size_t bytes);
  void StreamReconnected();
  void SetRegistered(bool registered);
  bool Registered() const;
  // The number of models the last registration advertised.
  void SetAdvertisedModels(size_t count);
  // Ready for tasks: registered, with at least one model advertised.
  bool Ready() const;
  // A failed exchange with a back-end: a task that failed on it, or a status
  // check that found it unavailable.
  void BackendError(std::string_view backend);
  // What the last status check found of a back-end.
  void SetBackendUp(std::string_view backend, bool up);
  // Tokens a back-end generated for one answer, by its own count.
  void GeneratedTokens(std::string_view backend, int64_t tokens);

  // The time from a task's start to its first result chunk sent to the
  // engine. The core opens a watch when it starts a task and ends it when the
  // task ends; the engine client reports each task's first chunk sent, which
  // is observed once, under the back-end of the watch. A chunk of a task
  // without a watch is not timed.
  void WatchFirstChunk(const std::string& taskID, std::string_view backend,
                       std::chrono::steady_clock::time_point start);
  void FirstChunkSent(const std::string& taskID);
  void EndFirstChunkWatch(const std::string& taskID);

  // Every figure in the text exposition format 0.0.4: the families in the
  // order listed above, the series of each sorted by their labels.
  std::string Exposition() const;

 private:
  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& tasks_;
  prometheus::Family<prometheus::Histogram>& durations_;
  prometheus::Gauge& inFlight_;
  prometheus::Counter& chunks_;
  prometheus::Counter& chunkBytes_;
  prometheus::Counter& reconnects_;
  prometheus::Gauge& registered_;
  prometheus::Gauge& advertisedModels_;
  prometheus::Family<prometheus::Counter>& backendErrors_;
  prometheus::Family<prometheus::Gauge>& backendUp_;
  prometheus::Family<prometheus::Counter>& tokens_;
  prometheus::Family<prometheus::Histogram>& firstChunk_;
  const ProcessCollector process_;

  struct Watch {
    std::string backend;
    std::chrono::steady_clock::time_point start;
  };
  std::mutex watchMu_;
  std::unordered_map<std::string, Watch> watches_;  // by task ID, guarded by watchMu_
};

// The registry of the process.
Registry& Global();

}  // namespace vantor::metrics
