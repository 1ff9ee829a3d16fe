// Glob and Grep through tools.execute on the real host, once with the system rg and once
// with it disabled: the same cases give the same results (newest first, budgets, notices,
// tags Edit can anchor on, the ignore files' rules), the denylist holds whatever rg is told
// and whatever path names the object store, a search ends on tools.abort, and hostile ignore
// files cannot hold or blow up rg.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "host_client.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

HostOptions with_rg(bool rg) {
  HostOptions o;
  if (rg) {
    o.env["KIVO_DESKTOP_DISABLE_RG"] = std::nullopt;
  } else {
    o.env["KIVO_DESKTOP_DISABLE_RG"] = "";
  }
  o.env["KIVO_DESKTOP_RG"] = std::nullopt;
  return o;
}

// The workspace of every case, with fixed modification times (newest first: README.md,
// src/a.ts, src/b.tsx, docs/x.md, docs/a/b.md, lone.txt).
void build_workspace(const fs::path& ws) {
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(2);
  const std::vector<std::tuple<std::string, std::string, int>> files{
      {"README.md", "read me TODO\n", 40},
      {"src/a.ts", "alpha\nbeta TODO\ngamma TODO\n", 30},
      {"src/b.tsx", "TODO one\n", 20},
      {"docs/x.md", "nothing\n", 10},
      {"docs/a/b.md", "TODO deep\r\nline two\r\n", 5},
      {"lone.txt", "x\ry TODO\n", 1},
      {"bin.dat", std::string("TODO\0binary", 11), 0},
      {"node_modules/p/i.js", "TODO hidden\n", 50},
      {".env.local", "TODO secret\n", 50},
      {"debug.log", "TODO log\n", 50},
      {"ignored.txt", "TODO ignored\n", 50},
      {".gitignore", "ignored.txt\n", -10},
      {".git/HEAD", "ref: refs/heads/main\n", -10},
  };
  for (const auto& [path, text, dt] : files) {
    spit(ws / path, text);
    fs::last_write_time(ws / path, t0 + std::chrono::seconds(dt));
  }
}

Json strip_duration(Json r) {
  r.erase("durationMs");
  return r;
}

