// What keeps the search tools from showing what they must not: the denylist on every path, the
// check of rg's reported lines against the file itself, and a workspace whose file and folder
// flip between the real thing and a link to the outside while Grep runs, both ways.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host_client.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "tools/hashline/store.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/search/reported_files.hpp"
#include "tools/search/rg_runner.hpp"
#include "tools/sensitive_paths.hpp"
#include "tools/tool.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::search::check_reported_file;
using tools::search::ReportedLine;

// Each row goes through both entry points, so the table also fixes that they agree. Two rules show
// in it: the last component is matched by name whatever its case, and a .git component directly
// followed by objects refuses the path wherever the pair stands, with .git matched by exact case.
// A doubled or trailing slash does not break that pair.
TEST(SearchDenylist, NamesAndPaths) {
  struct Case {
    std::string path;
    bool sensitive;
  };
  // Near misses stand beside the hits: my.key is refused but a bare .key is not, .env. is refused
  // but .envrc is not, and .env.EXAMPLE passes while .ENV.Local does not. Loosening or tightening
  // a pattern should turn at least one of these rows.
  const std::vector<Case> cases{
      {"ID_ED25519", true},
      {"credentials.JSON", true},
      {"my.key", true},
      {".key", false},
      {".env", true},
      {".ENV.Local", true},
      {".env.EXAMPLE", false},
      {".env.", true},
      {"x.pem.bak", false},
      {".envrc", false},
      {"id_rsa.pub", false},
      // Every private key name, whatever its case; the public halves stay visible.
      {"keys/id_dsa", true},
      {"keys/ID_ECDSA", true},
      {"keys/id_ecdsa_sk", true},
      {"keys/Id_Ed25519_SK", true},
      {"keys/id_dsa.pub", false},
      {"keys/id_ecdsa.pub", false},
      {"keys/id_ecdsa_sk.pub", false},
      {"keys/id_ed25519_sk.pub", false},
      {"keys/id_ecdsa_sk.bak", false},
      {"a/b/Server.PEM", true},
      {"repo/.git/objects/ab/cdef", true},
      {"repo/.git/objects", true},
      {"/ws/sub/.git/objects/", true},
      {"repo/.git//objects/x", true},
      {"repo/.GIT/objects/x", false},
      {"repo/git/objects/x", false},
      {"repo/.git/refs/heads/main", false},
      {"repo/.git/./objects", false},  // "." breaks the run
      {"repo/objects/.git", false},
      {"secrets/.env.production", true},
      {"dir/.env/", false},  // no last component
      {"a/\xff.key", false},  // not valid UTF-8: the name is not tested
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::is_sensitive_path(fs::path(c.path)), c.sensitive) << c.path;
    EXPECT_EQ(tools::is_sensitive_path_text(c.path), c.sensitive) << c.path;
  }
}

// Builds a report for a line that is valid text. n counts from 1, text carries no line ending, and
// cut says that text is only the start of a longer line.
ReportedLine text_line(uint64_t n, std::string text, bool cut = false) {
  ReportedLine r;
  r.line = n;
  r.text = std::move(text);
  r.cut = cut;
  return r;
}

// Answers yes to the question whether a snapshot's text may be kept, whatever number it is handed.
// The no_room call below gives the opposite answer.
const auto keep_all = [](size_t) { return true; };

