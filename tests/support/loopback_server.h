#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>

namespace vantor::testing {

// Binds `server` to an ephemeral port on 127.0.0.1 and runs its accept loop on
// `thread` (which the caller joins after server.stop()). Returns the port, or
// 0 when no port could be bound (nothing is started then).
inline int ServeOnLoopback(httplib::Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 0;
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server.is_running()) std::this_thread::yield();
  return port;
}

// An HTTP server on 127.0.0.1 and an ephemeral port, running until destroyed.
// Register handlers on `svr` before calling Start.
class LoopbackServer {
 public:
  LoopbackServer() { svr.set_keep_alive_timeout(1); }
  ~LoopbackServer() {
    if (thread_.joinable()) {
      svr.stop();
      thread_.join();
    }
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  void Start() {
    port_ = ServeOnLoopback(svr, thread_);
    ASSERT_GT(port_, 0);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server svr;

 private:
  int port_ = 0;
  std::thread thread_;
};

// A one-shot signal between the test and a server handler. Waits are bounded
// so that a broken client cannot hang the test.
class Signal {
 public:
  void Release() {
    std::lock_guard lock(mu_);
    if (!released_) {
      released_ = true;
      promise_.set_value();
    }
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return future_.wait_for(limit) == std::future_status::ready;
  }

 private:
  std::mutex mu_;
  bool released_ = false;
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
};

}  // namespace vantor::testing
