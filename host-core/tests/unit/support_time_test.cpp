/*
 * Checks the conversion between milliseconds since 1970 and RFC 3339 text in both directions.
 * ms_to_ts writes UTC text, parse_rfc3339_ms answers nullopt for text it refuses, and ts_to_ms
 * answers the current time for the same text. Results that fall back to the clock can't be
 * compared with a fixed value, so they are held between two readings taken before and after the
 * call. Tables fix the edge cases, and a round trip over many values ties the two directions
 * together.
 */
#include "support/time.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using kivo::time::ms_to_ts;
using kivo::time::now_ms;
using kivo::time::parse_rfc3339_ms;
using kivo::time::ts_to_ms;

// Reads the clock through std::chrono directly, so that now_ms is not measured against itself.
int64_t system_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True when `ms` lies between two clock readings taken around the call that produced it.
::testing::AssertionResult is_now(int64_t before, int64_t ms, int64_t after) {
  // Both ends are included, because all three readings can fall in the same millisecond.
  if (ms >= before && ms <= after) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ms << " is not within [" << before << ", " << after << "]";
}

TEST(TimeNow, MatchesTheSystemClock) {
  const int64_t before = system_ms();
  const int64_t ms = now_ms();
  const int64_t after = system_ms();
  EXPECT_TRUE(is_now(before, ms, after));
}

