// The log audit that every end-to-end test runs (support/secret_audit.h) is
// shown to catch what it is for: a value given to the node under a secret's
// name that then shows in a log line and in a message to the engine. The
// node logs its client name and sends it in its registration, so the same
// text given as an API key must be reported in both places.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>

#include "e2e/e2e.h"
#include "support/fake_engine.h"
#include "support/node_process.h"

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;

constexpr const char* kDecoy = "audit-decoy-sentinel";

// The decoy is the node's client name and an API key's value.
class SecretAuditTest : public NodeFixture {
 protected:
  SecretAuditTest()
      : NodeFixture(
            {.token = "audit-token", .startedBy = {ClientMessage::kRegister}, .wait = 30s}) {
    env_ = {{"OLLAMA_ENABLED", "false"},
            {"AVAILABLE_MODELS", "m"},
            {"CLIENT_NAME", kDecoy},
            {"DECOY_API_KEY", kDecoy}};
  }
};

TEST_F(SecretAuditTest, ASecretInALogLineOrAMessageFailsTheTest) {
  // The registration carries the client name: the engine's audit reports it.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(ASSERT_NO_FATAL_FAILURE(StartNode()),
                                         "a message from the node holds a secret");
  ASSERT_NE(node_, nullptr);
  // The node logs the name as it registers: its output's audit reports it when
  // the process is done with.
  ASSERT_TRUE(node_->WaitForLine(kDecoy, 30s));
  EXPECT_NONFATAL_FAILURE(node_.reset(), "a secret given to the process appears in its output");
}

}  // namespace
}  // namespace vantor::e2e
