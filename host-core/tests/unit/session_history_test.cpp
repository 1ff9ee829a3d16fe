// The history engines on a real database file and real transcripts: which compactions a
// rewrite keeps, the id and provenance checks of a new list, revision numbering and flags,
// the groups a list drops, and the start-up rebuild of an index whose rewrite was cut off.
#include <gtest/gtest.h>

#include "error_text.hpp"
#include "ui_messages.hpp"

#include <algorithm>
#include <functional>

#include "db/kv.hpp"
#include "db_fixture.hpp"
#include "session_collaboration/provenance.hpp"
#include "sessions/append.hpp"
#include "sessions/history.hpp"
#include "sessions/index_text.hpp"
#include "sessions/read.hpp"
#include "sessions/revisions.hpp"
#include "support/error.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/revisions.hpp"
#include "transcripts/writer.hpp"

namespace kivo::testing {
namespace {

sessions::UiMessage ui(const std::string& id, const std::string& role = "user", const std::string& content = "c") {
  return ui_message(id, role, content);
}

// Only the ids and their order matter to the callers, so each message takes the default role and
// content and the texts half of the pair is dropped. Repeated ids are passed through as given.
std::vector<sessions::MessageRecord> records_of(const std::vector<std::string>& ids) {
  std::vector<sessions::UiMessage> list;
  for (const auto& id : ids) list.push_back(ui(id));
  return sessions::records_and_texts(list).first;
}

// The summary and time are fixed so that cases differ only in their two message ids. A nullopt
// `first` stands for a compaction that names no first kept message.
transcripts::CompactionRecord history_compaction(const std::string& id, const std::string& through,
                                         std::optional<std::string> first) {
  transcripts::CompactionRecord c;
  c.id = id;
  c.summary = "s";
  c.through_message_id = through;
  c.first_kept_message_id = std::move(first);
  c.created_at = "2026-01-01T00:00:00.000Z";
  return c;
}

TEST(SessionHistoryRules, CompactionsStayOnlyWhileTheirMessagesFit) {
  // The positions are a=0, b=1, c=2 and b again at 3, so b is the one id whose position depends on
  // which occurrence is looked up.
  const auto records = records_of({"a", "b", "c", "b"});
  struct Case {
    transcripts::CompactionRecord c;
    bool kept;
  };
  // A compaction is kept when its through id is in the list and its first kept id, if it has one,
  // is there too at the same or an earlier position. "first-before" has a=0 against c=2 and stays;
  // "first-after" has c=2 against a=0 and goes. "repeated-id" compares c=2 with b=1 and goes, but
  // would stay if b counted at 3.
  const std::vector<Case> cases = {
      {history_compaction("no-first", "b", std::nullopt), true},
      {history_compaction("first-before", "c", "a"), true},
      {history_compaction("first-same", "b", "b"), true},
      {history_compaction("first-after", "a", "c"), false},
      // The first position of a repeated id counts.
      {history_compaction("repeated-id", "b", "c"), false},
      {history_compaction("through-gone", "z", std::nullopt), false},
      {history_compaction("first-gone", "c", "z"), false},
  };
  // The expected ids are collected in case order, so the comparison also fails if kept_compactions
  // reorders what it keeps.
  std::vector<transcripts::CompactionRecord> all;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    all.push_back(c.c);
    if (c.kept) expected.push_back(c.c.id);
  }
  std::vector<std::string> kept;
  for (const auto& c : sessions::kept_compactions(records, all)) kept.push_back(c.id);
  EXPECT_EQ(kept, expected);
}

// gtest builds a new fixture object for each test, so each one starts with its own TempDatabase
// holding the sessions s1 and s2. The second session lets a test show that ids and revision
// numbers of one session are told apart from those of the other.
class HistoryEngine : public ::testing::Test {
 protected:
  HistoryEngine() {
    t.add_session("s1");
    t.add_session("s2");
  }
  db::Database& db() { return t.database(); }
  void append(const sessions::UiMessage& m, const std::string& session = "s1",
              std::optional<std::string> turn = std::nullopt) {
    sessions::append_message(db(), session, m, std::move(turn));
  }
  // "id|seq|turn" of the session's index rows in seq order, with last_seq at the end.
  std::vector<std::string> index(const std::string& session = "s1") {
    std::vector<std::string> out;
    // COALESCE turns a missing turn into "-", so a row without one reads "mine|0|-".
    auto st = t.conn().prepare("SELECT id, seq, COALESCE(turn_id, '-') FROM messages WHERE session_id = ?1 ORDER BY seq");
    st.bind(1, session);
    while (st.step()) out.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + st.get_text(2));
    // last_seq comes from the session row, not from the rows above, so a test sees when the two
    // disagree. It is the next free number: a single message at seq 0 goes with last_seq=1. The
    // session must exist, because the result of step() is not checked.
    auto last = t.conn().prepare("SELECT last_seq FROM sessions WHERE id = ?1");
    last.bind(1, session);
    last.step();
    out.push_back("last_seq=" + last.get_text(0));
    return out;
  }
  // A message line in the transcript that carries provenance, as a delivered input would.
  void append_delivered(const std::string& id, const Json& origin) {
    // The content "task" matches the default of with_origin in the provenance test; a different
    // text here would make its accepted case fail.
    auto [record, text] = sessions::ui_to_record(ui(id, "user", "task"));
    // On a stored record the provenance sits in meta under "sessionMessage", while a UiMessage has
    // its own session_message field. Writing the record directly puts it in the transcript without
    // passing through a UiMessage that carries it.
    record.meta = Json{{"sessionMessage", origin}};
    sessions::append_record(db(), "s1", "2026-01-01T00:00:00.000Z", record, text, std::nullopt);
  }

