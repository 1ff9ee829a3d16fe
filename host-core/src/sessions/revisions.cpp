/*
 * Keeps the alternative branches that grow from one user message, as numbered revisions of a group
 * named by its root user id. Each revision has a database row with its number, count and active
 * flag, and a payload in the revisions file: either the messages themselves or a marker saying
 * that they are in the live transcript. Payloads are appended before rows change. Activating a
 * revision first archives the live branch, then joins the shared head with the chosen payload and
 * commits the result as the new transcript.
 */
#include "sessions/revisions.hpp"

#include <algorithm>
#include <variant>

#include "session_collaboration/provenance.hpp"
#include "sessions/history.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/revisions.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

struct RevisionRow {
  bool is_active = false;
  int64_t created_at = 0;
};

std::optional<RevisionRow> revision_row(db::Connection& conn, std::string_view session_id, std::string_view root,
                                        int64_t index) {
  auto st = conn.cached(
      "SELECT is_active, created_at FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2 AND "
      "revision_index = ?3");
  st->bind_all(session_id, root, index);
  if (!st->step()) return std::nullopt;
  return RevisionRow{st->get_i64(0) != 0, st->get_i64(1)};
}

// Builds a payload that carries its messages together with the turns that own them, so that
// activate_message_revision can hand both to the rewrite. The creation time arrives in
// milliseconds and is stored as text.
transcripts::RevisionRecord revision_record(db::Connection& conn, std::string_view session_id, std::string_view root,
                                            int64_t index, int64_t created_at, const std::vector<UiMessage>& messages) {
  transcripts::RevisionRecord record;
  record.root_user_id = std::string(root);
  record.revision_index = index;
  record.created_at = time::ms_to_ts(created_at);
  record.messages = records_and_texts(messages).first;
  record.turns = owning_turns_for(conn, session_id, messages);
  return record;
}

// Whether the message represents the group.
bool represents(const UiMessage& m, std::string_view root) {
  // A message with the root's id counts in any role, but one that merely names the root must be a
  // user message.
  return m.id == root || (m.role == "user" && m.revision_root_id && *m.revision_root_id == root);
}

// The group's user message: the first with the root as id, else the first user message that
// names the root.
std::optional<size_t> group_message(const std::vector<UiMessage>& messages, std::string_view root) {
  // Two passes, so that an exact id wins even when a user message naming the root comes earlier in
  // the list.
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].id == root) return i;
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "user" && messages[i].revision_root_id && *messages[i].revision_root_id == root) return i;
  return std::nullopt;
}

int64_t group_row_count(db::Connection& conn, std::string_view session_id, std::string_view root) {
  auto st = conn.cached("SELECT COUNT(*) FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2");
  st->bind_all(session_id, root);
  // COUNT without GROUP BY yields one row even for an empty group, so the result can be read
  // without testing the step.
  st->step();
  return st->get_i64(0);
}

}  // namespace

Json MessageRevisionSummary::to_json() const {
  return Json{{"createdAt", created_at},
              {"revisionIndex", revision_index},
              {"messageCount", message_count},
              {"isActive", is_active}};
}

Json ActiveRevisionSave::to_json() const {
  return Json{{"root", to_value(root)},
              {"rootUserId", root_user_id},
              {"revisionCount", revision_count},
              {"activeRevision", active_revision},
              {"archived", archived}};
}

// The ascending order matters to save_active_branch_revision, which takes the last element as the
// highest index.
std::vector<MessageRevisionSummary> list_message_revisions(db::Database& db, std::string_view session_id,
                                                           std::string_view root_user_id) {
  auto st = db.conn().cached(
      "SELECT revision_index, is_active, created_at, message_count FROM message_revisions "
      "WHERE session_id = ?1 AND root_user_id = ?2 ORDER BY revision_index ASC");
  st->bind_all(session_id, root_user_id);
  std::vector<MessageRevisionSummary> out;
  while (st->step()) {
    MessageRevisionSummary s;
    s.revision_index = st->get_i64(0);
    s.is_active = st->get_i64(1) != 0;
    s.created_at = time::ms_to_ts(st->get_i64(2));
    s.message_count = st->get_i64(3);
    out.push_back(std::move(s));
  }
  return out;
}

