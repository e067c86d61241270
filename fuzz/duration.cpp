// Durations come from the environment (time-outs) and the engine.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = vantor::base::ParseDuration(text);
  if (!parsed) return 0;
  // What the node prints of a duration reads back as the same duration.
  const std::string printed = vantor::base::FormatDuration(*parsed);
  auto again = vantor::base::ParseDuration(printed);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
