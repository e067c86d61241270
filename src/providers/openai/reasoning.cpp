#include "providers/openai/reasoning.h"

#include <array>

#include "base/strings.h"

namespace vantor::providers::openai {

namespace {

struct TagPair {
  std::string_view open;
  std::string_view close;
};

constexpr std::array<TagPair, 2> kTagPairs{
    {{"<think>", "</think>"}, {"<thinking>", "</thinking>"}}};

}  // namespace

ReasoningTag nextReasoningTag(std::string_view text) {
  // Both opening tags start with "<think": one scan for that prefix finds the
  // earliest of either, and reads no further than it (a search per tag would
  // read the whole text for a tag that does not occur, once per block).
  constexpr std::string_view kPrefix = "<think";
  for (size_t from = 0;;) {
    const size_t at = text.find(kPrefix, from);
    if (at == std::string_view::npos) return {};
    for (const TagPair& pair : kTagPairs) {
      if (text.substr(at).starts_with(pair.open)) {
        return {static_cast<ptrdiff_t>(at), pair.open, pair.close};
      }
    }
    from = at + 1;
  }
}

std::string mergeReasoning(std::string_view current, std::string_view next) {
  if (next.empty()) return std::string(current);
  if (current.empty()) return std::string(next);
  if (next.starts_with(current)) return std::string(next);
  if (current.starts_with(next)) return std::string(current);
  std::string merged(current);
  merged += next;
  return merged;
}

namespace {

// mergeReasoning in place: the gathered text grows by appending, so that a
// text of many tag blocks costs time in proportion to its length, not to its
// length times the number of blocks.
void mergeReasoningInto(std::string& current, std::string_view next) {
  if (next.empty()) return;
  if (next.starts_with(current)) {
    current.assign(next);
  } else if (!std::string_view(current).starts_with(next)) {
    current += next;
  }
}

}  // namespace

std::pair<std::string, std::string> splitReasoningTags(std::string_view text) {
  if (text.find("<think") == std::string_view::npos) return {"", std::string(text)};
  std::string reasoning;
  std::string content;
  std::string_view rest = text;
  for (;;) {
    const ReasoningTag tag = nextReasoningTag(rest);
    if (tag.position < 0) {
      content += rest;
      break;
    }
    content += rest.substr(0, tag.position);
    rest.remove_prefix(tag.position + tag.open.size());
    const size_t close = rest.find(tag.close);
    if (close == std::string_view::npos) {
      // Still open: everything after the opening tag is reasoning so far.
      if (!rest.empty()) mergeReasoningInto(reasoning, rest);
      break;
    }
    if (close > 0) mergeReasoningInto(reasoning, rest.substr(0, close));
    rest.remove_prefix(close + tag.close.size());
  }
  return {std::move(reasoning), std::string(base::TrimSpace(content))};
}

std::vector<ToolCall> mergeToolCalls(std::vector<ToolCall> gathered,
                                     const std::vector<ToolCall>& incoming) {
  for (const ToolCall& piece : incoming) {
    ToolCall* found = nullptr;
    if (piece.Index && *piece.Index >= 0) {
      for (ToolCall& call : gathered) {
        if (call.Index && *call.Index == *piece.Index) {
          found = &call;
          break;
        }
      }
    }
    if (found == nullptr) {
      gathered.push_back(piece);
      if (gathered.back().Type.empty()) gathered.back().Type = "function";
      continue;
    }
    if (!piece.ID.empty()) found->ID = piece.ID;
    if (!piece.Type.empty()) found->Type = piece.Type;
    if (!piece.Function.Name.empty()) found->Function.Name = piece.Function.Name;
    found->Function.Arguments += piece.Function.Arguments;
  }
  return gathered;
}

}  // namespace vantor::providers::openai
