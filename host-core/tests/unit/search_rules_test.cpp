// The search tools' engines: the glob matcher, the ignore rules against git's own answers on a
// real repository, the walker's exclusions and links, the rg arguments, and seeded damage to
// ignore files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_client.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"
#include "support/base64.hpp"
#include "support/json.hpp"
#include "tools/helpers.hpp"
#include "tools/search/candidates.hpp"
#include "tools/search/glob.hpp"
#include "tools/search/ignore_rules.hpp"
#include "tools/search/rg_runner.hpp"
#include "tools/search/walker.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using namespace kivo::tools::search;

int run_shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The relative paths the walk lists under `root`.
std::set<std::string> walked(const fs::path& root, bool explicit_path, const fs::path& base) {
  std::set<std::string> out;
  walk_files(root, configure_walker(base, explicit_path), CancelToken(), [&](const WalkFile& f) {
    out.insert(std::string(f.rel));
    return true;
  });
  return out;
}

TEST(SearchGlob, MatchesLikeAPathGlob) {
  struct Case {
    std::string pattern;
    std::string path;
    bool match;
  };
  const std::vector<Case> cases{
      {"*.md", "README.md", true},
      {"*.md", "docs/a.md", false},  // the tool also tries the file name
      {"docs/*.md", "docs/x.md", true},
      {"docs/*.md", "docs/a/b.md", false},
      {"docs/**/*.md", "docs/x.md", true},
      {"docs/**/*.md", "docs/a/b/c.md", true},
      {"**/*", "a/b/c", true},
      {"**", "a/b", true},
      {"a/**", "a/b/c", true},
      {"a/**", "a", false},
      {"a**b", "axxb", true},
      {"a**b", "a/b", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "é.txt", true},
      {"?.txt", "/.txt", false},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"{,src}/*.c", "src/a.c", true},
      {"{,src}/*.c", "/a.c", false},  // the empty alternative is dropped
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a.b", "axb", false},
      {"A.md", "a.md", false},
      {"", "", true},
      {"(x)+", "(x)+", true},
  };
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern << ": " << g.error();
    EXPECT_EQ(g->matches(c.path), c.match) << c.pattern << " vs " << c.path;
  }
  for (std::string_view bad : {"src/[a", "{a,b", "a}", "{a,{b}}", "x\\"}) {
    auto g = Glob::compile(bad);
    ASSERT_FALSE(g) << bad;
    EXPECT_TRUE(g.error().starts_with("error parsing glob '" + std::string(bad) + "': ")) << g.error();
  }
}

// A real repository: every file the walk lists is one git does not ignore, and every file it
// leaves out is one git ignores (a file in an ignored directory counts as ignored).
TEST(SearchIgnoreRules, AgreeWithGitCheckIgnore) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path repo = tmp.path() / "repo";
  fs::create_directories(repo);
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  spit(home / ".gitconfig", "[core]\n\texcludesFile = ~/global-excludes\n");
  spit(home / "global-excludes", "*.glob\n!keep.glob\n");
  ASSERT_EQ(run_shell("cd " + quoted(repo) + " && GIT_CONFIG_NOSYSTEM=1 git init -q ."), 0);

  spit(repo / ".gitignore",
       "# a comment\n*.o\n!keep.o\n/root_only.txt\nout/\ndocs/**/*.tmp\n**/cache\ngen/**\n\\#hash\ntrail.txt   \n"
       "*.md\nlit\\*\n[ab].bin\n");
  spit(repo / ".git/info/exclude", "excluded.txt\n");
  spit(repo / "sub/.gitignore", "!*.o\nlocal.txt\n!README.md\n");
  spit(repo / "sub/deeper/.gitignore", "*.o\n");
  const std::vector<std::string> files{
      "a.o", "keep.o", "x/a.o", "root_only.txt", "x/root_only.txt", "out/f", "x/out/f", "x/out.txt",
      "docs/a.tmp", "docs/p/q/b.tmp", "docs/a.txt", "cache/c", "x/cache/c", "gen/g/h", "gen.txt", "#hash",
      "trail.txt", "README.md", "x/y.md", "sub/README.md", "sub/a.o", "sub/local.txt", "local.txt", "sub/deeper/z.o",
      "lit*", "litx", "a.bin", "c.bin", "excluded.txt", "sub/excluded.txt", "g.glob", "keep.glob", "plain.txt",
      "sub/plain.txt"};
  for (const auto& f : files) spit(repo / f, "x\n");
  // "out" as a file is not matched by the directory-only rule.
  spit(repo / "y/out", "x\n");

  const auto listed = walked(repo, false, repo);
  std::vector<std::string> all = files;
  all.push_back("y/out");
  for (const auto& f : all) {
    const int rc = run_shell("cd " + quoted(repo) + " && HOME=" + quoted(home) +
                             " GIT_CONFIG_NOSYSTEM=1 git check-ignore -q -- '" + f + "'");
    ASSERT_TRUE(rc == 0 || rc == 1) << f;
    EXPECT_EQ(listed.contains(f), rc == 1) << f << (rc == 0 ? " is ignored by git" : " is not ignored by git");
  }
}

