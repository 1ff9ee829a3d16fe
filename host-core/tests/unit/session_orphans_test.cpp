// Rebuilding session rows from transcripts that lost them, on a real database file and real
// transcript files: titles, times and index rows, ids that another session already holds
// (compactions follow the rename), transcripts that do not read and failures mid-restore.
#include <gtest/gtest.h>

#include "sql_peek.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db_fixture.hpp"
#include "sessions/append.hpp"
#include "sessions/index.hpp"
#include "sessions/orphans.hpp"
#include "sessions/read.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using transcripts::CompactionRecord;
using transcripts::MessageRecord;

// Takes the blocks as raw JSON so that a test can build messages with attachments or several text
// blocks; said() covers the usual single text block.
MessageRecord rec(const std::string& id, const std::string& role, Json blocks,
                  const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  MessageRecord r;
  r.id = id;
  r.role = role;
  r.blocks = std::move(blocks);
  r.created_at = created_at;
  return r;
}

Json text_blocks(const std::string& text) { return Json::array({Json{{"type", "text"}, {"text", text}}}); }

MessageRecord said(const std::string& id, const std::string& role, const std::string& text,
                   const std::string& created_at = "2026-01-01T00:00:00.000Z") {
  return rec(id, role, text_blocks(text), created_at);
}

std::vector<std::string> orphan_rows(db::Connection& conn, const std::string& sql) { return query_rows(conn, sql); }

// A query that yields no value gives -1, which no COUNT can return, so it cannot pass for a real
// zero.
int64_t count(db::Connection& conn, const std::string& sql) { return conn.query_i64(sql).value_or(-1); }

// write() creates a transcript without a session row, which is what makes a session an orphan
// here. The order of the members matters: `db` and `conn` are references taken from `t`, and
// members are initialised in the order they are declared, so `t` must come first.
class Orphans : public ::testing::Test {
 protected:
  void write(const std::string& id, const std::vector<MessageRecord>& messages,
             const std::vector<CompactionRecord>& compactions = {}) {
    transcripts::write_transcript_with_compactions(t.dir(), id, "2026-01-01T00:00:00.000Z", messages, compactions);
  }
  fs::path transcript(const std::string& id) const { return t.dir() / "sessions" / (id + ".jsonl"); }

  TempDatabase t;
  db::Database& db = t.database();
  db::Connection& conn = t.conn();
};

TEST_F(Orphans, TitleIsTheFirstUserMessageInOneLineOfAtMost48Characters) {
  // The prefix is 8 characters but 12 bytes in UTF-8, because four of its letters take two bytes
  // each. The expected title adds 40 x, which makes 48 characters in 52 bytes; a limit counted in
  // bytes would stop after 36 x.
  const std::string long_text = "ünïcödé " + std::string(60, 'x');
  struct Case {
    std::string id;
    std::vector<MessageRecord> records;
    std::string title;
  };
  // In "words" the assistant message is passed over, runs of whitespace become one space and the
  // ends are trimmed. "spaces_only" includes the ideographic space U+3000, which must count as
  // whitespace as well. In "no_user" the role "User" does not match "user", so role names are
  // compared with their case.
  const std::vector<Case> cases = {
      {"words", {said("a1", "assistant", "hi"), said("u1", "user", "  fix\tthe \n\n build   now ")}, "fix the build now"},
      {"long", {said("u2", "user", long_text)}, long_text.substr(0, std::string("ünïcödé ").size() + 40)},
      // The first user message decides even when it has no text and a later one has.
      {"attachment_only",
       {rec("u3", "user", Json::array({Json{{"type", "attachment"}, {"name", "a.png"}}})), said("u4", "user", "later")},
       "Recovered session"},
      {"spaces_only", {said("u5", "user", " \t\u3000 ")}, "Recovered session"},
      {"no_user", {said("u6", "User", "not exactly user"), said("a2", "assistant", "reply")}, "Recovered session"},
      {"joined_blocks",
       {rec("u7", "user", Json::array({Json{{"type", "text"}, {"text", "one "}}, Json{{"type", "text"}, {"text", "two"}}}))},
       "one two"},
  };
  // The transcripts are all written first and restored by one sweep, so its return value must
  // equal the number of cases. Message ids differ between the cases, because an id already held by
  // another session would be renamed.
  for (const auto& c : cases) write(c.id, c.records);
  EXPECT_EQ(sessions::recover_orphaned_sessions(db), cases.size());
  for (const auto& c : cases) {
    EXPECT_EQ(orphan_rows(conn, "SELECT title FROM sessions WHERE id = '" + c.id + "'"), std::vector<std::string>{c.title})
        << c.id;
  }
}

