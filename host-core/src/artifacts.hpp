#pragma once
// Artifacts: the files a session wrote or edited, one row per session and path in the table
// artifacts, so the interface can show what was touched most recently.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::artifacts {

inline constexpr int64_t kMaxListLimit = 500;

struct Artifact {
  std::string session_id;
  std::optional<std::string> session_title;  // the session's title at list time
  std::string path;                          // as the caller gave it
  std::string op;                            // "write" or "edit"
  int64_t updated_at = 0;                    // Unix milliseconds

  // {"op", "path", "sessionId", "sessionTitle", "updatedAt"}; the time as RFC 3339 text.
  Json to_json() const;
};

// Records a change of `path` in the session, replacing op and time of an earlier record of the
// same path; an absent turn id keeps the stored one. Throws on database errors.
void record_on(db::Connection& conn, std::string_view session_id, std::string_view path, std::string_view op,
               const std::optional<std::string>& turn_id);

// Most recently updated first, of one session or of all; the limit is clamped to 1..500.
std::vector<Artifact> list(db::Connection& conn, const std::optional<std::string>& session_id, int64_t limit);

}  // namespace kivo::artifacts
