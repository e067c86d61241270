// Reasoning tags, the reasoning merge and tool-call fragments, from tables.

#include "providers/openai/reasoning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::providers::openai {
namespace {

// Runs tables of inputs through the functions that take reasoning out of an answer and those that
// put streamed pieces back together. splitReasoningTags is checked on whole texts and
// nextReasoningTag on finding where the next tag starts, while mergeReasoning and mergeToolCalls
// get what was gathered so far plus a new piece. The table rows do not depend on each other, and a
// failure prints the row's name or its inputs.
struct SplitCase {
  const char* name;
  std::string text;
  std::string reasoning;
  std::string content;
};

// Trimming depends on the text holding "<think", not on a complete tag: "  answer <think" loses
// its leading spaces, "  answer <thin" keeps them. Content pieces are joined with nothing between
// them, so the space in "a b" is the one that stood before the tag.
TEST(OpenAIReasoningTest, SplitReasoningTags) {
  const std::vector<SplitCase> cases = {
      {"no tag: unchanged, not trimmed", "  plain answer \n", "", "  plain answer \n"},
      {"closed block, content trimmed", " <think>plan</think>  answer ", "plan", "answer"},
      {"text on both sides joined", "a <think>r</think>b", "r", "a b"},
      {"open block takes the rest", "before <think>still thinking", "still thinking", "before"},
      {"open tag at the very end", "before <think>", "", "before"},
      {"opening tag cut short is content", "  answer <think", "", "answer <think"},
      {"no '<think' at all", "  answer <thin", "", "  answer <thin"},
      {"'<think' without a full tag", "x <thinker> y", "", "x <thinker> y"},
      {"empty block adds nothing", "<think></think>answer", "", "answer"},
      {"two different blocks joined", "<think>a</think>x<think>b</think>y", "ab", "xy"},
      {"two equal blocks give it once", "<think>a</think>x<think>a</think>y", "a", "xy"},
      {"the other pair", "<thinking>deep</thinking>done", "deep", "done"},
      {"closed only by its own pair", "<think>r</thinking>tail", "r</thinking>tail", ""},
      {"case matters", "<THINK>r</THINK> x", "", "<THINK>r</THINK> x"},
      {"earliest pair wins", "<thinking>a<think>b</thinking>c", "a<think>b", "c"},
      {"reasoning not trimmed", "<think> r </think>x", " r ", "x"},
  };
  for (const auto& c : cases) {
    // The pair is read by position, reasoning first. Both halves are compared with strings, so a
    // swapped order would still compile and show up only as failing rows.
    const auto [reasoning, content] = splitReasoningTags(c.text);
    EXPECT_EQ(reasoning, c.reasoning) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
  }
}

// The first member is the offset where the opening tag starts, or -1 with empty tags when there is
// none: in "ab<think>" it is 2. The closing tag comes along so that a block is ended by its own
// pair.
TEST(OpenAIReasoningTest, NextReasoningTag) {
  EXPECT_EQ(nextReasoningTag("no tags"), (ReasoningTag{-1, "", ""}));
  EXPECT_EQ(nextReasoningTag("ab<think>"), (ReasoningTag{2, "<think>", "</think>"}));
  EXPECT_EQ(nextReasoningTag("<thinking> <think>"), (ReasoningTag{0, "<thinking>", "</thinking>"}));
  EXPECT_EQ(nextReasoningTag("x<think> <thinking>"), (ReasoningTag{1, "<think>", "</think>"}));
}

// The rows fit a rule on prefixes: if one text begins the other, the longer one stands, otherwise
// the two are joined. So "ab" and "abcd" give "abcd", not "ababcd".
TEST(OpenAIReasoningTest, MergeReasoning) {
  struct Case {
    const char* current;
    const char* next;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"abc", "", "abc"},        // nothing new
      {"", "abc", "abc"},        // first piece
      {"ab", "abcd", "abcd"},    // resent whole and extended
      {"abcd", "ab", "abcd"},    // a repeat of the beginning changes nothing
      {"abcd", "abcd", "abcd"},  // a repeat of everything
      {"ab", "cd", "abcd"},      // an increment, joined directly
      {"ha", "h", "ha"},         // an increment equal to the first characters is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeReasoning(c.current, c.next), c.want) << c.current << " + " << c.next;
  }
}

// Fills ToolCall by position, with name and arguments in the nested braces. The strings are
// interchangeable to the compiler, so reordering those members would mix up the values without an
// error.
ToolCall Fragment(std::optional<int64_t> index, std::string id, std::string type, std::string name,
                  std::string args) {
  return {index, std::move(id), std::move(type), {std::move(name), std::move(args)}};
}

TEST(OpenAIReasoningTest, MergeToolCallsJoinsFragmentsByIndex) {
  std::vector<ToolCall> calls;
  calls = mergeToolCalls(calls, {Fragment(0, "call_1", "function", "get_weather", "")});
  calls = mergeToolCalls(calls, {Fragment(0, "", "", "", "{\"city\":")});
  calls = mergeToolCalls(calls, {Fragment(1, "call_2", "", "get_time", "{}")});
  // Index 0 comes back after call 1 has begun, so a piece must go to the call with its index and
  // not to the latest one.
  calls = mergeToolCalls(calls, {Fragment(0, "", "", "", "\"Oslo\"}")});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], Fragment(0, "call_1", "function", "get_weather", "{\"city\":\"Oslo\"}"));
  // A new index is a new call, of type "function" when it names none.
  EXPECT_EQ(calls[1], Fragment(1, "call_2", "function", "get_time", "{}"));
}

TEST(OpenAIReasoningTest, MergeToolCallsReplacesAndAppends) {
  // The one gathered call has index 3 but sits at position 0, so a merge that used the index as a
  // list position would fail here.
  const std::vector<ToolCall> gathered = {Fragment(3, "a", "function", "f", "x")};
  struct Case {
    const char* name;
    ToolCall piece;
    std::vector<ToolCall> want;
  };
  const std::vector<Case> cases = {
      {"non-empty fields replace",
       Fragment(3, "b", "custom", "g", "y"),
       {Fragment(3, "b", "custom", "g", "xy")}},
      {"empty fields keep", Fragment(3, "", "", "", ""), {Fragment(3, "a", "function", "f", "x")}},
      {"no index is always new",
       Fragment(std::nullopt, "", "", "h", "z"),
       {Fragment(3, "a", "function", "f", "x"), Fragment(std::nullopt, "", "function", "h", "z")}},
      {"negative index is no key",
       Fragment(-1, "", "t", "h", ""),
       {Fragment(3, "a", "function", "f", "x"), Fragment(-1, "", "t", "h", "")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mergeToolCalls(gathered, {c.piece}), c.want) << c.name;
  }
  // Several fragments in one list are taken in order.
  const auto both =
      mergeToolCalls({}, {Fragment(0, "i", "", "n", "a"), Fragment(0, "", "", "", "b")});
  // The first piece creates the call in the empty list and the second finds it there, giving "a" +
  // "b" = "ab".
  EXPECT_EQ(both, (std::vector<ToolCall>{Fragment(0, "i", "function", "n", "ab")}));
}

}  // namespace
}  // namespace vantor::providers::openai
