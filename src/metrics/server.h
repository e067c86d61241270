#pragma once

// The node's metrics and health endpoint, off unless an address is given:
//
//   GET /metrics   the registry in the Prometheus text format 0.0.4
//   GET /healthz   200 "ok": the process is up
//   GET /readyz    200 "ready" while the node is registered with the engine,
//                  its stream is up and it advertises at least one model;
//                  503 "not ready" otherwise
//
// Anything else is 404 (405 for a method other than GET or HEAD). It serves
// nothing from tasks, no configuration and no secret.
//
// cpp-httplib serves it: one thread accepts connections and kThreads answer
// them. A client gets kReadTimeout for its first byte and for each read of
// its request after that; no request body is ever read, and every connection
// is closed after one answer. httplib bounds the request head line by line: a
// request line longer than 8192 bytes is answered 414, a longer header line
// 400, as is a request line it cannot parse (an unknown method or HTTP
// version among them). It bounds neither the number of header lines nor the
// time a client that keeps sending may take over them: the endpoint belongs
// on loopback or a management network.
//
// Threads: Start, Port and the destructor belong to the owner's thread. The
// requests are answered on the server's threads, which read the registry only
// through Exposition() and Ready(), both safe from any thread.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/duration.h"
#include "base/error.h"
#include "metrics/metrics.h"

namespace httplib {
class Server;
}

namespace vantor::metrics {

inline constexpr base::Duration kReadTimeout = std::chrono::seconds(2);
// The threads that answer requests, besides the one that accepts them.
inline constexpr size_t kThreads = 2;

class Server {
 public:
  // Listens on `address` ("host:port" or "[v6]:port"; an empty host is every
  // address, port 0 picks a free one) and serves `registry` until destroyed.
  static base::Result<std::unique_ptr<Server>> Start(const std::string& address,
                                                     const Registry& registry);
  // Stops accepting and joins the threads; a request being read may hold it
  // up to kReadTimeout.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int Port() const { return port_; }

 private:
  Server(std::unique_ptr<httplib::Server> http, int port);

  const std::unique_ptr<httplib::Server> http_;
  const int port_;
  std::atomic<bool> ended_{false};  // the accepting thread has returned
  std::thread thread_;
};

}  // namespace vantor::metrics
