#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sample {

// A type from elsewhere that opts in to formatting.
struct Point {
  int x = 0;
  int y = 0;
};
std::string ToString(const Point& p) {
  return "(" + std::to_string(p.x) + "," + std::to_string(p.y) + ")";
}

enum class Color { kRed = 0, kBlue = 2 };

}  // namespace sample

namespace vantor::base {
namespace {

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
  }
}

TEST(SprintfTest, VerbsPrintEachKindOfValue) {
  const std::string text = "abc";
  const std::string_view view = "view";
  const Error err("boom");
  const std::vector<std::string> models = {"a", "b", "c"};
  ExpectAll({
      {Sprintf("plain text"), "plain text"},
      {Sprintf("%s|%s|%s|%s", text, view, "lit", 'x'), "abc|view|lit|x"},
      {Sprintf("%v", text), "abc"},
      {Sprintf("%d %d %d", 42, -7, uint64_t{18446744073709551615u}), "42 -7 18446744073709551615"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%v %v", short{3}, static_cast<unsigned char>(200)), "3 200"},
      {Sprintf("%v %v %t", true, false, true), "true false true"},
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 0.1f), "0.1"},
      {Sprintf("%v %s", std::chrono::seconds(90), std::chrono::milliseconds(100)), "1m30s 100ms"},
      {Sprintf("%d", std::chrono::microseconds(2)), "2000"},
      {Sprintf("%v|%s|%w", err, err, err), "boom|boom|boom"},
      {Sprintf("%v", models), "[a b c]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%q", models), "[\"a\" \"b\" \"c\"]"},
      {Sprintf("%v", std::vector<int>{1, 2}), "[1 2]"},
      {Sprintf("%v|%v", std::optional<Error>(), std::optional<Error>(err)), "<nil>|boom"},
      {Sprintf("%v", std::optional<int>(5)), "5"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("100%% of %d", 3), "100% of 3"},
      {Sprintf("%+v", 7), "7"},
      {Sprintf("café %s", "ü"), "café ü"},
  });
}

TEST(SprintfTest, TypeVerbNamesKinds) {
  ExpectAll({
      {Sprintf("%T", std::string("x")), "string"},
      {Sprintf("%T %T %T", 1, int64_t{1}, uint64_t{1}), "int int64 uint64"},
      {Sprintf("%T %T", 1.0, true), "float64 bool"},
      {Sprintf("%T", std::chrono::seconds(1)), "time.Duration"},
      {Sprintf("%T", Error("e")), "error"},
      {Sprintf("%T", std::vector<std::string>{}), "[]string"},
      {Sprintf("%T", std::optional<Error>()), "<nil>"},
  });
}

TEST(SprintfTest, MismatchesPrintMarkersInsteadOfFailing) {
  const std::vector<std::string> list = {"a"};
  ExpectAll({
      {Sprintf("%d", "abc"), "%!d(string=abc)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%s", true), "%!s(bool=true)"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%d", Error("x")), "%!d(error=x)"},
      {Sprintf("%s", std::optional<Error>()), "%!s(<nil>)"},
      {Sprintf("%d", list), "[%!d(string=a)]"},
      {Sprintf("%x", 5), "%!x(int=5)"},
      {Sprintf("%w", "not an error"), "%!w(string=not an error)"},
      {Sprintf("%d and %s", 1), "1 and %!s(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
      {Sprintf("%é", 1), "%!é(int=1)"},
  });
}

TEST(SprintfTest, FloatsPrintLikeGo) {
  const struct {
    double value;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {0.7, "0.7"},
      {-2.25, "-2.25"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {123456789, "1.23456789e+08"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
    EXPECT_EQ(Sprintf("%v", c.value), c.want);
  }
}

TEST(QuoteTest, EscapesLikeGoStrconvQuote) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {" , ", R"(" , ")"},
      {"héllo 世界 🙂", "\"héllo 世界 🙂\""},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},            // overlong encoding
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},    // surrogate
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},          // zero-width space
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte-order mark
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use, beyond the BMP
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
  }
}