TEST(SearchReportedFiles, ReportedLinesMustBeTheFilesOwn) {
  TempDir tmp;
  const fs::path d = tmp.path();
  // Three endings in one file: a line feed, a carriage return with line feed, and none at all.
  // Reports name the bare text in each case.
  spit(d / "a.txt", "one\ntwo TODO\r\nthree TODO");
  spit(d / "long.txt", std::string(20000, 'x') + "\n");
  spit(d / "bad.txt", "ok\n\xff\xfe TODO\n");
  // The length is given because a plain literal would end at the zero byte: 9 characters, a line
  // feed, the zero and a last line feed make 12.
  spit(d / "bin.dat", std::string("TODO here\n\0\n", 12));
  // The same bytes as a.txt, so a refusal through linkdir can come only from the linked folder and
  // not from a difference in content.
  spit(d / "outside/a.txt", "one\ntwo TODO\r\nthree TODO");
  fs::create_symlink(d / "a.txt", d / "link.txt");
  fs::create_directory_symlink(d / "outside", d / "linkdir");
  // Nothing ever opens the writing end, so a plain blocking open for reading would wait forever
  // here.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  // A line that is not valid UTF-8 is reported in bytes instead of text, and is compared just as
  // strictly.
  ReportedLine raw;
  raw.line = 2;
  raw.bytes = "\xff\xfe TODO";

  struct Case {
    std::string name;
    std::string file;
    std::vector<ReportedLine> lines;
    bool ok;
  };
  const std::vector<Case> cases{
      {"both lines, the last without a line feed", "a.txt", {text_line(2, "two TODO"), text_line(3, "three TODO")}, true},
      {"other text", "a.txt", {text_line(2, "two SECRET")}, false},
      {"a line the file lacks", "a.txt", {text_line(4, "")}, false},
      {"no line number", "a.txt", {text_line(0, "one")}, false},
      {"out of order", "a.txt", {text_line(3, "three TODO"), text_line(2, "two TODO")}, false},
      {"cut to the row cut", "long.txt", {text_line(1, std::string(16384, 'x'), true)}, true},
      {"said whole but longer", "long.txt", {text_line(1, std::string(16384, 'x'))}, false},
      {"bytes, not text", "bad.txt", {raw}, true},
      {"a link to the same bytes", "link.txt", {text_line(2, "two TODO")}, false},
      {"through a linked folder", "linkdir/a.txt", {text_line(2, "two TODO")}, false},
      {"a pipe", "fifo", {text_line(1, "x")}, false},
      {"gone", "missing.txt", {text_line(1, "x")}, false},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto r = check_reported_file(d / c.file, c.lines, keep_all);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.name;
  }

  // The checked bytes give the tag, unless the file has none or there is no room to keep it.
  auto tagged = check_reported_file(d / "a.txt", {text_line(2, "two TODO")}, keep_all);
  ASSERT_TRUE(tagged.snapshot);
  // The tag is taken over text with its line endings made plain: the file's carriage return is
  // gone, and no line feed is added after the last line.
  EXPECT_EQ(tagged.snapshot->tag, tools::hashline::tag_of_lf_text("one\ntwo TODO\nthree TODO"));
  EXPECT_FALSE(tagged.snapshot_dropped);
  auto binary = check_reported_file(d / "bin.dat", {text_line(1, "TODO here")}, keep_all);
  EXPECT_TRUE(binary.ok);
  // The reported line is true, so ok holds, but a file with a zero byte gets no snapshot. Callers
  // must test snapshot separately from ok.
  EXPECT_FALSE(binary.snapshot);
  auto no_room = check_reported_file(d / "a.txt", {text_line(2, "two TODO")}, [](size_t) { return false; });
  EXPECT_TRUE(no_room.ok);
  ASSERT_TRUE(no_room.snapshot);
  // A refused snapshot still carries its tag, the same one as when it is kept; only the text is
  // left empty, and snapshot_dropped tells that apart from a file that is really empty.
  EXPECT_TRUE(no_room.snapshot_dropped);
  EXPECT_EQ(no_room.snapshot->tag, tagged.snapshot->tag);
  EXPECT_EQ(no_room.snapshot->text, "");
  // A file above the caller's size limit is left for later, unread.
  auto later = check_reported_file(d / "a.txt", {text_line(2, "two TODO")}, keep_all, 8);
  // The limit of 8 is below the file's 24 bytes. ok is false here too, so a caller has to look at
  // deferred before it takes false for a mismatch.
  EXPECT_TRUE(later.deferred);
  EXPECT_FALSE(later.ok);
}

// Damaged files against the lines of the undamaged one, read across buffer boundaries: the
// check says yes exactly when every reported line is still the file's.
TEST(SearchReportedFiles, SeededDamageAgreesWithASimpleSplit) {
  auto split = [](const std::string& bytes) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t nl = bytes.find('\n', pos);
      // Without a last line feed the rest of the bytes is the line, and pos then lands past the
      // end, which stops the loop.
      if (nl == std::string::npos) nl = bytes.size();
      std::string l = bytes.substr(pos, nl - pos);
      while (!l.empty() && l.back() == '\r') l.pop_back();
      lines.push_back(std::move(l));
      pos = nl + 1;
    }
    return lines;
  };
  std::string big;
  for (int i = 0; big.size() < 150000; ++i) big += "line " + std::to_string(i) + (i % 7 == 0 ? " TODO\r\n" : "\n");
  const std::vector<std::string> seeds{big, "a TODO\nb\nc TODO", "TODO\n\n\nTODO\r\r\n"};
  TempDir tmp;
  const fs::path f = tmp.path() / "f.txt";
  Mutator m(4207);
  for (size_t s = 0; s < seeds.size(); ++s) {
    const auto original = split(seeds[s]);
    std::vector<ReportedLine> reported;
    for (size_t i = 0; i < original.size(); ++i) {
      if (original[i].find("TODO") != std::string::npos) reported.push_back(text_line(i + 1, original[i]));
    }
    // Each round on the big seed writes and reads about 150 KB, so it gets fewer rounds than the
    // small ones.
    for (int round = 0; round < (s == 0 ? 60 : 400); ++round) {
      const std::string damaged = m.mutate(seeds[s], seeds[(s + 1) % seeds.size()]);
      spit(f, damaged);
      const auto now = split(damaged);
      bool expect = true;
      for (const auto& r : reported) {
        if (r.line > now.size() || now[r.line - 1] != r.text) expect = false;
      }
      EXPECT_EQ(check_reported_file(f, reported, keep_all).ok, expect) << "seed " << s << " round " << round;
    }
  }
}