TEST(SearchIgnoreRules, GitRulesNeedARepositoryAndIgnoreFilesAlwaysApply) {
  TempDir tmp;
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  const fs::path ws = tmp.path() / "ws";
  spit(ws / ".gitignore", "*.a\n");
  spit(ws / ".ignore", "*.b\n");
  spit(ws / "sub/.ignore", "!keep.b\n");
  for (std::string f : {"x.a", "x.b", "sub/keep.b", "sub/other.b", "x.c"}) spit(ws / f, "x\n");
  EXPECT_EQ(walked(ws, false, ws), (std::set<std::string>{"x.a", "sub/keep.b", "x.c", ".gitignore", ".ignore",
                                                          "sub/.ignore"}));
  fs::create_directories(ws / ".git");
  EXPECT_EQ(walked(ws, false, ws), (std::set<std::string>{"sub/keep.b", "x.c", ".gitignore", ".ignore", "sub/.ignore"}));

  // Ignore files above the search root count unless the path was named; an ignore file
  // inside the searched tree always does.
  EXPECT_EQ(walked(ws / "sub", false, ws), (std::set<std::string>{"keep.b", ".ignore"}));
  EXPECT_EQ(walked(ws / "sub", true, ws / "sub"), (std::set<std::string>{"keep.b", "other.b", ".ignore"}));
}

