// Enable flags of one capability kind and their state file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capabilities/enable_state.hpp"
#include "support/error.hpp"
#include "host_client.hpp"
#include "test_files.hpp"

namespace kivo::capabilities {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::TempDir;

constexpr auto G = CapabilityLevel::global;
constexpr auto P = CapabilityLevel::project;
const std::optional<std::string> none;
// Makes the optional project path explicit, so a call shows at a glance whether it names a
// project, at("/p"), or passes none.
std::optional<std::string> at(std::string p) { return p; }

// open() reads the state from disk anew on each call, so comparing open().values() with a live
// object's values() checks what was really saved. Each test gets its own fixture and with it its
// own folder.
class EnableState : public ::testing::Test {
 protected:
  // The kind given to open() names the file: "skills" leads to skills.json below
  // agent-capabilities.
  fs::path file() const { return dir.path() / "agent-capabilities" / "skills.json"; }
  CapabilityState open() const { return CapabilityState::open(dir.path(), "skills"); }
  TempDir dir;
};

// The key text is what the state file stores, so a change in member order, spacing or path
// spelling would orphan flags that are already saved.
TEST_F(EnableState, KeyTextIsCompactJsonInItsOwnOrder) {
  EXPECT_EQ(CapabilityState::key("skills", P, "pdf-tools", at("/work/app")),
            R"({"kind":"skills","level":"project","id":"pdf-tools","project_path":"/work/app"})");
  EXPECT_EQ(CapabilityState::key("mcp", G, "x", none), R"({"kind":"mcp","level":"global","id":"x"})");
  // A blank path is not the same as none: two spaces are trimmed to an empty string and the member
  // stays, while none leaves project_path out.
  EXPECT_EQ(CapabilityState::key("mcp", G, "x", at("  ")), R"({"kind":"mcp","level":"global","id":"x","project_path":""})");
  EXPECT_EQ(CapabilityState::key("skills", P, "q\"", at("C:\\p\\")),
            R"({"kind":"skills","level":"project","id":"q\"","project_path":"C:/p"})");
}

TEST_F(EnableState, GlobalFlagsAndPerProjectOverrides) {
  auto s = open();
  // Opening must not create the file; a missing file means no flags, and a capability without a
  // flag is enabled.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(s.enabled("skills", G, "x", none));
  s.set_enabled("skills", G, "x", none, false);
  EXPECT_FALSE(s.enabled("skills", G, "x", none));
  // No override exists for /p yet, so the answer falls back to the global flag, which is off.
  EXPECT_FALSE(s.enabled("skills", G, "x", at("/p")));
  s.set_enabled("skills", G, "x", at("/p"), true);
  EXPECT_TRUE(s.enabled("skills", G, "x", at("/p")));
  // The override for /p must not leak: /q still follows the global flag.
  EXPECT_FALSE(s.enabled("skills", G, "x", at("/q")));
  EXPECT_EQ(s.get("skills", G, "x", at("/p")), true);
  // Switching the project back to the global flag removes the override instead of storing it.
  s.set_enabled("skills", G, "x", at("/p"), false);
  // get() reports the stored entry alone, without the fallback that enabled() applies, so a
  // removed override shows as nullopt. What remains is the one global flag.
  EXPECT_EQ(s.get("skills", G, "x", at("/p")), std::nullopt);
  EXPECT_EQ(s.values().size(), 1u);
  // Project-level flags: normalised paths agree.
  s.set_enabled("skills", P, "y", at("/p/"), false);
  // Stored under "/p/" and found under "/p": both spellings lead to one key.
  EXPECT_FALSE(s.enabled("skills", P, "y", at("/p")));
  s.set_enabled("skills", P, "z", at("C:\\p"), false);
  EXPECT_EQ(s.get("skills", P, "z", at("C:/p")), false);
  // Every change was saved and reads back the same.
  EXPECT_EQ(open().values(), s.values());
}

TEST_F(EnableState, WrittenFormIsPrettyAndHasNoFinalNewline) {
  auto s = open();
  s.set_enabled("skills", G, "b", none, false);
  s.set_enabled("skills", G, "b", none, true);
  // Enabled is the default, so switching back on erases the entry instead of storing true, and an
  // empty object remains.
  EXPECT_EQ(slurp(file()), "{\n  \"values\": {}\n}");
  s.set_enabled("skills", G, "b", none, false);
  s.set_enabled("skills", G, "a", none, false);
  // Entries come out sorted by key, a before b although b was set first. The inner quotes are
  // escaped because each key is itself JSON text inside a JSON string.
  EXPECT_EQ(slurp(file()),
            "{\n  \"values\": {\n"
            "    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"global\\\",\\\"id\\\":\\\"a\\\"}\": false,\n"
            "    \"{\\\"kind\\\":\\\"skills\\\",\\\"level\\\":\\\"global\\\",\\\"id\\\":\\\"b\\\"}\": false\n"
            "  }\n}");
}

TEST_F(EnableState, DisabledIdsLeaveOutOverridesProjectsAndUnreadableKeys) {
  spit(file(), R"({"values":{
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"b\"}": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"a-2\"}": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"a\",\"project_path\":null}": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"c\"}": true,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"o\",\"project_path\":\"/p\"}": false,
    "{\"kind\":\"skills\",\"level\":\"project\",\"id\":\"p\",\"project_path\":\"/p\"}": false,
    "{\"kind\":\"mcp\",\"level\":\"global\",\"id\":\"m\"}": false,
    "not a key": false,
    "{\"kind\":\"skills\",\"level\":\"global\",\"id\":\"t\"} trailing": false
  }})");
  auto s = open();
  // Three of nine entries count. A null project_path is read as no project, so "a" is in; "c" is
  // on, "o" is an override, "p" is project level, "m" is another kind, and the last two keys do
  // not parse. The ids come back sorted, not in file order.
  EXPECT_EQ(s.disabled_ids("skills", G), (std::vector<std::string>{"a", "a-2", "b"}));
}

