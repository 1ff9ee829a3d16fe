/*
 * Answers a plugin's requests about its sessions by joining sessions to their import origins on
 * the plugin id. Each entry point checks the whole payload, then reads parameters through the
 * small helpers at the top, and the ones that name a session look up ownership before they touch
 * it. An unknown id and another plugin's session end in the same "session not found", so a plugin
 * cannot tell them apart. Both lists page by a plain decimal offset, whose arithmetic is clamped
 * at the top of the range instead of wrapping.
 */
#include "plugin_sessions/views.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/projects.hpp"
#include "plugin_sessions/payload.hpp"
#include "sessions/manage.hpp"
#include "sessions/messages.hpp"
#include "sessions/turns.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/reader.hpp"

namespace kivo::plugin_sessions {
namespace {

constexpr size_t kMaxSessionIdChars = 128;
constexpr size_t kViewMaxSourceChars = 128;
constexpr size_t kMaxTitleChars = 200;

// Filled by position in own_session_row, so the order of the fields has to match the order of the
// selected columns.
struct OwnRow {
  std::string title;
  std::string source;
  std::string external_id;
  // Reported by get as "messageCount".
  int64_t last_seq = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> project_id;
  // Raw JSON text, parsed only when history() builds its answer.
  std::optional<std::string> origin_json;
};

std::string session_id_param(const Json& params) {
  return required_text(json::member(params, "sessionId"), "sessionId", kMaxSessionIdChars);
}

// The live session of the plugin, if it is one.
std::optional<OwnRow> own_session_row(db::Connection& conn, std::string_view plugin_id, std::string_view session_id) {
  auto st = conn.cached(
      "SELECT s.title, s.source, oi.external_id, s.last_seq, s.created_at, s.updated_at, s.project_id, "
      "oi.origin_json FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.id = ?2 AND s.deleted_at IS NULL");
  st->bind_all(plugin_id, session_id);
  if (!st->step()) return std::nullopt;
  // A null source becomes empty text here, while a null project or origin stays an empty optional
  // and ends up as JSON null or as the default history.
  return OwnRow{st->get_text(0),        st->get_opt_text(1).value_or(std::string()),
                st->get_text(2),        st->get_i64(3),
                st->get_i64(4),         st->get_i64(5),
                st->get_opt_i64(6),     st->get_opt_text(7)};
}

// Trashed sessions included.
bool owns_session(db::Connection& conn, std::string_view plugin_id, std::string_view session_id) {
  // SELECT EXISTS yields exactly one row, 0 or 1, so the column can be read without looking at
  // what step returned.
  auto st = conn.cached(
      "SELECT EXISTS (SELECT 1 FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.id = ?2)");
  st->bind_all(plugin_id, session_id);
  st->step();
  return st->get_i64(0) != 0;
}

// A page size or content limit: absent gives the default; otherwise a non-negative JSON
// integer (null, fractions and negatives are not) within 1..max.
uint64_t bounded_count(const Json& params, std::string_view key, uint64_t fallback, uint64_t max) {
  const Json* v = json::member(params, key);
  if (!v) return fallback;
  auto n = json::as_u64(*v);
  if (!n) throw invalid(fmt::format("{} must be a number", key));
  // A wrong type and a wrong size are different errors. With a maximum of 200, -1 or "50" as text
  // gets the invalid error above, and 0 or 201 gets the limit error.
  if (*n < 1 || *n > max) throw limit(fmt::format("{} must be 1..{}", key, max));
  return *n;
}

// An offset as unsigned decimal text, with at most one leading "+".
uint64_t cursor_offset(const Json& params) {
  const Json* v = json::member(params, "cursor");
  if (!v) return 0;
  if (!v->is_string()) throw invalid("cursor must be a string");
  std::string_view text = v->get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  // Catches both an empty cursor and a lone "+"; leading zeros are fine, so "007" reads as 7.
  if (text.empty()) throw invalid("cursor is invalid");
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw invalid("cursor is invalid");
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, because unsigned arithmetic would wrap to a small offset without
    // notice. With n at 1844674407370955161, digit 5 reaches the largest uint64_t and passes, and
    // digit 6 is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) throw invalid("cursor is invalid");
    n = n * 10 + digit;
  }
  return n;
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The comparison uses max - b, which cannot wrap, where adding first could. A wrapped sum would
  // turn a huge offset into a small one and send the next page back near the start.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// SQLite reads a negative OFFSET as none, so an offset past the signed range is clamped.
int64_t as_sql_count(uint64_t n) {
  // Without the clamp, values above 9223372036854775807 would turn negative in the cast.
  return static_cast<int64_t>(std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
}

// The workspace flag follows from the project id alone, and the model flag is false for each
// session.
Json bound(const std::optional<int64_t>& project_id) {
  return Json{{"model", false}, {"workspace", project_id.has_value()}};
}

Json opt_int(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

// The origin data the import stored; three nulls when it is missing or does not read.
Json history(const std::optional<std::string>& origin_json) {
  if (origin_json) {
    // JSON that parses is handed on whole, whatever its shape; its keys are not checked here.
    if (auto parsed = json::parse_keep_last(*origin_json)) return std::move(*parsed);
  }
  return Json{{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}};
}

// The record first takes the UI form and is then reduced to the fields a plugin gets. The content
// limit applies to "content" alone: a tool's arguments and result are passed on uncut.
Json plugin_message(const transcripts::MessageRecord& record, uint64_t content_limit) {
  sessions::UiMessage m = sessions::record_to_ui(record);
  // The result is held as a view, so `m` has to stay alive and unchanged until `out` is built and
  // the sizes are compared.
  const std::string_view content = unicode::prefix_chars(m.content, content_limit);
  Json out{{"content", content}, {"createdAt", m.created_at}, {"id", m.id}, {"origin", "external"}, {"role", m.role}};
  // A prefix shorter in bytes than the full text means something was cut. The key is left out
  // otherwise, so its absence means the content is complete.
  if (content.size() < m.content.size()) out["contentTruncated"] = true;
  // Only tool messages carry a "tool" object. Inside it all five keys are present, with null for
  // what the record lacks.
  if (m.role == "tool") {
    auto text = [](const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); };
    auto value = [](const std::optional<Json>& v) { return v ? *v : Json(nullptr); };
    out["tool"] = Json{{"args", value(m.tool_args)},
                       {"callId", text(m.tool_call_id)},
                       {"name", text(m.tool_name)},
                       {"result", value(m.tool_result)},
                       {"status", text(m.tool_status)}};
  }
  return out;
}

}  // namespace

Json list(db::Database& db, std::string_view plugin_id, const Json& params) {
  validate_payload(params);
  const uint64_t page = bounded_count(params, "limit", 50, 200);
  const uint64_t offset = cursor_offset(params);
  std::optional<std::string> source;
  if (const Json* v = json::member(params, "source")) {
    if (!v->is_string()) throw invalid("source must be a string");
    source = required_text(v, "source", kViewMaxSourceChars);
  }
  std::optional<int64_t> updated_after;
  if (auto text = json::string_member(params, "updatedAfter"))
    updated_after = strict_timestamp(*text, "updatedAfter").ms;

  // The statement is one of four fixed texts, chosen by which filters are given.
  std::string sql =
      "SELECT s.id, s.title, s.source, oi.external_id, s.project_id, s.last_seq, s.created_at, s.updated_at "
      "FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.deleted_at IS NULL";
  // ?1 is the plugin id, and each filter given takes the next number. With only updatedAfter, the
  // filter is ?2, LIMIT is ?3 and OFFSET is ?4; with both filters the last two become ?4 and ?5.
  int next = 2;
  // The filter compares the origin's source_id, while the "source" of an item is read from the
  // sessions row.
  if (source) sql += fmt::format(" AND oi.source_id = ?{}", next++);
  // Strictly later: a session updated at exactly the given millisecond is left out.
  if (updated_after) sql += fmt::format(" AND s.updated_at > ?{}", next++);
  // The id breaks ties between equal update times. Without it such sessions could change places
  // between two queries and be repeated or missed across pages.
  sql += fmt::format(" ORDER BY s.updated_at DESC, s.id DESC LIMIT ?{} OFFSET ?{}", next, next + 1);

  auto st = db.conn().prepare(sql);
  // The values go in exactly the order in which the placeholders were numbered above, with the
  // same two conditions; a new filter has to be added in both places.
  int i = 1;
  st.bind(i++, plugin_id);
  if (source) st.bind(i++, *source);
  if (updated_after) st.bind(i++, *updated_after);
  st.bind(i++, as_sql_count(page));
  st.bind(i++, as_sql_count(offset));

  Json items = Json::array();
  while (st.step()) {
    const auto project_id = st.get_opt_i64(4);
    items.push_back(Json{{"bound", bound(project_id)},
                         {"createdAt", time::ms_to_ts(st.get_i64(6))},
                         {"externalId", st.get_text(3)},
                         {"messageCount", st.get_i64(5)},
                         {"originKind", "imported"},
                         {"projectId", opt_int(project_id)},
                         {"sessionId", st.get_text(0)},
                         {"source", st.get_opt_text(2).value_or(std::string())},
                         {"title", st.get_text(1)},
                         {"updatedAt", time::ms_to_ts(st.get_i64(7))}});
  }
  Json out{{"items", std::move(items)}};
  // A full page gets a cursor even when nothing follows it, since no count is taken; the caller
  // then receives an empty page without a cursor. Offset 100 with a page of 50 gives "150".
  if (out["items"].size() == page) out["nextCursor"] = std::to_string(saturating_add(offset, page));
  return out;
}

Json get(db::Database& db, std::string_view plugin_id, const Json& params) {
  validate_payload(params);
  const std::string session_id = session_id_param(params);
  auto row = own_session_row(db.conn(), plugin_id, session_id);
  if (!row) throw not_found("session not found");
  std::optional<std::string> project_path;
  // The path is looked up only for a session tied to a project; otherwise "projectPath" is null.
  if (row->project_id) project_path = db::project_path(db.conn(), *row->project_id);
  // The top-level "modelId" and "providerId" are fixed nulls. What the import recorded about them
  // is found under "history".
  return Json{{"bound", bound(row->project_id)},
              {"createdAt", time::ms_to_ts(row->created_at)},
              {"externalId", row->external_id},
              {"history", history(row->origin_json)},
              {"messageCount", row->last_seq},
              {"modelId", nullptr},
              {"originKind", "imported"},
              {"projectId", opt_int(row->project_id)},
              {"projectPath", project_path ? Json(*project_path) : Json(nullptr)},
              {"providerId", nullptr},
              {"sessionId", session_id},
              {"source", row->source},
              {"title", row->title},
              {"updatedAt", time::ms_to_ts(row->updated_at)}};
}

Json rename(db::Database& db, std::string_view plugin_id, const Json& params) {
  validate_payload(params);
  const std::string session_id = session_id_param(params);
  const std::string title = required_text(json::member(params, "title"), "title", kMaxTitleChars);
  // The UPDATE below names the session by id alone, so this lookup is what keeps a plugin from
  // renaming another's session and has to stay in front of it.
  if (!own_session_row(db.conn(), plugin_id, session_id)) throw not_found("session not found");
  // Because updated_at is left alone, a renamed session keeps its place in the order of list().
  db.conn()
      .cached("UPDATE sessions SET title = ?1 WHERE id = ?2 AND deleted_at IS NULL")
      ->bind_all(title, session_id)
      .exec();
  return Json{{"updated", true}};
}

Json delete_session(db::Database& db, std::string_view plugin_id, const Json& params, const SessionDeletion& purge_session) {
  validate_payload(params);
  const std::string session_id = session_id_param(params);
  bool purge = false;
  if (auto mode = json::string_member(params, "mode")) {
    // An unknown mode is refused rather than treated as the default, so a misspelt "purge" does
    // not quietly become a trash.
    if (*mode != "trash" && *mode != "purge") throw invalid("mode must be trash or purge");
    purge = *mode == "purge";
  }
  auto& conn = db.conn();
  // This check ignores deleted_at, unlike the lookup in the other operations; own_session_row
  // would hide a trashed session and make it impossible to purge.
  if (!owns_session(conn, plugin_id, session_id)) throw not_found("session not found");
  // Trashing only stamps the row, so it does not ask about a running turn as a purge does.
  // Trashing again replaces the earlier time with the current one.
  if (!purge) {
    conn.cached(
            "UPDATE sessions SET deleted_at = ?1 WHERE id = ?2 AND EXISTS (SELECT 1 FROM session_import_origins "
            "WHERE session_id = ?2 AND plugin_id = ?3)")
        ->bind_all(time::now_ms(), session_id, plugin_id)
        .exec();
    return Json{{"deleted", true}};
  }
  // Removing a session under a running turn would leave the turn's appends nowhere to go.
  if (sessions::session_has_running_turn(conn, session_id)) throw code_error("CONFLICT", "session is running");
  // Ownership was established above under the same hold of the state lock.
  if (!purge_session(session_id)) throw not_found("session not found");
  return Json{{"deleted", true}};
}

Json list_messages(db::Database& db, std::string_view plugin_id, const Json& params) {
  validate_payload(params);
  const std::string session_id = session_id_param(params);
  // Comes before the paging parameters are read, so a bad limit on a session the plugin does not
  // own reports "session not found".
  if (!own_session_row(db.conn(), plugin_id, session_id)) throw not_found("session not found");
  const uint64_t page = bounded_count(params, "limit", 100, 500);
  const uint64_t content_limit = bounded_count(params, "contentLimit", 64000, 512000);
  bool descending = false;
  if (auto order = json::string_member(params, "order")) {
    if (*order != "asc" && *order != "desc") throw invalid("order must be asc or desc");
    descending = *order == "desc";
  }
  const uint64_t offset = cursor_offset(params);

  // The records as the session's own reads see them: a message written twice counts once.
  auto records = sessions::dedupe_records(transcripts::read_transcript(db.dir(), session_id));
  // Reversed after duplicates are dropped, so in descending order offset 0 is the last record
  // kept. The cursor does not record the direction; a caller has to repeat "order" with it.
  if (descending) std::reverse(records.begin(), records.end());
  const uint64_t count = records.size();
  // With 120 records, offset 100 and a page of 50, reach is 150 and end is 120: records 100 to 119
  // are returned and no cursor is given. From offset 0 with a page of 100, the cursor is "100".
  const uint64_t reach = saturating_add(offset, page);
  const uint64_t end = std::min(count, reach);
  Json items = Json::array();
  // An offset at or past the count never enters the loop and gives an empty page, not an error.
  // The transcript is read whole for each call; only this slice is converted.
  for (uint64_t i = offset; i < end; ++i) items.push_back(plugin_message(records[i], content_limit));
  Json out{{"items", std::move(items)}};
  if (reach < count) out["nextCursor"] = std::to_string(end);
  return out;
}

}  // namespace kivo::plugin_sessions
