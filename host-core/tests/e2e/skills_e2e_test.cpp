// skills.* through the real host: documents as written, hand-edited files picked up on the next
// list, enable flags and the active list, import and transfer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capability_host_test.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Drives a running host over its call interface and checks three things against each other: the
// returned records, the skill documents on disk and the state file that holds the enable flags.
// The tests usually put documents in place with `doc` or `spit`, make a call, then read the files
// back. The helpers unwrap the `skill` or `skills` member of a reply, so a test compares bare
// records. State carries over between the steps of a test, so many expectations depend on the
// calls before them.
class Skills : public CapabilityHostTest {
 protected:
  Json create(Json skill) { return host.call("skills.create", Json{{"skill", std::move(skill)}})["skill"]; }
  Json list(const Json& params = Json::object()) { return host.call("skills.list", params)["skills"]; }
  Json project_list() { return list({{"level", "project"}, {"projectPath", project}}); }
  // Keeps the order of the reply, so comparing the result with a vector checks the sorting as well
  // as the content.
  std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["id"].get<std::string>());
    return out;
  }
  std::vector<std::string> names(const Json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["name"].get<std::string>());
    return out;
  }
  // Writes the smallest named document. The default body matters: later tests compare whole files
  // with "---\nname: ...\n---\nBody.\n".
  void doc(const fs::path& p, const std::string& name, const std::string& body = "Body.\n") {
    spit(p, "---\nname: " + name + "\n---\n" + body);
  }
};

TEST_F(Skills, CreateWritesTheDocumentAsTheInterfaceExpects) {
  const Json r = create({{"name", "Review"}});
  // With no body given, the document gets a heading made from the name and a placeholder sentence.
  // The file is called after the id, "review", not after the name as typed.
  EXPECT_EQ(slurp(global("skills") / "review.md"),
            "---\nname: Review\n---\n# Review\n\nDescribe the steps the agent should follow when this skill applies.\n");
  EXPECT_EQ(r["id"], "review");
  EXPECT_EQ(r["name"], "Review");
  EXPECT_EQ(r["level"], "global");
  EXPECT_EQ(r["enabled"], true);
  EXPECT_EQ(r["source"], "imported");
  EXPECT_EQ(r["scope"], (Json{{"mode", "global"}, {"projects", Json::array()}}));
  EXPECT_EQ(r["path"], (global("skills") / "review.md").string());
  EXPECT_EQ(r["createdAt"], r["updatedAt"]);
  // Fields without a value are left out of the record rather than sent as null, hence `contains`
  // and not a comparison with null.
  EXPECT_FALSE(r.contains("projectPath"));
  EXPECT_FALSE(r.contains("description"));

  // Flat params work like {"skill": ...}; a name's line feed becomes a space.
  const Json p = host.call("skills.create", {{"name", "Checks\nDiffs"},
                                             {"description", "Looks at diffs"},
                                             {"body", "  Look at the diff.  "},
                                             {"level", "project"},
                                             {"projectPath", project + "/"},
                                             {"shape", "dir"},
                                             {"enabled", false}})["skill"];
  // The cleaned name "Checks Diffs" gives the id "checks-diffs", which names the folder. The body
  // is trimmed and ends in one line feed.
  EXPECT_EQ(slurp(in_project("skills") / "checks-diffs" / "SKILL.md"),
            "---\nname: Checks Diffs\ndescription: Looks at diffs\n---\nLook at the diff.\n");
  // The path was passed with a trailing slash; the record and its scope carry it without one.
  EXPECT_EQ(p["projectPath"], project);
  EXPECT_EQ(p["scope"], (Json{{"mode", "projects"}, {"projects", {project}}}));
  EXPECT_EQ(p["enabled"], false);
  // The size counts the whole document, front matter included, not just the body.
  EXPECT_EQ(p["sizeBytes"], slurp(in_project("skills") / "checks-diffs" / "SKILL.md").size());
  // "Directory" is not a shape name: a single file.
  create({{"name", "Shaped"}, {"shape", "Directory"}});
  EXPECT_TRUE(fs::is_regular_file(global("skills") / "shaped.md"));
}