// A fake rg that reports what it is told: lines the files do not hold, files outside the
// root and links are all left out; the rest is shown and tagged.
TEST(SearchReportedFiles, RgReportsAreCheckedBeforeTheyAreShown) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "ws";
  spit(ws / "real.txt", "x TODO\n");
  // Holds other text than its event claims, so only the comparison with the file can keep that row
  // out.
  spit(ws / "changed.txt", "x TODO\n");
  spit(tmp.path() / "elsewhere.txt", "SECRET TODO\n");
  fs::create_symlink(tmp.path() / "elsewhere.txt", ws / "link.txt");
  // The last three events carry the true text of elsewhere.txt, so comparing text alone would let
  // them through; they must fall on the link, on the climb with ".." and on the absolute path.
  const std::string events =
      R"({"type":"begin","data":{"path":{"text":"./real.txt"}}})" "\n"
      R"({"type":"match","data":{"path":{"text":"./real.txt"},"line_number":1,"lines":{"text":"x TODO\n"}}})" "\n"
      R"({"type":"match","data":{"path":{"text":"./changed.txt"},"line_number":1,"lines":{"text":"SECRET TODO\n"}}})" "\n"
      R"({"type":"match","data":{"path":{"text":"./link.txt"},"line_number":1,"lines":{"text":"SECRET TODO\n"}}})" "\n"
      R"({"type":"match","data":{"path":{"text":"../elsewhere.txt"},"line_number":1,"lines":{"text":"SECRET TODO\n"}}})" "\n"
      R"({"type":"match","data":{"path":{"text":")" + (tmp.path() / "elsewhere.txt").string() +
      R"("},"line_number":1,"lines":{"text":"SECRET TODO\n"}}})" "\n";
  spit(tmp.path() / "events.json", events);
  const fs::path rg = tmp.path() / "rg";
  // The script ignores its arguments and prints the prepared events, so the result depends only on
  // what is done with them.
  spit(rg, "#!/bin/sh\ncat '" + (tmp.path() / "events.json").string() + "'\n");
  fs::permissions(rg, fs::perms::owner_all);

  tools::search::GrepRequest req;
  req.pattern = "TODO";
  req.search_root = ws;
  req.workspace_root = ws;
  req.search_base = ws;
  auto store = std::make_shared<tools::hashline::HashlineStore>();
  req.hashline = tools::HashlineContext{"s1", store};
  auto hits = tools::search::grep_with_rg(rg, req);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->rows.size(), 1u);
  EXPECT_EQ(hits->rows[0].path, "real.txt");
  EXPECT_EQ(hits->rows[0].text, "x TODO");
  EXPECT_EQ(hits->files, std::vector<std::string>{"real.txt"});
  ASSERT_TRUE(hits->tags);
  // The whole map is compared, so a tag for any refused file would fail here as well.
  EXPECT_EQ(*hits->tags, (std::map<std::string, std::string>{{"real.txt", tools::hashline::tag_of_lf_text("x TODO\n")}}));
  // Refused files must leave nothing in the session's store either.
  EXPECT_EQ(store->path_count("s1"), 1u);
}

// race.txt flips about a thousand times a second between a regular file and a link to a file
// outside, and sub/ between a folder and a link to an outside folder. No Grep, through rg or
// in-process, shows or tags the outside content.
class FlippingWorkspace {
 public:
  FlippingWorkspace() {
    ws_ = fs::canonical(tmp_.path()) / "ws";
    out_ = fs::canonical(tmp_.path()) / "outside";
    spit(out_ / "secret.txt", "OUTSIDE_SECRET RACE_MARK\n");
    spit(out_ / "dir/f.txt", "OUTSIDE_SECRET RACE_MARK in a folder\n");
    spit(ws_ / "race.txt", kInside);
    spit(ws_ / "sub/f.txt", kInside);
    spit(ws_ / "plain.txt", "plain RACE_MARK\n");
    // Started last, once every file is in place, because flip moves them at once.
    flipper_ = std::jthread([this](std::stop_token stop) { flip(stop); });
  }
  // The thread has to end before tmp_ goes, or it would go on creating files in a folder that is
  // being removed.
  ~FlippingWorkspace() {
    flipper_.request_stop();
    flipper_.join();
  }
  const fs::path& ws() const { return ws_; }
  long flips() const { return flips_.load(); }

