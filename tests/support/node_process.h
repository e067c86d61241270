#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace vantor::testing {

// A child process for tests, typically the real node binary. It runs with
// exactly the environment given (nothing of the test's own environment leaks
// in), standard input and output on /dev/null, and its standard error read
// line by line on a thread of its own (each line is also echoed to the test's
// standard error with a prefix). The child leads its own process group; the
// destructor kills the whole group and reaps the child.
class NodeProcess {
 public:
  using Env = std::map<std::string, std::string>;

  // Starts `path` with `args` (after argv[0]) and `env`. With `withStdout`
  // the child's standard output joins its standard error in the lines read
  // (for programs that announce their address there).
  static base::Result<std::unique_ptr<NodeProcess>> Start(const std::string& path, const Env& env,
                                                          const std::vector<std::string>& args = {},
                                                          std::string echoPrefix = "[node] ",
                                                          bool withStdout = false);

  ~NodeProcess();
  NodeProcess(const NodeProcess&) = delete;
  NodeProcess& operator=(const NodeProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until some line read so far (including earlier ones) contains
  // `substr`; false when the timeout passes or the output ended without one.
  bool WaitForLine(std::string_view substr, base::Duration timeout) const;
  // The complete lines read so far (and a last unterminated one once the
  // output ended), without their newlines.
  std::vector<std::string> Lines() const;
  // How many lines read so far contain `substr`.
  size_t CountLines(std::string_view substr) const;
  // Waits until at least `count` lines read so far contain `substr`.
  bool WaitForLines(std::string_view substr, size_t count, base::Duration timeout) const;

  // Sends `sig` to the child (not to its group); false when it already ended.
  bool Signal(int sig);
  // Waits for the child to end and its output to be read to the end: its
  // exit status, or the negated number of the signal that killed it; none
  // when the timeout passes before it ended. (Output held open by a process
  // the child left behind is waited for only until the timeout.)
  std::optional<int> WaitExit(base::Duration timeout);

 private:
  void audit(const std::string& line);  // requires mu_
  NodeProcess(pid_t pid, int errFd, int stopFd, std::string echoPrefix);
  void readLoop();
  void waitLoop();
  void addText(std::string_view text);  // caller holds mu_

  const pid_t pid_;
  const int errFd_;   // read end of the child's standard error
  const int stopFd_;  // eventfd that ends the read loop
  const std::string echoPrefix_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string partial_;
  // Output lines that hold a secret given to a process (support/secret_audit.h);
  // each fails the test when the process is destroyed.
  std::vector<std::string> leaks_;
  bool outputEnded_ = false;
  std::optional<int> exitStatus_;

  std::thread reader_;
  std::thread waiter_;
};

}  // namespace vantor::testing
