// Scratch folders: the naming rule, removal of one session's folder and the start-up sweep.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "scratch.hpp"
#include "support/files.hpp"

namespace kivo::scratch {
namespace {

namespace fs = std::filesystem;

// In seconds, the unit age() takes. Signed, so that a negative multiple such as -2 * kDay can put
// a time in the future.
constexpr int64_t kDay = 24 * 60 * 60;

// Gives each test its own private folder. The calls under test get data(), while root_ is the
// scratch folder below it. Whatever a test puts in dir_ beside "data" lies outside the scratch
// folder, yet TearDown still removes it.
class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-scratch-test-");
    root_ = dir_ / "data" / "scratch";
    fs::create_directories(root_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path data() const { return dir_ / "data"; }
  static void put(const fs::path& p, const std::string& bytes = "x") {
    fs::create_directories(p.parent_path());
    // The stream is a temporary, closed at the end of this statement, so no late write can renew a
    // time that age() sets next.
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // Sets the modification time of `p` itself (a link is not followed) to `seconds` ago.
  static void age(const fs::path& p, int64_t seconds) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now).count() - seconds;
    // The first entry is the access time, the second the modification time.
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  // Ages a whole tree, deepest entries first so a folder's time is not renewed afterwards.
  static void age_tree(const fs::path& p, int64_t seconds) {
    std::vector<fs::path> all;
    // The iterator yields a folder before its contents, so the reversed list reaches the contents
    // first. It does not yield p itself, which is why p is aged separately at the end.
    for (auto it = fs::recursive_directory_iterator(p); it != fs::recursive_directory_iterator(); ++it) {
      all.push_back(it->path());
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) age(*it, seconds);
    age(p, seconds);
  }
  fs::path dir_;
  fs::path root_;
};

TEST(ScratchNames, OnlyPlainAsciiIdsNameAFolder) {
  const fs::path data = "/data";
  for (const char* ok : {"abc", "A-b_9", "0f8fad5b-d9cb-469f-a165-70867728950e", "_", "-"}) {
    EXPECT_EQ(session_dir(data, ok), data / "scratch" / ok) << ok;
  }
  // "/abs" matters because joining an absolute path with fs::path replaces everything before it,
  // and ".." would lead from scratch back to the data folder.
  for (const char* bad : {"", ".", "..", "a.b", "a/b", "a\\b", "a b", "\u00e9", "a\nb", "/abs"}) {
    EXPECT_EQ(session_dir(data, bad), std::nullopt) << bad;
  }
}

TEST_F(Scratch, SessionDirTouchesNothing) {
  auto d = session_dir(data(), "s1");
  ASSERT_TRUE(d);
  EXPECT_FALSE(fs::exists(*d));
}

TEST_F(Scratch, RemoveSessionDirRemovesTheTreeButNeverALinksTarget) {
  put(root_ / "s1" / "tool-output" / "a.txt");
  remove_session_dir(data(), "s1");
  EXPECT_FALSE(fs::exists(root_ / "s1"));
  EXPECT_NO_THROW(remove_session_dir(data(), "s1"));  // nothing there: nothing happens
  EXPECT_NO_THROW(remove_session_dir(data(), "../data"));

  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere / "keep.txt");
  fs::create_directory_symlink(elsewhere, root_ / "s2");
  remove_session_dir(data(), "s2");
  // is_symlink looks at the link itself; exists would follow it and also report false if only the
  // target had gone.
  EXPECT_FALSE(fs::is_symlink(root_ / "s2"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(Scratch, SweepKeepsRecentLiveFoldersAndRemovesTheRest) {
  struct Case {
    const char* name;
    bool live;
    int64_t age_seconds;  // of the whole tree
    bool kept;
  };
  // A folder stays only if it is live and less than about 7 days old: "dead-fresh" goes after just
  // 60 seconds. The 60 seconds taken off 7 days leave room for the time that passes before the
  // sweep runs.
  const Case cases[] = {
      {"dead-fresh", false, 60, false},
      {"live-6-days", true, 6 * kDay, true},
      {"live-just-under-7-days", true, 7 * kDay - 60, true},
      {"live-8-days", true, 8 * kDay, false},
      {"live-future", true, -2 * kDay, true},
  };
  std::unordered_set<std::string> live;
  for (const auto& c : cases) {
    put(root_ / c.name / "file.txt");
    age_tree(root_ / c.name, c.age_seconds);
    if (c.live) live.insert(c.name);
  }
  put(root_ / "plain-file.txt");
  age(root_ / "plain-file.txt", 30 * kDay);

  sweep(data(), live);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(root_ / c.name), c.kept) << c.name;
  EXPECT_TRUE(fs::exists(root_ / "plain-file.txt"));
}

TEST_F(Scratch, ALiveFolderIsJudgedByTheNewestTimeInsideIt) {
  // The folder and its first level are old; work happened yesterday two levels down.
  put(root_ / "busy" / "src" / "deep" / "today.txt");
  put(root_ / "busy" / "old.txt");
  age_tree(root_ / "busy", 30 * kDay);
  // Setting a file's time leaves its parents alone, so "deep", "src" and "busy" stay 30 days old
  // and only this file is one day old.
  age(root_ / "busy" / "src" / "deep" / "today.txt", kDay);
  // Everything old, nested folders included.
  put(root_ / "idle" / "a" / "b" / "c.txt");
  age_tree(root_ / "idle", 9 * kDay);

  sweep(data(), {"busy", "idle"});
  EXPECT_TRUE(fs::exists(root_ / "busy" / "src" / "deep" / "today.txt"));
  EXPECT_TRUE(fs::exists(root_ / "busy" / "old.txt"));
  EXPECT_FALSE(fs::exists(root_ / "idle"));
}

TEST_F(Scratch, SweepRemovesLinksThemselvesAndSkipsWhatIsNoFolder) {
  const fs::path elsewhere = dir_ / "elsewhere";
  put(elsewhere / "keep.txt");
  fs::create_directory_symlink(elsewhere, root_ / "dead-link");
  fs::create_directory_symlink(elsewhere, root_ / "live-link");
  // The target was made just now, so a sweep that followed the link would find a recent time and
  // keep it.
  age(root_ / "live-link", 8 * kDay);  // the link's own time, whatever the target's
  fs::create_symlink(elsewhere / "keep.txt", root_ / "file-link");
  fs::create_symlink(dir_ / "missing", root_ / "dangling");

  sweep(data(), {"live-link"});
  EXPECT_FALSE(fs::is_symlink(root_ / "dead-link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "live-link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "file-link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dangling"));
  EXPECT_TRUE(fs::exists(elsewhere / "keep.txt"));
}

TEST_F(Scratch, AnEmptyLiveSetRemovesEveryFolderAndNoScratchFolderIsFine) {
  put(root_ / "a" / "x");
  put(root_ / "b" / "y");
  // The byte 0xFF never occurs in UTF-8, so this name is not valid text and session_dir would not
  // accept it as an id; the sweep must remove the folder all the same.
  fs::create_directory(root_ / std::string("bad\xff" "name"));
  sweep(data(), {});
  EXPECT_TRUE(fs::is_empty(root_));

  // First only the scratch folder is absent, then the data folder itself.
  fs::remove_all(root_);
  EXPECT_NO_THROW(sweep(data(), {"a"}));
  EXPECT_NO_THROW(sweep(dir_ / "missing", {}));
}

}  // namespace
}  // namespace kivo::scratch
