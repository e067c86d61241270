#pragma once

// Reasoning tags and tool-call fragments, the pure functions behind the
// streamed chat's answer state.
//
// Servers put a model's reasoning between "<think>"/"</think>" or
// "<thinking>"/"</thinking>" in the answer text, or send it in fields of its
// own, as increments or resent whole; tool calls arrive in fragments keyed by
// their index. None of these functions keeps state or fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "providers/openai/types.h"

namespace vantor::providers::openai {

// The earliest opening tag in a text: its position (-1 when none occurs) and
// the pair's opening and closing tags (empty when none occurs).
struct ReasoningTag {
  ptrdiff_t position = -1;
  std::string_view open{};
  std::string_view close{};

  friend bool operator==(const ReasoningTag&, const ReasoningTag&) = default;
};

ReasoningTag nextReasoningTag(std::string_view text);

// Folds `next` into the reasoning gathered so far: a piece that repeats and
// extends it replaces it, one that repeats its beginning changes nothing, any
// other piece is appended directly.
std::string mergeReasoning(std::string_view current, std::string_view next);

// (reasoning, content): the inside of every tag block, closed or still open,
// merged with mergeReasoning, and everything outside the blocks joined and
// trimmed. A text without "<think" is returned unchanged as the content.
std::pair<std::string, std::string> splitReasoningTags(std::string_view text);

// Folds tool-call fragments into the gathered list: a fragment whose index
// matches a gathered call fills in its id, type and name and appends to its
// arguments; any other is added as a new call (of type "function" when it
// names none).
std::vector<ToolCall> mergeToolCalls(std::vector<ToolCall> gathered,
                                     const std::vector<ToolCall>& incoming);

}  // namespace vantor::providers::openai
