// Read, Write and Edit called directly on real files: windows and notices, refusals, line
// endings and byte-order marks, moves and deletes, and that a failed or redirected write never
// damages a file. Through the host (tools.execute) they are tested end to end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "file_access.hpp"
#include "host_client.hpp"
#include "test_files.hpp"
#include "tools/file_tools.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/hashline/store.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools {
namespace {

namespace fs = std::filesystem;
namespace hl = hashline;
using kivo::testing::slurp;
using kivo::testing::spit;
using kivo::testing::TempDir;

// Gives lines l1 to ln, each with a line feed, so a line's text tells its number: numbered(2) is
// "l1\nl2\n".
std::string numbered(int n) { return kivo::testing::numbered_lines(1, n); }

// Calls the tools as plain functions on a real folder. One snapshot store lives through a test, so
// a tag returned by Read or Write can anchor a later Edit as it would within a session.
class FileTools : public ::testing::Test {
 protected:
  // canonical() fails on a path that does not exist, so the folders are made first. Resolving them
  // matters because the temporary folder may lie behind a link, and the tests compare full paths
  // and store keys.
  FileTools() {
    fs::create_directories(root);
    fs::create_directories(scratch);
    root = fs::canonical(root);
    scratch = fs::canonical(scratch);
  }

  // Builds a new context for each call, so the store and the files are all that carries over from
  // one call to the next. Paths outside the workspace are refused unless a test passes external.
  ToolOutcome run(ToolOutcome (*tool)(const ToolContext&), const Json& args, bool external = false) {
    ToolContext ctx{.tool_name = "t", .args = args, .session_id = "s", .tool_call_id = "c"};
    ctx.workspace_root = root;
    ctx.scratch_dir = scratch;
    ctx.external_path_allowed = external;
    ctx.hashline = HashlineContext{"s", store};
    return tool(ctx);
  }
  // A failure is recorded without ending the test, and a null Json comes back so that the caller
  // can go on to its other checks.
  Json ok(ToolOutcome (*tool)(const ToolContext&), const Json& args) {
    auto r = run(tool, args);
    EXPECT_TRUE(r) << args.dump() << ": " << (r ? "" : r.error().code + " " + r.error().message);
    return r ? *r : Json();
  }
  // Joins code and message into one string. An unexpected success gets a prefix no error has, so
  // the comparison fails and prints what the tool returned.
  std::string refusal(ToolOutcome (*tool)(const ToolContext&), const Json& args) {
    auto r = run(tool, args);
    if (r) return "(ok) " + r->dump();
    return r.error().code + " " + r.error().message;
  }
  // Runs `body` with files limited to 100 bytes, so that a write fails part-way as on a full disk.
  template <class Body>
  void with_small_file_size_limit(Body body) {
    // The limit and the signal setting hold for the whole process, so both are saved here and put
    // back after the body.
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Crossing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG, an error the tool can report.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit alone; with the hard limit untouched, the old value can be restored
    // without privileges.
    small.rlim_cur = 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The body has to return normally, since the restoring calls stand after it. Callers therefore
    // store the outcomes and assert on them later.
    body();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
  }
  Json read(const std::string& path, const Json& more = Json::object()) {
    Json args{{"path", path}};
    for (const auto& [k, v] : more.items()) args[k] = v;
    return ok(tool_read, args);
  }

