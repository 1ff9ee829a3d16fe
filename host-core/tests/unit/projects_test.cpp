// Project paths and rows: normalisation, canonical paths through links, upsert, list order,
// deletion.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "db/projects.hpp"
#include "projects_fixture.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using db::canonical_project_path;
using db::normalize_project_path;
using db::project_display_name;

// Blank input gives no value, not an empty string, so callers can tell a missing path from a real
// one.
TEST(ProjectPaths, NormalizeTable) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // Backslashes become slashes and trailing ones go, except where the slash is the root itself, as
  // in "/" and "C:/". For example \\?\C:\x reads as //?/C:/x and then loses its prefix to give
  // C:/x. The prefix goes only before a character, a colon and a slash, so the UNC form and
  // "//?/C:" keep it.
  const Case cases[] = {
      {"  /a/b/  ", "/a/b"},
      {"/", "/"},
      {"//", "/"},
      {"a//", "a"},
      {"C:\\work\\", "C:/work"},
      {"C:/", "C:/"},
      {"\\\\?\\C:\\x", "C:/x"},
      {"\\\\?\\UNC\\srv\\x", "//?/UNC/srv/x"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      // Unicode white space counts as blank, and is trimmed.
      {"\u3000/a\u00A0", "/a"},
      {"\u2003", std::nullopt},
      // Any character may stand where the drive letter stands; shorter forms stay.
      {"//?/x:/", "x:/"},
      {"//?/C:", "//?/C:"},
  };
  for (const auto& c : cases) {
    // The brackets make leading and trailing white space visible in a failure message.
    EXPECT_EQ(normalize_project_path(c.input), c.expected) << "input: [" << c.input << "]";
  }
}

// The name is the last part of the path once "." and ".." are worked out, so "/a/.." has none
// left. Paths without a name, and names that are not valid UTF-8, fall back to "workspace"; valid
// names outside ASCII are kept.
TEST(ProjectPaths, DisplayNameTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"/", "workspace"},           {"", "workspace"},     {"/a/..", "workspace"},
      {"/work/app/", "app"},        {"/work/app/.", "app"}, {"app", "app"},
      {"/work/\xff\xfe", "workspace"}, {"/work/Проект", "Проект"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(project_display_name(path), name) << path;
}

TEST_F(ProjectsDb, CanonicalPathResolvesLinksAndFallsBackToText) {
  // The fixture makes its root canonical first, so this text can be compared directly with a
  // resolved path even where the temporary folder is reached through a link.
  const std::string target = folder("real/target");
  fs::create_directory_symlink(target, root() / "link");
  EXPECT_EQ(canonical_project_path((root() / "link").string()), target);
  EXPECT_EQ(canonical_project_path((root() / "link/").string() + "/"), target);
  EXPECT_EQ(canonical_project_path((root() / "real/./target/../target").string()), target);
  // A folder that does not exist is only normalised.
  EXPECT_EQ(canonical_project_path("/no/such/place\\sub\\"), "/no/such/place/sub");
  // A NUL does not resolve the shorter path in front of it.
  std::string with_nul = target + std::string("\0x", 2);
  // The explicit length of 2 keeps the NUL and the "x" in the string; a plain literal would end at
  // the NUL and test only the existing target.
  EXPECT_EQ(canonical_project_path(with_nul), with_nul);
  // A real name that is not UTF-8 comes back with U+FFFD in its place.
  const fs::path odd = root() / "odd\xff";
  // The name holds the single byte FF, which is never valid in UTF-8. The returned text therefore
  // no longer names this folder on disk.
  fs::create_directory(odd);
  EXPECT_EQ(canonical_project_path(odd.string()), (root() / "odd\xEF\xBF\xBD").string());
}

// The memo resolves a folder from its parent's real path and its own name unless the name is a
// link: whatever the text names, it gives what canonical_project_path gives, the second time
// from what it remembers.
TEST_F(ProjectsDb, CanonicalPathsGiveWhatCanonicalProjectPathGives) {
  const std::string target = folder("real/target");
  folder("real/plain");
  fs::create_directory_symlink(target, root() / "real" / "leaf-link");
  fs::create_directory_symlink(root() / "real", root() / "parent-link");
  // The link's target is never created, so the link exists but cannot be resolved.
  fs::create_symlink(root() / "nowhere", root() / "real" / "dangling");
  // The temporary stream closes at the end of the statement, so the file is there before any path
  // is looked up.
  std::ofstream(root() / "real" / "file") << "x";
  const fs::path r = root();
  // The texts cover links as parent, as last part and as both, then targets that are missing or
  // are not folders. In "real/plain/.." the last part is not a child's name, so the parent's real
  // path plus that part would not be the answer.
  const std::vector<std::string> texts = {
      (r / "real/plain").string(),
      (r / "real/leaf-link").string(),
      (r / "parent-link/plain").string(),
      (r / "parent-link/leaf-link").string(),
      (r / "real/dangling").string(),
      (r / "real/missing").string(),
      (r / "missing/child").string(),
      (r / "real/file").string(),
      (r / "real/file/below").string(),
      (r / "real/plain/.").string(),
      (r / "real/plain/..").string(),
      (r / "real/plain/").string(),
      (r / "real//plain").string(),
      (r / "real/./plain").string(),
      (r / "real/target/../plain").string(),
      "/",
      "/tmp",
      "relative/path",
      "  ",
      "",
  };
  // One memo serves all the texts, so what it remembers from one path is in play for the next,
  // while the expected value is worked out afresh each time.
  db::CanonicalPaths paths;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) EXPECT_EQ(paths.get(text), canonical_project_path(text)) << "[" << text << "]";
  }
}

