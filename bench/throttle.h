#pragma once

// A slow uplink on loopback: a TCP proxy that forwards bytes both ways at a
// set pace, so that a program behind it meets the back-pressure of a thin
// network link (its kernel send buffer fills, its writes block or see EAGAIN)
// rather than the near-unlimited speed of 127.0.0.1.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>

namespace vantor::bench {

// A token bucket of `bytesPerSecond`, shared by every thread that moves bytes
// one way. It holds at most `Burst()` bytes' worth, so an idle link lets
// through no more than that at once before the pace sets in.
class ByteBucket {
 public:
  // The bucket starts full. bytesPerSecond <= 0: no pace, every take is granted.
  explicit ByteBucket(int64_t bytesPerSecond);

  // Waits until the bucket holds `want` bytes' worth (or a share large enough
  // to be worth a read, see below) and takes it; returns how much was taken,
  // 1 to `want`. Returns 0 at once when `abort` is set (checked again whenever
  // Wake is called). `want` is capped at Burst().
  int64_t Take(int64_t want, const std::atomic<bool>& abort);
  // Puts back bytes taken but not used.
  void Refund(int64_t bytes);
  // Wakes every waiting Take so that it looks at its `abort` flag again.
  void Wake();

  int64_t Burst() const { return burst_; }

 private:
  void refill(std::chrono::steady_clock::time_point now);

  const int64_t rate_;
  const int64_t burst_;
  // The least a waiting Take accepts when it wants more: about 5 ms of the
  // pace, so that a busy link is read in pieces of a few KB, not byte by byte.
  const int64_t quantum_;
  std::mutex mu_;
  std::condition_variable cv_;
  double tokens_;
  std::chrono::steady_clock::time_point last_;
};

// A TCP proxy on 127.0.0.1:<Port()> to targetHost:targetPort. Each accepted
// connection gets its own connection to the target; bytes are forwarded both
// ways, each direction paced by a token bucket of `bytesPerSecond` (burst at
// most ~ 1/50 s worth, min 16 KiB) shared by all connections in that direction.
//
// The proxy is not a buffer of its own: the sockets it reads from have a
// receive buffer of 16 KiB and the sockets it writes to a send buffer of
// 16 KiB (set before listen and connect), and it reads no more than the
// bucket allows, so a sender faster than the pace soon finds its own kernel
// send buffer full. An end of stream one way is passed on as a half-close
// (shutdown(SHUT_WR)) and the other way goes on; a reset or an error on either
// side closes both sides of that connection with a reset.
//
// One thread accepts, two per connection forward; every wait (readiness by
// poll, the bucket by a sleep as long as the missing bytes take at the pace)
// also ends on a stop signal, so the destructor and CloseConnections never
// wait for a time-out.
class ThrottledLink {
 public:
  // bytesPerSecond <= 0 forwards without a pace.
  ThrottledLink(std::string targetHost, int targetPort, int64_t bytesPerSecond);
  ~ThrottledLink();  // stops accepting, closes every socket, joins every thread
  ThrottledLink(const ThrottledLink&) = delete;
  ThrottledLink& operator=(const ThrottledLink&) = delete;

  bool ok() const;  // listening (and the target's address was understood)
  int Port() const;
  int64_t BytesUp() const;    // client -> target, forwarded so far (all connections)
  int64_t BytesDown() const;  // target -> client
  void CloseConnections();    // cuts every open connection (both sides), keeps listening

  // The socket buffer size the proxy sets on the sockets it reads from and
  // writes to, and the most it reads at once.
  static constexpr int kSocketBuffer = 16 * 1024;

 private:
  struct Connection;

  void acceptLoop();
  void serve(Connection& c);
  int connectTarget(Connection& c);
  void pump(Connection& c, bool up);
  void finish(Connection& c);
  void reapFinished();

  const std::string targetHost_;
  const int targetPort_;
  sockaddr_in target_{};
  bool targetOk_ = false;
  ByteBucket upBucket_, downBucket_;
  std::atomic<int64_t> bytesUp_{0}, bytesDown_{0};

  int listenFd_ = -1;
  int port_ = 0;
  int stopFd_ = -1;  // eventfd, readable once the link is being destroyed
  std::atomic<bool> stopping_{false};

  std::mutex mu_;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace vantor::bench
