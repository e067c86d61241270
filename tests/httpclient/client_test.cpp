/*
 * Checks the HTTP client against servers on the loopback address: whole and streamed answers,
 * time-outs, cancellation, closing, connection reuse and proxies. Do returns the complete answer,
 * while Stream returns once the headers are in and leaves the body to be read piece by piece.
 * Handlers hold answers back on signals that the test releases, so it is known what the client is
 * waiting for when an exchange is ended. Many checks compare exact error texts: a failure before
 * the headers names the method and the URL, one during the body does not. Handlers run on server
 * threads, so what they record is atomic or guarded by a mutex.
 */
#include "httpclient/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_server.h"
#include "support/refused_port.h"

namespace vantor::httpclient {
namespace {

using namespace std::chrono_literals;
using base::Error;

using testing::LoopbackServer;
using testing::Signal;

// For requests that must be valid. The check does not end the test and the value is taken either
// way, so a test of refused requests has to call NewRequest itself.
Request MakeRequest(const std::string& method, const std::string& url, const std::string& body = {},
                    base::ContextPtr ctx = nullptr) {
  auto req = NewRequest(ctx, method, url, body);
  EXPECT_TRUE(req.has_value()) << req.error().Message();
  return *req;
}

// Reads from a streamed answer until `want` bytes came (or the body ended).
std::string ReadBytes(StreamedResponse& resp, size_t want) {
  std::string got;
  char buf[4096];
  // One Read may return fewer bytes than asked for, hence the loop. It asks for no more than is
  // still missing, so later bytes stay in the stream: with 8 wanted and 5 there, it asks for 3. An
  // error and the end of the body both just stop it, and the caller notices by the short result.
  while (got.size() < want) {
    auto n = resp.Read(buf, std::min(sizeof buf, want - got.size()));
    if (!n || *n == 0) break;
    got.append(buf, *n);
  }
  return got;
}

// Rounds down to whole milliseconds, so 290.9 ms counts as 290 ms.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

TEST(HttpClientTest, SendsMethodHeadersAndBodyAndReturnsWholeAnswer) {
  struct Seen {
    std::string method, body, contentType, custom, expect;
  };
  // Declared before the server and so destroyed after it, because its handlers write here from
  // their own threads.
  std::mutex mu;
  Seen seen;
  LoopbackServer server;
  const auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    seen = {req.method, req.body, req.get_header_value("Content-Type"),
            req.get_header_value("X-Custom"), req.get_header_value("Expect")};
    res.status = 201;
    res.set_header("X-Answer", "yes");
    res.set_content("answer to " + req.method, "text/plain");
  };
  server.svr.Get("/echo", record);
  server.svr.Post("/echo", record);
  server.svr.Put("/echo", record);
  server.svr.Delete("/echo", record);
  server.Start();

  Client client;
  const std::string big(5000, 'x');  // large enough for libcurl's Expect default
  struct Case {
    std::string method, body, contentType;
  };
  // The large POST carries no content type, which is where libcurl would add its form type by
  // itself. The empty bodies check that GET and DELETE arrive without one.
  for (const Case& c : std::vector<Case>{{"GET", "", ""},
                                         {"POST", R"({"a":1})", "application/json"},
                                         {"POST", big, ""},
                                         {"PUT", "put-body", "text/plain"},
                                         {"DELETE", "", ""}}) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    Request req = MakeRequest(c.method, server.URL("/echo"), c.body);
    req.Header.emplace_back("X-Custom", "custom value");
    // Left out when empty, so that a value seen by the server in that case must have been added on
    // the way.
    if (!c.contentType.empty()) req.Header.emplace_back("Content-Type", c.contentType);

    auto resp = client.Do(req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, 201);
    EXPECT_EQ(resp->Body, "answer to " + c.method);
    // Asked for in another case than the server sent it, since header names are case-insensitive.
    EXPECT_EQ(HeaderValue(resp->Header, "x-answer"), "yes");

    // The handler wrote this on another thread. The lock is released at the end of the pass,
    // before the next request makes the handler take it again.
    std::lock_guard lock(mu);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.custom, "custom value");
    // No content type of libcurl's own, no 100-continue handshake.
    EXPECT_EQ(seen.contentType, c.contentType);
    EXPECT_EQ(seen.expect, "");
  }
}

