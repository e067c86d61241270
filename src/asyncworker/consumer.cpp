#include "asyncworker/consumer.h"

namespace vantor::asyncworker {

namespace {

// Byte length of the UTF-8 character at the start of `s`, or 1 for a byte
// that does not begin a valid one (overlong forms, surrogates and values past
// U+10FFFF are invalid).
size_t CharLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 1;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 1;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 1;
  }
  return 1;
}

bool Kept(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::string NormalizeConsumerName(std::string_view name) {
  if (name.empty()) return "default";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    size_t n = CharLength(name.substr(i));
    out += (n == 1 && Kept(name[i])) ? name[i] : '-';  // a space becomes "-" too
    i += n;
  }
  size_t first = out.find_first_not_of("-_");
  if (first == std::string::npos) return "client";
  out.erase(0, first);
  if (out.size() > kMaxConsumerNameLength) out.resize(kMaxConsumerNameLength);
  return out;
}

}  // namespace vantor::asyncworker
