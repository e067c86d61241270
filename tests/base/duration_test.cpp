/*
 * Pins the text form of durations and the waits between retries, working from tables of inputs and
 * exact expected results. Durations are compared as nanosecond counts, so an error of a single
 * nanosecond fails. Parsing and formatting are tied together: each text the formatter yields is
 * parsed back and must give the value it came from. The retry waits are checked apart from the
 * text form, as sequences indexed by attempt number. Much of the data sits at the edges of the
 * signed 64-bit range, where rounding or overflow would show.
 */
#include "base/duration.h"

#include "base/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace vantor::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// The magnitude of kMin is one more than kMax, so it cannot be negated in int64_t. Code that
// handles the sign separately needs an unsigned magnitude or a special case for it.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// A leading sign covers the whole text: "-2m3.4s" is -(120 s + 3.4 s) = -123.4 s.
TEST(ParseDurationTest, AcceptsGoDurationTexts) {
  // Two precision rows pull in different directions. 2^53 + 1 ns has no exact double, so whole
  // digits must stay integers. The long run of threes times one hour is just under 1200000000000
  // ns, and cutting off the remainder would give one nanosecond less than the 20 minutes wanted.
  const struct {
    std::string text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"+0", Duration(0)},
      {"0s", Duration(0)},
      {"5s", seconds(5)},
      {"+5s", seconds(5)},
      {"-5s", seconds(-5)},
      {"1478s", seconds(1478)},
      // fractions
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"1.5h", minutes(90)},
      // every unit, both spellings of micro
      {"10ns", Duration(10)},
      {"11us", microseconds(11)},
      {"12\u00B5s", microseconds(12)},
      {"12\u03BCs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      // several parts, in any order
      {"1m30s", seconds(90)},
      {"3h30m", minutes(210)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + Duration(6)},
      {"2h45m0.5s", hours(2) + minutes(45) + milliseconds(500)},
      // precision of long fractions
      {"0.3333333333333333333h", minutes(20)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + Duration(372539827)},
      {"9007199254740993ns", Duration((int64_t{1} << 53) + 1)},
      // the extremes
      {"9223372036854775807ns", Duration(kMax)},
      {"9223372036854775.807us", Duration(kMax)},
      {"9223372036s854ms775us807ns", Duration(kMax)},
      {"-9223372036854775808ns", Duration(kMin)},
      {"-2562047h47m16.854775808s", Duration(kMin)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDuration(c.text);
    // Must be an ASSERT: it leaves the test before the lines below dereference a result that holds
    // no value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->count(), c.want.count());
  }
}

// Range checks are needed at several stages. 3000000h is 1.08e19 ns, which fits in uint64_t but
// not in int64_t, so looking for unsigned wraparound alone would miss it. In
// "9223372036854775.808us" the whole part fits and only adding the 808 ns fraction passes the
// maximum.
TEST(ParseDurationTest, RejectsMalformedAndOverflowingTexts) {
  // clang-format off
  const std::string cases[] = {
      "", "120", "-", "+", "s", ".", "-.", ".s", "+.s", "1d", "1.5", "5s3", " 30s", "30s ",
      "3 s", "1e3s", "\x85\x85", "\xFF", "1sec", "--5s", "1h-5m", "5S", "0x10s",
      "9223372036854775808ns",     // one past the maximum
      "-9223372036854775809ns",    // one past the minimum
      "9223372036854775.808us",
      "2562047h47m16.854775808s",  // |min| is not a positive value
      "3000000h",                  // unit multiplication overflows
      "18446744073709551616ns",    // digits overflow
  };
  // clang-format on
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseDuration(text).has_value());
  }
}

TEST(ParseDurationTest, ErrorNamesTheTextAndUnit) {
  EXPECT_EQ(ParseDuration("120").error().Message(), "time: missing unit in duration \"120\"");
  EXPECT_EQ(ParseDuration("2d").error().Message(), "time: unknown unit \"d\" in duration \"2d\"");
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  // The unprintable byte appears in the message as the four characters \xff, not raw.
  EXPECT_EQ(ParseDuration("\xFFs").error().Message(), "time: invalid duration \"\\xffs\"");
}

// Each text is what the value prints as, and reads back as the same value.
TEST(FormatDurationTest, PrintsCompactlyAndRoundTrips) {
  // Below one second a single unit is used, with trailing zeros of the fraction dropped. From one
  // minute up, the smaller units stay even when zero, hence "1h0m0s".
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {Duration(1), "1ns"},
      {Duration(999), "999ns"},
      {microseconds(1), "1\u00B5s"},
      {Duration(1500), "1.5\u00B5s"},
      {Duration(1100), "1.1\u00B5s"},
      {Duration(2200000), "2.2ms"},
      {milliseconds(100), "100ms"},
      {milliseconds(999), "999ms"},
      {seconds(1), "1s"},
      {seconds(2), "2s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(3300), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {minutes(8) + Duration(1), "8m0.000000001s"},
      {hours(1), "1h0m0s"},
      {hours(2) + minutes(45) + milliseconds(500), "2h45m0.5s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {seconds(-2), "-2s"},
      {Duration(-1500), "-1.5\u00B5s"},
      {Duration(kMax), "2562047h47m16.854775807s"},
      {Duration(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->count(), c.d.count());
  }
}

TEST(BackoffTest, DoublesUpToTheCapAndJumpsToItPastTheThreshold) {
  using namespace std::chrono_literals;
  struct Case {
    Backoff backoff;
    std::vector<Duration> want;  // attempts 1, 2, ...
  };
  // In the third row 16 s is under the threshold and doubles to 32 s; 32 s has reached it, so
  // attempt 6 gets 60 s.
  const Case cases[] = {
      {{.first = 2s, .cap = 10s}, {2s, 4s, 8s, 10s, 10s, 10s}},
      // No cap: doubling for as long as anyone retries.
      {{.first = 1s}, {1s, 2s, 4s, 8s, 16s, 32s}},
      // The engine stream's reconnection: a wait of 30 s or more is followed
      // by the cap, even where doubling would have stayed below it.
      {{.first = 2s, .cap = 60s, .threshold = 30s}, {2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {{.first = 40s, .cap = 60s, .threshold = 30s}, {40s, 60s, 60s}},
      // A first wait above the cap is held to it.
      {{.first = 90s, .cap = 60s}, {60s, 60s}},
  };
  for (const auto& c : cases) {
    std::vector<Duration> got;
    // Attempts count from 1, and attempt 1 waits the first duration undoubled, unless the cap is
    // lower.
    for (int attempt = 1; attempt <= static_cast<int>(c.want.size()); ++attempt) {
      got.push_back(c.backoff.Wait(attempt));
    }
    EXPECT_EQ(got, c.want) << "first " << c.backoff.first.count();
  }
  // A late attempt neither overflows nor passes the cap.
  EXPECT_EQ((Backoff{.first = 1ms, .cap = 60s}.Wait(1000)), 60s);
  // Without a cap the wait saturates. Attempt 34 would be 2^33 s, which still fits in 64-bit
  // nanoseconds; attempt 35 would not, and attempt 100 would need 2^99 s.
  EXPECT_EQ((Backoff{.first = 1s}.Wait(100)), Duration::max());
}

}  // namespace
}  // namespace vantor::base
