// The REST engine client over https, against an engine stand-in on 127.0.0.1
// serving TLS with certificates made at test time: the authorities, client
// certificate and server name of the engine security set at start-up reach
// every exchange.

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/scope_exit.h"
#include "protocol/engine_security.h"
#include "support/loopback_server.h"
#include "support/test_pki.h"
#include "taskengineclient/client.h"

namespace vantor::taskengineclient {
namespace {

using namespace std::chrono_literals;
using testing::TestPKI;

// Bound on one exchange with the stand-in.
constexpr base::Duration kExchangeTimeout = 10s;

// One engine certificate, whether the engine demands a client certificate,
// the security the node holds, and whether the exchange gets through (else a
// text of the failure).
struct RESTCase {
  std::string name;
  std::string engineCert;
  bool clientCertRequired = false;
  bool ca = true;
  bool clientCert = false;
  bool serverName = false;
  std::string failure{};
};

TEST(RESTClientTLSTest, HttpsURLsUseTheEngineSecurity) {
  auto made = TestPKI::Make();
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const TestPKI& pki = **made;
  const base::ScopeExit restore([] { protocol::SetEngineSecurity({}); });

  const RESTCase cases[] = {
      {.name = "CAFile", .engineCert = "server"},
      {.name = "UnknownAuthority", .engineCert = "rogue", .failure = "SSL certificate problem"},
      {.name = "SystemAuthorities",
       .engineCert = "server",
       .ca = false,
       .failure = "SSL certificate problem"},
      {.name = "MutualTLS", .engineCert = "server", .clientCertRequired = true, .clientCert = true},
      {.name = "MutualTLSWithoutClientCertificate",
       .engineCert = "server",
       .clientCertRequired = true,
       // Under TLS 1.3 the refusal comes after the client's part of the
       // handshake: a broken pipe, a reset or the engine's alert.
       .failure = "failed to send request: Get"},
      {.name = "ServerName", .engineCert = "named", .serverName = true},
      {.name = "NameNotInCertificate",
       .engineCert = "named",
       .failure = "certificate subject name"},
  };
  for (const RESTCase& c : cases) {
    SCOPED_TRACE(c.name);
    httplib::SSLServer server(pki.Path(c.engineCert + ".pem").c_str(),
                              pki.Path(c.engineCert + ".key").c_str(),
                              c.clientCertRequired ? pki.Path("ca.pem").c_str() : nullptr);
    ASSERT_TRUE(server.is_valid());
    std::mutex mu;
    std::string host;  // the Host header of the last request
    server.Get("/api/v1/tasks/t1", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      host = req.get_header_value("Host");
      res.set_content(R"({"id":"t1","status":"processing"})", "application/json");
    });
    std::thread serving;
    const int port = testing::ServeOnLoopback(server, serving);
    ASSERT_GT(port, 0);
    const base::ScopeExit stop([&] {
      server.stop();
      serving.join();
    });

    protocol::SetEngineSecurity({
        .TLS = true,
        .RootCertsPEM = c.ca ? pki.Read("ca.pem") : "",
        .CertChainPEM = c.clientCert ? pki.Read("client.pem") : "",
        .PrivateKeyPEM = c.clientCert ? pki.Read("client.key") : "",
        .ServerName = c.serverName ? std::string(TestPKI::kServerName) : "",
    });
    auto client =
        NewClient("https://127.0.0.1:" + std::to_string(port), "rest-token", kExchangeTimeout);
    ASSERT_TRUE(client.has_value());
    auto task = (*client)->GetTaskStatus("t1");
    if (c.failure.empty()) {
      ASSERT_TRUE(task.has_value()) << task.error().Message();
      EXPECT_EQ((*task)->Status, "processing");
      if (c.serverName) {
        std::lock_guard lock(mu);
        EXPECT_EQ(host, std::string(TestPKI::kServerName) + ":" + std::to_string(port));
      }
    } else {
      ASSERT_FALSE(task.has_value());
      EXPECT_TRUE(task.error().Message().contains(c.failure)) << task.error().Message();
    }
  }
}

}  // namespace
}  // namespace vantor::taskengineclient