// A main work tree and a linked one (whose ".git" is a file naming its git folder, whose
// "commondir" names the main one): without a named path the walk lists exactly what git does
// not ignore, the common exclude file included, and never the ".git" folder or file. A named
// folder below the root reads no ignore file above it, but the repository's rules still apply
// inside it, anchored at the repository root.
TEST(SearchIgnoreRules, LinkedWorkTreesAndNamedFoldersKeepTheRepositoryRules) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  ScopedEnv home_env("HOME", home.c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  spit(home / ".gitconfig", "[core]\n\texcludesFile = ~/global-excludes\n[user]\n\tname = t\n\temail = t@example.com\n");
  spit(home / "global-excludes", "*.gex\n");
  const fs::path main_tree = tmp.path() / "main";
  const fs::path linked = tmp.path() / "linked";
  fs::create_directories(main_tree);
  const std::string git = "HOME=" + quoted(home) + " GIT_CONFIG_GLOBAL=" + quoted(home / ".gitconfig") +
                          " GIT_CONFIG_NOSYSTEM=1 git ";
  auto in = [&](const fs::path& dir, const std::string& args) {
    return run_shell("cd " + quoted(dir) + " && " + git + args + " >/dev/null 2>&1");
  };
  ASSERT_EQ(in(main_tree, "init -q ."), 0);
  ASSERT_EQ(in(main_tree, "commit -q --allow-empty -m start"), 0);
  ASSERT_EQ(in(main_tree, "worktree add -q " + quoted(linked)), 0);
  spit(main_tree / ".git/info/exclude", "excl.txt\n/a/anch.txt\n");
  const std::vector<std::string> files{"ok.txt", "excl.txt", "anch.txt", "a/.gitignore", "a/anch.txt", "a/q.tmp",
                                       "a/b/q.tmp", "a/s.gex", "a/b/r.txt", "a/b/excl.txt"};
  for (const fs::path& ws : {main_tree, linked}) {
    SCOPED_TRACE(ws.filename().string());
    for (const auto& f : files) spit(ws / f, f == "a/.gitignore" ? "*.tmp\n" : "x\n");
    const auto listed = walked(ws, false, ws);
    EXPECT_EQ(listed, (std::set<std::string>{"ok.txt", "anch.txt", "a/.gitignore", "a/b/r.txt"}));
    for (const auto& f : files) {
      const int rc = in(ws, "check-ignore -q -- '" + f + "'");
      ASSERT_TRUE(rc == 0 || rc == 1) << f;
      EXPECT_EQ(listed.contains(f), rc == 1) << f << (rc == 0 ? " is ignored by git" : " is not ignored by git");
    }
    EXPECT_EQ(walked(ws / "a", true, ws / "a"), (std::set<std::string>{".gitignore", "b/r.txt"}));
    EXPECT_EQ(walked(ws / "a" / "b", true, ws / "a" / "b"), (std::set<std::string>{"q.tmp", "r.txt"}));
  }
  // Named, the work tree's own root shows its ".git" file, as the main tree's ".git" folder.
  EXPECT_TRUE(walked(linked, true, linked).contains(".git"));
  EXPECT_TRUE(walked(main_tree, true, main_tree).contains(".git/HEAD"));
}

// The ".git" file and the "commondir" file, as git reads them, and seeded damage to both.
TEST(SearchIgnoreRules, GitFilesLeadToTheCommonFolder) {
  TempDir tmp;
  const fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws);
  EXPECT_FALSE(git_dirs(ws));
  fs::create_directories(ws / ".git");
  EXPECT_EQ(git_exclude_path(ws), ws / ".git/info/exclude");
  fs::remove(ws / ".git");
  struct Case {
    std::string dot_git;
    std::optional<std::string> commondir;
    std::optional<fs::path> git_dir;
    std::optional<fs::path> common_dir;
  };
  const fs::path mod = ws / "../.git/modules/m";
  const fs::path linked = tmp.path() / "repo/.git/worktrees/w";
  const std::vector<Case> cases{
      {"gitdir: " + linked.string() + "\n", "../..\n", linked, linked / "../.."},
      {"gitdir: " + linked.string() + " \r\n", tmp.path().string() + "/elsewhere\n", linked,
       tmp.path() / "elsewhere"},
      // A submodule's: relative to the folder, and without "commondir" its own common folder.
      {"gitdir: ../.git/modules/m\n", std::nullopt, mod, mod},
      {"gitdir: ../.git/modules/m", "", mod, mod},
      {"gitdir:/x\n", std::nullopt, std::nullopt, std::nullopt},
      {"gitdir: \n", std::nullopt, std::nullopt, std::nullopt},
      {"\ngitdir: /x\n", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    spit(ws / ".git", c.dot_git);
    if (c.git_dir && c.commondir) spit(*c.git_dir / "commondir", *c.commondir);
    const auto dirs = git_dirs(ws);
    ASSERT_EQ(dirs.has_value(), c.git_dir.has_value()) << c.dot_git;
    if (!dirs) continue;
    EXPECT_EQ(dirs->git_dir, *c.git_dir) << c.dot_git;
    EXPECT_EQ(dirs->common_dir, *c.common_dir) << c.dot_git;
    fs::remove_all(*c.git_dir);
  }
  // A ".git" that is no regular file or folder is no way to a git folder; it still makes a
  // repository, as it does for rg.
  fs::remove(ws / ".git");
  ASSERT_EQ(::mkfifo((ws / ".git").c_str(), 0600), 0);
  EXPECT_FALSE(git_dirs(ws));
  EXPECT_TRUE(holds_git(ws));
  EXPECT_EQ(repository_above(ws / "a" / "b"), ws);
  fs::remove(ws / ".git");

  const std::vector<std::string> seeds{"gitdir: " + linked.string() + "\n", "gitdir: ../.git/modules/m\r\n",
                                       "gitdir: w t\t\n", "../..\n"};
  Mutator m(5201);
  for (const auto& text : m.corpus(seeds, 2000)) {
    spit(ws / ".git", text);
    fs::create_directories(ws / "w");
    spit(ws / "w" / "commondir", text);
    const auto dirs = git_dirs(ws);
    // The first line, its trailing blanks dropped, names the folder.
    std::string line = text.substr(0, text.find('\n'));
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.pop_back();
    const bool names = line.starts_with("gitdir: ") && line.size() > 8;
    ASSERT_EQ(dirs.has_value(), names) << text;
    if (dirs) {
      EXPECT_EQ(dirs->git_dir, ws / line.substr(8)) << text;
    }
    (void)git_exclude_path(ws);
    fs::remove_all(ws / "w");
  }
}

