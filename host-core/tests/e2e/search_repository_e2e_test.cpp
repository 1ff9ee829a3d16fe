// Glob and Grep in real git repositories, each call made on two hosts, one searching through
// the system rg and one in-process, which must give the same answer: an include only narrows
// the search (ignored files, default exclusions and the git folder stay out), a linked work
// tree keeps its common folder's exclude file and hides its ".git" file, and a path named below
// the repository root keeps the repository's rules (its ignore files inside the searched tree,
// the exclude file, git's global excludes) while lifting the ignore files above it. Private keys
// of every standard name are never listed, searched, read or written.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "host_client.hpp"
#include "search_engines.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

void files_saying(const fs::path& root, const std::vector<std::string>& files, const std::string& text = "the\n") {
  for (const auto& f : files) spit(root / f, text);
}

TEST(SearchRepository, AnIncludeOnlyNarrowsTheSearch) {
  GitHome home;
  const fs::path ws = home.dir.path() / "repo";
  fs::create_directories(ws);
  home.git(ws, "init -q .");
  spit(ws / ".gitignore", "*.o\nout/\n");
  files_saying(ws, {"a/z.o", "a/y.c", "out/w.c", "node_modules/p/i.c", "debug.log", "b/v.gex", "keys/id_dsa"});
  BothEngines both(home, ws);

  struct Case {
    Json args;
    Json files;
  };
  const std::vector<Case> cases{
      // Ignored by .gitignore, git's global excludes, the default exclusions, the denylist.
      {{{"include", "*.o"}}, Json::array()},
      {{{"include", "out/**"}}, Json::array()},
      {{{"include", "*.gex"}}, Json::array()},
      {{{"include", "node_modules/**"}}, Json::array()},
      {{{"include", "*.log"}}, Json::array()},
      {{{"include", "id_dsa"}}, Json::array()},
      // The git folder (its config, hooks and description all hold "the") stays out.
      {{{"include", "*"}}, Json{"a/y.c"}},
      {{{"include", "**"}}, Json{"a/y.c"}},
      {{{"include", ".git/**"}}, Json::array()},
      {{{"include", "{*.c,*.o,*.sample,config}"}}, Json{"a/y.c"}},
      {{{"include", "*.c"}}, Json{"a/y.c"}},
      // A named path lifts the ignore files above it, and the include still narrows.
      {{{"include", "*.o"}, {"path", "a"}}, Json{"a/z.o"}},
      {{{"include", "*.c"}, {"path", "a"}}, Json{"a/y.c"}},
      // A named file is searched only when the include admits its name.
      {{{"include", "*.o"}, {"path", "a/y.c"}}, Json::array()},
      {{{"include", "y.*"}, {"path", "a/y.c"}}, Json{"a/y.c"}},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["pattern"] = "the";
    args["outputMode"] = "filesWithMatches";
    EXPECT_EQ(both.call("Grep", args)["files"], c.files) << args.dump();
  }
  // The other modes narrow alike.
  Json rows = both.call("Grep", {{"pattern", "the"}, {"include", "*"}});
  EXPECT_EQ(rows["matches"], (Json{{{"line", 1}, {"path", "a/y.c"}, {"text", "the"}}})) << rows.dump();
  Json counts = both.call("Grep", {{"pattern", "the"}, {"include", "*"}, {"outputMode", "count"}});
  EXPECT_EQ(counts["counts"], (Json{{{"count", 1}, {"path", "a/y.c"}}})) << counts.dump();
}

