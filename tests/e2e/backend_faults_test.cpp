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
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/scope_exit.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/loopback_server.h"
#include "support/node_process.h"
#include "support/refused_port.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;

constexpr const char* kStreamedChat =
    R"({"messages":[{"role":"user","content":"hi"}],"stream":true})";

class BackendFaultsTest : public OllamaNodeFixture {
 protected:
  // Each test starts the node with StartNode, perhaps with variables of its
  // own; the start waits for the first heartbeat.
  BackendFaultsTest()
      : OllamaNodeFixture({"m1"}, {.startedBy = {ClientMessage::kHeartbeat}, .wait = kFaultWait}) {
    env_["PARALLEL_WORKERS"] = "2";
    // Every line written: no secret may be in any of them.
    env_["LOG_LEVEL"] = "debug";
  }
};

// A real Ollama stops a pull whose client went away: the node reads the report
// to its end, and only its final success counts.
TEST_F(BackendFaultsTest, APullCountsOnlyWhenItsReportEndsInSuccess) {
  StartNode();
  // The report ends in an error: the model never arrives.
  ollama_.SetRawAnswer("/api/pull", 200,
                       {"{\"status\":\"pulling manifest\"}\n",
                        "{\"error\":\"pull model manifest: file does not exist\"}\n"});
  Push("pull-error", {.model = "absent"});
  EXPECT_EQ(ErrorOf("pull-error"),
            "failed to ensure model: failed to pull model: pull model manifest: file does not "
            "exist");

  // The report stops before success.
  ollama_.SetRawAnswer("/api/pull", 200, {"{\"status\":\"pulling manifest\"}\n"});
  Push("pull-cut", {.model = "never"});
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
  Push("chat-stream", {.requestData = kStreamedChat});
  EXPECT_TRUE(engine_.WaitForChunk("chat-stream", "Hal", kFaultWait));
  ollama_.Advance();
  EXPECT_EQ(ErrorOf("chat-stream"),
            "ollama chat streaming failed: llama runner process has terminated");

  ollama_.SetRawAnswer("/api/generate", 200,
                       {"{\"response\":\"Hal\"}\n", "{\"error\":\"out of memory\"}\n"});
  Push("generate-stream",
       {.type = "completion", .requestData = R"({"prompt":"hi","stream":true})"});
  EXPECT_TRUE(engine_.WaitForChunk("generate-stream", "Hal", kFaultWait));
  ollama_.Advance();
  EXPECT_EQ(ErrorOf("generate-stream"), "ollama generate streaming failed: out of memory");
  ollama_.GateLines(false);
  Push("generate-once", {.type = "completion", .requestData = R"({"prompt":"hi"})"});
  EXPECT_EQ(ErrorOf("generate-once"), "ollama generate failed: out of memory");
}

