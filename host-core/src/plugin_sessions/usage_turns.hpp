#pragma once
// The page of completed turns with their token counts that plugins read for usage reports.
//
// Turns of every live session (whichever plugin asks), ended inside a time window, oldest end
// first, continued by a keyset cursor over (ended_at, turn id): base64 of "v1:<ended_at>:<id>".
// The cursor carries no window or filters; a caller repeats them. Times are Unix
// milliseconds. Reads only; callers hold the state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/database.hpp"
#include "support/json.hpp"

namespace kivo::plugin_usage {

// Parameters, all optional (null is absent): "toMs" (now), "fromMs" (toMs minus 30 days),
// "sessionId", "projectId", "limit" (1..500, 200) and "cursor" (empty is none).
// {"turns": [...], "nextCursor": text or null}. Refusals are "INVALID_PARAMS: …".
Json list_turns_page(db::Database& db, const Json& params);

struct TurnCursor {
  int64_t ended_at = 0;
  std::string turn_id;
};
std::string encode_cursor(const TurnCursor& cursor);
// None for anything but the canonical base64 of "v1:<signed decimal>:<non-empty id>".
std::optional<TurnCursor> decode_cursor(std::string_view text);

}  // namespace kivo::plugin_usage
