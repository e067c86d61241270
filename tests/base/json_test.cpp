/*
 * Checks how JSON is written, read, copied and converted: MarshalJSON's escaping, number forms and
 * key order, ParseJSON's doubles, repairs and refusals, and the UTF-8 helpers. ReadJSONText is
 * compared with nlohmann's own parser on the same texts, so that parser serves as the reference
 * for what is accepted and what it means. The depth tests build huge nested texts and values with
 * Nested and DeepArrays and walk them on a thread with a small stack, where recursion per level
 * would crash. Results are mostly compared as marshalled text, which also shows differences that
 * value equality hides.
 */
#include "base/json.h"

#include <pthread.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/json_reader.h"

namespace vantor::base {
namespace {

// A failure is recorded here and a marker string is returned, so the caller's comparison also
// fails instead of reading a value that is not there.
std::string marshalOK(const JSON& v) {
  auto text = MarshalJSON(v);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().Message());
  return text.value_or("<error>");
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(MarshalJSONTest, EscapesStrings) {
  // Some literals are split because a hex escape swallows all hex digits after it, so \xff
  // followed by b would be read as one escape. The NUL is added with an explicit count, since a
  // plain literal would end there.
  const EscapeCase cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x1f\b\f", 4) + std::string(1, '\0'),
       R"("\u0001\u001f\u0008\u000c\u0000")"},
      {"html characters", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"line and paragraph separators", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"valid multi-byte passes through", "é日😀/", "\"é日😀/\""},
      {"stray byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence, one per byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"literal replacement character kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"DEL is not a control", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalOK(JSON(c.input)), c.want) << c.name;
  }
}

// Keys must go through the same escaping as string values, HTML characters included.
TEST(MarshalJSONTest, EscapesObjectKeys) {
  JSON obj = JSON::object();
  obj["<k>\n"] = 1;
  EXPECT_EQ(marshalOK(obj), R"({"\u003ck\u003e\n":1})");
}

struct NumberCase {
  JSON value;
  std::string want;
};

