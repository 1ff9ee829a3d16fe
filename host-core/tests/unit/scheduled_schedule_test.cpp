// Schedules: the two written forms and their refusals, the range checks, and the next run in
// the local zone across the spring and autumn clock changes.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <climits>
#include <string>

#include "mutations.hpp"
#include "scheduled/schedule.hpp"
#include "scoped_env.hpp"
#include "support/json.hpp"
#include "json_text.hpp"

namespace kivo::scheduled {
namespace {

using testing::ScopedEnv;

using testing::parse_json;

// Unix milliseconds of a local wall-clock time in a zone; `later` picks the second of two
// readings of a repeated hour.
int64_t local(const char* zone, int y, unsigned m, unsigned d, int h, int mi, int s = 0, int ms = 0,
              bool later = false) {
  using namespace std::chrono;
  // The fields are added as plain durations to a local day, so nothing here checks that the hour
  // or minute is in range. The sum is a reading without an offset until `to_sys` ties it to the
  // zone.
  const auto lt = date::local_days{date::year{y} / m / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
  // Outside a repeated hour both choices give the same instant. On 2026-11-01 in New York, 01:30
  // is 05:30 UTC by the earliest reading and 06:30 UTC by the latest. With a choice given,
  // `to_sys` does not throw for a time inside a gap but returns the instant of the change, so a
  // skipped time passed here would quietly stand for another reading.
  const auto choice = later ? date::choose::latest : date::choose::earliest;
  const auto sys = date::locate_zone(zone)->to_sys(lt, choice);
  return duration_cast<milliseconds>(sys.time_since_epoch()).count();
}

// Refusal texts are compared whole, so rewording a message in the reader fails this test even when
// the same inputs are refused.
TEST(ScheduleReader, FormsAndRefusals) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // The array form is positional: hour, minute, weekday, then an optional list. Three or four
  // elements read, while two and five are refused with different length messages. 4294967296 is
  // 2^32, one past the largest u32, and counts as an invalid value; 9.0 is an invalid type
  // although it is whole.
  const Case cases[] = {
      {R"({"hour":9,"minute":30,"weekday":0})", ""},
      {R"({"hour":9,"minute":30,"weekday":0,"weekdays":null})", ""},
      {R"({"hour":9,"minute":30,"weekday":0,"weekdays":[2,4]})", ""},
      {"[9,30,0]", ""},
      {"[9,30,0,[1]]", ""},
      {"[9,30,0,null]", ""},
      {R"({"hour":99,"minute":99,"weekday":99})", ""},  // ranges are validate's business
      {R"({"hour":9,"minute":30})", "missing field `weekday` in struct Schedule"},
      {R"({"hour":9,"minute":30,"weekday":0,"extra":1})",
       "unknown field `extra`, expected one of `hour`, `minute`, `weekday`, `weekdays` in struct Schedule"},
      {R"({"hour":9.0,"minute":30,"weekday":0})", "invalid type: floating point `9.0`, expected u32 in struct Schedule"},
      {R"({"hour":-1,"minute":30,"weekday":0})", "invalid value: integer `-1`, expected u32 in struct Schedule"},
      {R"({"hour":4294967296,"minute":30,"weekday":0})",
       "invalid value: integer `4294967296`, expected u32 in struct Schedule"},
      {R"({"hour":"9","minute":30,"weekday":0})", "invalid type: string \"9\", expected u32 in struct Schedule"},
      {R"({"hour":9,"minute":30,"weekday":0,"weekdays":"1"})",
       "invalid type: string \"1\", expected a sequence in struct Schedule"},
      {R"({"hour":9,"minute":30,"weekday":0,"weekdays":[1.5]})",
       "invalid type: floating point `1.5`, expected u32 in struct Schedule"},
      {"[9,30]", "invalid length 2, expected struct Schedule with 4 elements"},
      {"[9,30,0,[1],5]", "invalid length 5, expected fewer elements in array in struct Schedule"},
      {"null", "invalid type: null, expected struct Schedule"},
      {"true", "invalid type: boolean `true`, expected struct Schedule"},
      {"7", "invalid type: integer `7`, expected struct Schedule"},
      {R"("09:30")", "invalid type: string \"09:30\", expected struct Schedule"},
  };
  for (const auto& c : cases) {
    auto r = Schedule::from_json(parse_json(c.json));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.json << " -> " << (r ? "" : r.error());
    } else {
      // The assertion ends the test here, because the next line may ask for the error only when
      // the result holds one.
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
  // Written back in the object form, "weekdays" only when there is a list.
  EXPECT_EQ(json::dump(Schedule::from_json(parse_json("[9,30,1]"))->to_json()), R"({"hour":9,"minute":30,"weekday":1})");
  // The list is written in the order it was given, 6 before 0, not sorted.
  EXPECT_EQ(json::dump(Schedule::from_json(parse_json("[9,30,1,[6,0]]"))->to_json()),
            R"({"hour":9,"minute":30,"weekday":1,"weekdays":[6,0]})");
}

TEST(ScheduleReader, DamagedInputIsAnsweredNeverACrash) {
  // The seeds cover the object form with a list, the array form with a list and the object form
  // with a null list, so damage lands in each of them.
  const std::vector<std::string> valid = {R"({"hour":9,"minute":30,"weekday":0,"weekdays":[2,4]})", "[23,59,6,[0,1,2]]",
                                          R"({"hour":0,"minute":0,"weekday":6,"weekdays":null})"};
  // Counts the damaged texts that still read as a schedule, to show at the end that the calls
  // after the reader were reached.
  size_t read = 0;
  for (const auto& text : testing::Mutator(20260325).corpus(valid, 4000)) {
    auto value = json::parse_keep_last(text);
    // Text that is not JSON at all is passed over, since the reader takes a parsed value.
    if (!value) continue;
    auto r = Schedule::from_json(*value);
    if (!r) {
      // Whatever the damage, a refusal has to name the struct; the rest of the message depends on
      // the mutation and is left open.
      EXPECT_NE(r.error().find("struct Schedule"), std::string::npos) << text << " -> " << r.error();
      continue;
    }
    // A schedule that reads may still hold an hour of 99 or a repeated weekday. The two calls
    // below must therefore cope with values out of range, and their results are dropped because
    // returning at all is what is tested.
    ++read;
    (void)r->validate();
    (void)r->next("weekly", 1'700'000'000'000);
  }
  EXPECT_GT(read, 0u);
}

TEST(ScheduleValidate, RangesAndWeekdays) {
  struct Case {
    Schedule s;
    std::string error;
  };
  const std::string time_msg(kInvalidScheduleTime), days_msg(kInvalidWeekdays);
  // The time check comes before the list check, so weekday 7 beside a good list gives the time
  // message. A list must be non-empty, without repeats and within 0 to 6; the full week in reverse
  // order passes, so order does not matter.
  const Case cases[] = {
      {{23, 59, 6, std::vector<uint32_t>{6, 0}}, ""},
      {{0, 0, 0, std::nullopt}, ""},
      {{24, 0, 0, std::nullopt}, time_msg},
      {{0, 60, 0, std::nullopt}, time_msg},
      {{0, 0, 7, std::nullopt}, time_msg},
      {{0, 0, 7, std::vector<uint32_t>{1}}, time_msg},  // weekday counts even beside a valid list
      {{0, 0, 0, std::vector<uint32_t>{}}, days_msg},
      {{0, 0, 0, std::vector<uint32_t>{1, 1}}, days_msg},
      {{0, 0, 0, std::vector<uint32_t>{7}}, days_msg},
      {{0, 0, 0, std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 0}}, days_msg},
      {{0, 0, 0, std::vector<uint32_t>{6, 5, 4, 3, 2, 1, 0}}, ""},
  };
  for (const auto& c : cases) {
    // A passing check is turned into an empty string, which lets one comparison serve both
    // outcomes.
    auto r = c.s.validate();
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << json::dump(c.s.to_json());
  }
}

TEST(ScheduleNext, HourlyManualAndInvalid) {
  const Schedule s{9, 30, 0, std::nullopt};
  // Hourly is now plus one hour, 1000 + 3,600,000 = 3,601,000, and takes no notice of the 09:30 in
  // the schedule.
  EXPECT_EQ(s.next("hourly", 1000), 3'601'000);
  // Adding an hour this close to the top of the range would overflow, and the answer is no next
  // run rather than a wrapped number.
  EXPECT_EQ(s.next("hourly", INT64_MAX - 10), std::nullopt);
  EXPECT_EQ(s.next("manual", 1000), std::nullopt);
  EXPECT_EQ(s.next("Daily", 1000), std::nullopt);
  EXPECT_EQ((Schedule{24, 0, 0, std::nullopt}).next("daily", 1000), std::nullopt);
  // An hour of 24 rules out a next run even for the hourly cadence, whose result does not depend
  // on the hour.
  EXPECT_EQ((Schedule{24, 0, 0, std::nullopt}).next("hourly", 1000), std::nullopt);
  EXPECT_EQ(s.next("daily", INT64_MAX - 10), std::nullopt);
  EXPECT_EQ(s.next("daily", INT64_MIN + 10), std::nullopt);
}

TEST(ScheduleNext, DailyAndWeeklyAtAFixedOffset) {
  // At +05:30 the local 09:30 is 04:00 UTC, so arithmetic that assumed whole-hour offsets would
  // miss it.
  for (const char* tz : {"UTC", "Asia/Kolkata"}) {  // no changes; one at +05:30
    ScopedEnv env("TZ", tz);
    const Schedule daily{9, 30, 0, std::nullopt};
    // 2026-01-05 is a Monday.
    EXPECT_EQ(daily.next("daily", local(tz, 2026, 1, 5, 9, 29, 59, 999)), local(tz, 2026, 1, 5, 9, 30)) << tz;
    // The next run is strictly later than now: asked at 09:30 exactly, the answer is tomorrow, so
    // a run that starts on time is not scheduled again for the same slot.
    EXPECT_EQ(daily.next("daily", local(tz, 2026, 1, 5, 9, 30)), local(tz, 2026, 1, 6, 9, 30)) << tz;
    EXPECT_EQ(daily.next("daily", local(tz, 2026, 1, 5, 9, 30, 30)), local(tz, 2026, 1, 6, 9, 30)) << tz;
    EXPECT_EQ(daily.next("daily", local(tz, 2025, 12, 31, 23, 59)), local(tz, 2026, 1, 1, 9, 30)) << tz;

    // Weekday 0 is Monday, so 2026-01-05 itself matches while 09:00 is still to come, and a week
    // is added once it has passed.
    const Schedule monday{9, 0, 0, std::nullopt};
    EXPECT_EQ(monday.next("weekly", local(tz, 2026, 1, 5, 8, 0)), local(tz, 2026, 1, 5, 9, 0)) << tz;
    EXPECT_EQ(monday.next("weekly", local(tz, 2026, 1, 5, 10, 0)), local(tz, 2026, 1, 12, 9, 0)) << tz;
    // When a list is present the single weekday is ignored. Here it is 0, which would give Monday
    // the 5th at 09:00, yet Wednesday the 7th is expected.
    const Schedule wed_fri{9, 0, 0, std::vector<uint32_t>{2, 4}};
    EXPECT_EQ(wed_fri.next("weekly", local(tz, 2026, 1, 5, 8, 0)), local(tz, 2026, 1, 7, 9, 0)) << tz;
    EXPECT_EQ(wed_fri.next("weekly", local(tz, 2026, 1, 7, 9, 0)), local(tz, 2026, 1, 9, 9, 0)) << tz;
    const Schedule sunday_list{9, 0, 3, std::vector<uint32_t>{6}};
    EXPECT_EQ(sunday_list.next("weekly", local(tz, 2026, 1, 5, 8, 0)), local(tz, 2026, 1, 11, 9, 0)) << tz;
  }
  // Before 1970 the minute arithmetic floors too.
  ScopedEnv env("TZ", "UTC");
  // The instant -1 is the last millisecond of 1969, and the midnight after it is 0.
  EXPECT_EQ((Schedule{0, 0, 0, std::nullopt}).next("daily", -1), 0);
  // The instant -90,000 is 23:58:30. Its minute is -1.5, which floors to -2, or 23:58, leaving
  // 23:59 still ahead; rounding toward zero would give -1, the slot itself, and push the run a day
  // on.
  EXPECT_EQ((Schedule{23, 59, 0, std::nullopt}).next("daily", -90'000), -60'000);
}

TEST(ScheduleNext, AcrossClockChanges) {
  struct Case {
    const char* tz;
    Schedule schedule;
    const char* cadence;
    int64_t now;
    int64_t expected;
    const char* what;
  };
  const char* ny = "America/New_York";
  const char* berlin = "Europe/Berlin";
  const Schedule ny_skipped{2, 30, 0, std::nullopt};
  const Schedule ny_repeated{1, 30, 0, std::nullopt};
  // In Berlin the same 02:30 falls into the gap in spring and into the repeated hour in autumn.
  const Schedule berlin_slot{2, 30, 0, std::nullopt};
  // A slot that a change skips is dropped, not moved to a nearby time. In a repeated hour the
  // day's slot counts as passed once its first reading has gone: at the first 02:45 in Berlin the
  // next run is tomorrow, although 02:30 returns 45 minutes later. Asked at the second 02:10,
  // however, the second 02:30 is the answer.
  const Case cases[] = {
      // 2026-03-08: New York goes from 02:00 to 03:00; there is no 02:30 that day.
      {ny, ny_skipped, "daily", local(ny, 2026, 3, 8, 0, 0), local(ny, 2026, 3, 9, 2, 30), "skipped hour, daily"},
      {ny, ny_skipped, "daily", local(ny, 2026, 3, 7, 3, 0), local(ny, 2026, 3, 9, 2, 30), "the day before, passed"},
      {ny, ny_skipped, "daily", local(ny, 2026, 3, 7, 1, 0), local(ny, 2026, 3, 7, 2, 30), "the day before, to come"},
      {ny, Schedule{2, 30, 6, std::nullopt}, "weekly", local(ny, 2026, 3, 7, 12, 0), local(ny, 2026, 3, 15, 2, 30),
       "skipped hour on the only weekday: a week later"},
      {ny, Schedule{3, 0, 0, std::nullopt}, "daily", local(ny, 2026, 3, 8, 1, 59), local(ny, 2026, 3, 8, 3, 0),
       "the hour after the gap"},
      // 2026-11-01: New York repeats 01:00 to 02:00.
      {ny, ny_repeated, "daily", local(ny, 2026, 11, 1, 0, 0), local(ny, 2026, 11, 1, 1, 30),
       "repeated hour: the first reading"},
      {ny, ny_repeated, "daily", local(ny, 2026, 11, 1, 1, 45), local(ny, 2026, 11, 2, 1, 30),
       "between the two readings: the next day"},
      {ny, ny_repeated, "daily", local(ny, 2026, 11, 1, 1, 30), local(ny, 2026, 11, 2, 1, 30),
       "at the first reading: the next day"},
      {ny, Schedule{1, 30, 6, std::nullopt}, "weekly", local(ny, 2026, 11, 1, 1, 40), local(ny, 2026, 11, 8, 1, 30),
       "repeated hour, weekly: next week"},
      // 2026-03-29: Berlin goes from 02:00 to 03:00; 2026-10-25 it repeats 02:00 to 03:00.
      {berlin, berlin_slot, "daily", local(berlin, 2026, 3, 29, 0, 0), local(berlin, 2026, 3, 30, 2, 30),
       "Berlin skipped hour"},
      {berlin, berlin_slot, "daily", local(berlin, 2026, 10, 25, 0, 0), local(berlin, 2026, 10, 25, 2, 30),
       "Berlin repeated hour: first reading"},
      {berlin, berlin_slot, "daily", local(berlin, 2026, 10, 25, 2, 45), local(berlin, 2026, 10, 26, 2, 30),
       "Berlin between the readings"},
      {berlin, berlin_slot, "daily", local(berlin, 2026, 10, 25, 2, 10, 0, 0, true), local(berlin, 2026, 10, 25, 2, 30, 0, 0, true),
       "Berlin in the second pass before the slot: its second reading"},
      // The same instants in UTC: nothing is skipped or repeated.
      {"UTC", ny_skipped, "daily", local("UTC", 2026, 3, 8, 0, 0), local("UTC", 2026, 3, 8, 2, 30), "UTC"},
      {"UTC", ny_repeated, "daily", local("UTC", 2026, 11, 1, 1, 45), local("UTC", 2026, 11, 2, 1, 30), "UTC passed"},
  };
  for (const auto& c : cases) {
    // The zone has to match the one used to build the row's instants, because `next` takes no zone
    // argument and works in the local one.
    ScopedEnv env("TZ", c.tz);
    EXPECT_EQ(c.schedule.next(c.cadence, c.now), c.expected) << c.tz << ": " << c.what;
  }
}

TEST(ScheduleNext, ReadsTheZoneAtEveryCall) {
  const Schedule s{9, 0, 0, std::nullopt};
  // Midnight UTC is already 02:00 in Berlin in June, so 09:00 there comes at 07:00 UTC, two hours
  // before the UTC answer. A zone remembered from the first call would make both results equal.
  const int64_t now = local("UTC", 2026, 6, 1, 0, 0);
  std::optional<int64_t> utc, berlin;
  {
    ScopedEnv env("TZ", "UTC");
    utc = s.next("daily", now);
  }
  {
    // The leading colon is a form that POSIX allows in TZ, and the zone name behind it must still
    // be found.
    ScopedEnv env("TZ", ":Europe/Berlin");
    berlin = s.next("daily", now);
  }
  EXPECT_EQ(utc, local("UTC", 2026, 6, 1, 9, 0));
  EXPECT_EQ(berlin, local("Europe/Berlin", 2026, 6, 1, 9, 0));
}

}  // namespace
}  // namespace kivo::scheduled
