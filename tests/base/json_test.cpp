#include "base/json.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace vantor::base {
namespace {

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

TEST(MarshalJSONTest, EscapesObjectKeys) {
  JSON obj = JSON::object();
  obj["<k>\n"] = 1;
  EXPECT_EQ(marshalOK(obj), R"({"\u003ck\u003e\n":1})");
}

struct NumberCase {
  JSON value;
  std::string want;
};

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
  v["zeta"] = JSON::array({true, false, nullptr, JSON::object({{"y", 2.5}, {"x", "s"}})});
  v["alpha"] = JSON::object({{"b", JSON::object()}, {"a", JSON::array()}});
  v["Mid"] = "m";  // upper case sorts before lower case, byte-wise
  EXPECT_EQ(marshalOK(v),
            R"({"Mid":"m","alpha":{"a":[],"b":{}},"zeta":[true,false,null,{"x":"s","y":2.5}]})");
}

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
  const char* inputs[] = {
      "",          "   ", "{",     R"({"a":})",   "[1,]",           "nul",    "1 2", "{'a':1}",
      "{\"a\" 1}", "01",  "1e400", "[1, -1e999]", "\"unterminated", "// c\n1"};
  for (const char* in : inputs) {
    auto v = ParseJSON(in);
    EXPECT_FALSE(v.has_value()) << "accepted: " << in;
  }
}

TEST(ParseJSONTest, ReadsInvalidUTF8AsReplacementCharacter) {
  auto v = ParseJSON(
      "{\"k\":\"a\xff"
      "b\"}");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ((*v)["k"].get<std::string>(),
            "a\xef\xbf\xbd"
            "b");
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

TEST(NumbersToDoublesTest, ConvertsNestedIntegersOnly) {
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
