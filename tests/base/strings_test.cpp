/*
 * Pins the text helpers down with literal inputs: case folding, white space trimming and the
 * wording of JSON type errors. Non-ASCII input is written as escaped UTF-8 bytes, so each
 * expectation is about exact bytes. The cases hold no shared state and can run in any order.
 */
#include "base/strings.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json.h"

namespace vantor::base {
namespace {

// The fifth case sets this apart from LowerCase: bytes C4 B0 (U+0130) do not equal "i" here,
// though LowerCase turns them into "i".
TEST(StringsTest, EqualFoldASCIIIgnoresOnlyASCIICase) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"URN:UUID:", "urn:uuid:", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC4\xB0", "i", false},
      {"a-b", "a_b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " ~ " << c.b;
}

TEST(StringsTest, LowerCaseFoldsTheTwoNonASCIILettersThatLowerToASCII) {
  EXPECT_EQ(LowerCase("Connection REFUSED"), "connection refused");
  // U+0130 takes two bytes and the Kelvin sign U+212A three, yet each becomes one, so the result
  // can be shorter than the input.
  EXPECT_EQ(LowerCase("\xC4\xB0P \xE2\x84\xAA"), "ip k");
  EXPECT_EQ(LowerCase("\xC3\x89t\xC3\xA9"), "\xC3\x89t\xC3\xA9");  // other letters stay
  EXPECT_EQ(LowerCase("\xC4"), "\xC4");                            // a cut sequence stays
  EXPECT_TRUE(ContainsFold("rpc error: code = UNAVAILABLE", "Unavailable"));
  // The second argument is the text searched for; one longer than the first cannot match.
  EXPECT_FALSE(ContainsFold("refused", "connection refused"));
  EXPECT_TRUE(ContainsAnyFold("Dial TCP 1.2.3.4", {"lookup", "dial tcp"}));
  EXPECT_FALSE(ContainsAnyFold("fine", {"lookup", "dial tcp"}));
}

TEST(StringsTest, TrimSpaceRemovesASCIIAndUnicodeWhiteSpace) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"  a b \t\r\n", "a b"}, {"\xC2\xA0x\xE3\x80\x80", "x"}, {"\v\f", ""}, {"", ""},
      {"\xC2x", "\xC2x"},  // a lone lead byte is not white space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out);
}

TEST(StringsTest, UnmarshalErrorsNameTheKindAsGoDoes) {
  // The kind comes from the JSON value, while field and type names are copied from the arguments.
  EXPECT_EQ(UnmarshalFieldError(JSON(1.5), "model", "string").Message(),
            "json: cannot unmarshal number into field \"model\" of type string");
  EXPECT_EQ(UnmarshalFieldError(JSON::array(), "x", "int64").Message(),
            "json: cannot unmarshal array into field \"x\" of type int64");
  EXPECT_EQ(UnmarshalRecordError(JSON("s"), "ollama.ChatResponse").Message(),
            "json: cannot unmarshal string into value of type ollama.ChatResponse");
  EXPECT_STREQ(JSONKindName(JSON(true)), "bool");
  EXPECT_STREQ(JSONKindName(JSON()), "null");
  EXPECT_STREQ(JSONKindName(JSON::object()), "object");
}

}  // namespace
}  // namespace vantor::base
