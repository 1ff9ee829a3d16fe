/*
 * Works on whole sessions by changing the `sessions` row and then reading the summary back, so
 * callers get what was stored, not what was asked for. Listing also writes: it gives sessions with
 * a placeholder title one taken from their first user message. Checks come before the updates they
 * guard. Deletion goes from the row to the files, and drop_session_files relies on the row being
 * gone already.
 */
#include "sessions/manage.hpp"

#include <array>

#include "db/projects.hpp"
#include "plans/approval.hpp"
#include "scratch.hpp"
#include "sessions/read.hpp"
#include "sessions/removal.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

// The empty entry also catches titles made only of whitespace, since is_placeholder trims before
// comparing.
constexpr std::array<std::string_view, 5> kPlaceholderTitles = {"", "New task", "New chat", "新对话", "新建任务"};
// Counted in UTF-8 code points, not bytes; the ellipsis comes on top, so a cut title has 49.
constexpr size_t kDerivedTitleChars = 48;

bool is_placeholder(std::string_view title) {
  const auto t = unicode::trim_whitespace(title);
  for (auto p : kPlaceholderTitles)
    if (p == t) return true;
  return false;
}

// The words of the text joined by single spaces, cut to 48 characters with "…".
std::optional<std::string> derived_title(std::string_view text) {
  std::string joined;
  std::string_view rest = unicode::trim_whitespace(text);
  while (!rest.empty()) {
    // After trimming, the rest begins with a word, so each pass consumes at least one character.
    // The cut may not exceed the size of the rest, or the second substr would throw.
    const size_t cut = unicode::find_whitespace(rest);
    if (!joined.empty()) joined += ' ';
    joined.append(rest.substr(0, cut));
    rest = unicode::trim_start_whitespace(rest.substr(cut));
  }
  if (joined.empty()) return std::nullopt;
  size_t chars = 0;
  for (size_t i = 0; i < joined.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so "新" counts once for
    // its three bytes and is never split.
    if ((static_cast<unsigned char>(joined[i]) & 0xC0) == 0x80) continue;
    // Reached only at the first byte of a 49th character: 48 characters are returned whole, while
    // 50 give the first 48 and "…".
    if (chars == kDerivedTitleChars) return joined.substr(0, i) + "\u2026";
    ++chars;
  }
  return joined;
}

std::optional<SessionSummary> read_summary(db::Database& db, std::string_view session_id) {
  auto d = get_session_with_options(db, session_id, {});
  if (!d) return std::nullopt;
  return std::move(d->summary);
}

}  // namespace

std::vector<SessionSummary> list_sessions(db::Database& db) {
  auto& conn = db.conn();
  std::vector<SessionSummary> out;
  {
    // All rows are read and the statement handle is dropped at the end of this block, before the
    // loop below updates the same table.
    auto st = conn.cached(std::string(kSummarySelect).append(" ORDER BY s.updated_at DESC"));
    while (st->step()) out.push_back(summary_from_row(*st));
  }
  for (auto& s : out) {
    if (!is_placeholder(s.title)) continue;
    std::optional<std::string> text;
    {
      // Only the earliest user message with a text is considered. If that text is all whitespace,
      // derived_title gives none and the placeholder stays.
      auto st = conn.cached(
          "SELECT text FROM messages WHERE session_id = ?1 AND role = 'user' AND text IS NOT NULL "
          "ORDER BY seq ASC LIMIT 1");
      st->bind(1, s.id);
      if (st->step()) text = st->get_text(0);
    }
    if (!text) continue;
    auto title = derived_title(*text);
    if (!title) continue;
    try {
      // rename_session does not touch `updated_at`, so the order already read stays correct.
      rename_session(conn, s.id, *title);
    } catch (const Error&) {
      // The listing still shows the derived title; the next listing tries the store again.
    }
    s.title = std::move(*title);
  }
  return out;
}

