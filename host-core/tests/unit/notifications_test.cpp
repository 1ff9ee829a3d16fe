// Turn notifications on a real SQLite file: one per finished turn, the newest 200 kept, list
// limits and the read markers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "notifications.hpp"
#include "services_db_fixture.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"

namespace kivo::testing {
namespace {

using Notifications = ServicesDb;

class NotificationsWithRows : public ServicesDb {
 protected:
  // Notification rows written directly, with chosen times and ids.
  void add_row(const std::string& id, int64_t created_at, std::optional<int64_t> read_at = std::nullopt) {
    const std::string turn = "turn-" + id;
    add_turn(turn, "s1");
    conn.prepare(
            "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, error_code, created_at, read_at)"
            " VALUES (?1, 'task.completed', 's1', 'Title', ?2, NULL, ?3, ?4)")
        .bind_all(id, turn, created_at, read_at)
        .exec();
  }
  void SetUp() override { add_session("s1", "Title"); }
};

TEST_F(Notifications, OnlyCompletedAndFailedTurnsWriteOneNotificationEach) {
  add_session("s1", "Fix the build");
  struct Case {
    const char* turn;
    const char* status;
    std::optional<std::string> error_code;
    std::optional<std::string> kind;  // nullopt: nothing written
  };
  const Case cases[] = {
      {"t-done", "completed", std::nullopt, "task.completed"},
      {"t-fail", "error", "PROVIDER_TIMEOUT", "task.failed"},
      {"t-abort", "aborted", std::nullopt, std::nullopt},
      {"t-running", "running", std::nullopt, std::nullopt},
      {"t-unknown", "completed", std::nullopt, std::nullopt},  // no such turn row
  };
  for (const auto& c : cases) {
    if (std::string_view(c.turn) != "t-unknown") add_turn(c.turn, "s1", c.status);
  }
  const int64_t before = time::now_ms();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.turn);
    auto n = notifications::insert_for_terminal_turn(conn, c.turn, c.status, c.error_code);
    ASSERT_EQ(n.has_value(), c.kind.has_value());
    if (!n) continue;
    EXPECT_EQ(n->kind, *c.kind);
    EXPECT_TRUE(uuid::is_uuid(n->id));
    EXPECT_EQ(n->session_id, "s1");
    EXPECT_EQ(n->session_title, "Fix the build");
    EXPECT_EQ(n->turn_id, c.turn);
    EXPECT_EQ(n->error_code, c.error_code);
    EXPECT_GE(n->created_at, before);
    EXPECT_FALSE(n->read_at);
    // Ending the same turn again writes nothing.
    EXPECT_FALSE(notifications::insert_for_terminal_turn(conn, c.turn, c.status, c.error_code));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 2);

  auto page = notifications::list(conn, false, 200);
  ASSERT_EQ(page.notifications.size(), 2u);
  for (const auto& n : page.notifications) {
    const Json j = n.to_json();
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["readAt"], nullptr);
    EXPECT_EQ(j["createdAt"], time::ms_to_ts(n.created_at));
    EXPECT_EQ(j["errorCode"], n.turn_id == "t-fail" ? Json("PROVIDER_TIMEOUT") : Json(nullptr));
    EXPECT_EQ(j["kind"], n.turn_id == "t-fail" ? "task.failed" : "task.completed");
  }
}

TEST_F(Notifications, TitleIsKeptThroughRenamesAndRowsGoWithTheirSession) {
  add_session("s1", "Old title");
  add_turn("t1", "s1");
  ASSERT_TRUE(notifications::insert_for_terminal_turn(conn, "t1", "completed", std::nullopt));
  rename_session("s1", "New title");
  auto page = notifications::list(conn, false, 10);
  ASSERT_EQ(page.notifications.size(), 1u);
  EXPECT_EQ(page.notifications[0].session_title, "Old title");
  delete_session("s1");
  EXPECT_TRUE(notifications::list(conn, false, 10).notifications.empty());
}