  // Must stay the first member: root and scratch are initialised from its path, in order of
  // declaration.
  TempDir dir;
  fs::path root = dir.path() / "project";
  fs::path scratch = dir.path() / "scratch" / "s";
  std::shared_ptr<hl::HashlineStore> store = std::make_shared<hl::HashlineStore>();
};

TEST_F(FileTools, ReadWindowsAndNotices) {
  spit(root / "empty.txt", "");
  Json r = read("empty.txt");
  EXPECT_EQ(r["content"], "[empty.txt#B855]\n");
  EXPECT_EQ(r["totalLines"], 0);
  EXPECT_EQ(r["notice"], "end of file (0 lines total)");

  spit(root / "ten.txt", numbered(10));
  // The offset is the number of lines to skip, so 10 on a ten-line file already lies past the end
  // and gives a notice, not an error.
  r = read("ten.txt", {{"offset", 10}});
  EXPECT_EQ(r["lineCount"], 0);
  EXPECT_EQ(r["notice"], "offset 10 is past the end of the file (10 lines total)");
  // A limit of 0 does not ask for zero lines; it falls back to the default window, which holds all
  // ten.
  r = read("ten.txt", {{"offset", 0}, {"limit", 0}});
  EXPECT_EQ(r["lineCount"], 10);
  EXPECT_EQ(r["notice"], "end of file (10 lines total)");
  // Rows are numbered from 1 although offsets count from 0, so offset 0 starts at row 1.
  EXPECT_TRUE(r["content"].get<std::string>().starts_with("[ten.txt#" + hl::tag_of_lf_text(numbered(10)) + "]\n1:l1\n2:l2"));

  spit(root / "big.txt", numbered(3000));
  r = read("big.txt");
  // The default window is 2000 lines. Stopping there is not called truncated; the notice gives the
  // offset to go on from, and offset 2000 then starts at row 2001 without a gap.
  EXPECT_EQ(r["lineCount"], 2000);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["notice"], "3000 lines total; next offset is 2000");
  EXPECT_TRUE(r["content"].get<std::string>().ends_with("\n2000:l2000"));
  r = read("big.txt", {{"offset", 2000}});
  EXPECT_EQ(r["lineCount"], 1000);
  EXPECT_EQ(r["notice"], "end of file (3000 lines total)");
  EXPECT_TRUE(r["content"].get<std::string>().find("\n2001:l2001\n") != std::string::npos);
  EXPECT_EQ(read("big.txt", {{"limit", 10000}})["lineCount"], 3000);
  spit(root / "huge.txt", numbered(5000));
  // A larger limit is honoured up to 4000 lines: 10000 gives all 3000 lines of big.txt but 4000 of
  // the 5000 here.
  EXPECT_EQ(read("huge.txt", {{"limit", 10000}})["lineCount"], 4000);
  // A negative, fractional, textual or null number is not refused but replaced by the default:
  // 2000 for the limit, 0 for the offset.
  for (const Json& odd : {Json(-5), Json(2.5), Json("10"), Json(nullptr)}) {
    EXPECT_EQ(read("huge.txt", {{"limit", odd}})["lineCount"], 2000) << odd.dump();
    EXPECT_EQ(read("huge.txt", {{"offset", odd}, {"limit", 1}})["content"], "[huge.txt#" +
              hl::tag_of_lf_text(numbered(5000)) + "]\n1:l1") << odd.dump();
  }
  // 3.0 is a whole number written as a float, so it is taken as 3, unlike 2.5 above.
  EXPECT_EQ(read("huge.txt", {{"offset", 3.0}, {"limit", 1}})["offset"], 3);
  spit(root / "exact.txt", numbered(2000));
  // The window ends exactly with the file, so the notice must report the end and not offer offset
  // 2000.
  EXPECT_EQ(read("exact.txt")["notice"], "end of file (2000 lines total)");

  // The middle line has 20000 characters, above the 16384 that are shown of one line.
  spit(root / "long.txt", "a\n" + std::string(20000, 'x') + "\nb\n");
  r = read("long.txt");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["notice"], "end of file (3 lines total); 1 line(s) longer than 16384 characters were cut");
  EXPECT_EQ(store->latest_matching_text("s", hl::canonical_key(root / "long.txt"),
                                        "a\n" + std::string(20000, 'x') + "\nb\n")->seen,
            (hl::SeenLines{1, 3}));

  // Each line stays below the cut for single lines, so the total budget decides. A row takes 16000
  // characters plus number, colon and line feed: eight rows come to about 128,000 of 131,072
  // bytes, and a ninth would pass it.
  std::string wide;
  for (int i = 0; i < 20; ++i) wide += std::string(16000, 'w') + "\n";
  spit(root / "wide.txt", wide);
  r = read("wide.txt");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["lineCount"], 8);
  EXPECT_EQ(r["notice"], "stopped at the 128KB result budget; 20 lines total; next offset is 8");
  EXPECT_LE(r["content"].get<std::string>().size(), 131072u);

  spit(root / "crlf.txt", "a\r\nb\r\n");
  r = read("crlf.txt");
  // Tag and rows come from the text with plain line feeds, while fileBytes counts the six bytes on
  // disk, carriage returns included.
  EXPECT_EQ(r["content"], "[crlf.txt#" + hl::tag_of_lf_text("a\nb\n") + "]\n1:a\n2:b");
  EXPECT_EQ(r["fileBytes"], 6);
  EXPECT_EQ(r["root"], "workspace");
  EXPECT_EQ(r["path"], "crlf.txt");

  spit(scratch / "note.md", "n\n");
  r = read((scratch / "note.md").string());
  EXPECT_EQ(r["root"], "scratch");
  // A scratch file is reported by its full path, a workspace file by its path relative to the
  // root.
  EXPECT_EQ(r["path"], (scratch / "note.md").string());
}