TEST_F(Orphans, RebuildsTheRowAndOneIndexRowPerMessage) {
  // The draft and the final reply share the id a1, and the tool message is written between them.
  // This tells apart where a message is placed and where its content comes from.
  MessageRecord draft = said("a1", "assistant", "draft", "2026-01-01T00:00:01.000Z");
  draft.meta = Json{{"status", "streaming"}};
  MessageRecord final_reply = said("a1", "assistant", "final answer", "2026-01-01T00:00:01.000Z");
  final_reply.meta = Json{{"status", "complete"}};
  MessageRecord tool = said("t1", "tool", "tool output", "2026-03-04T05:06:07.890Z");
  tool.tool_name = "Bash";
  tool.is_error = true;
  // A reply updated in place leaves two lines with one id: one row, the last line's content.
  write("s1", {said("u1", "user", "question", "2026-01-01T00:00:00.500Z"), draft, tool, final_reply});
  // Its lost row had a project and a mode; neither comes back.
  EXPECT_TRUE(sessions::restore_orphaned_session(db, "s1"));

  // last_seq is 3 because the four lines hold three different ids. created_at is the time of the
  // first message; updated_at is that of the tool message in March, although the last line of the
  // file is the older final reply.
  EXPECT_EQ(orphan_rows(conn,
                 "SELECT title, last_seq, project_id, provider_id, model_id, mode, thinking_level, permission_mode, "
                 "source, pinned, deleted_at, created_at, updated_at FROM sessions WHERE id = 's1'"),
            std::vector<std::string>{"question|3|<null>|<null>|<null>|agent|off|inherit|<null>|0|<null>|" +
                                     std::to_string(time::ts_to_ms("2026-01-01T00:00:00.500Z")) + "|" +
                                     std::to_string(time::ts_to_ms("2026-03-04T05:06:07.890Z"))});
  // a1 keeps the position of its first line, seq 1, ahead of the tool message at 2. The tool row
  // carries its name and error flag but a null text, even though its record has a text block.
  EXPECT_EQ(orphan_rows(conn, "SELECT id, seq, turn_id, role, tool_name, is_error, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"u1|0|<null>|user|<null>|0|question", "a1|1|<null>|assistant|<null>|0|final answer",
                                      "t1|2|<null>|tool|Bash|1|<null>"}));
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'answer'"), 1);
  // With no clash the transcript is left as it was: both lines of a1 stay.
  EXPECT_EQ(transcripts::read_transcript(t.dir(), "s1").size(), 4u);

  // The session reads like any other and takes further appends after its rebuilt numbering.
  auto detail = sessions::get_session_with_options(db, "s1", {});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->summary.message_count, 3);
  sessions::UiMessage next;
  next.id = "u2";
  next.role = "user";
  next.content = "follow-up";
  next.created_at = "2026-03-05T00:00:00.000Z";
  sessions::append_message(db, "s1", next, std::nullopt);
  // The rebuilt rows use 0 to 2 and last_seq was set to 3, so the next append takes 3. A lower
  // last_seq would hand out a number already in use.
  EXPECT_EQ(orphan_rows(conn, "SELECT seq FROM messages WHERE id = 'u2'"), std::vector<std::string>{"3"});
}

TEST_F(Orphans, EmptyTranscriptGetsTheFallbackTitleAndTimesOfNow) {
  write("empty", {});
  // With no message to take a time from, the row gets the current time. The clock is read before
  // and after the call because the exact value cannot be known.
  const int64_t before = time::now_ms();
  EXPECT_TRUE(sessions::restore_orphaned_session(db, "empty"));
  const int64_t after = time::now_ms();
  auto got = orphan_rows(conn, "SELECT title, last_seq FROM sessions WHERE id = 'empty'");
  EXPECT_EQ(got, std::vector<std::string>{"Recovered session|0"});
  for (const char* column : {"created_at", "updated_at"}) {
    const int64_t v = count(conn, std::string("SELECT ") + column + " FROM sessions WHERE id = 'empty'");
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);
  }
}

