#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vantor::base {

// The lower-case hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `c` lower-cased if it is an ASCII capital letter, otherwise unchanged.
char LowerASCII(char c);

// Whether `a` and `b` are equal apart from the case of ASCII letters (header
// names, JSON member names, URN prefixes).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `text` lower-cased for substring rules: ASCII letters, plus the two
// non-ASCII letters whose lower case is an ASCII letter (U+0130 becomes "i",
// the Kelvin sign U+212A becomes "k"). Other bytes are kept as they are.
std::string LowerCase(std::string_view text);

// Whether `text` contains `pattern`, both compared after LowerCase.
bool ContainsFold(std::string_view text, std::string_view pattern);

// Whether `text`, after LowerCase, contains any of `patterns` (which are
// given in lower case).
bool ContainsAnyFold(std::string_view text, std::initializer_list<std::string_view> patterns);

// `s` without leading and trailing white space: ASCII space, tab, line feed,
// vertical tab, form feed and carriage return, and the other Unicode
// White_Space code points written as UTF-8 (U+0085, U+00A0, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+1680).
std::string_view TrimSpace(std::string_view s);

// A URL as it may be shown in logs and error texts: a password in its user
// information ("http://user:secret@host/") is replaced by "***"; anything
// else is returned unchanged.
std::string RedactURL(std::string_view url);

}  // namespace vantor::base
