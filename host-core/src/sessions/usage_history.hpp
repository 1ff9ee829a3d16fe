#pragma once
// Token usage of completed turns by local day, ISO week or month, with every bucket of the
// range listed (empty ones too) and totals for the whole range. Reads only `turns`.
// Callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <date/tz.h>

#include "db/sqlite.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kivo::sessions {

// The most buckets one answer lists; a wider range is refused rather than built.
inline constexpr int64_t kMaxUsageBuckets = 4000;

// A range that would list more than kMaxUsageBuckets buckets.
class UsageRangeTooLarge : public Error {
 public:
  UsageRangeTooLarge() : Error("usage history range exceeds 4000 buckets") {}
};

// The three counters a turn's `usage_json` may carry beside its token columns. Each is the
// member's value when it is an integer that fits 64 bits, else 0 (no text, unreadable text, a
// missing member or another type).
struct TurnUsageExtras {
  int64_t cache_read = 0, cache_write = 0, reasoning = 0;
};
TurnUsageExtras turn_usage_extras(const std::optional<std::string>& usage_json);

// `bucket` "week" or "month" (exactly), anything else counts by day. A start or end that is
// absent, not positive or past the year 9999 is replaced: the end by now, the start by the
// end minus 371, 364 or 730 days. A start after the end is swapped. Both bounds are
// inclusive. Buckets follow `zone` (the local zone when null) at each instant; a bucket whose
// local midnight does not exist is left out of the items, its turns stay in the totals.
// "totalTokens" is input + output + cache read + cache write; reasoning tokens are not in it.
Json get_token_usage_history(db::Connection& conn, std::optional<int64_t> start, std::optional<int64_t> end,
                             std::string_view bucket, const date::time_zone* zone = nullptr,
                             std::optional<int64_t> now_ms = std::nullopt);

}  // namespace kivo::sessions
