// Front matter, ids and names, and the file helpers the capability registries share.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/time.h>

#include "capabilities/capability_files.hpp"
#include "host_client.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "test_files.hpp"

namespace kivo::capabilities {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

TEST(FrontMatter, Documents) {
  struct Case {
    std::string text;
    std::map<std::string, std::string> keys;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF---   \nName: \"PDF Tools\"\n# comment\n  indented: x\n---\n\nThe body.\n\n",
       {{"name", "PDF Tools"}},
       "The body."},
      {"---\ndescription: >\n  first\n  second\n\n  third\nname: n\n---\nb", {{"description", "first second third"}, {"name", "n"}}, "b"},
      {"---\nd: |-\n  a\n  ---\nafter", {{"d", "a"}}, "after"},
      {"---\nempty:\nquoted: \"\"\nsingle: '  x '\n---\nb", {{"single", "x"}}, "b"},
      {"---\nname: a\nname: b\nno colon line\n: empty key\n---\nb", {{"name", "b"}}, "b"},
      {"---\r\nname: crlf\r\n---\r\nbody\r\n", {{"name", "crlf"}}, "body"},
      {"---\nname: unclosed\nbody", {}, "---\nname: unclosed\nbody"},
      {"----\nname: x\n---\nb", {}, "----\nname: x\n---\nb"},
      {"--- x\nname: x\n---\nb", {}, "--- x\nname: x\n---\nb"},
      {"---", {}, "---"},
      {"  no front matter  ", {}, "no front matter"},
      {"---\nname: x\n---", {{"name", "x"}}, ""},
      {"---\nblock: |\n---\nb", {}, "b"},
      {"---\nÄKey: v\n---\nb", {{"äkey", "v"}}, "b"},
  };
  for (const auto& c : cases) {
    const FrontMatter fm = parse_front_matter(c.text);
    EXPECT_EQ(fm.keys, c.keys) << c.text;
    EXPECT_EQ(fm.body, c.body) << c.text;
  }
}

TEST(CapabilityIds, SlugsAndValidity) {
  EXPECT_EQ(slugify("  My Skill!! Pro  ", 64), "my-skill-pro");
  EXPECT_EQ(slugify("Инструмент", 64), "");
  EXPECT_EQ(slugify("Ünïcode Name", 64), "n-code-name");
  const std::string long_name = std::string(63, 'a') + " b";
  EXPECT_EQ(slugify(long_name, 64), std::string(63, 'a'));  // the cut leaves a hyphen, which goes
  EXPECT_EQ(slugify("--x--", 40), "x");
  EXPECT_TRUE(valid_capability_id("a-", 64));
  EXPECT_TRUE(valid_capability_id("0abc", 64));
  EXPECT_FALSE(valid_capability_id("-a", 64));
  EXPECT_FALSE(valid_capability_id("A", 64));
  EXPECT_FALSE(valid_capability_id("", 64));
  EXPECT_FALSE(valid_capability_id("abc", 2));
}

TEST(CapabilityIds, FallBackToTheFileAndThenTheDigest) {
  EXPECT_EQ(path_stem_for_id("/x/my-tool/SKILL.md"), "my-tool");
  EXPECT_EQ(path_stem_for_id("/x/Downloads/skill.MD"), "");
  EXPECT_EQ(path_stem_for_id("/x/notes.md"), "notes");
  EXPECT_EQ(path_stem_for_id("SKILL.md"), "");
  EXPECT_EQ(capability_id("Инструмент", "/x/my-tool/SKILL.md", 64), "my-tool");
  EXPECT_EQ(capability_id("Инструмент", "/x/notes.md", 64), "notes");
  EXPECT_EQ(capability_id("Review", "/x/notes.md", 64), "review");
  for (const char* p : {"/x/skills/SKILL.md", "/x/Downloads/SKILL.md", "/x/skill.txt"}) {
    const std::string id = capability_id("Инструмент", p, 64);
    ASSERT_EQ(id.size(), 18u) << p;
    EXPECT_TRUE(id.starts_with("skill-")) << p;
    EXPECT_TRUE(valid_capability_id(id, 64)) << p;
    EXPECT_EQ(id, capability_id("Инструмент", "/y/skills/SKILL.md", 64));
  }
}

