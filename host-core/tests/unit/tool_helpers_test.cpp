// The helpers the built-in tools share: output cut with spill files, clipping, path display.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "host_client.hpp"
#include "tools/helpers.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
using kivo::testing::TempDir;

// The fields are the byte limit, the line limit and which end to keep: false keeps the start of
// the output, true keeps its end. 98304 is 96 * 1024, which the notice prints as 96KB.
const TruncateLimits kStdout{98304, 4000, false};
const TruncateLimits kStderr{98304, 4000, true};

// Every line ends in a newline, including the last, and that final newline does not count as one
// more line: lines(4000) is 4000 lines.
std::string lines(int n, std::string_view prefix = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

// Binary mode keeps CR and LF as they are on disk, so a spill file can be compared byte for byte.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The error_code overload turns a missing folder into an empty list instead of an exception.
// Directory order is unspecified, so callers must not rely on which file comes first.
std::vector<fs::path> spill_files(const fs::path& scratch) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(scratch / "tool-output", ec)) out.push_back(e.path());
  return out;
}

TEST(TruncateWithSpill, PassThroughAtTheLimits) {
  // Both limits are inclusive: 98304 bytes or 4000 lines pass unchanged, and one byte more is cut.
  const std::string exact(98304, 'x');
  auto r = truncate_with_spill(exact, kStdout, std::nullopt, "bash-stdout");
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.text, exact);
  // Output that is not cut keeps its CR line ends, unlike cut output.
  const std::string crlf = "a\r\nb\r\n";
  EXPECT_EQ(truncate_with_spill(crlf, kStdout, std::nullopt, "bash-stdout").text, crlf);
  EXPECT_FALSE(truncate_with_spill(lines(4000), kStdout, std::nullopt, "p").truncated);
  EXPECT_TRUE(truncate_with_spill(exact + "x", kStdout, std::nullopt, "p").truncated);
}

TEST(TruncateWithSpill, HeadAndTailKeepWholeLinesAndSpillTheRest) {
  TempDir dir;
  const fs::path scratch = dir.path() / "scratch" / "s1";
  // 5000 short lines are about 44 KB, well under the byte limit, so the line limit alone forces
  // this cut.
  const std::string text = lines(5000);

  auto head = truncate_with_spill(text, kStdout, scratch, "bash-stdout");
  ASSERT_TRUE(head.truncated);
  auto files = spill_files(scratch);
  // This has to stop the test on failure, because files[0] is read right after it.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(read_all(files[0]), text);
  EXPECT_TRUE(files[0].filename().string().starts_with("bash-stdout-"));
  EXPECT_EQ(files[0].extension(), ".log");
  struct stat st{};
  ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
  // The mask drops the file type bits. Spilled output may be private, so the file and its folder
  // are open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((scratch / "tool-output").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string note = " Full output saved to " + files[0].string() + " \u2014 Grep it, or Read it with offset/limit.";
  std::string kept = lines(4000);
  // The newline after the last kept line is dropped; the notice brings its own blank line.
  kept.pop_back();
  EXPECT_EQ(head.text, kept + "\n\n[truncated: kept the first 4000 of 5000 lines; limit 4000 lines / 96KB." + note + "]");

  // Without a scratch folder nothing is spilled, so the notice advises a narrower request instead
  // of naming a file.
  auto tail = truncate_with_spill(text, kStderr, std::nullopt, "bash-stderr");
  std::string last;
  // The last 4000 of 5000 lines start at 1001. They are joined without a newline at the end.
  for (int i = 1001; i <= 5000; ++i) last += (i > 1001 ? "\n" : "") + ("line" + std::to_string(i));
  EXPECT_EQ(tail.text, "[truncated: kept the last 4000 of 5000 lines; limit 4000 lines / 96KB. Narrow the request to "
                       "see more.]\n\n" + last);

  // Cut output loses its CR line ends.
  auto crlf = truncate_with_spill("a\r\nb\r\nc\r\n", TruncateLimits{4, 100, false}, std::nullopt, "p");
  // "a\nb" takes 3 of the 4 bytes, and adding "\nc" would need 5. The KB figure is rounded down,
  // so a 4-byte limit prints as 0KB.
  EXPECT_EQ(crlf.text, "a\nb\n\n[truncated: kept the first 2 of 3 lines; limit 100 lines / 0KB. Narrow the request to see "
                       "more.]");
}

