/*
 * Checks how an engine client is chosen and connected: a stream address gives a started persistent
 * client, a URL alone gives the REST client, and neither gives an error. The connection tests let
 * ConnectEngineClient run against a fake engine, a port that refuses or a port that stays silent,
 * and read the outcome from the returned client or error and from the captured log. Expected waits
 * and texts depend on the short timings in FastSettings, so the two have to be changed together. A
 * table test covers how consumer names are cleaned up.
 */
#include "asyncworker/engine_connect.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>

#include "asyncworker/consumer.h"
#include "base/log.h"
#include "base/uuid.h"
#include "support/fake_engine.h"
#include "support/fake_rest_engine.h"
#include "taskengineclient/client.h"
#include "taskengineclient/network_errors.h"
#include "taskengineclient/persistent_client.h"

namespace vantor::asyncworker {
namespace {

using namespace std::chrono_literals;
using taskengineclient::PersistentGRPCClient;

// The waits between attempts double from 10 ms up to the cap of 50 ms, and
// RefusingEngineIsTriedFiveTimes spells out the resulting sequence.
EngineConnectSettings FastSettings() {
  EngineConnectSettings s;
  s.retryBase = 10ms;
  s.retryCap = 50ms;
  taskengineclient::PersistentClientTimings t;
  t.startRetryBase = 1ms;
  t.connectWait = 300ms;
  s.clientOptions = {taskengineclient::WithTimings(t)};
  return s;
}

// A TCP port on 127.0.0.1 that takes connections but never speaks: the
// engine's stream can neither open nor be refused.
class SilentListener {
 public:
  // Listens but does not accept. The system completes the TCP handshake for connections in the
  // backlog, so a client sees an open connection on which nothing arrives.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is still zero, so bind lets the system choose a free one, and getsockname
    // then reads it back for Address(). The calls run in this order because || stops at the first
    // failure.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Characters outside the permitted set become "-" one by one, then leading "-" and "_" go, and the
// length ends at 55. So "ünïcode" turns into "-n-code" and then "n-code", while "*****" has
// nothing left and becomes "client". A trailing "-" stays. Some literals are split because a hex
// escape would otherwise swallow the letter b after it.
TEST(NormalizeConsumerNameTest, Cases) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "default"},
      {"My Worker #1", "My-Worker--1"},
      {"__gpu_box", "gpu_box"},
      {"*****", "client"},
      {"box-", "box-"},
      {std::string(80, 'a'), std::string(55, 'a')},
      {"ünïcode", "n-code"},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte is one character
      {"x\xe2\x82\xac"
       "y",
       "x-y"},  // a three-byte character is one "-"
      {"-_-", "client"},
      {std::string(54, 'b') + "é", std::string(54, 'b') + "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeConsumerName(c.in), c.want) << c.in;
}

TEST(EngineConnectTest, NeitherAddressIsAnError) {
  auto client = ConnectEngineClient("", "", "token");
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(),
            "either TASK_ENGINE_GRPC_ADDR or TASK_ENGINE_URL must be set");
}

// The cast shows which kind of client came back, and the empty request list shows that making it
// sends nothing. A REST client has no stream identity, so its client ID is the empty string.
TEST(EngineConnectTest, URLOnlyGivesTheRESTClientWithoutTraffic) {
  base::LogCapture logs;
  vantor::testing::FakeRestEngine rest;
  bool hookCalled = false;
  auto client =
      ConnectEngineClient("", rest.BaseURL(), "token", [&](int32_t) { hookCalled = true; });
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<taskengineclient::Client>(*client), nullptr);
  EXPECT_TRUE(logs.Contains("Using HTTP client for Task Engine: " + rest.BaseURL()));
  EXPECT_TRUE(rest.Requests().empty());
  EXPECT_EQ(ClientIDFromPersistentEngine(*client), "");
  EXPECT_FALSE(hookCalled);
}

