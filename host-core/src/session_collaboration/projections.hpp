#pragma once
// Read-side views of session collaboration: the list of agent sessions with their
// collaboration status, whether a message has finished, and one session's summary. They only
// read, under the state lock, and open no transaction.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "session_collaboration/repository.hpp"
#include "support/json.hpp"

namespace kivo::session_collaboration::projections {

inline constexpr int64_t kListLimit = 100;
inline constexpr int64_t kCreatedSessionsLimit = 8;
inline constexpr int64_t kRecentExchanges = 4;
inline constexpr size_t kPreviewChars = 240;
inline constexpr size_t kTaskTextChars = 512;

// session.collaboration.list: {"sessions": [...]}, the 100 most recently updated live agent
// sessions with status, model fields and creator links.
Json list(db::Connection& conn);

// session.collaboration.result: {"ready", "message"} for a message addressed to the session
// (by id, else the newest, of a turn when one is named).
Json result(db::Connection& conn, const Json& params);

// session.collaboration.status: what the session does now, its current task and outcome, its
// last four exchanges, its model and its creator and workers.
Json summary(db::Connection& conn, std::string_view session_id);

// The session's collaboration status: "running" while its latest turn runs, else derived from
// that turn and the most relevant message addressed to it.
std::string status(db::Connection& conn, std::string_view session_id);

// {"sessionId", "title", "available"} of the session that spawned this one, if any.
std::optional<Json> creator(db::Connection& conn, std::string_view session_id);
// The live workers the session spawned, newest first, at most 8.
Json created_sessions(db::Connection& conn, std::string_view session_id);
// The ids among `ids` that name live sessions.
std::set<std::string> available_sessions(db::Connection& conn, std::vector<std::string> ids);
// "modelKey", "providerName" and "modelName" of the session, each when known.
Json model_fields(db::Connection& conn, std::string_view session_id);

}  // namespace kivo::session_collaboration::projections