TEST_F(EnableState, PruneAndForget) {
  auto s = open();
  s.set_enabled("skills", G, "gone", none, false);
  s.set_enabled("skills", G, "kept", none, false);
  s.set_enabled("skills", G, "gone", at("/p"), true);
  s.set_enabled("skills", P, "x", at("/p"), false);
  s.set_enabled("skills", P, "y", at("/p"), false);
  s.set_enabled("skills", P, "y", at("/q"), false);
  // Same id under another kind, held in the same state, to show that pruning matches the kind as
  // well.
  s.set_enabled("mcp", G, "gone", none, false);
  // Global: a vanished capability takes its overrides along; other kinds stay.
  s.prune("skills", G, none, {"kept"});
  EXPECT_EQ(s.get("skills", G, "gone", none), std::nullopt);
  EXPECT_EQ(s.get("skills", G, "gone", at("/p")), std::nullopt);
  EXPECT_EQ(s.get("skills", G, "kept", none), false);
  EXPECT_EQ(s.get("mcp", G, "gone", none), false);
  // Project: only the given project's entries go.
  s.prune("skills", P, at("/P/"), {"x"});
  // The entries were stored under "/p" but pruned as "/P/": the project is matched without regard
  // to case or a final slash. The list names the ids to keep, so x stays and y goes.
  EXPECT_EQ(s.get("skills", P, "x", at("/p")), false);
  EXPECT_EQ(s.get("skills", P, "y", at("/p")), std::nullopt);
  EXPECT_EQ(s.get("skills", P, "y", at("/q")), false);

  // Gives forget() an override to remove besides the global flag; true differs from the global
  // false, so it is really stored.
  s.set_enabled("skills", G, "kept", at("/p"), true);
  s.forget("skills", G, "kept", none);
  EXPECT_EQ(s.get("skills", G, "kept", none), std::nullopt);
  EXPECT_EQ(s.get("skills", G, "kept", at("/p")), std::nullopt);
  s.forget("skills", P, "x", at("/P/"));
  EXPECT_EQ(s.get("skills", P, "x", at("/p")), std::nullopt);
  EXPECT_EQ(open().values(), s.values());
}

TEST_F(EnableState, RenameCarriesEveryFlagOfTheCapability) {
  auto s = open();
  s.set_enabled("skills", G, "old", none, false);
  s.set_enabled("skills", G, "old", at("/p"), true);
  s.set_enabled("skills", P, "old", at("/q"), false);
  s.rename("skills", G, "old", none, "new");
  // The global flag and the override for /p both move to the new id with their values, and nothing
  // is left under the old one.
  EXPECT_EQ(s.get("skills", G, "new", none), false);
  EXPECT_EQ(s.get("skills", G, "new", at("/p")), true);
  EXPECT_EQ(s.get("skills", G, "old", none), std::nullopt);
  EXPECT_EQ(s.get("skills", P, "old", at("/q")), false);  // another place
}

TEST_F(EnableState, UnreadableFileCountsAsEmptyAndIsSetAsideAtTheFirstSave) {
  // Each text breaks another rule: a flag that is a string, a repeated member, a number where the
  // flags belong, text after the end, bytes that are not UTF-8, and no JSON at all.
  const std::vector<std::string> unreadable = {
      R"({"values":{"k":"false"}})", R"({"values":{},"values":{}})", "[1,2]", R"({"values":{}} x)",
      "{\"values\":{\"\xff\":false}}", "not json"};
  for (const auto& text : unreadable) {
    // Clears the file set aside in the round before; otherwise the count of one below would fail
    // from the second text on.
    fs::remove_all(dir.path() / "agent-capabilities");
    spit(file(), text);
    auto s = open();
    EXPECT_TRUE(s.values().empty()) << text;
    EXPECT_TRUE(s.enabled("skills", G, "k", none));
    s.set_enabled("skills", G, "x", none, false);
    // The user's bytes are kept next to the new file.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(file().parent_path())) {
      if (e.path().filename().native().starts_with("skills.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(slurp(aside[0]), text);
    EXPECT_EQ(CapabilityState::parse(slurp(file()))->size(), 1u);
    // Later saves do not set aside the file the host wrote itself.
    s.set_enabled("skills", G, "y", none, false);
    // Counts whatever is not the live file, so a second copy set aside or a leftover temporary
    // file would show too.
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(file().parent_path())) count += e.path() != file();
    EXPECT_EQ(count, 1u) << text;
  }
}

TEST_F(EnableState, ReadFormsThatAreAccepted) {
  EXPECT_EQ(CapabilityState::parse("{}")->size(), 0u);
  EXPECT_EQ(CapabilityState::parse(R"({"values":{"a":true},"other":[1]})")->size(), 1u);
  // An array is read by position, its first element standing for "values"; an empty array or
  // object simply has no flags.
  EXPECT_EQ(CapabilityState::parse(R"([{"a":false}])")->at("a"), false);
  EXPECT_EQ(CapabilityState::parse("[]")->size(), 0u);
}

TEST_F(EnableState, FailedSaveKeepsTheChangeInMemory) {
  // A plain file in the folder's place makes the save fail, while open() still succeeds with no
  // flags.
  spit(dir.path() / "agent-capabilities", "a file where the folder should be");
  auto s = open();
  EXPECT_THROW(s.set_enabled("skills", G, "x", none, false), Error);
  // The change is applied before the save and not rolled back, so this object goes on answering
  // with it after the throw.
  EXPECT_FALSE(s.enabled("skills", G, "x", none));
}

}  // namespace
}  // namespace kivo::capabilities
