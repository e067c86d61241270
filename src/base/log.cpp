#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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
    cachedLen = std::strftime(cached, sizeof(cached), "%Y/%m/%d %H:%M:%S ", &local);
    cachedSecond = now;
  }
  return std::string(cached, cachedLen);
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = TimePrefix();
  line += message;
  if (line.back() != '\n') line += '\n';

  std::string_view recorded = message;
  if (!recorded.empty() && recorded.back() == '\n') recorded.remove_suffix(1);

  std::lock_guard<std::mutex> lock(LoggerMutex());
  WriteAll(STDERR_FILENO, line);
  for (LogCapture* capture : Captures()) capture->Record(recorded);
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
  // Keeps steady_clock::now() + timeout from overflowing for "forever".
  constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
  timeout = std::min(timeout, kLongest);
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
