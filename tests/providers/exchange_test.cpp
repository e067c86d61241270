// The exchange path the back-end clients share: the request as sent, the
// status check with the caller's wording, whole bodies and the line reader,
// against real HTTP servers on 127.0.0.1.

#include "providers/common/exchange.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "providers/common/event_stream.h"
#include "support/loopback_server.h"
#include "support/refused_port.h"

namespace vantor::providers::common {
namespace {

using namespace std::chrono_literals;
using base::Error;

using testing::LoopbackServer;
using testing::Signal;

// Runs `fn` when the scope is left, also after a failed assertion.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

// What the server saw of the last request.
struct Seen {
  std::string method, path, body, contentType, auth;
};

class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_ = {req.method, req.path, req.body, req.get_header_value("Content-Type"),
                 req.get_header_value("Authorization")};
      }
      res.status = std::stoi(req.path.substr(1));
      res.set_header("Retry-After", "7");
      res.set_content("body of " + req.path, "text/plain");
    };
    server_.svr.Get(R"(/\d+)", answer);
    server_.svr.Post(R"(/\d+)", answer);
    server_.Start();
  }

  Seen LastSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  Call PostTo(const std::string& path) {
    Call c{.url = server_.URL(path), .body = R"({"q":1})", .refused = FailedWithStatus("chat")};
    c.header = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
    return c;
  }

  httpclient::Client http_;
  std::mutex mu_;
  Seen seen_;
  LoopbackServer server_;
};

TEST_F(ExchangeTest, OpenRefusesEveryStatusButOkInTheCallersWords) {
  struct Case {
    std::string path;
    RefusalError refused;
    std::string error;  // empty: the answer is returned
  };
  const std::vector<Case> cases = {
      {"/200", FailedWithStatus("chat"), ""},
      {"/201", FailedWithStatus("chat"), "chat failed with status 201: body of /201"},
      {"/404", FailedWithStatus("zelvo stream"),
       "zelvo stream failed with status 404: body of /404"},
      // A back-end may build its error from the headers as well.
      {"/429",
       [](const Refusal& r) {
         return Error(std::to_string(r.status) + " retry after " +
                      httpclient::HeaderValue(r.header, "retry-after").value_or("?") + ": " +
                      r.body);
       },
       "429 retry after 7: body of /429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Call call = PostTo(c.path);
    call.refused = c.refused;
    auto answer = Open(http_, base::Context::Background(), call);
    if (c.error.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().Message();
      // The body of a 200 answer is left for the caller.
      EXPECT_EQ(ReadBody(**answer).text, "body of /200");
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().Message(), c.error);
    }
    const Seen seen = LastSeen();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.body, R"({"q":1})");
    EXPECT_EQ(seen.contentType, "application/json");
    EXPECT_EQ(seen.auth, "Bearer k");
  }

  // Send leaves the status to the caller; a call without a body sends none.
  auto any = Send(http_, nullptr, {.method = "GET", .url = server_.URL("/404")});
  ASSERT_TRUE(any.has_value()) << any.error().Message();
  EXPECT_EQ((*any)->StatusCode(), 404);
  const Seen seen = LastSeen();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.contentType, "");
  EXPECT_EQ(seen.auth, "");
}

TEST_F(ExchangeTest, FailuresBeforeAnAnswerUseTheCallersWords) {
  testing::RefusedPort refused;
  ASSERT_TRUE(refused.ok());
  const std::string url = "http://" + refused.HostPort() + "/chat";
  const std::string dialError =
      "Post \"" + url + "\": dial tcp " + refused.HostPort() + ": connect: connection refused";
  base::LogCapture logs;

  Call call{.url = url,
            .body = "{}",
            .createFailure = "create zelvo request",
            .sendFailure = "send zelvo request",
            .refused = FailedWithStatus("zelvo chat"),
            .logName = "Zelvo Chat"};
  auto sent = Open(http_, base::Context::Background(), call);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().Message(), "send zelvo request: " + dialError);
  EXPECT_TRUE(logs.Contains("Zelvo Chat: POST " + url + " (body 2 bytes)"));
  EXPECT_TRUE(logs.Contains("Zelvo Chat: Do failed: " + dialError));

  // A request that cannot be built is not logged as sent.
  call.url = "not a url";
  auto bad = Fetch(http_, nullptr, call, "read");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("create zelvo request: parse \"not a url\": "))
      << bad.error().Message();
  EXPECT_FALSE(logs.Contains("Zelvo Chat: POST not a url"));

  // The context's end before the exchange is a transport failure too.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto cancelled = Open(http_, ctx, PostTo("/200"));
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(),
            "failed to send request: Post \"" + server_.URL("/200") + "\": context canceled");
  EXPECT_TRUE(cancelled.error().Is(Error::Kind::kCanceled));
}

