// The resource files of skill packages, as config sync captures and writes them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capabilities/skills.hpp"
#include "host_client.hpp"
#include "scoped_env.hpp"
#include "support/error.hpp"
#include "test_files.hpp"
#include "error_text.hpp"

namespace kivo::capabilities {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::slurp;
using testing::spit;
using testing::TempDir;
using Files = std::vector<SkillPackageFile>;

// Captures and writes the resource files of skill packages in a temporary agents folder, checking
// both directions against the same registry. Capture returns sorted relative paths with their
// contents, and writing takes a list of the same shape. Both refuse links at the package root and
// enforce limits on file size and file count. Writing also checks the paths and the target first,
// and leaves an existing file alone when its bytes differ.
constexpr auto kGlobalLevel = CapabilityLevel::global;

class SkillPackages : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, not as listed here. The two folders
  // must exist before env_ takes the path, and env_ must be set before skills_ opens, so keep the
  // declarations below in that order.
  SkillPackages()
      : env_("KIVO_DESKTOP_AGENTS_DIR", agents_.path().c_str()),
        skills_(CapabilityState::open(data_.path(), "skills")) {}
  fs::path folder() const { return agents_.path() / "skills"; }
  // Makes a directory-shaped skill. Its SKILL.md is the skill document, and the other files a test
  // adds beneath the folder are its resources.
  void package(const std::string& name) { spit(folder() / name / "SKILL.md", "---\nname: " + name + "\n---\nBody.\n"); }
  TempDir agents_;
  TempDir data_;
  ScopedEnv env_;
  UserSkillRegistry skills_;
};

TEST_F(SkillPackages, CaptureListsResourcesSorted) {
  package("tools");
  spit(folder() / "tools" / "scripts" / "run.sh", "echo");
  // A file of this name is left out at any depth, not just at the package root.
  spit(folder() / "tools" / "docs" / "SKILL.md", "inner document, not a resource");
  spit(folder() / "tools" / "docs" / "guide.md", "guide");
  spit(folder() / "single.md", "---\nname: single\n---\nBody.\n");
  // Paths are relative to the package folder, and docs comes before scripts although it was
  // written later.
  EXPECT_EQ(skills_.package_files("tools", kGlobalLevel, std::nullopt),
            (Files{{"docs/guide.md", "guide"}, {"scripts/run.sh", "echo"}}));
  // A single-file skill has no resources, and an unknown id gives an empty list instead of an
  // error.
  EXPECT_TRUE(skills_.package_files("single", kGlobalLevel, std::nullopt).empty());
  EXPECT_TRUE(skills_.package_files("unknown", kGlobalLevel, std::nullopt).empty());
  // Writing nothing to an unknown skill is accepted; the same call with a file in the list fails,
  // as a later test shows.
  EXPECT_NO_THROW(skills_.write_package_files("unknown", kGlobalLevel, std::nullopt, {}));
}

TEST_F(SkillPackages, AScannedRecordReadsAsItsIdDoes) {
  package("tools");
  spit(folder() / "tools" / "scripts" / "run.sh", "echo");
  spit(folder() / "single.md", "---\nname: single\n---\nSingle body.\n");
  std::map<fs::path, std::string> bodies;
  // Besides the records, the scan fills bodies, keyed by each record's file.
  const auto records = skills_.scan_level(kGlobalLevel, std::nullopt, std::nullopt, &bodies);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(bodies.size(), 2u);
  // Reading through a scanned record must agree with looking the skill up again by id, level and
  // project.
  for (const auto& r : records) {
    const auto by_id = skills_.read(r.id, r.level, r.project_path);
    ASSERT_TRUE(by_id);
    EXPECT_EQ(bodies.at(r.file), by_id->second);
    EXPECT_EQ(skills_.package_files(r), skills_.package_files(r.id, r.level, r.project_path));
  }
  // The second record is tools, so the scan lists single before it.
  EXPECT_EQ(skills_.package_files(records[1]), (Files{{"scripts/run.sh", "echo"}}));
  // The bodies are the texts the scan read, whatever happens to the files after it.
  fs::remove(folder() / "single.md");
  // The stored body has lost the front matter and the final newline.
  EXPECT_EQ(bodies.at(records[0].file), "Single body.");
}

