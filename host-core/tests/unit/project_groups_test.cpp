// Project groups: stored and legacy groups, create, rename, update with detaching and the
// legacy conversion, memory, instructions, context, ordering and damaged stored records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "error_text.hpp"
#include "db/kv.hpp"
#include "db/project_groups.hpp"
#include "projects_fixture.hpp"
#include "support/json.hpp"
#include "support/uuid.hpp"
#include "error_text.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the groups, so a comparison with an expected list checks the sorting too.
std::vector<std::string> ids_of(const std::vector<db::ProjectGroupRecord>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.id);
  return out;
}

std::vector<std::string> names_of(const std::vector<db::ProjectGroupRecord>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.name);
  return out;
}

// Roots come out in stored order, which puts the primary folder first.
std::vector<std::string> root_paths(const db::ProjectGroupRecord& g) {
  std::vector<std::string> out;
  for (const auto& r : g.roots) out.push_back(r.path);
  return out;
}

// Each test gets three real folders, since creating a group checks that its roots are directories.
// None of them is a project until a test calls ensure_project or puts it in a group.
class ProjectGroups : public ProjectsDb {
 protected:
  void SetUp() override {
    // The base must be set up first, because folder() is used right after it.
    ProjectsDb::SetUp();
    a = folder("a");
    b = folder("b");
    c = folder("c");
  }
  // The tests compare these strings directly with stored paths, so they have to be in canonical
  // form.
  std::string a, b, c;
};

TEST_F(ProjectGroups, EveryUnclaimedProjectIsALegacyGroup) {
  const int64_t id = db::ensure_project(conn(), a, false);
  auto groups = db::list_project_groups(conn());
  ASSERT_EQ(groups.size(), 1u);
  // The times come from the clock, so the expected values are read back from the project row.
  const auto p = *db::get_project(conn(), id);
  // A legacy group is made from the project row: its id is the path behind "legacy:", its only
  // root is the folder at position 0, and updatedAt and lastOpenedAt are both the project's
  // last_opened_at.
  EXPECT_EQ(groups[0].to_json(), (Json{{"id", "legacy:" + a},
                                       {"name", "a"},
                                       {"primaryPath", a},
                                       {"roots", Json::array({{{"path", a}, {"name", "a"}, {"position", 0}}})},
                                       {"createdAt", p.created_at},
                                       {"updatedAt", p.last_opened_at},
                                       {"pinned", false},
                                       {"lastOpenedAt", p.last_opened_at},
                                       {"legacy", true},
                                       {"detachedPaths", Json::array()}}));
  EXPECT_EQ(db::group_by_id(conn(), "legacy:" + a)->primary_path, a);
  // The trailing separator is dropped before the lookup, so both spellings of the folder find the
  // same group.
  EXPECT_TRUE(db::project_group_for_path(conn(), a + "/")->legacy);
  // The lookup of stored groups and the context lookup do not answer for a legacy group; callers
  // get nothing, not a group made up from the project.
  EXPECT_FALSE(db::stored_project_group_for_path(conn(), a));
  EXPECT_FALSE(db::project_group_context_for_path(conn(), a));
}

TEST_F(ProjectGroups, OneFinderAnswersAsSeparateLookupsDo) {
  db::ensure_project(conn(), a, false);
  db::ensure_project(conn(), b, false);
  db::ensure_project(conn(), c, false);
  // Leaves c as a legacy group, so the queries below meet a stored group, a legacy one, a trailing
  // separator, an unknown folder and an empty path.
  db::create_project_group(conn(), "Pair", {a, b});
  // Built after the writes and then used for all the queries, which is the use that must agree
  // with a new lookup for each path.
  db::ProjectGroupFinder finder(conn());
  for (const std::string& path : {a, b, c, a + "/", folder("unknown"), std::string()}) {
    const auto one = db::project_group_for_path(conn(), path);
    const auto many = finder.for_path(path);
    // Asserted, not just expected: the next line reads both values when the first is set.
    ASSERT_EQ(one.has_value(), many.has_value()) << path;
    if (one) { EXPECT_EQ(one->to_json(), many->to_json()) << path; }
  }
  EXPECT_TRUE(finder.paths().get(a));
}