// ---- line reader -----------------------------------------------------------------

// Takes the next line, or "<end>" at the end of the body, or "<error: ...>".
std::string NextLine(LineReader& lines) {
  auto next = lines.Next();
  if (!next) return "<error: " + next.error().Message() + ">";
  if (!*next) return "<end>";
  return **next;
}

TEST(LineReaderTest, LinesAcrossPiecesAndReads) {
  Signal firstLineTaken;
  const std::string longLine(3 * LineReader::kReadSize + 5, 'x');
  LoopbackServer server;
  server.svr.Get("/lines", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // The first line is handed over while the rest is still held back.
      sink.write("ab", 2);
      sink.write("c\nde", 4);
      if (!firstLineTaken.Wait()) return false;
      for (const std::string& piece : {std::string("f\n\ng\r\n"), longLine.substr(0, 5000),
                                       longLine.substr(5000) + "\ntai", std::string("l")}) {
        sink.write(piece.data(), piece.size());
      }
      sink.done();
      return true;
    });
  });
  server.Start();
  const OnExit releaseServer{[&] { firstLineTaken.Release(); }};

  httpclient::Client http({.Timeout = 20s});
  auto answer =
      Open(http, nullptr,
           {.method = "GET", .url = server.URL("/lines"), .refused = FailedWithStatus("lines")});
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  LineReader lines(nullptr, **answer);
  EXPECT_EQ(NextLine(lines), "abc");
  firstLineTaken.Release();

  // Empty lines and carriage returns are the caller's to judge; the bytes
  // after the last line feed are not a line.
  std::vector<std::string> rest;
  for (std::string line = NextLine(lines); line != "<end>"; line = NextLine(lines)) {
    rest.push_back(line);
    if (rest.size() > 10) break;
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"def", "", "g\r", longLine}));
  EXPECT_EQ(lines.Unterminated(), "tail");
  EXPECT_EQ(NextLine(lines), "<end>");
}

TEST(LineReaderTest, BodyCutMidStreamFailsAfterTheLinesBeforeIt) {
  const std::string body = "one\ntwo\nthree\n";
  LoopbackServer server;
  server.svr.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
    // The declared length is never reached: the connection ends mid-line.
    res.set_content_provider(body.size(), "text/plain",
                             [&](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(body.data(), 10);
                               return false;
                             });
  });
  server.Start();

  httpclient::Client http({.Timeout = 20s});
  const Call call{.method = "GET", .url = server.URL("/cut"), .refused = FailedWithStatus("cut")};
  auto answer = Open(http, nullptr, call);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  LineReader lines(nullptr, **answer, "read zelvo stream");
  EXPECT_EQ(NextLine(lines), "one");
  EXPECT_EQ(NextLine(lines), "two");
  EXPECT_EQ(NextLine(lines), "<error: read zelvo stream: unexpected EOF>");

  // Read whole, the same cut fails in the wording given for it.
  auto whole = Fetch(http, nullptr, call, "failed to read response body");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Message(), "failed to read response body: unexpected EOF");
}

TEST(LineReaderTest, TheContextsEndStopsTheReader) {
  Signal release;
  LoopbackServer server;
  server.svr.Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("a\n", 2);
      release.Wait();
      return false;
    });
  });
  server.Start();
  const OnExit releaseServer{[&] { release.Release(); }};
  httpclient::Client http;  // no time-out: only the context ends the wait
  const Call call{
      .method = "GET", .url = server.URL("/stall"), .refused = FailedWithStatus("stall")};

  // Ended between lines: the next read does not start, and the error is the
  // context's own.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto answer = Open(http, ctx, call);
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    LineReader lines(ctx, **answer);
    EXPECT_EQ(NextLine(lines), "a");
    cancel();
    auto next = lines.Next();
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().Message(), "context canceled");
  }

  // Ended while the reader waits for the server: it is released at once.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto answer = Open(http, ctx, call);
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  LineReader lines(ctx, **answer);
  EXPECT_EQ(NextLine(lines), "a");
  auto blocked = std::async(std::launch::async, [&] { return lines.Next(); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout) << "the reader did not wait";
  cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto next = blocked.get();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().Is(Error::Kind::kCanceled)) << next.error().Message();
}

