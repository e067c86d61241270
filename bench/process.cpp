#include "bench/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vantor::bench {

// Polled by WaitForLine, which throws Interrupted once this is set, so a long wait ends at its
// next look.
std::atomic<bool> gInterrupted{false};

namespace {

// How often waits look again at a file or a process.
constexpr std::chrono::milliseconds kPollInterval{10};

// A file that cannot be opened gives an empty string, which the parsers here treat as having no
// figures.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The name includes its colon. strtoll skips the blanks after it and stops at the unit, so "VmRSS:
// 1234 kB" gives 1234; a missing field gives 0.
int64_t statusField(const std::string& status, const char* name) {
  size_t at = status.find(name);
  if (at == std::string::npos) return 0;
  return std::strtoll(status.c_str() + at + std::strlen(name), nullptr, 10);
}

}  // namespace

double ProcessCPUSeconds(pid_t pid) {
  // The process's CPU-time clock counts every thread's run time, the ended
  // ones' included, in nanoseconds; /proc/<pid>/stat gives the same sum in
  // ticks of 10 ms, too coarse for the short cells of the scaling table.
  clockid_t clock{};
  if (timespec ts{}; clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which may hold blanks and parentheses.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // Field 3 (state) is the first here; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

ProcSample Child::Sample() const {
  ProcSample sample;
  const std::string base = "/proc/" + std::to_string(pid_);
  sample.cpuSeconds = ProcessCPUSeconds(pid_);
  std::string status = readFile(base + "/status");
  sample.rssKB = statusField(status, "VmRSS:");
  sample.anonRssKB = statusField(status, "RssAnon:");
  sample.peakRssKB = statusField(status, "VmHWM:");
  sample.bytesWritten = statusField(readFile(base + "/io"), "wchar:");
  sample.pss = ReadPss(pid_);
  return sample;
}

PssFigures ReadPss(pid_t pid) {
  return ParseSmapsRollup(readFile("/proc/" + std::to_string(pid) + "/smaps_rollup"));
}

// Takes one sample before the thread starts, so even a run shorter than the interval has a reading
// from its beginning.
PeakPssSampler::PeakPssSampler(pid_t pid, std::chrono::milliseconds every) : pid_(pid) {
  sample();
  thread_ = std::jthread([this, every](std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      // Nothing but a stop ends the wait early.
      wake_.wait_for(lock, stop, every, [] { return false; });
      if (stop.stop_requested()) return;
      // sample() locks mu_ itself, so the lock must be released around the call or the thread
      // would block on itself.
      lock.unlock();
      sample();
      lock.lock();
    }
  });
}

// Ends the thread while the members it uses still exist.
PeakPssSampler::~PeakPssSampler() { Stop(); }

// Reads /proc before locking, so the lock is held only for the update. A failed read is not
// counted. The two maxima are kept apart and may stem from different moments: readings of 100/40
// and 90/60 give 100/60.
void PeakPssSampler::sample() {
  const PssFigures now = ReadPss(pid_);
  std::lock_guard lock(mu_);
  if (now.pssKB < 0) return;
  ++peak_.samples;
  peak_.pss.pssKB = std::max(peak_.pss.pssKB, now.pssKB);
  peak_.pss.pssAnonKB = std::max(peak_.pss.pssAnonKB, now.pssAnonKB);
}

// The first call joins the thread and takes a closing sample; later calls find no thread to join
// and return the same peak.
PeakPssSampler::Peak PeakPssSampler::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
    sample();
  }
  std::lock_guard lock(mu_);
  return peak_;
}

bool Child::reapIfEnded() {
  // Must precede waitpid, where -1 would mean any child.
  if (pid_ <= 0) return true;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_ || (got < 0 && errno == ECHILD)) {
    // Follows the shell's convention: an exit code as it is, a signal as 128 plus its number, so
    // SIGKILL (9) gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The kernel may reuse a reaped pid, so it is forgotten at once.
    pid_ = -1;
    return true;
  }
  return false;
}

