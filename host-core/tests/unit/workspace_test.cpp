// The workspace state and the tool path sandbox, on a real tree with links of every kind.
#include <gtest/gtest.h>

#include <fstream>

#include "support/files.hpp"
#include "workspace.hpp"

namespace kivo::workspace {
namespace {

namespace fs = std::filesystem;

// Full error text as the resolver gives it; text() adds the "error: " prefix that the table rows
// spell out.
constexpr std::string_view kHops = "path canonicalize failed: too many symlink hops";

// root/
//   ws/                    the workspace
//     a/ file.txt
//     link_in -> ws/a       link_out -> root/outside      via -> root/elsewhere
//     dangling_in -> ws/a/newdir                         dangling_out -> root/outside/new
//     dangling_rel_out -> ../outside/new                  loop1 <-> loop2
//     chain31/c1 -> c2 -> ... -> c31 -> ../a/end31        chain32: the same with 32 links
//   outside/ secret.txt
//   elsewhere/ back -> ../planted   (dangling, relative)
//   scratch/ note.txt       scratch_link -> scratch       ws_link -> ws
class Sandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-workspace-test-");
    // Expected values are compared as whole strings with resolved paths, so the root must be
    // canonical itself. If the temporary directory lay behind a link, nearly every row would
    // differ in its prefix.
    root_ = fs::canonical(tmp_);
    ws_ = root_ / "ws";
    fs::create_directories(ws_ / "a");
    fs::create_directories(root_ / "outside");
    fs::create_directories(root_ / "elsewhere");
    fs::create_directories(root_ / "scratch");
    put(ws_ / "file.txt");
    put(root_ / "outside" / "secret.txt");
    put(root_ / "scratch" / "note.txt");
    fs::create_directory_symlink(ws_ / "a", ws_ / "link_in");
    fs::create_directory_symlink(root_ / "outside", ws_ / "link_out");
    fs::create_directory_symlink(root_ / "elsewhere", ws_ / "via");
    // The target ws/a/newdir is never created. Canonicalising the whole path cannot succeed here,
    // so the resolver has to read the link to learn where it leads.
    fs::create_symlink(ws_ / "a" / "newdir", ws_ / "dangling_in");
    fs::create_symlink(root_ / "outside" / "new", ws_ / "dangling_out");
    fs::create_symlink("../outside/new", ws_ / "dangling_rel_out");
    fs::create_symlink("loop2", ws_ / "loop1");
    fs::create_symlink("loop1", ws_ / "loop2");
    // Read from its real folder, root/elsewhere, this target means root/planted, which is outside.
    // Read from the spelling ws/via it would seem to be ws/planted, so the via/back row catches a
    // resolver that uses the wrong folder.
    fs::create_symlink("../planted", root_ / "elsewhere" / "back");
    // The two lengths sit on either side of the hop limit: 31 links are followed to the end, 32
    // are refused.
    make_chain("chain31", 31);
    make_chain("chain32", 32);
    fs::create_directory_symlink(root_ / "scratch", root_ / "scratch_link");
    fs::create_directory_symlink(ws_, root_ / "ws_link");
  }
  void TearDown() override {
    // With an error code remove_all does not throw for filesystem errors, so a failed cleanup
    // cannot fail the test. It removes links themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  static void put(const fs::path& p) { std::ofstream(p) << "x"; }
  // n dangling links, each naming the next; the last names ../a/end<n>, which does not exist.
  void make_chain(const std::string& name, int n) {
    fs::create_directories(ws_ / name);
    // For n = 31 this links c1 to c2 and so on up to c30 to c31; the line below gives c31 its
    // target. That target is relative to the chain's folder, so ../a/end31 lands in ws/a.
    for (int i = 1; i < n; ++i) fs::create_symlink("c" + std::to_string(i + 1), ws_ / name / ("c" + std::to_string(i)));
    fs::create_symlink("../a/end" + std::to_string(n), ws_ / name / ("c" + std::to_string(n)));
  }
  // Folds both outcomes into one string, so a single table column can hold a path or an error.
  static std::string text(const PathResult& r) { return r ? r->string() : "error: " + r.error(); }

  fs::path tmp_, root_, ws_;
};

TEST_F(Sandbox, ResolveInWorkspaceTable) {
  const std::string outside = "error: PATH_OUTSIDE_WORKSPACE";
  struct Case {
    fs::path path;
    std::string expected;
  };
  // The rows ask where a path leads, not whether it can be opened: an empty path is the workspace
  // itself, and file.txt/below resolves although file.txt is a regular file.
  const Case cases[] = {
      {"a/new/file.txt", (ws_ / "a/new/file.txt").string()},
      {"file.txt", (ws_ / "file.txt").string()},
      {"", ws_.string()},
      {"./a/.././/file.txt", (ws_ / "file.txt").string()},
      {ws_ / "a", (ws_ / "a").string()},
      {"file.txt/below", (ws_ / "file.txt/below").string()},
      {"../x", outside},
      {"a/../../x", outside},
      {"link_out/../../outside/secret.txt", outside},  // refused lexically, before links
      {"/etc/passwd", outside},
      {root_ / "ws_link" / "file.txt", outside},  // the root spelled another way
      {"link_out", outside},
      {"link_out/secret.txt", outside},
      {"link_out/new/deeper.txt", outside},
      {"link_in/x.txt", (ws_ / "a/x.txt").string()},
      {"dangling_in/f.txt", (ws_ / "a/newdir/f.txt").string()},
      {"dangling_in", (ws_ / "a/newdir").string()},
      {"dangling_out", outside},
      {"dangling_rel_out/f.txt", outside},
      // A relative link target is read from the link's real folder: via/ leads outside.
      {"via/back/f.txt", outside},
      {"chain31/c1/tail.txt", (ws_ / "a/end31/tail.txt").string()},
      {"chain32/c1", std::string("error: ") + std::string(kHops)},
      {"loop1/x", std::string("error: ") + std::string(kHops)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(resolve_in_workspace(ws_, c.path)), c.expected) << c.path;
  }
  // The root itself may be given through a link.
  EXPECT_EQ(text(resolve_in_workspace(root_ / "ws_link", "a/b")), (ws_ / "a/b").string());
  // The missing root is what gets reported, not the path under it, and the whole wording is
  // compared, including the system's reason.
  EXPECT_EQ(text(resolve_in_workspace(root_ / "missing", "x")),
            "error: workspace canonicalize failed: No such file or directory (os error 2)");
}

TEST_F(Sandbox, ResolveExternalPathGoesAnywhereButStillResolvesLinks) {
  // The workspace resolver refuses this same path in the table above; here the link is followed
  // and its target returned.
  EXPECT_EQ(text(resolve_external_path(ws_, "link_out/secret.txt")), (root_ / "outside/secret.txt").string());
  EXPECT_EQ(text(resolve_external_path(ws_, "../outside/new.txt")), (root_ / "outside/new.txt").string());
  // The link's target does not exist, yet the answer is the target and not the link's own path.
  EXPECT_EQ(text(resolve_external_path(ws_, "dangling_out")), (root_ / "outside/new").string());
  EXPECT_EQ(text(resolve_external_path(ws_, "chain32/c1")), std::string("error: ") + std::string(kHops));
  // Three trailing components are missing, so the nearest existing ancestor is root_ and the rest
  // is appended unchanged.
  EXPECT_EQ(text(resolve_with_existing_ancestor(root_ / "no" / "such" / "dirs")), (root_ / "no/such/dirs").string());
}

TEST_F(Sandbox, ToolPathsTryTheScratchRootForAbsolutePathsOnly) {
  const fs::path scratch = root_ / "scratch";
  struct Case {
    fs::path path;
    std::optional<fs::path> second;
    std::string expected;  // path, or "error: ..."
    // Refused rows leave this at its default, since the place is compared only when a path came
    // back.
    PathPlace place = PathPlace::Workspace;
  };
  // Starting with the scratch root's text is not enough: scratch/../outside/secret.txt normalises
  // to root/outside/secret.txt and is refused.
  const Case cases[] = {
      {"a/x", scratch, (ws_ / "a/x").string(), PathPlace::Workspace},
      {scratch / "note.txt", scratch, (scratch / "note.txt").string(), PathPlace::Scratch},
      {scratch / "tool-output/new.txt", scratch, (scratch / "tool-output/new.txt").string(), PathPlace::Scratch},
      // The second root given as a link: paths spelled through it or through its target both work.
      {root_ / "scratch_link" / "note.txt", root_ / "scratch_link", (scratch / "note.txt").string(), PathPlace::Scratch},
      {scratch / "note.txt", root_ / "scratch_link", (scratch / "note.txt").string(), PathPlace::Scratch},
      // Only the second root's own spelling is tried, not every link that leads to it.
      {root_ / "scratch_link" / "note.txt", scratch, "error: PATH_OUTSIDE_WORKSPACE"},
      {"../scratch/note.txt", scratch, "error: PATH_OUTSIDE_WORKSPACE"},
      {scratch / "../outside/secret.txt", scratch, "error: PATH_OUTSIDE_WORKSPACE"},
      {scratch / "note.txt", std::nullopt, "error: PATH_OUTSIDE_WORKSPACE"},
  };
  for (const auto& c : cases) {
    auto r = resolve_tool_path(ws_, c.second, c.path);
    EXPECT_EQ(r ? r->path.string() : "error: " + r.error(), c.expected) << c.path;
    // The braces keep the assertion macro, which expands to an if/else of its own, from pairing
    // with this if.
    if (r) { EXPECT_EQ(r->place, c.place) << c.path; }
  }
  // The error is the workspace's, whatever the second root said.
  auto missing_ws = resolve_tool_path(root_ / "missing", scratch, "/etc/hosts");
  // Stops the test here on success, because error() below has a meaning only for a failed result.
  ASSERT_FALSE(missing_ws);
  // rfind with position 0 tests for a prefix; the system's reason after it is left open.
  EXPECT_EQ(missing_ws.error().rfind("workspace canonicalize failed: ", 0), 0u);
}

TEST_F(Sandbox, ExternalPathsOnlyWithTheFlag) {
  // The same existing file is tried with the flag off and on, so the flag alone accounts for the
  // different outcomes.
  const fs::path target = root_ / "outside" / "secret.txt";
  auto refused = resolve_tool_path_with_external(ws_, std::nullopt, target, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kOutsideWorkspace);
  auto allowed = resolve_tool_path_with_external(ws_, std::nullopt, target, true);
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->path, target);
  EXPECT_EQ(allowed->place, PathPlace::External);
  // The flag does not relabel paths that the workspace already accepts: they still come back as
  // Workspace.
  auto inside = resolve_tool_path_with_external(ws_, std::nullopt, "a/x", true);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->place, PathPlace::Workspace);
  // Only a path that resolves can become External; a chain that is too long keeps its own error
  // even with the flag on.
  auto hops = resolve_tool_path_with_external(ws_, std::nullopt, "chain32/c1", true);
  ASSERT_FALSE(hops);
  EXPECT_EQ(hops.error(), kHops);
  // A missing workspace fails the call although the target exists and the flag would allow it.
  auto no_root = resolve_tool_path_with_external(root_ / "missing", std::nullopt, target, true);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().rfind("workspace canonicalize failed: ", 0), 0u);
}