// Both addresses are given here, and the stream address wins.
TEST(EngineConnectTest, StreamClientIsStartedAndCarriesTheHook) {
  base::LogCapture logs;
  vantor::testing::FakeEngine engine;
  engine.Start();
  engine.SetHeartbeatOverride(7);
  // A promise takes one value, so the test sends a single heartbeat and expects a single answer.
  std::promise<int32_t> override;
  auto client = ConnectEngineClient(
      engine.Address(), "http://unused.invalid", "token", [&](int32_t n) { override.set_value(n); },
      FastSettings());
  ASSERT_TRUE(client.has_value()) << client.error().Message();
  auto persistent = std::dynamic_pointer_cast<PersistentGRPCClient>(*client);
  ASSERT_NE(persistent, nullptr);
  EXPECT_TRUE(logs.Contains("Using persistent gRPC client for Task Engine: " + engine.Address() +
                            " (NAT-friendly)"));

  const std::string id = ClientIDFromPersistentEngine(*client);
  // 32 hexadecimal digits and four hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(base::ParseUUID(id), persistent->GetClientID());
  EXPECT_EQ(id, base::ToString(persistent->GetClientID()));  // lower-case canonical form

  ASSERT_TRUE((*client)->Heartbeat().has_value());  // the stream is open
  auto answered = override.get_future();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(answered.get(), 7);
  (*client)->Close();
}

TEST(EngineConnectTest, RefusingEngineIsTriedFiveTimes) {
  base::LogCapture logs;
  vantor::testing::FakeEngine engine;
  engine.Start();
  // Starting first and stopping again yields a real address on which nobody listens any more.
  engine.Stop();  // the port now refuses connections
  auto client = ConnectEngineClient(engine.Address(), "", "token", nullptr, FastSettings());
  ASSERT_FALSE(client.has_value());
  const std::string text = client.error().Message();
  // Searching backwards from position 0 is a test for a prefix; the detail that follows the status
  // code is left open.
  EXPECT_EQ(
      text.rfind(
          "failed to start persistent stream after 5 attempts (task engine may not be ready): "
          "failed to create client stream: rpc error: code = Unavailable",
          0),
      0u)
      << text;
  // Doubling gives 10, 20, 40 and then 80, which the cap cuts to 50. Five attempts have four waits
  // between them, so the last attempt logs no such line.
  const char* waits[] = {"10ms", "20ms", "40ms", "50ms"};
  for (int k = 1; k <= 4; ++k) {
    const std::string line = "Task engine not ready yet (attempt " + std::to_string(k) + "/5): ";
    ASSERT_EQ(logs.Count(line), 1u) << line;
    for (const auto& l : logs.Lines()) {
      if (l.rfind(line, 0) == 0) {
        EXPECT_TRUE(l.ends_with(std::string(", retrying in ") + waits[k - 1] + "...")) << l;
      }
    }
  }
  EXPECT_EQ(logs.Count("(attempt 5/5)"), 0u);
}

// An engine that takes the connection but never answers is not ready yet:
// each wait for it ends as "unavailable" and is tried again like a refusal.
TEST(EngineConnectTest, SilentEngineIsTriedLikeOneThatIsNotReady) {
  base::LogCapture logs;
  SilentListener silent;
  EngineConnectSettings settings = FastSettings();
  taskengineclient::PersistentClientTimings t;
  t.startRetryBase = 1ms;
  // This value reappears as "within 100ms" in the expected error. The options set below replace
  // those from FastSettings, so the start retry base has to be given again.
  t.connectWait = 100ms;
  settings.clientOptions = {taskengineclient::WithTimings(t)};
  auto client = ConnectEngineClient(silent.Address(), "", "token", nullptr, settings);
  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().Message(),
            "failed to start persistent stream after 5 attempts (task engine may not be ready): "
            "failed to create client stream: rpc error: code = Unavailable desc = no answer from "
            "the task engine within 100ms");
  EXPECT_EQ(logs.Count("Task engine not ready yet (attempt 4/5)"), 1u);
  EXPECT_TRUE(taskengineclient::isWorkerCreateRetryable(client.error().Message()));
}

}  // namespace
}  // namespace vantor::asyncworker