TEST_F(ProjectGroups, CreateClaimsItsFoldersWithoutCopyingMemory) {
  db::ensure_project(conn(), a, false);
  db::ensure_project(conn(), b, false);
  // Set before the group exists, so that the empty group memory checked below shows that creating
  // a group does not take over folder notes.
  db::set_project_memory(conn(), a, "folder notes");
  // Repeats, trailing separators and links to a folder already taken count once.
  fs::create_directory_symlink(a, root() / "a-link");
  // Four paths come down to two roots: b loses its separator, and the link and the repeated a both
  // resolve to the a already taken. The name is trimmed as well.
  auto g = db::create_project_group(conn(), "  Both  ", {a, b + "/", (root() / "a-link").string(), a});
  EXPECT_TRUE(uuid::is_uuid(g.id));
  EXPECT_EQ(g.name, "Both");
  EXPECT_EQ(g.primary_path, a);
  EXPECT_EQ(root_paths(g), (std::vector<std::string>{a, b}));
  EXPECT_EQ(g.roots[1].name, "b");
  // Positions count the roots that are kept, so b is 1 although repeats of a follow it in the
  // input.
  EXPECT_EQ(g.roots[1].position, 1);
  EXPECT_FALSE(g.pinned);
  EXPECT_FALSE(g.legacy);
  // A new group has one time in all three fields, not three separate readings of the clock.
  EXPECT_EQ(g.created_at, g.updated_at);
  EXPECT_EQ(g.created_at, g.last_opened_at);

  auto groups = db::list_project_groups(conn());
  // Both projects had a legacy group before. The new group claims their folders, so it is the
  // single entry left.
  EXPECT_EQ(ids_of(groups), (std::vector<std::string>{g.id}));
  // Memory that was not written reads as empty content with time 0, not as an error.
  EXPECT_EQ(db::get_project_group_memory(conn(), g.id).to_json(), (Json{{"content", ""}, {"updatedAt", 0}}));
  EXPECT_EQ(db::stored_project_group_for_path(conn(), b)->id, g.id);

  // A new folder becomes a project.
  auto solo = db::create_project_group(conn(), "Solo", {c});
  // a and b were projects already; the third row is c, which creating "Solo" added.
  EXPECT_EQ(count("SELECT COUNT(*) FROM projects"), 3);
  EXPECT_EQ(db::stored_project_group_for_path(conn(), c)->id, solo.id);
}

TEST_F(ProjectGroups, CreateRefusals) {
  // Claims a, so that the last row of the table meets a folder that is taken.
  db::create_project_group(conn(), "First", {a});
  // A file that exists and a path that doesn't are both "not a directory", so the message doesn't
  // tell which it was.
  std::ofstream(root() / "file.txt") << "x";
  const std::string file = (root() / "file.txt").string();
  const std::string missing = (root() / "missing").string();
  struct Case {
    std::string name;
    std::vector<std::string> folders;
    std::string message;
  };
  // One bad folder refuses the whole list, even beside a good b. The path in a message is the
  // normalized one: the missing folder is sent with a trailing separator and reported without it.
  const Case cases[] = {
      {"   ", {b}, "project group name must not be blank"},
      {std::string(81, 'n'), {b}, "project group name exceeds 80 characters"},
      {"x", {}, "project group requires at least one folder"},
      {"x", {b, " "}, "project group root path must not be blank"},
      {"x", {file}, "project group root is not a directory: " + file},
      {"x", {missing + "/"}, "project group root is not a directory: " + missing},
      {"x", {b, a}, "folder already belongs to a project group: " + a},
  };
  for (const auto& cs : cases) {
    EXPECT_EQ(error_of([&] { db::create_project_group(conn(), cs.name, cs.folders); }), cs.message);
  }
  // Nothing of the refused creates was stored.
  EXPECT_EQ(db::list_project_groups(conn()).size(), 1u);
  // A folder that is only a legacy group is taken.
  db::ensure_project(conn(), b, false);
  // It also shows that b was not left claimed by the refused creates that listed it before their
  // bad folder.
  EXPECT_EQ(db::create_project_group(conn(), "Second", {b}).primary_path, b);
}

