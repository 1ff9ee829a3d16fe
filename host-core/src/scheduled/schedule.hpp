#pragma once
// The local-time slot of a scheduled task and the arithmetic of its next run.
//
// A schedule is an hour and minute of the machine's local day and, for weekly tasks, one
// weekday or a set of them (0 = Monday ... 6 = Sunday). The next run of a daily or weekly task
// is the earliest whole minute after `now` whose local wall-clock reading is the slot, so a
// slot that a spring-forward change skips has no run that day and a slot that a fall-back
// change repeats runs once. The local zone is looked up at every computation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::scheduled {

inline constexpr std::string_view kInvalidScheduleTime = "invalid schedule time or weekday";
inline constexpr std::string_view kInvalidWeekdays = "weekdays must contain unique days from 0 to 6";

struct Schedule {
  uint32_t hour = 0;
  uint32_t minute = 0;
  uint32_t weekday = 0;
  std::optional<std::vector<uint32_t>> weekdays;  // replaces `weekday` when present

  // The object {"hour", "minute", "weekday"} or the array [hour, minute, weekday, weekdays?];
  // `weekdays` may be null. Only the form is checked; the refusal names "struct Schedule".
  static std::expected<Schedule, std::string> from_json(const Json& value);
  // The object form; "weekdays" only when the list is present.
  Json to_json() const;

  // Ranges: one of the two fixed messages above.
  std::expected<void, std::string> validate() const;

  // The next run for the cadence: "hourly" is one hour after `now`; "daily" and "weekly" scan
  // eight days of minutes in the local zone. None for an invalid schedule, another cadence,
  // an overflow or an instant outside the calendar.
  std::optional<int64_t> next(std::string_view cadence, int64_t now_ms) const;

  bool operator==(const Schedule&) const = default;
};

}  // namespace kivo::scheduled
