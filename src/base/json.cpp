#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

namespace vantor::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there
// does not start one (bad lead byte, bad or missing continuation, overlong
// form, surrogate, or a code point above U+10FFFF).
size_t validSequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8 / E2 80 A9) break JavaScript string literals.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

Result<void> appendDouble(std::string& out, double f) {
  if (std::isnan(f)) return std::unexpected(Error("json: unsupported value: NaN"));
  if (std::isinf(f)) {
    return std::unexpected(
        Error(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  // The shortest digits that read back to the same value, and their exponent.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  if (std::signbit(f)) out += '-';
  const double abs = std::fabs(f);
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    // Exponent form: d[.ddd]e±X with at least two exponent digits when
    // positive (1e+21) and as few as needed when negative (1e-7).
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (exp >= 0 && mag < 10) out += '0';
    out += std::to_string(mag);
    return Ok();
  }
  // Plain decimal form, padded with zeros rather than printing digits beyond
  // the shortest ones (1.2345678901234568e20 -> 123456789012345680000).
  const int point = exp + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return Ok();
}

Result<void> appendValue(std::string& out, const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::null:
      out += "null";
      return Ok();
    case JSON::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return Ok();
    case JSON::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return Ok();
    case JSON::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return Ok();
    case JSON::value_t::number_float:
      return appendDouble(out, v.get<double>());
    case JSON::value_t::string:
      appendString(out, v.get_ref<const std::string&>());
      return Ok();
    case JSON::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (auto r = appendValue(out, item); !r) return r;
      }
      out += ']';
      return Ok();
    }
    case JSON::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        if (auto r = appendValue(out, item); !r) return r;
      }
      out += '}';
      return Ok();
    }
    case JSON::value_t::binary:
      return std::unexpected(Error("json: unsupported type: binary"));
    case JSON::value_t::discarded:
      break;
  }
  return std::unexpected(Error("json: unsupported value: discarded"));
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD. JSON's own
// syntax is ASCII, so this changes only the contents of strings (or turns
// garbage outside strings into different garbage).
std::string sanitizeUTF8Impl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = validSequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A number literal too large for a double is read as an infinity; reject it.
Result<void> checkFinite(const JSON& v) {
  switch (v.type()) {
    case JSON::value_t::number_float:
      if (!std::isfinite(v.get<double>())) {
        return std::unexpected(Error("json: number out of range for a double"));
      }
      return Ok();
    case JSON::value_t::array:
    case JSON::value_t::object:
      for (const auto& item : v) {
        if (auto r = checkFinite(item); !r) return r;
      }
      return Ok();
    default:
      return Ok();
  }
}

}  // namespace

Result<std::string> MarshalJSON(const JSON& value) {
  std::string out;
  if (auto r = appendValue(out, value); !r) return std::unexpected(r.error());
  return out;
}

Result<JSON> ParseJSON(std::string_view text) {
  JSON value;
  try {
    const std::string clean = sanitizeUTF8Impl(text);
    value = JSON::parse(clean);
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("invalid JSON: ") + e.what()));
  }
  if (auto r = checkFinite(value); !r) return std::unexpected(r.error());
  NumbersToDoubles(value);
  return value;
}

void NumbersToDoubles(JSON& value) {
  switch (value.type()) {
    case JSON::value_t::number_integer:
      value = static_cast<double>(value.get<std::int64_t>());
      break;
    case JSON::value_t::number_unsigned:
      value = static_cast<double>(value.get<std::uint64_t>());
      break;
    case JSON::value_t::array:
    case JSON::value_t::object:
      for (auto& item : value) NumbersToDoubles(item);
      break;
    default:
      break;
  }
}

std::string ValidUTF8(std::string_view text) { return sanitizeUTF8Impl(text); }

const char* JSONKindName(const JSON& value) {
  switch (value.type()) {
    case JSON::value_t::null:
      return "null";
    case JSON::value_t::boolean:
      return "bool";
    case JSON::value_t::number_integer:
    case JSON::value_t::number_unsigned:
    case JSON::value_t::number_float:
      return "number";
    case JSON::value_t::string:
      return "string";
    case JSON::value_t::array:
      return "array";
    case JSON::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Error UnmarshalFieldError(const JSON& value, std::string_view key, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += JSONKindName(value);
  msg += " into field \"";
  msg += key;
  msg += "\" of type ";
  msg += want;
  return Error(std::move(msg));
}

Error UnmarshalRecordError(const JSON& value, std::string_view record) {
  std::string msg = "json: cannot unmarshal ";
  msg += JSONKindName(value);
  msg += " into value of type ";
  msg += record;
  return Error(std::move(msg));
}

}  // namespace vantor::base
