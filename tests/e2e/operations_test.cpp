// What an operator relies on, through the real node binary: the drain on a
// stop signal with SHUTDOWN_GRACE, and the metrics and health endpoint at
// METRICS_ADDR, read by Prometheus' own tools (promtool, the Python parser).

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "asyncworker/core.h"
#include "base/context.h"
#include "base/json.h"
#include "e2e/e2e.h"
#include "httpclient/client.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/refused_port.h"
#include "support/wire_task.h"

namespace vantor::e2e {
namespace {

using base::JSON;
using ::taskengine::ClientMessage;
using testing::FakeOllama;
using testing::WireTask;

// The output of a shell command and its exit status.
std::pair<std::string, int> Shell(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return {"popen failed", -1};
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  return {out, pclose(p)};
}

class OperationsTest : public OllamaNodeFixture {
 protected:
  OperationsTest() : OllamaNodeFixture({"llama3"}, {.token = "ops-token"}) {
    env_["CLIENT_NAME"] = "ops node";
    // The tests follow the tasks' steps, which are logged at debug.
    env_["LOG_LEVEL"] = "debug";
  }

  // The port of the metrics endpoint, from the node's line about it.
  int MetricsPort() {
    EXPECT_TRUE(node_->WaitForLine("Metrics endpoint listening on 127.0.0.1:0 (port ", kWait));
    int port = 0;
    for (const auto& line : node_->Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex(R"(\(port (\d+)\))"))) port = std::stoi(m[1]);
    }
    EXPECT_GT(port, 0);
    return port;
  }

  httpclient::Response Get(int port, const std::string& path) {
    auto req = httpclient::NewRequest(base::Context::Background(), "GET",
                                      "http://127.0.0.1:" + std::to_string(port) + path);
    auto resp = http_.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }

  httpclient::Client http_{{.Timeout = 5s}};
};

// With a grace, SIGTERM lets the eight streamed tasks in flight finish and
// submit; a task the engine hands over meanwhile is answered with an error at
// once; the node then ends with status 0.
TEST_F(OperationsTest, TheFirstSignalDrainsTheTasksInFlight) {
  // Nine workers: eight busy, one to take the late task.
  ASSERT_NO_FATAL_FAILURE(StartNode({{"SHUTDOWN_GRACE", "10s"}, {"PARALLEL_WORKERS", "9"}}));
  ollama_.SetReply("llama3", {.Content = {"one", " two", " three"}});
  ollama_.GateLines(true);
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    engine_.PushTask(WireTask("drain-" + std::to_string(i),
                              {"chat_completion", "llama3", StreamedChat("go"), ""}));
  }
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(engine_.WaitForChunk("drain-" + std::to_string(i), "one", kWait));
  }

  ASSERT_TRUE(node_->Signal(SIGTERM));
  ASSERT_TRUE(node_->WaitForLine("Draining: 8 task(s) in flight", kWait));
  engine_.PushTask(WireTask("late", {"chat_completion", "llama3", StreamedChat("late"), ""}));
  EXPECT_EQ(ResultOf("late").error_msg(), asyncworker::kShuttingDownMessage);
  EXPECT_EQ(engine_.WaitForResult("drain-0", 0ms), std::nullopt) << "nothing ended yet";

  ollama_.GateLines(false);
  for (int i = 0; i < kTasks; ++i) {
    auto r = ResultOf("drain-" + std::to_string(i));
    EXPECT_FALSE(r.has_error_msg()) << r.error_msg();
    EXPECT_EQ(JSON::parse(r.result_data())["content"], "one two three");
  }
  EXPECT_EQ(node_->WaitExit(kWait), 0);
  EXPECT_TRUE(node_->WaitForLine("Drain finished: 8 task(s) drained, 0 cut off", kWait));
  EXPECT_EQ(node_->CountLines("Processing task late"), 0u) << "the late task never started";
}