TEST_F(ProjectGroups, NameLimitCountsCharactersNotBytes) {
  const std::string eighty(80, 'x');
  std::string accented;
  for (int i = 0; i < 80; ++i) accented += "\xC3\xA9";  // 80 characters, 160 bytes
  EXPECT_EQ(db::create_project_group(conn(), eighty, {a}).name, eighty);
  auto g = db::create_project_group(conn(), accented, {b});
  EXPECT_EQ(g.name, accented);
  // The 81st character is refused. In bytes the accepted name was already at 160, twice the number
  // in the message.
  EXPECT_EQ(error_of([&] { db::create_project_group(conn(), accented + "\xC3\xA9", {c}); }),
            "project group name exceeds 80 characters");
  // Rename and update give one message for a name that is too long and for one that is blank,
  // where create has a message for each.
  EXPECT_EQ(error_of([&] { db::rename_project_group(conn(), g.id, eighty + "y"); }), "project group name is invalid");
  // The ideographic space U+3000 counts as blank, as it does for plugin titles.
  EXPECT_EQ(error_of([&] { db::rename_project_group(conn(), g.id, " \u3000 "); }), "project group name is invalid");
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, std::string(81, 'z'), {b}); }),
            "project group name is invalid");
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, "", {b}); }), "project group name is invalid");
  // Giving a group the name it already has is no error.
  EXPECT_EQ(db::rename_project_group(conn(), g.id, accented).name, accented);
}

TEST_F(ProjectGroups, RenameLegacyRenamesTheProjectAndStoredChangesOnlyNameAndTime) {
  const int64_t id = db::ensure_project(conn(), a, false);
  // Both arguments carry spaces: the id is trimmed before the group is looked up and the name
  // before it is stored.
  auto legacy = db::rename_project_group(conn(), " legacy:" + a + " ", " Renamed ");
  EXPECT_EQ(legacy.id, "legacy:" + a);
  EXPECT_EQ(legacy.name, "Renamed");
  // A legacy group has no record of its own, so its name lives in the project row and the rename
  // has to be written there.
  EXPECT_EQ(db::get_project(conn(), id)->name, "Renamed");
  EXPECT_EQ(db::list_project_groups(conn())[0].name, "Renamed");

  auto stored = db::create_project_group(conn(), "Old", {b, c});
  // Moves the stored time far into the past. Create and rename can fall in the same millisecond,
  // and comparing with the original time could then fail by chance.
  exec(fmt::format("UPDATE kv SET value_json = json_set(value_json, '$.updatedAt', 1) WHERE key = '{}'", stored.id));
  auto renamed = db::rename_project_group(conn(), stored.id, "New");
  EXPECT_EQ(renamed.name, "New");
  EXPECT_GT(renamed.updated_at, 1);
  EXPECT_EQ(renamed.created_at, stored.created_at);
  // The roots and the creation time must come through a rename untouched, since the whole record
  // is one JSON value.
  EXPECT_EQ(root_paths(renamed), root_paths(stored));
  EXPECT_EQ(db::group_by_id(conn(), stored.id)->name, "New");
  EXPECT_EQ(error_of([&] { db::rename_project_group(conn(), "nope", "x"); }), "project group not found");
}

