#pragma once

// The process-wide logger: free-text lines on standard error, each prefixed
// with the local date and time as "2006/01/02 15:04:05 ". A line gets a
// newline when it lacks one. Control characters inside a line are written as
// escapes (\r \n \t, \x1b, \x7f, \u0085), so that no logged value can start a
// line of its own; a line without them is written exactly as given. Lines
// are written whole and in the order they were logged, so lines from
// concurrent tasks never interleave. A thread that logs while another one is
// writing leaves its line to that writer, which writes everything logged
// meanwhile before it returns; at exit the process waits a little for it.
//
// Every line has a level, and only lines at or above the process's level are
// written (info unless SetLogLevel says otherwise). The level is checked
// before a line's arguments are formatted, so a line below it costs one
// relaxed atomic load; an argument that takes work to compute only for its
// line (a JSON text, a quoted answer) is computed under LogEnabled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace vantor::base {

// The longest line written, time stamp and newline included: journald splits
// longer ones (48 KiB by default) and nobody reads them whole. A longer line
// is cut and ends with "… (<N> bytes)", N the length of the message logged.
inline constexpr size_t kMaxLogLine = 16 * 1024;

// How much is logged, least severe first.
//   kDebug: every step of every task, texts of requests, answers and results
//           included; several lines per streamed token.
//   kInfo:  start-up and settings, registration, the engine link's changes,
//           one line when a task starts and one when it ends.
//   kWarn:  what went wrong and was survived (a failed task, a failed send).
//   kError: what stops the node, and a fault in it (a task handler that
//           threw).
enum class LogLevel : int { kDebug, kInfo, kWarn, kError };

namespace log_detail {
// The process's level; constant-initialised, so lines logged by static
// initialisers see it too.
inline constinit std::atomic<LogLevel> g_level{LogLevel::kInfo};
}  // namespace log_detail

// Sets the least severe level written, for the whole process, from then on.
void SetLogLevel(LogLevel level);
LogLevel CurrentLogLevel();

// Whether a line of `level` is written.
inline bool LogEnabled(LogLevel level) {
  return level >= log_detail::g_level.load(std::memory_order_relaxed);
}

// Writes one line of `level`, unless the level is below the process's.
void LogLine(LogLevel level, std::string_view message);

// Waits until no thread is writing lines; false when `timeout` passed first.
bool FlushLog(Duration timeout);

// Formats a line of `level` with {fmt} (the forms of base/format.h) and
// writes it; below the process's level nothing is formatted.
template <class... Args>
void Logf(LogLevel level, fmt::format_string<Args...> format, Args&&... args) {
  if (!LogEnabled(level)) return;
  LogLine(level, fmt::vformat(format, fmt::make_format_args(args...)));
}

// Logf at each level, the forms call sites use.
template <class... Args>
void LogDebugf(fmt::format_string<Args...> format, Args&&... args) {
  Logf<Args...>(LogLevel::kDebug, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogInfof(fmt::format_string<Args...> format, Args&&... args) {
  Logf<Args...>(LogLevel::kInfo, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogWarnf(fmt::format_string<Args...> format, Args&&... args) {
  Logf<Args...>(LogLevel::kWarn, format, std::forward<Args>(args)...);
}
template <class... Args>
void LogErrorf(fmt::format_string<Args...> format, Args&&... args) {
  Logf<Args...>(LogLevel::kError, format, std::forward<Args>(args)...);
}

// A test hook: while a LogCapture is alive, every message written is also
// recorded in it as written (without the time prefix and without the trailing
// newline, control characters escaped). A line below the process's level is
// neither written nor recorded.
// Lines still reach standard error. Any number of captures may be alive at
// once, on any threads; each records every line logged during its life.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The recorded messages, oldest first.
  std::vector<std::string> Lines() const;
  // Whether some recorded message contains `substr`.
  bool Contains(std::string_view substr) const;
  // How many recorded messages contain `substr`.
  size_t Count(std::string_view substr) const;
  // Waits until some recorded message (including those recorded before the
  // call) contains `substr`; false when `timeout` passes first.
  bool WaitFor(std::string_view substr, Duration timeout) const;

 private:
  friend void LogLine(LogLevel level, std::string_view message);
  void Record(std::string_view message);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace vantor::base
