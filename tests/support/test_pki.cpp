#include "support/test_pki.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "support/node_process.h"

namespace vantor::testing {

namespace {

// Bound on one openssl command (a key pair or a signature).
constexpr auto kOpenSSLWait = std::chrono::seconds(30);

// Certificates outlive any test run, but not by much.
constexpr const char* kValidDays = "2";

constexpr std::string_view kConfig = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = vantor test
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[named]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:engine.test
[client]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = clientAuth
)";

// The openssl program on PATH.
std::string FindOpenSSL() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/openssl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "openssl";
}

}  // namespace

base::Result<std::unique_ptr<TestPKI>> TestPKI::Make() {
  std::string templ = (std::filesystem::temp_directory_path() / "vantor-pki-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) {
    return std::unexpected(base::Error("cannot make a temporary directory"));
  }
  std::unique_ptr<TestPKI> pki(new TestPKI(templ));
  std::ofstream(pki->Path("openssl.cnf")) << kConfig;

  const std::string cnf = pki->Path("openssl.cnf");
  const auto authority = [&](const std::string& name) {
    return pki->openssl({"req", "-x509", "-config", cnf, "-extensions", "ca", "-newkey", "ec",
                         "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                         pki->Path(name + ".key"), "-out", pki->Path(name + ".pem"), "-days",
                         kValidDays, "-subj", "/CN=" + name});
  };
  int serial = 0;
  const auto leaf = [&](const std::string& name, const std::string& ca,
                        const std::string& extensions) -> base::Result<void> {
    if (auto r =
            pki->openssl({"req", "-new", "-config", cnf, "-newkey", "ec", "-pkeyopt",
                          "ec_paramgen_curve:P-256", "-nodes", "-keyout", pki->Path(name + ".key"),
                          "-out", pki->Path(name + ".csr"), "-subj", "/CN=" + name});
        !r) {
      return r;
    }
    return pki->openssl({"x509", "-req", "-in", pki->Path(name + ".csr"), "-CA",
                         pki->Path(ca + ".pem"), "-CAkey", pki->Path(ca + ".key"), "-set_serial",
                         std::to_string(++serial), "-days", kValidDays, "-extfile", cnf,
                         "-extensions", extensions, "-out", pki->Path(name + ".pem")});
  };
  base::Result<void> made = authority("ca");
  if (made) made = authority("rogue-ca");
  if (made) made = leaf("server", "ca", "server");
  if (made) made = leaf("named", "ca", "named");
  if (made) made = leaf("client", "ca", "client");
  if (made) made = leaf("rogue", "rogue-ca", "server");
  if (!made) return std::unexpected(made.error());
  return pki;
}

TestPKI::~TestPKI() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestPKI::Path(std::string_view name) const { return dir_ + "/" + std::string(name); }

std::string TestPKI::Read(std::string_view name) const {
  std::ifstream in(Path(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

base::Result<void> TestPKI::openssl(const std::vector<std::string>& args) const {
  auto started = NodeProcess::Start(FindOpenSSL(), {}, args, "[openssl] ");
  if (!started) return std::unexpected(started.error());
  const std::optional<int> status = (*started)->WaitExit(kOpenSSLWait);
  if (status != 0) {
    std::string line = "openssl";
    for (const auto& a : args) line += " " + a;
    return std::unexpected(base::Error(fmt::format(
        "{} ended with {}", line, status ? std::to_string(*status) : std::string("no exit"))));
  }
  return base::Ok();
}

}  // namespace vantor::testing