TEST(SearchIgnoreRules, ExtraIgnoreFilesRankLowestAndDropForANamedPath) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  ScopedEnv data_env("KIVO_DESKTOP_DATA_DIR", data.c_str());
  const fs::path ws = tmp.path() / "ws";
  fs::create_directories(ws / ".git");
  spit(data / "ignore", "*.g\n");
  spit(ws / ".kivo-desktopignore", "*.w\nsub/nested.w2\n");
  spit(ws / ".gitignore", "!re.w\n");
  spit(ws / "sub/.kivo-desktopignore", "*.x\n");  // only the base's file counts
  for (std::string f : {"a.g", "a.w", "re.w", "sub/nested.w2", "sub/a.x", "a.txt"}) spit(ws / f, "x\n");
  EXPECT_EQ(walked(ws, false, ws), (std::set<std::string>{"re.w", "sub/a.x", "a.txt", ".gitignore", ".kivo-desktopignore",
                                                          "sub/.kivo-desktopignore"}));
  EXPECT_EQ(walked(ws / "sub", true, ws / "sub"), (std::set<std::string>{"nested.w2", "a.x", ".kivo-desktopignore"}));
  EXPECT_EQ(user_global_ignore_file(), data / "ignore");
  {
    ScopedEnv empty("KIVO_DESKTOP_DATA_DIR", "");
    EXPECT_EQ(user_global_ignore_file(), std::nullopt);  // "ignore" in the current directory
  }
}

TEST(SearchWalker, DefaultExclusionsDenylistAndLinks) {
  TempDir tmp;
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  const fs::path ws = tmp.path() / "ws";
  const fs::path outside = tmp.path() / "outside";
  spit(outside / "secret.txt", "x\n");
  for (std::string f : {"node_modules/p/i.js", "src/node_modules/q.js", "build/o", "src/build", "dist", ".DS_Store",
                        "debug.log", ".log", "logs.log/in", "id_rsa", "Server.PEM", ".env.local", ".env.example",
                        "id_rsa.pub", ".hidden/h", ".git/objects/ab/cd", ".git/HEAD", "src/a.c"}) {
    spit(ws / f, "x\n");
  }
  fs::create_symlink(outside / "secret.txt", ws / "link.txt");
  fs::create_symlink(ws / "id_rsa", ws / "innocent.txt");
  fs::create_directory_symlink(outside, ws / "linkdir");
  // Folders of the excluded names only; ".DS_Store" and "*.log" (".log" too) of any kind.
  EXPECT_EQ(walked(ws, false, ws), (std::set<std::string>{"src/build", "dist", ".env.example", "id_rsa.pub",
                                                          ".hidden/h", "src/a.c"}));
  EXPECT_EQ(walked(ws, true, ws),
            (std::set<std::string>{"node_modules/p/i.js", "src/node_modules/q.js", "build/o", "src/build", "dist",
                                   ".DS_Store", "debug.log", ".log", "logs.log/in", ".env.example", "id_rsa.pub",
                                   ".hidden/h", ".git/HEAD", "src/a.c"}));
}