  TempDatabase t;
};

TEST_F(HistoryEngine, NewListsWithRepeatedOrForeignIdsAreRefused) {
  append(ui("mine"));
  append(ui("theirs"), "s2");
  // "mine" is already indexed for s1, which is no fault in itself; the error is about its second
  // place in the list.
  EXPECT_EQ(error_of([&] { sessions::check_replacement_ids(t.conn(), "s1", {ui("mine"), ui("new"), ui("mine")}); }),
            "message id appears twice in the new history: mine");
  EXPECT_EQ(error_of([&] { sessions::check_replacement_ids(t.conn(), "s1", {ui("mine"), ui("theirs")}); }),
            "message id is indexed for another session: theirs");
  // Ids that the session already owns and ids that are not indexed anywhere may be mixed freely.
  EXPECT_EQ(error_of([&] { sessions::check_replacement_ids(t.conn(), "s1", {ui("mine"), ui("new")}); }),
            "(no error)");
  // The full rewrite gives the same refusal as the check on its own, and the index read after it
  // still has the one old row, so a refused list changes no index row.
  EXPECT_EQ(error_of([&] { sessions::rewrite_transcript(db(), "s1", {ui("theirs")}, {}); }),
            "message id is indexed for another session: theirs");
  EXPECT_EQ(index(), (std::vector<std::string>{"mine|0|-", "last_seq=1"}));
}

TEST_F(HistoryEngine, ProvenanceComparesValuesWithTheirKinds) {
  append_delivered("d1", Json::parse(R"({"messageId":"cm1","hops":2,"path":["a","b"],"ok":true})"));
  append(ui("plain"));
  // The provenance is parsed from text so that a case can choose the exact JSON kind of a number,
  // such as 2 or 2.0.
  auto with_origin = [](const std::string& id, const std::string& origin_text, const std::string& content = "task") {
    auto m = ui(id, "user", content);
    m.session_message = Json::parse(origin_text);
    return m;
  };
  // The same members and values as stored for d1, with the keys in another order. The first case
  // expects this to pass, so key order must not count.
  const std::string same = R"({"ok":true,"path":["a","b"],"hops":2,"messageId":"cm1"})";
  struct Case {
    std::vector<sessions::UiMessage> list;
    std::string error;
  };
  const std::string immutable = "PERMISSION_DENIED: session message provenance is immutable";
  const std::string forged = "PERMISSION_DENIED: cannot forge a session message during transcript rewrite";
  // Leaving the delivered message d1 out is allowed, but keeping it requires equal provenance and
  // content. A float for an integer, a reordered array, an added null member, a trailing space in
  // the content and missing provenance each count as a change. Provenance on a message that was
  // stored without it, or on a new one, is a forgery. In case 7 "plain" comes before the altered
  // d1, so the forgery error is the one reported.
  const std::vector<Case> cases = {
      {{with_origin("d1", same), ui("plain")}, "(no error)"},
      {{ui("plain")}, "(no error)"},
      {{with_origin("d1", R"({"ok":true,"path":["a","b"],"hops":2.0,"messageId":"cm1"})")}, immutable},
      {{with_origin("d1", R"({"ok":true,"path":["b","a"],"hops":2,"messageId":"cm1"})")}, immutable},
      {{with_origin("d1", R"({"ok":true,"path":["a","b"],"hops":2,"messageId":"cm1","x":null})")}, immutable},
      {{with_origin("d1", same, "task ")}, immutable},
      {{ui("d1", "user", "task")}, immutable},
      // The first offending message decides.
      {{with_origin("plain", same), with_origin("d1", same, "other")}, forged},
      {{with_origin("new", same)}, forged},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(error_of([&] { session_collaboration::provenance::validate_replacement(t.dir(), "s1", cases[i].list); }),
              cases[i].error)
        << "case " << i;
  }
  // With no delivered message in the transcript, no message may carry provenance.
  EXPECT_EQ(error_of([&] {
              session_collaboration::provenance::validate_replacement(t.dir(), "s2", {with_origin("d1", same)});
            }),
            forged);
}

