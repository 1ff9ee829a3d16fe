/*
 * Swaps a session's transcript file and its message rows in the database so that a crash between
 * the two can be repaired. Truncation works out a cut point, ends a running turn, stores the
 * removed tail as a revision and hands the kept messages to the rewrite. The rewrite checks the
 * ids, gathers what must survive from the old transcript and rows, and commits. Those readings
 * have to come first, because the commit replaces both sources. A kv mark spans the commit, and
 * start-up rebuilds the rows of sessions that still carry one.
 */
#include "sessions/history.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "db/kv.hpp"
#include "session_collaboration/provenance.hpp"
#include "sessions/index.hpp"
#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "sessions/revisions.hpp"
#include "sessions/turns.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "transcripts/inflight.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::sessions {
namespace {

constexpr std::string_view kHistoryLog = "kivo_desktop_host_core::sessions";
// kv namespace of the rewrites in progress, keyed by session id.
constexpr std::string_view kRewriteNamespace = "sessions.transcript_rewrite";

bool blank(std::string_view s) { return unicode::trim_whitespace(s).empty(); }

// Deletes all the session's rows before inserting the new ones, so it must run inside a
// transaction, and `turns` must have been read beforehand. `texts` runs parallel to `records` and
// needs an entry for each of them.
void write_index(db::Connection& conn, std::string_view session_id, const std::vector<MessageRecord>& records,
                 const std::vector<std::optional<std::string>>& texts, const std::map<std::string, std::string>& turns) {
  conn.cached("DELETE FROM messages WHERE session_id = ?1")->bind(1, session_id).exec();
  for (size_t j = 0; j < records.size(); ++j) {
    std::optional<std::string> turn;
    if (auto it = turns.find(records[j].id); it != turns.end()) turn = it->second;
    insert_index_row(conn, session_id, static_cast<int64_t>(j), turn, records[j], texts[j]);
  }
  // Positions start at 0 while last_seq holds the count: three records get 0, 1 and 2, and
  // last_seq becomes 3. An empty list leaves 0.
  conn.cached("UPDATE sessions SET last_seq = ?1, updated_at = ?2 WHERE id = ?3")
      ->bind_all(static_cast<int64_t>(records.size()), time::now_ms(), session_id)
      .exec();
}

// False when the session has no row any more: the mark is only cleared.
bool rebuild_from_transcript(db::Database& db, std::string_view session_id) {
  auto& conn = db.conn();
  bool has_row = false;
  {
    auto st = conn.cached("SELECT 1 FROM sessions WHERE id = ?1");
    st->bind(1, session_id);
    has_row = st->step();
  }
  if (!has_row) {
    // With no session row there is nothing to index, and a mark left behind would come up again at
    // every start.
    db::kv_delete(conn, kRewriteNamespace, session_id);
    return false;
  }
  auto records = dedupe_records(transcripts::read_transcript(db.dir(), session_id));
  // The texts an uninterrupted rewrite would have indexed: each message's content.
  std::vector<std::optional<std::string>> texts;
  texts.reserve(records.size());
  for (const auto& r : records) texts.emplace_back(record_to_ui(r).content);
  // The turn links are taken from the rows of the interrupted state, which write_index is about to
  // delete. A message that had no row there ends up without a turn.
  const auto turns = indexed_turns(conn, session_id);
  invalidate_transcript_layout(session_id);
  db::in_transaction(conn, [&] {
    write_index(conn, session_id, records, texts, turns);
    db::kv_delete(conn, kRewriteNamespace, session_id);
  });
  return true;
}

}  // namespace

Json TruncateFromResult::to_json() const {
  Json out = Json::object();
  out["abortedTurnId"] = aborted_turn_id ? Json(*aborted_turn_id) : Json(nullptr);
  if (revision) {
    out["revision"] = Json{{"rootUserId", revision->root_user_id},
                           {"revisionCount", revision->revision_count},
                           {"activeRevision", revision->active_revision}};
  } else {
    out["revision"] = nullptr;
  }
  out["keptCount"] = kept_count;
  out["discardedCount"] = discarded_count;
  out["ok"] = ok;
  return out;
}

void check_replacement_ids(db::Connection& conn, std::string_view session_id, const std::vector<UiMessage>& messages) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(messages.size());
  for (const auto& m : messages) {
    if (!seen.insert(m.id).second) throw Error("message id appears twice in the new history: " + m.id);
  }
  auto st = conn.cached("SELECT session_id FROM messages WHERE id = ?1");
  for (const auto& m : messages) {
    st->bind(1, m.id);
    // An id with no row is new and passes. So does one indexed under this session, since the
    // rewrite deletes that row anyway. The comparison is done before the reset, while the row is
    // still current.
    const bool foreign = st->step() && st->get_text(0) != session_id;
    st->reset();
    if (foreign) throw Error("message id is indexed for another session: " + m.id);
  }
}