TEST_F(ProjectGroups, UpdateDetachesRemovedFoldersAndTakesThemBack) {
  auto g = db::create_project_group(conn(), "Trio", {a, b, c});
  // The primary folder stays, even when nothing is asked for.
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, "Trio", {b, c}); }),
            "the primary folder cannot be removed");
  // An empty list is answered as a removal of the primary folder, not with create's "requires at
  // least one folder".
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, "Trio", {}); }),
            "the primary folder cannot be removed");
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), "missing", "Trio", {a}); }), "project group not found");

  // The primary comes first whatever order the folders are given in.
  auto dropped = db::update_project_group(conn(), g.id, "Duo", {c, a});
  EXPECT_EQ(dropped.id, g.id);
  // c was given first, yet a leads. The first root has to be the primary path, or the record could
  // not be read back.
  EXPECT_EQ(root_paths(dropped), (std::vector<std::string>{a, c}));
  // The removed folder is remembered in the group. This list is what keeps b claimed and out of
  // the legacy groups.
  EXPECT_EQ(dropped.detached_paths, (std::vector<std::string>{b}));
  EXPECT_EQ(dropped.created_at, g.created_at);
  // The detached folder does not come back as a legacy group of its own.
  auto groups = db::list_project_groups(conn());
  EXPECT_EQ(ids_of(groups), (std::vector<std::string>{g.id}));
  // b is still a project but has no group and no context: it is neither a root of this group nor
  // free to stand alone.
  EXPECT_FALSE(db::project_group_for_path(conn(), b));
  EXPECT_FALSE(db::project_group_context_for_path(conn(), b));

  // b is claimed by this same group, so taking it back is not refused as belonging to a group. It
  // leaves the detached list at the same time, so a folder is not in both.
  auto back = db::update_project_group(conn(), g.id, "Trio", {a, b, c});
  EXPECT_EQ(root_paths(back), (std::vector<std::string>{a, b, c}));
  EXPECT_TRUE(back.detached_paths.empty());
}

TEST_F(ProjectGroups, UpdateRefusesToDropAFolderWithChats) {
  auto g = db::create_project_group(conn(), "Duo", {a, b});
  auto other = db::create_project_group(conn(), "Other", {c});
  // A single session in b, added under the id "trashed", is enough to hold the folder in the
  // group.
  add_session("trashed", db::ensure_project(conn(), b, false), true);
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, "Duo", {a}); }),
            "cannot remove a folder that still has chats: " + b);
  // This list keeps b, so the chats are no obstacle and the clash over c is what gets reported.
  EXPECT_EQ(error_of([&] { db::update_project_group(conn(), g.id, "Duo", {a, b, c}); }),
            "folder already belongs to a project group: " + c);
  // A refused update changes nothing: this group keeps both roots and the other group keeps c.
  EXPECT_EQ(root_paths(*db::group_by_id(conn(), g.id)), (std::vector<std::string>{a, b}));
  EXPECT_EQ(db::group_by_id(conn(), other.id)->primary_path, c);
}

TEST_F(ProjectGroups, LegacyGroupUpdates) {
  db::ensure_project(conn(), a, false);
  db::ensure_project(conn(), b, false);
  // One folder: a rename of the project; the group stays legacy under the same id.
  auto same = db::update_project_group(conn(), "legacy:" + a, "Alpha", {a});
  EXPECT_TRUE(same.legacy);
  EXPECT_EQ(same.id, "legacy:" + a);
  EXPECT_EQ(same.name, "Alpha");
  // Both projects still stand alone, so the update of a with its own single folder did not create
  // a stored group beside them.
  EXPECT_EQ(db::list_project_groups(conn()).size(), 2u);

  // A second folder: a stored group with a new id; folder memory becomes group memory.
  db::set_project_memory(conn(), a, "primary notes");
  // b has its memory as separate entries, one of them without a title, while a has plain text. The
  // conversion has to join both forms.
  db::set_project_memory_entries(
      conn(), b, Json::parse(R"([{"id":"x","title":"T","content":"one"},{"id":"y","content":"two"}])"));
  auto stored = db::update_project_group(conn(), "legacy:" + a, "Pair", {a, b});
  EXPECT_FALSE(stored.legacy);
  // The "legacy:" id is not reused, so a caller must go on with the id that is returned.
  EXPECT_TRUE(uuid::is_uuid(stored.id));
  EXPECT_EQ(root_paths(stored), (std::vector<std::string>{a, b}));
  auto memory = db::get_project_group_memory(conn(), stored.id);
  ASSERT_TRUE(memory.entries);
  Json entries = Json::array();
  for (const auto& e : *memory.entries) entries.push_back(e.to_json());
  // Entry ids are "root-", the folder's position and the old entry id, so equal ids from two
  // folders stay apart. Plain text has no entry id and gets "legacy", with the folder name as its
  // title: "a", although the project was renamed to "Alpha" above.
  EXPECT_EQ(entries, Json::parse(R"([{"id":"root-0-legacy","title":"a","content":"primary notes"},
                                      {"id":"root-1-x","title":"T","content":"one"},
                                      {"id":"root-1-y","title":"","content":"two"}])"));
  // The text is built from the entries: a title becomes a heading line above its content, an entry
  // without a title is just its content, and a blank line separates the parts.
  EXPECT_EQ(memory.content, "## a\n\nprimary notes\n\n## T\n\none\n\ntwo");
  // The folders keep their own memory, and no legacy group is left for them.
  EXPECT_EQ(db::get_project_memory(conn(), a).content, "primary notes");
  EXPECT_EQ(ids_of(db::list_project_groups(conn())), (std::vector<std::string>{stored.id}));
  // The old id stops resolving as soon as the folder is claimed, so an id held from before the
  // conversion finds nothing.
  EXPECT_FALSE(db::group_by_id(conn(), "legacy:" + a));
}

