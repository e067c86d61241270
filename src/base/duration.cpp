#include "base/duration.h"

#include <cstdint>
#include <optional>
#include <string>

#include "base/strings.h"

namespace vantor::base {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

// Quotes a duration text for error messages: non-ASCII and control bytes are
// shown as \xNN, quotes and backslashes are escaped.
std::string QuoteForError(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  out += '"';
  return out;
}

Error InvalidDuration(std::string_view original) {
  return Error("time: invalid duration " + QuoteForError(original));
}

// Consumes leading decimal digits; fails when the value exceeds 2^63.
std::optional<uint64_t> LeadingInt(std::string_view& s) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (x > kMaxMagnitude / 10) return std::nullopt;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kMaxMagnitude) return std::nullopt;
  }
  s.remove_prefix(i);
  return x;
}

// Consumes leading fraction digits. Digits past the precision that fits in
// 63 bits are consumed but ignored.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" /* U+00B5 */ || unit == "\xCE\xBCs" /* U+03BC */) {
    return 1000;
  }
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

bool IsDigitOrDot(char c) { return c == '.' || (c >= '0' && c <= '9'); }

// Writes v / 10^prec's fraction digits (without trailing zeros, and without
// the point when the fraction is zero) before position w of buf; returns the
// new start and v / 10^prec.
size_t FormatFraction(char* buf, size_t w, uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FormatInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::expected<Duration, Error> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::unexpected(InvalidDuration(original));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!IsDigitOrDot(s[0])) return std::unexpected(InvalidDuration(original));

    const size_t before_int = s.size();
    std::optional<uint64_t> whole = LeadingInt(s);
    if (!whole) return std::unexpected(InvalidDuration(original));
    uint64_t v = *whole;
    const bool has_int = before_int != s.size();

    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t before_frac = s.size();
      LeadingFraction(s, frac, scale);
      has_frac = before_frac != s.size();
    }
    if (!has_int && !has_frac) return std::unexpected(InvalidDuration(original));

    size_t unit_len = 0;
    while (unit_len < s.size() && !IsDigitOrDot(s[unit_len])) ++unit_len;
    if (unit_len == 0) {
      return std::unexpected(Error("time: missing unit in duration " + QuoteForError(original)));
    }
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) {
      return std::unexpected(Error("time: unknown unit " + QuoteForError(unit_text) +
                                   " in duration " + QuoteForError(original)));
    }

    if (v > kMaxMagnitude / *unit) return std::unexpected(InvalidDuration(original));
    v *= *unit;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxMagnitude) return std::unexpected(InvalidDuration(original));
    }
    total += v;
    if (total > kMaxMagnitude) return std::unexpected(InvalidDuration(original));
  }

  if (negative) {
    // total <= 2^63, so the negation fits (2^63 itself becomes the minimum).
    return Duration(static_cast<int64_t>(0 - total));
  }
  if (total > kMaxMagnitude - 1) return std::unexpected(InvalidDuration(original));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof(buf);

  const int64_t count = d.count();
  const bool negative = count < 0;
  uint64_t u = static_cast<uint64_t>(count);
  if (negative) u = 0 - u;

  if (u < 1000000000) {
    // Below one second, the largest sub-second unit keeps the text short.
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 micro sign, UTF-8 C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FormatFraction(buf, w, u, 9);
    // u now counts whole seconds.
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days vary in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace vantor::base
