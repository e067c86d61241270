#pragma once

// The process's own figures, as Prometheus's client libraries define them,
// read from /proc when the endpoint is scraped (prometheus-cpp's core has no
// such collector):
//
//   process_cpu_seconds_total        counter  user and system CPU time
//   process_resident_memory_bytes    gauge    resident set size
//   process_open_fds                 gauge    entries of /proc/self/fd
//   process_start_time_seconds       gauge    start, seconds since the epoch
//
// A figure that cannot be read is left out of that scrape. The start time is
// read once, at construction: the boot time from /proc/stat (hidden from a
// service with ProcSubset=pid; the clocks' difference between real time and
// time since boot stands in for it then) plus the start in clock ticks from
// /proc/self/stat. Held fixed, it reads the same at every scrape, so a
// changes() over it counts restarts only.
//
// Threads: Collect may run on several threads at once; it only reads files.

#include <filesystem>
#include <optional>
#include <vector>

#include <prometheus/metric_family.h>

namespace vantor::metrics {

// What one look at /proc found.
struct ProcessStats {
  double cpuSeconds = 0;
  double residentBytes = 0;
};

class ProcessCollector {
 public:
  // `proc`: where procfs is mounted; tests give a tree of their own.
  explicit ProcessCollector(std::filesystem::path proc = "/proc");

  // The four families, each present when its figure could be read.
  std::vector<prometheus::MetricFamily> Collect() const;

  // The parts, for the tests.
  std::optional<ProcessStats> ReadStat() const;
  std::optional<double> CountOpenFds() const;
  std::optional<double> StartTime() const { return startTime_; }

 private:
  std::optional<double> readStartTime() const;

  const std::filesystem::path proc_;
  const double ticksPerSecond_;
  const double pageSize_;
  const std::optional<double> startTime_;
};

}  // namespace vantor::metrics
