#include "base/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace vantor::base {
namespace {

// Reads two hex digits at s[i] into one byte.
bool hexByte(std::string_view s, size_t i, std::uint8_t& out) {
  const int hi = HexValue(s[i]);
  const int lo = HexValue(s[i + 1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi << 4 | lo);
  return true;
}

// Where the two hex digits of each byte start in the 36-character form.
constexpr size_t kByteOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

}  // namespace

Result<UUID> NewRandomUUID() {
  UUID id;
  size_t filled = 0;
  while (filled < id.bytes.size()) {
    const ssize_t n = getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          Error(std::string("failed to read random bytes: ") + std::strerror(errno)));
    }
    filled += static_cast<size_t>(n);
  }
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);  // version 4
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return id;
}

std::optional<UUID> ParseUUID(std::string_view s) {
  UUID id;
  switch (s.size()) {
    case 36:
      break;
    case 36 + 9:
      if (!EqualFoldASCII(s.substr(0, 9), "urn:uuid:")) return std::nullopt;
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return std::nullopt;
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < 16; ++i) {
        if (!hexByte(s, i * 2, id.bytes[i])) return std::nullopt;
      }
      return id;
    default:
      return std::nullopt;
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  for (size_t i = 0; i < 16; ++i) {
    if (!hexByte(s, kByteOffsets[i], id.bytes[i])) return std::nullopt;
  }
  return id;
}

std::string ToString(const UUID& id) {
  std::string out(36, '-');
  for (size_t i = 0; i < 16; ++i) {
    out[kByteOffsets[i]] = kHexDigits[id.bytes[i] >> 4];
    out[kByteOffsets[i] + 1] = kHexDigits[id.bytes[i] & 0xF];
  }
  return out;
}

}  // namespace vantor::base