std::optional<SessionSummary> configure_session_with_thinking(db::Database& db, std::string_view session_id,
                                                              std::string_view mode,
                                                              const std::optional<std::string>& provider_id,
                                                              const std::optional<std::string>& model_id,
                                                              const std::optional<std::string>& thinking_level,
                                                              const std::optional<std::string>& permission_mode) {
  // Four words are accepted, but the column gets what normalize_mode returns. A throw from the
  // checks here leaves the UPDATE unrun.
  if (mode != "agent" && mode != "plan" && mode != "goal" && mode != "chat") throw Error("mode must be plan or agent");
  const std::string normalized = normalize_mode(mode);
  if (thinking_level) validate_thinking_level(*thinking_level);
  if (permission_mode) validate_permission_mode(*permission_mode);
  plans::approval::gate_session_configure(db.conn(), session_id, normalized, provider_id, model_id, thinking_level,
                                          permission_mode);
  // An absent option is bound as NULL and COALESCE then keeps the column, so provider and model
  // can be changed here but not cleared. The mode and the time are overwritten on each call.
  auto st = db.conn().cached(
      "UPDATE sessions SET mode = ?2, provider_id = COALESCE(?3, provider_id), model_id = COALESCE(?4, model_id), "
      "thinking_level = COALESCE(?5, thinking_level), permission_mode = COALESCE(?6, permission_mode), "
      "updated_at = ?7 WHERE id = ?1");
  st->bind_all(session_id, normalized, provider_id, model_id, thinking_level, permission_mode, time::now_ms());
  // No row changed means the id is unknown. A changed row must still be found by read_summary, or
  // the caller gets none as well.
  if (st->exec() == 0) return std::nullopt;
  return read_summary(db, session_id);
}

// The title is normalized before it is stored, and the count of changed rows tells whether the id
// exists.
bool rename_session(db::Connection& conn, std::string_view session_id, std::string_view title) {
  const std::string normalized = normalize_session_title(title);
  auto st = conn.cached("UPDATE sessions SET title = ?2 WHERE id = ?1");
  return st->bind_all(session_id, normalized).exec() > 0;
}

MoveSessionResult move_session_project(db::Database& db, std::string_view session_id, std::string_view project_path) {
  if (!read_summary(db, session_id)) return {MoveSessionResult::Kind::not_found, std::nullopt};
  auto& conn = db.conn();
  if (session_has_running_turn(conn, session_id)) return {MoveSessionResult::Kind::busy, std::nullopt};
  // Runs after the not-found and busy checks, so a refused move adds no project row.
  auto project_id = db::upsert_project_row(conn, project_path, false);
  if (!project_id) throw Error("project path must not be blank");
  conn.cached("UPDATE sessions SET project_id = ?2, updated_at = ?3 WHERE id = ?1")
      ->bind_all(session_id, *project_id, time::now_ms())
      .exec();
  // Read again so that the result carries the new project and time instead of the values from
  // before the move.
  auto summary = read_summary(db, session_id);
  if (!summary) return {MoveSessionResult::Kind::not_found, std::nullopt};
  return {MoveSessionResult::Kind::moved, std::move(summary)};
}

bool delete_session(db::Database& db, std::string_view session_id) {
  // The row goes first: if this call throws or deletes nothing, the files are still in place for
  // the session.
  if (!delete_session_row(db.conn(), session_id)) return false;
  drop_session_files(db, session_id);
  return true;
}

void drop_session_files(db::Database& db, std::string_view session_id) {
  invalidate_transcript_layout(session_id);
  transcripts::remove_session_files(db.dir(), session_id);
  scratch::remove_session_dir(db.dir(), session_id);
}

uint64_t session_count(db::Connection& conn) {
  // COUNT(*) yields one row even for an empty table; the zero covers a query result without a
  // value.
  return static_cast<uint64_t>(conn.query_i64("SELECT COUNT(*) FROM sessions").value_or(0));
}

}  // namespace kivo::sessions