TEST(HttpClientTest, ErrorStatusesAreAnswersNotFailures) {
  LoopbackServer server;
  server.svr.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such thing", "text/plain");
  });
  server.Start();

  Client client;
  // A 404 is a completed exchange. The result's error side is kept for exchanges that did not
  // complete, so callers have to look at StatusCode themselves.
  auto resp = client.Do(MakeRequest("GET", server.URL("/missing")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 404);
  EXPECT_EQ(resp->Body, "no such thing");
}

TEST(HttpClientTest, StreamedBodyReachesConsumerPieceByPiece) {
  Signal firstPieceRead;
  std::atomic<bool> secondWrittenAfterSignal{false};
  LoopbackServer server;
  server.svr.Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Stream", "1");
    res.set_chunked_content_provider("application/x-ndjson", [&](size_t, httplib::DataSink& sink) {
      sink.write("{\"n\":1}\n", 8);
      // True only if the test released the signal, which it does after reading the first line. A
      // client that collected the whole body before handing it out could not get that far.
      secondWrittenAfterSignal = firstPieceRead.Wait();
      sink.write("{\"n\":2}\n", 8);
      sink.done();
      return true;
    });
  });
  server.Start();

  Client client({.Timeout = 20s});
  auto resp = client.Stream(MakeRequest("GET", server.URL("/stream")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  StreamedResponse& body = **resp;
  EXPECT_EQ(body.StatusCode(), 200);
  EXPECT_EQ(HeaderValue(body.Header(), "X-Stream"), "1");

  // The first line arrives while the server still holds back the second.
  EXPECT_EQ(ReadBytes(body, 8), "{\"n\":1}\n");
  firstPieceRead.Release();

  // ReadAll returns what has not been read yet, so the first line does not appear again.
  auto rest = body.ReadAll();
  ASSERT_TRUE(rest.has_value()) << rest.error().Message();
  EXPECT_EQ(*rest, "{\"n\":2}\n");
  EXPECT_TRUE(secondWrittenAfterSignal);

  char buf[16];
  // The end of the body is a successful read of 0 bytes and not an error, and it can be asked for
  // again after ReadAll. ReadBytes relies on the same rule.
  auto end = body.Read(buf, sizeof buf);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(*end, 0u);
}

// A server whose /stall answer sends headers and one line, then nothing more
// until the test ends; /silent never answers at all.
class StallingServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.svr.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/x-ndjson",
                                       [this](size_t, httplib::DataSink& sink) {
                                         sink.write("first\n", 6);
                                         release_.Wait();
                                         sink.done();
                                         return true;
                                       });
    });
    server_.svr.Get("/silent", [this](const httplib::Request&, httplib::Response& res) {
      // Tells the test that the request has reached the server, so it can cancel at exactly that
      // point or check that nothing was sent.
      arrived_.Release();
      release_.Wait();
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }
  // Lets the handlers still waiting on the signal finish, so that the server can be stopped when
  // the members are destroyed.
  void TearDown() override { release_.Release(); }

  // Declared before the server, which must stop before they go away.
  Signal arrived_;
  Signal release_;
  LoopbackServer server_;
};

TEST_F(StallingServer, TimeoutCoversAStalledStreamedBody) {
  // The time-out runs from the start of the request and is not renewed by arriving data: the
  // headers and the first line come at once, and the next read still fails at about 300 ms.
  Client client({.Timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  auto resp = client.Stream(MakeRequest("GET", server_.URL("/stall")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBytes(**resp, 6), "first\n");

  char buf[64];
  auto read = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(),
            "context deadline exceeded (Client.Timeout exceeded while reading body)");
  EXPECT_TRUE(read.error().Is(Error::Kind::kDeadlineExceeded));
  // The lower bound shows that the read really waited for the time-out; the 10 ms below it leave
  // room for rounding and timer differences. The upper bound is wide for slow machines.
  EXPECT_GE(Since(start), 290ms);
  EXPECT_LT(Since(start), 3s);

  // The buffered form fails the same way.
  auto whole = client.Do(MakeRequest("GET", server_.URL("/stall")));
  // Do gives no partial answer: the status and the first line had arrived, yet the result is only
  // the error.
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Message(),
            "context deadline exceeded (Client.Timeout exceeded while reading body)");
}

TEST_F(StallingServer, TimeoutWhileAwaitingHeadersNamesTheRequest) {
  Client client({.Timeout = 200ms});
  const std::string url = server_.URL("/silent");
  auto resp = client.Do(MakeRequest("GET", url));
  ASSERT_FALSE(resp.has_value());
  // Nothing of the answer has arrived, so the text names the request, with the method written
  // "Get" and not "GET", and says which phase ran out of time.
  EXPECT_EQ(resp.error().Message(), "Get \"" + url +
                                        "\": context deadline exceeded (Client.Timeout "
                                        "exceeded while awaiting headers)");
  EXPECT_TRUE(resp.error().Is(Error::Kind::kDeadlineExceeded));
}

TEST_F(StallingServer, CancelAbortsAnExchangeAwaitingHeadersAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&, cancelFn = cancel] {
    // Waits for the request to be at the server, so the cancellation hits a client that is waiting
    // for headers and not one still connecting.
    if (arrived_.Wait()) {
      cancelledAt = std::chrono::steady_clock::now();
      cancelFn();
    }
  });
  Client client;  // no time-out: only the context can end the wait
  const std::string url = server_.URL("/silent");
  auto resp = client.Stream(MakeRequest("GET", url, "", ctx));
  const auto returnedAt = std::chrono::steady_clock::now();
  // Joining makes cancelledAt readable without a lock. It also has to come before the assertions,
  // because a return with the thread still joinable would end the program.
  canceller.join();

  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": context canceled");
  EXPECT_TRUE(resp.error().Is(Error::Kind::kCanceled));
  // Measured from the cancellation and not from the start, so the time taken to connect does not
  // count.
  EXPECT_LT(returnedAt - cancelledAt, 150ms);
}