TEST(CapabilityIds, FreeIdsAndNamesForACopy) {
  EXPECT_EQ(suffixed_capability_id("review", {"review", "review-2"}, 64), (std::pair<std::string, uint32_t>{"review-3", 3}));
  EXPECT_EQ(suffixed_capability_id("Review", {}, 64), (std::pair<std::string, uint32_t>{"Review", 0}));
  EXPECT_EQ(suffixed_capability_id("code-review", {"code-review"}, 8)->first, "code-r-2");
  EXPECT_EQ(suffixed_capability_id("code-review", {"code-review"}, 7)->first, "code-2");
  EXPECT_EQ(suffixed_capability_id("ab", {"ab"}, 2), std::nullopt);
  EXPECT_EQ(suffixed_display_name("Docs", {"docs"}, 4096), "Docs (2)");
  EXPECT_EQ(suffixed_display_name("Docs", {}, 4096), "Docs");
  EXPECT_EQ(suffixed_display_name("Docs", {"docs", "docs (2)"}, 4096), "Docs (3)");
  EXPECT_EQ(display_name_candidate("Review", 1, 3), "Rev");
  EXPECT_EQ(display_name_candidate("Long Name", 2, 9), "Long (2)");
  EXPECT_EQ(display_name_candidate("Straße Lang", 2, 10), "Straße (2)");  // characters, not bytes
}

TEST(CapabilityFiles, SortedFilesAndTimestamps) {
  TempDir dir;
  for (const char* n : {"B.MD", "a.md", "c.Md", "noext", "x.txt", ".md"}) spit(dir.path() / n, "x");
  fs::create_directory(dir.path() / "x.md");
  fs::create_symlink(dir.path() / "a.md", dir.path() / "link.md");
  fs::create_symlink(dir.path() / "missing", dir.path() / "dangling.md");
  std::vector<std::string> names;
  for (const auto& p : sorted_files(dir.path(), "md")) names.push_back(p.filename());
  EXPECT_EQ(names, (std::vector<std::string>{"B.MD", "a.md", "c.Md", "link.md"}));
  EXPECT_TRUE(sorted_files(dir.path() / "missing", "md").empty());

  const fs::path f = dir.path() / "a.md";
  auto set_mtime = [&](int64_t sec, int64_t nsec) {
    struct timespec t[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), t, 0), 0);
  };
  set_mtime(1767225600, 0);
  EXPECT_EQ(file_timestamp(f), "2026-01-01T00:00:00+00:00");
  set_mtime(1767225600, 500000000);
  EXPECT_EQ(file_timestamp(f), "2026-01-01T00:00:00.500+00:00");
  set_mtime(1767225600, 1000);
  EXPECT_EQ(file_timestamp(f), "2026-01-01T00:00:00.000001+00:00");
  set_mtime(951782400 + 86399, 7);
  EXPECT_EQ(file_timestamp(f), "2000-02-29T23:59:59.000000007+00:00");
  EXPECT_EQ(file_timestamp(dir.path() / "missing"), "1970-01-01T00:00:00+00:00");
}

TEST(CapabilityFiles, CopyTreeSkipsTheTopDocumentAndRefusesCycles) {
  TempDir dir;
  const fs::path src = dir.path() / "src";
  spit(src / "skill.md", "top");
  spit(src / "docs" / "SKILL.md", "inner");
  spit(src / "docs" / "guide.md", "guide");
  ::chmod((src / "docs" / "guide.md").c_str(), 0750);
  copy_directory_tree(src, dir.path() / "dst", true);
  EXPECT_FALSE(fs::exists(dir.path() / "dst" / "skill.md"));
  EXPECT_EQ(slurp(dir.path() / "dst" / "docs" / "SKILL.md"), "inner");
  EXPECT_EQ(slurp(dir.path() / "dst" / "docs" / "guide.md"), "guide");
  EXPECT_EQ(fs::status(dir.path() / "dst" / "docs" / "guide.md").permissions() & fs::perms::all,
            static_cast<fs::perms>(0750));

  fs::create_directory_symlink(src, src / "docs" / "loop");
  try {
    copy_directory_tree(src, dir.path() / "dst2", false);
    FAIL() << "a cycle was copied";
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("contains itself through a symbolic link"), std::string::npos) << e.message();
  }
  try {
    copy_directory_tree(dir.path() / "nowhere", dir.path() / "dst3", false);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + (dir.path() / "nowhere").string());
  }
}

