#pragma once

// The programs the benchmark runs: started with posix_spawn, their standard
// output and error written to files, stopped with SIGINT and reaped, and their
// use of CPU, memory and output read from /proc.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/measure.h"

namespace vantor::bench {

// Set by SIGINT/SIGTERM to the benchmark; every wait gives up when it is set.
extern std::atomic<bool> gInterrupted;

// Thrown by a wait that was interrupted.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

// What /proc tells about a process at one moment.
struct ProcSample {
  double cpuSeconds = 0;     // user + system CPU time, whole process (ProcessCPUSeconds)
  int64_t rssKB = 0;         // VmRSS
  int64_t anonRssKB = 0;     // RssAnon: VmRSS without mapped files (shared libraries)
  int64_t peakRssKB = 0;     // VmHWM
  int64_t bytesWritten = 0;  // wchar: every write(2) and send, to files and sockets
  PssFigures pss;            // from smaps_rollup; -1 where it could not be read
};

// The CPU time process `pid` has used so far, user and system, all its
// threads (those that ended included), to the nanosecond; from the ticks of
// /proc/<pid>/stat where the process's CPU-time clock cannot be read.
double ProcessCPUSeconds(pid_t pid);

// The PSS figures of process `pid` now; -1 where they could not be read.
PssFigures ReadPss(pid_t pid);

// The highest PSS figures of a process while it works. The kernel keeps a
// peak of RSS (VmHWM) but none of PSS, so a thread of its own reads
// smaps_rollup every `every` (and once more when stopped) and keeps the
// highest Pss and the highest Pss_Anon, each at its own moment. A peak between
// two reads goes unseen.
class PeakPssSampler {
 public:
  PeakPssSampler(pid_t pid, std::chrono::milliseconds every);
  ~PeakPssSampler();
  PeakPssSampler(const PeakPssSampler&) = delete;
  PeakPssSampler& operator=(const PeakPssSampler&) = delete;

  struct Peak {
    PssFigures pss;
    int samples = 0;
  };
  // Stops the reads and returns the peaks; later calls return the same.
  Peak Stop();

 private:
  void sample();

  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  Peak peak_;
  std::jthread thread_;
};

// How often the peak-PSS samplers read smaps_rollup.
inline constexpr std::chrono::milliseconds kPssSampleInterval{100};

class Child {
 public:
  Child(std::string name, pid_t pid, std::string outPath, std::string errPath)
      : name_(std::move(name)),
        pid_(pid),
        outPath_(std::move(outPath)),
        errPath_(std::move(errPath)) {}

  const std::string& Name() const { return name_; }
  pid_t Pid() const { return pid_; }
  const std::string& OutPath() const { return outPath_; }
  const std::string& ErrPath() const { return errPath_; }
  bool Running() const { return pid_ > 0; }

  ProcSample Sample() const;

  // Waits until the file (its standard output or error) holds a line
  // containing `text` and returns that line. Fails when the program ends
  // first, or after `timeout`.
  std::string WaitForLine(const std::string& path, const std::string& text,
                          std::chrono::milliseconds timeout);

  // SIGINT, then waits at most `grace` before SIGKILL; always reaps. Returns
  // the exit status (or 128 + signal).
  int Stop(std::chrono::milliseconds grace);
  // SIGKILL at once, and reaps.
  void Kill();

  // The last lines of its standard error, for failure messages.
  std::string ErrTail() const;

 private:
  bool reapIfEnded();

  std::string name_;
  pid_t pid_;
  std::string outPath_;
  std::string errPath_;
  int status_ = 0;
};

// Owns the programs it started; stops the ones still running when destroyed,
// so that no program outlives the benchmark, also when it fails.
class Processes {
 public:
  explicit Processes(std::string dir) : dir_(std::move(dir)) {}
  ~Processes();
  Processes(const Processes&) = delete;
  Processes& operator=(const Processes&) = delete;

  // Starts `argv` with the environment `env` (NAME=value entries); its output
  // goes to <dir>/<name>.out and <name>.err.
  Child& Spawn(const std::string& name, const std::vector<std::string>& argv,
               const std::vector<std::string>& env);

  void StopAll();

 private:
  std::string dir_;
  std::vector<std::unique_ptr<Child>> children_;
};

// The environment of this process, as NAME=value entries.
std::vector<std::string> InheritedEnv();

// The word after `key` in `line` (up to a blank or the end); throws when
// `key` is not there.
std::string After(const std::string& line, const std::string& key);

// How long a program may take to stop after SIGINT before it is killed.
inline constexpr std::chrono::milliseconds kStopGrace{15000};

}  // namespace vantor::bench