TEST_F(StallingServer, ContextEndAbortsABlockedRead) {
  // The 250 ms begin here, before the request is sent, and cover the headers, the first line and
  // the blocked read together.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 250ms);
  Client client;
  auto resp = client.Stream(MakeRequest("GET", server_.URL("/stall"), "", ctx));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ(ReadBytes(**resp, 6), "first\n");

  char buf[64];
  auto read = (*resp)->Read(buf, sizeof buf);  // blocks until the deadline passes
  const auto returnedAt = std::chrono::steady_clock::now();
  ASSERT_FALSE(read.has_value());
  // The text lacks the "Client.Timeout" part, because the deadline belongs to the context and the
  // client has no time-out of its own here. That is how a caller can tell the two apart.
  EXPECT_EQ(read.error().Message(), "context deadline exceeded");
  EXPECT_TRUE(read.error().Is(Error::Kind::kDeadlineExceeded));
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_LT(returnedAt - *ctx->Deadline(), 500ms);
  // Cancelling after the deadline must not change the reason: the read below still reports the
  // deadline and not "context canceled".
  cancel();

  // Later reads report the same end.
  auto again = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "context deadline exceeded");
}

TEST_F(StallingServer, AlreadyCancelledContextSendsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the request is even built. NewRequest still accepts the context, and the
  // error comes from Do.
  cancel();
  Client client;
  const std::string url = server_.URL("/silent");
  auto resp = client.Do(MakeRequest("GET", url, "", ctx));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(), "Get \"" + url + "\": context canceled");
  // Gives a wrongly sent request 50 ms to show up. A correct client makes the test wait out the
  // full time.
  EXPECT_FALSE(arrived_.Wait(50ms));
}

TEST_F(StallingServer, CloseFromAnotherThreadEndsABlockedRead) {
  Client client;
  auto resp = client.Stream(MakeRequest("GET", server_.URL("/stall")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  StreamedResponse& body = **resp;
  // Takes all that the server sends before it stalls, so the next Read has nothing to return and
  // can end only through Close, as the client has no time-out.
  EXPECT_EQ(ReadBytes(body, 6), "first\n");

  // Whether Close comes before or during the Read, the Read must fail at once.
  std::thread closer([&] { body.Close(); });
  char buf[64];
  auto read = body.Read(buf, sizeof buf);
  // Joined before the assertions, since an early return with a joinable thread would end the
  // program.
  closer.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "http: read on closed response body");
}

// A one-connection server on a raw socket: it reads the request head, writes
// `answer` in one piece and closes the connection at once, so that the client
// finds the headers, the first body bytes and the end of the connection in
// the same read.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one; getsockname then writes the
    // chosen port back into the same structure.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // After a failure here the port stays 0 and no thread is started, which is why the
      // destructor asks whether there is one to join.
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
    // Joined before the listener is closed, so that Serve cannot call accept on a descriptor
    // number that has meanwhile been given to something else.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }

  std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Serves a single connection and returns. A failed accept, which is also how the destructor's
  // shutdown shows up here, ends it without an answer.
  void Serve() {
    const int conn = ::accept(listener_, nullptr, nullptr);
    if (conn < 0) return;
    std::string head;
    char buf[1024];
    // The blank line that ends the head may be split over two reads, so the search runs over all
    // that has been collected and not just over the latest piece.
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    (void)::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    ::close(conn);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, BodyCutInTheSameReadAsTheHeadersStillYieldsTheAnswer) {
  // The body is announced as 100 bytes; one line arrives, then the connection ends.
  OneShotServer server(
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nContent-Length: 100\r\n\r\n"
      "{\"n\":1}\n");
  // Of the 100 bytes announced only 8 come. The length is what lets the client see a cut body
  // instead of a normal end.
  Client client({.Timeout = 10s});
  auto resp = client.Stream(MakeRequest("POST", server.URL("/api/chat"), "{}"));
  // The headers are complete, so Stream has to succeed even if the client already knows that the
  // connection is gone. The failure is kept for the reads.
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  EXPECT_EQ((*resp)->StatusCode(), 200);
  EXPECT_EQ(HeaderValue((*resp)->Header(), "Content-Type"), "application/x-ndjson");

  // What arrived is delivered first, then the failure, bare as a body read's.
  char buf[64];
  auto first = (*resp)->Read(buf, sizeof buf);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(std::string(buf, *first), "{\"n\":1}\n");
  // Only the second read reports the cut. Had the failure come first, the line that did arrive
  // would be lost to the consumer.
  auto next = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().Message(), "unexpected EOF");
}