TEST_F(Skills, CreateRefusals) {
  create({{"name", "Review"}});
  // "review" and "Review" give the same id, so letter case does not make a name free.
  expect_error("skills.create", {{"name", "review"}}, 1016,
               "SKILL_INVALID: a skill with this name already exists at this level", "SKILL_INVALID");
  // The clash is looked for within one level, so a project may hold a skill named like a global
  // one.
  create({{"name", "review"}, {"level", "project"}, {"projectPath", project}});
  expect_error("skills.create", {{"name", "  "}}, 1016, "SKILL_INVALID: name is required", "SKILL_INVALID");
  // Cyrillic letters add nothing to an id, so this name gives none and no other id was passed.
  // Further down the same name is accepted together with the id "tool".
  expect_error("skills.create", {{"name", "Инструмент"}}, 1016, "SKILL_INVALID: invalid id", "SKILL_INVALID");
  expect_error("skills.create", {{"name", "x"}, {"level", "Project"}}, 1018,
               "CAPABILITY_INVALID: unknown level \"Project\"", "CAPABILITY_INVALID");
  expect_error("skills.create", {{"name", "x"}, {"level", "project"}}, 1018,
               "CAPABILITY_INVALID: projectPath is required for project skills", "CAPABILITY_INVALID");
  // The body alone is exactly 131072 bytes; the 18 bytes of front matter for "Big" are enough to
  // put the document over the limit.
  expect_error("skills.create", {{"name", "Big"}, {"body", std::string(131072, 'x')}}, 1016,
               "SKILL_INVALID: document exceeds 131072 bytes", "SKILL_INVALID");
  // The name gives the id: another one is refused, naming both, before anything is written.
  for (const char* shape : {"file", "dir"}) {
    SCOPED_TRACE(shape);
    expect_error("skills.create", {{"name", "Other"}, {"id", "abc"}, {"shape", shape}}, 1016,
                 "SKILL_INVALID: id `abc` does not match the id `other` that the name gives", "SKILL_INVALID");
    EXPECT_FALSE(fs::exists(global("skills") / "abc.md"));
    EXPECT_FALSE(fs::exists(global("skills") / "abc"));
    EXPECT_FALSE(fs::exists(global("skills") / "other.md"));
  }
  EXPECT_EQ(ids(list({{"level", "global"}})), (std::vector<std::string>{"review"}));
  // The same id, or one that is not an id at all, is the name's; a name that gives none takes
  // the given id from its file's name.
  EXPECT_EQ(create({{"name", "Other"}, {"id", "other"}})["id"], "other");
  EXPECT_EQ(create({{"name", "Third"}, {"id", "Not An Id"}})["id"], "third");
  EXPECT_EQ(create({{"name", "Инструмент"}, {"id", "tool"}})["id"], "tool");
  EXPECT_TRUE(fs::exists(global("skills") / "tool.md"));
  // A file of that name the scan did not take as this skill stays the user's.
  doc(global("skills") / "notes.md", "Code Notes");
  // A document with a blank body is not listed as a skill, so the name "draft" counts as free
  // while its path is taken. The refusal below therefore comes from the file on disk, not from the
  // name check.
  spit(global("skills") / "draft.md", "---\nname: draft\n---\n   \n");
  expect_error("skills.create", {{"name", "Draft"}}, 1016,
               "SKILL_INVALID: destination already exists: " + (global("skills") / "draft.md").string(), "SKILL_INVALID");
  // The refused call must leave the user's file byte for byte as it was.
  EXPECT_EQ(slurp(global("skills") / "draft.md"), "---\nname: draft\n---\n   \n");
  // Readers of the definition.
  expect_error("skills.create", {{"skill", nullptr}}, 1002, "invalid type: null, expected struct UserSkillInput",
               "INVALID_PARAMS");
  expect_error("skills.create", {{"skill", {{"name", 5}}}}, 1002, "invalid type: integer `5`, expected a string",
               "INVALID_PARAMS");
  // An array is read as the fields in order, so the complaint is about its length and not about
  // its type.
  expect_error("skills.create", {{"skill", Json::array({"id", "name"})}}, 1002,
               "invalid length 2, expected struct UserSkillInput with 10 elements", "INVALID_PARAMS");
  expect_error("skills.create", {{"skill", {{"name", "S"}, {"scope", {{"projects", Json::array()}}}}}}, 1002,
               "missing field `mode`", "INVALID_PARAMS");
}

