// Artifacts on a real SQLite file: one row per session and path, newest first, live titles.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "artifacts.hpp"
#include "services_db_fixture.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

// Two sessions exist before each test, so artifacts can be recorded under either. Tests write
// through artifacts::record_on and check through artifacts::list or plain SQL on the same
// connection.
class Artifacts : public ServicesDb {
 protected:
  void SetUp() override {
    add_session("s1", "First");
    add_session("s2", "Second");
  }
  // Replaces the time that recording stamped, so order checks do not hang on the clock: records
  // made in quick succession could share a millisecond.
  void set_time(const std::string& session, const std::string& path, int64_t ms) {
    conn.prepare("UPDATE artifacts SET updated_at = ?1 WHERE session_id = ?2 AND path = ?3")
        .bind_all(ms, session, path)
        .exec();
  }
  // A missing row fails the test, which keeps it apart from a row whose turn is NULL, given as
  // nullopt.
  std::optional<std::string> turn_of(const std::string& session, const std::string& path) {
    auto st = conn.prepare("SELECT turn_id FROM artifacts WHERE session_id = ?1 AND path = ?2");
    st.bind_all(session, path);
    EXPECT_TRUE(st.step());
    return st.get_opt_text(0);
  }
};

TEST_F(Artifacts, ARepeatedRecordUpdatesTheOneRowAndKeepsAKnownTurn) {
  artifacts::record_on(conn, "s1", "src/a.rs", "write", std::string("turn-1"));
  // Set far in the past, so the later check for a time above 1000 proves that the second record
  // stamped a new one, without sleeping.
  set_time("s1", "src/a.rs", 1000);
  // Recording without a turn changes the op but must leave "turn-1" in place; only a given turn
  // replaces it, as "turn-2" does below.
  artifacts::record_on(conn, "s1", "src/a.rs", "edit", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 1);
  EXPECT_EQ(turn_of("s1", "src/a.rs"), "turn-1");
  auto listed = artifacts::list(conn, std::string("s1"), 10);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].op, "edit");
  EXPECT_GT(listed[0].updated_at, 1000);

  artifacts::record_on(conn, "s1", "src/a.rs", "write", std::string("turn-2"));
  EXPECT_EQ(turn_of("s1", "src/a.rs"), "turn-2");

  // The same path in another session is its own artifact; the path is stored as given.
  artifacts::record_on(conn, "s2", "src/a.rs", "write", std::nullopt);
  // The leading "./" is not normalised away, so this makes a second row for s2: one from s1 plus
  // two from s2 gives 3.
  artifacts::record_on(conn, "s2", "./src/a.rs", "write", std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 3);
  EXPECT_EQ(turn_of("s2", "src/a.rs"), std::nullopt);
}

TEST_F(Artifacts, ListIsNewestFirstWithLiveTitles) {
  artifacts::record_on(conn, "s1", "a.txt", "write", std::nullopt);
  artifacts::record_on(conn, "s2", "b.txt", "edit", std::nullopt);
  artifacts::record_on(conn, "s1", "c.txt", "edit", std::nullopt);
  // The first one recorded gets the latest time, so a list that took the last insert as newest
  // would start with c.txt and fail.
  set_time("s1", "a.txt", 3000);
  set_time("s2", "b.txt", 2000);
  set_time("s1", "c.txt", 1000);

  auto all = artifacts::list(conn, std::nullopt, 200);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].path, "a.txt");
  EXPECT_EQ(all[1].path, "b.txt");
  EXPECT_EQ(all[1].session_title, "Second");
  EXPECT_EQ(all[2].path, "c.txt");
  EXPECT_EQ(all[0].to_json(), (Json{{"sessionId", "s1"},
                                    {"sessionTitle", "First"},
                                    {"path", "a.txt"},
                                    {"op", "write"},
                                    {"updatedAt", "1970-01-01T00:00:03.000Z"}}));
  // The text starts with "op", the alphabetically first of the five keys, although the literal
  // above begins with sessionId.
  EXPECT_EQ(json::dump(all[0].to_json()).substr(0, 6), R"({"op":)");

  auto one = artifacts::list(conn, std::string("s1"), 200);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].path, "a.txt");
  EXPECT_EQ(one[1].path, "c.txt");
  EXPECT_TRUE(artifacts::list(conn, std::string("nobody"), 200).empty());

  // The title must come from the session as it is at listing time, not from a copy made when the
  // artifact was recorded.
  rename_session("s1", "Renamed");
  EXPECT_EQ(artifacts::list(conn, std::string("s1"), 1)[0].session_title, "Renamed");

  // A session only marked deleted still lists; removing its row removes its artifacts.
  conn.prepare("UPDATE sessions SET deleted_at = 1 WHERE id = 's1'").exec();
  EXPECT_EQ(artifacts::list(conn, std::nullopt, 200).size(), 3u);
  // Both s1 rows, a.txt and c.txt, go with their session, leaving b.txt of s2.
  delete_session("s1");
  auto left = artifacts::list(conn, std::nullopt, 200);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].session_id, "s2");
}

TEST_F(Artifacts, ListClampsItsLimitTo1Through500) {
  {
    // One transaction spares a commit for each insert; 510 rows exceed the cap of 500, so the
    // clamp shows in the counts.
    db::Transaction tx(conn);
    for (int i = 0; i < 510; ++i) artifacts::record_on(conn, "s1", fmt::format("f{}.txt", i), "write", std::nullopt);
    tx.commit();
  }
  struct Case {
    int64_t limit;
    size_t expected;
  };
  // SQLite reads a negative LIMIT as no limit, so an unclamped -3 would return all 510 rows
  // instead of 1. Every row belongs to s1, so the lists with and without a session must have equal
  // sizes.
  for (auto c : {Case{0, 1}, Case{-3, 1}, Case{7, 7}, Case{500, 500}, Case{10'000, 500}}) {
    EXPECT_EQ(artifacts::list(conn, std::nullopt, c.limit).size(), c.expected) << c.limit;
    EXPECT_EQ(artifacts::list(conn, std::string("s1"), c.limit).size(), c.expected) << c.limit;
  }
}

}  // namespace
}  // namespace kivo::testing