// Stores the messages as a new revision of the group: it picks the next index, appends the
// payload, then inserts the row. If the append throws, no row exists that would point to a missing
// payload.
MessageRevisionSummary save_message_revision(db::Database& db, std::string_view session_id,
                                             std::string_view root_user_id, const std::vector<UiMessage>& messages,
                                             bool make_active) {
  if (unicode::trim_whitespace(root_user_id).empty()) throw Error("rootUserId required");
  if (messages.empty()) throw Error("messages required");
  auto& conn = db.conn();
  // The next index is one above the highest, so gaps are not filled: rows 1, 2 and 4 give 5, and a
  // group without rows gives 1.
  int64_t index = 1;
  {
    // A failure here throws before any line is written, so no line can claim an index a row holds.
    auto st = conn.cached(
        "SELECT COALESCE(MAX(revision_index), 0) + 1 FROM message_revisions WHERE session_id = ?1 AND "
        "root_user_id = ?2");
    st->bind_all(session_id, root_user_id);
    if (st->step()) index = st->get_i64(0);
  }
  const int64_t now = time::now_ms();
  transcripts::append_revision(db.dir(), session_id,
                               revision_record(conn, session_id, root_user_id, index, now, messages));
  const auto count = static_cast<int64_t>(messages.size());
  db::in_transaction(conn, [&] {
    // The old flags are cleared in the same transaction that inserts the new active row, so the
    // two changes belong together. Without make_active the current flags stay.
    if (make_active) {
      conn.cached("UPDATE message_revisions SET is_active = 0 WHERE session_id = ?1 AND root_user_id = ?2")
          ->bind_all(session_id, root_user_id)
          .exec();
    }
    conn.cached(
            "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, is_active, message_count, "
            "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
        ->bind_all(uuid::new_v4(), session_id, root_user_id, index, make_active, count, now)
        .exec();
  });
  return MessageRevisionSummary{time::ms_to_ts(now), index, count, make_active};
}

// Replaces the content of an existing revision by appending another payload under the same index.
// The row keeps its creation time and active flag; only its message count changes. An index
// without a row is refused before anything is written.
MessageRevisionSummary refresh_message_revision(db::Database& db, std::string_view session_id,
                                                std::string_view root_user_id, int64_t revision_index,
                                                const std::vector<UiMessage>& messages) {
  if (messages.empty()) throw Error("messages required");
  auto& conn = db.conn();
  auto row = revision_row(conn, session_id, root_user_id, revision_index);
  if (!row) throw Error("revision not found");
  transcripts::append_revision(
      db.dir(), session_id, revision_record(conn, session_id, root_user_id, revision_index, row->created_at, messages));
  const auto count = static_cast<int64_t>(messages.size());
  conn.cached(
          "UPDATE message_revisions SET message_count = ?4 WHERE session_id = ?1 AND root_user_id = ?2 AND "
          "revision_index = ?3")
      ->bind_all(session_id, root_user_id, revision_index, count)
      .exec();
  return MessageRevisionSummary{time::ms_to_ts(row->created_at), revision_index, count, row->is_active};
}

// Lists the groups that a new history would lose: roots with revision rows that are neither
// preserved by the caller nor represented by a message in the list.
std::vector<std::string> dropped_revision_roots(db::Database& db, std::string_view session_id,
                                                const std::vector<UiMessage>& messages,
                                                const std::vector<std::string>& preserved_roots) {
  std::vector<std::string> out;
  auto st = db.conn().cached("SELECT DISTINCT root_user_id FROM message_revisions WHERE session_id = ?1");
  st->bind(1, session_id);
  while (st->step()) {
    std::string root = st->get_text(0);
    if (std::find(preserved_roots.begin(), preserved_roots.end(), root) != preserved_roots.end()) continue;
    if (std::any_of(messages.begin(), messages.end(), [&](const UiMessage& m) { return represents(m, root); }))
      continue;
    out.push_back(std::move(root));
  }
  return out;
}

// Archives everything from the group's user message to the end of the live history. With 10
// messages and the group at position 6, the branch is messages 6 to 9. The position is returned so
// that the caller can cut the shared head there; when the group is not in the list, nothing is
// written.
std::optional<size_t> archive_live_branch(db::Database& db, std::string_view session_id,
                                          std::string_view root_user_id, const std::vector<UiMessage>& live) {
  const auto position = group_message(live, root_user_id);
  if (!position) return std::nullopt;
  const std::vector<UiMessage> branch(live.begin() + static_cast<std::ptrdiff_t>(*position), live.end());
  store_branch_revision(db, session_id, root_user_id, live[*position], branch, true);
  return position;
}

// Decides whether the branch updates a revision it already has or becomes a new one. Take rows 1
// and 2 with 2 active: a root at revision 1 refreshes 1, a root without a revision refreshes 2,
// and a root at revision 3 is saved as new index 3. The is_active argument matters only for a new
// one.
void store_branch_revision(db::Database& db, std::string_view session_id, std::string_view root_user_id,
                           const UiMessage& root, const std::vector<UiMessage>& branch, bool is_active) {
  const auto listed = list_message_revisions(db, session_id, root_user_id);
  std::optional<int64_t> refresh_index;
  // A positive number on the root message outranks the row flags. If it has no row, the active row
  // is left alone and the branch is saved separately, so another revision is not overwritten.
  if (root.active_revision && *root.active_revision > 0) {
    const int64_t a = *root.active_revision;
    if (std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.revision_index == a; }))
      refresh_index = a;
  } else {
    auto active = std::find_if(listed.begin(), listed.end(), [](const auto& r) { return r.is_active; });
    if (active != listed.end()) refresh_index = active->revision_index;
  }
  if (refresh_index) {
    refresh_message_revision(db, session_id, root_user_id, *refresh_index, branch);
  } else {
    save_message_revision(db, session_id, root_user_id, branch, is_active);
  }
}

