// The real node binary against a back-end that fails in ways a careless
// client takes for success: a pull whose report ends in an error or not at
// all, an error report inside an answer, a streamed answer without a single
// answer line, a model list that never comes. And against an environment
// that would send local traffic through a proxy or print a password.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/loopback_server.h"
#include "support/node_process.h"
#include "support/refused_port.h"
#include "support/wire_task.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::FakeOllama;
using testing::NodeProcess;
using testing::WireTask;
using testing::WireTaskSpec;

// Bound for what happens promptly.

constexpr const char* kStreamedChat =
    R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

// Runs `fn` when the scope is left.
struct OnExit {
  std::function<void()> fn;
  ~OnExit() { fn(); }
};

class BackendFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ollama_.AddModel("m1");
    engine_.Start();
  }

  // Starts the node against the fakes, with `extra` added to (or replacing)
  // the environment, and waits for its first heartbeat.
  void StartNode(const NodeProcess::Env& extra = {}) {
    NodeProcess::Env env{{"AUTH_TOKEN", "e2e-token"},
                         {"TASK_ENGINE_GRPC_ADDR", engine_.Address()},
                         {"OLLAMA_URL", ollama_.BaseURL()},
                         {"PARALLEL_WORKERS", "2"}};
    for (const auto& [k, v] : extra) env[k] = v;
    auto started = NodeProcess::Start(VANTOR_NODE_BINARY, env);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    node_ = std::move(*started);
    ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kHeartbeat, 1, kFaultWait));
  }

  void Push(const std::string& id, const std::string& requestData = testing::kHelloChat,
            const std::string& model = "m1", const std::string& type = "chat_completion") {
    WireTaskSpec spec;
    spec.type = type;
    spec.model = model;
    spec.requestData = requestData;
    ASSERT_TRUE(engine_.PushTask(WireTask(id, spec))) << id;
  }

  // The error message of the first result submitted for `id`.
  std::string ErrorOf(const std::string& id) {
    auto r = engine_.WaitForResult(id, kFaultWait);
    if (!r) return "<no result>";
    return r->has_error_msg() ? r->error_msg() : "<no error: " + r->result_data() + ">";
  }

  FakeEngine engine_;
  FakeOllama ollama_;
  std::unique_ptr<NodeProcess> node_;
};

// A real Ollama stops a pull whose client went away: the node reads the report
// to its end, and only its final success counts.
TEST_F(BackendFaultsTest, APullCountsOnlyWhenItsReportEndsInSuccess) {
  StartNode();
  // The report ends in an error: the model never arrives.
  ollama_.SetRawAnswer("/api/pull", 200,
                       {"{\"status\":\"pulling manifest\"}\n",
                        "{\"error\":\"pull model manifest: file does not exist\"}\n"});
  Push("pull-error", testing::kHelloChat, "absent");
  EXPECT_EQ(ErrorOf("pull-error"),
            "failed to ensure model: failed to pull model: pull model manifest: file does not "
            "exist");

  // The report stops before success.
  ollama_.SetRawAnswer("/api/pull", 200, {"{\"status\":\"pulling manifest\"}\n"});
  Push("pull-cut", testing::kHelloChat, "never");
  EXPECT_EQ(ErrorOf("pull-cut"),
            "failed to ensure model: failed to pull model: pull ended without success (last "
            "status: \"pulling manifest\")");
  for (const auto& r : ollama_.Requests()) {
    EXPECT_NE(r.Path, "/api/chat") << "a chat was tried on a model that was never pulled";
  }
}

