#include "scheduled/schedule.hpp"

#include <algorithm>
#include <array>

#include <date/tz.h>

#include "support/local_zone.hpp"
#include "support/record_reader.hpp"

namespace kivo::scheduled {
namespace {

constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kHourMs = 3'600'000;
// Eight days of minutes: every weekday's slot is among them, whatever the zone does.
constexpr int64_t kCandidates = 11'520;

const record::Record<Schedule>& schedule_record() {
  static const record::Record<Schedule> r(
      "Schedule",
      {record::uint32<&Schedule::hour>("hour"), record::uint32<&Schedule::minute>("minute"),
       record::uint32<&Schedule::weekday>("weekday"),
       record::optional_uint32_list<&Schedule::weekdays>("weekdays").defaulted()},
      record::Shape::UnknownKeys::refuse);
  return r;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Local wall-clock milliseconds of UTC instants, reusing the zone period of the last lookup
// while the instants stay inside it (a scan crosses at most a few periods).
class LocalClock {
 public:
  explicit LocalClock(const date::time_zone* zone) : zone_(zone) {}

  // None outside the calendar the zone arithmetic covers.
  std::optional<int64_t> local_ms(int64_t utc_ms) {
    if (utc_ms < kMin || utc_ms > kMax) return std::nullopt;
    const int64_t secs = floor_div(utc_ms, 1000);
    if (!have_ || secs < begin_ || secs >= end_) {
      const auto info = zone_->get_info(date::sys_seconds(std::chrono::seconds(secs)));
      begin_ = info.begin.time_since_epoch().count();
      end_ = info.end.time_since_epoch().count();
      offset_ms_ = info.offset.count() * 1000;
      have_ = true;
    }
    return utc_ms + offset_ms_;
  }

 private:
  // Days of years -32766 and 32766, a year inside the calendar type's range on both sides so
  // that a zone offset cannot carry a local date past it.
  static constexpr int64_t kMin =
      static_cast<int64_t>(date::sys_days(date::year(-32766) / 1 / 1).time_since_epoch().count()) * kDayMs;
  static constexpr int64_t kMax =
      static_cast<int64_t>(date::sys_days(date::year(32766) / 12 / 31).time_since_epoch().count()) * kDayMs;

  const date::time_zone* zone_;
  bool have_ = false;
  int64_t begin_ = 0;
  int64_t end_ = 0;
  int64_t offset_ms_ = 0;
};

// 0 = Monday for a count of days since 1970-01-01, a Thursday.
int64_t weekday_of(int64_t day) { return floor_mod(day + 3, 7); }

}  // namespace

std::expected<Schedule, std::string> Schedule::from_json(const Json& value) {
  auto r = schedule_record().from_value(value);
  if (!r) {
    // The reader's text names the record only when the value itself has the wrong shape.
    if (r.error().find("struct Schedule") == std::string::npos) return std::unexpected(r.error() + " in struct Schedule");
    return std::unexpected(std::move(r.error()));
  }
  return r;
}

Json Schedule::to_json() const {
  Json out = {{"hour", hour}, {"minute", minute}, {"weekday", weekday}};
  if (weekdays) out["weekdays"] = *weekdays;
  return out;
}

std::expected<void, std::string> Schedule::validate() const {
  if (hour > 23 || minute > 59 || weekday > 6) return std::unexpected(std::string(kInvalidScheduleTime));
  if (!weekdays) return {};
  const auto& days = *weekdays;
  std::array<bool, 7> seen{};
  bool ok = !days.empty() && days.size() <= 7;
  for (uint32_t d : days) {
    if (!ok) break;
    if (d > 6 || seen[d]) ok = false;
    else seen[d] = true;
  }
  if (!ok) return std::unexpected(std::string(kInvalidWeekdays));
  return {};
}

std::optional<int64_t> Schedule::next(std::string_view cadence, int64_t now) const {
  if (!validate()) return std::nullopt;
  if (cadence == "hourly") {
    int64_t t = 0;
    if (__builtin_add_overflow(now, kHourMs, &t)) return std::nullopt;
    return t;
  }
  const bool weekly = cadence == "weekly";
  if (!weekly && cadence != "daily") return std::nullopt;

  int64_t start = 0;
  if (__builtin_mul_overflow(floor_div(now, kMinuteMs) + 1, kMinuteMs, &start)) return std::nullopt;

  LocalClock clock(time::local_zone());
  const auto local_now = clock.local_ms(now);
  if (!local_now) return std::nullopt;
  const int64_t today = floor_div(*local_now, kDayMs);
  const int64_t slot_minute = int64_t{hour} * 60 + minute;
  // Once today's slot time has come, today is out even if the clock repeats that hour.
  const bool passed = floor_mod(*local_now, kDayMs) / kMinuteMs >= slot_minute;

  for (int64_t i = 0; i < kCandidates; ++i) {
    int64_t t = 0;
    if (__builtin_add_overflow(start, i * kMinuteMs, &t)) return std::nullopt;
    const auto local = clock.local_ms(t);
    if (!local) return std::nullopt;
    const int64_t minute_of_day = floor_mod(*local, kDayMs) / kMinuteMs;
    if (minute_of_day % 60 != minute) continue;
    const int64_t day = floor_div(*local, kDayMs);
    if (passed && day == today) continue;
    if (minute_of_day / 60 != hour) continue;
    if (!weekly) return t;
    const auto wd = static_cast<uint32_t>(weekday_of(day));
    if (weekdays ? std::ranges::find(*weekdays, wd) != weekdays->end() : wd == weekday) return t;
  }
  return std::nullopt;
}

}  // namespace kivo::scheduled
