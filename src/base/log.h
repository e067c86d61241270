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

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace vantor::base {

// The longest line written, time stamp and newline included: journald splits
// longer ones (48 KiB by default) and nobody reads them whole. A longer line
// is cut and ends with "… (<N> bytes)", N the length of the message logged.
inline constexpr size_t kMaxLogLine = 16 * 1024;

// Writes one line.
void LogLine(std::string_view message);

// Waits until no thread is writing lines; false when `timeout` passed first.
bool FlushLog(Duration timeout);

// Formats a line with {fmt} (the forms of base/format.h) and writes it.
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::vformat(format, fmt::make_format_args(args...)));
}

// A test hook: while a LogCapture is alive, every logged message is also
// recorded in it as written (without the time prefix and without the trailing
// newline, control characters escaped).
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
  friend void LogLine(std::string_view message);
  void Record(std::string_view message);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace vantor::base