// An {"error": ...} line inside a 200 answer fails the task with its text,
// streamed or not; chunks sent before it stay sent.
TEST_F(BackendFaultsTest, AnErrorReportInsideAnAnswerFailsTheTask) {
  StartNode();
  ollama_.SetRawAnswer("/api/chat", 200,
                       {"{\"message\":{\"role\":\"assistant\",\"content\":\"Hal\"}}\n",
                        "{\"error\":\"llama runner process has terminated\"}\n"});
  Push("chat-once");
  EXPECT_EQ(ErrorOf("chat-once"), "ollama chat failed: llama runner process has terminated");

  // The error line is held back until the chunk before it has gone out.
  ollama_.GateLines(true);
  Push("chat-stream", kStreamedChat);
  EXPECT_TRUE(engine_.WaitForChunk("chat-stream", "Hal", kFaultWait));
  ollama_.Advance();
  EXPECT_EQ(ErrorOf("chat-stream"),
            "ollama chat streaming failed: llama runner process has terminated");

  ollama_.SetRawAnswer("/api/generate", 200,
                       {"{\"response\":\"Hal\"}\n", "{\"error\":\"out of memory\"}\n"});
  Push("generate-stream", R"({"prompt":"hi","stream":true})", "m1", "completion");
  EXPECT_TRUE(engine_.WaitForChunk("generate-stream", "Hal", kFaultWait));
  ollama_.Advance();
  EXPECT_EQ(ErrorOf("generate-stream"), "ollama generate streaming failed: out of memory");
  ollama_.GateLines(false);
  Push("generate-once", R"({"prompt":"hi"})", "m1", "completion");
  EXPECT_EQ(ErrorOf("generate-once"), "ollama generate failed: out of memory");
}

// A streamed answer of which not one line is an answer (a proxy's error page,
// an empty body) is a failure, not an empty success.
TEST_F(BackendFaultsTest, AStreamWithoutAnyAnswerLineIsAFailure) {
  StartNode();
  ollama_.SetRawAnswer("/api/chat", 200, {"<html>502 Bad Gateway</html>\n"});
  Push("html", kStreamedChat);
  EXPECT_EQ(ErrorOf("html"),
            "ollama chat streaming failed: answer ended without any answer line (first line: "
            "<html>502 Bad Gateway</html>)");
  ollama_.SetRawAnswer("/api/generate", 200, {""});
  Push("empty", R"({"prompt":"hi","stream":true})", "m1", "completion");
  EXPECT_EQ(ErrorOf("empty"),
            "ollama generate streaming failed: answer ended without any answer line");
}

// An Ollama that accepts the model-list request and never answers it holds
// the start-up no longer than the list bound, OLLAMA_TIMEOUT being unset.
TEST_F(BackendFaultsTest, AHungModelListDoesNotHoldTheStartUpForEver) {
  testing::Signal release;  // outlives the server, whose handlers wait on it
  testing::LoopbackServer hung;
  hung.svr.Get("/api/tags", [&](const httplib::Request&, httplib::Response& res) {
    release.Wait(std::chrono::minutes(3));
    res.set_content("{\"models\":[]}", "application/json");
  });
  hung.Start();
  OnExit releasing{[&] { release.Release(); }};
  // The bound is 30 s; the first heartbeat follows registration.
  StartNode({{"OLLAMA_URL", hung.URL("")}});
  EXPECT_TRUE(
      node_->WaitForLine("Warning: failed to list Ollama models: failed to list models: Get \"" +
                             hung.URL("/api/tags") + "\": context deadline exceeded",
                         kFaultWait));
}

// Proxies from the environment are for the outside: the node's traffic to a
// back-end on this machine never goes through one.
TEST_F(BackendFaultsTest, ALoopbackBackEndIsNeverReachedThroughAProxy) {
  testing::LoopbackServer proxy;
  std::atomic<int> hits{0};
  proxy.svr.set_pre_routing_handler([&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.status = 502;
    return httplib::Server::HandlerResponse::Handled;
  });
  proxy.Start();
  const std::string proxyURL = proxy.URL("");
  StartNode({{"http_proxy", proxyURL},
             {"HTTPS_PROXY", proxyURL},
             {"ALL_PROXY", proxyURL},
             // The engine's gRPC channel reads this one; it is not the subject here.
             {"no_grpc_proxy", "127.0.0.1"}});
  Push("through", kStreamedChat);
  EXPECT_TRUE(engine_.WaitForChunk("through", "Echo: hi", kFaultWait));
  auto r = engine_.WaitForResult("through", kFaultWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_error_msg()) << r->error_msg();
  Push("embed", R"({"input":"x"})", "m1", "embedding");
  ASSERT_TRUE(engine_.WaitForResult("embed", kFaultWait).has_value());
  EXPECT_EQ(hits.load(), 0) << "the node's Ollama traffic went through the proxy";
  EXPECT_FALSE(ollama_.Requests().empty());
}