class SearchToolsE2E : public ::testing::TestWithParam<bool> {
 protected:
  SearchToolsE2E() : t(with_rg(GetParam())) { build_workspace(t.project()); }
  Json run(const std::string& tool, const Json& args) { return t.execute(t.params(sid, tool, args)); }
  Json content(const std::string& tool, const Json& args) {
    Json r = run(tool, args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["content"];
  }

  ToolHost t;
  std::string sid = t.session();
};

TEST_P(SearchToolsE2E, GlobListsNewestFirstUnderTheIgnoreRules) {
  EXPECT_EQ(content("Glob", Json::object()),
            (Json{{"count", 8},
                  {"matches", {"README.md", "src/a.ts", "src/b.tsx", "docs/x.md", "docs/a/b.md", "lone.txt", "bin.dat",
                               ".gitignore"}},
                  {"truncated", false}}));
  EXPECT_EQ(content("Glob", {{"pattern", "*.md"}})["matches"], (Json{"README.md", "docs/x.md", "docs/a/b.md"}));
  EXPECT_EQ(content("Glob", {{"pattern", "docs/*.md"}})["matches"], (Json{"docs/x.md"}));
  EXPECT_EQ(content("Glob", {{"pattern", "docs/**/*.md"}})["matches"], (Json{"docs/x.md", "docs/a/b.md"}));
  EXPECT_EQ(content("Glob", {{"path", "node_modules"}})["matches"], (Json{"node_modules/p/i.js"}));
  EXPECT_EQ(content("Glob", {{"path", "   "}, {"pattern", "*.log"}})["matches"], Json::array());

  Json two = content("Glob", {{"limit", 2}});
  EXPECT_EQ(two["matches"], (Json{"README.md", "src/a.ts"}));
  EXPECT_EQ(two["truncated"], true);
  EXPECT_EQ(two["notice"],
            "more files match; raise limit (max 1000) or narrow pattern/path. Results are ordered by modification "
            "time, newest first");
  for (const Json& limit : {Json(0), Json("2"), Json(2.5), Json(-1)}) {
    EXPECT_EQ(content("Glob", {{"limit", limit}})["count"], 8) << limit.dump();
  }
}

TEST_P(SearchToolsE2E, GrepGivesTheSameRowsTagsAndLimitsEitherWay) {
  Json all = content("Grep", {{"pattern", "TODO"}});
  EXPECT_EQ(all["matches"], (Json{{{"line", 1}, {"path", "README.md"}, {"text", "read me TODO"}},
                                  {{"line", 2}, {"path", "src/a.ts"}, {"text", "beta TODO"}},
                                  {{"line", 3}, {"path", "src/a.ts"}, {"text", "gamma TODO"}},
                                  {{"line", 1}, {"path", "src/b.tsx"}, {"text", "TODO one"}},
                                  {{"line", 1}, {"path", "docs/a/b.md"}, {"text", "TODO deep"}},
                                  {{"line", 1}, {"path", "lone.txt"}, {"text", "x\ry TODO"}}}))
      << all.dump();
  EXPECT_EQ(all["count"], 6);
  EXPECT_EQ(all["files"], 5);
  EXPECT_EQ(all["truncated"], false);
  // Every file but the one with a lone carriage return is tagged.
  EXPECT_EQ(all["tags"].size(), 4u) << all.dump();
  EXPECT_FALSE(all["tags"].contains("lone.txt"));

  // The tag and the shown line are enough for an Edit.
  Json edit = run("Edit", {{"path", "src/a.ts"}, {"tag", all["tags"]["src/a.ts"]}, {"ops", "PUT 2.=2:\n+beta DONE"}});
  EXPECT_EQ(edit["ok"], true) << edit.dump();
  EXPECT_EQ(slurp(t.project() / "src/a.ts"), "alpha\nbeta DONE\ngamma TODO\n");

  Json files = content("Grep", {{"pattern", "todo"}, {"caseInsensitive", true}, {"outputMode", "files-with-matches"},
                                {"headLimit", 2}});
  // The Edit made src/a.ts the newest file.
  EXPECT_EQ(files["files"], (Json{"src/a.ts", "README.md"}));
  EXPECT_EQ(files["count"], 2);
  EXPECT_EQ(files["truncated"], true);
  EXPECT_EQ(files["notice"],
            "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
            "headLimit");
  EXPECT_EQ(content("Grep", {{"pattern", "todo"}, {"caseInsensitive", "true"}})["count"], 0);

  Json counts = content("Grep", {{"pattern", "TODO"}, {"outputMode", "count"}, {"include", " *.{ts,tsx} "}});
  EXPECT_EQ(counts["counts"], (Json{{{"count", 1}, {"path", "src/a.ts"}}, {{"count", 1}, {"path", "src/b.tsx"}}}));
  EXPECT_EQ(counts["count"], 2);

  Json one = content("Grep", {{"pattern", "TODO"}, {"headLimit", 1}});
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["files"], 1);
  EXPECT_EQ(one["truncated"], true);
  Json exact = content("Grep", {{"pattern", "TODO"}, {"path", "src/b.tsx"}, {"headLimit", 1}});
  EXPECT_EQ(exact["truncated"], false);
  EXPECT_EQ(exact["files"], 1);

  EXPECT_EQ(content("Grep", {{"pattern", "TODO"}, {"path", ".env.local"}}),
            (Json{{"count", 0}, {"files", 0}, {"matches", Json::array()}, {"truncated", false}}));
  EXPECT_EQ(content("Grep", {{"pattern", "hidden"}, {"path", "node_modules"}})["count"], 1);
  EXPECT_EQ(content("Grep", {{"pattern", "absent-text"}}),
            (Json{{"count", 0}, {"files", 0}, {"matches", Json::array()}, {"truncated", false}}));
}

TEST_P(SearchToolsE2E, RefusalsComeBeforeAnySearch) {
  struct Case {
    std::string tool;
    Json args;
    std::string code;
    std::string message;  // prefix
  };
  const std::vector<Case> cases{
      {"Grep", Json::object(), "INVALID_ARGUMENT", "pattern required"},
      {"Grep", {{"pattern", 42}}, "INVALID_ARGUMENT", "pattern required"},
      {"Grep", {{"pattern", "(a"}}, "INVALID_ARGUMENT", "regex parse error"},
      {"Grep", {{"pattern", "a"}, {"outputMode", "Content"}}, "INVALID_ARGUMENT",
       "unknown outputMode: Content (content | filesWithMatches | count)"},
      {"Grep", {{"pattern", "a"}, {"include", "src/[a"}}, "INVALID_ARGUMENT", "error parsing glob 'src/[a': "},
      {"Grep", {{"pattern", "a"}, {"path", "missing"}}, "INVALID_ARGUMENT", "path is not a file or directory: missing"},
      {"Glob", {{"pattern", "src/[a"}}, "INVALID_ARGUMENT", "error parsing glob 'src/[a': "},
      {"Glob", {{"path", "README.md"}}, "INVALID_ARGUMENT", "path is not a directory: README.md"},
  };
  for (const auto& c : cases) {
    Json r = run(c.tool, c.args);
    EXPECT_EQ(r["ok"], false) << c.args.dump();
    EXPECT_EQ(r["errorCode"], c.code) << c.args.dump() << r.dump();
    EXPECT_TRUE(r["content"]["error"].get<std::string>().starts_with(c.message)) << r.dump();
  }
}