TEST_F(NotificationsWithRows, AnInsertKeepsTheNewest200ByTimeThenId) {
  // 200 rows: two share the oldest time, so the id decides which of them goes.
  add_row("old-a", 1000);
  add_row("old-b", 1000);
  for (int i = 0; i < 198; ++i) add_row(fmt::format("row-{:03}", i), 2000 + i);
  add_turn("t-new", "s1");
  auto n = notifications::insert_for_terminal_turn(conn, "t-new", "completed", std::nullopt);
  ASSERT_TRUE(n);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE id = 'old-a'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE id = 'old-b'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE turn_id = 't-new'"), 1);
}

TEST_F(NotificationsWithRows, ListClampsItsLimitAndCountsEveryUnreadRow) {
  for (int i = 0; i < 250; ++i) add_row(fmt::format("n-{:03}", i), 10'000 + i, i % 2 == 0 ? std::optional<int64_t>(1) : std::nullopt);
  add_row("tie-a", 20'000);
  add_row("tie-b", 20'000);
  struct Case {
    int64_t limit;
    size_t expected;
  };
  for (auto c : {Case{0, 1}, Case{-5, 1}, Case{1, 1}, Case{3, 3}, Case{200, 200}, Case{1000, 200}}) {
    SCOPED_TRACE(c.limit);
    auto page = notifications::list(conn, false, c.limit);
    EXPECT_EQ(page.notifications.size(), c.expected);
    EXPECT_EQ(page.unread_count, 127);  // 125 odd rows and the two ties
  }
  // Newest first; equal times by id, descending.
  auto page = notifications::list(conn, false, 4);
  ASSERT_EQ(page.notifications.size(), 4u);
  EXPECT_EQ(page.notifications[0].id, "tie-b");
  EXPECT_EQ(page.notifications[1].id, "tie-a");
  EXPECT_EQ(page.notifications[2].id, "n-249");
  EXPECT_EQ(page.notifications[3].id, "n-248");

  auto unread = notifications::list(conn, true, 1000);
  EXPECT_EQ(unread.notifications.size(), 127u);
  for (const auto& n : unread.notifications) EXPECT_FALSE(n.read_at) << n.id;
  EXPECT_EQ(notifications::list(conn, true, 5).unread_count, 127);
}

TEST_F(NotificationsWithRows, ReadMarkersAndClear) {
  add_row("a", 100);
  add_row("b", 200);
  add_row("c", 300);
  ASSERT_TRUE(notifications::mark_read(conn, "a"));
  auto first = notifications::list(conn, false, 10).notifications.back();
  ASSERT_EQ(first.id, "a");
  ASSERT_TRUE(first.read_at);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(notifications::mark_read(conn, "a"));  // already read: still true, first time kept
  EXPECT_EQ(notifications::list(conn, false, 10).notifications.back().read_at, first.read_at);
  EXPECT_EQ(first.to_json()["readAt"], time::ms_to_ts(*first.read_at));
  EXPECT_FALSE(notifications::mark_read(conn, "missing"));
  EXPECT_EQ(notifications::list(conn, false, 10).unread_count, 2);

  notifications::mark_all_read(conn);
  auto page = notifications::list(conn, false, 10);
  EXPECT_EQ(page.unread_count, 0);
  for (const auto& n : page.notifications) EXPECT_TRUE(n.read_at) << n.id;
  EXPECT_EQ(page.notifications.back().read_at, first.read_at);

  notifications::clear(conn);
  page = notifications::list(conn, false, 10);
  EXPECT_TRUE(page.notifications.empty());
  EXPECT_EQ(page.unread_count, 0);
}

TEST_F(Notifications, InsertRollsBackWithTheCallersTransaction) {
  add_session("s1", "T");
  add_turn("t1", "s1");
  {
    db::Transaction tx(conn);
    ASSERT_TRUE(notifications::insert_for_terminal_turn(conn, "t1", "completed", std::nullopt));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications"), 0);
}

}  // namespace
}  // namespace kivo::testing
