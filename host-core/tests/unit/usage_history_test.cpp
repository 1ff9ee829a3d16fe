// Token usage history on a real database file: which turns count, what is summed, and the
// local calendar buckets across clock changes that fall at midnight.
#include <gtest/gtest.h>

#include <date/date.h>
#include <date/tz.h>

#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "sessions/usage_history.hpp"

namespace kivo::testing {
namespace {

using namespace date::literals;

// Unix milliseconds of a UTC date and time.
int64_t utc(date::year_month_day d, int h = 0, int m = 0) {
  return (date::sys_days(d).time_since_epoch().count() * 86400 + h * 3600 + m * 60) * 1000LL;
}

class UsageHistory : public ::testing::Test {
 protected:
  UsageHistory() { t.add_session("s"); }
  void turn(int64_t ended_at, int64_t in, int64_t out, const std::optional<std::string>& usage,
            const std::string& status = "completed") {
    t.conn()
        .prepare(
            "INSERT INTO turns (id, session_id, status, input_tokens, output_tokens, usage_json, started_at, ended_at) "
            "VALUES (?1, 's', ?2, ?3, ?4, ?5, 0, ?6)")
        .bind_all("t" + std::to_string(++n_), status, in, out, usage, ended_at)
        .exec();
  }
  Json history(std::optional<int64_t> start, std::optional<int64_t> end, std::string_view bucket,
               const char* zone = "UTC", std::optional<int64_t> now = std::nullopt) {
    return sessions::get_token_usage_history(t.conn(), start, end, bucket, date::locate_zone(zone), now);
  }
  static std::vector<std::string> labels(const Json& h) {
    std::vector<std::string> out;
    for (const auto& i : h["items"]) out.push_back(i["date"]);
    return out;
  }

