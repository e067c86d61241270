// The log audit that every end-to-end test runs (support/secret_audit.h) is
// shown to catch what it is for: a value given to the node under a secret's
// name that then shows in a log line and in a message to the engine. The
// node logs its client name and sends it in its registration, so the same
// text given as an API key must be reported in both places.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

#include "support/fake_engine.h"
#include "support/node_process.h"

#ifndef VANTOR_NODE_BINARY
#error "VANTOR_NODE_BINARY must name the node executable"
#endif

namespace vantor::e2e {
namespace {

using namespace std::chrono_literals;
using ::taskengine::ClientMessage;
using testing::FakeEngine;
using testing::NodeProcess;

TEST(SecretAuditTest, ASecretInALogLineOrAMessageFailsTheTest) {
  constexpr const char* kDecoy = "audit-decoy-sentinel";
  FakeEngine engine;
  std::unique_ptr<NodeProcess> node;
  // The registration carries the client name: the engine's audit reports it.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        engine.Start();
        auto started =
            NodeProcess::Start(VANTOR_NODE_BINARY, {{"AUTH_TOKEN", "audit-token"},
                                                    {"TASK_ENGINE_GRPC_ADDR", engine.Address()},
                                                    {"OLLAMA_ENABLED", "false"},
                                                    {"AVAILABLE_MODELS", "m"},
                                                    {"CLIENT_NAME", kDecoy},
                                                    {"DECOY_API_KEY", kDecoy}});
        ASSERT_TRUE(started.has_value()) << started.error().Message();
        node = std::move(*started);
        ASSERT_TRUE(engine.WaitForCount(ClientMessage::kRegister, 1, 30s));
      },
      "a message from the node holds a secret");
  ASSERT_NE(node, nullptr);
  // The node logs the name as it registers: its output's audit reports it when
  // the process is done with.
  ASSERT_TRUE(node->WaitForLine(kDecoy, 30s));
  EXPECT_NONFATAL_FAILURE(node.reset(), "a secret given to the process appears in its output");
  engine.Stop();
}

}  // namespace
}  // namespace vantor::e2e