TEST_F(ProjectGroups, ConversionWithoutMemoryWritesNoGroupMemory) {
  db::ensure_project(conn(), a, false);
  auto stored = db::update_project_group(conn(), "legacy:" + a, "Pair", {a, b});
  // There must be no row at all, not a row with empty content.
  EXPECT_FALSE(db::kv_get(conn(), db::kProjectGroupMemoryNamespace, stored.id));
}

TEST_F(ProjectGroups, GroupMemoryAndInstructions) {
  db::ensure_project(conn(), a, false);
  auto g = db::create_project_group(conn(), "Duo", {b, c});
  // The entry's content has a space on each side, to show that the built text uses it trimmed.
  auto set = db::set_project_group_memory(conn(), g.id, Json::parse(R"([{"id":"k","title":"Keep","content":" v "}])"));
  EXPECT_EQ(set.content, "## Keep\n\nv");
  EXPECT_EQ(db::get_project_group_memory(conn(), g.id).to_json(), set.to_json());
  EXPECT_EQ(error_of([&] { db::set_project_group_memory(conn(), g.id, Json("text")); }),
            "project memory entries must be an array");
  // The content alone is one byte over 32768, so the refusal doesn't depend on how headings or
  // separators are counted.
  EXPECT_EQ(error_of([&] {
              db::set_project_group_memory(conn(), g.id, Json::array({{{"id", "z"}, {"content", std::string(32769, 'z')}}}));
            }),
            "project memory exceeds 32768 bytes");

  // A legacy group's memory is its folder's.
  db::set_project_group_memory(conn(), "legacy:" + a, Json::parse(R"([{"id":"f","content":"folder"}])"));
  // The entries were written through the group id and are read through the folder path: for a
  // legacy group both lead to one memory.
  EXPECT_EQ(db::get_project_memory(conn(), a).content, "folder");
  EXPECT_EQ(db::get_project_group_memory(conn(), "legacy:" + a).content, "folder");

  EXPECT_EQ(db::get_project_group_instructions(conn(), g.id), "");
  // Exactly the limit is accepted, and the call returns the text that was stored.
  EXPECT_EQ(db::set_project_group_instructions(conn(), g.id, std::string(32768, 'i')).size(), 32768u);
  EXPECT_EQ(error_of([&] { db::set_project_group_instructions(conn(), g.id, std::string(32769, 'j')); }),
            "project instructions exceed 32768 bytes");
  // The refused text of 'j' left the earlier one in place.
  EXPECT_EQ(db::get_project_group_instructions(conn(), g.id), std::string(32768, 'i'));
  // Writing instructions to a legacy group is refused, while reading them gives an empty text, so
  // callers can read without checking the kind of group first.
  EXPECT_EQ(error_of([&] { db::set_project_group_instructions(conn(), "legacy:" + a, "x"); }),
            "legacy project groups use folder instructions");
  EXPECT_EQ(db::get_project_group_instructions(conn(), "legacy:" + a), "");
  // The plus sign turns each lambda into a plain function pointer. Every lambda has a type of its
  // own, and a braced list in a range-for needs one common type.
  for (auto call : {+[](db::Connection& cn) { db::get_project_group_instructions(cn, "nope"); },
                    +[](db::Connection& cn) { db::set_project_group_instructions(cn, "nope", ""); },
                    +[](db::Connection& cn) { db::get_project_group_memory(cn, "nope"); },
                    +[](db::Connection& cn) { db::set_project_group_memory(cn, "nope", Json::array()); }}) {
    // Reads and writes alike refuse an unknown id, so a read doesn't return empty content for a
    // group that doesn't exist.
    EXPECT_EQ(error_of([&] { call(conn()); }), "project group not found");
  }

  // Asked through the second root and with a trailing separator: any root of the group gives the
  // context, not just the primary one.
  auto ctx = db::project_group_context_for_path(conn(), c + "/");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->group_id, g.id);
  EXPECT_EQ(ctx->instructions, std::string(32768, 'i'));
  EXPECT_EQ(ctx->memory.content, "## Keep\n\nv");
  EXPECT_EQ(ctx->to_json()["roots"], g.to_json()["roots"]);
  EXPECT_FALSE(db::project_group_context_for_path(conn(), folder("elsewhere")));
  // A blank path gives no context; it is not an error.
  EXPECT_FALSE(db::project_group_context_for_path(conn(), "   "));

  db::delete_project_group_record(conn(), g.id);
  // The second call finds nothing to delete and must still succeed.
  db::delete_project_group_record(conn(), g.id);
  // The count looks at the key in every namespace, so it also catches memory or instructions left
  // behind under the group's id.
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key = '" + g.id + "'"), 0);
  // Its folders are legacy groups again.
  EXPECT_TRUE(db::project_group_for_path(conn(), b)->legacy);
}