TEST_F(SkillPackages, CaptureRefusesLinksAndLimits) {
  package("linked");
  spit(folder() / "linked" / "a.txt", "a");
  // The link stays inside the package and leads to an ordinary file, yet it is still refused.
  fs::create_symlink(folder() / "linked" / "a.txt", folder() / "linked" / "b.txt");
  EXPECT_EQ(error_of([&] { skills_.package_files("linked", kGlobalLevel, std::nullopt); }),
            "SKILL_INVALID: skill packages cannot contain symbolic links");

  TempDir outside;
  spit(outside.path() / "SKILL.md", "---\nname: elsewhere\n---\nBody.\n");
  // Here the package folder is itself a link to a valid skill elsewhere, which neither capture nor
  // write may follow.
  fs::create_directory_symlink(outside.path(), folder() / "elsewhere");
  EXPECT_EQ(error_of([&] { skills_.package_files("elsewhere", kGlobalLevel, std::nullopt); }),
            "SKILL_INVALID: skill package root must be a real directory");
  EXPECT_EQ(error_of([&] { skills_.write_package_files("elsewhere", kGlobalLevel, std::nullopt, {{"x.txt", "x"}}); }),
            "SKILL_INVALID: skill package root must be a real directory");

  package("big");
  // The limit is inclusive: 2097152 bytes pass, and one byte more is refused.
  spit(folder() / "big" / "exact.bin", std::string(2097152, 'x'));
  EXPECT_EQ(skills_.package_files("big", kGlobalLevel, std::nullopt).size(), 1u);
  spit(folder() / "big" / "over.bin", std::string(2097153, 'x'));
  EXPECT_EQ(error_of([&] { skills_.package_files("big", kGlobalLevel, std::nullopt); }),
            "SKILL_LIMIT_EXCEEDED: skill package resource is too large");

  package("many");
  // f0 to f255 make 256 resources, and SKILL.md beside them does not count. Adding f256 makes 257,
  // one over the limit.
  for (int i = 0; i < 256; ++i) spit(folder() / "many" / ("f" + std::to_string(i)), "x");
  EXPECT_EQ(skills_.package_files("many", kGlobalLevel, std::nullopt).size(), 256u);
  spit(folder() / "many" / "f256", "x");
  EXPECT_EQ(error_of([&] { skills_.package_files("many", kGlobalLevel, std::nullopt); }),
            "SKILL_LIMIT_EXCEEDED: skill package contains too many files");
}

