#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantor::base {

// A JSON value in memory. Objects are std::map based, so their members always
// iterate in sorted key order (byte-wise, as std::string compares).
using JSON = nlohmann::json;

// The member `key` of `value`; null when `value` is not an object or has no
// such member. A member holding JSON null is returned as it is.
const JSON* Member(const JSON& value, std::string_view key);

// The text `value` holds; empty when it is null, absent or not text.
std::string TextOf(const JSON* value);

// Writes `value` as compact JSON text:
//  - object members in sorted key order, no white space anywhere;
//  - strings escaped for safe embedding in HTML: \" \\ \n \r \t, other control
//    characters as \u00XX, < > & as \u003c \u003e \u0026, U+2028 and U+2029 as
//    \u2028 \u2029, and every byte that is not part of valid UTF-8 as \ufffd;
//  - integers as integers; a double with an integral value without fraction
//    (100, not 100.0; negative zero as -0); other doubles in the shortest form
//    that reads back to the same value, in plain decimal notation when
//    1e-6 <= |x| < 1e21 and in exponent notation otherwise (1e+21, 1.5e-7).
// NaN and infinities have no JSON form: the result is then an error
// ("json: unsupported value: NaN", "+Inf", "-Inf"), as it is for binary values.
Result<std::string> MarshalJSON(const JSON& value);

// Appends `s` to `out` as a JSON string, quotes included, escaped as
// MarshalJSON escapes strings. For writers of large texts: nothing is copied
// on the way.
void AppendJSONString(std::string& out, std::string_view s);

// How deeply arrays and objects may nest in the JSON that ParseJSON reads:
// the bound of Go's encoding/json (the reader of Ollama and of Go engines), so
// the node refuses the nesting that they refuse. Deeper text is refused before
// a tree is built for it, so megabytes of brackets cost one pass over them.
// Walks over a value read from outside never recurse (see CopyJSON): at this
// depth nlohmann's recursive copy, dump and comparison would need more stack
// than a thread of a sanitizer build has.
inline constexpr int kMaxJSONDepth = 10000;

// Reads one JSON value from `text` (surrounding white space allowed, nothing
// else after it). Every number becomes a double, integers included; a number
// too large for a double is an error. Bytes that are not valid UTF-8 are read
// as U+FFFD, and so are \u escapes of UTF-16 surrogates that are not part of a
// pair (a high one followed by a low one stays the code point they encode).
// Text whose arrays and objects nest more than kMaxJSONDepth deep is an error
// ("invalid JSON: nesting deeper than 10000 levels"), found in one pass over
// the text before anything is built. Invalid input is reported as an error;
// nothing is thrown.
Result<JSON> ParseJSON(std::string_view text);

// `text` with every byte that is not part of valid UTF-8 replaced by U+FFFD.
// Protocol-buffer text fields must hold valid UTF-8, or the peer fails to
// read the whole message.
std::string ValidUTF8(std::string_view text);

// Whether every byte of `text` is part of valid UTF-8.
bool IsValidUTF8(std::string_view text);

// Turns every integer inside `value` (at any depth) into a double, so a value
// built in code has the same number kinds as one read by ParseJSON.
void NumbersToDoubles(JSON& value);

// A copy of `value`, made without recursion (nlohmann's copy constructor
// recurses once per level of nesting). Use it for values read from outside.
JSON CopyJSON(const JSON& value);

// The kind of `value` as Go's JSON decoder names it in its errors: "null",
// "bool", "number", "string", "array" or "object".
const char* JSONKindName(const JSON& value);

// The error of a member whose value has the wrong kind:
// "json: cannot unmarshal <kind> into field \"<key>\" of type <want>".
Error UnmarshalFieldError(const JSON& value, std::string_view key, std::string_view want);

// The error of a record read from a value that is not an object:
// "json: cannot unmarshal <kind> into value of type <record>".
Error UnmarshalRecordError(const JSON& value, std::string_view record);

}  // namespace vantor::base