TEST_P(SearchToolsE2E, TheObjectStoreStaysHiddenWhateverPathNamesIt) {
  spit(t.project() / "sub/.git/objects/ab/cdef", "BLOB CONTENT\n");
  spit(t.project() / "sub/.git/HEAD", "ref: refs/heads/main\n");
  spit(t.project() / "sub/file.txt", "plain\n");
  const std::vector<std::pair<Json, Json>> globs{
      {{{"path", "sub/.git/objects"}, {"pattern", "**/*"}}, Json::array()},
      {{{"path", "sub/.git/objects/ab"}}, Json::array()},
      {{{"path", "sub/.git/objects/../objects"}}, Json::array()},
      {{{"path", "sub/.git"}}, Json{"sub/.git/HEAD"}},
      {{{"path", "sub"}, {"pattern", "**/*"}}, Json{"sub/file.txt", "sub/.git/HEAD"}},
  };
  for (const auto& [args, expected] : globs) {
    Json found = content("Glob", args)["matches"];
    std::sort(found.begin(), found.end());
    Json want = expected;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want) << args.dump();
  }
  for (const Json& args : {Json{{"pattern", "[A-Z]"}, {"path", "sub/.git/objects"}},
                           Json{{"pattern", "BLOB"}, {"path", "sub/.git/objects/ab/cdef"}},
                           Json{{"pattern", "BLOB"}, {"path", "sub/.git"}, {"outputMode", "count"}},
                           Json{{"pattern", "BLOB"}, {"path", "sub"}, {"outputMode", "filesWithMatches"}},
                           Json{{"pattern", "BLOB"}}}) {
    Json r = content("Grep", args);
    EXPECT_EQ(r["count"], 0) << args.dump() << r.dump();
    EXPECT_EQ(r.dump().find("BLOB"), std::string::npos) << r.dump();
  }
}

// The same tree and rules in both ignore files give the same files through Glob, the
// in-process Grep and Grep through rg. The rules of the data directory's "ignore" are anchored
// at the workspace root like those of ".kivo-desktopignore".
TEST_P(SearchToolsE2E, IgnoreFileRulesHideTheSameFilesEveryWay) {
  TempDir fresh;  // a workspace of its own, outside the fixture's repository
  const fs::path ws = fresh.path() / "ws";
  spit(ws / ".kivo-desktopignore",
       "src/ka.py\ndocs/\n*.tmp\n!keep.tmp\n/top.txt\nnested/deep/\na/**/z.txt\n");
  spit(t.host.data_dir() / "ignore", "gen/out.txt\n/root-only.md\n*.bak\nlib/*.c\n");
  const std::vector<std::string> files{
      "src/ka.py", "src/kb.py", "src/sub/ka.py", "docs/d.md", "x/docs/e.md", "a.tmp", "keep.tmp", "top.txt",
      "x/top.txt", "nested/deep/f.txt", "nested/f.txt", "a/b/c/z.txt", "a/z.txt", "x/a/z.txt", "gen/out.txt",
      "x/gen/out.txt", "root-only.md", "x/root-only.md", "f.bak", "lib/m.c", "lib/sub/m.c", "ok.txt"};
  for (const auto& f : files) spit(ws / f, "hit\n");
  const Json expected{".kivo-desktopignore", "keep.tmp", "lib/sub/m.c", "nested/f.txt", "ok.txt",
                      "src/kb.py", "src/sub/ka.py", "x/a/z.txt", "x/gen/out.txt", "x/root-only.md", "x/top.txt"};
  const std::string sid = t.host.call("session.create", {{"projectPath", ws.string()}, {"mode", "agent"}})["session"]["id"];
  auto sorted = [](Json list) {
    std::sort(list.begin(), list.end());
    return list;
  };
  Json globbed = t.execute(t.params(sid, "Glob", Json::object()));
  EXPECT_EQ(sorted(globbed["content"]["matches"]), expected) << globbed.dump();
  Json grepped = t.execute(t.params(sid, "Grep", {{"pattern", ""}, {"outputMode", "filesWithMatches"}}));
  EXPECT_EQ(sorted(grepped["content"]["files"]), expected) << grepped.dump();
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutRg, SearchToolsE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "SystemRg" : "InProcess"; });

