#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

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
template <class F>
void ShortestDigits(F v, std::string& digits, int& exponent) {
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

// strconv.FormatFloat(v, 'g', -1, bits).
template <class F>
std::string FormatShortest(F v) {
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

std::string FormatFloat(double v) { return FormatShortest(v); }

namespace format_internal {

Arg Arg::Text(std::string_view t, std::string type_name) {
  Arg a;
  a.kind = Kind::kText;
  a.type = std::move(type_name);
  a.text = t;
  return a;
}

Arg Arg::OwnedText(std::string t, std::string type_name) {
  Arg a;
  a.kind = Kind::kText;
  a.type = std::move(type_name);
  a.owned = std::move(t);
  a.has_owned = true;
  return a;
}

Arg Arg::Int(int64_t v, std::string type_name) {
  Arg a;
  a.kind = Kind::kInt;
  a.type = std::move(type_name);
  a.i = v;
  return a;
}

Arg Arg::Uint(uint64_t v, std::string type_name) {
  Arg a;
  a.kind = Kind::kUint;
  a.type = std::move(type_name);
  a.u = v;
  return a;
}

Arg Arg::Bool(bool v) {
  Arg a;
  a.kind = Kind::kBool;
  a.type = "bool";
  a.b = v;
  return a;
}

Arg Arg::Float(double v, bool single_precision) {
  Arg a;
  a.kind = Kind::kFloat;
  a.type = single_precision ? "float32" : "float64";
  a.f = v;
  a.single = single_precision;
  return a;
}

Arg Arg::Dur(Duration d) {
  Arg a;
  a.kind = Kind::kDuration;
  a.type = "time.Duration";
  a.i = d.count();
  return a;
}

Arg Arg::Err(const Error& e) {
  Arg a;
  a.kind = Kind::kError;
  a.type = "error";
  a.error = &e;
  return a;
}

Arg Arg::Nil() {
  Arg a;
  a.kind = Kind::kNil;
  a.type = "<nil>";
  return a;
}

Arg JsonArg(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::boolean:
      return Arg::Bool(value.get<bool>());
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      // Decoded JSON numbers are all double precision.
      return Arg::Float(value.get<double>(), false);
    case Type::string:
      return Arg::Text(value.get_ref<const std::string&>());
    case Type::array:
    case Type::object: {
      Arg container;
      container.kind = Arg::Kind::kJSON;
      container.type = value.is_array() ? "[]interface {}" : "map[string]interface {}";
      container.json = &value;
      return container;
    }
    case Type::binary:
    case Type::null:
    case Type::discarded:
      break;
  }
  return Arg::Nil();
}

std::string DemangledName(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status != 0 || name == nullptr) return mangled;
  return name.get();
}

namespace {

void AppendArg(std::string& out, const Arg& arg, std::string_view verb, const Error** wrapped);

// Appends a JSON array or object as Go prints the decoded value, [a b] and
// map[k:v], with `verb` applied to every key and element. Open containers are
// kept on a heap stack, not in recursive calls.
void AppendJSON(std::string& out, const nlohmann::json& root, std::string_view verb) {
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
        AppendArg(out, JsonArg(*v), verb, nullptr);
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
      AppendArg(out, Arg::Text(top.next.key()), verb, nullptr);
      out += ':';
    }
    v = &*top.next;
    ++top.next;
  }
}

void AppendBadVerb(std::string& out, const Arg& arg, std::string_view verb) {
  out += "%!";
  out += verb;
  out += '(';
  if (arg.kind == Arg::Kind::kNil) {
    out += "<nil>";
  } else {
    out += arg.type;
    out += '=';
    AppendArg(out, arg, "v", nullptr);
  }
  out += ')';
}

