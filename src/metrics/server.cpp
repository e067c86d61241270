#include "metrics/server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/log.h"

namespace vantor::metrics {
namespace {

// Splits "host:port" and "[v6]:port".
bool splitAddress(const std::string& address, std::string& host, std::string& port) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string response(int status, std::string_view reason, std::string_view contentType,
                     std::string_view body, bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  return out;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Server::Start(const std::string& address,
                                                    const Registry& registry) {
  std::string host, port;
  if (!splitAddress(address, host, port)) {
    return std::unexpected(
        base::Errorf("metrics address {} is not host:port", base::Quote(address)));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
      rc != 0) {
    return std::unexpected(base::Errorf("metrics address {}: {}", base::Quote(address),
                                        std::string(gai_strerror(rc))));
  }
  int fd = -1;
  int lastErrno = 0;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErrno = errno;
      continue;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    lastErrno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    return std::unexpected(base::Errorf("cannot listen on metrics address {}: {}",
                                        base::Quote(address),
                                        std::string(std::strerror(lastErrno))));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const int boundPort = bound.ss_family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return std::unexpected(base::Errorf("cannot create an event descriptor"));
  }
  return std::unique_ptr<Server>(new Server(fd, wake, boundPort, registry));
}

Server::Server(int listenFd, int wakeFd, int port, const Registry& registry)
    : listenFd_(listenFd), wakeFd_(wakeFd), port_(port), registry_(registry) {
  thread_ = std::thread([this] { serve(); });
}

Server::~Server() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_);
}

void Server::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void Server::answer(int fd) {
  // The request head, read until its blank line, within kReadTimeout, and
  // ended early when the server stops.
  std::string head;
  const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.find("\n\n") == std::string::npos) {
    if (head.size() > kMaxRequestHead) {
      writeAll(fd, response(431, "Request Header Fields Too Large", "text/plain", "", false));
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const std::string line = head.substr(0, head.find_first_of("\r\n"));
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    writeAll(fd, response(400, "Bad Request", "text/plain", "bad request\n", false));
    return;
  }
  const std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  path = path.substr(0, path.find('?'));
  const bool isHead = method == "HEAD";
  if (method != "GET" && !isHead) {
    writeAll(fd, response(405, "Method Not Allowed", "text/plain", "method not allowed\n", false));
    return;
  }
  if (path == "/metrics") {
    writeAll(fd, response(200, "OK", "text/plain; version=0.0.4; charset=utf-8",
                          registry_.Exposition(), isHead));
  } else if (path == "/healthz") {
    writeAll(fd, response(200, "OK", "text/plain", "ok\n", isHead));
  } else if (path == "/readyz") {
    if (registry_.Registered()) {
      writeAll(fd, response(200, "OK", "text/plain", "ready\n", isHead));
    } else {
      writeAll(fd, response(503, "Service Unavailable", "text/plain", "not ready\n", isHead));
    }
  } else {
    writeAll(fd, response(404, "Not Found", "text/plain", "not found\n", isHead));
  }
}

}  // namespace vantor::metrics