// The same calls on two hosts, one with rg and one without, give equal results.
TEST(SearchToolsParity, RgAndTheInProcessSearchAgree) {
  ToolHost a(with_rg(true));
  ToolHost b(with_rg(false));
  build_workspace(a.project());
  build_workspace(b.project());
  const std::string sa = a.session();
  const std::string sb = b.session();
  const std::vector<std::pair<std::string, Json>> calls{
      {"Grep", {{"pattern", "TODO|two"}}},
      {"Grep", {{"pattern", "^T"}, {"outputMode", "count"}}},
      {"Grep", {{"pattern", ""}, {"outputMode", "filesWithMatches"}}},
      {"Grep", {{"pattern", "o"}, {"headLimit", 3}}},
      {"Grep", {{"pattern", "TODO"}, {"include", "docs/**"}}},
      {"Grep", {{"pattern", "TODO"}, {"path", "docs"}}},
      {"Grep", {{"pattern", "TODO"}, {"path", "."}}},
      {"Glob", {{"pattern", "**/*.md"}}},
  };
  for (const auto& [tool, args] : calls) {
    Json ra = a.execute(a.params(sa, tool, args));
    Json rb = b.execute(b.params(sb, tool, args));
    ra.erase("toolCallId");
    rb.erase("toolCallId");
    EXPECT_EQ(strip_duration(ra), strip_duration(rb)) << tool << " " << args.dump();
  }
}

// In-process only: lines past the row cut, and a pattern that backtracks without end.
TEST(SearchToolsInProcess, CutLinesAndTheMatchLimit) {
  ToolHost t(with_rg(false));
  const std::string sid = t.session();
  spit(t.project() / "long.txt", std::string(20000, 'a') + "\n" + std::string(16384, 'b') + "TAIL\n");
  spit(t.project() / "evil.txt", std::string(40, 'a') + "!\n");
  Json r = t.execute(t.params(sid, "Grep", {{"pattern", "a+"}, {"path", "long.txt"}}));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["matches"][0]["text"].get<std::string>().size(), 16384u);
  EXPECT_EQ(r["content"]["notice"], "1 matching line(s) longer than 16384 characters were cut");
  // The match beyond the cut is not found in-process.
  EXPECT_EQ(t.execute(t.params(sid, "Grep", {{"pattern", "TAIL"}}))["content"]["count"], 0);

  Json evil = t.execute(t.params(sid, "Grep", {{"pattern", "(a+)+$"}, {"path", "evil.txt"}}));
  EXPECT_EQ(evil["ok"], false) << evil.dump();
  EXPECT_EQ(evil["errorCode"], "INVALID_ARGUMENT");
  EXPECT_TRUE(evil["content"]["error"].get<std::string>().starts_with("pattern exceeded the regular-expression match limit"))
      << evil.dump();
}