// A streamed answer of which not one line is an answer (a proxy's error page,
// an empty body) is a failure, not an empty success.
TEST_F(BackendFaultsTest, AStreamWithoutAnyAnswerLineIsAFailure) {
  StartNode();
  ollama_.SetRawAnswer("/api/chat", 200, {"<html>502 Bad Gateway</html>\n"});
  Push("html", {.requestData = kStreamedChat});
  EXPECT_EQ(ErrorOf("html"),
            "ollama chat streaming failed: answer ended without any answer line (first line: "
            "<html>502 Bad Gateway</html>)");
  ollama_.SetRawAnswer("/api/generate", 200, {""});
  Push("empty", {.type = "completion", .requestData = R"({"prompt":"hi","stream":true})"});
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
  const base::ScopeExit releasing([&] { release.Release(); });
  // The bound (30 s unless set) ends the listing; the first heartbeat
  // follows registration.
  const auto start = base::Clock::now();
  StartNode({{"OLLAMA_URL", hung.URL("")}, {"OLLAMA_LIST_TIMEOUT", "2s"}});
  EXPECT_TRUE(
      node_->WaitForLine("Warning: failed to list Ollama models: failed to list models: Get \"" +
                             hung.URL("/api/tags") + "\": context deadline exceeded",
                         kFaultWait));
  EXPECT_LT(base::Clock::now() - start, 20s)
      << "the built-in 30 s ended the listing, not the setting";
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
  Push("through", {.requestData = kStreamedChat});
  EXPECT_TRUE(engine_.WaitForChunk("through", "Echo: hi", kFaultWait));
  auto r = engine_.WaitForResult("through", kFaultWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_error_msg()) << r->error_msg();
  Push("embed", {.type = "embedding", .requestData = R"({"input":"x"})"});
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
  Push("ollama", {.requestData = kStreamedChat});
  EXPECT_TRUE(engine_.WaitForChunk("ollama", "Echo: hi", kFaultWait));
  Push("vllm", {.model = "vm"});
  const std::string vllmError = ErrorOf("vllm");
  EXPECT_NE(vllmError.find("ops:***@"), std::string::npos) << vllmError;
  Push("zelvo", {.model = "zm"});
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

// Sets the process's peak resident size back to its present size, so that
// the next peak read is the next task's.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// A task of 64 MB, of each type that carries a long text, is not copied over
// and over on its way to Ollama (a chat was held seven times at the peak, a
// completion and an embedding four and a half), and its memory is given back
// when it ends. What remains at the peak is mostly reading the request: the
// wire message and the JSON parser's own copies of a long string.
TEST_F(BackendFaultsTest, ALargeRequestIsNotCopiedOverAndOverAndIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Under a sanitizer the node's memory is the sanitizer's (shadow memory,
  // freed blocks held in quarantine): its figures say nothing of the node's
  // own copies. The normal build measures them.
  GTEST_SKIP() << "memory figures are measured in the build without sanitizers";
#endif
  constexpr int64_t kSize = 64 << 20;
  const std::string text(kSize, 'a');
  struct Case {
    std::string type, requestData, path;
  };
  const std::vector<Case> cases = {
      {"completion", R"({"prompt":")" + text + R"("})", "/api/generate"},
      {"chat_completion", R"({"messages":[{"role":"user","content":")" + text + R"("}]})",
       "/api/chat"},
      {"embedding", R"({"input":")" + text + R"("})", "/api/embed"},
  };
  ollama_.SetReply("m1", {.Content = {"ok"}});
  StartNode();
  Push("warm-up");
  ASSERT_TRUE(engine_.WaitForResult("warm-up", kFaultWait).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ResetPeak(node_->Pid());
    const Memory before = MemoryOf(node_->Pid());
    ASSERT_LE(before.peak, before.rss + (8 << 20)) << "the peak was not reset";
    Push("big-" + c.type, {.type = c.type, .requestData = c.requestData});
    auto r = engine_.WaitForResult("big-" + c.type, kFaultWait);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_error_msg()) << r->error_msg();
    // Ollama got the whole text.
    bool sent = false;
    for (const auto& q : ollama_.Requests()) {
      sent = sent || (q.Path == c.path && q.Body.size() > static_cast<size_t>(kSize));
    }
    EXPECT_TRUE(sent) << c.path;
    // The task has left the node's tables once the next one is answered.
    Push("after-" + c.type);
    ASSERT_TRUE(engine_.WaitForResult("after-" + c.type, kFaultWait).has_value());
    const Memory after = MemoryOf(node_->Pid());

    const int64_t peakGrowth = after.peak - before.rss;
    const int64_t kept = after.rss - before.rss;
    fmt::print("{} request {} MB: RSS before {} MB, peak {} MB (+{} MB, {:.2f}x), after {} MB\n",
               c.type, static_cast<long long>(kSize >> 20),
               static_cast<long long>(before.rss >> 20), static_cast<long long>(after.peak >> 20),
               static_cast<long long>(peakGrowth >> 20), static_cast<double>(peakGrowth) / kSize,
               static_cast<long long>(after.rss >> 20));
    EXPECT_LE(peakGrowth, 3 * kSize) << "more than three copies of the request at once";
    EXPECT_LE(kept, kSize / 4) << "the task's memory was not given back";
  }
}

// While a task runs, the node reads the engine's view of it every 2 s for
// its status. That view carries the whole request: read whole, a 64 MB
// request came in again with every look and was parsed again, on top of the
// copies the task itself holds (4.75 times the request at the peak). Its
// bytes still arrive with every look, but are skipped where they lie; the
// peak is then about 3 times the request, the look falling into the time the
// request is on its way to Ollama.
TEST_F(BackendFaultsTest, LookingAtALargeTasksStatusDoesNotReadItsRequestAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "memory figures are measured in the build without sanitizers";
#endif
  constexpr int64_t kSize = 64 << 20;
  constexpr size_t kLooks = 2;
  ollama_.SetReply("m1", {.Content = {"one", "two"}});
  StartNode();
  Push("warm-up");
  ASSERT_TRUE(engine_.WaitForResult("warm-up", kFaultWait).has_value());
  ResetPeak(node_->Pid());
  const Memory before = MemoryOf(node_->Pid());

  const testing::WireTaskSpec spec{
      .type = "completion",
      .requestData = R"({"stream":true,"prompt":")" + std::string(kSize, 'a') + R"("})",
      .status = "processing"};
  engine_.SetTaskView(testing::WireTask("long", spec));
  ollama_.GateLines(true);  // the answer waits after its first line
  Push("long", spec);
  // The task is still running through the node's looks at its status.
  ASSERT_TRUE(engine_.WaitForGetTaskCalls(kLooks, kFaultWait));
  ollama_.Advance(10);
  auto r = engine_.WaitForResult("long", kFaultWait);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_error_msg()) << r->error_msg();
  const Memory after = MemoryOf(node_->Pid());
  const int64_t peakGrowth = after.peak - before.rss;
  fmt::print("request {} MB over {} looks at its status: peak +{} MB ({:.2f}x)\n",
             static_cast<long long>(kSize >> 20), engine_.GetTaskCalls().size(),
             static_cast<long long>(peakGrowth >> 20), static_cast<double>(peakGrowth) / kSize);
  EXPECT_LE(peakGrowth, 7 * kSize / 2) << "the engine's view of the task was read whole";
}

}  // namespace
}  // namespace vantor::e2e
