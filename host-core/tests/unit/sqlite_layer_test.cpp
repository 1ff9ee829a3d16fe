// The SQLite layer: nested transactions become savepoints; the statement cache resets.
#include <gtest/gtest.h>

#include <stdexcept>

#include "db/sqlite.hpp"

namespace kivo::db {
namespace {

// Checks transactions, cached statements and single-value queries on in-memory SQLite databases.
// Most checks write through the connection and count the rows left afterwards. Each fixture test
// has its own connection, and so its own empty table t.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    conn.exec_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)");
  }
  int64_t count() {
    auto st = conn.prepare("SELECT COUNT(*) FROM t");
    st.step();
    return st.get_i64(0);
  }
  Connection conn = Connection::open(":memory:");
};

TEST_F(SqliteLayer, InnerScopeRollsBackAloneOuterCommits) {
  {
    Transaction outer(conn);
    conn.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, "a").exec();
    try {
      // The outer transaction is already open, so this scope is a savepoint: the throw undoes "b"
      // and leaves "a" pending.
      in_transaction(conn, [&] {
        conn.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, "b").exec();
        throw std::runtime_error("inner failed");
      });
    } catch (const std::runtime_error&) {
    }
    outer.commit();
  }
  EXPECT_EQ(count(), 1);
  {
    // Never committed, so leaving the block rolls "c" back and the count stays at 1.
    Transaction dropped(conn);
    conn.prepare("INSERT INTO t (v) VALUES (?1)").bind(1, "c").exec();
  }
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(conn.in_transaction());
}

TEST_F(SqliteLayer, BoundValuesAndCachedStatements) {
  const std::string tricky = "x'); DROP TABLE t; --";
  // The same SQL text comes from the cache three times, so each use must find the statement reset
  // and ready to bind.
  for (int i = 0; i < 3; ++i) {
    auto st = conn.cached("INSERT INTO t (v) VALUES (?1)");
    st->bind(1, tricky).exec();
  }
  EXPECT_EQ(count(), 3);
  auto q = conn.cached("SELECT v FROM t WHERE id = ?1");
  // The three inserts took ids 1 to 3, so 2 picks the middle row.
  q->bind(1, int64_t{2});
  ASSERT_TRUE(q->step());
  EXPECT_EQ(q->get_text(0), tricky);
  EXPECT_THROW(conn.prepare("INSERT INTO t (v) VALUES (NULL)").exec(), Error);
  try {
    conn.prepare("SELECT * FROM missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "no such table: missing");
  }
}

TEST(SqliteConnection, AMovedConnectionPreparesItsCachedStatementsAgain) {
  auto conn = Connection::open(":memory:");
  conn.exec_batch("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7);");
  EXPECT_EQ(conn.query_i64("SELECT v FROM t"), 7);
  // Puts this statement in the cache before the move, so the new connection is asked for the same
  // text.
  conn.cached("SELECT v FROM t")->step();
  Connection moved(std::move(conn));
  auto st = moved.cached("SELECT v FROM t");
  ASSERT_TRUE(st->step());
  EXPECT_EQ(st->get_i64(0), 7);
  // A NULL value and a missing row both read as nullopt.
  EXPECT_EQ(moved.query_i64("SELECT NULL"), std::nullopt);
  EXPECT_EQ(moved.query_i64("SELECT v FROM t WHERE v = 0"), std::nullopt);
}

}  // namespace
}  // namespace kivo::db
