/*
 * Checks the small support helpers: UUID making and checking, SHA-256, MD5 and hex output, atomic
 * and private file handling, and freeing values on another thread. The file tests run in a fresh
 * folder from the TempDir fixture, which is itself made by make_private_temp_dir, so a fault in
 * that function shows up in those tests too. The umask and the working folder belong to the whole
 * process, so tests that change them put them back before they check results.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/release_later.hpp"
#include "support/uuid.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace std::string_view_literals;

// ---- uuid ----

TEST(Uuid, NewV4HasTheV4LayoutAndIsUnique) {
  // Collects the ids, so a repeat would leave fewer than 200 entries at the end.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = kivo::uuid::new_v4();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(kivo::uuid::is_uuid(id)) << id;
    // Lower case is checked by hand because is_uuid accepts capitals as well.
    for (char c : id) ASSERT_TRUE(c == '-' || std::isdigit(c) || (c >= 'a' && c <= 'f')) << id;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version digit.
    ASSERT_EQ(id[14], '4') << id;
    // Index 19 opens the fourth group; its top two bits are 10 in binary, which leaves the digits
    // 8, 9, a and b.
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, IsUuidChecksTheHyphenatedHexForm) {
  EXPECT_TRUE(kivo::uuid::is_uuid("123e4567-e89b-12d3-a456-426614174000"));
  EXPECT_TRUE(kivo::uuid::is_uuid("123E4567-E89B-12D3-A456-426614174ABC"));
  // Just the form counts: the version 1 ids above and the all-zero id pass although new_v4 would
  // not make them.
  EXPECT_TRUE(kivo::uuid::is_uuid("00000000-0000-0000-0000-000000000000"));
  // Several entries keep the length of 36 so that a length check alone can't refuse them; in the
  // last one the braces take the place of two digits.
  const char* bad[] = {
      "",
      "123e4567e89b12d3a456426614174000",       // no hyphens
      "123e4567-e89b-12d3-a456-42661417400",    // short
      "123e4567-e89b-12d3-a456-4266141740000",  // long
      "123e4567-e89b-12d3-a456_426614174000",
      "123e456-7e89b-12d3-a456-426614174000",   // hyphen moved
      "123e4567-e89b-12d3-a456-42661417400g",
      "{23e4567-e89b-12d3-a456-42661417400}",
  };
  for (const char* s : bad) EXPECT_FALSE(kivo::uuid::is_uuid(s)) << s;
  // 35 characters and a NUL make the right length with the hyphens in place, so the NUL itself
  // must be refused as a non-digit.
  EXPECT_FALSE(kivo::uuid::is_uuid("123e4567-e89b-12d3-a456-42661417400\0"s));
}

// ---- hash ----

TEST(Sha256, MatchesKnownVectors) {
  using kivo::hash::sha256_hex;
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // 56 bytes leave too little room in a 64-byte block for the end mark and the 8-byte length, so
  // padding has to run into a second block.
  EXPECT_EQ(sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Embedded NUL bytes are data, not the end.
  EXPECT_NE(sha256_hex("a\0b"s), sha256_hex("a"));
}

TEST(Sha256, StreamingEqualsOneShotAndRestartsAfterFinish) {
  const std::string data(100'000, 'x');
  kivo::hash::Sha256 h;
  // Pieces of 777 bytes do not line up with the 64-byte blocks, so input must be carried over
  // between calls. After 128 full pieces, substr cuts the last one to 544 bytes.
  for (size_t i = 0; i < data.size(); i += 777) h.update(std::string_view(data).substr(i, 777));
  EXPECT_EQ(h.finish_hex(), kivo::hash::sha256_hex(data));
  // After finish the object hashes a fresh input.
  h.update("a").update("bc");
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second finish with no update in between gives the digest of empty input, which shows that
  // the first one reset the state.
  EXPECT_EQ(h.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  kivo::hash::Sha256 moved = std::move(h);
  moved.update("abc");
  EXPECT_EQ(moved.finish_hex(), kivo::hash::sha256_hex("abc"));
}

TEST(HashMd5, MatchesKnownVectors) {
  EXPECT_EQ(kivo::hash::md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(kivo::hash::md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(HashHex, WritesLowerCaseForEveryByte) {
  EXPECT_EQ(kivo::hash::hex_lower(""), "");
  // Bytes from 0x80 up are negative where char is signed, and must still give exactly two digits
  // each.
  EXPECT_EQ(kivo::hash::hex_lower("\x00\x01\x7f\x80\xab\xff"s), "00017f80abff");
}

// ---- files ----

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-files-test-");
  }
  // The error_code overload keeps a failed clean-up from throwing out of the fixture.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The stream is a temporary, so it is flushed and closed by the time the function returns and
  // the bytes can be read straight away.
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  // stat follows links, so this gives the mode of what a link points to. The mask drops the file
  // type and keeps the permission and special bits.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

using AtomicWrite = TempDir;

TEST_F(AtomicWrite, CreatesAndReplacesTheTargetWithExactMode) {
  const fs::path target = dir_ / "state.json";
  const std::string big(300'000, 'z');  // several write calls' worth

  // Private by default, whatever the umask.
  const mode_t open_umask = ::umask(0);
  kivo::files::write_atomic(target, "first");
  ::umask(open_umask);
  EXPECT_EQ(kivo::files::read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);

  // A restrictive umask must not narrow the requested mode.
  const mode_t old_umask = ::umask(077);
  kivo::files::write_atomic(target, big, 0640);
  ::umask(old_umask);
  EXPECT_EQ(kivo::files::read_file(target), big);
  EXPECT_EQ(mode_of(target), 0640u);

  // The mode comes from the call, not from the file being replaced: 0640 goes back to 0600. Empty
  // content must also leave nothing of the 300000 bytes before it.
  kivo::files::write_atomic(target, "", 0600, /*sync_dir=*/false);
  EXPECT_EQ(kivo::files::read_file(target), "");
  EXPECT_EQ(mode_of(target), 0600u);

  EXPECT_FALSE(fs::exists(dir_ / "state.json.tmp"));
}