TEST_F(HistoryEngine, RevisionIndexesAndActiveFlags) {
  auto& d = db();
  const std::vector<sessions::UiMessage> branch = {ui("u1"), ui("a1", "assistant")};
  // The last argument says whether the new revision becomes the active one. The index goes up by
  // one with each save in the same session and root, whatever that flag is.
  EXPECT_EQ(sessions::save_message_revision(d, "s1", "u1", branch, false).revision_index, 1);
  EXPECT_EQ(sessions::save_message_revision(d, "s1", "u1", branch, true).revision_index, 2);
  EXPECT_EQ(sessions::save_message_revision(d, "s1", "u1", branch, false).revision_index, 3);
  // Another group, and the same root in another session, count on their own.
  EXPECT_EQ(sessions::save_message_revision(d, "s1", "u9", branch, true).revision_index, 1);
  EXPECT_EQ(sessions::save_message_revision(d, "s2", "u1", branch, false).revision_index, 1);
  // Writes each index followed by a space, with a star after the active one, which is why the
  // expected strings end in a space.
  auto flags = [&](const std::string& root) {
    std::string out;
    for (const auto& r : sessions::list_message_revisions(d, "s1", root))
      out += std::to_string(r.revision_index) + (r.is_active ? "*" : "") + " ";
    return out;
  };
  // Saving revision 3 as inactive left the flag on 2. The active save that follows moves it from 2
  // to 4, and the flag of group u9 stays because it belongs to another root.
  EXPECT_EQ(flags("u1"), "1 2* 3 ");
  sessions::save_message_revision(d, "s1", "u1", branch, true);
  EXPECT_EQ(flags("u1"), "1 2 3 4* ");
  EXPECT_EQ(flags("u9"), "1* ");

  // A refresh replaces the payload and count and nothing else.
  const auto before = sessions::list_message_revisions(d, "s1", "u1")[0];
  // Revision 1 was saved with the two messages of `branch`; the refresh passes one, so the count
  // must fall to 1.
  const auto refreshed = sessions::refresh_message_revision(d, "s1", "u1", 1, {ui("u1", "user", "edited")});
  EXPECT_EQ(refreshed.created_at, before.created_at);
  EXPECT_EQ(refreshed.message_count, 1);
  EXPECT_FALSE(refreshed.is_active);
  // The payload is read back from the transcript directory, since the returned summary alone would
  // not prove that the stored messages changed. The result may be empty or hold another type, so
  // both are checked before std::get.
  auto payload = transcripts::read_revision(t.dir(), "s1", "u1", 1);
  ASSERT_TRUE(payload && std::holds_alternative<transcripts::RevisionRecord>(*payload));
  const auto& stored = std::get<transcripts::RevisionRecord>(*payload);
  ASSERT_EQ(stored.messages.size(), 1u);
  EXPECT_EQ(sessions::record_to_ui(stored.messages[0]).content, "edited");
  EXPECT_EQ(stored.created_at, before.created_at);

  // A root id made only of whitespace counts as missing. The later calls each have one wrong
  // argument: group u1 has revisions 1 to 4, so 9 is not found, while revision 1 exists and is
  // refused only for its empty list.
  EXPECT_EQ(error_of([&] { sessions::save_message_revision(d, "s1", " \t", branch, false); }), "rootUserId required");
  EXPECT_EQ(error_of([&] { sessions::save_message_revision(d, "s1", "u1", {}, false); }), "messages required");
  EXPECT_EQ(error_of([&] { sessions::refresh_message_revision(d, "s1", "u1", 9, branch); }), "revision not found");
  EXPECT_EQ(error_of([&] { sessions::refresh_message_revision(d, "s1", "u1", 1, {}); }), "messages required");
}