// The new messages decide which groups are dropped, while the old ones supply the branches to
// archive. The list of roots is complete before the first archive changes the table it was read
// from.
void archive_dropped_live_branches(db::Database& db, std::string_view session_id,
                                   const std::vector<UiMessage>& old_messages,
                                   const std::vector<UiMessage>& new_messages,
                                   const std::vector<std::string>& preserved_roots) {
  for (const auto& root : dropped_revision_roots(db, session_id, new_messages, preserved_roots))
    archive_live_branch(db, session_id, root, old_messages);
}

// Records a revision whose messages stay in the transcript: the payload is only a marker with the
// root, index and creation time. An existing row just gets the new count and keeps its active
// flag, while a new row becomes the group's active one.
MessageRevisionSummary save_live_branch_revision(db::Database& db, std::string_view session_id,
                                                 std::string_view root_user_id, int64_t revision_index,
                                                 int64_t message_count) {
  auto& conn = db.conn();
  const auto row = revision_row(conn, session_id, root_user_id, revision_index);
  const int64_t now = time::now_ms();
  // An existing revision keeps its first creation time, so the marker and the row agree.
  const int64_t created_at = row ? row->created_at : now;
  transcripts::append_live_revision(
      db.dir(), session_id,
      transcripts::LiveRevisionRecord{std::string(root_user_id), revision_index, time::ms_to_ts(created_at)});
  db::in_transaction(conn, [&] {
    if (row) {
      conn.cached(
              "UPDATE message_revisions SET message_count = ?4 WHERE session_id = ?1 AND root_user_id = ?2 AND "
              "revision_index = ?3")
          ->bind_all(session_id, root_user_id, revision_index, message_count)
          .exec();
    } else {
      // Clearing comes before the insert; run afterwards, it would also clear the flag of the new
      // row.
      conn.cached("UPDATE message_revisions SET is_active = 0 WHERE session_id = ?1 AND root_user_id = ?2")
          ->bind_all(session_id, root_user_id)
          .exec();
      conn.cached(
              "INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, is_active, message_count, "
              "created_at) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6)")
          ->bind_all(uuid::new_v4(), session_id, root_user_id, revision_index, message_count, now)
          .exec();
    }
  });
  return MessageRevisionSummary{time::ms_to_ts(created_at), revision_index, message_count, row ? row->is_active : true};
}

// Registers the branch now in the transcript as a revision of the last group in it, then updates
// the root message with the resulting numbers. Gives nothing when the session is not live or no
// user message carries a revision count.
std::optional<ActiveRevisionSave> save_active_branch_revision(db::Database& db, std::string_view session_id) {
  auto detail = get_session_with_options(db, session_id, {});
  if (!detail) return std::nullopt;
  const auto& messages = detail->messages;
  std::optional<size_t> found;
  // The test compares before the decrement, so the unsigned index reaches 0 without wrapping and
  // an empty list skips the loop.
  for (size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role == "user" && messages[i].revision_count) {
      found = i;
      break;
    }
  }
  if (!found) return std::nullopt;
  UiMessage root = messages[*found];
  // The branch runs from the root to the end, root included: 10 messages with the root at 6 make
  // 4.
  const auto count = static_cast<int64_t>(messages.size() - *found);
  // A message that names no other root is the root of its own group.
  const std::string root_id = root.revision_root_id ? *root.revision_root_id : root.id;

  const auto listed = list_message_revisions(db, session_id, root_id);
  const int64_t a = root.active_revision.value_or(0);
  int64_t index = 0;
  bool archived = false;
  // With rows 1 and 2, a root at revision 2 keeps index 2 and archived stays false. A root without
  // a number counts as 0, matches no row, and gets index 3 with archived set to true.
  if (std::any_of(listed.begin(), listed.end(), [&](const auto& r) { return r.revision_index == a; })) {
    index = a;
  } else {
    index = listed.empty() ? 1 : listed.back().revision_index + 1;
    archived = true;
  }
  save_live_branch_revision(db, session_id, root_id, index, count);
  // The rows are listed again because the save may have added one.
  const auto n = static_cast<int64_t>(list_message_revisions(db, session_id, root_id).size());
  const int64_t active = index > 0 ? index : n;

  root.revision_root_id = root_id;
  root.revision_count = n;
  root.active_revision = active;
  // The cached line offsets are dropped before the update, which can change the length of the
  // root's line and shift what follows it.
  invalidate_transcript_layout(session_id);
  transcripts::update_message(db.dir(), session_id, ui_to_record(root).first);
  return ActiveRevisionSave{std::move(root), root_id, n, active, archived};
}

