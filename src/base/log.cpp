#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/strings.h"

namespace vantor::base {
namespace {

// Guards the output and the set of live captures; held for the whole write
// of one line so that lines never interleave. Both are never destroyed, so
// tasks still running while the process exits can keep logging.
std::mutex& LoggerMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::vector<LogCapture*>& Captures() {
  static auto* captures = new std::vector<LogCapture*>;
  return *captures;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// The prefix changes once a second; each thread keeps the last one it made,
// since converting to local time takes a process-wide lock in the C library
// and a busy node logs from dozens of threads.
std::string TimePrefix() {
  thread_local std::time_t cachedSecond = -1;
  thread_local char cached[32];
  thread_local size_t cachedLen = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm local{};
    localtime_r(&now, &local);
    const auto written = fmt::format_to_n(
        cached, sizeof(cached), "{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    cachedLen = std::min(written.size, sizeof(cached));
    cachedSecond = now;
  }
  return std::string(cached, cachedLen);
}

// Whether the UTF-8 sequence at s[i] is a C1 control (U+0080 to U+009F).
bool isC1Control(std::string_view s, size_t i) {
  return s[i] == '\xC2' && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
         static_cast<unsigned char>(s[i + 1]) <= 0x9F;
}

bool needsEscape(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  return c < 0x20 || c == 0x7F || isC1Control(s, i);
}

// Appends `message` with its control characters escaped, so that a logged
// value can neither start a line of its own (a CR or LF followed by a forged
// time stamp) nor drive the terminal: \r \n \t, other C0 controls and DEL as
// \xNN, C1 controls as \u0080 to \u009f. Everything else, invalid UTF-8
// included, is kept byte for byte; a message without controls is unchanged.
void appendEscaped(std::string& out, std::string_view message) {
  size_t plain = 0;  // start of the text not yet appended
  for (size_t i = 0; i < message.size(); ++i) {
    if (!needsEscape(message, i)) continue;
    out.append(message, plain, i - plain);
    const unsigned char c = static_cast<unsigned char>(message[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0xC2) {
      const unsigned char next = static_cast<unsigned char>(message[++i]);
      out += "\\u00";
      out += kHexDigits[next >> 4];
      out += kHexDigits[next & 0xF];
    } else {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
    }
    plain = i + 1;
  }
  out.append(message, plain);
}

// Lines on their way to standard error; guarded by LoggerMutex. A thread that
// logs while another one writes appends its line and goes on; the writer
// writes what was appended meanwhile in one go before it returns, so that
// busy threads neither wait for each other's writes nor make one system call
// per line. Never destroyed, like the mutex.
struct Output {
  std::string pending;  // appended, not yet taken by the writer
  std::string writing;  // the writer's batch, touched only by the writer
  bool busy = false;    // a thread is writing
  size_t flushWaiters = 0;
  std::condition_variable idle;  // the writer is done; only while flushWaiters
  std::condition_variable room;  // pending has room again
};

void flushAtExit();

// Made on the first line; from then on the process's exit waits for lines
// other threads are still writing.
Output& TheOutput() {
  static auto* out = [] {
    std::atexit(flushAtExit);
    return new Output;
  }();
  return *out;
}

// While standard error does not take lines (a full pipe), a thread logging
// waits once this much is pending, as it would wait in its own write.
constexpr size_t kMaxPendingLog = size_t{1} << 20;

// How long the process's exit waits for lines other threads are writing.
constexpr Duration kExitLogFlush = std::chrono::seconds(2);

// Keeps steady_clock::now() + timeout from overflowing for "forever".
constexpr Duration kLongestWait = std::chrono::hours(24 * 365 * 100);

void flushAtExit() { FlushLog(kExitLogFlush); }

// Cuts the text of `line` (from `textStart`) so that the line, with the mark
// of the cut and its newline, fits kMaxLogLine bytes; `bytes` is the length of
// the message as logged. The cut never splits a UTF-8 sequence.
void cutToMaxLine(std::string& line, size_t textStart, size_t bytes) {
  const std::string mark = "\u2026 (" + std::to_string(bytes) + " bytes)";
  size_t keep = kMaxLogLine - mark.size() - 1;
  keep = std::max(keep, textStart);
  while (keep > textStart && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;
  line.resize(keep);
  line += mark;
}

}  // namespace

void SetLogLevel(LogLevel level) { log_detail::g_level.store(level, std::memory_order_relaxed); }

LogLevel CurrentLogLevel() { return log_detail::g_level.load(std::memory_order_relaxed); }

void LogLine(LogLevel level, std::string_view message) {
  if (!LogEnabled(level)) return;
  // One final newline ends the line; any other is part of the text.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = TimePrefix();
  const size_t textStart = line.size();
  appendEscaped(line, message);
  if (line.size() + 1 > kMaxLogLine) cutToMaxLine(line, textStart, message.size());
  line += '\n';
  const std::string_view recorded =
      std::string_view(line).substr(textStart, line.size() - textStart - 1);

  Output& out = TheOutput();
  std::unique_lock<std::mutex> lock(LoggerMutex());
  out.room.wait(lock, [&] { return out.pending.size() < kMaxPendingLog; });
  out.pending += line;
  for (LogCapture* capture : Captures()) capture->Record(recorded);
  if (out.busy) return;
  out.busy = true;
  while (!out.pending.empty()) {
    out.writing.swap(out.pending);
    out.room.notify_all();
    lock.unlock();
    WriteAll(STDERR_FILENO, out.writing);
    out.writing.clear();
    lock.lock();
  }
  out.busy = false;
  if (out.flushWaiters != 0) out.idle.notify_all();
}

bool FlushLog(Duration timeout) {
  Output& out = TheOutput();
  std::unique_lock<std::mutex> lock(LoggerMutex());
  ++out.flushWaiters;
  const bool done =
      out.idle.wait_for(lock, std::min(timeout, kLongestWait), [&] { return !out.busy; });
  --out.flushWaiters;
  return done;
}

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(LoggerMutex());
  Captures().push_back(this);
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lock(LoggerMutex());
  auto& captures = Captures();
  captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
}

void LogCapture::Record(std::string_view message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(message);
  }
  changed_.notify_all();
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

bool LogCapture::Contains(std::string_view substr) const { return Count(substr) > 0; }

size_t LogCapture::Count(std::string_view substr) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(substr) != std::string::npos;
  }));
}

bool LogCapture::WaitFor(std::string_view substr, Duration timeout) const {
  timeout = std::min(timeout, kLongestWait);
  std::unique_lock<std::mutex> lock(mu_);
  size_t checked = 0;
  return changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(substr) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace vantor::base
