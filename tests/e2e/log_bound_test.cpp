// Log lines stay short whatever a task carries: a model name of a megabyte
// reaches the log cut, through the real node binary.

#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/fake_ollama.h"
#include "support/node_process.h"
#include "support/wire_task.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::FakeOllama;
using testing::NodeProcess;
using testing::WireTask;

TEST(LogBoundTest, AMegabyteModelNameIsCutInEveryLineAndTheTaskStillEnds) {
  FakeEngine engine;
  FakeOllama ollama;
  ollama.AddModel("llama3");
  engine.Start();
  auto node = NodeProcess::Start(VANTOR_NODE_BINARY, {{"AUTH_TOKEN", "log-token"},
                                                      {"TASK_ENGINE_GRPC_ADDR", engine.Address()},
                                                      {"OLLAMA_URL", ollama.BaseURL()},
                                                      {"LOG_LEVEL", "debug"}});
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  ASSERT_TRUE(engine.WaitForCount(ClientMessage::kRegister, 1, kWait));

  const std::string model(size_t{1} << 20, 'm');
  engine.PushTask(WireTask("big-1", {"chat_completion", model, Chat("hello"), ""}));
  // Ollama is asked for the model (the fake one pulls and serves any name).
  auto result = engine.WaitForResult("big-1", kWait);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(result->has_error_msg()) << result->error_msg();
  ASSERT_TRUE((*node)->WaitForLine("Processing task big-1", kWait));

  const std::string mark = "\xE2\x80\xA6 (";
  size_t cut = 0;
  for (const std::string& line : (*node)->Lines()) {
    EXPECT_LE(line.size() + 1, base::kMaxLogLine) << line.substr(0, 80);
    if (line.find(mark) != std::string::npos && line.ends_with(" bytes)")) ++cut;
  }
  EXPECT_GE(cut, 1u);
  EXPECT_EQ((*node)->CountLines("Processing task big-1 (type: chat_completion, model: mmmm"), 1u);
}

}  // namespace
}  // namespace vantor::e2e
