/*
 * Runs a table of engine addresses and a list of mode words through HostOf, UsesTLS and
 * ParseTLSMode. A table row checks the extracted host first and then the TLS decision under the
 * three modes, so a failure shows whether the parsing or the rule went wrong. No connection is
 * opened and the two tests share no state.
 */
#include "protocol/engine_security.h"

#include <gtest/gtest.h>

#include <string>

namespace vantor::protocol {
namespace {

// The rule that keeps the engine link plaintext on this machine and puts it
// under TLS everywhere else, from the address an operator writes.
TEST(EngineSecurityTest, AutoUsesTLSUnlessTheAddressIsLocal) {
  const struct {
    std::string address;
    std::string host;  // HostOf(address)
    bool tls;          // under TLSMode::Auto
  } cases[] = {
      {"localhost:9091", "localhost", false},
      {"LocalHost:9091", "LocalHost", false},
      {"localhost.:9091", "localhost.", false},
      {"127.0.0.1:9091", "127.0.0.1", false},
      {"127.8.9.10:9091", "127.8.9.10", false},
      {"[::1]:9091", "::1", false},
      {"[0:0:0:0:0:0:0:1]:9091", "0:0:0:0:0:0:0:1", false},
      {"[::ffff:127.0.0.1]:9091", "::ffff:127.0.0.1", false},
      {"::1", "::1", false},
      {"dns:///localhost:9091", "localhost", false},
      {"unix:/run/engine.sock", "unix", false},
      {"engine.example:9091", "engine.example", true},
      {"dns:///engine.example:9091", "engine.example", true},
      {"dns://8.8.8.8/engine.example:9091", "engine.example", true},
      {"localhost.engine.example:9091", "localhost.engine.example", true},
      {"mylocalhost:9091", "mylocalhost", true},
      {"128.0.0.1:9091", "128.0.0.1", true},
      {"10.0.0.5:9091", "10.0.0.5", true},
      {"127.0.0.1.example:9091", "127.0.0.1.example", true},
      {"[::2]:9091", "::2", true},
      {"[2001:db8::1]:9091", "2001:db8::1", true},
      {"engine", "engine", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostOf(c.address), c.host) << c.address;
    EXPECT_EQ(UsesTLS(TLSMode::Auto, c.address), c.tls) << c.address;
    // The explicit modes ignore the address.
    EXPECT_TRUE(UsesTLS(TLSMode::On, c.address)) << c.address;
    EXPECT_FALSE(UsesTLS(TLSMode::Off, c.address)) << c.address;
  }
}

TEST(EngineSecurityTest, ModeIsOneOfThreeWords) {
  EXPECT_EQ(ParseTLSMode("auto"), TLSMode::Auto);
  EXPECT_EQ(ParseTLSMode("true"), TLSMode::On);
  EXPECT_EQ(ParseTLSMode("False"), TLSMode::Off);
  // Rejected words give nullopt instead of a fallback mode, so a caller can tell a typo from Off.
  // The leading space in the last word is not trimmed.
  for (const char* other : {"", "yes", "1", "on", "tls", " true"}) {
    EXPECT_EQ(ParseTLSMode(other), std::nullopt) << '"' << other << '"';
  }
}

}  // namespace
}  // namespace vantor::protocol