// Makes a stored revision the live history and returns the full new list. The session and the row
// are checked first, then the live branch is archived, the new history is assembled and checked,
// other groups about to vanish are archived, and the rewrite is committed. The order matters,
// since each archive needs the live messages that the rewrite replaces.
std::vector<UiMessage> activate_message_revision(db::Database& db, std::string_view session_id,
                                                 std::string_view root_user_id, int64_t revision_index,
                                                 const std::vector<UiMessage>& prefix) {
  auto& conn = db.conn();
  const std::string created_at = session_created_at(conn, session_id);
  if (!revision_row(conn, session_id, root_user_id, revision_index)) throw Error("revision not found");

  std::vector<UiMessage> live;
  if (auto detail = get_session_with_options(db, session_id, {})) live = std::move(detail->messages);
  const auto position = archive_live_branch(db, session_id, root_user_id, live);
  // The head is the live history before the group's message. The caller's prefix is used only when
  // the group is not in the live history.
  std::vector<UiMessage> next =
      position ? std::vector<UiMessage>(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(*position)) : prefix;
  const size_t head_size = next.size();

  // Read after the archive above, which may have just appended a payload for this same index.
  auto payload = transcripts::read_revision(db.dir(), session_id, root_user_id, revision_index);
  if (!payload) throw Error("revision payload missing from revisions file");
  std::map<std::string, std::string> payload_turns;
  // A stored revision brings its own messages and turns, which follow the head.
  if (auto* stored = std::get_if<transcripts::RevisionRecord>(&*payload)) {
    for (const auto& r : stored->messages) next.push_back(record_to_ui(r));
    payload_turns = std::move(stored->turns);
  } else {
    // A marker holds no messages, so it must name the requested revision and the group must be in
    // the live history. Adding the live tail to the head gives the same sequence of messages
    // again: 6 and 4 of 10.
    const auto& marker = std::get<transcripts::LiveRevisionRecord>(*payload);
    if (marker.root_user_id != root_user_id || marker.revision_index != revision_index)
      throw Error::format("revision payload names {}/{} not {}/{}", marker.root_user_id, marker.revision_index,
                          root_user_id, revision_index);
    if (!position) throw Error::format("revision payload missing from transcript for {}", root_user_id);
    next.insert(next.end(), live.begin() + static_cast<std::ptrdiff_t>(*position), live.end());
  }

  // Counted after the archive, so a row it added is included in the number shown on the root.
  const int64_t n = group_row_count(conn, session_id, root_user_id);
  std::optional<size_t> root_at;
  for (size_t i = 0; i < next.size() && !root_at; ++i)
    if (next[i].id == root_user_id) root_at = i;
  // Without a message that has the root's id, the first user message of the branch stands for the
  // group. The search starts at head_size so that an earlier user message in the shared head is
  // not marked instead.
  for (size_t i = head_size; i < next.size() && !root_at; ++i)
    if (next[i].role == "user") root_at = i;
  if (root_at) {
    next[*root_at].revision_root_id = std::string(root_user_id);
    next[*root_at].revision_count = n;
    next[*root_at].active_revision = revision_index;
  }

  // The same refusals as any other rewrite, before anything further is written.
  check_replacement_ids(conn, session_id, next);
  session_collaboration::provenance::validate_replacement(db.dir(), session_id, next);

  auto [records, texts] = records_and_texts(next);
  // The compactions are chosen against the new records, since the rewrite may drop messages that
  // the current ones belong to.
  auto compactions = kept_compactions(records, transcripts::read_compactions(db.dir(), session_id));
  // The group being activated is preserved here because its live branch was already archived
  // above. Other groups missing from the new history have to be archived before the commit.
  archive_dropped_live_branches(db, session_id, live, next, {std::string(root_user_id)});

  auto turns = indexed_turns(conn, session_id);
  // try_emplace leaves existing entries alone, so a turn known to the index wins and the payload
  // fills in only the ids that the index lacks.
  for (auto& [id, turn] : payload_turns) turns.try_emplace(id, turn);
  commit_rewrite(db, session_id, created_at, records, texts, compactions, turns, [&] {
    // One statement sets the chosen flag and clears the rest: with rows 1, 2 and 3, activating 2
    // gives 0, 1, 0.
    conn.cached(
            "UPDATE message_revisions SET is_active = CASE WHEN revision_index = ?3 THEN 1 ELSE 0 END "
            "WHERE session_id = ?1 AND root_user_id = ?2")
        ->bind_all(session_id, root_user_id, revision_index)
        .exec();
  });
  return next;
}

}  // namespace kivo::sessions
