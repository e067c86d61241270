// The node binary's link to the engine under TLS, against a fake engine and
// the development engine serving gRPC over TLS on 127.0.0.1, with
// certificates made at test time: which engines it accepts and registers
// with, why it refuses the others (in gRPC's own words), client certificates,
// and the settings it refuses to start with.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devengine/dev_engine.h"
#include "e2e/e2e.h"
#include "support/node_process.h"
#include "support/test_pki.h"

#ifndef VANTOR_DEV_ENGINE_BINARY
#error "the TLS tests need the path of the development engine"
#endif

namespace vantor::e2e {
namespace {

using ::taskengine::ClientMessage;
using testing::NodeProcess;
using testing::TestPKI;

// The certificates of every test in this file, made once.
const TestPKI* SharedPKI() {
  static const std::unique_ptr<TestPKI> pki = [] {
    auto made = TestPKI::Make();
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }();
  return pki.get();
}

// The node's TLS settings with file names of the PKI made into paths.
NodeProcess::Env WithPaths(const TestPKI& pki, const NodeProcess::Env& settings) {
  NodeProcess::Env env;
  for (const auto& [name, value] : settings) {
    const bool file = name.ends_with("_FILE") || name.ends_with("_CERT") || name.ends_with("_KEY");
    env[name] = file ? pki.Path(value) : value;
  }
  return env;
}

// One engine and one node configuration: the engine's certificate (a file
// stem of the PKI), whether it demands a client certificate, the node's
// settings, and either no causes (the node registers and runs a task) or the
// texts, any of which names why the handshake failed.
struct HandshakeCase {
  std::string name;
  std::string engineCert;
  bool clientCertRequired = false;
  NodeProcess::Env node;
  std::vector<std::string> causes{};