TEST(HttpClientTest, ConsumerClosingEarlyReleasesTheServer) {
  Signal serverSawDisconnect;
  LoopbackServer server;
  server.svr.Get("/endless", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      const std::string line(1024, 'z');
      // Writes fail once the client has dropped the connection.
      for (int i = 0; i < 1'000'000; ++i) {
        // A failed write is the expected way out. The limit of 1,000,000 lines of 1024 bytes,
        // about 1 GB, only keeps the loop from running forever.
        if (!sink.write(line.data(), line.size())) {
          serverSawDisconnect.Release();
          return false;
        }
      }
      return false;
    });
  });
  server.Start();

  Client client({.Timeout = 20s});
  auto resp = client.Stream(MakeRequest("GET", server.URL("/endless")));
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  // Takes four lines' worth and stops in the middle of the body, while the server is still
  // writing.
  EXPECT_EQ(ReadBytes(**resp, 4096).size(), 4096u);
  (*resp)->Close();

  // Shows that Close really drops the connection and does not just mark the body as closed: the
  // server notices only when a write fails.
  EXPECT_TRUE(serverSawDisconnect.Wait(5s));
  char buf[8];
  auto read = (*resp)->Read(buf, sizeof buf);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().Message(), "http: read on closed response body");
}

TEST(HttpClientTest, ConnectionRefusedReadsLikeGo) {
  testing::RefusedPort refused;
  // Without a port known to refuse connections the rest proves nothing, so the test stops here.
  ASSERT_TRUE(refused.ok());
  const std::string hostPort = refused.HostPort();

  Client client({.Timeout = 5s});
  const std::string url = "http://" + hostPort + "/api/chat";
  auto resp = client.Do(MakeRequest("POST", url, "{}"));
  ASSERT_FALSE(resp.has_value());
  // The full URL appears in the request part, but only host and port in the dial part. The method
  // is again written with just its first letter as a capital, "Post".
  EXPECT_EQ(resp.error().Message(),
            "Post \"" + url + "\": dial tcp " + hostPort + ": connect: connection refused");
}