// Doubles use plain digits from 1e-6 up to, but not including, 1e21, and an exponent outside that
// range. Digits are the shortest that read back to the same double, padded with zeros: 2^60 is
// 1152921504606846976 but is written 1152921504606847000. Values stored as integers keep all their
// digits, as the largest uint64 shows.
TEST(MarshalJSONTest, WritesNumbersLikeFloat64) {
  const NumberCase cases[] = {
      {JSON(100.0), "100"},
      {JSON(-3.0), "-3"},
      {JSON(-0.0), "-0"},
      {JSON(1.5), "1.5"},
      {JSON(0.1), "0.1"},
      {JSON(0.1 + 0.2), "0.30000000000000004"},
      {JSON(1e20), "100000000000000000000"},
      {JSON(123456789012345680000.0), "123456789012345680000"},
      {JSON(1152921504606846976.0), "1152921504606847000"},  // 2^60
      {JSON(1e21), "1e+21"},
      {JSON(-2.5e22), "-2.5e+22"},
      {JSON(1e-6), "0.000001"},
      {JSON(1e-7), "1e-7"},
      {JSON(-1.5e-7), "-1.5e-7"},
      {JSON(1e-100), "1e-100"},
      {JSON(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {JSON(5e-324), "5e-324"},
      {JSON(std::int64_t{42}), "42"},
      {JSON(std::int64_t{-7}), "-7"},
      {JSON(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(marshalOK(c.value), c.want) << c.value.dump();
  }
}

TEST(MarshalJSONTest, RejectsNonFiniteNumbersAtAnyDepth) {
  const double inf = std::numeric_limits<double>::infinity();
  // The last row hides the infinity in an object inside an array inside an object. The message
  // names the value alone, with no path to it.
  const std::pair<JSON, std::string> cases[] = {
      {JSON(std::nan("")), "json: unsupported value: NaN"},
      {JSON(inf), "json: unsupported value: +Inf"},
      {JSON::object({{"a", JSON::array({1, JSON::object({{"b", -inf}})})}}),
       "json: unsupported value: -Inf"},
  };
  for (const auto& [value, message] : cases) {
    auto text = MarshalJSON(value);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().Message(), message);
  }
}

TEST(MarshalJSONTest, CompactWithSortedKeysAtEveryLevel) {
  JSON v = JSON::object();
  // Inserted first but expected last, and its inner object lists y before x, so sorting has to
  // apply inside arrays too.
  v["zeta"] = JSON::array({true, false, nullptr, JSON::object({{"y", 2.5}, {"x", "s"}})});
  v["alpha"] = JSON::object({{"b", JSON::object()}, {"a", JSON::array()}});
  v["Mid"] = "m";  // upper case sorts before lower case, byte-wise
  EXPECT_EQ(marshalOK(v),
            R"({"Mid":"m","alpha":{"a":[],"b":{}},"zeta":[true,false,null,{"x":"s","y":2.5}]})");
}

// The type checks are needed because get<double>() would also convert a stored integer.
// 18446744073709551615 has no exact double and rounds to 2^64, which is why it is written back as
// 18446744073709552000.
TEST(ParseJSONTest, EveryNumberBecomesADouble) {
  auto v = ParseJSON(R"( {"max_tokens": 100, "n": [-5, 18446744073709551615, 0.5],
                          "o": {"deep": 7}} )");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE((*v)["max_tokens"].is_number_float());
  EXPECT_EQ((*v)["max_tokens"].get<double>(), 100.0);
  EXPECT_TRUE((*v)["n"][0].is_number_float());
  EXPECT_EQ((*v)["n"][0].get<double>(), -5.0);
  EXPECT_TRUE((*v)["n"][1].is_number_float());
  EXPECT_EQ((*v)["n"][1].get<double>(), 18446744073709551615.0);
  EXPECT_TRUE((*v)["o"]["deep"].is_number_float());
  // A parsed integer still writes back without a fraction.
  EXPECT_EQ(marshalOK(*v),
            R"({"max_tokens":100,"n":[-5,18446744073709552000,0.5],"o":{"deep":7}})");
}

TEST(ParseJSONTest, ReportsInvalidInputAsError) {
  // Beyond broken syntax, this covers texts with no value, two values in one text, a comment, and
  // numbers too large for a double, such as 1e400.
  const char* inputs[] = {
      "",          "   ", "{",     R"({"a":})",   "[1,]",           "nul",    "1 2", "{'a':1}",
      "{\"a\" 1}", "01",  "1e400", "[1, -1e999]", "\"unterminated", "// c\n1"};
  for (const char* in : inputs) {
    auto v = ParseJSON(in);
    EXPECT_FALSE(v.has_value()) << "accepted: " << in;
  }
}

// The node's reader and nlohmann's parser accept the same texts and read
// them to the same values (nlohmann's integers made doubles).
TEST(ParseJSONTest, ReaderAgreesWithNlohmann) {
  const char* inputs[] = {
      "0", "-0", "-0.0", "1E+2", "1e-400", "123456789012345678901234567890", "-9223372036854775809",
      "18446744073709551616", "0.1", "2.5e-308", "\"\"", R"("\"\\\/\b\f\n\r\t")",
      R"("\u00e9\u20AC\ud83d\ude00\u0000")", "\xEF\xBB\xBF{\"bom\":1}", " \t\r\n[ ] ",
      R"({"a":1,"a":2})", R"({"a":{"b":[[],[{}],{"c":null}]},"d":[true,false]})",
      "[1,2,[3,[4,[5]]]]", "\"caf\xC3\xA9\"",
      // refused by both
      "", "-", "01", "1.", ".5", "+1", "1e", "1e+", "[1,]", "{\"a\":1,}", "{,}", "[,1]", "\"\\x\"",
      "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"", "\"a\x01\"", "\"\xff\"",
      "tru", "nulls", "[1 2]", "{\"a\" 1}", "{1:2}", "1e999", "\"unterminated", "[",
      "{\"a\":", "\xEF\xBB", "  ", "[\"a\",]"};
  for (const char* in : inputs) {
    SCOPED_TRACE(in);
    // ReadJSONText is stricter than ParseJSON: it refuses a lone surrogate escape and the raw byte
    // ff, both of which ParseJSON turns into U+FFFD in other tests.
    auto own = ReadJSONText(in);
    // With exceptions off, a refused text comes back as a discarded value, which the next line
    // compares with the reader's own verdict.
    auto theirs = JSON::parse(in, nullptr, /*allow_exceptions=*/false);
    ASSERT_EQ(own.has_value(), !theirs.is_discarded()) << (own ? "" : own.error().Message());
    if (!own) continue;
    // nlohmann keeps integers as integers, so they are converted before the types and written
    // forms can match.
    NumbersToDoubles(theirs);
    EXPECT_EQ(*own, theirs);
    // Equality treats 0.0 and -0.0 as the same; the written forms "0" and "-0" do not.
    EXPECT_EQ(marshalOK(*own), marshalOK(theirs));
  }
  // nlohmann's parser reads a NUL byte between tokens as the end of the text;
  // the node's reader does not take what follows for nothing.
  EXPECT_FALSE(ReadJSONText(std::string_view("{\"a\":1}\0junk", 12)).has_value());
  // The integer form has no negative zero, so its sign is lost, while the fractional form keeps
  // it. Only signbit can show this, because the two values compare equal.
  auto negZero = ReadJSONText("[-0, -0.0]");
  ASSERT_TRUE(negZero.has_value());
  EXPECT_FALSE(std::signbit((*negZero)[0].get<double>())) << "an integer -0 reads as 0";
  EXPECT_TRUE(std::signbit((*negZero)[1].get<double>()));
}

// A long string is decoded into its place once: no buffer grows past it.
TEST(ParseJSONTest, ALongStringTakesItsOwnSizeOnce) {
  // The raw text holds 2^20 + 2 + 2^20 bytes, and its two-byte escape decodes to one newline, so
  // the string ends one byte shorter than body. A capacity no larger than body rules out growth by
  // doubling.
  const std::string body = std::string(1 << 20, 'x') + "\\n" + std::string(1 << 20, 'y');
  auto v = ParseJSON("{\"k\":\"" + body + "\"}");
  ASSERT_TRUE(v.has_value());
  // Taken by reference, because a copy would have a capacity of its own and say nothing about the
  // parser's.
  const std::string& k = (*v)["k"].get_ref<const std::string&>();
  EXPECT_EQ(k.size(), (2u << 20) + 1);
  EXPECT_LE(k.capacity(), body.size()) << "sized from the raw text, not grown by doubling";
}

// One bad byte inside a string does not fail the parse; it becomes the three bytes of U+FFFD and
// its neighbours are kept.
TEST(ParseJSONTest, ReadsInvalidUTF8AsReplacementCharacter) {
  auto v = ParseJSON(
      "{\"k\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["k"].get<std::string>(),
            "a\xef\xbf\xbd"
            "b");
}

// Text is checked eight ASCII bytes at a time: a sequence that is bad, cut,
// overlong or a surrogate is found wherever it sits against those words, and a
// good one anywhere is kept as it is.
TEST(ValidUTF8Test, EverySequenceAtEveryOffsetInASCII) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc3", false},
      {"\xe2\x82", false},
      {"\xc0\xaf", false},
      {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false},
  };
  for (const auto& c : cases) {
    // Offsets 0 to 17 run through two whole eight-byte words and into a third, so the sequence
    // starts at each position in a word and also straddles word boundaries. The ASCII around it
    // always adds up to 19 bytes, leaving at least two after it.
    for (size_t at = 0; at <= 17; ++at) {
      const std::string text = std::string(at, 'a') + c.bytes + std::string(19 - at, 'b');
      EXPECT_EQ(IsValidUTF8(text), c.valid) << at;
      const std::string repaired = ValidUTF8(text);
      if (c.valid) {
        EXPECT_EQ(repaired, text) << at;
      } else {
        EXPECT_TRUE(IsValidUTF8(repaired)) << at;
        // The extra 3 is the length of U+FFFD in UTF-8. Only the first replacement is pinned,
        // because the number of them depends on the sequence.
        EXPECT_EQ(repaired.substr(0, at + 3), std::string(at, 'a') + "\xef\xbf\xbd") << at;
        // A cut sequence must not swallow the ASCII byte that follows it: after e2 82, the first b
        // has to survive.
        EXPECT_TRUE(repaired.ends_with(std::string(19 - at, 'b'))) << at;
      }
    }
  }
  EXPECT_TRUE(IsValidUTF8(""));
  // Exactly eight whole words, with no shorter tail to check on its own.
  EXPECT_EQ(ValidUTF8(std::string(64, 'x')), std::string(64, 'x'));
}