TEST_F(Skills, HandEditedFilesShowAtTheNextList) {
  const fs::path dir = global("skills");
  const std::string head = "---\nname: exact\n---\n";
  // Exactly at the limit: the head is 20 bytes, then 131051 times "x" and one line feed make
  // 131072. This document must be listed, while `over.md` must not.
  spit(dir / "exact.md", head + std::string(131072 - head.size() - 1, 'x') + "\n");
  spit(dir / "over.md", "---\nname: over\n---\n" + std::string(131072, 'x'));
  spit(dir / "no-front.md", "Just a body.\n");
  spit(dir / "blank.md", "---\nname: blank\n---\n \n\t\n");
  // A folder and a single file that give the same id. One record comes out, and the path check
  // below shows that the folder wins.
  doc(dir / "tools" / "SKILL.md", "Tools");
  doc(dir / "tools.md", "Tools");
  spit(dir / "notes.txt", "not a skill");
  fs::create_directories(dir / "empty-folder");
  // A byte order mark, a capitalised key and a quoted value must not hide the name. The
  // description is blank, so the record has none.
  spit(dir / "bom.md", "\xEF\xBB\xBF---\nName: \"PDF Tools\"\ndescription:   \n---\nBody\n");
  // The name gives no id, so the folder's name "my-tool" supplies it while the record keeps the
  // Cyrillic name.
  spit(dir / "my-tool" / "SKILL.md", "---\nname: Инструмент\n---\nТело.\n");
  doc(dir / "long.md", std::string(130, 'n'));

  const Json all = list();
  // Sorted by lower-cased name; the 130-character name is cut to 120, its id to 64.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"exact", std::string(64, 'n'), "no-front", "pdf-tools", "tools", "my-tool"}));
  // Each check runs just for the record with its id, so a missing record would skip its check
  // silently. The comparison of ids above is what guarantees that they are all there.
  for (const auto& r : all) {
    if (r["id"] == "tools") { EXPECT_EQ(r["path"], (dir / "tools" / "SKILL.md").string()); }
    if (r["id"] == "pdf-tools") { EXPECT_FALSE(r.contains("description")); }
    if (r["id"] == "no-front") { EXPECT_EQ(r["name"], "no-front"); }
    if (r["id"] == "my-tool") { EXPECT_EQ(r["name"], "Инструмент"); }
    if (r["id"] == std::string(64, 'n')) { EXPECT_EQ(r["name"], std::string(120, 'n')); }
    if (r["id"] == "exact") { EXPECT_EQ(r["sizeBytes"], 131072); }
  }

  // A document that grows past the limit leaves the list, and its flag goes with it.
  host.call("skills.setEnabled", {{"id", "exact"}, {"enabled", false}});
  EXPECT_NE(slurp(state_file("skills")).find("exact"), std::string::npos);
  // Appends one byte to the document that sat exactly at the limit, making it 131073 bytes.
  spit(dir / "exact.md", "x", true);
  // This call does more than count: listing is what drops the stored flag of the vanished skill,
  // so it has to come before the state file is read.
  EXPECT_EQ(ids(list()).size(), 5u);
  EXPECT_EQ(slurp(state_file("skills")), "{\n  \"values\": {}\n}");

  doc(in_project("skills") / "b.md", "beta");
  doc(in_project("skills") / "a.md", "Alpha");
  doc(in_project("skills") / "g.md", "Gamma");
  // Letter case is ignored in sorting; a plain byte comparison would put "Gamma" before "beta".
  EXPECT_EQ(names(project_list()), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
}

TEST_F(Skills, ReadUpdateAndRemove) {
  spit(global("skills") / "review.md", "---\nname: Review\ndescription: Checks\nlicense: MIT\n---\n\nLook.\n");
  const Json read = host.call("skills.read", {{"id", "review"}});
  // The blank line after the front matter and the final line feed are not part of the body that is
  // returned.
  EXPECT_EQ(read["body"], "Look.");
  EXPECT_EQ(read["skill"]["description"], "Checks");
  // An unknown id is an answer with nulls, not an error. Update, setEnabled and setScope also
  // answer with a null skill.
  EXPECT_EQ(host.call("skills.read", {{"id", "nope"}}), (Json{{"skill", nullptr}, {"body", nullptr}}));
  // Reading reports an unknown level as 1002 INVALID_PARAMS, whereas creating reports it as 1018
  // CAPABILITY_INVALID.
  expect_error("skills.read", {{"id", "review"}, {"level", "workspace"}}, 1002,
               "CAPABILITY_INVALID: unknown level \"workspace\"", "INVALID_PARAMS");

  // No description: kept; the unknown front matter key goes.
  host.call("skills.update", {{"id", "review"}, {"body", "Look again."}});
  EXPECT_EQ(slurp(global("skills") / "review.md"), "---\nname: Review\ndescription: Checks\n---\nLook again.\n");
  // A blank description removes the field, while leaving the parameter out, as in the call before,
  // keeps it. A blank body is refused instead.
  host.call("skills.update", {{"id", "review"}, {"description", "   "}});
  EXPECT_EQ(slurp(global("skills") / "review.md"), "---\nname: Review\n---\nLook again.\n");
  expect_error("skills.update", {{"id", "review"}, {"body", " \n "}}, 1016, "SKILL_INVALID: document is empty",
               "SKILL_INVALID");
  EXPECT_EQ(host.call("skills.update", {{"id", "nope"}, {"name", "X"}}), (Json{{"skill", nullptr}}));

  // A rename answers under the new id and keeps the flag.
  host.call("skills.setEnabled", {{"id", "review"}, {"enabled", false}});
  const Json renamed = host.call("skills.update", {{"id", "review"}, {"name", "Code Review"}})["skill"];
  EXPECT_EQ(renamed["id"], "code-review");
  EXPECT_EQ(renamed["enabled"], false);
  // A rename changes the name inside the document and leaves the file where it is, so from here on
  // the id and the file name differ.
  EXPECT_EQ(renamed["path"], (global("skills") / "review.md").string());
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"code-review"}));
  doc(global("skills") / "other.md", "Other");
  expect_error("skills.update", {{"id", "code-review"}, {"name", "other"}}, 1016,
               "SKILL_INVALID: a skill with this name already exists at this level", "SKILL_INVALID");

  // Removing a package deletes its document only.
  doc(global("skills") / "pkg" / "SKILL.md", "pkg");
  spit(global("skills") / "pkg" / "scripts" / "run.sh", "echo");
  EXPECT_EQ(host.call("skills.remove", {{"id", "pkg"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(global("skills") / "pkg" / "SKILL.md"));
  EXPECT_TRUE(fs::exists(global("skills") / "pkg" / "scripts" / "run.sh"));
  // Without its SKILL.md the folder no longer counts as a skill, so a second removal finds
  // nothing, although the scripts are still there.
  EXPECT_EQ(host.call("skills.remove", {{"id", "pkg"}}), (Json{{"ok", false}}));
  EXPECT_EQ(host.call("skills.remove", {{"id", "code-review"}, {"level", "global"}}), (Json{{"ok", true}}));
  // Removing the renamed skill also removed the flag that had followed it to the new id.
  EXPECT_EQ(slurp(state_file("skills")), "{\n  \"values\": {}\n}");
}

TEST_F(Skills, EnableFlagsAndTheActiveList) {
  doc(global("skills") / "review.md", "review");
  doc(global("skills") / "lint.md", "Lint");
  doc(global("skills") / "zeta.md", "Zeta");
  doc(in_project("skills") / "review.md", "Review");
  doc(in_project("skills") / "local.md", "Local");
  auto active = [&](const Json& params) { return ids(host.call("skills.active", params)["skills"]); };

  // Disabling without `enabled` and for one project only.
  EXPECT_EQ(host.call("skills.setEnabled", {{"id", "zeta"}, {"projectPath", project}})["skill"]["enabled"], false);
  // There is one "review" here, although both levels have one: the project's skill takes the place
  // of the global one.
  EXPECT_EQ(active({{"projectPath", project}}), (std::vector<std::string>{"lint", "local", "review"}));
  EXPECT_EQ(active(Json::object()), (std::vector<std::string>{"lint", "review", "zeta"}));
  EXPECT_EQ(active({{"projectPath", "/elsewhere"}}), (std::vector<std::string>{"lint", "review", "zeta"}));
  // Index 2 is "Zeta", after "Lint" and "review". The plain listing shows the global flag, which
  // the project's own flag did not touch.
  EXPECT_EQ(list()[2]["enabled"], true);

  // A disabled project skill still hides the global one of its name.
  host.call("skills.setEnabled", {{"id", "review"}, {"level", "project"}, {"projectPath", project}});
  EXPECT_EQ(active({{"projectPath", project}}), (std::vector<std::string>{"lint", "local"}));
  // A blank path is refused, whereas leaving the parameter out asks for the global skills.
  expect_error("skills.active", {{"projectPath", "  "}}, 1018, "CAPABILITY_INVALID: projectPath is required",
               "CAPABILITY_INVALID");

  // Kept to show that a flag for an unknown skill is not written to the state file.
  const std::string before = slurp(state_file("skills"));
  EXPECT_EQ(host.call("skills.setEnabled", {{"id", "nope"}, {"enabled", false}}), (Json{{"skill", nullptr}}));
  EXPECT_EQ(slurp(state_file("skills")), before);
  // The string "true" is not a boolean and counts as no value, so the call disables the skill just
  // as it does when `enabled` is left out.
  EXPECT_EQ(host.call("skills.setEnabled", {{"id", "zeta"}, {"enabled", "true"}})["skill"]["enabled"], false);
  expect_error("skills.list", {{"level", "project"}}, 1018, "projectPath required for project capability queries",
               "CAPABILITY_INVALID");
  expect_error("skills.list", {{"level", "Project"}}, 1018, "CAPABILITY_INVALID: unknown level \"Project\"",
               "CAPABILITY_INVALID");
  // A level that is not a string is ignored and gives the three global skills, unlike an unknown
  // word, which is an error.
  EXPECT_EQ(list({{"level", 5}}).size(), 3u);

  // Skills store no scope.
  const Json scoped = host.call("skills.setScope", {{"id", "lint"}, {"scope", {{"mode", "projects"}, {"projects", {"/x"}}}}});
  EXPECT_EQ(scoped["skill"]["scope"]["mode"], "global");
  // "local" exists in the project alone. With no level given the search is at the global level and
  // finds nothing.
  EXPECT_EQ(host.call("skills.setScope", {{"id", "local"}, {"mode", "projects"}}), (Json{{"skill", nullptr}}));
  expect_error("skills.setScope", {{"id", "lint"}, {"scope", {{"projects", Json::array()}}}}, 1002,
               "missing field `mode`", "INVALID_PARAMS");
  expect_error("skills.setScope", {{"id", "lint"}, {"mode", "project"}}, 1002,
               "unknown variant `project`, expected `global` or `projects`", "INVALID_PARAMS");
}

TEST_F(Skills, ImportCopiesOrLinksFilesAndFolders) {
  TempDir src;
  const fs::path base = fs::canonical(src.path());
  spit(base / "My Tools" / "SKILL.md", "Steps without a name.\n");
  spit(base / "My Tools" / "scripts" / "run.sh", "echo");
  const Json folder = host.call("skills.import", {{"path", (base / "My Tools").string()}})["skill"];
  // The document has no name, so the folder supplies it: "My Tools" is stored as "my-tools", and
  // that is then both the id and the name.
  EXPECT_EQ(folder["id"], "my-tools");
  EXPECT_EQ(folder["name"], "my-tools");
  EXPECT_EQ(slurp(global("skills") / "my-tools" / "scripts" / "run.sh"), "echo");

  // Copies do not follow the source afterwards; the document is not rewritten.
  spit(base / "My Tools" / "SKILL.md", "Changed.\n");
  EXPECT_EQ(host.call("skills.read", {{"id", "my-tools"}})["body"], "Steps without a name.");

  // A file linked: later edits of the source show in the listing.
  doc(base / "lint.md", "Lint", "v1\n");
  // The spaces around the mode are trimmed, so this counts as "link". Letter case and trimming are
  // not extended to the shapes tested below.
  host.call("skills.import", {{"path", (base / "lint.md").string()}, {"mode", " link "}});
  EXPECT_TRUE(fs::is_symlink(global("skills") / "lint.md"));
  doc(base / "lint.md", "Lint", "v2\n");
  EXPECT_EQ(host.call("skills.read", {{"id", "lint"}})["body"], "v2");

  // Mode "" copies; shapes are exact words.
  doc(base / "plain.md", "Plain");
  host.call("skills.import", {{"path", (base / "plain.md").string()}, {"mode", ""}, {"level", "project"},
                              {"projectPath", project}, {"enabled", false}});
  EXPECT_FALSE(fs::is_symlink(in_project("skills") / "plain.md"));
  EXPECT_EQ(project_list()[0]["enabled"], false);
  expect_error("skills.import", {{"path", (base / "plain.md").string()}, {"shape", "Folder"}}, 1016,
               "SKILL_INVALID: unknown import shape `Folder`", "SKILL_INVALID");
  expect_error("skills.import", {{"path", (base / "plain.md").string()}, {"mode", "hard"}}, 1016,
               "SKILL_INVALID: unknown import mode `hard`", "SKILL_INVALID");
  expect_error("skills.import", {{"path", (base / "none").string()}}, 1016, "SKILL_INVALID: import source does not exist",
               "SKILL_INVALID");
  // Import reads the path from the top level of the parameters, so a `skill` object does not
  // replace it. A path that is not a string counts as missing.
  expect_error("skills.import", {{"skill", {{"name", "x"}}}}, 1002, "path required", "INVALID_PARAMS");
  expect_error("skills.import", {{"path", 5}}, 1002, "path required", "INVALID_PARAMS");

  // Names already used at the level, and an id its name would not give.
  doc(base / "dup.md", "LINT");
  expect_error("skills.import", {{"path", (base / "dup.md").string()}}, 1016,
               "SKILL_INVALID: a skill with this name already exists at this level", "SKILL_INVALID");
  doc(base / "named.md", "Named");
  // The copy would be `custom.md`, but its name gives the id "named", so looking it up as "custom"
  // fails. The check below makes sure that no file stays at that place.
  expect_error("skills.import", {{"path", (base / "named.md").string()}, {"id", "custom"}}, 1016,
               "SKILL_INVALID: imported skill was not found", "SKILL_INVALID");
  EXPECT_FALSE(fs::exists(global("skills") / "custom.md"));
}

TEST_F(Skills, ImportFollowsNoLinkInsideTheSourceAndLinkedPackagesAreRemovedAsLinks) {
  TempDir src;
  // The host resolves a link's target, and the test compares it with this path further down.
  // Without `canonical`, a temporary folder that is itself reached through a link would make the
  // two differ.
  const fs::path base = fs::canonical(src.path());
  doc(base / "linky" / "SKILL.md", "Linky");
  spit(base / "outside.txt", "secret");
  fs::create_symlink(base / "outside.txt", base / "linky" / "data.txt");
  expect_error("skills.import", {{"path", (base / "linky").string()}}, 1016,
               "SKILL_INVALID: skill packages cannot contain symbolic links", "SKILL_INVALID");
  // Linking the folder as a whole does not get round the check: its content is inspected in both
  // modes.
  expect_error("skills.import", {{"path", (base / "linky").string()}, {"mode", "link"}}, 1016,
               "SKILL_INVALID: skill packages cannot contain symbolic links", "SKILL_INVALID");
  EXPECT_FALSE(fs::exists(global("skills") / "linky"));

  doc(base / "many" / "SKILL.md", "Many");
  // Together with SKILL.md this makes 258 files, which is over the limit for a package.
  for (int i = 0; i < 257; ++i) spit(base / "many" / ("f" + std::to_string(i)), "x");
  expect_error("skills.import", {{"path", (base / "many").string()}}, 1016,
               "SKILL_INVALID: skill package contains too many files", "SKILL_INVALID");

  // A relative source gives a link to the resolved folder.
  doc(base / "shared" / "SKILL.md", "Shared");
  spit(base / "shared" / "notes.md", "mine");
  // A second host whose working directory is the source's parent, so that the relative path
  // "shared" can be resolved. It uses the same agents folder, so both hosts see the same skills.
  HostProcess other(HostOptions{.env = {{"KIVO_DESKTOP_AGENTS_DIR", agents_dir.string()}}, .cwd = base});
  other.handshake();
  const Json r = other.call("skills.import", {{"path", "shared"}, {"mode", "symlink"}})["skill"];
  EXPECT_EQ(r["id"], "shared");
  EXPECT_EQ(fs::read_symlink(global("skills") / "shared"), base / "shared");
  // The first host did not do the import, yet finds the skill, because the files on disk decide
  // what exists.
  EXPECT_EQ(host.call("skills.read", {{"id", "shared"}})["body"], "Body.");
  EXPECT_EQ(other.call("skills.remove", {{"id", "shared"}}), (Json{{"ok", true}}));
  // `symlink_status` looks at the link itself. A plain `exists` follows it, and would also report
  // false for a link left behind with a missing target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(global("skills") / "shared")));
  // Removal took away the link and nothing behind it. In an ordinary package the document itself
  // is deleted.
  EXPECT_EQ(slurp(base / "shared" / "SKILL.md"), "---\nname: Shared\n---\nBody.\n");
  EXPECT_EQ(slurp(base / "shared" / "notes.md"), "mine");
  EXPECT_EQ(other.finish(), 0);
}

TEST_F(Skills, TransferChoosesAFreeNameAndCarriesTheFlag) {
  spit(global("skills") / "review.md", "---\nname: Review\nlicense: MIT\n---\nLook.\n");
  // The project already holds the ids "review" and "review-2", whatever the files are called, so
  // the first free name for the incoming skill is "Review (3)".
  doc(in_project("skills") / "a.md", "review");
  doc(in_project("skills") / "b.md", "Review (2)");
  host.call("skills.setEnabled", {{"id", "review"}, {"enabled", false}});
  const Json moved = host.call("skills.transfer", {{"id", "review"},
                                                   {"from", {{"level", "global"}}},
                                                   {"to", {{"level", "project"}, {"projectPath", project + "/"}}}})["skill"];
  EXPECT_EQ(moved["id"], "review-3");
  EXPECT_EQ(moved["name"], "Review (3)");
  EXPECT_EQ(moved["enabled"], false);
  // The file is named after the new id. The name line changes and the rest is carried over,
  // including the `license` key that an update would have dropped.
  EXPECT_EQ(slurp(in_project("skills") / "review-3.md"), "---\nname: Review (3)\nlicense: MIT\n---\nLook.\n");
  EXPECT_FALSE(fs::exists(global("skills") / "review.md"));
  // Each key in the state file is itself a compact JSON object written as a string, hence the
  // doubled escapes. The entry for the global skill is gone, and the path has no trailing slash.
  // `project` is pasted in unescaped, so this matches as long as the path needs no JSON escaping.
  EXPECT_EQ(slurp(state_file("skills")),
            "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"project\\\",\\\"id\\\":\\\"review-3\\\","
            "\\\"project_path\\\":\\\"" + project + "\\\"}\": false\n  }\n}");
  expect_error("skills.transfer", {{"id", "review"}, {"from", {{"level", "global"}}}, {"to", {{"level", "global"}}}}, 1016,
               "SKILL_INVALID: unknown skill \"review\"", "SKILL_INVALID");
}

TEST_F(Skills, TransferMovesPackagesWholeAndStaysPutForTheSamePlace) {
  doc(global("skills") / "tools" / "SKILL.md", "Tools");
  spit(global("skills") / "tools" / "scripts" / "run.sh", "echo");
  const Json to_project = {{"level", "project"}, {"projectPath", project}};
  Json r = host.call("skills.transfer", {{"id", "tools"}, {"from", {{"level", "global"}}}, {"to", to_project}})["skill"];
  EXPECT_EQ(r["path"], (in_project("skills") / "tools" / "SKILL.md").string());
  EXPECT_EQ(slurp(in_project("skills") / "tools" / "scripts" / "run.sh"), "echo");
  EXPECT_FALSE(fs::exists(global("skills") / "tools"));

  // Back to a level that holds the name: the package is renamed and still whole.
  doc(global("skills") / "t.md", "Tools");
  r = host.call("skills.transfer", {{"id", "tools"}, {"from", to_project}, {"to", {{"level", "global"}}}})["skill"];
  EXPECT_EQ(r["id"], "tools-2");
  // The new name goes into the document and the new id becomes the folder's name; the script moves
  // along with it.
  EXPECT_EQ(slurp(global("skills") / "tools-2" / "SKILL.md"), "---\nname: Tools (2)\n---\nBody.\n");
  EXPECT_EQ(slurp(global("skills") / "tools-2" / "scripts" / "run.sh"), "echo");
  EXPECT_FALSE(fs::exists(in_project("skills") / "tools"));

  // The same place, by letter case and trailing slash, and global to global: unchanged.
  doc(in_project("skills") / "p.md", "P");
  std::string upper = project;
  // The cast to unsigned char is needed because `toupper` is undefined for negative values, which
  // a plain char may hold for bytes outside ASCII.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Were the two spellings taken as different projects, the skill would clash with itself and come
  // back under a numbered name.
  const Json same = host.call("skills.transfer", {{"id", "p"}, {"from", to_project},
                                                  {"to", {{"level", "project"}, {"projectPath", upper + "/"}}}});
  EXPECT_EQ(same["skill"]["path"], (in_project("skills") / "p.md").string());
  // A project path next to the global level has no effect, so "/a" and "/b" are the same place.
  // Here "tools" is the skill in `t.md`, and it keeps its name and file.
  host.call("skills.transfer", {{"id", "tools"}, {"from", {{"level", "global"}, {"projectPath", "/a"}}},
                                {"to", {{"level", "global"}, {"projectPath", "/b"}}}});
  EXPECT_EQ(ids(list()), (std::vector<std::string>{"tools", "tools-2"}));
  EXPECT_TRUE(fs::exists(global("skills") / "t.md"));

  expect_error("skills.transfer", {{"id", "t"}, {"to", to_project}}, 1002, "from required", "INVALID_PARAMS");
  // `from` has to be an object with a level in it; the bare word "global" is refused with the
  // message about `from.level`.
  expect_error("skills.transfer", {{"id", "t"}, {"from", "global"}, {"to", to_project}}, 1002,
               "from.level must be 'global' or 'project'", "INVALID_PARAMS");
  expect_error("skills.transfer", {{"id", "t"}, {"from", {{"level", "global"}}}, {"to", {{"level", "project"}, {"projectPath", " "}}}},
               1018, "CAPABILITY_INVALID: projectPath is required for project capabilities", "CAPABILITY_INVALID");
}

// The enable states are loaded when the host starts; one it cannot read is kept aside, not lost.
TEST_F(Skills, FlagsSurviveARestartAndAnUnreadableStateIsSetAside) {
  create({{"name", "Review"}, {"enabled", false}});
  // The first host has to end before another one starts on the same data folder.
  EXPECT_EQ(host.finish(), 0);
  // Both folders are needed: the data folder brings back the flags, the agents folder the skills
  // they belong to.
  const HostOptions options{.data_dir = host.data_dir(), .env = {{"KIVO_DESKTOP_AGENTS_DIR", agents_dir.string()}}};
  {
    // The block ends this host before the state file is overwritten, since a running host has
    // already loaded its flags and would not see the new text.
    HostProcess again(options);
    again.handshake();
    EXPECT_EQ(again.call("skills.list")["skills"][0]["enabled"], false);
    EXPECT_EQ(again.finish(), 0);
  }
  // Valid JSON, but the value is not a boolean, so the state as a whole cannot be used. The skill
  // then shows as enabled, the default when no flag is stored.
  spit(state_file("skills"), "{\"values\": {\"x\": \"not a flag\"}}");
  HostProcess again(options);
  again.handshake();
  EXPECT_EQ(again.call("skills.list")["skills"][0]["enabled"], true);
  // Writes a fresh state file, so the old text could be lost here if it had not been put aside.
  again.call("skills.setEnabled", {{"id", "review"}, {"enabled", false}});
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(state_file("skills").parent_path())) {
    if (e.path().filename().native().starts_with("skills.json.unreadable-")) aside.push_back(slurp(e.path()));
  }
  // Exactly one file was put aside, with its text unchanged.
  EXPECT_EQ(aside, (std::vector<std::string>{"{\"values\": {\"x\": \"not a flag\"}}"}));
  EXPECT_EQ(again.call("skills.list")["skills"][0]["enabled"], false);
  EXPECT_EQ(again.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