// A grace that runs out cuts off what still runs, and says how many.
TEST_F(OperationsTest, AGraceThatRunsOutCutsTheRestOff) {
  ASSERT_NO_FATAL_FAILURE(StartNode({{"SHUTDOWN_GRACE", "300ms"}, {"PARALLEL_WORKERS", "2"}}));
  ollama_.SetReply("llama3", {.Content = {"one", " two"}});
  ollama_.GateLines(true);
  engine_.PushTask(WireTask("stuck-1", {"chat_completion", "llama3", StreamedChat("go"), ""}));
  engine_.PushTask(WireTask("stuck-2", {"chat_completion", "llama3", StreamedChat("go"), ""}));
  ASSERT_TRUE(engine_.WaitForChunk("stuck-1", "one", kWait));
  ASSERT_TRUE(engine_.WaitForChunk("stuck-2", "one", kWait));

  ASSERT_TRUE(node_->Signal(SIGTERM));
  EXPECT_EQ(node_->WaitExit(kWait), 0);
  EXPECT_TRUE(node_->WaitForLine("Drain finished: 0 task(s) drained, 2 cut off", kWait));
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kSubmitResult).empty());
}

// Where this test process keeps the last exposition it parsed. The tests run
// side by side in separate processes that share the temporary directory, so
// the name carries the process id.
std::string MetricsFile() {
  return ::testing::TempDir() + "/node-metrics-" + std::to_string(::getpid()) + ".txt";
}

// The samples of an exposition as Prometheus' Python parser reads them, keyed
// "name{label=value,...}" with the labels sorted.
std::map<std::string, double> ParseWithPrometheus(const std::string& exposition) {
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/parse-metrics-" + std::to_string(::getpid()) + ".py";
  std::ofstream(MetricsFile()) << exposition;
  std::ofstream(script)
      << "import sys\n"
         "from prometheus_client.parser import text_string_to_metric_families as families\n"
         "for family in families(open(sys.argv[1]).read()):\n"
         "    for s in family.samples:\n"
         "        labels = ','.join(k + '=' + v for k, v in sorted(s.labels.items()))\n"
         "        print(s.name + '{' + labels + '}', repr(float(s.value)))\n";
  auto [out, status] = Shell("/usr/bin/python3 " + script + " " + MetricsFile());
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, double> samples;
  std::istringstream lines(out);
  std::string key, value;
  while (lines >> key >> value) samples[key] = std::stod(value);
  return samples;
}

