/*
 * Checks UUIDs in three steps: random generation, printing and parsing. A fixed sample with known
 * text anchors the printer and the parser separately, so a mistake shared by both cannot hide in
 * the round trip. Generation and parsing return results that may be empty, so has_value is
 * asserted before a result is dereferenced.
 */
#include "base/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantor::base {
namespace {

// Byte 6 is 0x11, which makes this a version 1 value, unlike the random ones.
constexpr UUID kSample{{0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                        0x4f, 0xd4, 0x30, 0xc8}};

TEST(UUIDTest, RandomHasVersion4AndRFC4122Variant) {
  for (int i = 0; i < 200; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->Version(), 4);
    EXPECT_EQ(id->bytes[6] & 0xF0, 0x40);
    // The variant is the top two bits, binary 10, so the high digit of byte 8 can be 8, 9, a or b.
    EXPECT_EQ(id->bytes[8] & 0xC0, 0x80);
    const std::string text = ToString(*id);
    // Eight digits, a hyphen, four digits and a hyphen put the version digit at index 14; four
    // digits and a hyphen later, the variant digit is at 19.
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
  }
}

TEST(UUIDTest, RandomDrawsAreDistinct) {
  std::set<std::string> seen;
  std::set<int> nibblesAtFirstPosition;
  constexpr int kDraws = 5000;
  for (int i = 0; i < kDraws; ++i) {
    auto id = NewRandomUUID();
    ASSERT_TRUE(id.has_value());
    seen.insert(ToString(*id));
    nibblesAtFirstPosition.insert(id->bytes[0] >> 4);
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kDraws));
  // Each of the 16 values is expected about 312 times in 5000 draws, so a missing one by chance is
  // practically impossible.
  EXPECT_EQ(nibblesAtFirstPosition.size(), 16u);  // random bits really vary
}

TEST(UUIDTest, PrintsCanonicalLowerCase) {
  EXPECT_EQ(ToString(kSample), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(ToString(UUID{}), "00000000-0000-0000-0000-000000000000");
}

TEST(UUIDTest, ParsesAcceptedForms) {
  const char* forms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6Ba7B8109dAD11d180b400c04fd430C8",
  };
  // Four layouts are covered, of 36, 38 (braces), 45 (URN prefix) and 32 (no hyphens) characters,
  // with letter case free in digits and prefix.
  for (const char* text : forms) {
    auto id = ParseUUID(text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, kSample) << text;
  }
}

TEST(UUIDTest, RejectsMalformedText) {
  const char* bad[] = {
      "",
      "6ba7b810-9dad-11d1-80b4-00c04fd430c",     // 35 characters
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8a",   // 37 characters
      "6ba7b810x9dad-11d1-80b4-00c04fd430c8",    // separator not a hyphen
      "6ba7b8109-dad-11d1-80b4-00c04fd430c8",    // hyphen misplaced
      "6ba7b810-9dad-11d1-80b4-00c04fd430cg",    // not hex
      "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)",  // wrong brackets
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8",   // 37 with one brace
      "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430cz",   // 32 characters, not hex
      "6ba7b810-9dad11d180b400c04fd430c8",  // 33 characters
      "worker-7",
  };
  // Several entries keep an accepted length, so a length check alone would let them through.
  for (const char* text : bad) {
    EXPECT_FALSE(ParseUUID(text).has_value()) << text;
  }
}

TEST(UUIDTest, PrintParseRoundTrip) {
  auto id = NewRandomUUID();
  ASSERT_TRUE(id.has_value());
  auto back = ParseUUID(ToString(*id));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *id);
  // Cannot fail by chance: the version digits differ, 4 against 1.
  EXPECT_FALSE(*back == kSample);
}

}  // namespace
}  // namespace vantor::base