TEST_F(ProjectGroups, SortPinnedRecentThenUnicodeLowerCaseName) {
  // Creates a group the normal way and then overwrites its record with chosen sort values, which
  // create has no argument for. Each create adds a project, so the project count gives a new
  // folder name every time and no folder is claimed twice.
  auto put = [&](const std::string& name, bool pinned, int64_t last_opened) {
    auto g = db::create_project_group(conn(), name, {folder("f-" + std::to_string(count("SELECT COUNT(*) FROM projects")))});
    Json v = g.to_json();
    v["pinned"] = pinned;
    v["lastOpenedAt"] = last_opened;
    db::kv_set(conn(), db::kProjectGroupsNamespace, g.id, v);
  };
  put("Gamma", false, 10);
  put("beta", false, 10);
  put("alpha", false, 10);
  // The literal is split because a hex escape takes in all the hex digits after it, and "b" is
  // one; joined, it would be read as part of the escape.
  put("\xC3\x84" "b", false, 10);  // "Äb" sorts as "äb", after "äa"
  put("\xC3\xA4" "a", false, 10);  // "äa"
  put("zulu", false, 20);
  put("pinned", true, 1);
  // "pinned" leads although it was opened longest ago, then "zulu" with 20. The rest tie at 10 and
  // go by lower-cased name. Sorting by bytes would put "Gamma" before "alpha", and "Äb" before
  // "äa".
  EXPECT_EQ(names_of(db::list_project_groups(conn())),
            (std::vector<std::string>{"pinned", "zulu", "alpha", "beta", "Gamma", "\xC3\xA4" "a", "\xC3\x84" "b"}));
}

