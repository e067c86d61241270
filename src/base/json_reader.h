#pragma once

// The JSON reader under ParseJSON. It builds the tree in one pass without
// recursion and without copying the contents of strings more than once: each
// string is decoded straight into the value that holds it, sized from the
// text first. (nlohmann's parser keeps the raw and the decoded text of the
// current token in buffers that grow by doubling, then copies the decoded
// text into the tree: a request of 64 MB cost about 5 times its size.)
//
// It reads RFC 8259 JSON as nlohmann's parser does, to the same values:
// white space is space, tab, line feed and carriage return; a UTF-8 byte
// order mark before the value is skipped; strings must be valid UTF-8 without
// raw control characters, and a \u escape of a surrogate must be a high one
// followed by a low one; of two members with the same name the later wins.
// Every number becomes a double: integers are rounded to the nearest double
// (negative zero written as an integer, "-0", reads as 0), a number too large
// for a double is an error, one too small reads as 0 or a subnormal.
//
// ParseJSON repairs the text (invalid UTF-8, lone surrogates) and bounds its
// nesting before calling this; the reader refuses what it is not given
// repaired.

#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace vantor::base {

// The value of `text`, or "invalid JSON: <what> at byte <offset>".
Result<JSON> ReadJSONText(std::string_view text);

}  // namespace vantor::base