// Reads the whole file again at each look and returns the full line holding the first match. The
// file is searched before the other checks, so text already present is found even if the child has
// ended or the timeout is zero.
std::string Child::WaitForLine(const std::string& path, const std::string& text,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string content = readFile(path);
    size_t at = content.find(text);
    if (at != std::string::npos) {
      // Widens the match to its line: in "a\nport 80\n", "port" is found at 2, the newline before
      // it at 1, and the line begins at 2.
      size_t begin = content.rfind('\n', at);
      begin = begin == std::string::npos ? 0 : begin + 1;
      size_t end = content.find('\n', at);
      return content.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    if (gInterrupted) throw Interrupted();
    if (reapIfEnded()) {
      throw std::runtime_error(name_ + " ended before saying \"" + text + "\"; its log:\n" +
                               ErrTail());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error(name_ + " did not say \"" + text + "\" in time; its log:\n" +
                               ErrTail());
    }
    std::this_thread::sleep_for(kPollInterval);
  }
}

// Asks with SIGINT, polls until the grace period is over, then forces the end with SIGKILL. For a
// child already reaped it sends nothing and returns the stored status.
int Child::Stop(std::chrono::milliseconds grace) {
  if (reapIfEnded()) return status_;
  kill(pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!reapIfEnded()) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      int status = 0;
      // May block, since SIGKILL cannot be caught or ignored; without this wait the child would
      // remain a zombie.
      waitpid(pid_, &status, 0);
      status_ = 128 + SIGKILL;
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return status_;
}

void Child::Kill() {
  // Besides saving work, this keeps kill() from being called with -1, which would signal every
  // process it may reach.
  if (reapIfEnded()) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  status_ = 128 + SIGKILL;
  pid_ = -1;
}

// Copies the "NAME=value" strings, so a caller can extend the list for Spawn without changing its
// own environment.
std::vector<std::string> InheritedEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Returns the word right after the key: with key "port=", the line "on port=8080 now" gives
// "8080". A word that ends the line is returned whole.
std::string After(const std::string& line, const std::string& key) {
  size_t at = line.find(key);
  if (at == std::string::npos) throw std::runtime_error("no " + key + " in \"" + line + "\"");
  std::string rest = line.substr(at + key.size());
  return rest.substr(0, rest.find_first_of(" \r\n"));
}

std::string Child::ErrTail() const {
  std::string content = readFile(errPath_);
  size_t start = content.size();
  for (int lines = 0; lines < 15 && start > 0; ++lines) {
    // start rests on the newline found last, so the search resumes one before it. A newline that
    // ends the log uses up one of the 15 steps.
    size_t nl = content.rfind('\n', start - 1);
    if (nl == std::string::npos) {
      start = 0;
      break;
    }
    start = nl;
  }
  return content.substr(start);
}

// The name picks the log files, which are truncated, so WaitForLine cannot match text left by an
// earlier run. argv must not be empty, and argv[0] must be a path, since posix_spawn does not
// search PATH.
Child& Processes::Spawn(const std::string& name, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env) {
  const std::string out = dir_ + "/" + name + ".out";
  const std::string err = dir_ + "/" + name + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The benchmark's SIGINT handler must not carry over; the children get the
  // default dispositions and an empty signal mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these flags posix_spawn would ignore both signal sets.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // These arrays borrow the characters of argv and env, which outlive the call, and must end in a
  // null pointer.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // Held by pointer, so the returned reference stays valid when children_ grows.
  children_.push_back(std::make_unique<Child>(name, pid, out, err));
  return *children_.back();
}

// Waits for each child in turn, so the grace periods can add up. Calling it again is harmless, as
// Stop returns at once for reaped children.
void Processes::StopAll() {
  // Newest first: the node before the engine and simulator it talks to.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) (*it)->Stop(kStopGrace);
}

Processes::~Processes() { StopAll(); }

}  // namespace vantor::bench