TEST(TimeFormat, WritesUtcWithThreeFractionDigits) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Negative values floor: -1001 is two seconds before 1970 plus 999 ms, hence 58.999. Years
  // outside 0 to 9999 carry a sign.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {-1000, "1969-12-31T23:59:59.000Z"},
      {-1001, "1969-12-31T23:59:58.999Z"},
      {1500, "1970-01-01T00:00:01.500Z"},
      {951782400000, "2000-02-29T00:00:00.000Z"},
      {1709251199999, "2024-02-29T23:59:59.999Z"},
      {1718454645123, "2024-06-15T12:30:45.123Z"},
      {-62167219200000, "0000-01-01T00:00:00.000Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {-62198755200000, "-0001-01-01T00:00:00.000Z"},
      {253402300800000, "+10000-01-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(ms_to_ts(c.ms), c.text) << c.ms;
}

TEST(TimeFormat, OutOfRangeYearsFallBackToNow) {
  // Year 262144 begins here; one millisecond earlier is still in range.
  const int64_t first_out = 8210298412800000;
  EXPECT_EQ(ms_to_ts(first_out - 1), "+262143-12-31T23:59:59.999Z");
  const int64_t too_early = -8334632851200001;  // one ms before year -262144
  EXPECT_EQ(ms_to_ts(too_early + 1), "-262144-01-01T00:00:00.000Z");

  // Besides the nearest values out of range, the int64_t limits check that the range test itself
  // copes with extreme input.
  for (int64_t ms : {first_out, too_early, std::numeric_limits<int64_t>::max(),
                     std::numeric_limits<int64_t>::min()}) {
    const int64_t before = system_ms();
    const int64_t got = ts_to_ms(ms_to_ts(ms));
    const int64_t after = system_ms();
    EXPECT_TRUE(is_now(before, got, after)) << ms;
  }
}

TEST(TimeParse, AcceptsOffsetsSeparatorsAndFractions) {
  struct Case {
    const char* text;
    int64_t ms;
  };
  // Flooring before 1970: 23:59:59.0005 lies 999.5 ms before the epoch and gives -1000, not -999.
  // An offset is subtracted, so 18:30 at -05:30 is midnight UTC.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01t00:00:00z", 0},
      {"1970-01-01 00:00:00Z", 0},
      {"1970-01-01T00:00:00.5Z", 500},
      {"1970-01-01T00:00:00.123456789Z", 123},
      {"1970-01-01T00:00:00.999999999Z", 999},
      {"1970-01-01T00:00:00.0019Z", 1},
      // Digits past nanoseconds are read and dropped.
      {"1970-01-01T00:00:00.1239999999999Z", 123},
      // Fractions floor, also before 1970.
      {"1969-12-31T23:59:59.9999Z", -1},
      {"1969-12-31T23:59:59.0005Z", -1000},
      {"1970-01-01T02:00:00+02:00", 0},
      {"1969-12-31T18:30:00-05:30", 0},
      {"1970-01-01T00:00:00-00:00", 0},
      {"2000-02-29T00:00:00Z", 951782400000},
      // A leap second runs on into the next second.
      {"1972-06-30T23:59:60Z", 78796800000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.text;
    EXPECT_EQ(ts_to_ms(c.text), c.ms) << c.text;
  }
  EXPECT_EQ(ts_to_ms("2024-01-01T00:00:00+02:00"), ts_to_ms("2023-12-31T22:00:00Z"));
  EXPECT_EQ(ts_to_ms("2024-03-10T01:15:00-05:30"), ts_to_ms("2024-03-10T06:45:00.000Z"));
}

TEST(TimeParse, RejectsMalformedAndOutOfRangeText) {
  const char* bad[] = {
      "",
      "2024",
      "2024-01-01",
      "2024-01-01T00:00Z",
      "2024-01-01T00:00:00",       // no offset
      "2024-01-01X00:00:00Z",      // bad separator
      "2024-1-01T00:00:00Z",       // one-digit month
      "24-01-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00.Z",     // dot without digits
      "2024-01-01T00:00:00,5Z",
      "2024-01-01T00:00:00+0200",  // offset without colon
      "2024-01-01T00:00:00+02",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+02:60",
      "2024-01-01T00:00:00ZZ",     // trailing text
      " 2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00Z ",
      "2024-00-10T00:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2023-02-29T00:00:00Z",      // not a leap year
      "1900-02-29T00:00:00Z",      // century, not a leap year
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-0aT00:00:00Z",
  };
  // The same text goes through both functions: the strict one must report nothing, the lenient one
  // must give the current time.
  for (const char* text : bad) {
    EXPECT_EQ(parse_rfc3339_ms(text), std::nullopt) << text;
    const int64_t before = system_ms();
    const int64_t got = ts_to_ms(text);
    const int64_t after = system_ms();
    EXPECT_TRUE(is_now(before, got, after)) << text;
  }
  // An embedded NUL is trailing text, not the end of the string.
  EXPECT_EQ(parse_rfc3339_ms(std::string_view("2024-01-01T00:00:00Z\0", 21)), std::nullopt);
  // 2000 is a leap year (divisible by 400); 2400 too.
  EXPECT_TRUE(parse_rfc3339_ms("2400-02-29T00:00:00Z").has_value());
}

TEST(TimeRoundTrip, FormatThenParseGivesTheSameMilliseconds) {
  // The range is years 0 to 9999, for which ms_to_ts writes four digits without a sign. The parser
  // refuses a signed year such as "+2024", so text beyond this range would not read back.
  const int64_t year0 = -62167219200000;
  const int64_t year10000 = 253402300800000;
  const int64_t fixed[] = {
      0, 1, -1, 999, -999, 1000, -1000, 1500, -1500,
      951782400000,      // 2000-02-29
      951868799999,      // last ms of 2000-02-29
      -2203977600000,    // 1900-02-28
      -62162121600000,   // 0000-02-29 (year 0 is a leap year)
      year0, year10000 - 1, 1718454645123,
  };
  for (int64_t ms : fixed) EXPECT_EQ(ts_to_ms(ms_to_ts(ms)), ms) << ms_to_ts(ms);

  // The fixed seed repeats the same values on each run with the same standard library, so a
  // failing one can be found again.
  std::mt19937_64 rng(20240615);
  std::uniform_int_distribution<int64_t> dist(year0, year10000 - 1);
  for (int i = 0; i < 2000; ++i) {
    const int64_t ms = dist(rng);
    // Uses the strict parser, so refused text shows up as nullopt and not as a puzzling current
    // time.
    ASSERT_EQ(parse_rfc3339_ms(ms_to_ts(ms)), ms) << ms_to_ts(ms);
  }
}

}  // namespace
