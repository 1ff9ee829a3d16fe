#pragma once
// A time zone's offset from UTC over time, read from a compiled zone file (TZif, RFC 8536): its
// transitions, and for the times after the last one the POSIX rule of the file's footer
// ("CET-1CEST,M3.5.0,M10.5.0/3"), so that a slim file (few transitions, the rule for the
// rest) gives the same offsets as a fat one. Leap-second records are skipped.
//
// Times are whole seconds since 1970 (UTC, or local wall-clock seconds for `at_local`); offsets
// are seconds east of UTC.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::time {

// The footer's rule: a standard offset, and optionally a daylight offset with the two local
// times of a year at which it starts and ends.
class PosixZoneRule {
 public:
  // A rule text, or why it is refused. A daylight part without its start and end is refused.
  static std::expected<PosixZoneRule, std::string> parse(std::string_view text);

  // The offset in force at a UTC instant, and the instants of the rule's changes around it
  // (none before or after when the rule has no daylight part).
  struct At {
    int32_t offset;
    std::optional<int64_t> since;  // the last change at or before the instant
    std::optional<int64_t> until;  // the next change after it
  };
  At at(int64_t utc) const;

 private:
  // A day of the year: Jn (1..365, February 29 never counted), n (0..365) or Mm.w.d.
  struct Day {
    enum class Kind { julian1, julian0, month_week_day } kind = Kind::month_week_day;
    int n = 0;      // julian1, julian0
    int month = 0;  // month_week_day: 1..12, week 1..5 (5: the last), weekday 0..6 (Sunday 0)
    int week = 0;
    int weekday = 0;
  };
  struct Change {
    Day day;
    int32_t time = 2 * 3600;  // local time of day, -167h..167h
  };
  // The UTC instant of a change in a year, the local time read with `offset`.
  static int64_t instant(const Change& c, int64_t year, int32_t offset);

  int32_t std_offset_ = 0;
  std::optional<int32_t> dst_offset_;
  Change start_, end_;
};

class TimeZone {
 public:
  static constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
  static constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

  // The zone of a TZif file's bytes, or why they are refused. A footer rule that cannot be read
  // is ignored (the last transition's offset then holds for ever).
  static std::expected<TimeZone, std::string> from_tzif(std::string_view bytes);
  // UTC: offset 0 at every instant.
  static TimeZone utc();

  // The period of constant offset holding a UTC instant: [begin, end) and its offset
  // (kMinTime / kMaxTime for an open side).
  struct Period {
    int64_t begin;
    int64_t end;
    int32_t offset;
  };
  Period period_at(int64_t utc) const;

  // How a local wall-clock reading maps to UTC: once (`first`), never because a clock change
  // skipped it (`first` the period before the gap, `second` the one after), or twice because
  // a clock change repeated it (`first` the earlier reading's period, `second` the later's).
  struct LocalReading {
    enum class Kind { unique, nonexistent, ambiguous } kind;
    Period first;
    Period second;
  };
  LocalReading at_local(int64_t local) const;

 private:
  std::vector<int64_t> times_;     // transition instants, ascending
  std::vector<int32_t> offsets_;   // the offset from each transition on
  int32_t initial_offset_ = 0;     // before the first transition
  std::optional<PosixZoneRule> rule_;  // after the last transition
};

}  // namespace kivo::time
