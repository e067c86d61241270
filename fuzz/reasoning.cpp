// Reasoning tags in an answer's text, reasoning pieces and tool-call
// fragments from an OpenAI-compatible stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "input.h"
#include "providers/openai/reasoning.h"
#include "providers/openai/types.h"

// Feeds one input to the reasoning and tool-call code and aborts when a result breaks a rule. Two
// leading pieces are merged as reasoning; the rest is searched for tags and, if it parses as a
// JSON array, folded as tool-call fragments.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace openai = vantor::providers::openai;
  vantor::fuzz::Input in(data, size);
  const std::string current = in.Next();
  const std::string next = in.Next();
  const std::string text = in.Rest();

  const std::string merged = openai::mergeReasoning(current, next);
  // Merging may drop an overlap but not both texts: from 3 and 5 bytes, 3 is accepted and 2
  // aborts.
  if (merged.size() < current.size() && merged.size() < next.size()) std::abort();

  const auto tag = openai::nextReasoningTag(text);
  // A negative position means no tag; it must be ruled out before the cast, or compare would throw
  // for a position past the end.
  if (tag.position >= 0 &&
      text.compare(static_cast<size_t>(tag.position), tag.open.size(), tag.open) != 0) {
    std::abort();
  }
  const auto [reasoning, content] = openai::splitReasoningTags(text);
  if (text.find("<think") == std::string::npos && (!reasoning.empty() || content != text)) {
    std::abort();
  }

  // The text as a list of tool-call fragments, folded one after the other.
  auto fragments = vantor::base::ParseJSON(text);
  if (fragments && fragments->is_array()) {
    std::vector<openai::ToolCall> gathered;
    size_t seen = 0;
    for (const auto& piece : *fragments) {
      auto calls = openai::ToolCallsFromJSON(vantor::base::JSON::array({piece}));
      if (!calls) continue;
      seen += calls->size();
      gathered = openai::mergeToolCalls(std::move(gathered), *calls);
      // Folding joins or appends calls but invents none: after elements that gave 1 and 2 calls,
      // at most 3 may be gathered.
      if (gathered.size() > seen) std::abort();
    }
    (void)openai::ToolCallsToJSON(gathered);
  }
  return 0;
}