TEST(SprintfTest, OptInTypesAndEnums) {
  const sample::Point p{1, 2};
  ExpectAll({
      {Sprintf("%s %v", p, p), "(1,2) (1,2)"},
      {Sprintf("%q", p), "\"(1,2)\""},
      {Sprintf("%d", p), "%!d(sample::Point=(1,2))"},
      {Sprintf("%T", p), "sample::Point"},
      {Sprintf("%v", std::vector<sample::Point>{p, {3, 4}}), "[(1,2) (3,4)]"},
      {Sprintf("%d %v", sample::Color::kBlue, sample::Color::kRed), "2 0"},
  });
}

TEST(SprintfTest, JsonValuesPrintAsGoPrintsDecodedJson) {
  const auto doc = nlohmann::json::parse(
      R"({"b": [1, "x", true, null], "a": {"k": 2.5}, "n": 100, "s": "t", "big": 1000000})");
  ExpectAll({
      {Sprintf("%v", doc), "map[a:map[k:2.5] b:[1 x true <nil>] big:1e+06 n:100 s:t]"},
      {Sprintf("%v %T", doc["n"], doc["n"]), "100 float64"},
      {Sprintf("%v %T", doc["s"], doc["s"]), "t string"},
      {Sprintf("%q", doc["s"]), "\"t\""},
      {Sprintf("%T %T", doc["b"], doc["a"]), "[]interface {} map[string]interface {}"},
      {Sprintf("%v %T", doc["b"][3], doc["b"][3]), "<nil> <nil>"},
      {Sprintf("%v %T", doc["b"][2], doc["b"][2]), "true bool"},
      {Sprintf("%d", doc["n"]), "%!d(float64=100)"},
      // A verb applies to every element and key; %w does not fit a container.
      {Sprintf("%d", doc["b"]), "[%!d(float64=1) %!d(string=x) %!d(bool=true) %!d(<nil>)]"},
      {Sprintf("%q", doc["a"]), "map[\"k\":%!q(float64=2.5)]"},
      {Sprintf("%w", doc["b"]), "%!w([]interface {}=[1 x true <nil>])"},
      {Sprintf("%v", std::vector<nlohmann::json>{doc["a"], doc["b"]}),
       "[map[k:2.5] [1 x true <nil>]]"},
  });
}

TEST(ErrorfTest, WrapsTheErrorConsumedByW) {
  const Error canceled = Error::Canceled();
  const Error e = Errorf("failed to send request: %w", canceled);
  EXPECT_EQ(e.Message(), "failed to send request: context canceled");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_TRUE(e.Is(Error::Kind::kCanceled));

  // Wrapping twice still reaches the gRPC status at the bottom.
  const Error outer = Errorf("attempt %d: %w", 3, Errorf("register: %w", Error::Grpc(14, "down")));
  EXPECT_EQ(outer.Message(), "attempt 3: register: rpc error: code = Unavailable desc = down");
  EXPECT_EQ(outer.GrpcCode(), 14);

  // An optional holding an error wraps it too.
  const Error from_optional = Errorf("read: %w", std::optional<Error>(Error::EOFError()));
  EXPECT_TRUE(from_optional.Is(Error::Kind::kEOF));
}

TEST(ErrorfTest, OnlyWWraps) {
  const Error printed = Errorf("saw %v", Error::Canceled());
  EXPECT_EQ(printed.Message(), "saw context canceled");
  EXPECT_EQ(printed.Cause(), nullptr);
  EXPECT_FALSE(printed.Is(Error::Kind::kCanceled));

  const Error not_error = Errorf("bad: %w", "text");
  EXPECT_EQ(not_error.Message(), "bad: %!w(string=text)");
  EXPECT_EQ(not_error.Cause(), nullptr);

  const Error nil = Errorf("none: %w", std::optional<Error>());
  EXPECT_EQ(nil.Message(), "none: %!w(<nil>)");
  EXPECT_EQ(nil.Cause(), nullptr);

  // With two %w, the first error is the cause.
  const Error two = Errorf("%w / %w", Error::EOFError(), Error::Canceled());
  EXPECT_EQ(two.Message(), "EOF / context canceled");
  EXPECT_TRUE(two.Is(Error::Kind::kEOF));
}

}  // namespace
}  // namespace vantor::base
