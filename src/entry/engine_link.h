#pragma once

// How the node reaches the engine: TLS or plaintext, decided and checked once
// at start-up from the TASK_ENGINE_* settings.

#include "base/error.h"
#include "config/config.h"
#include "protocol/engine_security.h"

namespace vantor::entry {

// The security of the engine connection the settings ask for, with the PEM
// files read. Fails, with a text naming the setting (and the file), for a
// TASK_ENGINE_TLS other than auto, true or false, a file that cannot be read
// or holds no PEM block, and a client certificate without its key or a key
// without its certificate.
base::Result<protocol::EngineSecurity> EngineSecurityFrom(const config::TaskEngineConfig& cfg);

// Logs how the engine is reached: "Task engine connection: TLS to <host:port>"
// or "... plaintext to <host:port>", and for plaintext to a host that is not
// loopback a warning that the token travels in the clear (never the token).
// Nothing without an engine address.
void LogEngineConnection(const config::TaskEngineConfig& cfg,
                         const protocol::EngineSecurity& security);

}  // namespace vantor::entry