TEST_F(AtomicWrite, ReplacesAStaleTmpFile) {
  const fs::path target = dir_ / "a";
  // The leftover is longer than the new content and open to everyone, so reusing it without
  // truncating it or resetting its mode would show in the checks.
  put(dir_ / "a.tmp", std::string(1000, 'q'));
  ::chmod((dir_ / "a.tmp").c_str(), 0777);
  kivo::files::write_atomic(target, "new", 0600);
  EXPECT_EQ(kivo::files::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "a.tmp"));
}

TEST_F(AtomicWrite, TmpPathThatIsADirectoryFailsAndKeepsTheOldFile) {
  const fs::path target = dir_ / "config.json";
  put(target, "old");
  fs::create_directory(dir_ / "config.json.tmp");
  try {
    kivo::files::write_atomic(target, "new");
    FAIL() << "expected an error";
  } catch (const kivo::Error& e) {
    EXPECT_NE(e.message().find((dir_ / "config.json.tmp").native()), std::string::npos)
        << e.message();
    // The message names the path, and the operating system's text travels as the single cause.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("os error"), std::string::npos) << e.causes()[0];
  }
  EXPECT_EQ(kivo::files::read_file(target), "old");
  // Someone else's directory is not removed.
  EXPECT_TRUE(fs::is_directory(dir_ / "config.json.tmp"));
}

TEST_F(AtomicWrite, TargetThatIsADirectoryFailsAndLeavesNoTmp) {
  const fs::path target = dir_ / "data";
  // A rename can't put a file over a folder, so the write fails only at its last step, when the
  // tmp file already exists and has to be removed.
  fs::create_directory(target);
  put(target / "inside", "keep");
  try {
    kivo::files::write_atomic(target, "new");
    FAIL() << "expected an error";
  } catch (const kivo::Error& e) {
    EXPECT_NE(e.message().find("failed to rename"), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(target.native()), std::string::npos) << e.message();
    EXPECT_FALSE(e.causes().empty());
  }
  EXPECT_FALSE(fs::exists(dir_ / "data.tmp"));
  EXPECT_EQ(kivo::files::read_file(target / "inside"), "keep");
}

