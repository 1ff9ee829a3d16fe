/*
 * Sums the token counts of completed turns into calendar buckets and returns them as JSON.
 * get_token_usage_history first settles the time range and refuses one with too many buckets, then
 * reads the turns once, adding each to the Acc of its bucket and to the totals. A second pass
 * walks the calendar from the first to the last local day and looks each bucket up by its label,
 * filling gaps with zeros. Both passes must build labels with the same label() function and zone,
 * or turns would drop out of the items.
 */
#include "sessions/usage_history.hpp"

#include <date/date.h>
#include <date/iso_week.h>

#include <chrono>
#include <limits>
#include <map>
#include <string>

#include <fmt/format.h>

#include "support/local_zone.hpp"
#include "support/time.hpp"

namespace kivo::sessions {
namespace {

namespace chr = std::chrono;
using Ms = chr::milliseconds;
using LocalDays = date::local_days;

enum class Kind { day, week, month };

// 9999-12-31T23:59:59.999Z: the last instant the calendar arithmetic here is asked to handle.
constexpr int64_t kLastSupportedMs = 253402300799999;
constexpr int64_t kDayMs = 86'400'000;

// Clamps instead of wrapping, since signed overflow is undefined in C++. Addition overflows only
// when both operands have the same sign, so the sign of b tells which limit was passed: the
// maximum plus 1 stays the maximum.
int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max()
                                                     : std::numeric_limits<int64_t>::min();
  return r;
}

// Running sums for one bucket or for the whole range. timestamp is set by the reading loop for
// buckets only and stays 0 in a bucket without turns.
struct Acc {
  int64_t input = 0, output = 0, cache_read = 0, cache_write = 0, reasoning = 0, turns = 0;
  int64_t timestamp = 0;

  void add(int64_t in, int64_t out, int64_t cr, int64_t cw, int64_t rs) {
    input = sat_add(input, in);
    output = sat_add(output, out);
    cache_read = sat_add(cache_read, cr);
    cache_write = sat_add(cache_write, cw);
    reasoning = sat_add(reasoning, rs);
    turns = sat_add(turns, 1);
  }
  int64_t total() const { return sat_add(sat_add(input, output), sat_add(cache_read, cache_write)); }
  Json totals_json() const {
    return Json{{"cacheReadTokens", cache_read}, {"cacheWriteTokens", cache_write}, {"inputTokens", input},
                {"outputTokens", output},        {"reasoningTokens", reasoning},    {"totalTokens", total()},
                {"turnCount", turns}};
  }
  Json item_json(const std::string& label, int64_t start_ms) const {
    Json out = totals_json();
    out["date"] = label;
    // A bucket with turns reports when its first turn ended, an empty one its local midnight.
    out["timestamp"] = timestamp != 0 ? timestamp : start_ms;
    return out;
  }
};

// The offset is looked up for this very instant, so turns on either side of a clock change each
// land on their own local date. floor also rounds instants before 1970 down to the day they fall
// in.
LocalDays local_day(const date::time_zone* zone, int64_t ms) {
  const auto local = zone->to_local(date::sys_time<Ms>(Ms(ms)));
  return date::floor<date::days>(local);
}

std::string day_label(LocalDays d) {
  const date::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}
std::string week_label(LocalDays d) {
  // The local day count is reused as a plain day number, with no zone shift. The year is the ISO
  // week's own, which can differ from the calendar year: 2024-12-30 gives 2025-W01.
  const iso_week::year_weeknum_weekday w{date::sys_days{d.time_since_epoch()}};
  return fmt::format("{:04}-W{:02}", static_cast<int>(w.year()), static_cast<unsigned>(w.weeknum()));
}
std::string month_label(LocalDays d) {
  const date::year_month_day ymd{d};
  return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}
std::string label(Kind kind, LocalDays d) {
  switch (kind) {
    case Kind::week:
      return week_label(d);
    case Kind::month:
      return month_label(d);
    case Kind::day:
      break;
  }
  return day_label(d);
}

// Local midnight of the date as an instant: the earlier one when it happens twice, none when
// a clock change skips it.
std::optional<int64_t> local_midnight(const date::time_zone* zone, LocalDays d) {
  const date::local_seconds midnight{d};
  const auto info = zone->get_info(midnight);
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  // Local time minus offset is UTC: midnight at +02:00 is 22:00 UTC on the day before. For a
  // midnight that happens twice, info.first holds the offset of the earlier one.
  const auto sys = midnight.time_since_epoch() - info.first.offset;
  return chr::duration_cast<Ms>(sys).count();
}

LocalDays monday_of(LocalDays d) {
  const date::weekday wd{d};
  // Weekday subtraction wraps modulo 7, so the step back is 0 to 6 days: a Sunday goes back 6, a
  // Monday stays.
  return d - (wd - date::Monday);
}

bool supported(const std::optional<int64_t>& ms) { return ms && *ms > 0 && *ms <= kLastSupportedMs; }

}  // namespace