  TempDatabase t;
  int n_ = 0;
};

TEST_F(UsageHistory, SumsCompletedTurnsWithoutReasoningInTheTotal) {
  const int64_t day = utc(2025_y / 3 / 10, 12);
  turn(day, 100, 1000, R"({"reasoningTokens": 500, "cacheReadTokens": 7, "cacheWriteTokens": 3})");
  turn(day + 1, 1, 2, std::nullopt);                                                  // no usage text
  turn(day + 2, 1, 2, "not json");                                                    // unreadable
  turn(day + 3, 1, 2, R"({"cacheReadTokens": 1.5, "cacheWriteTokens": "9", "reasoningTokens": -4})");
  turn(day + 4, 1, 2, R"({"cacheReadTokens": 99999999999999999999})");                // beyond 64 bits
  turn(day + 5, 50, 50, std::nullopt, "aborted");
  turn(day + 6, 50, 50, std::nullopt, "error");
  turn(day + 7, 50, 50, std::nullopt, "running");

  const Json h = history(day - 1000, day + 1000, "day");
  const Json expected_totals{{"cacheReadTokens", 7}, {"cacheWriteTokens", 3}, {"inputTokens", 104},
                             {"outputTokens", 1008}, {"reasoningTokens", 496}, {"totalTokens", 1122},
                             {"turnCount", 5}};
  EXPECT_EQ(h["totals"], expected_totals);
  ASSERT_EQ(h["items"].size(), 1u);
  Json item = expected_totals;
  item["date"] = "2025-03-10";
  item["timestamp"] = day;  // the earliest turn of the bucket
  EXPECT_EQ(h["items"][0], item);
  EXPECT_EQ(h["bucket"], "day");
  EXPECT_EQ(h["rangeStart"], day - 1000);
  EXPECT_EQ(h["rangeEnd"], day + 1000);
}

TEST_F(UsageHistory, BoundsAreInclusiveAndSwapped) {
  const int64_t a = utc(2025_y / 1 / 1, 10), b = utc(2025_y / 1 / 3, 10);
  turn(a, 1, 0, std::nullopt);
  turn(b, 2, 0, std::nullopt);
  turn(b + 1, 4, 0, std::nullopt);
  turn(a - 1, 8, 0, std::nullopt);
  const Json h = history(b, a, "day");  // start after end
  EXPECT_EQ(h["rangeStart"], a);
  EXPECT_EQ(h["rangeEnd"], b);
  EXPECT_EQ(h["totals"]["inputTokens"], 3);
  EXPECT_EQ(labels(h), (std::vector<std::string>{"2025-01-01", "2025-01-02", "2025-01-03"}));
  // An empty bucket has zero counts and its local midnight as the timestamp.
  EXPECT_EQ(h["items"][1]["turnCount"], 0);
  EXPECT_EQ(h["items"][1]["timestamp"], utc(2025_y / 1 / 2));
}

TEST_F(UsageHistory, DefaultRangesAndBucketNames) {
  const int64_t now = utc(2025_y / 6 / 18, 15);  // a Wednesday
  struct Case {
    std::string bucket;
    std::string name;
    int64_t days;
    size_t items;
    std::string first, last;
  } cases[] = {
      {"", "day", 371, 372, "2024-06-12", "2025-06-18"},
      {"Day", "day", 371, 372, "2024-06-12", "2025-06-18"},
      {"year", "day", 371, 372, "2024-06-12", "2025-06-18"},
      {"week", "week", 364, 53, "2024-W25", "2025-W25"},
      {"month", "month", 730, 25, "2023-06", "2025-06"},
  };
  for (const auto& c : cases) {
    for (auto end : {std::optional<int64_t>(), std::optional<int64_t>(0)}) {
      const Json h = history(std::optional<int64_t>(-5), end, c.bucket, "UTC", now);
      EXPECT_EQ(h["bucket"], c.name) << c.bucket;
      EXPECT_EQ(h["rangeEnd"], now);
      EXPECT_EQ(h["rangeStart"], now - c.days * 86'400'000) << c.bucket;
      auto l = labels(h);
      ASSERT_EQ(l.size(), c.items) << c.bucket;
      EXPECT_EQ(l.front(), c.first) << c.bucket;
      EXPECT_EQ(l.back(), c.last) << c.bucket;
    }
  }
}

TEST_F(UsageHistory, IsoWeekLabelsAtTheTurnOfTheYear) {
  turn(utc(2025_y / 1 / 1, 12), 5, 0, std::nullopt);  // Wednesday of the week of Monday 30 December 2024
  const Json h = history(utc(2024_y / 12 / 20), utc(2025_y / 1 / 8), "week");
  EXPECT_EQ(labels(h), (std::vector<std::string>{"2024-W51", "2024-W52", "2025-W01", "2025-W02"}));
  EXPECT_EQ(h["items"][2]["inputTokens"], 5);
  EXPECT_EQ(h["items"][0]["timestamp"], utc(2024_y / 12 / 16));  // the Monday's midnight
}

TEST_F(UsageHistory, MidnightSkippedOrRepeatedByAClockChange) {
  // Santiago: on 8 September 2024 the clock jumps from 24:00 to 01:00 (-04 to -03).
  turn(utc(2024_y / 9 / 8, 16), 7, 0, std::nullopt);  // 13:00 local on the skipped-midnight day
  turn(utc(2024_y / 9 / 9, 16), 1, 0, std::nullopt);
  Json h = history(utc(2024_y / 9 / 6, 12), utc(2024_y / 9 / 10, 12), "day", "America/Santiago");
  EXPECT_EQ(labels(h), (std::vector<std::string>{"2024-09-06", "2024-09-07", "2024-09-09", "2024-09-10"}));
  EXPECT_EQ(h["totals"]["inputTokens"], 8);
  EXPECT_EQ(h["items"][2]["inputTokens"], 1);
  EXPECT_EQ(h["items"][1]["timestamp"], utc(2024_y / 9 / 7, 4));  // midnight at -04
  EXPECT_EQ(h["items"][3]["timestamp"], utc(2024_y / 9 / 10, 3));  // midnight at -03
  // A turn at 23:30 local on 6 April lies in the repeated hour; it is still 6 April.
  turn(utc(2024_y / 4 / 7, 3, 30), 2, 0, std::nullopt);
  h = history(utc(2024_y / 4 / 6, 12), utc(2024_y / 4 / 7, 12), "day", "America/Santiago");
  EXPECT_EQ(labels(h), (std::vector<std::string>{"2024-04-06", "2024-04-07"}));
  EXPECT_EQ(h["items"][0]["inputTokens"], 2);

  // Havana: on 3 November 2024 the clock goes back from 01:00 to 00:00, so midnight happens
  // twice; the bucket starts at the earlier one (-04).
  h = history(utc(2024_y / 11 / 2, 12), utc(2024_y / 11 / 4, 12), "day", "America/Havana");
  EXPECT_EQ(labels(h), (std::vector<std::string>{"2024-11-02", "2024-11-03", "2024-11-04"}));
  EXPECT_EQ(h["items"][1]["timestamp"], utc(2024_y / 11 / 3, 4));
  EXPECT_EQ(h["items"][2]["timestamp"], utc(2024_y / 11 / 4, 5));
}

TEST_F(UsageHistory, RangesTooWideToListAreRefused) {
  const int64_t now = utc(2026_y / 1 / 1);
  EXPECT_THROW(history(1, now, "day"), sessions::UsageRangeTooLarge);
  EXPECT_NO_THROW(history(now - 3999LL * 86'400'000, now, "day"));
  EXPECT_THROW(history(now - 4000LL * 86'400'000, now, "day"), sessions::UsageRangeTooLarge);
  EXPECT_EQ(history(1, now, "month")["items"].size(), 673u);  // 1970-01 to 2026-01
  // A date beyond the year 9999 counts as absent.
  EXPECT_EQ(history(std::nullopt, INT64_MAX, "day", "UTC", now)["rangeEnd"], now);
}

}  // namespace
}  // namespace kivo::testing