  friend void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }
};

class TLSHandshakeTest : public OllamaNodeFixture,
                         public ::testing::WithParamInterface<HandshakeCase> {
 protected:
  TLSHandshakeTest() : OllamaNodeFixture({"llama3"}) {}

  void SetUp() override {
    pki_ = SharedPKI();
    ASSERT_NE(pki_, nullptr);
    const HandshakeCase& c = GetParam();
    devengine::Settings tls;
    tls.tlsCert = pki_->Path(c.engineCert + ".pem");
    tls.tlsKey = pki_->Path(c.engineCert + ".key");
    if (c.clientCertRequired) tls.tlsClientCA = pki_->Path("ca.pem");
    auto credentials = devengine::ServerCredentialsFor(tls);
    ASSERT_TRUE(credentials.has_value()) << credentials.error().Message();
    engine_.SetServerCredentials(*credentials);
    OllamaNodeFixture::SetUp();
    env_ = WithPaths(*pki_, c.node);
    env_["OLLAMA_URL"] = ollama_.BaseURL();
  }

  const TestPKI* pki_ = nullptr;
};

TEST_P(TLSHandshakeTest, RegistersOnlyWithAnEngineItCanVerify) {
  const HandshakeCase& c = GetParam();
  if (c.causes.empty()) {
    ASSERT_NO_FATAL_FAILURE(StartNode());
    EXPECT_TRUE(node_->WaitForLine("Task engine connection: TLS to " + engine_.Address(), kWait));
    ollama_.SetReply("llama3", {.Content = {"over", " TLS"}});
    Push("tls-chat", {"chat_completion", "llama3", Chat("hello"), ""});
    EXPECT_EQ(ResultData("tls-chat")["content"], "over TLS");
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Launch());
  // The failure is an engine that is not ready, retried as any other; its
  // line carries gRPC's cause.
  ASSERT_TRUE(node_->WaitForLine("Task engine not reachable (start-up attempt 1)", kFaultWait));
  const std::vector<std::string> lines = node_->Lines();
  const auto failure = std::ranges::find_if(
      lines, [](const std::string& line) { return line.contains("Task engine not reachable"); });
  ASSERT_NE(failure, lines.end());
  EXPECT_TRUE(std::ranges::any_of(c.causes, [&](const std::string& cause) {
    return failure->contains(cause);
  })) << *failure;
  EXPECT_TRUE(engine_.MessagesOf(ClientMessage::kRegister).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Engines, TLSHandshakeTest,
    ::testing::Values(
        HandshakeCase{.name = "CAFile",
                      .engineCert = "server",
                      .node = {{"TASK_ENGINE_TLS", "true"}, {"TASK_ENGINE_CA_FILE", "ca.pem"}}},
        HandshakeCase{.name = "UnknownAuthority",
                      .engineCert = "rogue",
                      .node = {{"TASK_ENGINE_TLS", "true"}, {"TASK_ENGINE_CA_FILE", "ca.pem"}},
                      .causes = {"certificate verify failed"}},
        // Without a CA file only the system's authorities count, and they do
        // not know the test's.
        HandshakeCase{.name = "SystemAuthorities",
                      .engineCert = "server",
                      .node = {{"TASK_ENGINE_TLS", "true"}},
                      .causes = {"certificate verify failed"}},
        HandshakeCase{.name = "MutualTLS",
                      .engineCert = "server",
                      .clientCertRequired = true,
                      .node = {{"TASK_ENGINE_TLS", "true"},
                               {"TASK_ENGINE_CA_FILE", "ca.pem"},
                               {"TASK_ENGINE_CLIENT_CERT", "client.pem"},
                               {"TASK_ENGINE_CLIENT_KEY", "client.key"}}},
        HandshakeCase{.name = "MutualTLSWithoutClientCertificate",
                      .engineCert = "server",
                      .clientCertRequired = true,
                      .node = {{"TASK_ENGINE_TLS", "true"}, {"TASK_ENGINE_CA_FILE", "ca.pem"}},
                      // Under TLS 1.3 the engine judges the node's (missing)
                      // certificate after the node has finished its part of
                      // the handshake: the node sees the engine's alert, or
                      // only the connection it closes.
                      .causes = {"certificate required", "Socket closed"}},
        HandshakeCase{.name = "ServerName",
                      .engineCert = "named",
                      .node = {{"TASK_ENGINE_TLS", "true"},
                               {"TASK_ENGINE_CA_FILE", "ca.pem"},
                               {"TASK_ENGINE_SERVER_NAME", std::string(TestPKI::kServerName)}}},
        HandshakeCase{.name = "NameNotInCertificate",
                      .engineCert = "named",
                      .node = {{"TASK_ENGINE_TLS", "true"}, {"TASK_ENGINE_CA_FILE", "ca.pem"}},
                      .causes = {"Peer name 127.0.0.1 is not in peer certificate"}}),
    [](const ::testing::TestParamInfo<HandshakeCase>& tested) { return tested.param.name; });

class TLSSettingsTest : public NodeFixture {};

// Settings the node refuses before it reaches for the engine: one line naming
// the setting (and the file), exit status 1.
TEST_F(TLSSettingsTest, RefusesUnusableSettingsAtStart) {
  const TestPKI* pki = SharedPKI();
  ASSERT_NE(pki, nullptr);
  const std::string missing = pki->Path("missing-ca.pem");
  const std::string notPEM = pki->Path("openssl.cnf");
  const struct {
    NodeProcess::Env env;
    std::string line;
  } cases[] = {
      {{{"TASK_ENGINE_TLS", "yes"}}, "TASK_ENGINE_TLS must be auto, true or false, not \"yes\""},
      {{{"TASK_ENGINE_CA_FILE", missing}},
       "TASK_ENGINE_CA_FILE: cannot read " + missing + ": No such file or directory"},
      {{{"TASK_ENGINE_CA_FILE", notPEM}}, "TASK_ENGINE_CA_FILE: " + notPEM + " holds no PEM block"},
      {{{"TASK_ENGINE_CLIENT_CERT", pki->Path("client.pem")}},
       "TASK_ENGINE_CLIENT_CERT is set (" + pki->Path("client.pem") +
           ") but TASK_ENGINE_CLIENT_KEY is not"},
      {{{"TASK_ENGINE_CLIENT_KEY", pki->Path("client.key")}},
       "TASK_ENGINE_CLIENT_KEY is set (" + pki->Path("client.key") +
           ") but TASK_ENGINE_CLIENT_CERT is not"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_NO_FATAL_FAILURE(Launch(c.env));
    EXPECT_TRUE(node_->WaitForLine(c.line, kWait));
    EXPECT_EQ(node_->WaitExit(kWait), 1);
  }
  EXPECT_EQ(engine_.StreamsOpened(), 0);
}

// The development engine as a program, demanding client certificates: a node
// with one registers, and the engine says so.
TEST(DevEngineTLSTest, ServesANodeWithAClientCertificate) {
  const TestPKI* pki = SharedPKI();
  ASSERT_NE(pki, nullptr);
  auto engine =
      NodeProcess::Start(VANTOR_DEV_ENGINE_BINARY, {},
                         {"--grpc", "127.0.0.1:0", "--http", "127.0.0.1:0", "--auth-token",
                          "tls-e2e-token", "--tls-cert", pki->Path("server.pem"), "--tls-key",
                          pki->Path("server.key"), "--tls-client-ca", pki->Path("ca.pem")},
                         "[engine] ", true);
  ASSERT_TRUE(engine.has_value()) << engine.error().Message();
  ASSERT_TRUE((*engine)->WaitForLine("gRPC service uses TLS; workers must show a client", kWait));
  ASSERT_TRUE((*engine)->WaitForLine("listening grpc=", kWait));
  std::string grpc;
  for (const auto& line : (*engine)->Lines()) {
    if (auto at = line.find("grpc="); at != std::string::npos) {
      grpc = line.substr(at + 5, line.find(' ', at) - at - 5);
    }
  }
  // localhost, which the certificate names too; being loopback, it takes
  // TASK_ENGINE_TLS=true to be reached over TLS.
  const std::string address = "localhost:" + grpc.substr(grpc.rfind(':') + 1);
  auto node = NodeProcess::Start(VANTOR_NODE_BINARY,
                                 WithPaths(*pki, {{"AUTH_TOKEN", "tls-e2e-token"},
                                                  {"TASK_ENGINE_GRPC_ADDR", address},
                                                  {"TASK_ENGINE_TLS", "true"},
                                                  {"TASK_ENGINE_CA_FILE", "ca.pem"},
                                                  {"TASK_ENGINE_CLIENT_CERT", "client.pem"},
                                                  {"TASK_ENGINE_CLIENT_KEY", "client.key"},
                                                  {"AVAILABLE_MODELS", "tls-model"},
                                                  {"OLLAMA_ENABLED", "false"},
                                                  {"CLIENT_NAME", "tls node"}}));
  ASSERT_TRUE(node.has_value()) << node.error().Message();
  EXPECT_TRUE((*node)->WaitForLine("Task engine connection: TLS to " + address, kWait));
  EXPECT_TRUE((*engine)->WaitForLine("Node tls node registered", kWait));
}

}  // namespace
}  // namespace vantor::e2e