TurnUsageExtras turn_usage_extras(const std::optional<std::string>& usage_json) {
  TurnUsageExtras e;
  if (!usage_json) return e;
  auto parsed = json::parse_keep_last(*usage_json);
  if (!parsed) return e;
  auto get = [&](std::string_view key) { return json::i64_member(*parsed, key).value_or(0); };
  e.cache_read = get("cacheReadTokens");
  e.cache_write = get("cacheWriteTokens");
  e.reasoning = get("reasoningTokens");
  return e;
}

Json get_token_usage_history(db::Connection& conn, std::optional<int64_t> start, std::optional<int64_t> end,
                             std::string_view bucket, const date::time_zone* zone, std::optional<int64_t> now_ms) {
  const Kind kind = bucket == "month" ? Kind::month : bucket == "week" ? Kind::week : Kind::day;
  if (!zone) zone = time::local_zone();
  if (!zone) throw Error("no local time zone");
  const int64_t now = now_ms.value_or(time::now_ms());

  const int64_t upper_given = supported(end) ? *end : now;
  const int64_t default_days = kind == Kind::day ? 371 : kind == Kind::week ? 364 : 730;
  // Days here are fixed spans of 24 hours, not local days. The default counts back from the chosen
  // end, so an old end without a start still gets a full range.
  const int64_t lower_given = supported(start) ? *start : upper_given - default_days * kDayMs;
  const int64_t lower = std::min(lower_given, upper_given);
  const int64_t upper = std::max(lower_given, upper_given);

  const LocalDays first_day = local_day(zone, lower);
  const LocalDays last_day = local_day(zone, upper);
  // How many buckets the range lists, before anything is built.
  int64_t buckets = 0;
  switch (kind) {
    case Kind::day:
      buckets = (last_day - first_day).count() + 1;
      break;
    case Kind::week:
      // Counts Mondays rather than elapsed days: a Sunday and the Monday after it are one day
      // apart but give 7 / 7 + 1 = 2 buckets.
      buckets = (monday_of(last_day) - monday_of(first_day)).count() / 7 + 1;
      break;
    case Kind::month: {
      const date::year_month_day a{first_day}, b{last_day};
      buckets = (b.year() / b.month() - a.year() / a.month()).count() + 1;
      break;
    }
  }
  if (buckets > kMaxUsageBuckets) throw UsageRangeTooLarge();

  std::map<std::string, Acc, std::less<>> accs;
  Acc totals;
  {
    auto st = conn.cached(
        "SELECT ended_at, input_tokens, output_tokens, usage_json FROM turns WHERE status = 'completed' "
        "AND ended_at IS NOT NULL AND ended_at >= ?1 AND ended_at <= ?2 ORDER BY ended_at ASC");
    st->bind_all(lower, upper);
    while (st->step()) {
      const int64_t ended = st->get_i64(0);
      const int64_t in = st->get_i64(1), out = st->get_i64(2);
      const TurnUsageExtras x = turn_usage_extras(st->get_opt_text(3));
      Acc& acc = accs[label(kind, local_day(zone, ended))];
      // Rows come in ascending ended_at, so the first one seen is the earliest of its bucket. This
      // must run before add() raises the turn count.
      if (acc.turns == 0) acc.timestamp = ended;
      acc.add(in, out, x.cache_read, x.cache_write, x.reasoning);
      totals.add(in, out, x.cache_read, x.cache_write, x.reasoning);
    }
  }

  Json items = Json::array();
  auto emit = [&](LocalDays d) {
    const auto start_ms = local_midnight(zone, d);
    if (!start_ms) return;
    const std::string name = label(kind, d);
    auto it = accs.find(name);
    items.push_back(it == accs.end() ? Acc{}.item_json(name, *start_ms) : it->second.item_json(name, *start_ms));
  };
  switch (kind) {
    case Kind::day:
      for (LocalDays d = first_day; d <= last_day; d += date::days{1}) emit(d);
      break;
    case Kind::week:
      // Starts at the Monday on or before the first day, so the first week may begin before
      // rangeStart, though only turns inside the range are summed.
      for (LocalDays d = monday_of(first_day); d <= last_day; d += date::days{7}) emit(d);
      break;
    case Kind::month: {
      const date::year_month_day a{first_day}, b{last_day};
      for (auto ym = a.year() / a.month(); ym <= b.year() / b.month(); ym += date::months{1})
        emit(LocalDays{ym / date::day{1}});
      break;
    }
  }

  return Json{{"bucket", kind == Kind::month ? "month" : kind == Kind::week ? "week" : "day"},
              {"items", std::move(items)},
              {"rangeEnd", upper},
              {"rangeStart", lower},
              {"totals", totals.totals_json()}};
}

}  // namespace kivo::sessions