// Compactions refer to messages by id, so a shorter or reordered list can leave them pointing at
// nothing. Should an id repeat in `records`, its first position counts.
std::vector<transcripts::CompactionRecord> kept_compactions(const std::vector<MessageRecord>& records,
                                                            std::vector<transcripts::CompactionRecord> compactions) {
  std::unordered_map<std::string_view, size_t> first_position;
  first_position.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) first_position.try_emplace(records[i].id, i);
  std::vector<transcripts::CompactionRecord> kept;
  for (auto& c : compactions) {
    auto through = first_position.find(c.through_message_id);
    if (through == first_position.end()) continue;
    if (c.first_kept_message_id) {
      auto first = first_position.find(*c.first_kept_message_id);
      // Equal positions are allowed. With records a, b, c, a compaction through b that keeps from
      // a stays (0 and 1), one through a that keeps from b goes (1 is past 0), and one through a
      // removed d has already been skipped above.
      if (first == first_position.end() || first->second > through->second) continue;
    }
    kept.push_back(std::move(c));
  }
  return kept;
}

std::map<std::string, std::string> indexed_turns(db::Connection& conn, std::string_view session_id) {
  std::map<std::string, std::string> out;
  auto st = conn.cached("SELECT id, turn_id FROM messages WHERE session_id = ?1 AND turn_id IS NOT NULL");
  st->bind(1, session_id);
  while (st->step()) out.emplace(st->get_text(0), st->get_text(1));
  return out;
}

void commit_rewrite(db::Database& db, std::string_view session_id, std::string_view created_at,
                    const std::vector<MessageRecord>& records, const std::vector<std::optional<std::string>>& texts,
                    const std::vector<transcripts::CompactionRecord>& compactions,
                    const std::map<std::string, std::string>& turns, const std::function<void()>& in_transaction) {
  auto& conn = db.conn();
  // The mark must be committed on its own before the file changes, so the caller may not have a
  // transaction open: a crash would roll the mark back and leave the new transcript in place.
  db::kv_set(conn, kRewriteNamespace, session_id, Json{{"startedAt", time::now_ms()}});
  invalidate_transcript_layout(session_id);
  try {
    transcripts::write_transcript_with_compactions(db.dir(), session_id, created_at, records, compactions);
  } catch (...) {
    // The old transcript is still in place and still matches the index.
    try {
      // A failure to clear the mark must not hide the write error that is rethrown below. A
      // leftover mark only costs a rebuild at the next start.
      db::kv_delete(conn, kRewriteNamespace, session_id);
    } catch (...) {
    }
    throw;
  }
  db::in_transaction(conn, [&] {
    // Runs inside the transaction so that the caller's own changes commit or roll back together
    // with the rows and the mark.
    if (in_transaction) in_transaction();
    write_index(conn, session_id, records, texts, turns);
    db::kv_delete(conn, kRewriteNamespace, session_id);
  });
}

void rewrite_transcript(db::Database& db, std::string_view session_id, const std::vector<UiMessage>& messages,
                        const std::vector<std::string>& preserved_roots) {
  auto& conn = db.conn();
  check_replacement_ids(conn, session_id, messages);
  // Archiving needs the messages that the commit replaces, so it happens first. The old session is
  // loaded only when a group really would be dropped.
  if (!dropped_revision_roots(db, session_id, messages, preserved_roots).empty()) {
    if (auto old = get_session_with_options(db, session_id, {}))
      archive_dropped_live_branches(db, session_id, old->messages, messages, preserved_roots);
  }
  const std::string created_at = session_created_at(conn, session_id);
  session_collaboration::provenance::validate_replacement(db.dir(), session_id, messages);
  auto [records, texts] = records_and_texts(messages);
  // The write replaces the whole transcript, compactions included, so those worth keeping are read
  // from the old one here.
  auto compactions = kept_compactions(records, transcripts::read_compactions(db.dir(), session_id));
  const auto turns = indexed_turns(conn, session_id);
  commit_rewrite(db, session_id, created_at, records, texts, compactions, turns, {});
}