TEST_F(HistoryEngine, GroupsDroppedByAList) {
  auto& d = db();
  for (const auto& root : {"by-id", "by-user-root", "by-assistant-root", "preserved", "absent"})
    sessions::save_message_revision(d, "s1", root, {ui("x")}, false);
  // Both messages point at a group through revision_root_id, but only the one with the user role
  // holds its group.
  auto user = ui("u", "user");
  user.revision_root_id = "by-user-root";
  auto reply = ui("a", "assistant");
  reply.revision_root_id = "by-assistant-root";
  // "by-id" is held because a message has that id, even an assistant one, "by-user-root" by the
  // user message's root and "preserved" by the last argument. That leaves "absent" and
  // "by-assistant-root", sorted so that the test does not depend on the order returned.
  auto roots = sessions::dropped_revision_roots(d, "s1", {ui("by-id", "assistant"), user, reply}, {"preserved"});
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"absent", "by-assistant-root"}));

  // A group whose user message is not in the live list stores nothing.
  EXPECT_EQ(sessions::archive_live_branch(d, "s1", "absent", {user, reply}), std::nullopt);
  EXPECT_EQ(sessions::list_message_revisions(d, "s1", "absent").size(), 1u);
  // One that is: the branch from it on becomes a new active revision.
  EXPECT_EQ(sessions::archive_live_branch(d, "s1", "by-user-root", {ui("before"), user, reply}), 1u);
  // The revision saved at the start and the archived one make two. The archived branch counts 2
  // messages, the user message and its reply, because "before" stands ahead of the branch's root.
  const auto list = sessions::list_message_revisions(d, "s1", "by-user-root");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1].is_active);
  EXPECT_EQ(list[1].message_count, 2);
}

TEST_F(HistoryEngine, StartUpRebuildsTheIndexOfAnInterruptedRewrite) {
  t.add_turn("t1", "s1", "completed");
  // m1 and m2 belong to turn t1 and m3 to none, so the rebuilt rows show whether a surviving
  // message keeps its turn.
  append(ui("m1"), "s1", "t1");
  append(ui("m2"), "s1", "t1");
  append(ui("m3"));
  // The rewrite replaced the transcript and then stopped before its index transaction.
  db::kv_set(t.conn(), "sessions.transcript_rewrite", "s1", Json::object());
  // The new list drops m1 and m3, gives m2 new content and adds "fresh". Only the transcript is
  // written with it, so until recovery the index still has the three old rows.
  auto [records, texts] = sessions::records_and_texts({ui("m2", "user", "kept"), ui("fresh", "assistant", "new")});
  transcripts::write_transcript_with_compactions(t.dir(), "s1", "2026-01-01T00:00:00.000Z", records, {});
  // A mark for a session that is gone is only cleared.
  db::kv_set(t.conn(), "sessions.transcript_rewrite", "gone", Json::object());

  sessions::recover_interrupted_rewrites(db());
  // m2 moves from seq 1 to 0 and keeps the turn it was appended with; "fresh" has no earlier row
  // and gets no turn. last_seq drops from 3 to 2 with the shorter list.
  EXPECT_EQ(index(), (std::vector<std::string>{"m2|0|t1", "fresh|1|-", "last_seq=2"}));
  EXPECT_EQ(t.conn().query_i64("SELECT COUNT(*) FROM kv WHERE ns = 'sessions.transcript_rewrite'"), 0);
  // The old content of m2 was "c", so a match on "kept" shows that the full-text index was rebuilt
  // from the new transcript too.
  EXPECT_EQ(t.conn().query_i64("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'kept'"), 1);
  auto detail = sessions::get_session_with_options(db(), "s1", {});
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->messages.size(), 2u);
  EXPECT_EQ(detail->summary.message_count, 2);

  // A completed rewrite leaves no mark behind.
  sessions::rewrite_transcript(db(), "s1", {ui("only")}, {});
  EXPECT_EQ(t.conn().query_i64("SELECT COUNT(*) FROM kv WHERE ns = 'sessions.transcript_rewrite'"), 0);
  EXPECT_EQ(index(), (std::vector<std::string>{"only|0|-", "last_seq=1"}));
}

}  // namespace
}  // namespace kivo::testing