// Appends one argument by one verb; `verb` is a single character or, for a
// malformed format, one UTF-8 sequence.
void AppendArg(std::string& out, const Arg& arg, std::string_view verb, const Error** wrapped) {
  if (verb == "T") {
    out += arg.type;
    return;
  }
  const char v = verb.size() == 1 ? verb[0] : '\0';
  switch (arg.kind) {
    case Arg::Kind::kNil:
      if (v == 'v') {
        out += "<nil>";
        return;
      }
      break;
    case Arg::Kind::kText:
      if (v == 's' || v == 'v') {
        out += arg.Text();
        return;
      }
      if (v == 'q') {
        out += Quote(arg.Text());
        return;
      }
      break;
    case Arg::Kind::kInt:
      if (v == 'd' || v == 'v') {
        out += std::to_string(arg.i);
        return;
      }
      break;
    case Arg::Kind::kUint:
      if (v == 'd' || v == 'v') {
        out += std::to_string(arg.u);
        return;
      }
      break;
    case Arg::Kind::kBool:
      if (v == 'v' || v == 't') {
        out += arg.b ? "true" : "false";
        return;
      }
      break;
    case Arg::Kind::kFloat:
      if (v == 'v') {
        out += arg.single ? FormatShortest(static_cast<float>(arg.f)) : FormatShortest(arg.f);
        return;
      }
      break;
    case Arg::Kind::kDuration:
      if (v == 'v' || v == 's') {
        out += FormatDuration(Duration(arg.i));
        return;
      }
      if (v == 'q') {
        out += Quote(FormatDuration(Duration(arg.i)));
        return;
      }
      if (v == 'd') {
        out += std::to_string(arg.i);
        return;
      }
      break;
    case Arg::Kind::kError:
      if (v == 'v' || v == 's' || v == 'w') {
        if (v == 'w' && wrapped != nullptr && *wrapped == nullptr) *wrapped = arg.error;
        out += arg.error->Message();
        return;
      }
      if (v == 'q') {
        out += Quote(arg.error->Message());
        return;
      }
      break;
    case Arg::Kind::kList:
      if (v == 'w') break;
      out += '[';
      for (size_t i = 0; i < arg.items.size(); ++i) {
        if (i > 0) out += ' ';
        AppendArg(out, arg.items[i], verb, nullptr);
      }
      out += ']';
      return;
    case Arg::Kind::kMap:
      if (v == 'w') break;
      out += "map[";
      for (size_t i = 0; i + 1 < arg.items.size(); i += 2) {
        if (i > 0) out += ' ';
        AppendArg(out, arg.items[i], verb, nullptr);
        out += ':';
        AppendArg(out, arg.items[i + 1], verb, nullptr);
      }
      out += ']';
      return;
    case Arg::Kind::kJSON:
      if (v == 'w') break;
      AppendJSON(out, *arg.json, verb);
      return;
  }
  AppendBadVerb(out, arg, verb);
}

// The length of the UTF-8 sequence starting at s[0] (1 for a stray byte).
size_t VerbLength(std::string_view s) {
  auto [rune, width] = DecodeRune(s);
  (void)rune;
  return width == 0 ? 1 : width;
}

}  // namespace

std::string Format(std::string_view fmt, std::span<const Arg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next_arg = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t percent = fmt.find('%', i);
    if (percent == std::string_view::npos) {
      out.append(fmt, i);
      break;
    }
    out.append(fmt, i, percent - i);
    i = percent + 1;
    while (i < fmt.size() &&
           (fmt[i] == '+' || fmt[i] == '#' || fmt[i] == '-' || fmt[i] == ' ' || fmt[i] == '0')) {
      ++i;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const size_t verb_len = VerbLength(fmt.substr(i));
    const std::string_view verb = fmt.substr(i, verb_len);
    i += verb_len;
    if (verb == "%") {
      out += '%';
      continue;
    }
    if (next_arg >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    AppendArg(out, args[next_arg++], verb, wrapped);
  }
  if (next_arg < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next_arg; k < args.size(); ++k) {
      if (k > next_arg) out += ", ";
      if (args[k].kind == Arg::Kind::kNil) {
        out += "<nil>";
        continue;
      }
      out += args[k].type;
      out += '=';
      AppendArg(out, args[k], "v", nullptr);
    }
    out += ')';
  }
  return out;
}

Error MakeError(std::string_view fmt, std::span<const Arg> args) {
  const Error* cause = nullptr;
  std::string message = Format(fmt, args, &cause);
  if (cause != nullptr) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

}  // namespace format_internal
}  // namespace vantor::base