TEST(TruncateWithSpill, OneLineTooLongKeepsWholeCharacters) {
  // 200000 bytes: "é" (2 bytes) straddles the 98304 cut, which moves back one byte.
  std::string line(98303, 'a');
  line += "\u00e9";
  // The line holds 98305 bytes here, so 101695 more make 200000.
  line += std::string(200000 - line.size(), 'b');
  auto head = truncate_with_spill(line, kStdout, std::nullopt, "p");
  EXPECT_EQ(head.text, std::string(98303, 'a') +
                           "\n\n[truncated: no complete line fits the 96KB limit; kept 98303 bytes of a single "
                           "200000-byte line. Narrow the request to see more.]");

  // 11 bytes, keep the last 10: the cut lands inside "é" and moves forward past it.
  std::string tail_line = "\u00e9" + std::string(9, 'z');
  // Keeping 10 of 11 bytes would start at offset 1, the second byte of "é", so the start moves to
  // offset 2 and 9 bytes stay. As with the head cut, the adjustment shrinks the kept text and
  // never exceeds the limit.
  auto tail = truncate_with_spill(tail_line, TruncateLimits{10, 5, true}, std::nullopt, "p");
  EXPECT_EQ(tail.text, "[truncated: no complete line fits the 0KB limit; kept 9 bytes of a single 11-byte line. "
                       "Narrow the request to see more.]\n\n" + std::string(9, 'z'));
}

TEST(TruncateWithSpill, ConcurrentSpillsNeverShareAFile) {
  TempDir dir;
  const fs::path scratch = dir.path() / "s";
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // All threads use the same name prefix and folder, and ten lines against a limit of one
      // force a spill in each. The index is captured by value because the loop changes it while
      // threads run.
      truncate_with_spill(lines(10, "t" + std::to_string(i) + "-"), TruncateLimits{4, 1, false}, scratch, "bash-stdout");
    });
  }
  for (auto& t : threads) t.join();
  auto files = spill_files(scratch);
  EXPECT_EQ(files.size(), 8u);
  std::set<std::string> contents;
  for (const auto& f : files) contents.insert(read_all(f));
  // Each thread wrote different text, so an overwritten or repeated file would make this set
  // smaller than 8.
  EXPECT_EQ(contents.size(), 8u);
}

TEST(TruncateWithSpill, NoSpillWhenTheFolderCannotBeMade) {
  TempDir dir;
  const fs::path blocked = dir.path() / "file";
  // A regular file stands where the scratch folder should be, so no folder can be created below
  // it. The temporary stream closes at the end of the statement, before the call.
  std::ofstream(blocked) << "x";
  auto r = truncate_with_spill(lines(3), TruncateLimits{100, 1, false}, blocked, "p");
  // A failed spill does not fail the call: the text is still cut, with the same advice as when no
  // scratch folder is given.
  EXPECT_TRUE(r.text.ends_with(" Narrow the request to see more.]"));
}

TEST(ClipChars, CutsOnCharacterBoundaries) {
  auto [same, clipped] = clip_chars(std::string(16384, 'a'), 16384);
  EXPECT_FALSE(clipped);
  EXPECT_EQ(same.size(), 16384u);
  std::string wide;
  // 20000 characters are 40000 bytes. The limit counts characters, so 16384 of them, or 32768
  // bytes, remain.
  for (int i = 0; i < 20000; ++i) wide += "\u00e9";
  auto [cut, was] = clip_chars(wide, 16384);
  EXPECT_TRUE(was);
  EXPECT_EQ(cut.size(), 2u * 16384);
  // The flag tells whether something was removed, so a limit of 0 clips "abc" but not an empty
  // string.
  EXPECT_EQ(clip_chars("abc", 0), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(clip_chars("", 0), (std::pair<std::string, bool>{"", false}));
}

TEST(DisplayToolPath, RelativeInsideTheWorkspaceEvenThroughALink) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real / "src");
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);
  // The temporary folder may itself sit behind a link; resolving it here gives the tests the true
  // path.
  const fs::path canonical = fs::canonical(real);
  using workspace::PathPlace;
  // The root is given through the link and the file through the real folder, so comparing the two
  // as plain text would miss the match.
  EXPECT_EQ(display_tool_path(PathPlace::Workspace, link, canonical / "src" / "a.txt"), "src/a.txt");
  EXPECT_EQ(display_tool_path(PathPlace::Workspace, link, link / "b.txt"), "b.txt");
  EXPECT_EQ(display_tool_path(PathPlace::Workspace, real, canonical), "");
  EXPECT_EQ(display_tool_path(PathPlace::Workspace, real, "/elsewhere/x"), "/elsewhere/x");
  // The place decides first: a scratch path stays absolute even when it lies under the workspace
  // root.
  EXPECT_EQ(display_tool_path(PathPlace::Scratch, real, canonical / "x"), (canonical / "x").string());
  EXPECT_EQ(display_tool_path(PathPlace::External, real, "/etc/hosts"), "/etc/hosts");
}

TEST(ToolHelpers, WorkspaceGuardAndNul) {
  auto none = require_workspace(std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "WORKSPACE_REQUIRED");
  EXPECT_EQ(none.error().message, "No workspace is open");
  EXPECT_EQ(require_workspace(fs::path("/w")).value(), fs::path("/w"));
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // "a".
  EXPECT_TRUE(path_has_nul(fs::path(std::string("a\0b", 3))));
  EXPECT_FALSE(path_has_nul(fs::path("a/b")));
}

}  // namespace
}  // namespace kivo::tools