TEST_F(ProjectGroups, StoredRecordReadingTable) {
  // Leaves out "legacy" and "detachedPaths" on purpose: a record without them must still be read,
  // as a stored group with nothing detached.
  const std::string good =
      R"({"id":"g1","name":"N","primaryPath":"/p","roots":[{"path":"/p","name":"p","position":0}],)"
      R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})";
  auto g = db::group_from_value(good);
  EXPECT_FALSE(g.legacy);
  EXPECT_TRUE(g.detached_paths.empty());
  EXPECT_EQ(g.updated_at, 2);

  // The rows go from text that is not JSON, through wrong or missing fields, to records that parse
  // but break a rule: a blank id, no root, or a first root other than the primary path. A wrong
  // type is reported before fields missing later: {"id":5,"name":"N"} complains about the 5.
  const std::pair<std::string, std::string> cases[] = {
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct ProjectGroupRecord"},
      {R"({"id":"g1"})", "missing field `name`"},
      {R"({"id":5,"name":"N"})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"g","id":"h"})", "duplicate field `id`"},
      {R"({"id":"g1","name":"N","primaryPath":"/p","roots":[{"path":"/p","name":"p"}],"createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "missing field `position`"},
      {R"({"id":"g1","name":"N","primaryPath":"/p","roots":[],"createdAt":1.5,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"id":" ","name":"N","primaryPath":"/p","roots":[],"createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record is missing an id or name"},
      {R"({"id":"g1","name":"N","primaryPath":"/p","roots":[],"createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group record must contain a primary root"},
      {R"({"id":"g1","name":"N","primaryPath":"/p","roots":[{"path":"/q","name":"q","position":0}],"createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3})",
       "project group primary root must be first"},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(error_of([&] { db::group_from_value(text); }), message) << text;
  }
}

TEST_F(ProjectGroups, DamagedStoredRecordsAreLeftOutAndTheRestWorks) {
  auto g = db::create_project_group(conn(), "Good", {a});
  db::ensure_project(conn(), b, false);
  db::ensure_project(conn(), c, false);
  // First root differs from the primary path; a record that does not parse; a blank root.
  Json wrong_order = db::create_project_group(conn(), "Wrong", {b}).to_json();
  // The first root is still b, so the record breaks the rule that the primary root comes first. It
  // then claims neither b nor c, and both show up as legacy groups.
  wrong_order["primaryPath"] = c;
  db::kv_set(conn(), db::kProjectGroupsNamespace, wrong_order["id"].get<std::string>(), wrong_order);
  // Written with SQL because "{" is not JSON and kv_set is given a parsed value.
  exec("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('projectGroups', 'broken', '{', 1)");
  // A copy of the good group under another id, so it would claim a as well. Its one blank root
  // leaves the whole record out, and a stays with the good group.
  Json blank_root = g.to_json();
  blank_root["id"] = "blank";
  blank_root["roots"].push_back({{"path", "  "}, {"name", "x"}, {"position", 1}});
  db::kv_set(conn(), db::kProjectGroupsNamespace, "blank", blank_root);

  auto groups = db::list_project_groups(conn());
  std::vector<std::string> ids = ids_of(groups);
  // Group ids are random, so the listing is sorted to get a fixed order. A uuid starts with a
  // digit or a letter up to f, so it comes before "legacy:".
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{g.id, "legacy:" + b, "legacy:" + c}));
  EXPECT_EQ(db::project_group_context_for_path(conn(), a)->group_id, g.id);
  EXPECT_EQ(db::create_project_group(conn(), "Later", {folder("d")}).name, "Later");
  // Create and rename still work beside the damaged rows: one bad record doesn't block changes to
  // the others.
  EXPECT_EQ(db::rename_project_group(conn(), g.id, "Still good").name, "Still good");
}