TEST(SearchCandidates, NewestFirstThenPathOrderAndTheCap) {
  TempDir tmp;
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  const fs::path ws = tmp.path() / "ws";
  const auto t0 = fs::file_time_type::clock::now() - std::chrono::hours(1);
  const std::vector<std::pair<std::string, int>> files{{"b/a.txt", 0}, {"a/z.txt", 0}, {"new.txt", 5}, {"old.txt", -5}};
  for (const auto& [f, dt] : files) {
    spit(ws / f, "x\n");
    fs::last_write_time(ws / f, t0 + std::chrono::seconds(dt));
  }
  SearchRoot root{ws, workspace::PathPlace::Workspace, false, ws};
  auto c = candidate_files(root, std::nullopt, 100, CancelToken());
  std::vector<std::string> names;
  for (const auto& p : c.files) names.push_back(p.lexically_relative(ws).string());
  EXPECT_EQ(names, (std::vector<std::string>{"new.txt", "a/z.txt", "b/a.txt", "old.txt"}));
  EXPECT_FALSE(c.truncated);
  auto capped = candidate_files(root, std::nullopt, 3, CancelToken());
  EXPECT_EQ(capped.files.size(), 3u);
  EXPECT_TRUE(capped.truncated);
}

// A search shows many paths: DisplayPaths takes a plain path below a plain root by its text.
// It must show every path as display_tool_path does, plain or not, through a linked root too.
TEST(SearchDisplayPaths, ShowWhatDisplayToolPathShows) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real ws";
  fs::create_directories(real / "d");
  fs::create_symlink(real, tmp.path() / "link");
  std::vector<std::string> tails{"a.txt",  "d/b.txt", "d//b.txt", "d/./b.txt", "./a",    "d/",     "d/.",
                                 "d/../x", "..",      ".",        "",          "\xff.b", "a/b/c/d"};
  const std::vector<fs::path> roots{real, tmp.path() / "link", real / "", fs::path(real.native() + "//"),
                                    real / "d" / ".."};
  for (const fs::path& root : roots) {
    const DisplayPaths display(workspace::PathPlace::Workspace, root);
    for (const fs::path& base : {real, tmp.path() / "link", tmp.path(), fs::path("/")}) {
      for (const auto& tail : tails) {
        const fs::path path(base.native() + "/" + tail);
        EXPECT_EQ(display(path), tools::display_tool_path(workspace::PathPlace::Workspace, root, path))
            << root << " " << path;
      }
      EXPECT_EQ(display(base), tools::display_tool_path(workspace::PathPlace::Workspace, root, base))
          << root << " " << base;
    }
  }
  const DisplayPaths outside(workspace::PathPlace::External, real);
  EXPECT_EQ(outside(real / "a"), tools::display_tool_path(workspace::PathPlace::External, real, real / "a"));
}

