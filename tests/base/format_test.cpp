/*
 * Pins the exact text produced by the fmt formatters for errors, durations, containers, optionals
 * and JSON values, and by FormatFloat, Quote, GoTypeName and Errorf, against the forms Go prints.
 * The tests are mostly tables of an input and its expected string, compared row by row; where rows
 * are fully formatted while the table is built, ExpectAll does the comparing. The Errorf tests
 * also inspect the returned Error, because an Error argument has to survive as the cause and not
 * just as text. No state is shared, so the tests can run in any order.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vantor::base {
namespace {

// Both sides are finished strings: got is formatted while the table is being built, so a formatter
// that throws ends the test before any row is compared.
struct Case {
  std::string got;
  std::string want;
};

// A mismatch does not stop the loop, so one run reports all bad rows. The zero-based index is a
// row's only label, and inserting a row renumbers those below it.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case #" << i;
  }
}

TEST(FormattersTest, NodeTypesPrintInTheNodesForms) {
  using namespace std::chrono_literals;
  const Error err("boom");
  // The width applies to the error's whole text: boom has four characters, so {:>6} puts two
  // spaces before it. An empty optional prints as <nil> both alone and inside a vector.
  ExpectAll({
      {fmt::format("{}|{:>6}", err, err), "boom|  boom"},
      {fmt::format("{} {} {}", 90s, 100ms, 2us), "1m30s 100ms 2µs"},
      {fmt::format("{} {}", Duration(0), 1h), "0s 1h0m0s"},
      {fmt::format("{}", std::chrono::duration<double>(1.5)), "1.5s"},
      {fmt::format("{} {}", true, false), "true false"},
      {fmt::format("{}", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {fmt::format("{}", std::vector<std::string>{}), "[]"},
      {fmt::format("{}", std::vector<int>{1, 2}), "[1 2]"},
      {fmt::format("{}", std::vector<Duration>{1s, 5ms}), "[1s 5ms]"},
      {fmt::format("{}|{}", std::optional<Error>(), std::optional<Error>(err)), "<nil>|boom"},
      {fmt::format("{}", std::optional<int>(5)), "5"},
      {fmt::format("{}", std::vector<std::optional<int>>{1, std::nullopt}), "[1 <nil>]"},
  });
}

// Plain digits give way to an exponent of at least two digits at both ends of the range: 123456
// stays plain but 1e6 becomes 1e+06, and 0.0001 stays plain but 0.00001 becomes 1e-05.
TEST(FormatFloatTest, PrintsLikeGo) {
  const struct {
    double value;
    std::string want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {100, "100"},
      {0.7, "0.7"},
      {0.1, "0.1"},
      {1.5, "1.5"},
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
  // Text is compared, not numbers: -0.0 equals 0 and NaN equals nothing, so a numeric check could
  // not tell these rows apart.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.value), c.want) << c.want;
  }
}

TEST(QuoteTest, EscapesLikeGoStrconvQuote) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\n", R"("say \"hi\"\n")"},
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

TEST(JSONFormatterTest, PrintsAsGoPrintsTheDecodedValue) {
  // nlohmann stores 100 and 1000000 as integers here, and nothing converts them first. The
  // formatter and GoTypeName must themselves treat them as float64, hence 1e+06 and the type name
  // of n.
  const auto doc = nlohmann::json::parse(
      R"({"b": [1, "x", true, null], "a": {"k": 2.5}, "n": 100, "s": "t", "big": 1000000,
          "e": {}, "l": [], "neg": -0.5})");
  ExpectAll({
      {fmt::format("{}", doc),
       "map[a:map[k:2.5] b:[1 x true <nil>] big:1e+06 e:map[] l:[] n:100 neg:-0.5 s:t]"},
      {fmt::format("{} {}", doc["n"], GoTypeName(doc["n"])), "100 float64"},
      {fmt::format("{}", nlohmann::json(std::int64_t{-3})), "-3"},
      {fmt::format("{}", nlohmann::json(std::uint64_t{12345678})), "1.2345678e+07"},
      {fmt::format("{} {}", doc["s"], GoTypeName(doc["s"])), "t string"},
      {fmt::format("{} {}", doc["b"][3], GoTypeName(doc["b"][3])), "<nil> <nil>"},
      {fmt::format("{} {}", doc["b"][2], GoTypeName(doc["b"][2])), "true bool"},
      {fmt::format("{} {}", GoTypeName(doc["b"]), GoTypeName(doc["a"])),
       "[]interface {} map[string]interface {}"},
      {fmt::format("{}", std::vector<nlohmann::json>{doc["a"], doc["b"]}),
       "[map[k:2.5] [1 x true <nil>]]"},
  });
}

TEST(ErrorfTest, AnErrorArgumentBecomesTheCause) {
  const Error e = Errorf("failed to send request: {}", Error::Canceled());
  EXPECT_EQ(e.Message(), "failed to send request: context canceled");
  // Fatal on purpose, as the next line dereferences the pointer.
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "context canceled");
  EXPECT_TRUE(e.Is(Error::Kind::kCanceled));

  // Wrapping twice still reaches the gRPC status at the bottom, whatever the
  // argument's place among the others.
  const Error outer =
      Errorf("attempt {}: {} ({})", 3, Errorf("register: {}", Error::Grpc(14, "down")), "late");
  EXPECT_EQ(outer.Message(),
            "attempt 3: register: rpc error: code = Unavailable desc = down (late)");
  EXPECT_EQ(outer.GrpcCode(), 14);

  // An lvalue, a const one and a moved one are all kept.
  Error eof = Error::EOFError();
  const Error& eof_ref = eof;
  EXPECT_TRUE(Errorf("read: {}", eof).Is(Error::Kind::kEOF));
  EXPECT_TRUE(Errorf("read: {}", eof_ref).Is(Error::Kind::kEOF));
  // The move comes last because eof may no longer hold its value afterwards, and eof_ref names the
  // same object.
  EXPECT_TRUE(Errorf("read: {}", std::move(eof)).Is(Error::Kind::kEOF));
}

// The argument's type decides, not its words: Message() passes on only text, so the result reads
// like a wrapped error but has no cause and no kCanceled kind.
TEST(ErrorfTest, WithoutAnErrorArgumentThereIsNoCause) {
  const Error printed = Errorf("saw {}", Error::Canceled().Message());
  EXPECT_EQ(printed.Message(), "saw context canceled");
  EXPECT_EQ(printed.Cause(), nullptr);
  EXPECT_FALSE(printed.Is(Error::Kind::kCanceled));

  const Error plain = Errorf("metrics address {} is not host:port", Quote("x"));
  EXPECT_EQ(plain.Message(), "metrics address \"x\" is not host:port");
  EXPECT_EQ(plain.Cause(), nullptr);
}

}  // namespace
}  // namespace vantor::base
