#include "bench/throttle.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vantor::bench {

// ---- the bucket ------------------------------------------------------------------

ByteBucket::ByteBucket(int64_t bytesPerSecond)
    : rate_(std::max<int64_t>(bytesPerSecond, 0)),
      burst_(std::max<int64_t>(ThrottledLink::kSocketBuffer, rate_ / 50)),
      quantum_(std::clamp<int64_t>(rate_ / 200, 1, ThrottledLink::kSocketBuffer)),
      tokens_(static_cast<double>(burst_)),
      last_(std::chrono::steady_clock::now()) {}

void ByteBucket::refill(std::chrono::steady_clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + seconds * static_cast<double>(rate_));
  last_ = now;
}

int64_t ByteBucket::Take(int64_t want, const std::atomic<bool>& abort) {
  want = std::clamp<int64_t>(want, 1, burst_);
  if (rate_ == 0) return abort ? 0 : want;
  std::unique_lock lock(mu_);
  for (;;) {
    if (abort) return 0;
    refill(std::chrono::steady_clock::now());
    // A reader that wants more than a quantum takes what there is once a
    // quantum is there, rather than holding out for all of it while others
    // sharing the bucket take the pieces.
    const double enough = static_cast<double>(std::min(want, quantum_));
    if (tokens_ >= enough) {
      const int64_t got = std::min(want, static_cast<int64_t>(tokens_));
      tokens_ -= static_cast<double>(got);
      return got;
    }
    // The bucket fills at the pace: sleep as long as the missing bytes take,
    // unless Wake (an abort) or a refund comes first.
    const double missing = enough - tokens_;
    cv_.wait_for(lock, std::chrono::duration<double>(missing / static_cast<double>(rate_)));
  }
}

void ByteBucket::Refund(int64_t bytes) {
  if (bytes <= 0 || rate_ == 0) return;
  {
    std::lock_guard lock(mu_);
    tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(bytes));
  }
  cv_.notify_all();
}

void ByteBucket::Wake() {
  // Taking the lock orders the caller's abort flag before the waiters' next
  // look at it: a waiter either saw the flag or is asleep and gets the notice.
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

// ---- the link --------------------------------------------------------------------

struct ThrottledLink::Connection {
  int client = -1;
  int target = -1;
  int cutFd = -1;  // eventfd, readable once the connection is to end
  // Set when the connection is cut (CloseConnections, the link's end) or
  // failed (a reset or an error on either side): both sides then close with
  // a reset. Also the abort flag of the buckets' waits.
  std::atomic<bool> cut{false};
  std::atomic<int> pumps{2};  // forwarding directions still running
  std::atomic<bool> done{false};
  std::thread up;    // connects to the target, then forwards client -> target
  std::thread down;  // forwards target -> client; started by `up`

  ~Connection() {
    if (cutFd >= 0) close(cutFd);
  }
};

namespace {

void setBuffers(int fd) {
  const int size = ThrottledLink::kSocketBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

void setNoDelay(int fd) {
  // Small writes (gRPC frames, events) pass at once, as they would between
  // the two ends without the proxy.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes `fd`; with `reset` the peer gets a reset rather than an end of stream.
void closeSocket(int fd, bool reset) {
  if (fd < 0) return;
  if (reset) {
    const linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  close(fd);
}

void raiseEvent(int eventFd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(eventFd, &one, sizeof one);
}

// Waits until `fd` is ready for `events` (or has an error or hang-up to
// report) or `cutFd` is signalled; false when the wait ended for the cut.
bool waitReady(int fd, short events, int cutFd, const std::atomic<bool>& cut) {
  for (;;) {
    if (cut) return false;
    pollfd fds[2] = {{fd, events, 0}, {cutFd, POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || cut || (fds[1].revents & POLLIN) != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

}  // namespace

ThrottledLink::ThrottledLink(std::string targetHost, int targetPort, int64_t bytesPerSecond)
    : targetHost_(std::move(targetHost)),
      targetPort_(targetPort),
      upBucket_(bytesPerSecond),
      downBucket_(bytesPerSecond) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (targetPort_ > 0 && targetPort_ < 65536 &&
      getaddrinfo(targetHost_.c_str(), nullptr, &hints, &found) == 0 && found != nullptr) {
    target_ = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    target_.sin_port = htons(static_cast<uint16_t>(targetPort_));
    targetOk_ = true;
  }
  if (found != nullptr) freeaddrinfo(found);
  if (!targetOk_) return;

  stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (stopFd_ < 0 || listenFd_ < 0) return;
  const int one = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets take their buffer sizes from the listening socket; set
  // before listen, the small receive buffer also bounds the window offered.
  setBuffers(listenFd_);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 64) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listenFd_);
    listenFd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ThrottledLink::~ThrottledLink() {
  stopping_ = true;
  if (stopFd_ >= 0) raiseEvent(stopFd_);
  std::list<std::unique_ptr<Connection>> all;
  {
    std::lock_guard lock(mu_);
    for (auto& c : connections_) {
      c->cut = true;
      raiseEvent(c->cutFd);
    }
  }
  upBucket_.Wake();
  downBucket_.Wake();
  if (acceptor_.joinable()) acceptor_.join();
  {
    // The acceptor has ended: no connection joins the list any more.
    std::lock_guard lock(mu_);
    all.swap(connections_);
  }
  for (auto& c : all) {
    c->up.join();
    if (c->down.joinable()) c->down.join();
  }
  if (listenFd_ >= 0) close(listenFd_);
  if (stopFd_ >= 0) close(stopFd_);
}

bool ThrottledLink::ok() const { return listenFd_ >= 0 && port_ > 0; }
int ThrottledLink::Port() const { return port_; }
int64_t ThrottledLink::BytesUp() const { return bytesUp_; }
int64_t ThrottledLink::BytesDown() const { return bytesDown_; }

void ThrottledLink::CloseConnections() {
  std::list<std::unique_ptr<Connection>> open;
  {
    std::lock_guard lock(mu_);
    open.swap(connections_);
    for (auto& c : open) {
      c->cut = true;
      raiseEvent(c->cutFd);
    }
  }
  upBucket_.Wake();
  downBucket_.Wake();
  // Every wait of their threads ends on the cut, and the last thread of a
  // connection closes its sockets: once joined, both sides have seen the reset.
  for (auto& c : open) {
    c->up.join();
    if (c->down.joinable()) c->down.join();
  }
}

void ThrottledLink::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (stopping_) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The pending connection stays and keeps the listener readable: wait
        // a little for descriptors to free up rather than spin.
        pollfd stop{stopFd_, POLLIN, 0};
        poll(&stop, 1, 100);
      }
      continue;
    }
    setNoDelay(fd);
    reapFinished();
    auto owned = std::make_unique<Connection>();
    Connection& c = *owned;
    c.client = fd;
    c.cutFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::lock_guard lock(mu_);
    if (stopping_ || c.cutFd < 0) {
      closeSocket(fd, true);
      if (stopping_) return;
      continue;
    }
    connections_.push_back(std::move(owned));
    c.up = std::thread([this, &c] { serve(c); });
  }
}

void ThrottledLink::reapFinished() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      auto next = std::next(it);
      if ((*it)->done) finished.splice(finished.end(), connections_, it);
      it = next;
    }
  }
  for (auto& c : finished) {
    c->up.join();
    if (c->down.joinable()) c->down.join();
  }
}

