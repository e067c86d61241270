/*
 * Exercises the metrics registry on its own and through its HTTP server. A test feeds events into
 * a Registry, then compares the text of Exposition() with expected lines, so both the counting and
 * the text layout are checked at once. The server tests run a real Server on a loopback port
 * against a registry they keep changing. They query it with the HTTP client for well-formed
 * requests and with a plain socket for broken or stalled ones. The last test hands an exposition
 * to external Prometheus tools through a temporary file.
 */
#include "metrics/metrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "httpclient/client.h"
#include "metrics/server.h"

namespace vantor::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The lines of `text` that start with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the newline, so the expected lines are written without one. An empty text gives
  // an empty list.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) lines.push_back(line);
  }
  return lines;
}

// Label values come from fixed sets only: whatever a task names, the
// exposition holds no text from it.
TEST(MetricsTest, LabelsAreBoundedAndTheExpositionCountsWhatHappened) {
  Registry r("1.2.3");
  r.TaskStarted();
  r.TaskStarted();
  // The two durations, 0.3 and 7, fix the histogram lines below: none is within 0.1, one is within
  // 0.5, both are within 10, and the sum is 7.3.
  r.TaskFinished("chat_completion", "ollama", Outcome::kSucceeded, 0.3);
  r.TaskFinished("chat_completion", "ollama", Outcome::kSucceeded, 7);
  // Neither argument is a known label value, so the refusal is counted under task_type "other" and
  // backend "none". It has no TaskStarted before it, and the in-flight gauge still ends at 0: two
  // starts against two finishes.
  r.TaskRefused("secret prompt \"x\"\n", "my-key-sk-123");
  // Two chunks of 10 and 32 bytes: the chunk counter reads 2 and the byte counter 42.
  r.ResultChunk(10);
  r.ResultChunk(32);
  r.StreamReconnected();
  r.BackendError("zelvo");
  // An unknown back-end name falls under "none", while "zelvo" above keeps its own series, so each
  // of the two reads 1.
  r.BackendError("anything else");
  r.SetBackendUp("ollama", false);
  r.SetBackendUp("vllm", true);
  // The gauge follows the same rule as the counters: the unknown name sets backend "none" to 1 and
  // does not show up in the text.
  r.SetBackendUp("secret-backend", true);
  r.GeneratedTokens("ollama", 12);
  r.GeneratedTokens("ollama", 30);
  r.GeneratedTokens("zelvo", 0);  // no count: no series
  r.SetAdvertisedModels(3);
  r.SetRegistered(true);
  const std::string text = r.Exposition();
  for (const char* want : {
           "vantor_tasks_total{backend=\"ollama\",outcome=\"succeeded\","
           "task_type=\"chat_completion\"} 2\n",
           "vantor_tasks_total{backend=\"none\",outcome=\"refused\",task_type=\"other\"} 1\n",
           // Bounds as Prometheus writes them, not as the nearest doubles.
           "vantor_task_duration_seconds_bucket{backend=\"ollama\",task_type=\"chat_completion\","
           "le=\"0.05\"} 0\n",
           "vantor_task_duration_seconds_bucket{backend=\"ollama\",task_type=\"chat_completion\","
           "le=\"0.1\"} 0\n",
           "vantor_task_duration_seconds_bucket{backend=\"ollama\",task_type=\"chat_completion\","
           "le=\"0.5\"} 1\n",
           "vantor_task_duration_seconds_bucket{backend=\"ollama\",task_type=\"chat_completion\","
           "le=\"10\"} 2\n",
           "vantor_task_duration_seconds_bucket{backend=\"ollama\",task_type=\"chat_completion\","
           "le=\"+Inf\"} 2\n",
           "vantor_task_duration_seconds_sum{backend=\"ollama\",task_type=\"chat_completion\"} "
           "7.3\n",
           "vantor_task_duration_seconds_count{backend=\"ollama\",task_type=\"chat_completion\"} "
           "2\n",
           "vantor_tasks_in_flight 0\n",
           "vantor_result_chunks_total 2\n",
           "vantor_result_chunk_bytes_total 42\n",
           "vantor_stream_reconnects_total 1\n",
           "vantor_registered 1\n",
           "vantor_backend_errors_total{backend=\"zelvo\"} 1\n",
           "vantor_backend_errors_total{backend=\"none\"} 1\n",
           "vantor_backend_up{backend=\"ollama\"} 0\n",
           "vantor_backend_up{backend=\"vllm\"} 1\n",
           "vantor_backend_up{backend=\"none\"} 1\n",
           "vantor_generated_tokens_total{backend=\"ollama\"} 42\n",
           "vantor_advertised_models 3\n",
           "vantor_build_info{version=\"1.2.3\"} 1\n",
           "# TYPE vantor_task_duration_seconds histogram\n",
       }) {
    // The search is for a substring, so the newline that ends each wanted sample line pins the
    // whole value: "} 2\n" cannot match a count of 20.
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  // Besides the text handed in by tasks, this rules out the 17-digit form of the 0.1 bound and a
  // token series for the back-end that reported zero tokens.
  for (const char* never : {"secret", "sk-123", "my-key", "0.10000000000000001",
                            "vantor_generated_tokens_total{backend=\"zelvo\"}"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never;
  }
  EXPECT_TRUE(r.Registered());
  EXPECT_TRUE(r.Ready());
  // The three advertised models stay as they were, so this shows that losing the registration
  // alone ends readiness.
  r.SetRegistered(false);
  EXPECT_FALSE(r.Registered());
  EXPECT_FALSE(r.Ready());
}

// The first chunk of a watched task is timed once, from the start the core
// gave, under the watch's back-end; a chunk without a watch, or after the
// watch ended, is not.
TEST(MetricsTest, TheFirstChunkIsTimedOncePerWatchedTask) {
  Registry r("1");
  const auto now = std::chrono::steady_clock::now();
  // Start times are set in the past instead of sleeping. 300 ms lies between the 0.25 and 0.5
  // bounds and 7 s between 5 and 10, so the time the test itself takes has to stay under about 200
  // ms for the first one to land in its bucket.
  r.WatchFirstChunk("a", "ollama", now - 300ms);
  r.WatchFirstChunk("b", "zelvo", now - 7s);
  r.WatchFirstChunk("ended", "ollama", now - 1s);
  r.EndFirstChunkWatch("ended");
  r.FirstChunkSent("a");
  r.FirstChunkSent("a");  // a later chunk of the same task
  r.FirstChunkSent("b");
  r.FirstChunkSent("ended");
  r.FirstChunkSent("never-watched");
  const std::string text = r.Exposition();
  // Each count must be exactly 1. A second timing of "a", or one for "ended", would raise the
  // ollama count to 2, and "never-watched" must not add a series under another label.
  EXPECT_EQ(LinesStartingWith(text, "vantor_time_to_first_chunk_seconds_count"),
            (std::vector<std::string>{
                "vantor_time_to_first_chunk_seconds_count{backend=\"ollama\"} 1",
                "vantor_time_to_first_chunk_seconds_count{backend=\"zelvo\"} 1",
            }))
      << text;
  // Buckets are cumulative, so a 0 at one bound and a 1 at the next place the single observation
  // between the two.
  for (const char* want : {
           "vantor_time_to_first_chunk_seconds_bucket{backend=\"ollama\",le=\"0.25\"} 0\n",
           "vantor_time_to_first_chunk_seconds_bucket{backend=\"ollama\",le=\"0.5\"} 1\n",
           "vantor_time_to_first_chunk_seconds_bucket{backend=\"zelvo\",le=\"5\"} 0\n",
           "vantor_time_to_first_chunk_seconds_bucket{backend=\"zelvo\",le=\"10\"} 1\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

// A dashboard sees every unlabelled series, at zero, the version and the
// process's figures before anything happened; a labelled series only once
// counted.
TEST(MetricsTest, UnlabelledSeriesAndTheVersionExistFromTheStart) {
  Registry r("2.0.0");
  const std::string text = r.Exposition();
  // The whole list is compared, so a labelled series that appeared too early would fail here as
  // well as a missing one. HELP and TYPE lines start with "#" and are not picked up.
  EXPECT_EQ(LinesStartingWith(text, "vantor_"), (std::vector<std::string>{
                                                    "vantor_tasks_in_flight 0",
                                                    "vantor_result_chunks_total 0",
                                                    "vantor_result_chunk_bytes_total 0",
                                                    "vantor_stream_reconnects_total 0",
                                                    "vantor_registered 0",
                                                    "vantor_advertised_models 0",
                                                    "vantor_build_info{version=\"2.0.0\"} 1",
                                                }))
      << text;
  // The space after each name ends it, so a longer metric name with the same beginning does not
  // count. The values differ from run to run, so only the presence of one sample each is checked.
  for (const char* name : {"process_cpu_seconds_total ", "process_resident_memory_bytes ",
                           "process_open_fds ", "process_start_time_seconds "}) {
    EXPECT_EQ(LinesStartingWith(text, name).size(), 1u) << name << " in:\n" << text;
  }
  EXPECT_FALSE(r.Registered());
  EXPECT_FALSE(r.Ready());
}

// Families come in the order metrics.h lists them, whatever order
// prometheus-cpp keeps them in, and the series of a family sorted by labels,
// whatever order they were first counted in.
TEST(MetricsTest, FamiliesAndSeriesComeInAFixedOrder) {
  Registry r("1");
  // Counted in an order that is not alphabetical, so the sorted output below cannot come from
  // insertion order.
  r.BackendError("zelvo");
  r.BackendError("ollama");
  r.BackendError("vllm");
  r.TaskRefused("tokenize", "vllm");
  r.TaskStarted();
  r.TaskFinished("embedding", "ollama", Outcome::kCancelled, 1);
  r.SetBackendUp("zelvo", true);
  r.SetBackendUp("ollama", true);
  r.GeneratedTokens("vllm", 5);
  // The watch starts now because the duration does not matter here; one observation is enough to
  // make the labelled histogram family appear in the list of types.
  r.WatchFirstChunk("t", "vllm", std::chrono::steady_clock::now());
  r.FirstChunkSent("t");
  const std::string text = r.Exposition();
  EXPECT_EQ(LinesStartingWith(text, "# TYPE "),
            (std::vector<std::string>{
                "# TYPE vantor_tasks_total counter",
                "# TYPE vantor_task_duration_seconds histogram",
                "# TYPE vantor_time_to_first_chunk_seconds histogram",
                "# TYPE vantor_tasks_in_flight gauge",
                "# TYPE vantor_result_chunks_total counter",
                "# TYPE vantor_result_chunk_bytes_total counter",
                "# TYPE vantor_generated_tokens_total counter",
                "# TYPE vantor_stream_reconnects_total counter",
                "# TYPE vantor_registered gauge",
                "# TYPE vantor_advertised_models gauge",
                "# TYPE vantor_backend_up gauge",
                "# TYPE vantor_backend_errors_total counter",
                "# TYPE vantor_build_info gauge",
                "# TYPE process_cpu_seconds_total counter",
                "# TYPE process_resident_memory_bytes gauge",
                "# TYPE process_open_fds gauge",
                "# TYPE process_start_time_seconds gauge",
            }));
  EXPECT_EQ(LinesStartingWith(text, "vantor_backend_up"),
            (std::vector<std::string>{
                "vantor_backend_up{backend=\"ollama\"} 1",
                "vantor_backend_up{backend=\"zelvo\"} 1",
            }));
  EXPECT_EQ(LinesStartingWith(text, "vantor_backend_errors_total"),
            (std::vector<std::string>{
                "vantor_backend_errors_total{backend=\"ollama\"} 1",
                "vantor_backend_errors_total{backend=\"vllm\"} 1",
                "vantor_backend_errors_total{backend=\"zelvo\"} 1",
            }));
  // Labels are compared starting with backend, so the ollama line comes first although the vllm
  // refusal was counted before it.
  EXPECT_EQ(LinesStartingWith(text, "vantor_tasks_total"),
            (std::vector<std::string>{
                "vantor_tasks_total{backend=\"ollama\",outcome=\"cancelled\","
                "task_type=\"embedding\"} 1",
                "vantor_tasks_total{backend=\"vllm\",outcome=\"refused\",task_type=\"tokenize\"} 1",
            }));
  // The process's figures move on their own; the node's own read the same.
  const auto own = [](const std::string& t) { return t.substr(0, t.find("# HELP process_")); };
  // Cutting at the first process family works because those families come last, as the type list
  // above checks. Everything before the cut must be identical in both scrapes, so scraping itself
  // must not change a count or the order.
  EXPECT_EQ(own(text), own(r.Exposition())) << "a second scrape reads the same";
}

// Tasks end on many threads while the endpoint scrapes: no count is lost.
TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Registry r("1");
  // 4 threads with 500 tasks each give 2000 tasks and chunks, and at 3 bytes a chunk 6000 bytes.
  constexpr int kThreadCount = 4, kTasksEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreadCount; ++t) {
    threads.emplace_back([&r] {
      for (int i = 0; i < kTasksEach; ++i) {
        r.TaskStarted();
        r.ResultChunk(3);
        // 0.2 s lies below the 0.25 bound, so that bucket must hold every one of the 2000 tasks.
        r.TaskFinished("completion", "vllm", Outcome::kSucceeded, 0.2);
      }
    });
  }
  // These scrapes overlap with the counting threads and their text is dropped, since a count taken
  // midway has no fixed value.
  for (int i = 0; i < 20; ++i) r.Exposition();
  // Joining first makes the next scrape final. It also has to happen before `r` goes out of scope,
  // because the threads hold a reference to it.
  for (auto& t : threads) t.join();
  const std::string text = r.Exposition();
  const std::string total = std::to_string(kThreadCount * kTasksEach);
  for (const std::string& want : {
           "vantor_tasks_total{backend=\"vllm\",outcome=\"succeeded\",task_type=\"completion\"} " +
               total + "\n",
           "vantor_task_duration_seconds_bucket{backend=\"vllm\",task_type=\"completion\","
           "le=\"0.25\"} " +
               total + "\n",
           "vantor_result_chunks_total " + total + "\n",
           "vantor_result_chunk_bytes_total " + std::to_string(3 * kThreadCount * kTasksEach) +
               "\n",
           std::string("vantor_tasks_in_flight 0\n"),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
}

// One exchange on a fresh connection: `request` sent as is, then everything
// the server writes until it closes the connection (or `limit` passes).
struct RawAnswer {
  // Tells a refused connection from a server that accepted and then wrote nothing; both leave
  // `bytes` empty.
  bool connected = false;
  std::string bytes;
  // Measured from the moment the connection stands until reading ends, whether by a close or by
  // the limit.
  Clock::duration took{};
  bool closed = false;  // the server closed the connection within `limit`
};

// Works on a bare socket so that tests can send incomplete or malformed requests. The limit bounds
// the reading phase through poll; connect and send are plain blocking calls. If the connection
// fails, the answer comes back with its default values.
RawAnswer RawExchange(int port, const std::string& request, Clock::duration limit = 5s) {
  RawAnswer answer;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return answer;
  }
  answer.connected = true;
  const auto start = Clock::now();
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process. A partial send is continued from where it stopped.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before it has read everything
    sent += static_cast<size_t>(n);
  }
  char buf[4096];
  for (;;) {
    // Worked out anew in each round from the fixed start, so a server that sends a few bytes at a
    // time cannot stretch the exchange past the limit.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // The remaining time is checked before poll is called, because a negative timeout would make
    // poll wait without end. Leaving here keeps `closed` false.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is an orderly close and a negative result an error such as a reset; both count as closed
    // by the server.
    if (n <= 0) {
      answer.closed = true;
      break;
    }
    answer.bytes.append(buf, static_cast<size_t>(n));
  }
  answer.took = Clock::now() - start;
  ::close(fd);
  return answer;
}

// The value of header `name` in a raw answer, "" when absent.
std::string RawHeader(const std::string& answer, const std::string& name) {
  // The leading line break ties the match to the start of a header line, so a name that is merely
  // the tail of a longer one is not found. Upper and lower case must match exactly.
  const std::string key = "\r\n" + name + ": ";
  const auto at = answer.find(key);
  if (at == std::string::npos) return "";
  const auto from = at + key.size();
  // With no line break after the value, the length becomes very large and substr stops at the end
  // of the text.
  return answer.substr(from, answer.find("\r\n", from) - from);
}

// Gives each test its own registry and a running server over it. Tests change the registry
// directly and see the effect in the next response, with no restart.
class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port, so tests can run side by side; Port() then tells
    // which one it was. If the start fails, the ASSERT keeps the test body from running with a
    // null server.
    auto started = Server::Start("127.0.0.1:0", registry_);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
  }
  // A failed exchange is recorded as a test failure and yields an empty Response, so the caller's
  // own checks go on instead of reading a missing value.
  httpclient::Response Get(const std::string& path, const std::string& method = "GET") {
    auto req = httpclient::NewRequest(base::Context::Background(), method,
                                      "http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto resp = http_.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }

  // Declared before the server so that it is destroyed after it: members go in reverse order, and
  // the server reads this registry while it runs.
  Registry registry_{"0.0.0-test"};
  std::unique_ptr<Server> server_;
  httpclient::Client http_{{.Timeout = 5s}};
};

TEST_F(MetricsServerTest, ServesMetricsHealthAndReadiness) {
  auto metrics = Get("/metrics");
  EXPECT_EQ(metrics.StatusCode, 200);
  EXPECT_EQ(httpclient::HeaderValue(metrics.Header, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(httpclient::HeaderValue(metrics.Header, "Cache-Control"), "no-store");
  // The process's own figures move between two looks; the node's do not.
  const auto own = [](const std::string& t) { return t.substr(0, t.find("# HELP process_")); };
  EXPECT_EQ(own(metrics.Body), own(registry_.Exposition()));
  EXPECT_NE(metrics.Body.find("\nprocess_open_fds "), std::string::npos) << metrics.Body;

  // Ready: registered with at least one model advertised.
  struct Case {
    const char* path;
    const char* method;
    bool registered;
    size_t models;
    int status;
    const char* body;
  };
  // The rows also fix the order of the checks: PUT on an unknown path gives 405, not 404, so the
  // method is judged before the path. A query string does not change the route, and HEAD keeps the
  // status of GET but has no body.
  for (const Case& c : {
           Case{"/healthz", "GET", false, 0, 200, "ok\n"},
           Case{"/readyz", "GET", false, 0, 503, "not ready\n"},
           Case{"/readyz", "GET", false, 2, 503, "not ready\n"},
           Case{"/readyz", "GET", true, 0, 503, "not ready\n"},
           Case{"/readyz", "GET", true, 1, 200, "ready\n"},
           Case{"/readyz", "GET", true, 5, 200, "ready\n"},
           Case{"/readyz?probe=1", "GET", false, 1, 503, "not ready\n"},
           Case{"/", "GET", false, 0, 404, "not found\n"},
           Case{"/metrics/extra", "GET", false, 0, 404, "not found\n"},
           Case{"/metrics", "POST", false, 0, 405, "method not allowed\n"},
           Case{"/healthz", "DELETE", false, 0, 405, "method not allowed\n"},
           Case{"/nowhere", "PUT", false, 0, 405, "method not allowed\n"},
           Case{"/healthz", "HEAD", false, 0, 200, ""},
           Case{"/readyz", "HEAD", true, 0, 503, ""},
       }) {
    // Both values are set for each row, so no row depends on the one before it.
    registry_.SetRegistered(c.registered);
    registry_.SetAdvertisedModels(c.models);
    auto resp = Get(c.path, c.method);
    EXPECT_EQ(resp.StatusCode, c.status) << c.method << " " << c.path << " registered "
                                         << c.registered << ", " << c.models << " models";
    EXPECT_EQ(resp.Body, c.body) << c.method << " " << c.path;
    EXPECT_EQ(httpclient::HeaderValue(resp.Header, "Content-Type"), "text/plain")
        << c.method << " " << c.path;
    EXPECT_EQ(httpclient::HeaderValue(resp.Header, "Cache-Control"), "no-store")
        << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(httpclient::HeaderValue(resp.Header, "Allow"), "GET, HEAD") << c.path;
    }
  }
}

// What httplib answers for a request it will not serve: each request head
// line is bounded, a body is never read, and a connection carries one
// answer only.
TEST_F(MetricsServerTest, OversizedAndMalformedRequestsAreRefused) {
  const std::string longLine(9000, 'a');  // over httplib's 8192 bytes a line
  struct Case {
    std::string name;
    std::string request;
    std::string statusLine;
  };
  // The last row announces 100000 bytes but sends 9000. A server that waited for the body would
  // not answer until its read timed out; this one must refuse by method straight from the head.
  for (const Case& c : {
           Case{"long request line", "GET /" + longLine + " HTTP/1.1\r\n\r\n",
                "HTTP/1.1 414 URI Too Long\r\n"},
           Case{"long header line", "GET /metrics HTTP/1.1\r\nX-Long: " + longLine + "\r\n\r\n",
                "HTTP/1.1 400 Bad Request\r\n"},
           Case{"unknown method", "BREW /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"no HTTP version", "GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"not HTTP", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
           Case{"body, not read",
                "POST /metrics HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + longLine,
                "HTTP/1.1 405 Method Not Allowed\r\n"},
       }) {
    const RawAnswer answer = RawExchange(server_->Port(), c.request);
    EXPECT_TRUE(answer.bytes.starts_with(c.statusLine)) << c.name << ":\n" << answer.bytes;
    // The close has to arrive within RawExchange's default limit of 5 s.
    EXPECT_TRUE(answer.closed) << c.name;
  }

  // Two requests at once on one connection: the first is answered and the
  // connection closed.
  const RawAnswer two =
      RawExchange(server_->Port(), "GET /healthz HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(two.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << two.bytes;
  // The bytes must end with the short health body. Had the second request been served too, the
  // metrics text would follow it.
  EXPECT_TRUE(two.bytes.ends_with("\r\n\r\nok\n")) << two.bytes;
  EXPECT_EQ(RawHeader(two.bytes, "Connection"), "close");
  EXPECT_TRUE(two.closed);
}

// A client that stops sending is answered 400 and dropped after
// kReadTimeout, and meanwhile the other thread answers everyone else.
TEST_F(MetricsServerTest, AStalledClientIsCutOffWithoutHoldingUpOthers) {
  RawAnswer stalled;
  // The request lacks the blank line that ends the head, so the server keeps waiting for more. The
  // thread writes `stalled`, which may be read only after the join below.
  std::thread client(
      [&] { stalled = RawExchange(server_->Port(), "GET /healthz HTTP/1.1\r\nHost: x\r\n"); });
  std::this_thread::sleep_for(200ms);  // the stalled client holds one thread by now
  const auto start = Clock::now();
  EXPECT_EQ(Get("/healthz").StatusCode, 200);
  // If requests were served one after another, this one would wait for nearly the whole
  // kReadTimeout, so half of it separates the two cases clearly.
  EXPECT_LT(Clock::now() - start, kReadTimeout / 2);
  client.join();
  EXPECT_TRUE(stalled.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << stalled.bytes;
  EXPECT_TRUE(stalled.closed);
  // The lower bound shows that the server really waited, with 100 ms of slack for clocks that do
  // not start at the same instant. RawExchange's limit must stay above kReadTimeout, or it would
  // give up first and `closed` would be false.
  EXPECT_GE(stalled.took, kReadTimeout - 100ms);
  EXPECT_LT(stalled.took, kReadTimeout + 1500ms);
}

TEST(MetricsServerStartTest, BadAddressesAndABusyPortAreRefused) {
  Registry r("x");
  // Covers a missing, empty, non-numeric, negative and too large port (65535 is the highest),
  // digits followed by a letter, which a lenient number parser would accept as 80, and an address
  // part above 255.
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:notaport", "127.0.0.1:65536", "127.0.0.1:-1",
                          "127.0.0.1:80x", "256.1.1.1:1", "host:"}) {
    EXPECT_FALSE(Server::Start(bad, r).has_value()) << bad;
  }
  auto first = Server::Start("127.0.0.1:0", r);
  ASSERT_TRUE(first.has_value());
  // `first` is still alive and holds the port, so this start has to fail at listening and not at
  // parsing the address.
  auto second = Server::Start("127.0.0.1:" + std::to_string((*first)->Port()), r);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("cannot listen"), std::string::npos);
}

// The server may be destroyed right after it started; the port is free then.
TEST(MetricsServerStartTest, StopsRightAfterStartAndFreesThePort) {
  Registry r("x");
  int port = 0;
  for (int i = 0; i < 20; ++i) {
    // The first round asks for any free port and the other 19 ask for that same one. `started` is
    // destroyed at the end of each round, so the next start succeeds only if the destructor has
    // released the port.
    auto started = Server::Start("127.0.0.1:" + std::to_string(port), r);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    port = (*started)->Port();
  }
  // The last server is gone by now, so nothing may accept a connection on the port.
  EXPECT_FALSE(RawExchange(port, "GET /healthz HTTP/1.1\r\n\r\n", 1s).connected);
}

// Checked by the Prometheus project's own tools (scripts/install-deps installs
// them): promtool's linter and the Python client's parser, Debian's python3
// (the one its package serves).
TEST(MetricsToolsTest, PromtoolAndThePythonParserAcceptTheExposition) {
  Registry r("0.9.0");
  r.TaskStarted();
  // 1.5 s lies between the 0.1 and 2.5 bounds, which the Python script checks as 0 and 1.
  r.TaskFinished("embedding", "vllm", Outcome::kFailed, 1.5);
  r.BackendError("vllm");
  r.ResultChunk(5);
  r.SetBackendUp("vllm", false);
  r.GeneratedTokens("vllm", 17);
  r.SetAdvertisedModels(2);
  r.WatchFirstChunk("t", "vllm", std::chrono::steady_clock::now() - 1s);
  r.FirstChunkSent("t");
  // The process id keeps test runs at the same time from writing to the same file.
  const std::string path =
      ::testing::TempDir() + "/vantor-metrics-" + std::to_string(::getpid()) + ".txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the tools open the file.
  std::ofstream(path) << r.Exposition();

  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0)
      << "promtool is missing: run scripts/install-deps";
  // Error output is merged into the pipe, so findings are caught on whichever stream they are
  // printed.
  const std::string lint = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(lint.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end first, so the tool cannot block on a full pipe while pclose
  // waits for it.
  EXPECT_EQ(pclose(p), 0) << out;
  // Asks for silence as well as a zero exit status, so a mere remark from the linter also fails
  // the test.
  EXPECT_EQ(out, "") << "promtool's findings";

  // The script indexes samples by name and sorted label pairs, so the order of labels in the text
  // does not matter. It sits in single quotes for the shell and therefore uses double quotes
  // inside. The parser names a counter family without its "_total" suffix, while the samples keep
  // it, hence "process_cpu_seconds" for the type check.
  const std::string parse =
      "/usr/bin/python3 -c 'import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families as f\n"
      "fams = {m.name: m for m in f(open(sys.argv[1]).read())}\n"
      "s = {(x.name, tuple(sorted(x.labels.items()))): x.value for m in fams.values() "
      "for x in m.samples}\n"
      "assert s[(\"vantor_tasks_total\", ((\"backend\", \"vllm\"), (\"outcome\", \"failed\"), "
      "(\"task_type\", \"embedding\")))] == 1\n"
      "assert s[(\"vantor_backend_errors_total\", ((\"backend\", \"vllm\"),))] == 1\n"
      "assert s[(\"vantor_result_chunk_bytes_total\", ())] == 5\n"
      "assert s[(\"vantor_task_duration_seconds_bucket\", ((\"backend\", \"vllm\"), "
      "(\"le\", \"2.5\"), (\"task_type\", \"embedding\")))] == 1\n"
      "assert s[(\"vantor_task_duration_seconds_bucket\", ((\"backend\", \"vllm\"), "
      "(\"le\", \"0.1\"), (\"task_type\", \"embedding\")))] == 0\n"
      "assert fams[\"vantor_task_duration_seconds\"].type == \"histogram\"\n"
      "assert s[(\"vantor_backend_up\", ((\"backend\", \"vllm\"),))] == 0\n"
      "assert s[(\"vantor_generated_tokens_total\", ((\"backend\", \"vllm\"),))] == 17\n"
      "assert s[(\"vantor_advertised_models\", ())] == 2\n"
      "assert s[(\"vantor_time_to_first_chunk_seconds_bucket\", ((\"backend\", \"vllm\"), "
      "(\"le\", \"2.5\")))] == 1\n"
      "assert s[(\"process_cpu_seconds_total\", ())] >= 0\n"
      "assert s[(\"process_open_fds\", ())] >= 3\n"
      "assert fams[\"process_cpu_seconds\"].type == \"counter\"\n"
      "' " +
      path;
  // A parse error or a failed assert ends Python with a non-zero status, which system() passes on.
  EXPECT_EQ(std::system(parse.c_str()), 0);
}

}  // namespace
}  // namespace vantor::metrics
