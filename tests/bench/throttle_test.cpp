#include "bench/throttle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Every blocking socket call of the tests gives up after this, so that a
// fault shows as a failed test rather than a hung one.
constexpr int kIoTimeoutSeconds = 30;

void setTimeouts(int fd) {
  const timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Makes the socket's close send a reset.
void resetOnClose(int fd) {
  const linger abortive{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Bytes that tell position and stream apart: a shifted, reordered, dropped or
// doubled piece (of any size up to the length of the pattern's cycle, 251)
// shows.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) % 251);
  return s;
}

bool writeAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

struct Received {
  std::string bytes;
  Clock::time_point lastByte;
  bool clean = false;  // ended with an end of stream, not an error or time-out
};

Received readToEnd(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.clean = n == 0;
      return r;
    }
    r.bytes.append(buf, static_cast<size_t>(n));
    r.lastByte = Clock::now();
  }
}

// Sends `out` then half-closes, while reading the other way to its end.
Received exchange(int fd, const std::string& out) {
  std::thread writer([&] {
    writeAll(fd, out);
    shutdown(fd, SHUT_WR);
  });
  Received r = readToEnd(fd);
  writer.join();
  return r;
}

// Reads until the connection ends; true when it ended by an end of stream or
// a reset (not by the tests' time-out).
bool seesEnd(int fd) {
  char buf[65536];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return n == 0 || errno == ECONNRESET || errno == EPIPE;
  }
}

// A TCP server on 127.0.0.1 that runs `handler` for each connection on a
// thread of its own, and counts the connections whose handler has returned.
class Server {
 public:
  explicit Server(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "server: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        setTimeouts(c);
        std::lock_guard lock(mu_);
        handlers_.emplace_back([this, c] {
          handler_(c);
          close(c);
          std::lock_guard ending(mu_);
          ++ended_;
          cv_.notify_all();
        });
      }
    });
  }
  ~Server() {
    shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    if (acceptor_.joinable()) acceptor_.join();
    close(fd_);
    for (auto& t : handlers_) t.join();
  }

  int Port() const { return port_; }
  // Waits until `n` handlers have returned; false after the tests' time-out.
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(kIoTimeoutSeconds), [&] { return ended_ >= n; });
  }

 private:
  std::function<void(int)> handler_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> handlers_;
  int ended_ = 0;
};

int dial(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  }
  setTimeouts(fd);
  return fd;
}

void echo(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || !writeAll(fd, std::string(buf, static_cast<size_t>(n)))) return;
  }
}

