#include "base/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

namespace vantor::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kLowerHex[(v >> shift) & 0xF];
  }
}

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and
// its length, or a length of 0 when the bytes are not valid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
std::pair<uint32_t, size_t> DecodeRune(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char c = byte(0);
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (!cont(1)) return {0, 0};
    return {(uint32_t{c} & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {0, 0};
    return {(uint32_t{c} & 0x0F) << 12 | (uint32_t{byte(1)} & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {0, 0};
    return {(uint32_t{c} & 0x07) << 18 | (uint32_t{byte(1)} & 0x3F) << 12 |
                (uint32_t{byte(2)} & 0x3F) << 6 | (byte(3) & 0x3F),
            4};
  }
  return {0, 0};
}

// Whether a non-ASCII code point prints as itself in a quoted text. This
// follows Go's unicode.IsPrint for the code points that matter in practice:
// C1 controls, spaces other than U+0020, line and paragraph separators,
// format characters, private-use code points and non-characters are escaped.
// Unassigned code points are treated as printable.
bool IsPrintable(uint32_t r) {
  struct Range {
    uint32_t lo, hi;
  };
  static constexpr Range kNotPrintable[] = {
      {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},
      {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},    {0x08E2, 0x08E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Digits and decimal exponent of the shortest text that reads back as `v`.
void ShortestDigits(double v, std::string& digits, int& exponent) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  (void)ec;  // the buffer always suffices
  std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
}

// The backslash escape of an ASCII character, or null when it has none.
const char* EscapeFor(char c) {
  // clang-format off
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    default: return nullptr;
  }
  // clang-format on
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      if (const char* escape = EscapeFor(static_cast<char>(c))) {
        out += escape;
        continue;
      }
      if (c < 0x20 || c == 0x7F) {
        out += "\\x";
        AppendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    auto [rune, width] = DecodeRune(s.substr(i));
    if (width == 0) {
      out += "\\x";
      AppendHex(out, c, 2);
      ++i;
      continue;
    }
    if (IsPrintable(rune)) {
      out.append(s, i, width);
    } else if (rune < 0x10000) {
      out += "\\u";
      AppendHex(out, rune, 4);
    } else {
      out += "\\U";
      AppendHex(out, rune, 8);
    }
    i += width;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  if (v == 0) return out + "0";

  std::string digits;
  int exp = 0;
  ShortestDigits(v, digits, exp);
  const int nd = static_cast<int>(digits.size());
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int magnitude = exp < 0 ? -exp : exp;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  const int dp = exp + 1;  // digits before the decimal point
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

std::string_view GoTypeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "float64";  // a decoder reads every number as a double
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "[]interface {}";
    case nlohmann::json::value_t::object:
      return "map[string]interface {}";
    case nlohmann::json::value_t::binary:
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return "<nil>";
}

namespace {

void AppendScalar(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out += FormatFloat(value.get<double>());
      return;
    case nlohmann::json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    default:
      out += "<nil>";
      return;
  }
}

// Appends `root` as Go prints the decoded value: [a b] and map[k:v]. Open
// containers are kept on a heap stack, not in recursive calls, since a value
// read from outside may nest thousands of levels deep.
void AppendDecoded(std::string& out, const nlohmann::json& root) {
  struct Open {
    const nlohmann::json* container;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  const nlohmann::json* v = &root;
  while (true) {
    if (v != nullptr) {
      if (v->is_array() || v->is_object()) {
        out += v->is_array() ? "[" : "map[";
        open.push_back({v, v->cbegin()});
      } else {
        AppendScalar(out, *v);
      }
      v = nullptr;
    }
    if (open.empty()) return;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += ']';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ' ';
    if (top.container->is_object()) {
      out += top.next.key();
      out += ':';
    }
    v = &*top.next;
    ++top.next;
  }
}

}  // namespace
}  // namespace vantor::base

fmt::format_context::iterator fmt::formatter<nlohmann::json>::format(
    const nlohmann::json& value, fmt::format_context& ctx) const {
  std::string text;
  vantor::base::AppendDecoded(text, value);
  return std::copy(text.begin(), text.end(), ctx.out());
}
