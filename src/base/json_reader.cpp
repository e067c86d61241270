/*
 * Turns JSON text into a JSON tree with a single cursor that moves forward over the text and an
 * explicit stack of the containers still open. Read alternates between two states: taking a value,
 * and deciding what follows a finished one. Scalars go through string, number and literal, and
 * member reads a name and prepares the slot its value will fill. Every step shares the cursor,
 * which must stand on the first byte of a token when its method is called and is left just past it
 * on success. The first failure ends the read, and the cursor then supplies the offset in the
 * message.
 */
#include "base/json_reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace vantor::base {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Appends the UTF-8 form of cp in one to four bytes; 0x20AC, for example, gives E2 82 AC. It does
// not check for surrogates: string() joins or refuses them before calling.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // For {"a":[1,2]} the object is opened and "a" becomes pending, the array is placed there and
  // opened, 1 and 2 are appended, and then ']' and '}' are both handled by the inner loop before
  // it finds the stack empty and returns.
  Result<JSON> Read() {
    // Offsets in error messages still count these three bytes.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    JSON root;
    // Containers being filled, innermost last; for an object, the member
    // whose value comes next is `pending`.
    std::vector<JSON*> open;
    JSON* pending = nullptr;
    // Where the next value goes: the root, the member named last, or the end
    // of the innermost array.
    const auto place = [&](JSON&& v) -> JSON* {
      // The pointers in `open` stay valid because an array grows only while it is the innermost
      // container, so no open container lies inside the elements that a reallocation moves. Object
      // members live in map nodes, which do not move when others are added.
      if (open.empty()) {
        root = std::move(v);
        return &root;
      }
      JSON* top = open.back();
      if (top->is_array()) {
        auto& items = top->get_ref<JSON::array_t&>();
        items.push_back(std::move(v));
        return &items.back();
      }
      *pending = std::move(v);
      // The slot is used once: after a nested object closes, `pending` still points into that
      // object, so member() must set it again before the next value of the outer one.
      return pending;
    };

    for (;;) {
      // A value.
      skipSpace();
      if (i_ >= s_.size()) return fail("unexpected end of input, a value expected");
      const char c = s_[i_];
      if (c == '{') {
        ++i_;
        open.push_back(place(JSON::object()));
        skipSpace();
        // An empty container is closed here and falls through to the code after a value. Only this
        // spot accepts '}' without a member before it, so {"a":1,} fails in member().
        if (peek('}')) {
          ++i_;
          open.pop_back();
        } else if (auto named = member(*open.back()); !named) {
          return std::unexpected(named.error());
        } else {
          pending = *named;
          continue;
        }
      } else if (c == '[') {
        ++i_;
        open.push_back(place(JSON::array()));
        skipSpace();
        if (peek(']')) {
          ++i_;
          open.pop_back();
        } else {
          // The first element is read as an ordinary value. The same path follows a comma, which
          // is why [1,] fails with "invalid literal" at the bracket.
          continue;
        }
      } else if (c == '"') {
        auto text = string();
        if (!text) return std::unexpected(text.error());
        place(JSON(std::move(*text)));
      } else if (c == '-' || isDigit(c)) {
        auto n = number();
        if (!n) return std::unexpected(n.error());
        // literal() matches only a prefix, so "truex" passes it and is refused by the check of
        // what follows the value.
        place(JSON(*n));
      } else if (literal("true")) {
        place(JSON(true));
      } else if (literal("false")) {
        place(JSON(false));
      } else if (literal("null")) {
        place(JSON(nullptr));
      } else {
        return fail("invalid literal");
      }

      // After a value: the next element or member, or the end of containers.
      for (;;) {
        skipSpace();
        if (open.empty()) {
          if (i_ != s_.size()) return fail("unexpected text after the value");
          return root;
        }
        JSON* top = open.back();
        if (i_ >= s_.size()) return fail("unexpected end of input");
        const char next = s_[i_];
        if (top->is_array()) {
          if (next == ',') {
            ++i_;
            break;  // the next element
          }
          if (next != ']') return fail("',' or ']' expected");
          ++i_;
          open.pop_back();
          continue;
        }
        if (next == ',') {
          ++i_;
          skipSpace();
          auto named = member(*top);
          if (!named) return std::unexpected(named.error());
          pending = *named;
          break;
        }
        if (next != '}') return fail("',' or '}' expected");
        ++i_;
        open.pop_back();
      }
    }
  }

 private:
  // Reports the current i_, so callers move the cursor to the offending byte first where it stands
  // elsewhere.
  std::unexpected<Error> fail(std::string_view what) const {
    return std::unexpected(
        Error("invalid JSON: " + std::string(what) + " at byte " + std::to_string(i_)));
  }

  void skipSpace() {
    while (i_ < s_.size() && isSpace(s_[i_])) ++i_;
  }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A member's name and the colon after it; the place of its value in `obj`.
  Result<JSON*> member(JSON& obj) {
    if (!peek('"')) return fail("a member name expected");
    auto name = string();
    if (!name) return std::unexpected(name.error());
    skipSpace();
    if (!peek(':')) return fail("':' expected");
    // For a repeated name this is the slot of the earlier value, which place() overwrites whole;
    // two objects under one name are not merged.
    ++i_;
    // A later member of the same name replaces the earlier one.
    return &obj.get_ref<JSON::object_t&>()[std::move(*name)];
  }

  // A string at s_[i_] == '"'. Its end is found first, so that the decoded
  // text (never longer than the raw one) is allocated once.
  Result<std::string> string() {
    const size_t start = ++i_;
    size_t end = start;
    bool escaped = false, high = false;
    while (end < s_.size()) {
      const char c = s_[end];
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        i_ = end;
        return fail("control character in a string");
      }
      if (static_cast<unsigned char>(c) >= 0x80) high = true;
      if (c == '\\') {
        escaped = true;
        // A backslash as the last byte of the text takes `end` one past the size, hence the >= in
        // the check after the loop. A raw control character skipped here is still refused, as an
        // invalid escape, when decoding.
        ++end;  // the escaped character cannot end the string
      }
      ++end;
    }
    if (end >= s_.size()) {
      i_ = s_.size();
      return fail("unterminated string");
    }
    const std::string_view raw = s_.substr(start, end - start);
    if (high && !IsValidUTF8(raw)) {
      i_ = start;
      return fail("invalid UTF-8 in a string");
    }
    std::string out;
    if (!escaped) {
      out.assign(raw);
      i_ = end + 1;
      return out;
    }
    out.reserve(raw.size());
    for (i_ = start; i_ < end;) {
      const size_t run = raw.find('\\', i_ - start);
      const size_t stop = run == std::string_view::npos ? end : start + run;
      out.append(s_.substr(i_, stop - i_));
      i_ = stop;
      if (i_ >= end) break;
      ++i_;  // the backslash
      // Stays before `end`, since the scan above stepped over each backslash together with the
      // character after it.
      const char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int unit = hexUnit(end);
          if (unit < 0) return fail("invalid \\u escape");
          uint32_t cp = static_cast<uint32_t>(unit);
          if (unit >= 0xDC00 && unit <= 0xDFFF) return fail("lone low surrogate escape");
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i_ + 2 > end || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail("high surrogate escape without a low one");
            }
            i_ += 2;
            const int low = hexUnit(end);
            // Also catches the -1 of malformed digits.
            if (low < 0xDC00 || low > 0xDFFF)
              return fail("high surrogate escape without a low one");
            cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(low - 0xDC00);
          }
          appendCodePoint(out, cp);
          break;
        }
        default:
          // Steps back so that the offset names the character after the backslash.
          --i_;
          return fail("invalid escape");
      }
    }
    i_ = end + 1;
    return out;
  }

  // The four hex digits of a \u escape at s_[i_], before `end`; -1 if not.
  int hexUnit(size_t end) {
    if (i_ + 4 > end) return -1;
    int unit = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[i_ + k]);
      if (h < 0) return -1;
      unit = unit * 16 + h;
    }
    i_ += 4;
    return unit;
  }

  // A number at s_[i_], by JSON's grammar, as a double.
  Result<double> number() {
    // The grammar is walked by hand because from_chars alone would accept forms JSON forbids, such
    // as "inf" or "1.". A leading zero ends the integer part, so in "01" the 1 is left over and
    // refused by the caller.
    const size_t start = i_;
    if (peek('-')) ++i_;
    if (peek('0')) {
      ++i_;
    } else if (i_ < s_.size() && isDigit(s_[i_])) {
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    } else {
      return fail("invalid number");
    }
    // Stays true only without fraction and exponent, so "-0" loses its sign below while "-0.0"
    // keeps it.
    bool integer = true;
    if (peek('.')) {
      integer = false;
      ++i_;
      if (!(i_ < s_.size() && isDigit(s_[i_]))) return fail("invalid number");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    if (peek('e') || peek('E')) {
      integer = false;
      ++i_;
      if (peek('+') || peek('-')) ++i_;
      if (!(i_ < s_.size() && isDigit(s_[i_]))) return fail("invalid number");
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    const std::string_view literal = s_.substr(start, i_ - start);
    double value = 0;
    const auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (ec == std::errc::result_out_of_range) {
      // Too large, or too small for a normal double: strtod tells which, and
      // gives the subnormal or zero of a small one.
      const std::string copy(literal);
      // from_chars leaves `value` untouched when out of range; 1e400 becomes infinite here and is
      // refused, 1e-400 becomes 0.
      value = std::strtod(copy.c_str(), nullptr);
      if (!std::isfinite(value)) {
        i_ = start;
        return fail("number out of range for a double");
      }
    } else if (ec != std::errc() || ptr != literal.data() + literal.size()) {
      i_ = start;
      return fail("invalid number");
    }
    // An integer is read as an integer and then made a double: "-0" is 0.
    if (integer && value == 0) value = 0;
    return value;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

Result<JSON> ReadJSONText(std::string_view text) { return Reader(text).Read(); }

}  // namespace vantor::base