TEST_F(FileTools, ReadRefusals) {
  fs::create_directories(root / "src");
  spit(root / "logo.PNG", "png");
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  spit(root / "blob", std::string("ab\0cd", 5));
  spit(root / ".env", "SECRET=1");
  // Opening a pipe for reading normally waits for a writer, so a Read that did not refuse it could
  // hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  spit(dir.path() / "outside.txt", "o");
  const std::string deny = " is blocked by the workspace security denylist (private keys, .env files, and credential "
                           "bundles are never exposed to tools)";
  struct Case {
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases{
      {Json::object(), "INVALID_ARGUMENT path required"},
      {{{"path", 7}}, "INVALID_ARGUMENT path required"},
      {{{"path", ".env"}}, "WORKSPACE_PATH_DENIED .env" + deny},
      {{{"path", "keys/id_rsa"}}, "WORKSPACE_PATH_DENIED keys/id_rsa" + deny},
      {{{"path", "missing.txt"}}, "TOOL_FAILED read failed: No such file or directory (os error 2)"},
      {{{"path", "src"}}, "READ_PATH_IS_DIRECTORY Read requires a file, but src is a directory; use Glob with "
                          "path=\"src\" and pattern=\"**/*\" (activate Glob first if it is deferred)"},
      {{{"path", "pipe"}}, "INVALID_ARGUMENT Read requires a regular file: pipe"},
      {{{"path", "logo.PNG"}}, "TOOL_BINARY_CONTENT logo.PNG is a binary file (.png) and has no text to read"},
      {{{"path", "blob"}}, "TOOL_BINARY_CONTENT blob looks like binary content and was not read as text"},
      {{{"path", "../outside.txt"}}, "PATH_OUTSIDE_WORKSPACE PATH_OUTSIDE_WORKSPACE"},
      {{{"path", (dir.path() / "outside.txt").string()}}, "PATH_OUTSIDE_WORKSPACE PATH_OUTSIDE_WORKSPACE"},
  };
  // The whole text is compared, since the message is what the caller gets to act on. The denied
  // key file does not exist, so the denylist is asked before the disk.
  for (const auto& c : cases) EXPECT_EQ(refusal(tool_read, c.args), c.expected) << c.args.dump();
  // A refused Read must record no snapshot, or a later Edit could anchor on text that was never
  // shown.
  EXPECT_EQ(store->path_count("s"), 0u);
  // Allowed outside: the external root, shown in full.
  auto ext = run(tool_read, {{"path", (dir.path() / "outside.txt").string()}}, true);
  ASSERT_TRUE(ext);
  EXPECT_EQ((*ext)["root"], "external");

  // The context has no workspace_root, and the tool has to say so before it looks at the path.
  ToolContext none{.tool_name = "Read", .args = Json{{"path", "a"}}, .session_id = "s", .tool_call_id = "c"};
  EXPECT_EQ(tool_read(none).error().code, "WORKSPACE_REQUIRED");
  EXPECT_EQ(tool_read(none).error().message, "No workspace is open");

  // Above 256 MiB (a sparse file): refused, not read.
  {
    const fs::path big = root / "big.log";
    spit(big, "");
    // One byte above the limit. Growing the file this way leaves a hole, so hardly any disk space
    // is used.
    fs::resize_file(big, hl::kMaxFileBytes + 1);
    EXPECT_EQ(refusal(tool_read, {{"path", "big.log"}}).substr(0, 34), "FILE_TOO_LARGE file too large: big");
    // The tag is made up, yet the answer is about the size: Edit checks that before it compares
    // tags.
    EXPECT_EQ(refusal(tool_edit, {{"path", "big.log"}, {"tag", "0000"}, {"ops", "REM"}}).substr(0, 14), "FILE_TOO_LARGE");
    EXPECT_FALSE(hl::record_grep_file(HashlineContext{"s", store}, big, "big.log", std::nullopt));
  }
}

TEST_F(FileTools, WriteCleansMarkupKeepsModesAndReportsTheTag) {
  // Content copied from Read output carries a header and row numbers, which are stripped. The
  // space after "2:" belongs to the line and stays.
  Json r = ok(tool_write, {{"path", "a/b/c.txt"}, {"content", "[c.txt#0A1B]\n1:alpha\n2: beta\n"}});
  EXPECT_EQ(slurp(root / "a/b/c.txt"), "alpha\n beta\n");
  // Counts the cleaned text, not the argument: "alpha" and " beta" with a line feed each make 6 +
  // 6 bytes.
  EXPECT_EQ(r["bytes"], 12);
  EXPECT_EQ(r["tag"], hl::tag_of_lf_text("alpha\n beta\n"));
  EXPECT_EQ(r["header"], "[a/b/c.txt#" + r["tag"].get<std::string>() + "]");
  EXPECT_EQ(r["root"], "workspace");
  // Every written line counts as seen: an Edit anywhere works without a Read.
  Json e = ok(tool_edit, {{"path", "a/b/c.txt"}, {"tag", r["tag"]}, {"ops", "PUT 2.=2:\n+gamma"}});
  EXPECT_EQ(slurp(root / "a/b/c.txt"), "alpha\ngamma\n");

  // Without a header line above it, "1:alpha" is taken as real content and written unchanged.
  ok(tool_write, {{"path", "p.txt"}, {"content", "1:alpha\n"}});
  EXPECT_EQ(slurp(root / "p.txt"), "1:alpha\n");
  r = ok(tool_write, {{"path", "p.txt"}, {"content", ""}});
  EXPECT_EQ(slurp(root / "p.txt"), "");
  EXPECT_EQ(r["tag"], "B855");
  // The carriage returns reach the disk as given, but the tag is reckoned on plain line feeds, as
  // in Read.
  r = ok(tool_write, {{"path", "crlf.txt"}, {"content", "x\r\ny\r\n"}});
  EXPECT_EQ(slurp(root / "crlf.txt"), "x\r\ny\r\n");
  EXPECT_EQ(r["tag"], hl::tag_of_lf_text("x\ny\n"));
  // Write replaces the file whole: neither the old mark nor the old line endings carry over,
  // whereas Edit keeps both.
  spit(root / "bom.txt", "\xEF\xBB\xBFold\r\n");
  ok(tool_write, {{"path", "bom.txt"}, {"content", "new\n"}});
  EXPECT_EQ(slurp(root / "bom.txt"), "new\n");

  spit(root / "mode.sh", "#!/bin/sh\n");
  // These are not the permissions a new file would get by default, so a replacement that failed to
  // copy the mode would show.
  ASSERT_EQ(::chmod((root / "mode.sh").c_str(), 0750), 0);
  ok(tool_write, {{"path", "mode.sh"}, {"content", "#!/bin/sh\necho\n"}});
  struct stat st {};
  ASSERT_EQ(::stat((root / "mode.sh").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions with the set-id and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary sibling is left behind.
  for (const auto& entry : fs::directory_iterator(root)) EXPECT_FALSE(entry.path().filename().string().starts_with(".kivo-"));

  fs::create_directories(root / "folder");
  spit(root / "plain", "p");
  EXPECT_EQ(refusal(tool_write, {{"path", "folder"}, {"content", "x"}}), "TOOL_FAILED write failed: Is a directory (os error 21)");
  EXPECT_EQ(refusal(tool_write, {{"path", "plain/x.txt"}, {"content", "x"}}), "TOOL_FAILED mkdir failed: Not a directory (os error 20)");
  EXPECT_EQ(refusal(tool_write, {{"path", "sub/.env"}, {"content", "x"}}).substr(0, 21), "WORKSPACE_PATH_DENIED");
  // The denied name is refused before the parent folder is made, so no empty sub remains.
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_EQ(refusal(tool_write, {{"path", "x.txt"}}), "INVALID_ARGUMENT content required");
  EXPECT_EQ(refusal(tool_write, {{"content", "x"}}), "INVALID_ARGUMENT path required");
}

TEST_F(FileTools, AFailedWriteLeavesTheOldFileWhole) {
  const std::string old = numbered(50);
  spit(root / "keep.txt", old);
  // Read before the limit applies, so that the Edit has a valid tag and fails at the write itself,
  // not at the tag check.
  Json r = read("keep.txt");
  const std::string big(10000, 'n');
  std::optional<ToolOutcome> w, e;
  with_small_file_size_limit([&] {
    w = run(tool_write, {{"path", "keep.txt"}, {"content", big}});
    e = run(tool_edit, {{"path", "keep.txt"}, {"tag", r["tag"]}, {"ops", "PUT 1.=1:\n+" + big}});
  });
  ASSERT_FALSE(*w);
  EXPECT_EQ(w->error().message, "write failed: File too large (os error 27)");
  ASSERT_FALSE(*e);
  EXPECT_EQ(e->error().message, "write failed: File too large (os error 27)");
  // The new text goes to a sibling file first and takes the old one's place when complete, so a
  // failure part-way leaves the old bytes untouched.
  EXPECT_EQ(slurp(root / "keep.txt"), old);
  for (const auto& entry : fs::directory_iterator(root)) EXPECT_FALSE(entry.path().filename().string().starts_with(".kivo-"));
}

TEST_F(FileTools, ARefusedChangeLeavesNoFolderBehind) {
  // Refused for its length before anything is made.
  const std::string name_max(255, 'n');
  // Builds a relative folder path of n names of the given length: folders(2, 1) is "d/d/".
  auto folders = [](int n, size_t len) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(len, 'd') + "/";
    return out;
  };
  struct Case {
    std::string path;
    file_access::TooLong part;
  };
  const std::vector<Case> lengths{
      {"a/b/c.txt", file_access::TooLong::No},
      {"new/" + name_max + "/" + name_max, file_access::TooLong::No},
      {folders(2500, 1) + "f.txt", file_access::TooLong::Folder},
      {"new/" + name_max + "n/f.txt", file_access::TooLong::Folder},
      {"new/" + name_max + "n", file_access::TooLong::File},
      // The folder fits, the whole path does not.
      {folders(19, 200) + name_max, file_access::TooLong::File},
  };
  // On Linux a name may have 255 bytes and a path 4096 with its end mark. 2500 folders of "d/"
  // make 5000 characters, too long though each name is short. In the last case the folders take 19
  // * 201 = 3819, which fits; the file name's 255 and the root push the whole over.
  for (const auto& c : lengths) EXPECT_EQ(file_access::too_long(root / c.path), c.part) << c.path.size();

  // A write that fails once the folders are made takes them away again, and only them.
  spit(root / "kept" / "k.txt", "k\n");
  spit(root / "src.txt", "source\n");
  const std::string tag = read("src.txt")["tag"];
  const std::string big(10000, 'n');
  std::optional<ToolOutcome> fresh, inside_kept, moved;
  with_small_file_size_limit([&] {
    fresh = run(tool_write, {{"path", "fresh/a/b/c.txt"}, {"content", big}});
    inside_kept = run(tool_write, {{"path", "kept/new/x.txt"}, {"content", big}});
    // Edit and move in one call: the target's folders are made before the write fails, so they
    // must go again and the source must keep its text.
    moved = run(tool_edit, {{"path", "src.txt"}, {"tag", tag}, {"ops", "PUT 1.=1:\n+" + big + "\nMV moved/deep/x.txt"}});
  });
  for (const auto* o : {&fresh, &inside_kept, &moved}) {
    const auto* r = &**o;
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message, "write failed: File too large (os error 27)");
  }
  EXPECT_FALSE(fs::exists(root / "fresh"));
  EXPECT_FALSE(fs::exists(root / "moved"));
  // The folder kept was there before the call, so the clean-up takes away new and stops there.
  EXPECT_FALSE(fs::exists(root / "kept" / "new"));
  EXPECT_EQ(slurp(root / "kept" / "k.txt"), "k\n");
  EXPECT_EQ(slurp(root / "src.txt"), "source\n");

  // The folders of a write that succeeds stay; a file on the way is no folder.
  EXPECT_TRUE(run(tool_write, {{"path", "fresh/a/b/c.txt"}, {"content", "c"}}));
  EXPECT_EQ(slurp(root / "fresh" / "a" / "b" / "c.txt"), "c");
  // k.txt is a plain file in the middle of the path, so no folder can be made below it and the
  // errno is passed on.
  auto on_file = file_access::make_parent_dirs(root / "kept" / "k.txt" / "sub" / "f");
  ASSERT_FALSE(on_file);
  EXPECT_EQ(on_file.error().err, ENOTDIR);

  // Made folders go unless kept, and a folder someone filled meanwhile stays.
  {
    auto made = file_access::make_parent_dirs(root / "m1" / "m2" / "m3" / "f");
    ASSERT_TRUE(made);
    // The last part of the path, f, is the file to come and is not made; the three are m1, m2 and
    // m3.
    EXPECT_EQ(made->count(), 3u);
    EXPECT_TRUE(fs::is_directory(root / "m1" / "m2" / "m3"));
  }
  // The result owns the folders it made. It left its scope without being told to keep them, so
  // they were removed, innermost to outermost.
  EXPECT_FALSE(fs::exists(root / "m1"));
  {
    auto made = file_access::make_parent_dirs(root / "m1" / "m2" / "f");
    ASSERT_TRUE(made);
    spit(root / "m1" / "theirs.txt", "t");
  }
  // m2 is empty and goes. m1 was made by the same call but now holds a file of someone else, so it
  // has to stay.
  EXPECT_FALSE(fs::exists(root / "m1" / "m2"));
  EXPECT_EQ(slurp(root / "m1" / "theirs.txt"), "t");

  // A folder on the way swapped for a link: nothing is made where it leads.
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "swapped");
  auto through = file_access::make_parent_dirs(root / "swapped" / "new" / "f");
  ASSERT_FALSE(through);
  // Moved marks a path that no longer leads where it was resolved, so callers can tell it from an
  // ordinary errno.
  EXPECT_EQ(through.error().kind, file_access::Fault::Kind::Moved);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

TEST_F(FileTools, ALinkSwappedInAfterTheCheckRedirectsNothing) {
  spit(root / "target.txt", "mine\n");
  spit(dir.path() / "victim.txt", "theirs\n");
  // Stands for the path a tool holds after its check; the swap below happens between that check
  // and the use.
  const fs::path resolved = root / "target.txt";
  // Resolution saw a plain file; then it became a link out of the workspace.
  fs::remove(resolved);
  fs::create_symlink(dir.path() / "victim.txt", resolved);
  auto w = file_access::replace_file(resolved, "overwritten\n");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, file_access::Fault::Kind::Moved);
  auto rd = file_access::read_regular_file(resolved, 1000);
  ASSERT_FALSE(rd);
  // ELOOP is what open() reports for a link it was told not to follow, so the link's target was
  // never opened.
  EXPECT_EQ(rd.error().err, ELOOP);
  EXPECT_EQ(slurp(dir.path() / "victim.txt"), "theirs\n");

  // A folder on the way swapped for a link: the parent no longer lives where it was resolved.
  fs::create_directories(root / "sub");
  fs::create_directories(dir.path() / "elsewhere");
  const fs::path inner = root / "sub" / "f.txt";
  fs::remove(root / "sub");
  fs::create_directory_symlink(dir.path() / "elsewhere", root / "sub");
  // Here the last name is no link, so looking at the file alone would notice nothing; it is the
  // parent folder that has to be checked again.
  EXPECT_FALSE(file_access::replace_file(inner, "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "f.txt"));
  EXPECT_FALSE(file_access::remove_file(root / "sub" / "nothing"));
}

TEST_F(FileTools, EditArgumentsAndFileRefusals) {
  struct Case {
    Json args;
    std::string expected;
  };
  fs::create_directories(root / "dir");
  // The byte E9 followed by a line feed is not valid UTF-8, though it is a letter in Latin-1.
  spit(root / "latin1.txt", "caf\xE9\n");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  const std::string tag_required =
      "EDIT_TAG_REQUIRED tag required; pass the 4-hex tag from the latest Read, Grep, Write, or Edit";
  const std::vector<Case> cases{
      {{{"path", "a"}}, tag_required},
      {{{"path", "a"}, {"tag", 5}, {"ops", "REM"}}, tag_required},
      {{{"path", "a"}, {"tag", "ABCD"}}, "INVALID_ARGUMENT ops required"},
      {{{"tag", "ABCD"}, {"ops", "REM"}}, "INVALID_ARGUMENT path required"},
      {{{"path", "gone.txt"}, {"tag", "ABCD"}, {"ops", "REM"}}, "TOOL_FAILED read failed: No such file or directory (os error 2)"},
      {{{"path", "dir"}, {"tag", "ABCD"}, {"ops", "REM"}}, "TOOL_FAILED read failed: Is a directory (os error 21)"},
      {{{"path", "pipe"}, {"tag", "ABCD"}, {"ops", "REM"}}, "INVALID_ARGUMENT Edit requires a regular file: pipe"},
      {{{"path", "latin1.txt"}, {"tag", "ABCD"}, {"ops", "REM"}},
       "EDIT_NOT_UTF8 latin1.txt is not valid UTF-8 text; Edit would replace its undecodable bytes throughout the "
       "file, so it leaves the file alone (Write replaces a file whole)"},
  };
  // The first cases name a file that does not exist and still get the argument error, so arguments
  // are checked before the disk. The later ones carry an unknown tag and get the file error, so
  // the file is checked before the tag.
  for (const auto& c : cases) EXPECT_EQ(refusal(tool_edit, c.args), c.expected) << c.args.dump();
  // The refused op was a delete, so this also shows that the file is still there.
  EXPECT_EQ(slurp(root / "latin1.txt"), "caf\xE9\n");
}

TEST_F(FileTools, EditKeepsLineEndsAndTheMark) {
  const std::string bytes = "\xEF\xBB\xBF" "one\r\ntwo\r\nthree\r\n";
  spit(root / "w.txt", bytes);
  Json r = read("w.txt");
  // The ops text mixes both line endings on purpose. Neither may decide how rows are written:
  // "four" goes in after the last line and gets the file's own CRLF.
  Json e = ok(tool_edit, {{"path", "w.txt"}, {"tag", r["tag"]}, {"ops", "PUT 2.=2:\r\n+TWO\r\nPUT >$:\n+four"}});
  EXPECT_EQ(slurp(root / "w.txt"), "\xEF\xBB\xBF" "one\r\nTWO\r\nthree\r\nfour\r\n");
  // The tag leaves out the mark and the carriage returns, so it equals the tag of the plain text.
  EXPECT_EQ(e["tag"], hl::tag_of_lf_text("one\nTWO\nthree\nfour\n"));
  EXPECT_EQ(e["header"], "[w.txt#" + e["tag"].get<std::string>() + "]");
  // Ops are echoed as their header lines without rows, and without the carriage return the first
  // one came with.
  EXPECT_EQ(e["ops"], (Json{"PUT 2.=2:", "PUT >$:"}));
  EXPECT_EQ(e["warnings"], Json::array());
  // The returned tag is a valid anchor for any line.
  ok(tool_edit, {{"path", "w.txt"}, {"tag", e["tag"]}, {"ops", "CUT 1.=1"}});
  EXPECT_EQ(slurp(root / "w.txt"), "\xEF\xBB\xBF" "TWO\r\nthree\r\nfour\r\n");
  // A row that carries a carriage return of its own: the recorded tag is the file's real one.
  Json cr = ok(tool_edit, {{"path", "w.txt"}, {"tag", hl::tag_of_lf_text("TWO\nthree\nfour\n")}, {"ops", "PUT 1.=1:\n+a\rb"}});
  // The expected tag is taken from the bytes on disk, normalised again. A tag of the text in
  // memory could differ, since the row's lone carriage return may read back differently, and the
  // next Edit would then not match.
  EXPECT_EQ(cr["tag"], hl::tag_of_lf_text(hl::normalize_file(slurp(root / "w.txt")).text));
}

TEST_F(FileTools, EditDeletesAndMoves) {
  spit(root / "gone.txt", "g\n");
  Json r = read("gone.txt");
  Json d = ok(tool_edit, {{"path", "gone.txt"}, {"tag", r["tag"]}, {"ops", "REM"}});
  // Compares the whole object: a deleted file has no text left, so the result carries neither tag
  // nor header.
  EXPECT_EQ(d, (Json{{"path", "gone.txt"}, {"root", "workspace"}, {"deleted", true}, {"ops", Json::array({"REM"})}, {"warnings", Json::array()}}));
  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  EXPECT_EQ(store->snapshot_count("s", hl::canonical_key(root / "gone.txt")), 0u);
  // The old tag does not matter any more; the second delete already fails on reading the file.
  EXPECT_EQ(refusal(tool_edit, {{"path", "gone.txt"}, {"tag", r["tag"]}, {"ops", "REM"}}).substr(0, 24), "TOOL_FAILED read failed:");

  spit(root / "src.txt", "a\nb\n");
  r = read("src.txt");
  // The text change and the move are one step: the new text is written at the target, whose
  // folders are made on the way, and then the source goes.
  Json m = ok(tool_edit, {{"path", "src.txt"}, {"tag", r["tag"]}, {"ops", "PUT 1.=1:\n+A\nMV new/dir/dst.txt"}});
  EXPECT_EQ(m["path"], "new/dir/dst.txt");
  EXPECT_EQ(m["movedFrom"], "src.txt");
  EXPECT_EQ(m["ops"], (Json{"PUT 1.=1:", "MV new/dir/dst.txt"}));
  EXPECT_FALSE(fs::exists(root / "src.txt"));
  EXPECT_EQ(slurp(root / "new/dir/dst.txt"), "A\nb\n");
  // The source's snapshots are dropped with it, so a tag from before the move no longer finds any
  // text under the old path.
  EXPECT_EQ(store->snapshot_count("s", hl::canonical_key(root / "src.txt")), 0u);
  // Works without a new Read because the move recorded the new text under the target's path, with
  // its lines as seen.
  ok(tool_edit, {{"path", "new/dir/dst.txt"}, {"tag", m["tag"]}, {"ops", "PUT 2.=2:\n+B"}});
  EXPECT_EQ(slurp(root / "new/dir/dst.txt"), "A\nB\n");

  // Onto a denied name: refused before anything is written; the source stays.
  spit(root / "s2.txt", "x\n");
  r = read("s2.txt");
  // The target of a move passes the same denylist as a path given directly.
  EXPECT_EQ(refusal(tool_edit, {{"path", "s2.txt"}, {"tag", r["tag"]}, {"ops", "MV .env"}}).substr(0, 21), "WORKSPACE_PATH_DENIED");
  EXPECT_EQ(slurp(root / "s2.txt"), "x\n");
  EXPECT_FALSE(fs::exists(root / ".env"));
  // Out of the workspace without permission.
  EXPECT_EQ(refusal(tool_edit, {{"path", "s2.txt"}, {"tag", r["tag"]}, {"ops", "MV ../out.txt"}}),
            "PATH_OUTSIDE_WORKSPACE PATH_OUTSIDE_WORKSPACE");
  // Onto itself, by another spelling: the file survives with the new text.
  Json self = ok(tool_edit, {{"path", "s2.txt"}, {"tag", r["tag"]}, {"ops", "PUT 1.=1:\n+y\nMV ./s2.txt"}});
  // Source and target are one file here, so removing the source after the write would delete the
  // new text.
  EXPECT_EQ(slurp(root / "s2.txt"), "y\n");
  EXPECT_EQ(self["tag"], hl::tag_of_lf_text("y\n"));
  // Over an existing file: replaced.
  spit(root / "s3.txt", "three\n");
  spit(root / "s4.txt", "four\n");
  r = read("s3.txt");
  // A move needs no text change, and the file it replaces needs neither a Read nor a tag; the tag
  // covers the source alone.
  ok(tool_edit, {{"path", "s3.txt"}, {"tag", r["tag"]}, {"ops", "MV s4.txt"}});
  EXPECT_EQ(slurp(root / "s4.txt"), "three\n");
  EXPECT_FALSE(fs::exists(root / "s3.txt"));
}

}  // namespace
}  // namespace kivo::tools