TEST_F(Orphans, NothingToDoForAnExistingRowOrAMissingTranscript) {
  // This session has its row but no index row for its message. Restoring is decided by the session
  // row alone, so the message stays unindexed and the count below is 0.
  t.add_session("kept");
  write("kept", {said("k1", "user", "not indexed on purpose")});
  EXPECT_FALSE(sessions::restore_orphaned_session(db, "kept"));
  EXPECT_FALSE(sessions::restore_orphaned_session(db, "never-written"));
  EXPECT_EQ(sessions::recover_orphaned_sessions(db), 0u);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM messages"), 0);
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM sessions"), 1);
  // An id that would lead out of the sessions directory throws, unlike a well-formed id without a
  // transcript, which just returns false.
  EXPECT_THROW(sessions::restore_orphaned_session(db, "../escape"), Error);
}

TEST_F(Orphans, IdsHeldByAnotherSessionAreRenamedInTranscriptIndexAndCompactions) {
  t.add_session("other");
  // The rows go straight into the index, so "other" holds m1 and m3 without having a transcript.
  // m2 is left free and must keep its name.
  sessions::insert_index_row(conn, "other", 0, std::nullopt, said("m1", "user", "theirs"), std::string("theirs"));
  sessions::insert_index_row(conn, "other", 1, std::nullopt, said("m3", "user", "theirs too"), std::nullopt);

  CompactionRecord c;
  c.id = "c1";
  c.summary = "summary of m1 and m2";
  c.first_kept_message_id = "m1";
  c.through_message_id = "m3";
  c.tokens_before = 10;
  // The tail mixes an object with m1 as a whole value and inside a longer text, the bare string
  // m2, and an object with m1 as a key. Only the first of these may be renamed.
  c.retained_tail = Json::array({Json{{"id", "m1"}, {"note", "m1 stays as text"}}, "m2", Json{{"m1", 1}}});
  c.details = Json{{"ref", "m1"}};
  c.created_at = "2026-01-01T00:00:05.000Z";
  // The copy refers to messages only through m2, which does not clash. Its summary and details
  // still mention m1, so the equality check below also shows that those two fields are not
  // rewritten.
  CompactionRecord untouched = c;
  untouched.id = "c2";
  untouched.first_kept_message_id = std::nullopt;
  untouched.through_message_id = "m2";
  untouched.retained_tail = std::nullopt;
  write("orph", {said("m1", "user", "mine", "2026-02-01T00:00:00.000Z"), said("m2", "assistant", "reply"),
                 said("m3", "user", "again")},
        {c, untouched});
  // A layout cached before the rewrite must not be used after it.
  ASSERT_EQ(sessions::session_layout(db, "orph").message_offsets.size(), 3u);

  // A clashing id gets the session id and a colon in front, so m1 becomes "orph:m1". The numbering
  // 0, 1, 2 is not affected by the rename.
  EXPECT_TRUE(sessions::restore_orphaned_session(db, "orph"));
  EXPECT_EQ(orphan_rows(conn, "SELECT id, seq, text FROM messages WHERE session_id = 'orph' ORDER BY seq"),
            (std::vector<std::string>{"orph:m1|0|mine", "m2|1|reply", "orph:m3|2|again"}));

  auto read = transcripts::read_transcript_window(t.dir(), "orph");
  ASSERT_EQ(read.messages.size(), 3u);
  EXPECT_EQ(read.messages[0].id, "orph:m1");
  EXPECT_EQ(read.messages[1].id, "m2");
  EXPECT_EQ(read.messages[2].id, "orph:m3");
  ASSERT_EQ(read.compactions.size(), 2u);
  const auto& renamed = read.compactions[0];
  EXPECT_EQ(renamed.through_message_id, "orph:m3");
  EXPECT_EQ(renamed.first_kept_message_id, "orph:m1");
  // Only whole strings that name a message are ids; keys, other text and details stay.
  EXPECT_EQ(*renamed.retained_tail,
            Json::array({Json{{"id", "orph:m1"}, {"note", "m1 stays as text"}}, "m2", Json{{"m1", 1}}}));
  EXPECT_EQ(renamed.details, c.details);
  EXPECT_EQ(renamed.summary, c.summary);
  EXPECT_EQ(read.compactions[1], untouched);
  // The header keeps the first message's time.
  {
    std::ifstream in(transcript("orph"));
    std::string header;
    std::getline(in, header);
    // The first message is from February while the other two, and the time that write() passes,
    // are from January 1. The expected value can therefore come only from the first message, not
    // from the earliest time or the old header.
    EXPECT_EQ(Json::parse(header)["createdAt"], "2026-02-01T00:00:00.000Z");
  }

  // The renamed ids make the lines longer, so offsets from the layout read before the restore no
  // longer fit the file. The limit of 10 is above the 3 messages, so a missing one would mean a
  // bad read and not a cut window.
  sessions::SessionReadOptions window;
  window.message_limit = 10;
  auto detail = sessions::get_session_with_options(db, "orph", window);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->messages.size(), 3u);
  EXPECT_EQ(detail->messages[0].id, "orph:m1");
  ASSERT_EQ(detail->compactions.size(), 2u);
  EXPECT_EQ(detail->compactions[0].through_message_id, "orph:m3");
  // The other session keeps its ids.
  EXPECT_EQ(orphan_rows(conn, "SELECT id FROM messages WHERE session_id = 'other' ORDER BY seq"),
            (std::vector<std::string>{"m1", "m3"}));
}

