/*
 * Decides whether an engine address calls for TLS and turns the chosen settings into gRPC
 * credentials and channel arguments. In Auto mode the address is reduced to its host, and only a
 * loopback host or a local socket goes without TLS. The settings are one process-wide value behind
 * a mutex, handed out as copies.
 */
#include "protocol/engine_security.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <mutex>

#include "base/strings.h"

namespace vantor::protocol {

namespace {

std::mutex g_securityMu;
EngineSecurity g_security;  // guarded by g_securityMu

// The address without a "dns:" scheme and its optional authority
// ("dns:///host:port", "dns://8.8.8.8/host:port", "dns:host:port").
std::string_view WithoutDNSScheme(std::string_view address) {
  if (!address.starts_with("dns:")) return address;
  address.remove_prefix(4);
  if (address.starts_with("//")) {
    const size_t slash = address.find('/', 2);
    // "///engine:9091" has its slash at index 2 and leaves "engine:9091". An authority with no
    // slash after it leaves an empty address, which does not count as loopback.
    address.remove_prefix(slash == std::string_view::npos ? address.size() : slash + 1);
  }
  return address;
}

}  // namespace

std::optional<TLSMode> ParseTLSMode(std::string_view value) {
  const std::string word = base::LowerCase(value);
  if (word == "auto") return TLSMode::Auto;
  if (word == "true") return TLSMode::On;
  if (word == "false") return TLSMode::Off;
  return std::nullopt;
}

std::string HostOf(std::string_view address) {
  address = WithoutDNSScheme(address);
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    // Without a closing bracket the text stays whole, so it matches no loopback form and Auto
    // picks TLS.
    return std::string(address);
  }
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return std::string(address);
  }
  return std::string(address.substr(0, colon));
}

bool IsLoopbackHost(std::string_view host) {
  std::string name = base::LowerCase(host);
  if (name.ends_with('.')) name.pop_back();
  if (name == "localhost") return true;
  in_addr v4{};
  // inet_pton takes only full dotted quads, so a short form such as "127.1" is not loopback here.
  if (inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsLocalAddress(std::string_view address) {
  // Tested before HostOf, which would cut "unix:/run/x" at its colon and yield the host "unix".
  if (address.starts_with("unix:") || address.starts_with("unix-abstract:")) return true;
  return IsLoopbackHost(HostOf(address));
}

bool UsesTLS(TLSMode mode, std::string_view address) {
  switch (mode) {
    case TLSMode::On:
      return true;
    case TLSMode::Off:
      return false;
    case TLSMode::Auto:
      break;
  }
  return !IsLocalAddress(address);
}

void SetEngineSecurity(EngineSecurity security) {
  std::lock_guard lock(g_securityMu);
  g_security = std::move(security);
}

EngineSecurity CurrentEngineSecurity() {
  std::lock_guard lock(g_securityMu);
  // The copy is made before the lock is released, so a caller never sees a half-replaced value.
  return g_security;
}

std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(const EngineSecurity& security) {
  if (!security.TLS) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = security.RootCertsPEM;
  options.pem_cert_chain = security.CertChainPEM;
  options.pem_private_key = security.PrivateKeyPEM;
  return grpc::SslCredentials(options);
}

void AddSecurityArguments(const EngineSecurity& security, grpc::ChannelArguments& args) {
  // The override applies only to TLS: a plaintext channel has no certificate to compare the name
  // with.
  if (security.TLS && !security.ServerName.empty()) {
    args.SetSslTargetNameOverride(security.ServerName);
  }
}

}  // namespace vantor::protocol