// A password in a back-end URL never reaches the log: not in the
// configuration lines, not in the start-up lines, not in error texts.
TEST_F(BackendFaultsTest, PasswordsInBackEndURLsNeverReachTheLog) {
  const std::string sentinel = "Pw0rdSentinel";
  const std::string base = ollama_.BaseURL();  // http://127.0.0.1:<port>
  const std::string withPassword = "http://ops:" + sentinel + "@" + base.substr(7);
  const testing::RefusedPort port;
  ASSERT_TRUE(port.ok());
  const std::string refused = "http://ops:" + sentinel + "@" + port.HostPort();
  StartNode({{"OLLAMA_URL", withPassword},
             {"VLLM_URL", refused + "/v1"},
             {"VLLM_MODELS", "vm"},
             {"ZELVO_URL", refused},
             {"ZELVO_MODELS", "zm"}});
  Push("ollama", kStreamedChat);
  EXPECT_TRUE(engine_.WaitForChunk("ollama", "Echo: hi", kFaultWait));
  Push("vllm", testing::kHelloChat, "vm");
  const std::string vllmError = ErrorOf("vllm");
  EXPECT_NE(vllmError.find("ops:***@"), std::string::npos) << vllmError;
  Push("zelvo", testing::kHelloChat, "zm");
  ErrorOf("zelvo");
  ASSERT_TRUE(node_->WaitForLine("ZELVO_URL=", kFaultWait));
  for (const auto& line : node_->Lines()) {
    EXPECT_EQ(line.find(sentinel), std::string::npos) << line;
  }
  for (const auto& m : engine_.Messages()) {
    EXPECT_EQ(m.message.DebugString().find(sentinel), std::string::npos);
  }
}

// Resident memory of a process, from /proc/<pid>/status: the current figure
// and the peak since it started, in bytes.
struct Memory {
  int64_t rss = 0;
  int64_t peak = 0;
};

Memory MemoryOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  std::string line;
  while (std::getline(status, line)) {
    const auto kB = [&] { return std::stoll(line.substr(line.find(':') + 1)) * 1024; };
    if (line.starts_with("VmRSS:")) m.rss = kB();
    if (line.starts_with("VmHWM:")) m.peak = kB();
  }
  return m;
}

// A task of 64 MB is not copied over and over on its way to Ollama (it was
// held seven times at the peak), and its memory is given back when it ends.
// What remains at the peak is mostly reading the request: the wire message
// and the JSON parser's own copies of a long string.
TEST_F(BackendFaultsTest, ALargeRequestIsNotCopiedOverAndOverAndIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the node's memory is the sanitizer's (shadow memory,
  // freed blocks held in quarantine): its figures say nothing of the node's
  // own copies. The normal build measures them.
  GTEST_SKIP() << "memory figures are measured in the build without sanitizers";
#endif
  constexpr int64_t kSize = 64 << 20;
  ollama_.SetReply("m1", {.Content = {"ok"}});
  StartNode();
  Push("warm-up");
  ASSERT_TRUE(engine_.WaitForResult("warm-up", kFaultWait).has_value());
  const Memory before = MemoryOf(node_->Pid());

  const std::string big =
      R"({"messages":[{"role":"user","content":")" + std::string(kSize, 'a') + R"("}]})";
  Push("big", big);
  auto r = engine_.WaitForResult("big", kFaultWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_error_msg()) << r->error_msg();
  // Ollama got the whole text.
  bool sent = false;
  for (const auto& q : ollama_.Requests()) {
    sent = sent || (q.Path == "/api/chat" && q.Body.size() > static_cast<size_t>(kSize));
  }
  EXPECT_TRUE(sent);
  // The task has left the node's tables once the next one is answered.
  Push("after");
  ASSERT_TRUE(engine_.WaitForResult("after", kFaultWait).has_value());
  const Memory after = MemoryOf(node_->Pid());

  const int64_t peakGrowth = after.peak - before.rss;
  const int64_t kept = after.rss - before.rss;
  fmt::print("request {} MB: RSS before {} MB, peak {} MB (+{} MB, {:.2f}x), after {} MB\n",
             static_cast<long long>(kSize >> 20), static_cast<long long>(before.rss >> 20),
             static_cast<long long>(after.peak >> 20), static_cast<long long>(peakGrowth >> 20),
             static_cast<double>(peakGrowth) / kSize, static_cast<long long>(after.rss >> 20));
  EXPECT_LE(peakGrowth, 3 * kSize) << "more than three copies of the request at once";
  EXPECT_LE(kept, kSize / 4) << "the task's memory was not given back";
}

}  // namespace
}  // namespace vantor::e2e
