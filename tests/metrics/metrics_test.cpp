#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/context.h"
#include "httpclient/client.h"
#include "metrics/server.h"

namespace vantor::metrics {
namespace {

using namespace std::chrono_literals;

// Label values come from fixed sets only: whatever a task names, the
// exposition holds no text from it.
TEST(MetricsTest, LabelsAreBoundedAndTheExpositionCountsWhatHappened) {
  Registry r("1.2.3");
  r.TaskStarted();
  r.TaskStarted();
  r.TaskFinished("chat_completion", "ollama", Outcome::kSucceeded, 0.3);
  r.TaskFinished("chat_completion", "ollama", Outcome::kSucceeded, 7);
  r.TaskRefused("secret prompt \"x\"\n", "my-key-sk-123");
  r.ResultChunk(10);
  r.ResultChunk(32);
  r.StreamReconnected();
  r.BackendError("zelvo");
  r.BackendError("anything else");
  r.SetRegistered(true);
  const std::string text = r.Exposition();
  for (const char* want : {
           "vantor_tasks_total{task_type=\"chat_completion\",backend=\"ollama\","
           "outcome=\"succeeded\"} 2\n",
           "vantor_tasks_total{task_type=\"other\",backend=\"none\",outcome=\"refused\"} 1\n",
           "vantor_task_duration_seconds_bucket{task_type=\"chat_completion\",backend=\"ollama\","
           "le=\"0.5\"} 1\n",
           "vantor_task_duration_seconds_bucket{task_type=\"chat_completion\",backend=\"ollama\","
           "le=\"10\"} 2\n",
           "vantor_task_duration_seconds_bucket{task_type=\"chat_completion\",backend=\"ollama\","
           "le=\"+Inf\"} 2\n",
           "vantor_task_duration_seconds_sum{task_type=\"chat_completion\",backend=\"ollama\"} "
           "7.2999999999999998\n",
           "vantor_tasks_in_flight 0\n",
           "vantor_result_chunks_total 2\n",
           "vantor_result_chunk_bytes_total 42\n",
           "vantor_stream_reconnects_total 1\n",
           "vantor_registered 1\n",
           "vantor_backend_errors_total{backend=\"zelvo\"} 1\n",
           "vantor_backend_errors_total{backend=\"none\"} 1\n",
           "vantor_build_info{version=\"1.2.3\"} 1\n",
           "# TYPE vantor_task_duration_seconds histogram\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin:\n" << text;
  }
  for (const char* never : {"secret", "sk-123", "my-key"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never;
  }
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = Server::Start("127.0.0.1:0", registry_);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(*started);
  }
  httpclient::Response Get(const std::string& path, const std::string& method = "GET") {
    auto req = httpclient::NewRequest(base::Context::Background(), method,
                                      "http://127.0.0.1:" + std::to_string(server_->Port()) + path);
    auto resp = http_.Do(*req);
    EXPECT_TRUE(resp.has_value()) << resp.error().Message();
    return resp.value_or(httpclient::Response{});
  }

  Registry registry_{"0.0.0-test"};
  std::unique_ptr<Server> server_;
  httpclient::Client http_{{.Timeout = 5s}};
};

TEST_F(MetricsServerTest, ServesMetricsHealthAndReadiness) {
  auto metrics = Get("/metrics");
  EXPECT_EQ(metrics.StatusCode, 200);
  EXPECT_EQ(httpclient::HeaderValue(metrics.Header, "Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(metrics.Body, registry_.Exposition());

  EXPECT_EQ(Get("/healthz").StatusCode, 200);
  EXPECT_EQ(Get("/readyz").StatusCode, 503);
  registry_.SetRegistered(true);
  EXPECT_EQ(Get("/readyz").StatusCode, 200);
  registry_.SetRegistered(false);
  EXPECT_EQ(Get("/readyz?probe=1").StatusCode, 503);

  EXPECT_EQ(Get("/").StatusCode, 404);
  EXPECT_EQ(Get("/metrics", "POST").StatusCode, 405);
  auto head = Get("/healthz", "HEAD");
  EXPECT_EQ(head.StatusCode, 200);
  EXPECT_TRUE(head.Body.empty());
}

TEST(MetricsServerStartTest, BadAddressesAndABusyPortAreRefused) {
  Registry r("x");
  for (const char* bad : {"", "127.0.0.1", "127.0.0.1:notaport", "256.1.1.1:1", "host:"}) {
    EXPECT_FALSE(Server::Start(bad, r).has_value()) << bad;
  }
  auto first = Server::Start("127.0.0.1:0", r);
  ASSERT_TRUE(first.has_value());
  auto second = Server::Start("127.0.0.1:" + std::to_string((*first)->Port()), r);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().Message().find("cannot listen"), std::string::npos);
}

// Checked by the Prometheus project's own tools (scripts/install-deps installs
// them): promtool's linter and the Python client's parser, Debian's python3
// (the one its package serves).
TEST(MetricsToolsTest, PromtoolAndThePythonParserAcceptTheExposition) {
  Registry r("0.9.0");
  r.TaskStarted();
  r.TaskFinished("embedding", "vllm", Outcome::kFailed, 1.5);
  r.BackendError("vllm");
  r.ResultChunk(5);
  const std::string path = ::testing::TempDir() + "/vantor-metrics.txt";
  std::ofstream(path) << r.Exposition();

  ASSERT_EQ(std::system("command -v promtool >/dev/null 2>&1"), 0)
      << "promtool is missing: run scripts/install-deps";
  const std::string lint = "promtool check metrics < " + path + " 2>&1";
  FILE* p = popen(lint.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_EQ(out, "") << "promtool's findings";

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
      "assert fams[\"vantor_task_duration_seconds\"].type == \"histogram\"\n"
      "' " +
      path;
  EXPECT_EQ(std::system(parse.c_str()), 0);
}

}  // namespace
}  // namespace vantor::metrics