TEST(SearchRgArgs, DenylistThenExclusionsThenIgnoreFiles) {
  TempDir tmp;
  ScopedEnv data("KIVO_DESKTOP_DATA_DIR", (tmp.path() / "data").c_str());
  // The denylist: eight names, four extensions and the object store, each after "--glob".
  const auto named = rg_args(tmp.path(), true);
  ASSERT_EQ(named.size(), 26u);
  EXPECT_EQ(named[1], "!id_rsa");
  for (size_t k = 0; k < named.size(); k += 2) EXPECT_EQ(named[k], "--glob") << k;
  for (const char* key : {"!id_dsa", "!id_ecdsa", "!id_ecdsa_sk", "!id_ed25519_sk"}) {
    EXPECT_NE(std::find(named.begin(), named.end(), key), named.end()) << key;
  }
  EXPECT_EQ(named[25], "!.git/objects");
  EXPECT_EQ(rg_args(tmp.path(), false).size(), 60u);
  spit(tmp.path() / ".kivo-desktopignore", "x\n");
  spit(tmp.path() / "data/ignore", "y\n");
  const auto full = rg_args(tmp.path(), false);
  ASSERT_EQ(full.size(), 64u);
  // The excluded folder names as folders only, but ".git" (a linked work tree's file too).
  EXPECT_EQ(full[26 + 1], "!node_modules/");
  EXPECT_EQ(full[26 + 5], "!build/");
  EXPECT_EQ(full[26 + 29], "!.git");
  EXPECT_EQ(full[26 + 31], "!.DS_Store");
  EXPECT_EQ(full[26 + 33], "!*.log");
  EXPECT_EQ(full[60], "--ignore-file");
  EXPECT_EQ(full[61], (tmp.path() / ".kivo-desktopignore").string());
  EXPECT_EQ(full[63], (tmp.path() / "data/ignore").string());

  // rg runs in the base and gets the root relative to it, so that anchored rules meet the
  // paths it walks.
  GrepRequest req;
  req.pattern = "-x";
  req.search_base = tmp.path();
  req.search_root = tmp.path();
  auto args = rg_command_args(req);
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()), (std::vector<std::string>{"-e", "-x", "--", "."}));
  req.search_root = tmp.path() / "src" / "a.c";
  req.explicit_path = true;
  EXPECT_EQ(rg_command_args(req).back(), "src/a.c");

  // The include narrows what rg reports; rg is not given it, as its globs override ignores.
  req.include = *Glob::compile("*.c");
  const auto with_include = rg_command_args(req);
  EXPECT_EQ(std::count(with_include.begin(), with_include.end(), "*.c"), 0);
  EXPECT_EQ(std::count(with_include.begin(), with_include.end(), "--glob"), 13);
  req.include.reset();

  // A named folder below a repository root: rg runs in the root, with the exclude file (and,
  // before it, the global excludes) as ignore files.
  ScopedEnv home("HOME", (tmp.path() / "home").c_str());
  ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
  spit(tmp.path() / "home/.config/git/ignore", "*.gex\n");
  const fs::path repo = tmp.path() / "repo";
  spit(repo / ".git/info/exclude", "x\n");
  fs::create_directories(repo / "a/b");
  req.search_base = repo;
  req.search_root = repo / "a" / "b";
  auto below = rg_command(req);
  EXPECT_EQ(below.cwd, repo);
  const std::vector<std::string> tail{"--no-ignore-global",
                                      "--ignore-file",
                                      (tmp.path() / "home/.config/git/ignore").string(),
                                      "--ignore-file",
                                      (repo / ".git/info/exclude").string(),
                                      "-e",
                                      "-x",
                                      "--",
                                      "a/b"};
  ASSERT_GE(below.args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(below.args.end() - tail.size(), below.args.end()), tail);
  // Not named, or the repository root itself: rg reads the exclude file on its own.
  for (const auto& [root, named] : {std::pair{repo / "a" / "b", false}, std::pair{repo, true}}) {
    req.search_root = root;
    req.explicit_path = named;
    auto own = rg_command(req);
    EXPECT_EQ(own.cwd, repo) << root;
    EXPECT_EQ(std::count(own.args.begin(), own.args.end(), "--no-ignore-global"), 0) << root;
  }
}

// Damaged ignore files are read without a crash and still answer for any path.
TEST(SearchIgnoreRules, SeededDamageToIgnoreFiles) {
  const std::vector<std::string> seeds{
      "*.o\n!keep.o\n/root\nout/\ndocs/**/*.tmp\n", "[a-z]*\n\\#x\n  trailing\\ \n**\n!/**/x\n",
      "a/**/b\n[!x]y\n{a,b}\n\\\n[\n"};
  Mutator m(1807);
  for (const auto& text : m.corpus(seeds, 3000)) {
    const IgnoreFile f = IgnoreFile::parse("/ws", text);
    for (std::string_view p : {"/ws/a.o", "/ws/docs/x/y.tmp", "/ws/out", "/elsewhere/x", "/ws/\xff\xfe"}) {
      (void)f.match(p, false);
      (void)f.match(p, true);
    }
  }
}