TEST_F(Orphans, FailingSessionsAreSkippedAndRestoredLaterWhole) {
  // The names put a session that restores before and after the two that fail, so a sweep that
  // stopped at the first failure would miss one whether it ran forwards or backwards by name.
  write("a-good", {said("g1", "user", "fine")});
  // p0 comes before the poisoned message so that one index row has already been inserted when the
  // failure happens.
  write("b-poisoned", {said("p0", "user", "first"), said("poison", "user", "breaks the index")});
  // A transcript that cannot be read at all.
  fs::create_directories(transcript("c-unreadable"));
  // Lines that do not read are skipped; the rest is restored.
  write("d-torn", {said("d1", "user", "kept")});
  {
    std::ofstream out(transcript("d-torn"), std::ios::app | std::ios::binary);
    // Adds an object without its closing brace, a line that is not JSON, and a last line that
    // breaks off without a newline, as a write cut short would leave it. d2 is not restored, so
    // d-torn ends with last_seq 1.
    out << "{\"type\":\"message\",\"id\":\"d2\"\nnot json at all\n{\"type\":\"message\",\"id\":";
  }
  // In SQLite, RAISE(ABORT) undoes only the statement that failed. The earlier p0 row and the
  // session row disappear only if the restore of a session runs in one transaction.
  conn.exec_batch(
      "CREATE TRIGGER poison BEFORE INSERT ON messages WHEN NEW.id = 'poison' "
      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;");

  EXPECT_EQ(sessions::recover_orphaned_sessions(db), 2u);
  EXPECT_EQ(orphan_rows(conn, "SELECT id, last_seq FROM sessions ORDER BY id"),
            (std::vector<std::string>{"a-good|1", "d-torn|1"}));
  // The failing session left neither its row nor any of its index rows.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM messages WHERE session_id = 'b-poisoned'"), 0);
  // Asked for by name, the unreadable transcript throws its error to the caller; the sweep above
  // passed over the same failure and went on.
  EXPECT_THROW(sessions::restore_orphaned_session(db, "c-unreadable"), Error);

  // With the trigger gone, b-poisoned restores from its unchanged transcript. The sweep counts 1
  // because a-good and d-torn now have rows and c-unreadable still fails.
  conn.exec_batch("DROP TRIGGER poison");
  EXPECT_EQ(sessions::recover_orphaned_sessions(db), 1u);
  EXPECT_EQ(orphan_rows(conn, "SELECT id, seq FROM messages WHERE session_id = 'b-poisoned' ORDER BY seq"),
            (std::vector<std::string>{"p0|0", "poison|1"}));
  // A third sweep finds nothing.
  EXPECT_EQ(sessions::recover_orphaned_sessions(db), 0u);
  // The four rows are g1, d1, p0 and poison, so the repeated sweeps have indexed none of them
  // twice.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM messages"), 4);
}

TEST_F(Orphans, BareRecoveredRowInsert) {
  // The times 11 and 22 differ so that a swap of created_at and updated_at would show. The caller
  // gives no mode, thinking level or permission mode, so the row must get agent, off and inherit.
  sessions::insert_recovered_session_row(conn, "bare", "Recovered session", 0, 11, 22);
  EXPECT_EQ(orphan_rows(conn, "SELECT title, last_seq, mode, thinking_level, permission_mode, created_at, updated_at "
                       "FROM sessions WHERE id = 'bare'"),
            std::vector<std::string>{"Recovered session|0|agent|off|inherit|11|22"});
  // A second insert with the same id throws; it does not replace the existing row.
  EXPECT_THROW(sessions::insert_recovered_session_row(conn, "bare", "again", 0, 1, 1), Error);
}

}  // namespace
}  // namespace kivo::testing
