// Marking the review block of a tool message, on a real database and real transcripts: the
// match rules, the rewrite of the whole history, and the cases that must write nothing.
#include "sessions/review_state.hpp"

#include <gtest/gtest.h>

#include "ui_messages.hpp"

#include <fstream>
#include <sstream>

#include "db_fixture.hpp"
#include "sessions/append.hpp"
#include "sessions/read.hpp"
#include "sessions/records.hpp"

namespace kivo::testing {
namespace {

sessions::UiMessage message(const std::string& id, const std::string& role, const std::string& content = "text") {
  return ui_message(id, role, content);
}

sessions::UiMessage tool(const std::string& id, Json result) {
  auto m = message(id, "tool", "");
  m.tool_name = "Edit";
  m.tool_call_id = "call-" + id;
  m.tool_args = Json{{"path", "a.txt"}};
  m.tool_result = std::move(result);
  return m;
}

Json review(const Json& snapshot_id, const Json& extra = Json::object()) {
  Json block = extra;
  block["snapshotId"] = snapshot_id;
  return Json{{"ok", true}, {"details", {{"review", block}, {"lines", 3}}}};
}

class ReviewState : public ::testing::Test {
 protected:
  void SetUp() override {
    sid = sessions::create_session_with_options(t.conn(), {}).id;
    t.add_turn("turn-1", sid, "running");
    append(message("u1", "user", "please edit"), "turn-1");
    append(message("a1", "assistant", "editing"), "turn-1");
    append(tool("t1", review("snap-1", {{"state", "applied"}, {"files", {"a.txt"}}})), "turn-1");
    append(tool("t2", review("snap-2")), std::nullopt);
    append(tool("t3", review(7)), std::nullopt);
    append(tool("t4", Json{{"details", "not an object"}}), std::nullopt);
    append(message("u2", "user", "thanks"), std::nullopt);
    transcripts::CompactionRecord c;
    c.id = "c1";
    c.summary = "so far";
    c.through_message_id = "a1";
    c.first_kept_message_id = "u1";
    c.tokens_before = 10;
    c.created_at = "2026-01-01T00:00:00.000Z";
    sessions::append_compaction(t.database(), sid, c);
  }
  void append(const sessions::UiMessage& m, std::optional<std::string> turn) {
    sessions::append_message(t.database(), sid, m, std::move(turn));
  }
  std::string transcript() {
    std::ifstream in(t.dir() / "sessions" / (sid + ".jsonl"), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  sessions::SessionDetail read() { return *sessions::get_session_with_options(t.database(), sid, {}); }
  // "id|seq|turn" of every index row in seq order.
  std::vector<std::string> index_rows() {
    std::vector<std::string> out;
    auto st = t.conn().prepare("SELECT id, seq, turn_id FROM messages WHERE session_id = ?1 ORDER BY seq");
    st.bind(1, sid);
    while (st.step())
      out.push_back(st.get_text(0) + "|" + std::to_string(st.get_i64(1)) + "|" + st.get_opt_text(2).value_or("-"));
    return out;
  }

  TempDatabase t;
  std::string sid;
};

TEST_F(ReviewState, MarksTheMatchingToolMessageAndRewritesTheHistory) {
  const auto before = read();
  const auto rows_before = index_rows();

  ASSERT_TRUE(sessions::update_tool_review_state(t.database(), sid, "t1", "snap-1", "rolledBack"));
  auto after = read();
  ASSERT_EQ(after.messages.size(), before.messages.size());
  // The old state is replaced; the other keys of the block and of the result stay.
  EXPECT_EQ(*after.messages[2].tool_result, review("snap-1", {{"state", "rolledBack"}, {"files", {"a.txt"}}}));
  for (size_t i = 0; i < after.messages.size(); ++i) {
    if (i != 2) {
      EXPECT_EQ(after.messages[i], before.messages[i]) << i;
    }
  }
  // One row per message in transcript order, turns kept; the compaction still fits.
  EXPECT_EQ(index_rows(), rows_before);
  EXPECT_EQ(index_rows().front(), "u1|0|turn-1");
  EXPECT_EQ(after.summary.message_count, 7);
  ASSERT_EQ(after.compactions.size(), 1u);
  EXPECT_EQ(after.compactions[0].id, "c1");

  // A block without a state gets one.
  ASSERT_TRUE(sessions::update_tool_review_state(t.database(), sid, "t2", "snap-2", "rolledBack"));
  EXPECT_EQ(*read().messages[3].tool_result, review("snap-2", {{"state", "rolledBack"}}));
}

TEST_F(ReviewState, WritesNothingWithoutAMatch) {
  const std::string before = transcript();
  struct Case {
    std::string session, message, snapshot;
  };
  const std::vector<Case> cases = {
      {sid, "u1", "snap-1"},       // a user message
      {sid, "a1", "snap-1"},       // an assistant message
      {sid, "t1", "snap-2"},       // another snapshot
      {sid, "t3", "7"},            // a snapshot id that is not a string
      {sid, "t4", "snap-1"},       // details that are not an object
      {sid, "T1", "snap-1"},       // ids compare exactly
      {sid, "missing", "snap-1"},  // no such message
      {"no-such-session", "t1", "snap-1"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(sessions::update_tool_review_state(t.database(), c.session, c.message, c.snapshot, "rolledBack"))
        << c.message << " " << c.snapshot;
  }
  EXPECT_EQ(transcript(), before);
}

}  // namespace
}  // namespace kivo::testing
