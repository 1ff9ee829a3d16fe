// Project memory: plain text and entries, normalisation, rendering, the size limit and what a
// stored document reads back as.
#include <gtest/gtest.h>

#include "error_text.hpp"
#include "db/kv.hpp"
#include "db/project_memory.hpp"
#include "projects_fixture.hpp"
#include "error_text.hpp"

namespace kivo::testing {
namespace {

using db::ProjectMemoryEntryRecord;

// Titles and content are trimmed before the blank check, so "b", whose content is three spaces, is
// dropped. Both entries with id "c" stay: ids are not made unique.
TEST(ProjectMemoryEntries, NormalizeTrimsDropsBlankContentAndKeepsOrder) {
  Json input = Json::parse(R"([
    {"id": "  a  ", "title": "  Title  ", "content": "  body  ", "extra": 1},
    {"id": "b", "title": "t", "content": "   "},
    {"id": "c", "title": 5, "content": "untitled"},
    {"id": "c", "content": "same id again"}
  ])");
  // Four elements go in and three come out, in input order.
  auto entries = db::normalize_project_memory_entries(input);
  ASSERT_EQ(entries.size(), 3u);
  // The whole object is compared, so the unknown key "extra" must be gone as well as the outer
  // spaces.
  EXPECT_EQ(entries[0].to_json(), (Json{{"id", "a"}, {"title", "Title"}, {"content", "body"}}));
  // A title of the wrong type becomes an empty title instead of an error, unlike an id of the
  // wrong type.
  EXPECT_EQ(entries[1].to_json(), (Json{{"id", "c"}, {"title", ""}, {"content", "untitled"}}));
  EXPECT_EQ(entries[2].id, "c");
  // A heading appears only where the title is not empty, one blank line separates the parts, and
  // ids are not rendered.
  EXPECT_EQ(db::render_project_memory_entries(entries), "## Title\n\nbody\n\nuntitled\n\nsame id again");
  EXPECT_EQ(db::render_project_memory_entries({}), "");
}

// The id is checked before an entry can be dropped for blank content, so the last case fails
// although its second element would otherwise just disappear.
TEST(ProjectMemoryEntries, NormalizeRefusals) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(null)", "project memory entries must be an array"},
      {R"({"id": "a"})", "project memory entries must be an array"},
      {R"([{"content": "no id"}])", "project memory entry id required"},
      {R"(["bare string"])", "project memory entry id required"},
      {R"([{"id": "  ", "content": "x"}])", "project memory entry id required"},
      {R"([{"id": 7, "content": "x"}])", "project memory entry id required"},
      // A later bad element fails the call even after good ones, blank content or not.
      {R"([{"id": "ok", "content": "x"}, {"content": "   "}])", "project memory entry id required"},
  };
  for (const auto& [text, message] : cases) {
    // The input is printed on a mismatch, because several cases share the same message.
    EXPECT_EQ(error_of([&] { db::normalize_project_memory_entries(Json::parse(text)); }), message) << text;
  }
}