TEST_F(ProjectsDb, UpsertKeepsOneRowPerFolder) {
  const std::string dir = folder("app");
  auto first = db::upsert_project_row(conn(), dir + "/", false);
  auto second = db::upsert_project_row(conn(), dir, false);
  // Two empty results would also compare equal, so the id must be known to exist first.
  ASSERT_TRUE(first);
  EXPECT_EQ(first, second);
  auto p = db::get_project(conn(), *first);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->path, dir);
  EXPECT_EQ(p->name, "app");
  EXPECT_FALSE(p->pinned);
  EXPECT_EQ(db::project_path(conn(), *first), dir);
  // The table holds one row, so an id 100 higher belongs to no project; both lookups give no value
  // instead of failing.
  EXPECT_EQ(db::project_path(conn(), *first + 100), std::nullopt);
  EXPECT_EQ(db::get_project(conn(), *first + 100), std::nullopt);
  // Through a link, the row of the target.
  fs::create_directory_symlink(dir, root() / "via-link");
  EXPECT_EQ(db::upsert_project_row(conn(), (root() / "via-link").string(), false), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 1);
  // Here a blank path gives no id, whereas ensure_project throws for one.
  EXPECT_EQ(db::upsert_project_row(conn(), " \t", false), std::nullopt);
}

TEST_F(ProjectsDb, TouchMovesOnlyLastOpened) {
  const std::string dir = folder("app");
  const int64_t id = db::ensure_project(conn(), dir, false);
  // These values could not come from a fresh insert: a rewritten row would show the clock time and
  // the name "app".
  exec("UPDATE projects SET last_opened_at = 7, created_at = 5, name = 'kept'");
  db::ensure_project(conn(), dir, false);
  auto p = db::get_project(conn(), id);
  EXPECT_EQ(p->last_opened_at, 7);
  // The time is read before the call, so the stored one can be equal but not smaller.
  const int64_t before = time::now_ms();
  EXPECT_EQ(db::ensure_project(conn(), dir, true), id);
  p = db::get_project(conn(), id);
  EXPECT_GE(p->last_opened_at, before);
  EXPECT_EQ(p->created_at, 5);
  EXPECT_EQ(p->name, "kept");
}

TEST_F(ProjectsDb, BlankPathsAreRefused) {
  // The unary plus turns each lambda into a plain function pointer; without it the three have
  // different types and cannot share one list.
  for (auto call : {+[](db::Connection& c) { db::ensure_project(c, "   ", true); },
                    +[](db::Connection& c) { db::delete_project(c, ""); },
                    +[](db::Connection& c) { db::project_session_ids(c, "\n"); }}) {
    try {
      call(conn());
      // This is reached only when the call returned normally. It records the failure without
      // leaving the loop, so the remaining calls still run.
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "project path must not be blank");
    }
  }
}

TEST_F(ProjectsDb, ListOrderPinnedThenRecentThenNameWithoutAsciiCase) {
  // beta is created before Alpha, so a list in order of creation would not match the expected one.
  const int64_t beta = db::ensure_project(conn(), folder("beta"), false);
  const int64_t alpha = db::ensure_project(conn(), folder("Alpha"), false);
  const int64_t recent = db::ensure_project(conn(), folder("recent"), false);
  const int64_t pinned = db::ensure_project(conn(), folder("pinned"), false);
  exec("UPDATE projects SET last_opened_at = 100");
  exec(fmt::format("UPDATE projects SET last_opened_at = 200 WHERE id = {}", recent));
  // The pinned project gets the oldest time, so only its pin can put it first. The stored 3 must
  // read as true, as any non-zero value would in C++.
  exec(fmt::format("UPDATE projects SET pinned = 3, last_opened_at = 1 WHERE id = {}", pinned));
  std::vector<int64_t> ids;
  for (const auto& p : db::list_projects(conn())) ids.push_back(p.id);
  // beta and Alpha tie at 100, which leaves the name to decide between them.
  EXPECT_EQ(ids, (std::vector<int64_t>{pinned, recent, alpha, beta}));
  EXPECT_TRUE(db::get_project(conn(), pinned)->pinned);
  // The creation time comes from the clock, so the expected object takes it from the row itself.
  EXPECT_EQ(db::get_project(conn(), pinned)->to_json(),
            (Json{{"id", pinned}, {"path", folder("pinned")}, {"name", "pinned"}, {"pinned", true},
                  {"createdAt", db::get_project(conn(), pinned)->created_at}, {"lastOpenedAt", 1}}));
}

TEST_F(ProjectsDb, DeleteAndSessionIds) {
  const std::string dir = folder("app");
  // An unregistered folder is not an error: deletion reports false and the list of sessions is
  // empty.
  EXPECT_FALSE(db::delete_project(conn(), dir));
  EXPECT_TRUE(db::project_session_ids(conn(), dir).empty());
  const int64_t id = db::ensure_project(conn(), dir, false);
  const int64_t other = db::ensure_project(conn(), folder("other"), false);
  add_session("s-live", id);
  add_session("s-trashed", id, true);
  add_session("s-other", other);
  auto ids = db::project_session_ids(conn(), dir + "/");
  // Sorting keeps the check independent of the order in which the ids are returned.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s-live", "s-trashed"}));
  EXPECT_TRUE(db::project_has_sessions(conn(), dir));

  // Deleting a project detaches its sessions instead of removing them: the live and the trashed
  // one lose their project id, "s-other" keeps its own, and all three rows remain.
  EXPECT_TRUE(db::delete_project(conn(), dir + "/"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE project_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_FALSE(db::project_has_sessions(conn(), dir));
  EXPECT_FALSE(db::delete_project(conn(), dir));
}

}  // namespace
}  // namespace kivo::testing
