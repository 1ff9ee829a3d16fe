// The key-value store and the app settings filter, on a real database file.
#include <gtest/gtest.h>

#include <thread>

#include "db/kv.hpp"
#include "db/settings.hpp"
#include "db_fixture.hpp"

namespace kivo::testing {
namespace {

// Runs the kv functions and the settings functions above them, each test on its own TempDatabase.
// Values go in through kv_set or set_setting and come back two ways: through the matching getter,
// and through raw_row, which selects the stored text and time directly. Comparing the two shows
// what was stored as against what a getter makes of it. Rows that the setters would not produce
// are written with plain SQL.
struct KvRow {
  std::string text;
  int64_t updated_at;
};

std::optional<KvRow> raw_row(db::Connection& conn, const std::string& ns, const std::string& key) {
  auto st = conn.prepare("SELECT value_json, updated_at FROM kv WHERE ns = ?1 AND key = ?2");
  st.bind_all(ns, key);
  if (!st.step()) return std::nullopt;
  return KvRow{st.get_text(0), st.get_i64(1)};
}

// Counts over all namespaces. COUNT(*) yields one row even for an empty table, so there is a row
// to read after the step.
int64_t row_count(db::Connection& conn) {
  auto st = conn.prepare("SELECT COUNT(*) FROM kv");
  st.step();
  return st.get_i64(0);
}

TEST(KvStore, WriteReplaceReadAndDelete) {
  TempDatabase t;
  auto& c = t.conn();
  EXPECT_EQ(db::kv_get(c, "app", "currentProjectId"), std::nullopt);
  db::kv_set(c, "app", "currentProjectId", Json(7));
  auto first = raw_row(c, "app", "currentProjectId");
  // The check below wants a strictly later updated_at; without the pause both writes could fall on
  // the same clock reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  db::kv_set(c, "app", "currentProjectId", Json(8));
  EXPECT_EQ(db::kv_get(c, "app", "currentProjectId"), Json(8));
  // Still one row: the second write replaced the first instead of adding to it.
  EXPECT_EQ(row_count(c), 1);
  EXPECT_GT(raw_row(c, "app", "currentProjectId")->updated_at, first->updated_at);

  // The same key under another namespace is another row.
  db::kv_set(c, "projectMemory", "currentProjectId", Json("other"));
  // A delete must match namespace as well as key, so the row under projectMemory has to survive
  // this.
  db::kv_delete(c, "app", "currentProjectId");
  EXPECT_EQ(db::kv_get(c, "app", "currentProjectId"), std::nullopt);
  EXPECT_EQ(db::kv_get(c, "projectMemory", "currentProjectId"), Json("other"));
  // Deleting what is not there is no error.
  db::kv_delete(c, "app", "currentProjectId");
  EXPECT_EQ(row_count(c), 1);
}

TEST(KvStore, StoresCompactTextWithKeysInByteOrder) {
  TempDatabase t;
  Json value = Json::object();
  value["zeta"] = Json{{"y", 1}, {"b", Json::array({3, 2, 1})}};
  value["Alpha"] = "Ä x";
  value["alpha"] = nullptr;
  db::kv_set(t.conn(), "projectGroups", "g1", value);
  // Byte order puts "Alpha" (0x41) before "alpha" (0x61) and applies inside nested objects too,
  // while the array keeps its order 3, 2, 1. The null member is stored, not dropped, and "Ä" stays
  // unescaped.
  EXPECT_EQ(raw_row(t.conn(), "projectGroups", "g1")->text,
            R"({"Alpha":"Ä x","alpha":null,"zeta":{"b":[3,2,1],"y":1}})");
  EXPECT_EQ(db::kv_get(t.conn(), "projectGroups", "g1"), value);
}

TEST(KvStore, ABrokenRowFailsOnlyItsOwnReadUntilRewritten) {
  TempDatabase t;
  auto& c = t.conn();
  db::kv_set(c, "app", "providers.order", Json::array({"a"}));
  // kv_set takes a Json value, so text that does not parse has to come in by SQL.
  c.prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', ?1, 0)").bind(1, "{").exec();
  c.prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'x', ?1, 0)").bind(1, " 1 2").exec();
  c.prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'y', ?1, 0)").bind(1, " [1] \n").exec();
  EXPECT_THROW(db::kv_get(c, "app", "app"), Error);
  EXPECT_THROW(db::get_setting(c, "app"), Error);
  EXPECT_THROW(db::kv_get(c, "app", "x"), Error);  // text after the value
  EXPECT_EQ(db::kv_get(c, "app", "y"), Json::array({1}));  // white space around it is fine
  // The failed reads neither repaired nor removed the row.
  EXPECT_EQ(raw_row(c, "app", "app")->text, "{");
  EXPECT_EQ(db::kv_get(c, "app", "providers.order"), Json::array({"a"}));
  // Writing does not depend on the old value being readable, so an overwrite is enough to recover
  // the key.
  db::kv_set(c, "app", "app", Json::object());
  EXPECT_EQ(db::kv_get(c, "app", "app"), Json::object());
}

TEST(AppSettingsStore, RetiredMemberNeverEntersOrLeaves) {
  TempDatabase t;
  auto& c = t.conn();
  db::set_setting(c, "app", Json{{"planApprovalPermissionMode", "auto"}, {"theme", "light"}});
  // The member is dropped before storing, so the raw text lacks it as well; a filter on reading
  // alone would fail here.
  EXPECT_EQ(raw_row(c, "app", "app")->text, R"({"theme":"light"})");

  // Written by other means: hidden on read, the row itself stays as it was.
  const std::string legacy = R"({"planApprovalPermissionMode":"ask","theme":"dark"})";
  // Going round set_setting leaves the retired member in the row, so only the filter on reading
  // can hide it.
  c.prepare("UPDATE kv SET value_json = ?1 WHERE ns = 'app' AND key = 'app'").bind(1, legacy).exec();
  EXPECT_EQ(db::get_setting(c, "app"), (Json{{"theme", "dark"}}));
  EXPECT_EQ(raw_row(c, "app", "app")->text, legacy);

  // Only the settings object is filtered, and only when it is an object.
  db::set_setting(c, "app", Json("planApprovalPermissionMode"));
  EXPECT_EQ(db::get_setting(c, "app"), Json("planApprovalPermissionMode"));
  db::set_setting(c, "other", Json{{"planApprovalPermissionMode", 1}});
  EXPECT_EQ(db::get_setting(c, "other"), (Json{{"planApprovalPermissionMode", 1}}));
  EXPECT_EQ(db::get_setting(c, "missing"), std::nullopt);
}

}  // namespace
}  // namespace kivo::testing