// Reading back is stricter than normalising: a numeric or missing title, which normalising turns
// into "", here makes the whole list unreadable.
TEST(ProjectMemoryEntries, StoredEntriesReadBackOnlyWhenEveryElementIsWellFormed) {
  auto ok = db::parse_project_memory_entries(Json::parse(R"([{"id":"a","title":"","content":"x"}])"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
  EXPECT_FALSE(db::parse_project_memory_entries(Json::parse(R"([{"id":"a","title":3,"content":"x"}])")));
  EXPECT_FALSE(db::parse_project_memory_entries(Json::parse(R"([{"id":"a","content":"x"}])")));
  EXPECT_FALSE(db::parse_project_memory_entries(Json::parse(R"("text")")));
  // A record tolerates fields of the wrong type one by one: text that is a number reads as "", and
  // the fractional time 1.5 reads as 0, not 1.
  auto record = db::memory_record_from_value(Json::parse(R"({"content":7,"updatedAt":1.5})"));
  EXPECT_EQ(record.to_json(), (Json{{"content", ""}, {"updatedAt", 0}}));
}

TEST_F(ProjectsDb, MemoryOfAFolderWithoutOneIsEmptyAndCreatesNothing) {
  auto m = db::get_project_memory(conn(), folder("app"));
  EXPECT_EQ(m.to_json(), (Json{{"content", ""}, {"updatedAt", 0}}));
  // Reading must not register the folder: neither a project row nor a stored document may appear.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv"), 0);
  EXPECT_EQ(error_of([&] { db::get_project_memory(conn(), "  "); }), "project path must not be blank");
  EXPECT_EQ(error_of([&] { db::set_project_memory(conn(), "", "x"); }), "project path must not be blank");
  EXPECT_EQ(error_of([&] { db::set_project_memory_entries(conn(), " ", Json::array()); }),
            "project path must not be blank");
  EXPECT_EQ(error_of([&] { db::delete_project_memory(conn(), "\t"); }), "project path must not be blank");
}

TEST_F(ProjectsDb, MemoryTextLimitIs32768Bytes) {
  const std::string dir = folder("app");
  // Each write uses its own letter, so the final read shows which one survived. The limit is
  // inclusive: 32768 bytes pass and 32769 do not.
  auto stored = db::set_project_memory(conn(), dir, std::string(32768, 'a'));
  EXPECT_EQ(stored.content.size(), 32768u);
  EXPECT_EQ(error_of([&] { db::set_project_memory(conn(), dir, std::string(32769, 'b')); }),
            "project memory exceeds 32768 bytes");
  // The rendered text counts: a title pushes an entry of 32768 bytes over.
  Json at_limit = Json::array({{{"id", "a"}, {"content", std::string(32768, 'c')}}});
  // Without a title there is no heading, so the rendered text is exactly the 32768 bytes of
  // content.
  EXPECT_EQ(db::set_project_memory_entries(conn(), dir, at_limit).content.size(), 32768u);
  Json over = Json::array({{{"id", "a"}, {"title", "t"}, {"content", std::string(32768, 'd')}}});
  // The heading "## t" and its two newlines add 6 bytes, which makes 32774.
  EXPECT_EQ(error_of([&] { db::set_project_memory_entries(conn(), dir, over); }), "project memory exceeds 32768 bytes");
  // A refused set leaves what was stored.
  EXPECT_EQ(db::get_project_memory(conn(), dir).content, std::string(32768, 'c'));
}

TEST_F(ProjectsDb, EntriesAndTextReplaceEachOther) {
  const std::string dir = folder("app");
  Json entries = Json::parse(R"([{"id":" n1 ","title":" Notes ","content":" first "},{"id":"n2","content":"   "}])");
  // The write uses a trailing slash and the reads below do not; both must reach the same document.
  auto set = db::set_project_memory_entries(conn(), dir + "/", entries);
  EXPECT_EQ(set.content, "## Notes\n\nfirst");
  ASSERT_TRUE(set.entries);
  ASSERT_EQ(set.entries->size(), 1u);
  EXPECT_EQ((*set.entries)[0].id, "n1");

  auto got = db::get_project_memory(conn(), dir);
  EXPECT_EQ(got.to_json(), set.to_json());
  // The stored key is the path without the slash, and the document carries a format tag that the
  // record itself does not show.
  auto raw = db::kv_get(conn(), db::kProjectMemoryNamespace, dir);
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)["format"], "entries-v1");

  // Plain text drops the entries.
  db::set_project_memory(conn(), dir, "just text");
  got = db::get_project_memory(conn(), dir);
  EXPECT_EQ(got.content, "just text");
  // Absent entries mean plain text; this differs from the present but empty list checked further
  // down.
  EXPECT_FALSE(got.entries);

  // An empty list is kept as a present, empty list.
  db::set_project_memory_entries(conn(), dir, Json::array());
  got = db::get_project_memory(conn(), dir);
  EXPECT_EQ(got.content, "");
  ASSERT_TRUE(got.entries);
  EXPECT_TRUE(got.entries->empty());

  // The second call finds nothing to delete and must still succeed. A time of 0 is what a folder
  // without memory reports.
  db::delete_project_memory(conn(), dir);
  db::delete_project_memory(conn(), dir);
  EXPECT_EQ(db::get_project_memory(conn(), dir).updated_at, 0);
}

TEST_F(ProjectsDb, DamagedStoredEntriesLeaveTheText) {
  const std::string dir = folder("app");
  // This writes through the key-value layer, since the setter would have turned the numeric title
  // into "" and never stored it.
  db::kv_set(conn(), db::kProjectMemoryNamespace, dir,
             Json::parse(R"({"content":"kept","entries":[{"id":"a","title":1,"content":"x"}],"updatedAt":9})"));
  auto got = db::get_project_memory(conn(), dir);
  // One bad entry discards the list, while the text and the time 9 survive.
  EXPECT_EQ(got.to_json(), (Json{{"content", "kept"}, {"updatedAt", 9}}));
}

TEST_F(ProjectsDb, SettingMemoryRegistersTheFolderWithoutTouchingIt) {
  const std::string dir = folder("app");
  db::set_project_memory(conn(), dir, "hello");
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  // The value 3 stands out from a real clock time, so a later set that touched the row would show.
  exec("UPDATE projects SET last_opened_at = 3");
  db::set_project_memory_entries(conn(), dir, Json::array());
  EXPECT_EQ(count("SELECT last_opened_at FROM projects"), 3);
}

}  // namespace
}  // namespace kivo::testing