// The main work tree and a linked one (whose ".git" is a file naming its git folder, whose
// "commondir" names the main one) share the exclude file of the common folder.
TEST(SearchRepository, LinkedWorkTreesAndPathsBelowTheRootKeepTheRepositoryRules) {
  GitHome home;
  const fs::path main_tree = home.dir.path() / "main";
  const fs::path linked = home.dir.path() / "linked";
  fs::create_directories(main_tree);
  home.git(main_tree, "init -q .");
  home.git(main_tree, "commit -q --allow-empty -m start");
  home.git(main_tree, "worktree add -q '" + linked.string() + "'");
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  spit(main_tree / ".git/info/exclude", "excl.txt\n/a/b/anch.txt\n");

  for (const fs::path& ws : {main_tree, linked}) {
    SCOPED_TRACE(ws.filename().string());
    spit(ws / ".gitignore", "*.o\n");
    spit(ws / "a/.gitignore", "*.tmp\n");
    files_saying(ws, {"ok.txt", "excl.txt", "anch.txt", "z.o", "a/excl.txt", "a/z.o", "a/b/r.txt", "a/b/anch.txt",
                      "a/b/q.tmp", "a/b/s.gex", "a/b/excl.txt"});
    BothEngines both(home, ws);
    struct Case {
      Json args;
      Json files;
    };
    const std::vector<Case> cases{
        {Json::object(), Json{".gitignore", "a/.gitignore", "a/b/r.txt", "anch.txt", "ok.txt"}},
        // Below the root: a/.gitignore, the exclude file (anchored at the repository root) and
        // the global excludes still apply; the root's .gitignore (*.o) does not.
        {{{"path", "a"}}, Json{"a/.gitignore", "a/b/r.txt", "a/z.o"}},
        // a/.gitignore is above this one, so q.tmp shows.
        {{{"path", "a/b"}}, Json{"a/b/q.tmp", "a/b/r.txt"}},
    };
    for (const auto& c : cases) {
      Json glob = c.args;
      glob["pattern"] = "**";
      EXPECT_EQ(both.call("Glob", glob)["matches"], c.files) << glob.dump();
      Json grep = c.args;
      grep["pattern"] = "";
      grep["outputMode"] = "filesWithMatches";
      EXPECT_EQ(both.call("Grep", grep)["files"], c.files) << grep.dump();
    }
  }
}

TEST(SearchRepository, PrivateKeysOfEveryStandardNameStayHidden) {
  GitHome home;
  const fs::path ws = home.dir.path() / "ws";
  const std::vector<std::string> keys{"id_rsa", "id_ed25519", "id_dsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519_sk"};
  Json pubs = Json::array();
  for (const auto& k : keys) {
    spit(ws / "keys" / k, "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    spit(ws / "keys" / (k + ".pub"), "ssh-key AAAA KEY\n");
    pubs.push_back("keys/" + k + ".pub");
  }
  spit(ws / "keys/ID_DSA", "-----BEGIN DSA PRIVATE KEY-----\n");  // names are compared without case
  std::sort(pubs.begin(), pubs.end());
  BothEngines both(home, ws);
  for (const Json& path : {Json(), Json("keys")}) {
    Json args{{"pattern", "**"}};
    if (!path.is_null()) args["path"] = path;
    EXPECT_EQ(both.call("Glob", args)["matches"], pubs) << args.dump();
    args["pattern"] = "KEY";
    args["outputMode"] = "filesWithMatches";
    EXPECT_EQ(both.call("Grep", args)["files"], pubs) << args.dump();
  }
  const std::string deny = " is blocked by the workspace security denylist (private keys, .env files, and credential "
                           "bundles are never exposed to tools)";
  ToolHost& t = both.rg_host();
  const std::string& sid = both.rg_session();
  std::vector<std::string> names = keys;
  names.push_back("ID_DSA");
  for (const auto& k : names) {
    const std::string path = "keys/" + k;
    EXPECT_EQ(both.call("Grep", {{"pattern", "KEY"}, {"path", path}}, false)["count"], 0) << path;
    const std::vector<Json> calls{
        {{"toolName", "Read"}, {"args", {{"path", path}}}},
        {{"toolName", "Write"}, {"args", {{"path", path}, {"content", "replaced\n"}}}},
        {{"toolName", "Edit"}, {"args", {{"path", path}, {"tag", "0000"}, {"ops", "REM 1.=1:"}}}},
        {{"toolName", "Write"}, {"args", {{"path", "new/" + k}, {"content", "x\n"}}}},
    };
    for (const Json& c : calls) {
      Json r = t.execute(t.params(sid, c["toolName"].get<std::string>(), c["args"]));
      EXPECT_EQ(r["errorCode"], "WORKSPACE_PATH_DENIED") << c.dump() << " " << r.dump();
      EXPECT_EQ(r["content"]["error"], c["args"]["path"].get<std::string>() + deny) << r.dump();
    }
    EXPECT_TRUE(slurp(ws / path).ends_with("PRIVATE KEY-----\n")) << path;
    EXPECT_FALSE(fs::exists(ws / "new" / k)) << k;
  }
  Json pub = t.execute(t.params(sid, "Read", {{"path", "keys/id_ecdsa_sk.pub"}}));
  EXPECT_EQ(pub["ok"], true) << pub.dump();
}

}  // namespace
}  // namespace kivo::testing
