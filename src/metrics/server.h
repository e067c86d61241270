#pragma once

// The node's metrics and health endpoint, off unless an address is given:
//
//   GET /metrics   the registry in the Prometheus text format 0.0.4
//   GET /healthz   200 "ok": the process is up
//   GET /readyz    200 "ready" while the node is registered with the engine
//                  and its stream is up, 503 "not ready" otherwise
//
// Anything else is 404 (405 for a method other than GET or HEAD). It serves
// nothing from tasks, no configuration and no secret. One thread accepts
// and answers connections one at a time; a client gets kReadTimeout to send
// its request line and headers, and every connection is closed after one
// answer.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "metrics/metrics.h"

namespace vantor::metrics {

inline constexpr base::Duration kReadTimeout = std::chrono::seconds(2);
// The longest request head read; longer ones are answered 431.
inline constexpr size_t kMaxRequestHead = 8192;

class Server {
 public:
  // Listens on `address` ("host:port"; port 0 picks a free one) and serves
  // `registry` until destroyed.
  static base::Result<std::unique_ptr<Server>> Start(const std::string& address,
                                                     const Registry& registry);
  ~Server();  // stops and joins its thread
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }

 private:
  Server(int listenFd, int wakeFd, int port, const Registry& registry);
  void serve();
  void answer(int fd);

  const int listenFd_;
  const int wakeFd_;
  const int port_;
  const Registry& registry_;
  std::thread thread_;
};

}  // namespace vantor::metrics
