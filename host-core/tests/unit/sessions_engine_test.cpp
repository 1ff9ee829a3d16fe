// The session engines on a real database file and real transcripts: the index questions an
// idempotent append asks, the layout cache across rewrites, and the settings vocabularies.
#include <gtest/gtest.h>

#include "ui_messages.hpp"

#include <fstream>
#include <sstream>

#include "db_fixture.hpp"
#include "sessions/append.hpp"
#include "sessions/index.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "transcripts/writer.hpp"

namespace kivo::testing {
namespace {

// Drives the index, the transcript and the settings lookups one layer at a time, so that a test
// can write to one store and not the other. Records built here carry only an id, a role, a time
// and an empty block list; tests add meta where the status matters. Each test owns its temporary
// database, and sessions and turns must be added before the rows that refer to them.
sessions::MessageRecord engine_record(const std::string& id, const std::string& role,
                               const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  sessions::MessageRecord r;
  r.id = id;
  r.role = role;
  r.blocks = Json::array();
  r.created_at = created_at;
  return r;
}

sessions::UiMessage engine_ui(const std::string& id, const std::string& content) { return ui_message(id, "user", content); }

// A query without a value gives -1, so a missing result cannot pass for a count of 0.
int64_t engine_count(db::Connection& conn, const std::string& sql) { return conn.query_i64(sql).value_or(-1); }

TEST(SessionIndex, AnswersTheQuestionsOfAnIdempotentAppend) {
  TempDatabase t;
  auto& conn = t.conn();
  t.add_session("s1");
  t.add_session("s2");
  t.add_turn("t1", "s1", "running");
  // m1 has both a turn and text, m2 has neither; the checks below depend on that difference.
  sessions::insert_index_row(conn, "s1", 0, std::string("t1"), engine_record("m1", "user"), std::string("hello"));
  sessions::insert_index_row(conn, "s1", 1, std::nullopt, engine_record("m2", "user"), std::nullopt);

  EXPECT_TRUE(sessions::message_indexed(conn, "s1", "m1"));
  EXPECT_FALSE(sessions::message_indexed(conn, "s2", "m1"));
  EXPECT_EQ(sessions::message_owner(conn, "m1"), "s1");
  EXPECT_EQ(sessions::message_owner(conn, "zz"), std::nullopt);
  // Position 0 is free in s2, so this failure comes from the id, which is unique across sessions.
  // The next one uses a new id at position 1 of s1, which m2 already holds.
  EXPECT_THROW(sessions::insert_index_row(conn, "s2", 0, std::nullopt, engine_record("m1", "user"), std::nullopt), Error);
  EXPECT_THROW(sessions::insert_index_row(conn, "s1", 1, std::nullopt, engine_record("m9", "user"), std::nullopt), Error);

  // m2 has no turn and "nope" has no row, so both are left out; asking for m1 twice still gives
  // one entry.
  auto turns = sessions::owning_turns_for(conn, "s1", {engine_ui("m1", ""), engine_ui("m2", ""), engine_ui("nope", ""), engine_ui("m1", "")});
  EXPECT_EQ(turns, (std::map<std::string, std::string>{{"m1", "t1"}}));

  // Only rows with text are in the full-text table, following updates of the text.
  const std::string words = "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'words'";
  EXPECT_EQ(engine_count(conn, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'hello'"), 1);
  EXPECT_EQ(engine_count(conn, words), 0);
  // The text is changed by plain SQL with no index function called, so the database itself must
  // keep the full-text table in step.
  conn.exec_batch("UPDATE messages SET text = 'later words' WHERE id = 'm2'");
  EXPECT_EQ(engine_count(conn, words), 1);
  conn.exec_batch("UPDATE messages SET text = NULL WHERE id = 'm2'");
  EXPECT_EQ(engine_count(conn, words), 0);

  // A time that does not parse is indexed as now.
  const int64_t before = time::now_ms();
  sessions::insert_index_row(conn, "s2", 0, std::nullopt, engine_record("m3", "user", "yesterday"), std::nullopt);
  EXPECT_GE(engine_count(conn, "SELECT created_at FROM messages WHERE id = 'm3'"), before);
  // Inserting an index row writes nothing to the transcript, so the two stores can be questioned
  // separately.
  EXPECT_FALSE(sessions::transcript_contains_id(t.dir(), "s2", "m3"));
}

TEST(SessionReads, InvalidatedLayoutSeesARewriteOfEqualLength) {
  TempDatabase t;
  auto& db = t.database();
  t.add_session("s1");
  sessions::append_message(db, "s1", engine_ui("a", "short"), std::nullopt);
  sessions::append_message(db, "s1", engine_ui("b", "a much longer message text"), std::nullopt);
  sessions::SessionReadOptions window;
  window.message_limit = 2;
  // This first read lets the layout of s1 be cached before the file changes underneath it.
  auto first = sessions::get_session_with_options(db, "s1", window);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->messages.size(), 2u);

  // Swap the two message lines: same length, other offsets.
  const auto path = t.dir() / "sessions" / "s1.jsonl";
  std::vector<std::string> lines;
  {
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
  }
  // One leading line plus the two messages; the leading line must stay first in the rewrite.
  ASSERT_EQ(lines.size(), 3u);
  {
    // Binary mode keeps each newline a single byte, so the rewritten file has the same length as
    // before.
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << lines[0] << '\n' << lines[2] << '\n' << lines[1] << '\n';
  }
  // The file size is unchanged and cannot reveal the rewrite, so whoever rewrites a transcript
  // this way has to drop its cached layout.
  sessions::invalidate_transcript_layout("s1");
  auto second = sessions::get_session_with_options(db, "s1", window);
  ASSERT_TRUE(second);
  ASSERT_EQ(second->messages.size(), 2u);
  // The index still has a before b; the order returned is that of the file.
  EXPECT_EQ(second->messages[0].id, "b");
  EXPECT_EQ(second->messages[1].id, "a");
}

TEST(SessionReads, StreamingCheckLooksAtTheNewestRecordOfTheId) {
  TempDatabase t;
  auto& db = t.database();
  t.add_session("s1");
  auto streaming = [](const std::string& id, const std::string& status) {
    auto r = engine_record(id, "assistant");
    r.meta = Json{{"status", status}};
    return r;
  };
  const std::string created = sessions::session_created_at(t.conn(), "s1");
  // The streaming record goes in first and 100 user records follow, which pushes it far from the
  // end of the transcript.
  sessions::append_record(db, "s1", created, streaming("a1", "streaming"), std::nullopt, std::nullopt);
  for (int i = 0; i < 100; ++i)
    sessions::append_record(db, "s1", created, engine_record("u" + std::to_string(i), "user"), std::nullopt, std::nullopt);
  EXPECT_TRUE(sessions::streaming_assistant_indexed(db, "s1", "a1"));  // found beyond the first window
  // Writes to the transcript only, leaving two records for a1. The newer one says complete, so the
  // answer turns to false.
  transcripts::append_message(t.dir(), "s1", created, streaming("a1", "complete"));
  EXPECT_FALSE(sessions::streaming_assistant_indexed(db, "s1", "a1"));
  // A user record without a status and an id with no record both answer false rather than failing.
  EXPECT_FALSE(sessions::streaming_assistant_indexed(db, "s1", "u3"));
  EXPECT_FALSE(sessions::streaming_assistant_indexed(db, "s1", "none"));
  // 1 + 100 records went through append_record; the direct transcript write does not move the
  // counter.
  EXPECT_EQ(engine_count(t.conn(), "SELECT last_seq FROM sessions WHERE id = 's1'"), 101);
}

TEST(SessionRecords, Vocabularies) {
  struct ModeCase {
    std::optional<std::string> in;
    std::string out;
  };
  // The old name "chat" becomes "plan". Matching is case-sensitive, and unknown, empty or absent
  // values fall back to "agent".
  for (const auto& c : std::vector<ModeCase>{{"chat", "plan"}, {"plan", "plan"}, {"goal", "goal"}, {"agent", "agent"},
                                             {"Plan", "agent"}, {"", "agent"}, {std::nullopt, "agent"}}) {
    EXPECT_EQ(sessions::normalize_mode(c.in), c.out) << c.in.value_or("<none>");
  }
  EXPECT_TRUE(sessions::is_contract_mode("plan"));
  EXPECT_TRUE(sessions::is_contract_mode("goal"));
  // This check does not normalize: "chat" is refused here although it normalizes to "plan", so a
  // raw value must be normalized first.
  EXPECT_FALSE(sessions::is_contract_mode("chat"));
  EXPECT_FALSE(sessions::is_contract_mode("Plan"));

  TempDatabase t;
  EXPECT_EQ(sessions::session_mode(t.conn(), "none"), std::nullopt);
  EXPECT_EQ(sessions::session_permission_mode(t.conn(), "none"), std::nullopt);
  // The mode lookups answer an unknown session with no value, but the creation time throws;
  // ADD_FAILURE catches the case where it does not.
  try {
    sessions::session_created_at(t.conn(), "none");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "session not found: none");
  }
  t.add_session("s1");
  t.conn().exec_batch("UPDATE sessions SET mode = 'chat', deleted_at = 1");
  // The stored value is "chat", so the lookup normalizes what it reads.
  EXPECT_EQ(sessions::session_mode(t.conn(), "s1"), "plan");  // a trashed row still answers
}

}  // namespace
}  // namespace kivo::testing