TEST(ParseJSONTest, ScalarsAndDuplicateKeys) {
  auto null = ParseJSON("null");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->is_null());
  auto str = ParseJSON(R"("\u003c\u00e9")");
  ASSERT_TRUE(str.has_value());
  EXPECT_EQ(str->get<std::string>(), "<é");
  auto dup = ParseJSON(R"({"a":1,"a":2})");
  ASSERT_TRUE(dup.has_value());
  EXPECT_EQ((*dup)["a"].get<double>(), 2.0);  // the last one wins
}

struct SurrogateCase {
  const char* name;
  std::string input;  // a JSON string literal
  std::string want;   // its UTF-8 text
};

TEST(ParseJSONTest, LoneSurrogateEscapesReadAsReplacementCharacter) {
  const std::string fffd = "\xef\xbf\xbd";
  const SurrogateCase cases[] = {
      {"lone high", R"("\ud800")", fffd},
      {"lone low between text", R"("a\udc00b")", "a" + fffd + "b"},
      {"emoji cut in half", R"("cut \ud83d")", "cut " + fffd},
      {"pair stays the code point", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"upper-case pair", R"("\uD800\uDC00")", "\xf0\x90\x80\x80"},
      {"high, then a pair", R"("\ud83d\ud83d\ude00")", fffd + "\xf0\x9f\x98\x80"},
      {"low, then high", R"("\ude00\ud83d")", fffd + fffd},
      {"high before a plain escape", R"("\ud800\u0041")", fffd + "A"},
      {"escaped backslash is no escape", R"("\\ud800")", "\\ud800"},
      {"after an escaped quote", R"("\"\ud800")", "\"" + fffd},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.input);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error().Message();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.name;
  }
  // Keys are read the same way, and an escape cut short is still an error.
  auto obj = ParseJSON(R"({"k\udbff":"v"})");
  ASSERT_TRUE(obj.has_value()) << obj.error().Message();
  EXPECT_TRUE(obj->contains("k" + fffd));
  EXPECT_FALSE(ParseJSON(R"("\ud8")").has_value());
  EXPECT_FALSE(ParseJSON(R"("\ud800\u12")").has_value());
}