TEST(SearchRgEvents, MatchesOnlyAndSeededDamage) {
  const std::string match =
      R"({"type":"match","data":{"path":{"text":"src/a.txt"},"lines":{"text":"x TODO\r\n"},"line_number":7,)"
      R"("absolute_offset":0,"submatches":[{"match":{"text":"TODO"},"start":2,"end":6}]}})";
  auto m = parse_rg_event(match, "/ws");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->path, fs::path("/ws/src/a.txt"));
  EXPECT_EQ(m->line.line, 7u);
  EXPECT_EQ(m->line.text, "x TODO");
  EXPECT_FALSE(m->line.cut);
  EXPECT_FALSE(m->line.bytes);
  // rg run on "." reports "./" paths; a line that is not UTF-8 comes as bytes.
  auto dotted = parse_rg_event(
      R"({"type":"match","data":{"path":{"text":"./src/b.txt"},"line_number":2,"lines":{"bytes":"/3ggVE9ETw0K"}}})", "/ws");
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->path, fs::path("/ws/src/b.txt"));
  EXPECT_EQ(dotted->line.text, "");
  EXPECT_EQ(dotted->line.bytes, std::string("\xff\x78 TODO"));
  for (std::string_view other :
       {R"({"type":"begin","data":{"path":{"text":"a"}}})", R"({"type":"match","data":{"path":{"text":""}}})",
        R"({"type":"match","data":{"path":{"bytes":"YQ=="}}})", "not json", "[]"}) {
    EXPECT_FALSE(parse_rg_event(other, "/ws")) << other;
  }
  auto bare = parse_rg_event(R"({"type":"match","data":{"path":{"text":"/abs/b"},"line_number":-3}})", "/ws");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->path, fs::path("/abs/b"));
  EXPECT_EQ(bare->line.line, 0u);
  EXPECT_EQ(bare->line.text, "");

  const std::vector<std::string> seeds{match, R"({"type":"end","data":{"path":{"text":"a"},"stats":{}}})",
                                       R"({"type":"match","data":{"path":{"text":"b"},"lines":{"bytes":"/w=="}}})"};
  Mutator mut(1810);
  for (const auto& line : mut.corpus(seeds, 5000)) {
    if (auto r = parse_rg_event(line, "/ws")) {
      EXPECT_FALSE(r->path.empty());
    }
  }
}

