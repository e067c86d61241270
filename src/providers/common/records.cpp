/*
 * Writes and reads JSON records one member at a time. The writer appends to a single growing text
 * and holds back an encoding failure until finish reports it. For reading, parseRecord checks the
 * outer shape, the readers then take single members, and their results can be joined into one. A
 * reader leaves its target untouched when the member is absent, null or of the wrong kind, so a
 * default set beforehand survives.
 */
#include "providers/common/records.h"

#include <cmath>
#include <utility>

namespace vantor::providers::common {

using base::JSON;
using base::Result;
using base::UnmarshalFieldError;

std::string& ObjectWriter::member(std::string_view key) {
  // The text starts as an opening brace, so a length above 1 means a member came before and a
  // comma is due. The key is written as it stands and must need no escaping.
  out_ += out_.size() > 1 ? ",\"" : "\"";
  out_ += key;
  out_ += "\":";
  return out_;
}

void ObjectWriter::raw(std::string_view key, std::string_view value) { member(key) += value; }

// Room for the text, its quotes and the short members that may follow is
// made first: a long text grown into place by doubling, or moved once more
// for the closing brace, would be held up to twice more while it moves.
void ObjectWriter::text(std::string_view key, std::string_view value) {
  constexpr size_t kRoomAfterText = 256;
  std::string& out = member(key);
  out.reserve(out.size() + value.size() + 2 + kRoomAfterText);
  base::AppendJSONString(out, value);
}

void ObjectWriter::value(std::string_view key, const JSON& v) {
  if (v.is_string()) return text(key, v.get_ref<const std::string&>());
  encoded(key, base::MarshalJSON(v));
}

void ObjectWriter::encoded(std::string_view key, const Result<std::string>& text) {
  if (err_) return;
  // Nothing is appended for a failed value, so no key is left without one.
  if (!text) {
    err_ = text.error();
    return;
  }
  raw(key, *text);
}

Result<std::string> ObjectWriter::finish() {
  if (err_) return std::unexpected(*err_);
  out_ += '}';
  return std::move(out_);
}

Result<void> checkRecord(const JSON& v, std::string_view record) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return std::unexpected(base::UnmarshalRecordError(v, record));
}

const JSON* member(const JSON& obj, std::string_view key) {
  const JSON* v = base::Member(obj, key);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

Result<void> readString(const JSON& obj, std::string_view key, std::string& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string()) return std::unexpected(UnmarshalFieldError(*v, key, "string"));
  out = v->get<std::string>();
  return base::Ok();
}

Result<void> readBool(const JSON& obj, std::string_view key, bool& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_boolean()) return std::unexpected(UnmarshalFieldError(*v, key, "bool"));
  out = v->get<bool>();
  return base::Ok();
}

Result<void> readInt64(const JSON& obj, std::string_view key, int64_t& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer()) {
    // Checked before the conversion, which cannot hold such a value: 9223372036854775808 is one
    // past INT64_MAX and is refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return std::unexpected(UnmarshalFieldError(*v, key, "int64"));
    }
    out = v->get<int64_t>();
    return base::Ok();
  }
  if (v->is_number_float()) {
    // Numbers are read as doubles; integral ones within range are integers.
    const double d = v->get<double>();
    // The upper bound is exclusive, because 2^63 exists as a double but not as an int64. 3.0 is
    // taken as 3, while 3.5 fails the trunc test. The range must be tested before the cast, which
    // is undefined outside it.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return std::unexpected(UnmarshalFieldError(*v, key, "int64"));
}

Result<void> readOptionalInt64(const JSON& obj, std::string_view key, std::optional<int64_t>& out) {
  // readInt64 also succeeds when the member is missing, so without this check absence would be
  // stored as 0.
  if (member(obj, key) == nullptr) return base::Ok();
  int64_t n = 0;
  if (auto r = readInt64(obj, key, n); !r) return r;
  out = n;
  return base::Ok();
}

Result<void> readStrings(const JSON& obj, std::string_view key, std::vector<std::string>& out) {
  const JSON* v = member(obj, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_array()) return std::unexpected(UnmarshalFieldError(*v, key, "[]string"));
  // Collected apart, so that a bad item halfway leaves out unchanged; success replaces its old
  // contents.
  std::vector<std::string> items;
  for (const JSON& item : *v) {
    if (item.is_null()) {
      // A null item becomes an empty string, so the items after it keep their positions.
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return std::unexpected(UnmarshalFieldError(item, key, "string"));
    }
  }
  out = std::move(items);
  return base::Ok();
}

// The steps are results, computed before this is entered: readers listed after a failed one have
// run too and may have filled their fields.
Result<void> all(std::initializer_list<Result<void>> steps) {
  for (const auto& r : steps) {
    if (!r) return r;
  }
  return base::Ok();
}

Result<JSON> parseRecord(std::string_view text, std::string_view record) {
  auto v = base::ParseJSON(text);
  if (!v) return std::unexpected(v.error());
  if (auto r = checkRecord(*v, record); !r) return std::unexpected(r.error());
  return std::move(*v);
}

}  // namespace vantor::providers::common