TEST_F(AtomicWrite, SymlinkAtTheTmpNameIsNotFollowed) {
  const fs::path target = dir_ / "t";
  const fs::path elsewhere = dir_ / "elsewhere";
  put(target, "old");
  put(elsewhere, "untouched");
  fs::create_symlink(elsewhere, dir_ / "t.tmp");
  EXPECT_THROW(kivo::files::write_atomic(target, "new"), kivo::Error);
  EXPECT_EQ(kivo::files::read_file(target), "old");
  EXPECT_EQ(kivo::files::read_file(elsewhere), "untouched");
  // Had the link at the tmp name been renamed into place, the target would now be a link.
  EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicWrite, RelativeTargetSyncsTheCurrentFolder) {
  // A bare file name has an empty parent; the folder to sync is then ".".
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir_);
  // EXPECT, not ASSERT: the test has to go on after a failure so that the working folder is put
  // back.
  EXPECT_NO_THROW(kivo::files::write_atomic("rel.json", "r"));
  fs::current_path(old_cwd);
  EXPECT_EQ(kivo::files::read_file(dir_ / "rel.json"), "r");
}

TEST_F(AtomicWrite, MissingParentFolderFails) {
  EXPECT_THROW(kivo::files::write_atomic(dir_ / "no" / "such" / "file", "x"), kivo::Error);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(AtomicWrite, PrivateFoldersAndFilesWhateverTheUmaskAndExistingOnesUntouched) {
  fs::create_directories(dir_ / "old");
  // Modes are set explicitly so that the starting point doesn't depend on the umask of the caller.
  fs::permissions(dir_ / "old", fs::perms(0755));
  put(dir_ / "old" / "db", "bytes");
  fs::permissions(dir_ / "old" / "db", fs::perms(0644));

  // With no umask, a folder or file created with ordinary default modes would come out open to
  // everyone and fail the checks below.
  const mode_t saved = ::umask(0);
  EXPECT_FALSE(kivo::files::create_private_dirs(dir_ / "old" / "a" / "b"));
  kivo::files::precreate_private_file(dir_ / "old" / "a" / "b" / "db");
  kivo::files::precreate_private_file(dir_ / "old" / "db");
  ::umask(saved);

  EXPECT_EQ(mode_of(dir_ / "old"), 0755u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "old" / "a" / "b" / "db"), 0600u);
  EXPECT_EQ(fs::file_size(dir_ / "old" / "a" / "b" / "db"), 0u);
  EXPECT_EQ(mode_of(dir_ / "old" / "db"), 0644u);
  EXPECT_EQ(kivo::files::read_file(dir_ / "old" / "db"), "bytes");
}

using Files = TempDir;

TEST_F(Files, ReadFileReturnsAllBytesOrThrowsWithOsText) {
  const std::string bytes = "line\n\0binary\xff"s + std::string(200'000, 'b');
  put(dir_ / "f", bytes);
  EXPECT_EQ(kivo::files::read_file(dir_ / "f"), bytes);
  EXPECT_EQ(kivo::files::read_file_if_exists(dir_ / "f"), bytes);

  put(dir_ / "empty", "");
  EXPECT_EQ(kivo::files::read_file_if_exists(dir_ / "empty"), "");

  EXPECT_EQ(kivo::files::read_file_if_exists(dir_ / "missing"), std::nullopt);
  try {
    kivo::files::read_file(dir_ / "missing");
    FAIL() << "expected an error";
  } catch (const kivo::Error& e) {
    EXPECT_EQ(e.message(), "failed to read " + (dir_ / "missing").native());
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("No such file or directory"), std::string::npos);
  }
  // Existing but unreadable is an error, not "missing".
  EXPECT_THROW(kivo::files::read_file_if_exists(dir_), kivo::Error);
  put(dir_ / "plain", "x");
  // A path below a regular file fails with "not a directory", which is a different error from a
  // missing file and must not read as absence.
  EXPECT_THROW(kivo::files::read_file_if_exists(dir_ / "plain" / "below"), kivo::Error);
}

