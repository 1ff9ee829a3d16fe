/*
 * Converts between milliseconds since 1970 and RFC 3339 text. Formatting goes through split, which
 * cuts the count into a date, a second of day and milliseconds; parsing moves one position through
 * the text with digits and expect, checks the ranges of the fields, then folds date, time and
 * offset into one second count. The current time stands in where there is no usable value: a year
 * outside the bounds when formatting, or text that does not parse in ts_to_ms.
 */
#include "support/time.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace kivo::time {
namespace {

constexpr int64_t kMinYear = -262144;
constexpr int64_t kMaxYear = 262143;

// Rounds down where C++ division rounds toward zero: floor_div(-1, 1000) is -1, which puts the
// millisecond before 1970 in the last second of 1969.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian conversions (H. Hinnant's algorithms) on 64-bit values, so that the
// whole accepted year range works without the narrower std::chrono::year.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so February 29 ends a year
  // and the month formula needs no leap case.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

struct Parts {
  Civil date;
  int64_t second_of_day;
  int64_t millis;
};

Parts split(int64_t ms) {
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  // The remainder is taken directly: secs * 1000 overflows near INT64_MIN.
  const int64_t rem = ms % 1000;
  // For ms = -1, secs and days are both -1, the second of day is 86399 and rem -1 becomes 999:
  // 23:59:59.999.
  return {civil_from_days(days), secs - days * 86400, rem < 0 ? rem + 1000 : rem};
}

// Reads exactly `n` ASCII digits at `pos`, advancing it.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // A failed read leaves both the position and the output as they were.
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1'000'000;
}

std::string ms_to_ts(int64_t ms) {
  Parts p = split(ms);
  // 64-bit milliseconds reach about 292 million years either way, far beyond these bounds.
  if (p.date.year < kMinYear || p.date.year > kMaxYear) p = split(now_ms());
  const int64_t y = p.date.year;
  std::string year;
  if (y >= 0 && y <= 9999) {
    year = fmt::format("{:04}", y);
  } else if (y < 0) {
    // The sign stands outside the padded width, so year -1 keeps four digits: "-0001".
    year = fmt::format("-{:04}", -y);
  } else {
    year = fmt::format("+{}", y);
  }
  const int64_t sod = p.second_of_day;
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, p.date.month, p.date.day,
                     sod / 3600, sod / 60 % 60, sod % 60, p.millis);
}

std::optional<Rfc3339Instant> parse_rfc3339(std::string_view s) {
  size_t pos = 0;
  int64_t year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12) return std::nullopt;
  // The month has to be checked before this, because days_in_month uses it as an array index.
  if (day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  // Second 60 is a leap second; it runs on into the next second as the count of nanos does.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;

  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past nanosecond precision cannot change the result.
      if (count < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 with count 1, and eight more
    // factors of ten give 500000000.
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  const char zc = s[pos++];
  if (zc == '+' || zc == '-') {
    int64_t oh, om;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Positive means east of UTC, so the offset is subtracted below: 00:30:00+01:00 is 23:30:00Z
    // of the day before.
    offset = (oh * 3600 + om * 60) * (zc == '-' ? -1 : 1);
  } else if (zc != 'Z' && zc != 'z') {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const int64_t days = days_from_civil(year, static_cast<unsigned>(month),
                                       static_cast<unsigned>(day));
  const int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Rfc3339Instant{secs, nanos};
}

std::optional<int64_t> parse_rfc3339_ms(std::string_view s) {
  auto t = parse_rfc3339(s);
  if (!t) return std::nullopt;
  // The nanoseconds count forward from the second even before 1970: 23:59:59.999Z on 1969-12-31 is
  // -1 * 1000 + 999 = -1.
  return t->seconds * 1000 + t->nanos / 1'000'000;
}

int64_t ts_to_ms(std::string_view text) {
  // Tests whether a value is present, not the value itself: 0 is the valid result for
  // 1970-01-01T00:00:00Z.
  if (auto ms = parse_rfc3339_ms(text)) return *ms;
  return now_ms();
}

}  // namespace kivo::time