// The refusals come first, then the turn is ended, then the tail is stored, and the rewrite comes
// last. Moving a check further down could abort a turn for a request that is then refused.
TruncateFromResult truncate_from(db::Database& db, std::string_view session_id,
                                 const std::optional<std::string>& from_message_id,
                                 std::optional<int64_t> truncate_before) {
  auto& conn = db.conn();
  auto detail = get_session_with_options(db, session_id, {});
  if (!detail) throw Error("NOT_FOUND: session not found");
  const std::vector<UiMessage>& messages = detail->messages;
  const size_t total = messages.size();

  // The number of messages kept, and so also the index of the first one removed. Cutting at the
  // third of five messages gives 2 kept and 3 discarded.
  size_t k = 0;
  // The message id wins when both arguments are given; a blank one counts as absent.
  const std::string_view from = from_message_id ? unicode::trim_whitespace(*from_message_id) : std::string_view();
  if (!from.empty()) {
    auto it = std::find_if(messages.begin(), messages.end(), [&](const UiMessage& m) { return m.id == from; });
    if (it == messages.end()) throw Error("NOT_FOUND: truncateFromMessageId is not in this session");
    k = static_cast<size_t>(it - messages.begin());
  } else if (truncate_before) {
    if (*truncate_before < 0) throw Error("INVALID_PARAMS: truncateBefore must be non-negative");
    // A value past the end is clamped: 10 with four messages gives 4. Nothing is removed then and
    // no revision is stored, but a running turn still ends and the rewrite still runs.
    k = static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(*truncate_before), total));
  } else {
    throw Error("INVALID_PARAMS: fromMessageId or truncateBefore required");
  }
  if (k < total && messages[k].session_message)
    throw Error("PERMISSION_DENIED: session messages cannot be edited or regenerated");

  const std::vector<UiMessage> kept(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(k));
  // Refused here too, so a truncation that cannot be written stops no turn.
  check_replacement_ids(conn, session_id, kept);

  TruncateFromResult result;
  {
    auto st = conn.prepare("SELECT id FROM turns WHERE session_id = ?1 AND status = 'running'");
    st.bind(1, session_id);
    if (st.step()) result.aborted_turn_id = st.get_text(0);
  }
  if (result.aborted_turn_id) {
    end_turn_settling(db, *result.aborted_turn_id, "aborted", std::string("TURN_ABORTED"), std::nullopt, false,
                      false);
  }

  std::vector<std::string> preserved;
  if (k < total) {
    // The stored branch hangs on the first user message at or after the cut. For u1, a1, u2, a2
    // cut at a1 the root is u2, while the removed list still begins with a1. A tail without a user
    // message is dropped without a revision.
    auto root = std::find_if(messages.begin() + static_cast<std::ptrdiff_t>(k), messages.end(),
                             [](const UiMessage& m) { return m.role == "user" && !blank(m.id); });
    if (root != messages.end()) {
      std::string root_id = root->id;
      // A root id carried by the message wins over its own id, so the branch joins that group
      // instead of opening another.
      if (root->revision_root_id) {
        const auto trimmed = unicode::trim_whitespace(*root->revision_root_id);
        if (!trimmed.empty()) root_id = std::string(trimmed);
      }
      const std::vector<UiMessage> removed(messages.begin() + static_cast<std::ptrdiff_t>(k), messages.end());
      store_branch_revision(db, session_id, root_id, *root, removed, false);
      const auto n = static_cast<int64_t>(list_message_revisions(db, session_id, root_id).size());
      // Counted after the store. If the list now holds 2, both numbers become 3, one past the
      // stored revisions, for the live branch that continues from the cut.
      result.revision = TruncateRevisionMeta{root_id, n + 1, n + 1};
      // This branch has just been stored; naming its root as preserved keeps rewrite_transcript
      // from archiving it a second time. The move has to follow the last use of root_id.
      preserved.push_back(std::move(root_id));
    }
  }

  rewrite_transcript(db, session_id, kept, preserved);
  try {
    // Done after the rewrite, so a rewrite that throws leaves the checkpoint where it is.
    transcripts::remove_inflight(db.dir(), session_id);
  } catch (const Error&) {
    // Not a failure of the truncation.
  }
  result.kept_count = static_cast<int64_t>(k);
  result.discarded_count = static_cast<int64_t>(total - k);
  return result;
}

void recover_interrupted_rewrites(db::Database& db) {
  std::vector<std::string> marked;
  {
    // The keys are collected before any rebuild, because each rebuild deletes from the table this
    // statement is reading.
    auto st = db.conn().prepare("SELECT key FROM kv WHERE ns = ?1 ORDER BY key");
    st.bind(1, kRewriteNamespace);
    while (st.step()) marked.push_back(st.get_text(0));
  }
  for (const auto& session_id : marked) {
    // One try per session, so a transcript that cannot be read does not keep the remaining
    // sessions from being rebuilt.
    try {
      if (!rebuild_from_transcript(db, session_id)) continue;
      log::warn(kHistoryLog, "rebuilt message index after an interrupted transcript rewrite",
                {{"session_id", session_id}});
    } catch (const Error& e) {
      log::warn(kHistoryLog, "message index rebuild after an interrupted rewrite failed",
                {{"session_id", session_id}, {"error", e.message()}});
    }
  }
}

}  // namespace kivo::sessions
