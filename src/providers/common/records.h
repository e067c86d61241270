#pragma once

// Writing and reading the JSON records of the back-ends' interfaces, shared
// by the back-end clients.
//
// Writing: ObjectWriter puts members in the order of its calls, so a record is
// written in the order of its fields (base::MarshalJSON alone sorts keys).
// Reading: unknown members are ignored, a null value leaves the field as it
// is, and a known member holding a value of another kind fails with the
// "json: cannot unmarshal ..." text of base/json.h.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vantor::providers::common {

// Writes a JSON object member by member, in the order of the calls.
class ObjectWriter {
 public:
  // Appends `"key":<value>`; `value` is already JSON text.
  void raw(std::string_view key, std::string_view value);
  void value(std::string_view key, const base::JSON& v);
  // A value that may have failed to encode; the first failure is kept.
  void encoded(std::string_view key, const base::Result<std::string>& text);
  // A text value, escaped straight into the object (no copy of a long text).
  void text(std::string_view key, std::string_view value);
  // Starts the member `key` and returns the object's text, for the caller to
  // append the member's JSON value to.
  std::string& member(std::string_view key);
  // The object's text; the writer is spent afterwards.
  base::Result<std::string> finish();

 private:
  std::string out_ = "{";
  std::optional<base::Error> err_;
};

// A JSON list of records, each written by `write` (the record's JSON text, or
// the failure that stops the list).
template <class Record, class Write>
base::Result<std::string> marshalList(const std::vector<Record>& items, const Write& write) {
  std::string out = "[";
  for (const Record& item : items) {
    base::Result<std::string> text = write(item);
    if (!text) return std::unexpected(text.error());
    if (out.size() > 1) out += ',';
    out += *text;
  }
  return out + "]";
}

// A record is an object; null stands for a record with every field empty.
base::Result<void> checkRecord(const base::JSON& v, std::string_view record);

// The member `key` of an object; null counts as missing.
const base::JSON* member(const base::JSON& obj, std::string_view key);

base::Result<void> readString(const base::JSON& obj, std::string_view key, std::string& out);
base::Result<void> readBool(const base::JSON& obj, std::string_view key, bool& out);
base::Result<void> readInt64(const base::JSON& obj, std::string_view key, int64_t& out);
// As readInt64; absent or null leaves `out` empty.
base::Result<void> readOptionalInt64(const base::JSON& obj, std::string_view key,
                                     std::optional<int64_t>& out);
base::Result<void> readStrings(const base::JSON& obj, std::string_view key,
                               std::vector<std::string>& out);

// The first failure of `steps`, or success.
base::Result<void> all(std::initializer_list<base::Result<void>> steps);

// `text` as one JSON value that is an object (or null) for `record`.
base::Result<base::JSON> parseRecord(std::string_view text, std::string_view record);

}  // namespace vantor::providers::common