// The endpoint of a live node: health at once, readiness while registered,
// counters equal to a known mix of tasks, accepted by promtool; readiness
// drops while the engine is away and comes back with the re-registration.
TEST_F(OperationsTest, MetricsAndHealthOfALiveNode) {
  ollama_.AddModel("broken");
  ollama_.SetFailure("broken", FakeOllama::Failure::kNotFound);
  ASSERT_NO_FATAL_FAILURE(StartNode({{"METRICS_ADDR", "127.0.0.1:0"}}));
  const int port = MetricsPort();
  ASSERT_GT(port, 0);
  auto get = [&](const std::string& path) { return Get(port, path); };
  EXPECT_EQ(get("/healthz").StatusCode, 200);
  EXPECT_EQ(get("/readyz").StatusCode, 200);

  ollama_.SetReply("llama3", {.Content = {"a", "b", "c"}});
  engine_.PushTask(WireTask("ok-1", {"chat_completion", "llama3", Chat("x"), ""}));
  engine_.PushTask(WireTask("ok-2", {"chat_completion", "llama3", StreamedChat("x"), ""}));
  engine_.PushTask(WireTask("bad-1", {"chat_completion", "broken", Chat("x"), ""}));
  engine_.PushTask(WireTask("no-1", {"chat_completion", "meta/llama-3", Chat("x"), ""}));
  engine_.PushTask(WireTask("emb-1", {"embedding", "llama3", R"({"input":"a"})", ""}));
  for (const char* id : {"ok-1", "ok-2", "bad-1", "no-1", "emb-1"}) ResultOf(id);
  // The task leaves the node's count once its result is sent; wait for the
  // streamed task's done chunk too, and for the first status check.
  ASSERT_TRUE(engine_.WaitForDone("ok-2", kWait));
  ASSERT_TRUE(node_->WaitForLines("Completed task", 4, kWait));
  ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kProviderStatusUpdate, 1, kWait));
  size_t chunks = 0, chunkBytes = 0;
  for (const auto& m : engine_.MessagesOf(ClientMessage::kResultChunk)) {
    if (m.message.result_chunk().done()) continue;
    ++chunks;
    chunkBytes += m.message.result_chunk().content_chunk().size();
  }

  auto metrics = get("/metrics");
  ASSERT_EQ(metrics.StatusCode, 200);
  auto samples = ParseWithPrometheus(metrics.Body);
  const std::map<std::string, double> want = {
      {"vantor_tasks_total{backend=ollama,outcome=succeeded,task_type=chat_completion}", 2},
      {"vantor_tasks_total{backend=ollama,outcome=failed,task_type=chat_completion}", 1},
      {"vantor_tasks_total{backend=none,outcome=refused,task_type=chat_completion}", 1},
      {"vantor_tasks_total{backend=ollama,outcome=succeeded,task_type=embedding}", 1},
      {"vantor_task_duration_seconds_count{backend=ollama,task_type=chat_completion}", 3},
      {"vantor_backend_errors_total{backend=ollama}", 1},
      {"vantor_result_chunks_total{}", static_cast<double>(chunks)},
      {"vantor_result_chunk_bytes_total{}", static_cast<double>(chunkBytes)},
      {"vantor_tasks_in_flight{}", 0},
      {"vantor_registered{}", 1},
      {"vantor_stream_reconnects_total{}", 0},
      // llama3 and broken, and their "ollama/" aliases.
      {"vantor_advertised_models{}", 4},
      {"vantor_backend_up{backend=ollama}", 1},
      // Ollama's eval_count: three pieces each for ok-1 and the streamed ok-2.
      {"vantor_generated_tokens_total{backend=ollama}", 6},
      {"vantor_time_to_first_chunk_seconds_count{backend=ollama}", 1},
      {"vantor_time_to_first_chunk_seconds_bucket{backend=ollama,le=+Inf}", 1},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(samples.contains(key)) << key << " missing in:\n" << metrics.Body;
    EXPECT_EQ(samples[key], value) << key;
  }
  EXPECT_GT(chunks, 0u);
  for (const char* name : {"process_cpu_seconds_total{}", "process_resident_memory_bytes{}",
                           "process_open_fds{}", "process_start_time_seconds{}"}) {
    EXPECT_TRUE(samples.contains(name)) << name << " missing in:\n" << metrics.Body;
  }
  EXPECT_GT(samples["process_resident_memory_bytes{}"], 1 << 20);
  EXPECT_GT(samples["process_open_fds{}"], 3);
  bool versioned = false;
  for (const auto& [key, value] : samples) {
    if (key.starts_with("vantor_build_info{version=")) versioned = value == 1;
  }
  EXPECT_TRUE(versioned);
  for (const char* never : {"ops-token", "meta/llama-3", "broken", "ok-1"}) {
    EXPECT_EQ(metrics.Body.find(never), std::string::npos) << never;
  }
  const std::string path = MetricsFile();
  auto [lint, lintStatus] = Shell("promtool check metrics < " + path + " 2>&1");
  EXPECT_EQ(lintStatus, 0) << lint;
  EXPECT_EQ(lint, "") << "promtool's findings";

  // The engine goes away: not ready until the node is registered again.
  const int enginePort = engine_.Port();
  engine_.Stop();
  ASSERT_TRUE(node_->WaitForLine("Reconnection attempt 1", kWait));
  EXPECT_EQ(get("/readyz").StatusCode, 503);
  EXPECT_EQ(get("/healthz").StatusCode, 200);
  engine_.Start(enginePort);
  ASSERT_TRUE(node_->WaitForLine("Successfully reconnected and registered", kWait));
  EXPECT_EQ(get("/readyz").StatusCode, 200);
  samples = ParseWithPrometheus(get("/metrics").Body);
  EXPECT_EQ(samples["vantor_stream_reconnects_total{}"], 1);
}