// ---- bounds ----------------------------------------------------------------------

// A server whose "/endless" answer is one line that never ends, written until
// the client hangs up, and whose "/<n>" answers are lines of exactly n bytes.
class BoundsTest : public ::testing::Test {
 protected:
  static constexpr size_t kBound = 3 * LineReader::kReadSize + 5;

  void SetUp() override {
    server_.svr.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        const std::string piece(1000, 'x');
        return sink.write(piece.data(), piece.size());  // false once the client is gone
      });
    });
    server_.svr.Get(R"(/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const size_t n = std::stoul(req.matches[1]);
      res.set_content(std::string(n, 'a') + "\n" + std::string(n, 'b') + "\n", "text/plain");
    });
    server_.svr.Post("/refused", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content(std::string(2 * kBound, 'r'), "text/plain");
    });
    server_.Start();
  }

  Call Get(const std::string& path) const {
    return {.method = "GET",
            .url = server_.URL(path),
            .refused = FailedWithStatus("get"),
            .bounds = {.line = kBound, .body = kBound}};
  }

  httpclient::Client http_{{.Timeout = 20s}};
  LoopbackServer server_;
};

TEST_F(BoundsTest, ALineLongerThanTheBoundFailsTheReading) {
  const std::string tooLong = "<error: failed to read response: stream line longer than " +
                              std::to_string(kBound) + " bytes>";
  // A line that never ends.
  {
    auto answer = Open(http_, nullptr, Get("/endless"));
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    LineReader lines(nullptr, **answer, "failed to read response", kBound);
    EXPECT_EQ(NextLine(lines), tooLong);
    EXPECT_LE(lines.Unterminated().size(), kBound + LineReader::kReadSize);
  }
  // Lines of exactly the bound are read; one byte more is too long, also when
  // its line feed is already in.
  for (const auto& [size, first] : std::vector<std::pair<size_t, std::string>>{
           {kBound, std::string(kBound, 'a')}, {kBound + 1, tooLong}}) {
    auto answer = Open(http_, nullptr, Get("/" + std::to_string(size)));
    ASSERT_TRUE(answer.has_value()) << answer.error().Message();
    LineReader lines(nullptr, **answer, "failed to read response", kBound);
    EXPECT_EQ(NextLine(lines), first) << size;
  }
  // The event reader keeps the bound of its lines.
  auto answer = Open(http_, nullptr, Get("/endless"));
  ASSERT_TRUE(answer.has_value()) << answer.error().Message();
  EventReader events(nullptr, **answer, "failed to read response", kBound);
  auto event = events.Next();
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ("<error: " + event.error().Message() + ">", tooLong);
}

TEST_F(BoundsTest, AnAnswerReadWholeLongerThanTheBoundFails) {
  // Two lines of a third of the bound each fit; of half the bound, they do not.
  auto fits = Fetch(http_, nullptr, Get("/" + std::to_string(kBound / 3)), "read body");
  ASSERT_TRUE(fits.has_value()) << fits.error().Message();
  EXPECT_EQ(fits->size(), 2 * (kBound / 3 + 1));
  const std::string tooLong = "answer longer than " + std::to_string(kBound) + " bytes";
  for (const std::string& path : {"/" + std::to_string(kBound / 2 + 1), std::string("/endless")}) {
    auto whole = Fetch(http_, nullptr, Get(path), "read body");
    ASSERT_FALSE(whole.has_value()) << path;
    EXPECT_EQ(whole.error().Message(), "read body: " + tooLong) << path;
  }
  // A refusal is worded from the first bytes of its body, up to the bound.
  Call refused = Get("/refused");
  refused.method = "POST";
  auto answer = Open(http_, nullptr, refused);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Message(), "get failed with status 503: " + std::string(kBound, 'r'));
}

}  // namespace
}  // namespace vantor::providers::common
