/*
 * Reads CPU time, resident memory, open descriptors and start time from a procfs tree and wraps
 * them as Prometheus metric families. Collect reads the stat file and the descriptor directory
 * anew on each call, while the start time is computed once by the constructor and then reused. The
 * helpers report failure as an empty optional, which travels up to Collect and costs only the
 * families built on that figure.
 */
#include "metrics/process.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vantor::metrics {
namespace {

// Fields of /proc/<pid>/stat, counted from 1 as proc(5) does; the process's
// name (field 2) is in parentheses and may itself hold spaces and ")", so
// fields are counted from the last ")".
constexpr int kUtimeField = 14;
constexpr int kStimeField = 15;
constexpr int kStartTimeField = 22;
constexpr int kRssField = 24;

// Copies the stream until it ends instead of asking for the size first, since procfs files report
// a size of zero.
std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Fields 3 and on of a stat line, from the first after the name's ")".
std::optional<std::vector<std::string>> statFields(const std::filesystem::path& path) {
  auto text = readWhole(path);
  if (!text) return std::nullopt;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;) fields.push_back(field);
  // Field 3 sits at index 0, so reaching field 24 takes 22 entries. This check is what lets
  // numberAt index without one of its own; reading a later field means raising it.
  if (fields.size() < static_cast<size_t>(kRssField - 2)) return std::nullopt;
  return fields;
}

// `field` is the proc(5) number, from 3 to kRssField: field 14 is found at index 11.
std::optional<double> numberAt(const std::vector<std::string>& fields, int field) {
  const std::string& text = fields[static_cast<size_t>(field - 3)];
  try {
    size_t used = 0;
    const double value = std::stod(text, &used);
    // stod stops quietly at the first character it cannot use, so "12x" would pass as 12 without
    // this comparison.
    if (used != text.size()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The "btime" line of /proc/stat: the boot, in seconds since the epoch.
std::optional<double> bootTime(const std::filesystem::path& procStat) {
  std::ifstream in(procStat);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("btime ")) {
      try {
        return std::stod(line.substr(6));
      } catch (const std::exception&) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

// The boot from the clocks: real time less the time since boot.
std::optional<double> bootTimeFromClocks() {
  // CLOCK_BOOTTIME also counts time spent suspended, so the difference stays the moment of boot: a
  // real time of 1000.5 s and 400.25 s since boot give 600.25.
  timespec now{}, sinceBoot{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return std::nullopt;
  }
  const auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(now) - seconds(sinceBoot);
}

// The value must go into the member that matches `type`. Every type but Counter lands in the
// gauge, so a histogram would need a branch of its own.
prometheus::MetricFamily oneSeries(const char* name, const char* help, prometheus::MetricType type,
                                   double value) {
  prometheus::MetricFamily one{name, help, type, {prometheus::ClientMetric{}}};
  if (type == prometheus::MetricType::Counter) {
    one.metric.front().counter.value = value;
  } else {
    one.metric.front().gauge.value = value;
  }
  return one;
}

}  // namespace

// Members are initialised in the order the class declares them, and readStartTime uses proc_ and
// ticksPerSecond_, so startTime_ must stay declared after both.
ProcessCollector::ProcessCollector(std::filesystem::path proc)
    : proc_(std::move(proc)),
      ticksPerSecond_(static_cast<double>(::sysconf(_SC_CLK_TCK))),
      pageSize_(static_cast<double>(::sysconf(_SC_PAGESIZE))),
      startTime_(readStartTime()) {}

std::optional<double> ProcessCollector::readStartTime() const {
  auto fields = statFields(proc_ / "self" / "stat");
  if (!fields) return std::nullopt;
  auto ticks = numberAt(*fields, kStartTimeField);
  auto boot = bootTime(proc_ / "stat");
  if (!boot) boot = bootTimeFromClocks();
  // sysconf gives -1 on failure, which would turn the quotient negative.
  if (!ticks || !boot || ticksPerSecond_ <= 0) return std::nullopt;
  // With a boot at 1000 s, 250 ticks and 100 ticks per second, the start is 1002.5.
  return *boot + *ticks / ticksPerSecond_;
}

std::optional<ProcessStats> ProcessCollector::ReadStat() const {
  auto fields = statFields(proc_ / "self" / "stat");
  if (!fields || ticksPerSecond_ <= 0) return std::nullopt;
  auto utime = numberAt(*fields, kUtimeField);
  auto stime = numberAt(*fields, kStimeField);
  auto rss = numberAt(*fields, kRssField);
  // The two figures stand or fall together: one unreadable field drops both CPU time and memory
  // from the scrape.
  if (!utime || !stime || !rss) return std::nullopt;
  // CPU fields are in ticks and memory is in pages: 150 + 50 ticks at 100 per second are 2 s, and
  // 10 pages of 4096 bytes are 40960.
  return ProcessStats{.cpuSeconds = (*utime + *stime) / ticksPerSecond_,
                      .residentBytes = *rss * pageSize_};
}

// On a live procfs the count includes the descriptor that the iterator itself holds open on the
// directory.
std::optional<double> ProcessCollector::CountOpenFds() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(proc_ / "self" / "fd", ec);
  if (ec) return std::nullopt;
  double n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    ++n;
  }
  return n;
}

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> families;
  if (auto stat = ReadStat()) {
    families.push_back(oneSeries("process_cpu_seconds_total",
                                 "Total user and system CPU time spent in seconds.",
                                 MetricType::Counter, stat->cpuSeconds));
    families.push_back(oneSeries("process_resident_memory_bytes", "Resident memory size in bytes.",
                                 MetricType::Gauge, stat->residentBytes));
  }
  if (auto fds = CountOpenFds()) {
    families.push_back(
        oneSeries("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, *fds));
  }
  if (startTime_) {
    families.push_back(oneSeries("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds.",
                                 MetricType::Gauge, *startTime_));
  }
  return families;
}

}  // namespace vantor::metrics
