/*
 * Turns the engine's TLS settings into the flag, server name and PEM texts of a
 * protocol::EngineSecurity, and logs how the engine is reached. EngineSecurityFrom checks the mode
 * and the certificate pair before it opens a file, and its first error ends it, so a caller gets a
 * complete result or none. LogEngineConnection takes that result, since for gRPC it reports the
 * TLS choice made there.
 */
#include "entry/engine_link.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/log.h"

namespace vantor::entry {

namespace {

// The contents of the PEM file that `setting` names.
base::Result<std::string> ReadPEM(std::string_view setting, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(
        base::Error(fmt::format("{}: cannot read {}: {}", setting, path, std::strerror(errno))));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(
        base::Error(fmt::format("{}: cannot read {}: {}", setting, path, std::strerror(errno))));
  }
  // An empty text would quietly mean "the system's authorities" or "no
  // certificate" to the TLS library.
  if (text.find("-----BEGIN ") == std::string::npos) {
    // Only the opening marker is looked for, anywhere in the text, so lines ahead of the first
    // block are accepted; the block itself is not parsed here.
    return std::unexpected(base::Error(fmt::format("{}: {} holds no PEM block", setting, path)));
  }
  return text;
}

// "<host:port>" of a REST URL: what lies between the scheme and the path.
std::string AuthorityOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

}  // namespace

base::Result<protocol::EngineSecurity> EngineSecurityFrom(const config::TaskEngineConfig& cfg) {
  const std::optional<protocol::TLSMode> mode = protocol::ParseTLSMode(cfg.TLS);
  if (!mode) {
    return std::unexpected(base::Error(
        fmt::format("TASK_ENGINE_TLS must be auto, true or false, not {}", base::Quote(cfg.TLS))));
  }
  // The two tests differ only when exactly one path is set. Both empty passes and means no client
  // certificate.
  if (cfg.ClientCert.empty() != cfg.ClientKey.empty()) {
    const bool certOnly = cfg.ClientKey.empty();
    return std::unexpected(
        base::Error(fmt::format("{} is set ({}) but {} is not: a client certificate needs both",
                                certOnly ? "TASK_ENGINE_CLIENT_CERT" : "TASK_ENGINE_CLIENT_KEY",
                                certOnly ? cfg.ClientCert : cfg.ClientKey,
                                certOnly ? "TASK_ENGINE_CLIENT_KEY" : "TASK_ENGINE_CLIENT_CERT")));
  }

  protocol::EngineSecurity security;
  security.TLS = protocol::UsesTLS(*mode, cfg.GRPCAddr);
  security.ServerName = cfg.ServerName;
  // The rows hold references: `pem` writes straight into `security`, while `setting` serves the
  // error texts.
  const struct {
    std::string_view setting;
    const std::string& path;
    std::string& pem;
  } files[] = {
      {"TASK_ENGINE_CA_FILE", cfg.CAFile, security.RootCertsPEM},
      {"TASK_ENGINE_CLIENT_CERT", cfg.ClientCert, security.CertChainPEM},
      {"TASK_ENGINE_CLIENT_KEY", cfg.ClientKey, security.PrivateKeyPEM},
  };
  for (const auto& file : files) {
    // An unset path is no error; its PEM text stays empty.
    if (file.path.empty()) continue;
    auto pem = ReadPEM(file.setting, file.path);
    if (!pem) return std::unexpected(pem.error());
    file.pem = std::move(*pem);
  }
  return security;
}

void LogEngineConnection(const config::TaskEngineConfig& cfg,
                         const protocol::EngineSecurity& security) {
  // Without a gRPC address the REST client is used, secured by its URL's scheme.
  const bool rest = cfg.GRPCAddr.empty();
  const bool tls = rest ? std::string_view(cfg.URL).starts_with("https://") : security.TLS;
  const std::string target = rest ? AuthorityOf(cfg.URL) : cfg.GRPCAddr;
  if (target.empty()) return;  // no engine to reach: building the worker says so
  base::LogInfof("Task engine connection: {} to {}", tls ? "TLS" : "plaintext", target);
  // Plaintext to a local address, as protocol::IsLocalAddress judges it, draws no warning.
  if (!tls && !protocol::IsLocalAddress(target)) {
    base::LogWarnf("WARNING: AUTH_TOKEN travels without TLS to {}", protocol::HostOf(target));
  }
}

}  // namespace vantor::entry
