#pragma once

#include <string>

namespace vantor::testing {

// A TCP port on 127.0.0.1 that refuses connections: a socket bound to it that
// never listens, held for as long as this object lives.
class RefusedPort {
 public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string HostPort() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace vantor::testing
