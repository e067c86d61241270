#include "entry/engine_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"

namespace vantor::entry {
namespace {

// What the start-up says about the engine link, for the addresses an operator
// writes: TLS or plaintext, and the warning for a token sent in the clear to
// another machine (which never shows the token).
TEST(EngineLinkTest, StartUpLinesSayHowTheEngineIsReached) {
  const struct {
    std::string address;
    std::string tls;
    std::vector<std::string> lines;
  } cases[] = {
      {"localhost:9091", "auto", {"Task engine connection: plaintext to localhost:9091"}},
      {"[::1]:9091", "auto", {"Task engine connection: plaintext to [::1]:9091"}},
      {"127.0.0.1:9091", "true", {"Task engine connection: TLS to 127.0.0.1:9091"}},
      {"engine.example:443", "auto", {"Task engine connection: TLS to engine.example:443"}},
      {"engine.example:9091",
       "false",
       {"Task engine connection: plaintext to engine.example:9091",
        "WARNING: AUTH_TOKEN travels without TLS to engine.example"}},
      {"[2001:db8::7]:9091",
       "FALSE",
       {"Task engine connection: plaintext to [2001:db8::7]:9091",
        "WARNING: AUTH_TOKEN travels without TLS to 2001:db8::7"}},
  };
  for (const auto& c : cases) {
    config::TaskEngineConfig cfg;
    cfg.GRPCAddr = c.address;
    cfg.AuthToken = "secret-token-value";
    cfg.TLS = c.tls;
    auto security = EngineSecurityFrom(cfg);
    ASSERT_TRUE(security.has_value()) << c.address;
    base::LogCapture capture;
    LogEngineConnection(cfg, *security);
    EXPECT_EQ(capture.Lines(), c.lines) << c.address << " " << c.tls;
  }
}

}  // namespace
}  // namespace vantor::entry