// A lookup by folder or id reads as little as it can; it must still answer exactly what the
// first match in the full listing is.
TEST_F(ProjectGroups, LookupsAgreeWithTheListing) {
  const std::string d = folder("d"), e = folder("e"), t = folder("target"), u = folder("u");
  // Every folder is a project, so each would be a legacy group unless a stored record claims it.
  // That makes a missed claim visible.
  for (const auto& p : {a, b, c, d, e, t, u}) db::ensure_project(conn(), p, false);
  fs::create_directory_symlink(t, root() / "t-link");
  fs::create_directory_symlink(u, root() / "u-link");
  const std::string t_link = (root() / "t-link").string(), u_link = (root() / "u-link").string();
  // Stores the text exactly as given, without the checks that create makes, so links, escapes and
  // double claims can be set up.
  auto put = [&](const std::string& id, const std::string& text) {
    conn()
        .prepare("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('projectGroups', ?1, ?2, 1)")
        .bind_all(id, text)
        .exec();
  };
  // Takes the first root as the primary path, so the list must not be empty. The times keep their
  // defaults, which leaves pinned as what decides between the two groups on e.
  auto record = [&](const std::string& id, const std::string& name, const std::vector<std::string>& roots,
                    bool pinned, const std::vector<std::string>& detached = {}) {
    db::ProjectGroupRecord g;
    g.id = id;
    g.name = name;
    g.primary_path = roots.front();
    for (size_t i = 0; i < roots.size(); ++i) g.roots.push_back({roots[i], "r", static_cast<int64_t>(i)});
    g.pinned = pinned;
    g.detached_paths = detached;
    return g.to_json();
  };
  // A root stored through a link claims the link's target; a detached folder through a link
  // claims its target too.
  put("g-link", json::dump(record("g-link", "Linked", {t_link}, false, {u_link})));
  // Text with escapes (a quote in the name, "\/" in the paths) is still found.
  std::string escaped = json::dump(record("g-esc", "Say \"hi\"", {d}, false));
  size_t pos;
  // Ends because a replaced path has "\/" where it had "/", so the plain path is no longer found.
  // JSON reads both spellings as the same text, but a search of the raw text for the path would
  // miss this one.
  while ((pos = escaped.find(d)) != std::string::npos) {
    std::string slashed;
    for (char ch : d) slashed += ch == '/' ? std::string("\\/") : std::string(1, ch);
    escaped.replace(pos, d.size(), slashed);
  }
  put("g-esc", escaped);
  // Two stored groups claim e; the pinned one sorts first although its id sorts last.
  put("g-e1", json::dump(record("g-e1", "E one", {e}, false)));
  // It also takes c, a folder that is not its primary, so the query for c has to find a group by
  // its second root.
  put("g-e9", json::dump(record("g-e9", "E nine", {e, c}, true)));

  // Taken once all records are in place; every lookup below is measured against this list.
  const auto listing = db::list_project_groups(conn());
  // The plain reading of the rule: go through the groups in listing order and take the first with
  // a root equal to the canonical path. No match gives "(none)", which stands for an empty lookup.
  auto first_match = [&](const std::string& canonical) -> std::string {
    for (const auto& g : listing) {
      for (const auto& r : g.roots) {
        if (r.path == canonical) return g.id;
      }
    }
    return "(none)";
  };
  for (const std::string& query : {a, b, c, d, e, t, u, t_link, u_link, folder("nowhere")}) {
    auto found = db::project_group_for_path(conn(), query);
    // The query is made canonical just for the expected side, while the lookup gets it raw. t_link
    // and u_link therefore have to give the same answers as t and u.
    EXPECT_EQ(found ? found->id : "(none)", first_match(*db::canonical_project_path(query))) << query;
  }
  EXPECT_EQ(db::project_group_for_path(conn(), d)->id, "g-esc");
  EXPECT_EQ(db::project_group_for_path(conn(), e)->id, "g-e9");
  EXPECT_FALSE(db::project_group_for_path(conn(), t));  // claimed, but no root is stored as t
  for (const auto& g : listing) {
    auto by_id = db::group_by_id(conn(), g.id);
    ASSERT_TRUE(by_id) << g.id;
    // A lookup by id must build the same group as the listing, for stored and legacy groups alike,
    // so the full JSON is compared.
    EXPECT_EQ(by_id->to_json(), g.to_json());
  }
  // Four ways to be claimed: a root behind a link, a detached folder behind a link, an escaped
  // path and a double claim. Each must end the folder's legacy id, or a folder could be reached by
  // id as a group that the listing does not show.
  for (const auto& claimed : {t, u, d, e}) EXPECT_FALSE(db::group_by_id(conn(), "legacy:" + claimed)) << claimed;
  // The counterpart: no record names a, so its legacy id still works.
  EXPECT_TRUE(db::group_by_id(conn(), "legacy:" + a));
}

}  // namespace
}  // namespace kivo::testing
