// Outside JSON: task request data and every back-end's answers are parsed
// and walked by these.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The node's reader accepts exactly what nlohmann's parser accepts, and
  // reads it to the same value once nlohmann's integers are made doubles.
  // Compared within ParseJSON's depth bound (nlohmann's comparison recurses).
  auto own = vantor::base::ReadJSONText(text);
  auto theirs = vantor::base::JSON::parse(text, nullptr, /*allow_exceptions=*/false);
  // nlohmann's parser takes a NUL byte between tokens for the end of the
  // text and ignores the rest; the node's reader refuses such text.
  const bool nul = text.find('\0') != std::string_view::npos;
  if (own.has_value() != !theirs.is_discarded() && !(nul && !own)) std::abort();
  auto parsed = vantor::base::ParseJSON(text);
  if (own && parsed) {
    vantor::base::NumbersToDoubles(theirs);
    if (*own != theirs) std::abort();
  }
  if (!parsed) return 0;
  vantor::base::JSON copy = vantor::base::CopyJSON(*parsed);
  if (copy != *parsed) std::abort();
  vantor::base::NumbersToDoubles(copy);
  auto written = vantor::base::MarshalJSON(copy);
  if (!written) return 0;
  // What the node writes is valid UTF-8 and reads back as the same value.
  if (!vantor::base::IsValidUTF8(*written)) std::abort();
  auto again = vantor::base::ParseJSON(*written);
  if (!again) std::abort();
  vantor::base::NumbersToDoubles(*again);
  if (*again != copy) std::abort();
  return 0;
}