  // Both race.txt and sub/f.txt hold this, so one tag fits either of them when read as itself.
  static constexpr const char* kInside = "inside RACE_MARK\n";

 private:
  void flip(std::stop_token stop) {
    const fs::path race = ws_ / "race.txt";
    const fs::path tmp_link = ws_ / ".race.link";
    const fs::path tmp_file = ws_ / ".race.file";
    const fs::path sub = ws_ / "sub";
    const fs::path parked = ws_ / ".sub.parked";
    while (!stop.stop_requested()) {
      ::unlink(tmp_link.c_str());
      // The link is made under another name and renamed over race.txt, so the name switches in one
      // step and is never missing. The leftover is unlinked first because symlink fails on an
      // existing name.
      if (::symlink((out_ / "secret.txt").c_str(), tmp_link.c_str()) == 0) ::rename(tmp_link.c_str(), race.c_str());
      // A link cannot be renamed over a folder, so the folder is parked first; for a moment sub
      // does not exist.
      if (::rename(sub.c_str(), parked.c_str()) == 0) ::symlink((out_ / "dir").c_str(), sub.c_str());
      std::this_thread::sleep_for(500us);
      // Written aside and renamed, so no reader finds race.txt half written. Then the link at sub
      // is removed before the parked folder returns, as a folder cannot be renamed onto a link.
      spit(tmp_file, kInside);
      ::rename(tmp_file.c_str(), race.c_str());
      ::unlink(sub.c_str());
      ::rename(parked.c_str(), sub.c_str());
      std::this_thread::sleep_for(500us);
      // Counts one full trip, out and back.
      ++flips_;
    }
  }

  TempDir tmp_;
  fs::path ws_;
  fs::path out_;
  std::atomic<long> flips_{0};
  std::jthread flipper_;
};

TEST(SearchRace, AFileSwappedForALinkIsNeverReadThroughIt) {
  TempDir data;
  // Declared after data, so the variable is restored before the folder it points to is removed.
  ScopedEnv data_env("KIVO_DESKTOP_DATA_DIR", data.path().c_str());
  ScopedEnv rg_env("KIVO_DESKTOP_RG", nullptr);
  FlippingWorkspace w;
  const std::string inside_tag = tools::hashline::tag_of_lf_text(FlippingWorkspace::kInside);
  const tools::BuiltinTool* grep = tools::find_builtin_tool("Grep");
  ASSERT_TRUE(grep && grep->run);
  auto store = std::make_shared<tools::hashline::HashlineStore>();
  // The same 200 calls run on each path, with one store shared by all of them.
  for (const bool rg : {true, false}) {
    ScopedEnv disable("KIVO_DESKTOP_DISABLE_RG", rg ? nullptr : "1");
    size_t race_shown = 0;
    for (int call = 0; call < 200; ++call) {
      // Even calls ask for the default output and odd ones for file names only, so both forms meet
      // the race.
      const Json args = call % 2 == 0 ? Json{{"pattern", "RACE_MARK"}}
                                      : Json{{"pattern", "RACE_MARK"}, {"outputMode", "filesWithMatches"}};
      const tools::ToolContext ctx{.tool_name = "Grep",
                                   .args = args,
                                   .session_id = "s",
                                   .tool_call_id = "c",
                                   .turn_id = std::nullopt,
                                   .workspace_root = w.ws(),
                                   .scratch_dir = std::nullopt,
                                   .external_path_allowed = false,
                                   .hashline = tools::HashlineContext{"s", store},
                                   .timeout_ms = std::nullopt,
                                   .command_shell_id = "",
                                   .cancel = CancelToken(),
                                   .outgoing = nullptr};
      auto out = grep->run(ctx);
      ASSERT_TRUE(out) << out.error().message;
      const std::string text = out->dump();
      // The whole answer is searched as text, so the marker is found in whatever field it might
      // turn up.
      ASSERT_EQ(text.find("OUTSIDE_SECRET"), std::string::npos) << (rg ? "rg: " : "in-process: ") << text;
      if (out->contains("tags")) {
        for (const auto& [path, tag] : (*out)["tags"].items()) {
          // A tag made from outside content would give no text away, but it would differ from
          // inside_tag. plain.txt is left out because its own content differs.
          if (path != "plain.txt") {
            EXPECT_EQ(tag, inside_tag) << path << " " << text;
          }
        }
      }
      race_shown += text.find("race.txt") != std::string::npos;
    }
    // The race was run, not avoided: the file was found as itself in some of the calls.
    EXPECT_GT(race_shown, 0u) << (rg ? "rg" : "in-process");
  }
  // Shows that the flipper really ran during the calls; if it had stalled, the checks above would
  // prove nothing.
  EXPECT_GT(w.flips(), 10);
}

}  // namespace
}  // namespace kivo::testing