TEST(FilesPlainComponent, AcceptsOnlyOneNonEmptyComponent) {
  for (const char* ok : {"a", "file.json", ".hidden", "...", "a b", "ünï"}) {
    EXPECT_TRUE(kivo::files::is_plain_component(ok)) << ok;
  }
  // The sv suffix keeps the NUL bytes in the views; as plain C strings "a\0b" would shrink to "a",
  // which is valid.
  for (std::string_view bad : {""sv, "."sv, ".."sv, "a/b"sv, "/"sv, "a/"sv, "/a"sv, "a\\b"sv,
                               "..\\x"sv, "a\0b"sv, "\0"sv}) {
    EXPECT_FALSE(kivo::files::is_plain_component(bad)) << bad;
  }
}

TEST_F(Files, PrivateTempDirIsFreshAnd0700) {
  const fs::path a = kivo::files::make_private_temp_dir(dir_, "job-");
  const fs::path b = kivo::files::make_private_temp_dir(dir_, "job-");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir_);
  EXPECT_TRUE(a.filename().native().starts_with("job-"));
  EXPECT_TRUE(fs::is_directory(a));
  EXPECT_EQ(mode_of(a), 0700u);

  EXPECT_THROW(kivo::files::make_private_temp_dir(dir_ / "missing", "x"), kivo::Error);
  // The prefix may not carry a path, or the new folder would land outside the given parent.
  EXPECT_THROW(kivo::files::make_private_temp_dir(dir_, "../escape"), kivo::Error);
}

TEST_F(Files, FsyncDirWorksOnFoldersAndFailsOtherwise) {
  EXPECT_NO_THROW(kivo::files::fsync_dir(dir_));
  put(dir_ / "f", "x");
  EXPECT_THROW(kivo::files::fsync_dir(dir_ / "f"), kivo::Error);
  EXPECT_THROW(kivo::files::fsync_dir(dir_ / "missing"), kivo::Error);
}

// What is handed over is freed on another thread, in the order given, and not before.
TEST(ReleaseLater, FreesOnItsOwnThreadInOrder) {
  // Notes its number and thread when destroyed. Moving sets the source's number to -1, so emptied
  // shells stay silent and each number is noted once, however often the value is moved on the way.
  struct Noted {
    std::mutex* mu;
    std::condition_variable* cv;
    std::vector<std::pair<int, std::thread::id>>* freed;
    int n;
    Noted(const Noted&) = delete;
    Noted(Noted&& o) noexcept : mu(o.mu), cv(o.cv), freed(o.freed), n(std::exchange(o.n, -1)) {}
    Noted(std::mutex* m, std::condition_variable* c, std::vector<std::pair<int, std::thread::id>>* f, int k)
        : mu(m), cv(c), freed(f), n(k) {}
    ~Noted() {
      if (n < 0) return;
      std::lock_guard lk(*mu);
      freed->emplace_back(n, std::this_thread::get_id());
      cv->notify_all();
    }
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<int, std::thread::id>> freed;
  std::vector<int> big(1'000'000, 7);
  for (int k = 0; k < 3; ++k) kivo::release::later(Noted(&mu, &cv, &freed, k), std::move(big));
  // The lock is held from here to the end, so the checks read `freed` while no destructor can add
  // to it; wait_for gives it up while waiting.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return freed.size() == 3; }));
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(freed[k].first, k);
    EXPECT_NE(freed[k].second, std::this_thread::get_id());
  }
}

}  // namespace
