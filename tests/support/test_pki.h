#pragma once

// A small public-key infrastructure made at test time with the openssl
// command, for tests of TLS between the node and an engine on 127.0.0.1. All
// files live in a temporary directory removed with the object.
//
//   ca.pem, ca.key                the authority the node is told to trust
//   server.pem, server.key        engine certificate by ca, for 127.0.0.1 and localhost
//   named.pem, named.key          engine certificate by ca, for the name engine.test only
//   client.pem, client.key        node (client) certificate by ca
//   rogue-ca.pem, rogue-ca.key    an authority nobody trusts
//   rogue.pem, rogue.key          engine certificate by rogue-ca, for 127.0.0.1 and localhost

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantor::testing {

class TestPKI {
 public:
  // The name in named.pem.
  static constexpr std::string_view kServerName = "engine.test";

  // Makes every file; fails with openssl's exit status and command line when
  // a step fails.
  static base::Result<std::unique_ptr<TestPKI>> Make();
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;

  // The path of one of the files above (or of a new file in the directory).
  std::string Path(std::string_view name) const;
  // The contents of one of the files above.
  std::string Read(std::string_view name) const;

 private:
  explicit TestPKI(std::string dir) : dir_(std::move(dir)) {}
  base::Result<void> openssl(const std::vector<std::string>& args) const;

  const std::string dir_;
};

}  // namespace vantor::testing