// Nested(2, "[", "1", "]") gives [[1]], and a depth of 0 gives inner alone. Reserving the full
// size first keeps the million-level texts from being regrown as they are built.
std::string Nested(int depth, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  text.reserve((open.size() + close.size()) * depth + inner.size());
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct DepthCase {
  const char* name;
  std::string text;
  bool accepted;
};

TEST(ParseJSONTest, RefusesNestingDeeperThanTheBound) {
  // The mixed rows add two levels per repeat, so n / 2 repeats reach the bound only while n is
  // even. The expected message spells out 10000, so a change of the bound has to be made there
  // too.
  const int n = kMaxJSONDepth;
  // Brackets inside a string, after an escaped quote too, are text.
  const std::string inString = "[\"" + std::string(3 * n, '[') + "\\\"{{{\"]";
  // Siblings each one level short of the bound: closing brackets count down.
  std::string siblings = "[";
  // Each sibling inside the outer bracket reaches exactly n levels. A count that never went down
  // would end at 1 + 3 * (n - 1) and refuse the text.
  for (int i = 0; i < 3; ++i) siblings += (i ? "," : "") + Nested(n - 1, "[", "", "]");
  siblings += "]";
  const DepthCase cases[] = {
      {"arrays at the bound", Nested(n, "[", "1", "]"), true},
      {"arrays one deeper", Nested(n + 1, "[", "1", "]"), false},
      {"objects at the bound", Nested(n, R"({"a":)", "1", "}"), true},
      {"objects one deeper", Nested(n + 1, R"({"a":)", "1", "}"), false},
      {"mixed at the bound", Nested(n / 2, R"([{"k":)", "1", "}]"), true},
      {"mixed one deeper", "[" + Nested(n / 2, R"([{"k":)", "1", "}]") + "]", false},
      {"a million levels", Nested(1000000, "[", "", "]"), false},
      {"a million levels, never closed", std::string(1000000, '{'), false},
      {"brackets inside strings", inString, true},
      {"siblings below the bound", siblings, true},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.text);
    EXPECT_EQ(v.has_value(), c.accepted) << c.name;
    // The never-closed text must report its depth too, not the missing brackets. Testing !v keeps
    // error() from being called on a value when a row is wrongly accepted.
    if (!c.accepted && !v) {
      EXPECT_EQ(v.error().Message(), "invalid JSON: nesting deeper than 10000 levels") << c.name;
    }
  }
}

