#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/strings.h"

namespace vantor::base {

const JSON* Member(const JSON& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string TextOf(const JSON* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}
namespace {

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
          out += kHexDigits[c >> 4];
          out += kHexDigits[c & 0xF];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 0xF];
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

// Writes a value that is neither an array nor an object.
Result<void> appendScalar(std::string& out, const JSON& v) {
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
    case JSON::value_t::binary:
      return std::unexpected(Error("json: unsupported type: binary"));
    case JSON::value_t::array:
    case JSON::value_t::object:
    case JSON::value_t::discarded:
      break;
  }
  return std::unexpected(Error("json: unsupported value: discarded"));
}

// How many ASCII bytes start at s[i], looked at eight at a time: most text is
// ASCII, and the chunks of a long answer are checked whole each time.
size_t asciiRun(std::string_view s, size_t i) {
  const size_t start = i;
  for (uint64_t word; i + 8 <= s.size(); i += 8) {
    std::memcpy(&word, s.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - start;
}

// Appends the UTF-8 sequence at s[i], or U+FFFD for a byte that does not start
// a valid one; returns how many bytes of `s` it took.
size_t appendValidSequence(std::string& out, std::string_view s, size_t i) {
  const size_t n = validSequenceLength(s, i);
  if (n == 0) {
    out += "\xEF\xBF\xBD";
    return 1;
  }
  out.append(s.substr(i, n));
  return n;
}

// Replaces every byte that is not part of valid UTF-8 with U+FFFD.
std::string sanitizeUTF8Impl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t ascii = asciiRun(s, i);
    out.append(s, i, ascii);
    i += ascii;
    if (i < s.size()) i += appendValidSequence(out, s, i);
  }
  return out;
}

// The UTF-16 code unit of the escape \uXXXX at s[i], or -1 when there is none.
int escapedUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int unit = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + digit;
  }
  return unit;
}

bool isHighSurrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text that the JSON reader is given is `s` with these repairs:
//  - every byte that is not part of valid UTF-8 becomes U+FFFD (JSON's own
//    syntax is ASCII, so this changes only the contents of strings, or turns
//    garbage outside strings into different garbage);
//  - inside strings, a \u escape of a UTF-16 surrogate that is not part of a
//    high-then-low pair becomes \ufffd, as Go's decoder reads it: a client that
//    cuts an emoji in half sends one, and the parser would refuse the text;
//  - nesting of arrays and objects deeper than kMaxJSONDepth is refused before
//    anything is built. Brackets are counted outside strings only, so the
//    count is exact for valid JSON; invalid JSON fails either way.
// One pass does both jobs: with `out` it writes the repaired text there;
// without, it only tells whether a repair is needed and stops at the first.
Result<bool> repairText(std::string_view s, std::string* out) {
  if (out != nullptr) out->reserve(s.size());
  bool repaired = false;
  int depth = 0;
  bool inString = false;
  size_t i = 0;
  // Takes n bytes of `s` unchanged.
  const auto keep = [&](size_t n) {
    if (out != nullptr) out->append(s.substr(i, n));
    i += n;
  };
  // Takes n bytes of `s` as `replacement`; false when only asked whether.
  const auto replace = [&](size_t n, std::string_view replacement) {
    repaired = true;
    if (out == nullptr) return false;
    out->append(replacement);
    i += n;
    return true;
  };
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const size_t n = validSequenceLength(s, i);
      if (n > 0) {
        keep(n);
      } else if (!replace(1, "\xEF\xBF\xBD")) {
        return true;
      }
      continue;
    }
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJSONDepth) {
          return std::unexpected(Error("invalid JSON: nesting deeper than " +
                                       std::to_string(kMaxJSONDepth) + " levels"));
        }
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      keep(1);
      continue;
    }
    if (c == '"') {
      inString = false;
    } else if (c == '\\') {
      const int unit = escapedUnit(s, i);
      if (isHighSurrogate(unit) && isLowSurrogate(escapedUnit(s, i + 6))) {
        keep(12);
        continue;
      }
      if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
        if (!replace(6, "\\ufffd")) return true;
        continue;
      }
      // Any other escape: its second character never ends the string.
      if (i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
        keep(2);
        continue;
      }
    }
    keep(1);
  }
  return repaired;
}

// Calls `visit` on `root` and on every value inside it, at any depth, without
// recursion; stops early when `visit` returns false, and then returns false.
template <class Value, class Visit>
bool visitAll(Value& root, Visit visit) {
  std::vector<Value*> pending{&root};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (!visit(*v)) return false;
    if (v->is_array() || v->is_object()) {
      for (auto& item : *v) pending.push_back(&item);
    }
  }
  return true;
}

void integerToDouble(JSON& v) {
  if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    v = static_cast<double>(v.get<std::int64_t>());
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // Most text needs no escapes: one allocation for the whole of it.
  out.reserve(out.size() + s.size() + 2);
  appendString(out, s);
}

Result<std::string> MarshalJSON(const JSON& value) {
  // Arrays and objects being written, each with its next element; a loop
  // rather than recursion, since the value may come from outside.
  struct Open {
    const JSON* container;
    JSON::const_iterator next;
  };
  std::vector<Open> open;
  std::string out;
  const JSON* v = &value;
  while (true) {
    if (v != nullptr) {
      if (v->is_array() || v->is_object()) {
        out += v->is_array() ? '[' : '{';
        open.push_back({v, v->cbegin()});
      } else if (auto r = appendScalar(out, *v); !r) {
        return std::unexpected(r.error());
      }
      v = nullptr;
    }
    if (open.empty()) return out;
    Open& top = open.back();
    if (top.next == top.container->cend()) {
      out += top.container->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (top.container->is_object()) {
      appendString(out, top.next.key());
      out += ':';
    }
    v = &*top.next;
    ++top.next;
  }
}

Result<JSON> ParseJSON(std::string_view text) {
  // Text that needs no repair is parsed where it lies: a request of many
  // megabytes is not copied once more on its way into the tree.
  auto repair = repairText(text, nullptr);
  if (!repair) return std::unexpected(repair.error());
  std::string clean;
  if (*repair) {
    if (auto done = repairText(text, &clean); !done) return std::unexpected(done.error());
    text = clean;
  }
  // Every number a double, each string decoded once into its place.
  return ReadJSONText(text);
}

void NumbersToDoubles(JSON& value) {
  visitAll(value, [](JSON& v) {
    integerToDouble(v);
    return true;
  });
}

JSON CopyJSON(const JSON& value) {
  JSON root;
  // Each pending pair is a value still to copy and the place it goes to; the
  // places are elements of arrays already sized and members of maps, which
  // stay where they are while their siblings are filled in.
  std::vector<std::pair<const JSON*, JSON*>> pending{{&value, &root}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->is_array()) {
      *to = JSON::array();
      auto& items = to->get_ref<JSON::array_t&>();
      items.resize(from->size());
      for (size_t i = 0; i < items.size(); ++i) pending.emplace_back(&(*from)[i], &items[i]);
    } else if (from->is_object()) {
      *to = JSON::object();
      auto& members = to->get_ref<JSON::object_t&>();
      for (auto it = from->cbegin(); it != from->cend(); ++it) {
        pending.emplace_back(&it.value(), &members[it.key()]);
      }
    } else {
      *to = *from;
    }
  }
  return root;
}

std::string ValidUTF8(std::string_view text) { return sanitizeUTF8Impl(text); }

bool IsValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    i += asciiRun(text, i);
    if (i == text.size()) break;
    const size_t n = validSequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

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