int ThrottledLink::connectTarget(Connection& c) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setBuffers(fd);  // before connect, so that the window offered is small too
  setNoDelay(fd);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) == 0) return fd;
  int error = errno;
  if (error == EINPROGRESS && waitReady(fd, POLLOUT, c.cutFd, c.cut)) {
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    if (error == 0) return fd;
  }
  close(fd);
  return -1;
}

void ThrottledLink::serve(Connection& c) {
  c.target = connectTarget(c);
  if (c.target < 0) {
    // The target refused (or the link is ending): the client sees a reset.
    closeSocket(c.client, true);
    c.client = -1;
    c.done = true;
    return;
  }
  c.down = std::thread([this, &c] { pump(c, false); });
  pump(c, true);
}

void ThrottledLink::pump(Connection& c, bool up) {
  const int from = up ? c.client : c.target;
  const int to = up ? c.target : c.client;
  ByteBucket& bucket = up ? upBucket_ : downBucket_;
  std::atomic<int64_t>& forwarded = up ? bytesUp_ : bytesDown_;
  std::vector<char> buf(kSocketBuffer);

  auto fail = [&] {
    c.cut = true;
    raiseEvent(c.cutFd);
    upBucket_.Wake();
    downBucket_.Wake();
  };
  // Writes all of `n` bytes unless the connection is cut or fails first.
  auto sendAll = [&](ssize_t n) {
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t w =
          send(to, buf.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        sent += w;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitReady(to, POLLOUT, c.cutFd, c.cut)) return false;
        continue;
      }
      fail();
      return false;
    }
    return true;
  };

  while (waitReady(from, POLLIN, c.cutFd, c.cut)) {
    // Read what is there, as far as the bucket allows: bytes the proxy has
    // not read stay in the sender's buffers, where they hold the sender back.
    int queued = 0;
    if (ioctl(from, FIONREAD, &queued) != 0) queued = 0;
    const int64_t want = std::clamp<int64_t>(queued, 1, kSocketBuffer);
    const int64_t allowed = bucket.Take(want, c.cut);
    if (allowed == 0) break;
    const ssize_t n = recv(from, buf.data(), static_cast<size_t>(allowed), MSG_DONTWAIT);
    bucket.Refund(allowed - std::max<ssize_t>(n, 0));
    if (n == 0) {
      // End of stream this way: pass the half-close on; the other way goes on.
      shutdown(to, SHUT_WR);
      break;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      fail();
      break;
    }
    if (!sendAll(n)) break;
    forwarded += n;
  }
  finish(c);
}

void ThrottledLink::finish(Connection& c) {
  if (c.pumps.fetch_sub(1) != 1) return;
  // The last direction to end closes both sides: with a reset when the
  // connection was cut or failed, so that neither peer takes it for a clean end.
  const bool reset = c.cut;
  closeSocket(c.client, reset);
  closeSocket(c.target, reset);
  c.client = c.target = -1;
  c.done = true;
}

}  // namespace vantor::bench
