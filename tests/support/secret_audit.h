#pragma once

// The log audit of the end-to-end tests: every secret a test gives a node
// process (the engine token, each API key, a password inside a URL) is noted
// when the process starts; the process's output and every message the fake
// engine receives are then checked against all of them, so that a secret in a
// log line or on the wire fails whichever test it happens in.

#include <map>
#include <string>
#include <string_view>

namespace vantor::testing {

// Notes the secrets among `env`'s values: AUTH_TOKEN, every variable ending in
// _API_KEY or _TOKEN, and the password of a URL with user:password@. Values
// shorter than 6 bytes are not noted (they would match ordinary text).
void NoteSecrets(const std::map<std::string, std::string>& env);

// The first noted secret that `text` holds; empty when none.
std::string SecretIn(std::string_view text);

}  // namespace vantor::testing
