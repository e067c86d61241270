#include "metrics/server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <string_view>

#include "base/format.h"

namespace vantor::metrics {
namespace {

constexpr const char* kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

// Splits "host:port" and "[v6]:port"; the port is a decimal number.
bool splitAddress(const std::string& address, std::string& host, int& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  const std::string_view digits = std::string_view(address).substr(colon + 1);
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 0 ||
      port > 65535) {
    return false;
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// The body of an error answer that carries none of its own.
const char* errorBody(int status) {
  switch (status) {
    case 400:
      return "bad request\n";
    case 404:
      return "not found\n";
    default:
      return "";
  }
}

void routes(httplib::Server& http, const Registry& registry) {
  using httplib::Request;
  using httplib::Response;
  http.set_default_headers({{"Cache-Control", "no-store"}});
  // Before httplib looks for a route or reads a body: a method other than
  // GET or HEAD is refused on every path.
  http.set_pre_routing_handler([](const Request& req, Response& res) {
    if (req.method == "GET" || req.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
    res.set_content("method not allowed\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.Get("/metrics", [&registry](const Request&, Response& res) {
    res.set_content(registry.Exposition(), kExpositionType);
  });
  http.Get("/healthz",
           [](const Request&, Response& res) { res.set_content("ok\n", "text/plain"); });
  http.Get("/readyz", [&registry](const Request&, Response& res) {
    if (registry.Ready()) {
      res.set_content("ready\n", "text/plain");
    } else {
      res.status = 503;
      res.set_content("not ready\n", "text/plain");
    }
  });
  http.set_error_handler([](const Request&, Response& res) {
    if (res.body.empty()) res.set_content(errorBody(res.status), "text/plain");
  });
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& address,
                                                    const Registry& registry) {
  std::string host;
  int port = 0;
  if (!splitAddress(address, host, port)) {
    return std::unexpected(
        base::Errorf("metrics address {} is not host:port", base::Quote(address)));
  }
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  // SO_REUSEADDR alone, for a quick restart: httplib's default, SO_REUSEPORT,
  // would let a second process listen on the same port and take half the
  // scrapes.
  http->set_socket_options([](socket_t fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  });
  http->set_read_timeout(kReadTimeout);
  http->set_keep_alive_timeout(
      std::chrono::duration_cast<std::chrono::seconds>(kReadTimeout).count());
  http->set_keep_alive_max_count(1);
  http->set_payload_max_length(0);
  routes(*http, registry);

  // AI_PASSIVE: an empty host listens on every address.
  const bool bound = port == 0 ? (port = http->bind_to_any_port(host, AI_PASSIVE)) >= 0
                               : http->bind_to_port(host, port, AI_PASSIVE);
  if (!bound) {
    return std::unexpected(
        base::Errorf("cannot listen on metrics address {}", base::Quote(address)));
  }
  return std::unique_ptr<Server>(new Server(std::move(http), port));
}

Server::Server(std::unique_ptr<httplib::Server> http, int port)
    : http_(std::move(http)), port_(port) {
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    ended_ = true;
  });
  // httplib's stop() acts only once the server runs: wait for it, so that
  // the destructor cannot miss it.
  while (!http_->is_running() && !ended_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Server::~Server() {
  http_->stop();
  thread_.join();
}

}  // namespace vantor::metrics
