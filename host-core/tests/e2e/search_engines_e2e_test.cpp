// Glob and Grep on two hosts, one searching through the system rg and one in-process, which
// must give the same answer: the default exclusions leave out folders of the excluded names
// and never files of those names (a shell script "build" is searched), while ".DS_Store" and
// "*.log" (".log" too) leave out whatever bears the name; and both read ".rgignore" files
// beside ".ignore" files, ranked as rg ranks them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "host_client.hpp"
#include "search_engines.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

Json sorted_list(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return Json(v);
}

// The paths of a result, whatever its mode, each once and sorted.
Json paths_of(const Json& content) {
  std::set<std::string> paths;
  for (const char* list : {"matches", "files", "counts"}) {
    if (!content.contains(list) || !content[list].is_array()) continue;
    for (const Json& e : content[list]) paths.insert(e.is_string() ? e.get<std::string>() : e["path"].get<std::string>());
  }
  return Json(std::vector<std::string>(paths.begin(), paths.end()));
}

TEST(SearchEngines, FilesNamedLikeExcludedFoldersAreSearchedAndTheFoldersNot) {
  GitHome home;
  const fs::path ws = home.dir.path() / "ws";
  spit(ws / "build", "#!/bin/sh\necho MARK\n");
  fs::permissions(ws / "build", fs::perms::owner_all);
  const std::vector<std::string> named_files{"dist",        "target",        "coverage",    "venv",
                                             "node_modules", ".cache",        "__pycache__", ".target",
                                             ".venv",        ".pytest_cache", ".mypy_cache", ".turbo",
                                             ".next",        "src/build",     "src/dist",    "ok.txt"};
  // Folders of those names at any depth, and anything named ".DS_Store" or "*.log".
  const std::vector<std::string> left_out{"lib/build/out.txt", "src/lib/dist/x.js", "lib/node_modules/p/i.js",
                                          "a/b/target/t",      "a/.cache/c",        "src/__pycache__/m.pyc",
                                          ".DS_Store",         "debug.log",         ".log",
                                          "src/.log",          "logs.log/in.txt",   "src/.DS_Store/in"};
  for (const auto& f : named_files) spit(ws / f, "MARK\n");
  for (const auto& f : left_out) spit(ws / f, "MARK\n");
  std::vector<std::string> found = named_files;
  found.push_back("build");
  const Json expected = sorted_list(found);
  BothEngines both(home, ws);

  EXPECT_EQ(both.call("Glob", Json::object())["matches"], expected);
  for (const char* mode : {"content", "filesWithMatches", "count"}) {
    const Json r = both.call("Grep", {{"pattern", "MARK"}, {"outputMode", mode}});
    EXPECT_EQ(paths_of(r), expected) << mode << " " << r.dump();
  }
  const Json rows = both.call("Grep", {{"pattern", "MARK"}, {"path", "build"}});
  EXPECT_EQ(rows["matches"], (Json{{{"line", 2}, {"path", "build"}, {"text", "echo MARK"}}})) << rows.dump();
  EXPECT_EQ(both.call("Glob", {{"pattern", "build"}})["matches"], (Json{"build", "src/build"}));
  EXPECT_EQ(both.call("Grep", {{"pattern", "MARK"}, {"include", "dist"}, {"outputMode", "filesWithMatches"}})["files"],
            (Json{"dist", "src/dist"}));
  // A named path lifts the default exclusions, folders and files alike.
  const Json in_src{"src/.DS_Store/in", "src/.log", "src/__pycache__/m.pyc", "src/build", "src/dist",
                    "src/lib/dist/x.js"};
  EXPECT_EQ(both.call("Glob", {{"path", "src"}})["matches"], in_src);
  EXPECT_EQ(both.call("Grep", {{"pattern", "MARK"}, {"path", "src"}, {"outputMode", "filesWithMatches"}})["files"],
            in_src);
}

// ".rgignore" rules outrank ".ignore" rules from any folder, which outrank the git sources;
// within a kind the nearest folder decides; the extra ignore files rank lowest; a pruned folder
// keeps its own ".rgignore" from re-including anything; a named path reads none above it.
TEST(SearchEngines, RgignoreFilesRankAsRgRanksThem) {
  GitHome home;
  const fs::path up = home.dir.path() / "up";
  const fs::path ws = up / "ws";
  fs::create_directories(ws);
  home.git(ws, "init -q .");
  spit(up / ".rgignore", "up.txt\n");
  spit(ws / ".rgignore", "a1\n!a2\nsub/a3\na5\npruned/\n!a7\na8\n!a9\na10\n");
  spit(ws / ".ignore", "!a1\na2\na4\n");
  spit(ws / ".gitignore", "a7\n!a8\n");
  spit(ws / ".kivo-desktopignore", "a9\n!a10\n");
  spit(ws / "sub/.ignore", "!a3\n");
  spit(ws / "sub/.rgignore", "!a4\n!a5\n");
  spit(ws / "pruned/.rgignore", "!kept\n");
  const std::vector<std::string> files{"up.txt", "a1", "a2", "a4", "a5", "a7", "a8", "a9", "a10", "sub/a3", "sub/a4",
                                       "sub/a5", "pruned/kept", ".log", "sub/.log", "ok.txt"};
  for (const auto& f : files) spit(ws / f, "hit\n");
  BothEngines both(home, ws);

  struct Case {
    Json args;
    Json files;
  };
  const std::vector<Case> cases{
      {Json::object(), sorted_list({".gitignore", ".ignore", ".kivo-desktopignore", ".rgignore", "a2", "a7", "a9",
                                    "ok.txt", "sub/.ignore", "sub/.rgignore", "sub/a4", "sub/a5"})},
      {{{"path", "sub"}}, sorted_list({"sub/.ignore", "sub/.log", "sub/.rgignore", "sub/a3", "sub/a4", "sub/a5"})},
  };
  for (const auto& c : cases) {
    Json glob = c.args;
    EXPECT_EQ(both.call("Glob", glob)["matches"], c.files) << glob.dump();
    Json grep = c.args;
    grep["pattern"] = "";
    grep["outputMode"] = "filesWithMatches";
    EXPECT_EQ(both.call("Grep", grep)["files"], c.files) << grep.dump();
    grep["pattern"] = "hit";
    grep["outputMode"] = "count";
    Json hits = Json::array();
    for (const Json& f : c.files) {
      if (!f.get<std::string>().ends_with("ignore")) hits.push_back(f);
    }
    EXPECT_EQ(paths_of(both.call("Grep", grep)), hits) << grep.dump();
  }
}

}  // namespace
}  // namespace kivo::testing