TEST(HttpClientTest, RequestsThatCannotBeMade) {
  struct Case {
    std::string method, url, want;
  };
  // Only the start of each text is compared, so the parser's reason after "parse ...: " is left
  // open. In the last case the password must come out as ***, while the user name may stay.
  for (const Case& c : std::vector<Case>{
           {"GE T", "http://127.0.0.1/", "net/http: invalid method \"GE T\""},
           {"", "http://127.0.0.1/", "net/http: invalid method \"\""},
           {"GET", "", "parse \"\": "},
           {"GET", "http://user:secret@[::1/x", "parse \"http://user:***@[::1/x\": "},
       }) {
    SCOPED_TRACE(c.method + " " + c.url);
    auto req = NewRequest(nullptr, c.method, c.url);
    ASSERT_FALSE(req.has_value());
    EXPECT_TRUE(req.error().Message().starts_with(c.want)) << req.error().Message();
  }

  Client client;
  // MakeRequest accepts this URL, as it is well formed; the scheme is refused only when the
  // request is carried out.
  auto resp = client.Do(MakeRequest("GET", "ftp://127.0.0.1/file"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Message(),
            "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClientTest, KeepAliveReusesConnectionsUnlessDisabled) {
  struct Seen {
    int port;
    std::string connection;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  LoopbackServer server;
  server.svr.Get("/who", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    // The port is the client's end of the connection: two requests with the same port came over
    // the same connection.
    seen.push_back({req.remote_port, req.get_header_value("Connection")});
    res.set_content("ok", "text/plain");
  });
  server.Start();

  for (bool disable : {false, true}) {
    SCOPED_TRACE(disable ? "keep-alives disabled" : "keep-alives enabled");
    {
      // Held only for the clearing. The handler needs the same mutex, so keeping it during the
      // requests below would block them.
      std::lock_guard lock(mu);
      seen.clear();
    }
    // A new client for each pass, so no connection kept by the first pass can be reused in the
    // second.
    Client client({.DisableKeepAlives = disable});
    for (int i = 0; i < 3; ++i) {
      auto resp = client.Do(MakeRequest("GET", server.URL("/who")));
      ASSERT_TRUE(resp.has_value()) << resp.error().Message();
    }
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);
    std::set<int> ports;
    for (const Seen& s : seen) {
      ports.insert(s.port);
      // Keeping the connection is the default in HTTP/1.1, so no header is sent for it; only a
      // client that will not reuse it says "close".
      EXPECT_EQ(s.connection, disable ? "close" : "");
    }
    // Three requests in a row share one connection when it is kept, and open three otherwise.
    EXPECT_EQ(ports.size(), disable ? 3u : 1u);
  }
}

TEST(HttpClientTest, ManyThreadsShareOneClient) {
  LoopbackServer server;
  server.svr.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.body, "text/plain");
  });
  server.Start();

  Client client({.Timeout = 20s});
  constexpr int kThreads = 6;
  constexpr int kRequests = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        // Each body is different, so an answer handed to the wrong thread fails the comparison
        // below and is not counted.
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        auto resp = client.Do(MakeRequest("POST", server.URL("/echo"), body));
        if (resp && resp->StatusCode == 200 && resp->Body == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  // All 6 * 10 = 60 exchanges must have come back whole. The threads only count, and the check
  // waits until they are joined.
  EXPECT_EQ(good.load(), kThreads * kRequests);
}

// Sets an environment variable for the scope and restores the old value.
class ScopedEnv {
 public:
  // Keeps the pointer to the name and not a copy, so the name must outlive the object; string
  // literals do. The old value is copied before setenv, which may invalidate what getenv returned.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    // A variable that was not set before is removed again and not left empty, which a program
    // could read differently.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A proxy from the environment serves the outside only: a server on this
// machine is reached directly, whatever its name, whichever proxy is set.
TEST(HttpClientTest, ProxiesFromTheEnvironmentAreNeverUsedForThisMachine) {
  LoopbackServer proxy;
  std::atomic<int> proxied{0};
  // Answers each request before any route is looked up, so whatever reaches the proxy is counted
  // and gets a 502, which cannot be mistaken for the target's answer.
  proxy.svr.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++proxied;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  LoopbackServer target;
  target.svr.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  target.Start();
  const std::string port = target.URL("").substr(std::string("http://127.0.0.1:").size());

  // Created before the variables are set and used throughout, so the last request also shows that
  // the environment is looked at after construction.
  const Client client;
  for (const char* variable : {"http_proxy", "ALL_PROXY"}) {
    ScopedEnv set(variable, proxy.URL(""));
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto resp = client.Do(MakeRequest("GET", "http://" + host + ":" + port + "/x"));
      ASSERT_TRUE(resp.has_value()) << variable << " " << host << ": " << resp.error().Message();
      EXPECT_EQ(resp->Body, "direct") << variable << " " << host;
    }
  }
  EXPECT_EQ(proxied.load(), 0);
  // Another host still goes through the proxy (which answers for it, so
  // nothing leaves this machine).
  ScopedEnv set("http_proxy", proxy.URL(""));
  // Names under .invalid are reserved and do not resolve, so the 502 can come only from the proxy.
  // Its count goes from 0 to 1, which shows that the zero above was not due to a proxy that is
  // ignored altogether.
  auto outside = client.Do(MakeRequest("GET", "http://backend.invalid/x"));
  ASSERT_TRUE(outside.has_value()) << outside.error().Message();
  EXPECT_EQ(outside->StatusCode, 502);
  EXPECT_EQ(proxied.load(), 1);
}

}  // namespace
}  // namespace vantor::httpclient