std::string roundTrip(int fd, const std::string& text) {
  if (!writeAll(fd, text)) return "(send failed)";
  std::string got;
  char buf[256];
  while (got.size() < text.size()) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got + "(ended)";
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// ---- the bytes ----------------------------------------------------------------

struct TransferCase {
  const char* name;
  size_t up, down;
  // The target answers only after the client's end of stream (as a request and
  // its reply); otherwise both ways run at once.
  bool replyAfterEnd;
};

TEST(ThrottledLinkTest, ForwardsBytesIntactBothWaysAndPassesHalfCloses) {
  const TransferCase cases[] = {
      {"reply after the client's half-close", 3 << 20, 2 << 20, true},
      {"both ways at once", 2 << 20, 3 << 20, false},
      {"client sends nothing", 0, 1 << 20, false},
  };
  for (const TransferCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string up = pattern(tc.up, 1), down = pattern(tc.down, 2);
    std::promise<Received> atTarget;
    Server server([&](int fd) {
      if (tc.replyAfterEnd) {
        Received r = readToEnd(fd);
        writeAll(fd, down);
        shutdown(fd, SHUT_WR);
        atTarget.set_value(std::move(r));
      } else {
        atTarget.set_value(exchange(fd, down));
      }
    });
    // Fast enough to take a moment, paced all the same.
    ThrottledLink link("127.0.0.1", server.Port(), 200 << 20);
    ASSERT_TRUE(link.ok());
    const int fd = dial(link.Port());
    const Received atClient = exchange(fd, up);
    const Received target = atTarget.get_future().get();
    close(fd);

    EXPECT_TRUE(atClient.clean);
    EXPECT_TRUE(target.clean);
    EXPECT_EQ(atClient.bytes.size(), down.size());
    EXPECT_TRUE(atClient.bytes == down) << "bytes target -> client changed";
    EXPECT_EQ(target.bytes.size(), up.size());
    EXPECT_TRUE(target.bytes == up) << "bytes client -> target changed";
    EXPECT_EQ(link.BytesUp(), static_cast<int64_t>(up.size()));
    EXPECT_EQ(link.BytesDown(), static_cast<int64_t>(down.size()));
  }
}

// ---- the pace -----------------------------------------------------------------

// Two connections send both ways at once: each direction's rate, summed over
// the connections, is the setting (one bucket per direction, shared).
TEST(ThrottledLinkTest, EachDirectionKeepsThePaceAcrossConnections) {
  constexpr int64_t kRate = 1'000'000;
  constexpr size_t kEach = 600'000;  // per connection and direction: about 1.2 s in all
  const std::string up = pattern(kEach, 3), down = pattern(kEach, 4);
  std::mutex mu;
  std::vector<Received> atTarget;
  Server server([&](int fd) {
    Received r = exchange(fd, down);
    std::lock_guard lock(mu);
    atTarget.push_back(std::move(r));
  });
  ThrottledLink link("127.0.0.1", server.Port(), kRate);
  ASSERT_TRUE(link.ok());

  const Clock::time_point start = Clock::now();
  std::vector<Received> atClient(2);
  std::vector<std::thread> clients;
  for (auto& r : atClient) {
    clients.emplace_back([&] {
      const int fd = dial(link.Port());
      r = exchange(fd, up);
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  ASSERT_TRUE(server.WaitEnded(2));
  ASSERT_EQ(atTarget.size(), 2u);

  Clock::time_point lastUp = start, lastDown = start;
  for (const Received& r : atTarget) {
    EXPECT_EQ(r.bytes.size(), kEach);
    lastUp = std::max(lastUp, r.lastByte);
  }
  for (const Received& r : atClient) {
    EXPECT_EQ(r.bytes.size(), kEach);
    lastDown = std::max(lastDown, r.lastByte);
  }
  const auto rate = [&](Clock::time_point last) {
    return 2.0 * kEach / std::chrono::duration<double>(last - start).count();
  };
  EXPECT_GT(rate(lastUp), 0.7 * kRate);
  EXPECT_LT(rate(lastUp), 1.3 * kRate);
  EXPECT_GT(rate(lastDown), 0.7 * kRate);
  EXPECT_LT(rate(lastDown), 1.3 * kRate);
}

// ---- ending -------------------------------------------------------------------

// Both ways stalled: the target writes and never reads, the client writes
// and never reads. The client's writes meet a full buffer (the link does not
// soak up what the sender has to send), and destroying the link ends it all
// without waiting for either peer.
TEST(ThrottledLinkTest, DestructorEndsStalledTransfersAtOnce) {
  Server server([](int fd) {
    const std::string block(65536, 'd');
    while (writeAll(fd, block)) {
    }
  });
  auto link = std::make_unique<ThrottledLink>("127.0.0.1", server.Port(), 1'000'000);
  ASSERT_TRUE(link->ok());
  const int fd = dial(link->Port());
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const std::string block(65536, 'u');
  size_t accepted = 0;
  bool full = false;
  while (!full && accepted < (64u << 20)) {
    const ssize_t n = send(fd, block.data(), block.size(), MSG_NOSIGNAL);
    if (n > 0) accepted += static_cast<size_t>(n);
    full = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  EXPECT_TRUE(full) << "the client's writes never blocked after " << accepted << " bytes";
  // Let the target's writes reach the link too, up to its buffers.
  pollfd readable{fd, POLLIN, 0};
  ASSERT_EQ(poll(&readable, 1, kIoTimeoutSeconds * 1000), 1);

  // The link goes to a thread of its own, which is left behind should the
  // destructor hang, so that the test fails rather than hangs.
  std::promise<void> destroyed;
  auto done = destroyed.get_future();
  std::thread([owned = std::move(link), destroyed = std::move(destroyed)]() mutable {
    owned.reset();
    destroyed.set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "~ThrottledLink waits on a stalled connection";
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  EXPECT_TRUE(seesEnd(fd));
  EXPECT_TRUE(server.WaitEnded(1));
  close(fd);
}

TEST(ThrottledLinkTest, CloseConnectionsCutsBothSidesAndKeepsListening) {
  Server server(echo);
  ThrottledLink link("127.0.0.1", server.Port(), 1'000'000);
  ASSERT_TRUE(link.ok());
  const int first = dial(link.Port());
  ASSERT_EQ(roundTrip(first, "ping"), "ping");

  link.CloseConnections();
  EXPECT_TRUE(seesEnd(first)) << "the client's side was not cut";
  EXPECT_TRUE(server.WaitEnded(1)) << "the target's side was not cut";
  close(first);

  const int second = dial(link.Port());
  EXPECT_EQ(roundTrip(second, "pong"), "pong");
  // A pump counts its bytes after handing them on, so the echo can arrive
  // before the count: cutting joins the pumps, and the counts are final.
  link.CloseConnections();
  close(second);
  EXPECT_EQ(link.BytesUp(), 8);
  EXPECT_EQ(link.BytesDown(), 8);
}

// A reset or a refusal on one side ends the connection on the other.
TEST(ThrottledLinkTest, FailureOnOneSideEndsTheOther) {
  {
    SCOPED_TRACE("target refuses");
    // Bound and not listening: connections to the port are refused.
    const int reserved = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(reserved, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(getsockname(reserved, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ThrottledLink link("127.0.0.1", ntohs(addr.sin_port), 1'000'000);
    ASSERT_TRUE(link.ok());
    const int fd = dial(link.Port());
    writeAll(fd, "hello");
    EXPECT_TRUE(seesEnd(fd));
    close(fd);
    close(reserved);
  }
  {
    SCOPED_TRACE("target resets");
    Server server([](int fd) {
      char c;
      if (recv(fd, &c, 1, 0) == 1) resetOnClose(fd);  // the server closes it
    });
    ThrottledLink link("127.0.0.1", server.Port(), 1'000'000);
    ASSERT_TRUE(link.ok());
    const int fd = dial(link.Port());
    writeAll(fd, "hello");
    EXPECT_TRUE(seesEnd(fd));
    close(fd);
  }
  {
    SCOPED_TRACE("client resets");
    Server server(echo);
    ThrottledLink link("127.0.0.1", server.Port(), 1'000'000);
    ASSERT_TRUE(link.ok());
    const int fd = dial(link.Port());
    ASSERT_EQ(roundTrip(fd, "hello"), "hello");
    resetOnClose(fd);
    close(fd);
    EXPECT_TRUE(server.WaitEnded(1));
  }
}

}  // namespace
}  // namespace vantor::bench