// Runs `fn` on a thread with a stack of `bytes`: a walk that recursed once per
// level of a deeply nested value would overflow it and crash the test.
void RunOnSmallStack(size_t bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  // A failed assertion here returns from this helper only; the calling test carries on.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  // It captures nothing, so it converts to the plain function pointer pthread_create takes; fn
  // travels separately as the void pointer.
  auto call = [](void* f) -> void* {
    (*static_cast<std::function<void()>*>(f))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, call, &fn), 0);
  // The thread works on fn through its address, and fn lives in this call's frame, so the function
  // must not return before the thread ends.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Spread over 100,000 levels this is about five bytes per level, far less than any call frame
// needs.
constexpr size_t kSmallStack = 512 * 1024;

// Arrays nested `depth` deep around `inner`, built with moves only (a copy
// would recurse).
JSON DeepArrays(int depth, JSON inner) {
  JSON v = std::move(inner);
  for (int i = 0; i < depth; ++i) {
    // Each pass moves the value so far into a new array, which then takes its place: depth 2
    // around 5 gives [[5]].
    JSON outer = JSON::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

// Follows first elements only and stops at a scalar, an object or an empty array. The result
// points into v and is valid only while v is.
const JSON& Innermost(const JSON& v) {
  const JSON* p = &v;
  while (p->is_array() && !p->empty()) p = &p->front();
  return *p;
}

TEST(JSONWalksTest, DeepValuesAreWalkedWithoutRecursion) {
  RunOnSmallStack(kSmallStack, [] {
    // What a task's data may hold: nesting at the bound, read from text.
    const std::string text = Nested(kMaxJSONDepth, "[", "7", "]");
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
    EXPECT_TRUE(Innermost(*parsed).is_number_float());
    EXPECT_EQ(MarshalJSON(*parsed).value_or("<error>"), text);

    // Values built in code may be deeper still.
    const int depth = 100000;
    // This value and those built from it are also destroyed on the small stack, so their
    // destruction is part of what is tested.
    JSON deep = DeepArrays(depth, JSON(std::int64_t{5}));
    const std::string deepText = Nested(depth, "[", "5", "]");
    EXPECT_EQ(MarshalJSON(deep).value_or("<error>"), deepText);
    EXPECT_EQ(fmt::format("{}", deep), deepText);

    // CopyJSON is used because the ordinary copy constructor recurses. Converting the copy must
    // then leave the integer in deep alone.
    JSON copy = CopyJSON(deep);
    NumbersToDoubles(copy);
    EXPECT_TRUE(Innermost(copy).is_number_float());
    EXPECT_TRUE(Innermost(deep).is_number_integer()) << "the copy shares nothing";
    EXPECT_EQ(MarshalJSON(copy).value_or("<error>"), deepText);

    JSON object = JSON::object();
    // The deep value is followed by another key, so a walk has to climb back up all the levels and
    // carry on with m. The innermost keys are given out of order to check sorting at the bottom.
    object["a"] = DeepArrays(depth, JSON::object({{"z", 1}, {"b", "t"}}));
    object["m"] = JSON::array({true, nullptr});
    EXPECT_EQ(MarshalJSON(CopyJSON(object)).value_or("<error>"),
              R"({"a":)" + Nested(depth, "[", R"({"b":"t","z":1})", "]") + R"(,"m":[true,null]})");
    EXPECT_EQ(fmt::format("{}", object),
              "map[a:" + Nested(depth, "[", "map[b:t z:1]", "]") + " m:[true <nil>]]");
  });
}

TEST(NumbersToDoublesTest, ConvertsNestedIntegersOnly) {
  // Covers a signed integer, an unsigned one, a string of digits that must stay a string, and a
  // value that is already a double.
  JSON v = JSON::object({{"a", 1}, {"b", JSON::array({2u, "3", 4.5})}});
  NumbersToDoubles(v);
  EXPECT_TRUE(v["a"].is_number_float());
  EXPECT_TRUE(v["b"][0].is_number_float());
  EXPECT_EQ(v["b"][0].get<double>(), 2.0);
  EXPECT_TRUE(v["b"][1].is_string());
  EXPECT_EQ(v["b"][2].get<double>(), 4.5);
}

}  // namespace
}  // namespace vantor::base