// The event reader takes the members as the parser meets them; it must read every line as the
// whole event object would be read: the members named twice (the last counts), of other types,
// nested elsewhere, and the seeded damage of valid events.
TEST(SearchRgEvents, ReadAsTheWholeEventWouldBe) {
  auto by_object = [](std::string_view line) -> std::optional<RgMatch> {
    // rg's own events are told apart by the "type" it writes first.
    if (line.starts_with(R"({"type":")") && !line.substr(9).starts_with(R"(match")")) return std::nullopt;
    Json ev = Json::parse(line, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) return std::nullopt;
    const Json* type = json::member(ev, "type");
    if (!type || *type != "match") return std::nullopt;
    const Json* data = json::member(ev, "data");
    const Json* path = data ? json::member(*data, "path") : nullptr;
    const Json* ptext = path ? json::member(*path, "text") : nullptr;
    if (!ptext || !ptext->is_string() || ptext->get_ref<const std::string&>().empty()) return std::nullopt;
    RgMatch m;
    std::string given = ptext->get<std::string>();
    m.path = given;  // compared as given below
    if (const Json* n = json::member(*data, "line_number"); n && n->is_number_unsigned()) {
      m.line.line = n->get<uint64_t>();
    }
    if (const Json* lines = json::member(*data, "lines")) {
      if (const Json* t = json::member(*lines, "text"); t && t->is_string()) {
        m.line.text = t->get<std::string>();
      } else if (const Json* b = json::member(*lines, "bytes"); b && b->is_string()) {
        m.line.bytes = b->get<std::string>();
      }
    }
    return m;
  };
  // The object's members taken the way the reader takes them.
  auto same = [&](const std::string& line) {
    const auto want = by_object(line);
    const auto got = parse_rg_event(line, "/ws");
    if (!want || !got) return !want == !got;
    std::string_view given = want->path.native();
    fs::path path;
    if (given.starts_with('/')) {
      path = fs::path(given);
    } else {
      while (given.starts_with("./")) {
        given.remove_prefix(2);
        while (given.starts_with('/')) given.remove_prefix(1);
      }
      path = given.empty() || given == "." ? fs::path("/ws") : fs::path("/ws") / fs::path(given);
    }
    if (got->path != path || got->line.line != want->line.line) return false;
    std::optional<std::string> bytes;
    std::string text = want->line.text;
    if (want->line.bytes) {
      if (auto raw = base64::decode(*want->line.bytes)) bytes = std::move(*raw);
      if (bytes) {
        while (!bytes->empty() && bytes->back() == '\n') bytes->pop_back();
        while (!bytes->empty() && bytes->back() == '\r') bytes->pop_back();
      }
    }
    while (!text.empty() && text.back() == '\n') text.pop_back();
    while (!text.empty() && text.back() == '\r') text.pop_back();
    return got->line.bytes == bytes && text.starts_with(got->line.text) && got->line.cut == (got->line.text != text);
  };
  const std::vector<std::string> cases{
      R"({"type":"match","data":{"path":{"text":"a"},"line_number":3,"lines":{"text":"x\n"}}})",
      R"({"data":{"path":{"text":"a"},"line_number":3},"type":"match"})",
      R"({"type":"match","type":"begin","data":{"path":{"text":"a"}}})",
      R"({"type":"begin","type":"match","data":{"path":{"text":"a"}}})",
      R"({"type":"match","data":{"path":{"text":"a"}},"data":{"line_number":4}})",
      R"({"type":"match","data":{"path":{"text":"a"},"path":{"bytes":"YQ=="}}})",
      R"({"type":"match","data":{"path":{"text":"b"},"path":"c"}})",
      R"({"type":"match","data":{"path":{"text":"a","text":7}}})",
      R"({"type":"match","data":{"path":{"text":7,"text":"b"},"line_number":2.5}})",
      R"({"type":"match","data":{"path":{"text":"a"},"line_number":9,"line_number":"9"}})",
      R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":"t","bytes":"/w=="}}})",
      R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":null,"bytes":"/w=="}}})",
      R"({"type":"match","data":{"path":{"text":"a"},"lines":{"text":"t"},"lines":[1]}})",
      R"({"type":"match","data":{"x":{"path":{"text":"deep"}},"path":{"text":"a"},"sub":[{"lines":{"text":"no"}}]}})",
      R"({"type":"match","data":[{"path":{"text":"a"}}]})",
      R"({"type":["match"],"data":{"path":{"text":"a"}}})",
      R"({"type":"match","data":{"path":{"text":"a"}}} )",
      R"({"type":"match","data":{"path":{"text":"a"}}} x)",
      R"([{"type":"match","data":{"path":{"text":"a"}}}])",
      R"("match")",
      R"({"type":"match","data":{"path":{"text":"a\u00e9\ud83d\ude00"},"lines":{"text":"\"q\"\t"}}})",
  };
  for (const auto& c : cases) EXPECT_TRUE(same(c)) << c;
  Mutator mut(4242);
  size_t matched = 0;
  for (const auto& line : mut.corpus(cases, 6000)) {
    ASSERT_TRUE(same(line)) << line;
    matched += by_object(line).has_value();
  }
  EXPECT_GT(matched, 100u);
}

}  // namespace
}  // namespace kivo::testing
