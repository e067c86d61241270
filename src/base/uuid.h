#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantor::base {

// A 128-bit universally unique identifier.
struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  // The version number held in the high nibble of byte 6 (4 for random ones).
  int Version() const { return bytes[6] >> 4; }

  friend bool operator==(const UUID&, const UUID&) = default;
};

// A random (version 4, RFC 4122 variant) UUID from the system's random source.
Result<UUID> NewRandomUUID();

// Reads a UUID in any of these forms (hex digits in either case):
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (prefix in either case)
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx
// Version and variant are not checked. Anything else yields nullopt.
std::optional<UUID> ParseUUID(std::string_view text);

// The canonical 36-character lower-case form.
std::string ToString(const UUID& id);

}  // namespace vantor::base