TEST(SearchToolsAbort, AbortKillsAHangingRg) {
  TempDir fake;
  const fs::path rg = fake.path() / "rg";
  spit(rg, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(rg, fs::perms::owner_all);
  HostOptions o;
  o.env["KIVO_DESKTOP_DISABLE_RG"] = std::nullopt;
  o.env["KIVO_DESKTOP_RG"] = rg.string();
  ToolHost t(std::move(o));
  const std::string sid = t.session();
  spit(t.project() / "a.txt", "x\n");
  Json p = t.params(sid, "Grep", {{"pattern", "x"}});
  const auto started = std::chrono::steady_clock::now();
  const int64_t id = t.start(p);
  std::this_thread::sleep_for(300ms);
  Json abort = t.host.call("tools.abort", {{"sessionId", sid}, {"toolCallId", p["toolCallId"]}});
  EXPECT_EQ(abort["found"], true) << abort.dump();
  Json r = t.finish(id, 20s);
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED") << r.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

// Ignore files that would hold rg (a FIFO) or blow it up (a link to /dev/zero), at the root,
// in the repository's exclude file or deeper in the tree: Grep through rg answers as the
// in-process search does, within a bound. One at the root is never handed to rg; one deeper
// ends rg at the call's time limit (a FIFO) or its memory limit (/dev/zero).
TEST(SearchToolsRgBounds, HostileIgnoreFilesCannotHoldOrFloodRg) {
  struct Case {
    std::string file;
    bool fifo;  // else a link to /dev/zero
    std::optional<uint64_t> timeout_ms;
  };
  const std::vector<Case> cases{
      {".gitignore", true, std::nullopt},  {".ignore", false, std::nullopt},
      {".git/info/exclude", true, std::nullopt}, {".kivo-desktopignore", true, std::nullopt},
      {"sub/.gitignore", true, 3000},     {"sub/.ignore", false, std::nullopt},
      {"sub/deeper/.rgignore", true, 3000},
  };
  for (const auto& c : cases) {
    ToolHost t(with_rg(true));
    const std::string sid = t.session();
    spit(t.project() / ".git/HEAD", "ref: refs/heads/main\n");
    spit(t.project() / "a.txt", "hit\n");
    spit(t.project() / "sub/deeper/b.txt", "hit\n");
    const fs::path hostile = t.project() / c.file;
    fs::create_directories(hostile.parent_path());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(hostile.c_str(), 0600), 0) << c.file;
    } else {
      fs::create_symlink("/dev/zero", hostile);
    }
    Json extra = Json::object();
    if (c.timeout_ms) extra["timeoutMs"] = *c.timeout_ms;
    const auto started = std::chrono::steady_clock::now();
    const int64_t id = t.start(t.params(sid, "Grep", {{"pattern", "hit"}, {"outputMode", "filesWithMatches"}}, extra));
    Json r = t.finish(id, 40s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["ok"], true) << c.file << " " << r.dump();
    Json found = r["content"]["files"];
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (Json{"a.txt", "sub/deeper/b.txt"})) << c.file << " " << r.dump();
    // Far from the 60 s an unbounded run would have been given, let alone a hang.
    EXPECT_LT(took, 30s) << c.file;
    // The host goes on answering.
    EXPECT_EQ(t.execute(t.params(sid, "Glob", {{"pattern", "*.txt"}}))["content"]["count"], 2) << c.file;
  }
}

// A failing rg (exit 2 after printing a match) is not used: the in-process search answers.
TEST(SearchToolsRgFallback, FailedRunAndDeniedPaths) {
  TempDir fake;
  const fs::path rg = fake.path() / "rg";
  spit(fake.path() / "out.json",
       "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"made-up.txt\"},\"line_number\":1,\"lines\":{\"text\":\"x\\n\"}}}\n"
       "{\"type\":\"match\",\"data\":{\"path\":{\"text\":\"sub/.env.local\"},\"line_number\":1,\"lines\":{\"text\":\"x\"}}}\n"
       "not json\n");
  spit(rg, "#!/bin/sh\ncat '" + (fake.path() / "out.json").string() + "'\nexit \"$FAKE_RG_STATUS\"\n");
  fs::permissions(rg, fs::perms::owner_all);
  for (const std::string status : {"2", "0"}) {
    HostOptions o;
    o.env["KIVO_DESKTOP_DISABLE_RG"] = std::nullopt;
    o.env["KIVO_DESKTOP_RG"] = rg.string();
    o.env["FAKE_RG_STATUS"] = status;
    ToolHost t(std::move(o));
    const std::string sid = t.session();
    spit(t.project() / "real.txt", "x\n");
    spit(t.project() / "made-up.txt", "x\n");
    spit(t.project() / "sub/.env.local", "x\n");
    fs::last_write_time(t.project() / "made-up.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
    Json r = t.execute(t.params(sid, "Grep", {{"pattern", "x"}, {"outputMode", "filesWithMatches"}}));
    // Status 2: the in-process search finds both files; status 0: rg's answers, less the
    // denylisted one.
    EXPECT_EQ(r["content"]["files"], status == "2" ? (Json{"real.txt", "made-up.txt"}) : (Json{"made-up.txt"}))
        << r.dump();
  }
  // A missing KIVO_DESKTOP_RG means the in-process search, not a PATH lookup.
  HostOptions o;
  o.env["KIVO_DESKTOP_DISABLE_RG"] = std::nullopt;
  o.env["KIVO_DESKTOP_RG"] = (fake.path() / "missing").string();
  ToolHost t(std::move(o));
  const std::string sid = t.session();
  spit(t.project() / "real.txt", "x\n");
  EXPECT_EQ(t.execute(t.params(sid, "Grep", {{"pattern", "x"}}))["content"]["count"], 1);
}

}  // namespace
}  // namespace kivo::testing
