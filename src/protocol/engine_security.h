#pragma once

// How the node secures its connection to the engine: TLS or plaintext, the
// authorities it trusts, the certificate it shows when the engine asks for
// one, and the name it expects in the engine's certificate.
//
// The entry point decides this once at start-up (SetEngineSecurity); every
// engine connection dialled afterwards (Dial, the REST client) uses it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

namespace vantor::protocol {

// TASK_ENGINE_TLS: "auto" (TLS unless the engine is on this machine), "true"
// or "false".
enum class TLSMode { Auto, On, Off };

// The mode named by `value` (case does not matter); none for any other text.
std::optional<TLSMode> ParseTLSMode(std::string_view value);

// The host of an engine address: "engine:9091" gives "engine", "[::1]:9091"
// gives "::1", a gRPC target "dns:///engine:9091" gives "engine". An address
// without a port is all host ("::1" too, having more than one colon).
std::string HostOf(std::string_view address);

// Whether `host` is this machine: "localhost" (any case, with or without a
// final dot), an IPv4 address in 127.0.0.0/8 or the IPv6 loopback ::1 (also
// written in full or as the IPv4-mapped form of a 127 address). A name that
// merely resolves to loopback does not count.
bool IsLoopbackHost(std::string_view host);

// Whether the gRPC `address` stays on this machine: its host is loopback, or
// it is a local socket ("unix:...", "unix-abstract:...").
bool IsLocalAddress(std::string_view address);

// Whether a connection to the gRPC `address` uses TLS under `mode`: Auto
// means TLS unless the address is local.
bool UsesTLS(TLSMode mode, std::string_view address);

struct EngineSecurity {
  bool TLS = false;
  // PEM texts; an empty RootCertsPEM trusts the system's authorities, an
  // empty pair shows no client certificate.
  std::string RootCertsPEM;
  std::string CertChainPEM;
  std::string PrivateKeyPEM;
  // The name expected in the engine's certificate; empty: the address's host.
  std::string ServerName;
};

// The security of engine connections dialled from now on. Set once at
// start-up; plaintext until then.
void SetEngineSecurity(EngineSecurity security);
EngineSecurity CurrentEngineSecurity();

// The channel credentials for `security`: insecure ones for plaintext, SSL
// ones with its authorities and client certificate for TLS.
std::shared_ptr<grpc::ChannelCredentials> ChannelCredentialsFor(const EngineSecurity& security);

// The channel arguments `security` adds: the expected server name, if set.
void AddSecurityArguments(const EngineSecurity& security, grpc::ChannelArguments& args);

}  // namespace vantor::protocol