TEST(CapabilityFiles, MoveRefusesAnExistingDestinationAndCrossesVolumes) {
  TempDir dir;
  spit(dir.path() / "a.json", "a");
  spit(dir.path() / "b.json", "b");
  try {
    move_capability_file(dir.path() / "a.json", dir.path() / "b.json");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "CAPABILITY_INVALID: destination already exists: " + (dir.path() / "b.json").string());
  }
  EXPECT_EQ(slurp(dir.path() / "a.json"), "a");
  EXPECT_EQ(slurp(dir.path() / "b.json"), "b");
  move_capability_file(dir.path() / "a.json", dir.path() / "deep" / "c.json");
  EXPECT_EQ(slurp(dir.path() / "deep" / "c.json"), "a");
  EXPECT_FALSE(fs::exists(dir.path() / "a.json"));

  // /dev/shm is another file system here when it exists: the copy-and-delete path.
  struct ::stat tmp_st {}, shm_st {};
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(dir.path().c_str(), &tmp_st) != 0 || shm_st.st_dev == tmp_st.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  const fs::path other = files::make_private_temp_dir("/dev/shm", "kivo-move-test-");
  spit(dir.path() / "pkg" / "SKILL.md", "doc");
  spit(dir.path() / "pkg" / "r" / "x.txt", "x");
  move_capability_file(dir.path() / "pkg", other / "pkg");
  EXPECT_EQ(slurp(other / "pkg" / "r" / "x.txt"), "x");
  EXPECT_FALSE(fs::exists(dir.path() / "pkg"));
  move_capability_file(other / "pkg" / "SKILL.md", dir.path() / "SKILL.md");
  EXPECT_EQ(slurp(dir.path() / "SKILL.md"), "doc");
  EXPECT_FALSE(fs::exists(other / "pkg" / "SKILL.md"));
  fs::remove_all(other);
}

TEST(CapabilityFiles, ReadDocumentLimitsAndUtf8) {
  TempDir dir;
  spit(dir.path() / "ok.md", std::string(100, 'a'));
  spit(dir.path() / "long.md", std::string(101, 'a'));
  spit(dir.path() / "bad.md", "\xff");
  bool too_long = false;
  EXPECT_EQ(read_document(dir.path() / "ok.md", 100, &too_long)->size(), 100u);
  EXPECT_FALSE(read_document(dir.path() / "long.md", 100, &too_long));
  EXPECT_TRUE(too_long);
  EXPECT_FALSE(read_document(dir.path() / "bad.md", 100));
  EXPECT_FALSE(read_document(dir.path() / "none.md", 100));
}

TEST(CapabilityFiles, DocumentsAreWrittenThroughLinksKeepingModes) {
  TempDir dir;
  spit(dir.path() / "real.md", "old");
  ::chmod((dir.path() / "real.md").c_str(), 0640);
  fs::create_symlink(dir.path() / "real.md", dir.path() / "link.md");
  write_document(dir.path() / "link.md", "new");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "link.md"));
  EXPECT_EQ(slurp(dir.path() / "real.md"), "new");
  EXPECT_EQ(fs::status(dir.path() / "real.md").permissions() & fs::perms::all, static_cast<fs::perms>(0640));
  create_folders(dir.path() / "a" / "b", 0700);
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, static_cast<fs::perms>(0700));
  EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions() & fs::perms::all, static_cast<fs::perms>(0700));
}

}  // namespace
}  // namespace kivo::capabilities