// With Ollama unreachable the node registers advertising nothing, so it is
// not ready; the first status check and a task that fails on Ollama each
// count a back-end error, and Ollama shows as down.
TEST_F(OperationsTest, AnUnreachableOllamaCountsAndShowsDown) {
  testing::RefusedPort refused;
  ASSERT_TRUE(refused.ok());
  ASSERT_NO_FATAL_FAILURE(
      StartNode({{"METRICS_ADDR", "127.0.0.1:0"}, {"OLLAMA_URL", "http://" + refused.HostPort()}}));
  const int port = MetricsPort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(engine_.WaitForCount(ClientMessage::kProviderStatusUpdate, 1, kWait));
  engine_.PushTask(WireTask("down-1", {"chat_completion", "llama3", StreamedChat("x"), ""}));
  EXPECT_NE(ErrorOf("down-1").find("connection refused"), std::string::npos);

  EXPECT_EQ(Get(port, "/readyz").StatusCode, 503) << "registered, but with no model";
  auto metrics = Get(port, "/metrics");
  auto samples = ParseWithPrometheus(metrics.Body);
  const std::map<std::string, double> want = {
      {"vantor_backend_errors_total{backend=ollama}", 2},
      {"vantor_backend_up{backend=ollama}", 0},
      {"vantor_registered{}", 1},
      {"vantor_advertised_models{}", 0},
      {"vantor_tasks_total{backend=ollama,outcome=failed,task_type=chat_completion}", 1},
  };
  for (const auto& [key, value] : want) {
    ASSERT_TRUE(samples.contains(key)) << key << " missing in:\n" << metrics.Body;
    EXPECT_EQ(samples[key], value) << key;
  }
  EXPECT_FALSE(samples.contains("vantor_time_to_first_chunk_seconds_count{backend=ollama}"))
      << "no chunk was sent";
}

// The models a node advertises follow its back-ends: Ollama unreachable at
// start-up (the node registers no model), then up with one model, then a
// second model pulled. Each change is registered again on the open stream
// after the next status check; a check that cannot list Ollama withdraws
// nothing.
class FollowedModelsTest : public OperationsTest {
 protected:
  // The models of the n-th registration (from 1), once it has arrived.
  JSON ModelsOfRegistration(int n) {
    if (!engine_.WaitForCount(ClientMessage::kRegister, n, kWait)) return "missing";
    auto reg = engine_.MessagesOf(ClientMessage::kRegister)[static_cast<size_t>(n - 1)];
    auto caps = base::ParseJSON(reg.message.register_().capabilities());
    return caps ? (*caps)["models"] : JSON("unreadable");
  }
};

TEST_F(FollowedModelsTest, RegistersAgainWhenTheModelSetChanges) {
  ollama_.FailNext("/api/tags", FakeOllama::Failure::kNotFound);  // start-up's listing
  ASSERT_NO_FATAL_FAILURE(
      StartNode({{"PROVIDER_STATUS_INTERVAL", "200ms"}, {"METRICS_ADDR", "127.0.0.1:0"}}));
  EXPECT_EQ(ModelsOfRegistration(1), JSON::array());
  EXPECT_EQ(ModelsOfRegistration(2), (JSON{"llama3", "ollama/llama3"}));
  const int port = MetricsPort();
  EXPECT_EQ(Get(port, "/readyz").StatusCode, 200) << "registered with models";
  EXPECT_EQ(ParseWithPrometheus(Get(port, "/metrics").Body)["vantor_advertised_models{}"], 2);
  EXPECT_TRUE(
      node_->WaitForLine("Models to advertise changed from [] to [llama3 ollama/llama3]: "
                         "registering again",
                         kWait));

  ollama_.FailNext("/api/tags", FakeOllama::Failure::kNotFound);
  ASSERT_TRUE(node_->WaitForLine("Ollama provider unavailable", kWait));
  ollama_.AddModel("qwen3");
  EXPECT_EQ(ModelsOfRegistration(3), (JSON{"llama3", "qwen3", "ollama/llama3", "ollama/qwen3"}));
  // The failed listing in between registered nothing.
  EXPECT_EQ(engine_.MessagesOf(ClientMessage::kRegister).size(), 3u);

  // The new model is served.
  ollama_.SetReply("qwen3", {.Content = {"pulled", " later"}});
  Push("chat-qwen", {"chat_completion", "qwen3", Chat("hi"), ""});
  EXPECT_EQ(ResultData("chat-qwen")["content"], "pulled later");
}

}  // namespace
}  // namespace vantor::e2e