TEST(LexicalPaths, NormaliseContainAndInside) {
  // A ".." with nothing left to remove is dropped: in a/b/../../../c two of them cancel b and a,
  // the third vanishes, and c remains. The result alone therefore cannot show that a relative path
  // climbed out of its start.
  const std::pair<const char*, const char*> norm[] = {
      {"/a/b/../c", "/a/c"}, {"/..", "/"}, {"../x", "x"}, {"a/b/../../../c", "c"},
      {"/a//b/./c/", "/a/b/c"}, {"", ""}, {".", ""}, {"./a", "a"},
  };
  // Path equality counts a trailing slash as an extra empty component, so the /a//b/./c/ row also
  // proves that the slash is removed.
  for (const auto& [in, out] : norm) EXPECT_EQ(normalize_lexical(in), fs::path(out)) << in;

  struct Within {
    const char* root;
    const char* path;
    bool within;
  };
  // Containment goes by whole components, so /a/b does not contain /a/bc, and letter case matters.
  // Repeated or trailing slashes and "." make no difference.
  for (auto c : {Within{"/a", "/a/b", true}, Within{"/a", "/a", true}, Within{"/a/b", "/a/bc", false},
                 Within{"/a/b", "/a", false}, Within{"/a/", "//a//b/", true}, Within{"/a", "/a/./b", true},
                 Within{"", "x", true}, Within{"/A", "/a/b", false}}) {
    EXPECT_EQ(path_is_within(c.root, c.path), c.within) << c.root << " " << c.path;
  }
  // Here ".." is resolved on both sides first: root /w/x/.. becomes /w and contains /w/y, while
  // /w/../w2 becomes /w2 and falls outside. A relative path is not inside an absolute root.
  for (auto c : {Within{"/w", "w/x", false}, Within{"/w", "/w/../w2", false}, Within{"/w", "/w", true},
                 Within{"/w/x/..", "/w/y", true}, Within{"/w", "/w/../w/z", true}}) {
    EXPECT_EQ(lexically_inside(c.root, c.path), c.within) << c.root << " " << c.path;
  }
}