TEST_F(SkillPackages, WriteRefusesUnsafePathsBeforeWriting) {
  package("tools");
  struct Case {
    std::string path;
    std::string error;
  };
  // Dot and empty components count as traversal, while absolute paths, backslashes and an empty
  // path are unsafe. The skill document is protected in any folder and whatever its letter case.
  const std::vector<Case> cases = {
      {"a/../b.txt", "SKILL_INVALID: package path contains traversal"},
      {"./a", "SKILL_INVALID: package path contains traversal"},
      {"a//b", "SKILL_INVALID: package path contains traversal"},
      {"/etc/x", "SKILL_INVALID: package path is unsafe"},
      {"a\\b", "SKILL_INVALID: package path is unsafe"},
      {"", "SKILL_INVALID: package path is unsafe"},
      {"notes/SKILL.md", "SKILL_INVALID: package path targets the skill document"},
      {"skill.MD", "SKILL_INVALID: package path targets the skill document"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{c.path, "x"}}); }), c.error)
        << c.path;
  }
  // Duplicates are refused even when their contents are the same.
  EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{"a", "1"}, {"a", "1"}}); }),
            "SKILL_INVALID: skill package contains duplicate paths");
  EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{"a", std::string(2097153, 'x')}}); }),
            "SKILL_LIMIT_EXCEEDED: skill package resource is too large");
  Files too_many;
  // f0 to f256 are 257 files, one more than a package may hold.
  for (int i = 0; i < 257; ++i) too_many.push_back({"f" + std::to_string(i), "x"});
  EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, too_many); }),
            "SKILL_LIMIT_EXCEEDED: skill package contains too many files");
  Files too_big;
  // Nine files of 2000000 bytes each pass the size and count limits, but their 18000000 bytes
  // together exceed the limit for the whole package.
  for (int i = 0; i < 9; ++i) too_big.push_back({"f" + std::to_string(i), std::string(2000000, 'x')});
  EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, too_big); }),
            "SKILL_LIMIT_EXCEEDED: skill package is too large");
  EXPECT_EQ(error_of([&] { skills_.write_package_files("missing", kGlobalLevel, std::nullopt, {{"a", "x"}}); }),
            "SKILL_INVALID: skill package target was not found");
  spit(folder() / "single.md", "---\nname: single\n---\nBody.\n");
  // A skill kept as a lone .md file has no folder of its own to hold resources.
  EXPECT_EQ(error_of([&] { skills_.write_package_files("single", kGlobalLevel, std::nullopt, {{"a", "x"}}); }),
            "SKILL_INVALID: package resources require a directory-shaped skill");
  // Every refusal came before a write: not even the valid first entry of the duplicates is there.
  EXPECT_EQ(skills_.package_files("tools", kGlobalLevel, std::nullopt), Files{});
}

TEST_F(SkillPackages, WriteNeverOverwritesALocalEditOrFollowsALink) {
  package("tools");
  // The scripts folder does not exist yet, so the write has to create it.
  skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{"scripts/run.sh", "echo 1"}, {"README", "r"}});
  EXPECT_EQ(slurp(folder() / "tools" / "scripts" / "run.sh"), "echo 1");
  // The same bytes again: nothing changes.
  const auto before = fs::last_write_time(folder() / "tools" / "scripts" / "run.sh");
  skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{"scripts/run.sh", "echo 1"}});
  // An unchanged time shows that the file was not rewritten with equal bytes, which matching
  // contents alone could not show.
  EXPECT_EQ(fs::last_write_time(folder() / "tools" / "scripts" / "run.sh"), before);
  // Different bytes on disk are taken as a local edit, so the write reports a conflict and the old
  // text stays.
  EXPECT_EQ(error_of([&] { skills_.write_package_files("tools", kGlobalLevel, std::nullopt, {{"scripts/run.sh", "echo 2"}}); }),
            "CONFIG_SYNC_CONFLICT: skill package resource was edited locally");
  EXPECT_EQ(slurp(folder() / "tools" / "scripts" / "run.sh"), "echo 1");

  package("linked");
  TempDir outside;
  // The link is a parent folder of the destination, so following it would put run.sh outside the
  // package.
  fs::create_directory_symlink(outside.path(), folder() / "linked" / "scripts");
  EXPECT_EQ(error_of([&] { skills_.write_package_files("linked", kGlobalLevel, std::nullopt, {{"scripts/run.sh", "x"}}); }),
            "SKILL_INVALID: skill package path cannot traverse a symbolic link");
  EXPECT_FALSE(fs::exists(outside.path() / "run.sh"));
  fs::create_directory(folder() / "linked" / "d");
  ::mkfifo((folder() / "linked" / "d" / "fifo").c_str(), 0600);
  // The destination exists but is a FIFO, not a regular file. Opening one to read can block until
  // a writer appears, so it has to be refused by its type.
  EXPECT_EQ(error_of([&] { skills_.write_package_files("linked", kGlobalLevel, std::nullopt, {{"d/fifo", "x"}}); }),
            "SKILL_INVALID: skill package destination is unsafe");
  // No temporary file is left behind by a successful write.
  for (const auto& e : fs::recursive_directory_iterator(folder() / "tools")) {
    EXPECT_FALSE(e.path().filename().native().ends_with(".tmp")) << e.path();
  }
}

}  // namespace
}  // namespace kivo::capabilities
