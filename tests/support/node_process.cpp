#include "support/node_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/format.h"
#include "support/secret_audit.h"

namespace vantor::testing {
namespace {

// Frees posix_spawn's attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

base::Error SysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

}  // namespace

base::Result<std::unique_ptr<NodeProcess>> NodeProcess::Start(const std::string& path,
                                                              const Env& env,
                                                              const std::vector<std::string>& args,
                                                              std::string echoPrefix,
                                                              bool withStdout) {
  NoteSecrets(env);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(SysError("pipe", errno));
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  if (stopFd < 0) {
    const int err = errno;
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    return std::unexpected(SysError("eventfd", err));
  }

  SpawnSetup setup;
  // Standard error (and, if asked, standard output) into the pipe, the rest on
  // /dev/null, and no other descriptor of the test process (gRPC sockets,
  // other children's pipes).
  posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (withStdout) {
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  // Default dispositions and an empty mask whatever the spawning thread had;
  // a group of its own so that the destructor can kill anything it started.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argStore;
  argStore.push_back(path);
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawnErr =
      ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  ::close(errPipe[1]);
  if (spawnErr != 0) {
    ::close(errPipe[0]);
    ::close(stopFd);
    return std::unexpected(SysError("spawn " + path, spawnErr));
  }
  return std::unique_ptr<NodeProcess>(
      new NodeProcess(pid, errPipe[0], stopFd, std::move(echoPrefix)));
}

NodeProcess::NodeProcess(pid_t pid, int errFd, int stopFd, std::string echoPrefix)
    : pid_(pid), errFd_(errFd), stopFd_(stopFd), echoPrefix_(std::move(echoPrefix)) {
  reader_ = std::thread([this] { readLoop(); });
  waiter_ = std::thread([this] { waitLoop(); });
}

void NodeProcess::audit(const std::string& line) {
  if (std::string secret = SecretIn(line); !secret.empty()) leaks_.push_back(line);
}

NodeProcess::~NodeProcess() {
  // The waiter leaves the child a zombie, so its pid (and the group id) stay
  // ours until the waitpid below. Killing the group also ends anything the
  // child started, which could otherwise keep the output pipe open.
  ::kill(-pid_, SIGKILL);
  waiter_.join();
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(stopFd_, &one, sizeof one);
  reader_.join();
  ::close(errFd_);
  ::close(stopFd_);
  if (!leaks_.empty()) {
    std::string lines;
    for (const auto& line : leaks_) lines += "\n  " + line;
    ADD_FAILURE() << "a secret given to the process appears in its output:" << lines;
  }
}

void NodeProcess::waitLoop() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  std::lock_guard lock(mu_);
  if (rc == 0 && info.si_code == CLD_EXITED) {
    exitStatus_ = info.si_status;
  } else if (rc == 0) {
    exitStatus_ = -info.si_status;  // killed or dumped: the signal's number
  } else {
    exitStatus_ = -SIGKILL;  // cannot happen for our own child; never leave waiters hanging
  }
  changed_.notify_all();
}

void NodeProcess::readLoop() {
  char buf[8192];
  for (;;) {
    pollfd fds[2] = {{errFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Output first: a stop request still lets everything already written be read.
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(errFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        std::lock_guard lock(mu_);
        addText(std::string_view(buf, static_cast<size_t>(n)));
        changed_.notify_all();
        continue;
      }
      break;  // end of output (or a read error)
    }
    if (fds[1].revents != 0) break;
  }
  std::lock_guard lock(mu_);
  if (!partial_.empty()) {
    fmt::print(stderr, "{}{}\n", echoPrefix_, partial_);
    audit(partial_);
    lines_.push_back(std::move(partial_));
    partial_.clear();
  }
  outputEnded_ = true;
  changed_.notify_all();
}

void NodeProcess::addText(std::string_view text) {
  for (;;) {
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      partial_.append(text);
      return;
    }
    partial_.append(text.substr(0, nl));
    fmt::print(stderr, "{}{}\n", echoPrefix_, partial_);
    audit(partial_);
    lines_.push_back(std::move(partial_));
    partial_.clear();
    text.remove_prefix(nl + 1);
  }
}

bool NodeProcess::WaitForLine(std::string_view substr, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  size_t checked = 0;
  bool found = false;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (lines_[checked].find(substr) != std::string::npos) return found = true;
    }
    return outputEnded_;
  });
  return found;
}

std::vector<std::string> NodeProcess::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

size_t NodeProcess::CountLines(std::string_view substr) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& line : lines_) n += line.find(substr) != std::string::npos ? 1 : 0;
  return n;
}

bool NodeProcess::WaitForLines(std::string_view substr, size_t count,
                               base::Duration timeout) const {
  std::unique_lock lock(mu_);
  size_t checked = 0;
  size_t found = 0;
  changed_.wait_for(lock, timeout, [&] {
    for (; checked < lines_.size(); ++checked) {
      found += lines_[checked].find(substr) != std::string::npos ? 1 : 0;
    }
    return found >= count || outputEnded_;
  });
  return found >= count;
}

bool NodeProcess::Signal(int sig) {
  std::lock_guard lock(mu_);
  if (exitStatus_) return false;
  return ::kill(pid_, sig) == 0;
}

// The exit is often seen before the reader has taken the last lines the
// child wrote; they are waited for too (within the same timeout), so that
// what a test reads after the exit is the whole output.
std::optional<int> NodeProcess::WaitExit(base::Duration timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return exitStatus_.has_value() && outputEnded_; });
  return exitStatus_;
}

}  // namespace vantor::testing