TEST(GroupRoots, TheFirstStoredRootThatContainsTheTargetWins) {
  // /g/two stands before /g/two/nested, so the nested root is not reached for paths below it: the
  // order of the list decides, not the longest match.
  const std::vector<std::string> roots = {"/g/one", "/g/two", "/g/two/nested"};
  EXPECT_EQ(find_group_root(roots, "/g/two/x.txt"), 1u);
  EXPECT_EQ(find_group_root(roots, "/g/two/nested/x.txt"), 1u);
  EXPECT_EQ(find_group_root(roots, "/g/one"), 0u);
  // Normalised to /g/two/y before the comparison, hence index 1 and not the 0 that its opening
  // text suggests.
  EXPECT_EQ(find_group_root(roots, "/g/one/../two/y"), 1u);
  EXPECT_EQ(find_group_root(roots, "/g/twofold/y"), std::nullopt);
  EXPECT_EQ(find_group_root(roots, "x.txt"), std::nullopt);
  EXPECT_EQ(find_group_root({}, "/g/one"), std::nullopt);
}

TEST_F(Sandbox, WorkspaceStateStoresTheCanonicalFolder) {
  WorkspaceState state;
  EXPECT_FALSE(state.get());
  ProjectWorkspace linked = state.set(root_ / "ws_link");
  EXPECT_EQ(linked.path, ws_.string());
  // The name comes from the canonical folder, not from the link through which it was given.
  EXPECT_EQ(linked.name, "ws");
  // Pins the key order, name before path. The path is pasted in unescaped, so this holds only
  // while the temporary path has no character that JSON must escape.
  EXPECT_EQ(json::dump(linked.to_json()), R"({"name":"ws","path":")" + ws_.string() + R"("})");
  ASSERT_TRUE(state.get());
  EXPECT_EQ(state.get()->path, ws_.string());

  // A folder that does not exist is still stored, under the path as given.
  ProjectWorkspace missing = state.set(root_ / "not-there" / "proj");
  EXPECT_EQ(missing.path, (root_ / "not-there/proj").string());
  EXPECT_EQ(missing.name, "proj");
  // The root directory has no last component to serve as a name, so the fallback is used.
  EXPECT_EQ(state.set("/").name, "workspace");
  // The byte 0xFF is not valid UTF-8: the name falls back, while the stored path below shows
  // U+FFFD in its place. Each set() replaces the state before it.
  EXPECT_EQ(state.set("/x/\xff").name, "workspace");
  EXPECT_EQ(state.get()->path, "/x/\uFFFD");

  state.clear();
  EXPECT_FALSE(state.get());
}

}  // namespace
}  // namespace kivo::workspace
