// The project memory, group and instruction methods through the real host: parameters, the
// 1002 answers, legacy groups and their conversion, detaching, and damaged stored records.
#include <gtest/gtest.h>

#include <filesystem>

#include "db/sqlite.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Sends project memory, group and instruction requests to a running host and compares most answers
// as whole JSON values. Each test gets its own fixture, and so its own temporary folder and host
// process, with the handshake done in SetUp before the first request. folder() makes the
// directories whose paths are sent, and expect_invalid() checks a refusal down to its exact error
// object. State builds up inside a test: later expectations rest on groups and memory written
// earlier, so steps cannot be reordered freely. The last test also writes to the host's database
// file through a second connection.
class GroupMethods : public ::testing::Test {
 protected:
  // The base path is resolved first because expected paths are compared as plain strings; a
  // symlink in the temporary path would otherwise differ from the resolved path the host answers
  // with.
  void SetUp() override {
    base = fs::canonical(tmp.path());
    host.handshake();
  }
  std::string folder(const std::string& name) {
    fs::create_directories(base / name);
    return (base / name).string();
  }
  // Compares the complete error object, so an extra member, another code or a reworded message
  // fails the test. The method and parameters are printed to tell the many calls apart.
  void expect_invalid(const std::string& method, const Json& params, const std::string& message) {
    Json err = host.call_error(method, params);
    EXPECT_EQ(err, (Json{{"code", 1002}, {"message", message}, {"data", {{"errorCode", "INVALID_PARAMS"}}}}))
        << method << " " << params.dump();
  }
  // Members are destroyed in reverse order, so the host object goes before the temporary directory
  // it was given paths in.
  TempDir tmp;
  fs::path base;
  HostProcess host;
};

TEST_F(GroupMethods, ProjectMemoryMethods) {
  const std::string a = folder("a");
  // A folder without stored memory is no error: it reads as empty text with time 0, and has no
  // "entries" member, since the whole object is compared.
  EXPECT_EQ(host.call("project.memory.get", Json{{"path", a}}), (Json{{"memory", {{"content", ""}, {"updatedAt", 0}}}}));
  // "entries" decides the form whenever it is present, even as null next to a valid text.
  expect_invalid("project.memory.set", Json{{"path", a}, {"entries", nullptr}, {"content", "x"}},
                 "project memory entries must be an array");
  expect_invalid("project.memory.set", Json{{"path", a}}, "content required");
  expect_invalid("project.memory.set", Json{{"content", "x"}}, "path required");
  expect_invalid("project.memory.get", Json{{"path", 3}}, "path required");
  // A blank path has its own message, while a missing path and one of the wrong type share "path
  // required".
  expect_invalid("project.memory.get", Json{{"path", "  "}}, "project path must not be blank");
  expect_invalid("project.memory.set", Json{{"path", a}, {"entries", Json::array({"bare"})}},
                 "project memory entry id required");

  // The limit is inclusive: 32768 bytes are stored, and one byte more is refused below.
  Json stored = host.call("project.memory.set", Json{{"path", a}, {"content", std::string(32768, 'm')}})["memory"];
  EXPECT_EQ(stored["content"].get<std::string>().size(), 32768u);
  EXPECT_FALSE(stored.contains("entries"));
  expect_invalid("project.memory.set", Json{{"path", a}, {"content", std::string(32769, 'm')}},
                 "project memory exceeds 32768 bytes");

  // The first entry has padding to trim in all three members; the second has blank content and is
  // expected to be dropped.
  Json entries = Json::parse(R"([{"id":" 1 ","title":" Plan ","content":" do it "},{"id":"2","content":"  "}])");
  Json with_entries = host.call("project.memory.set", Json{{"path", a + "/"}, {"entries", entries}})["memory"];
  // The text is built from the entries: title "Plan" and content "do it" give a heading, an empty
  // line and the content.
  EXPECT_EQ(with_entries["content"], "## Plan\n\ndo it");
  EXPECT_EQ(with_entries["entries"], Json::parse(R"([{"id":"1","title":"Plan","content":"do it"}])"));
  // Written with a trailing slash and read without one: both spellings must reach the same record.
  EXPECT_EQ(host.call("project.memory.get", Json{{"path", a}})["memory"], with_entries);
  // The folder became a project.
  EXPECT_EQ(host.call("projects.list")["projects"][0]["path"], a);
}

TEST_F(GroupMethods, CreateRenameUpdateAndList) {
  const std::string a = folder("a"), b = folder("b"), c = folder("c");
  // Folder c is a project outside any stored group; the listing at the end shows it under a
  // "legacy:" id.
  host.call("projects.create", Json{{"path", c}});
  expect_invalid("project.group.create", Json{{"folders", {a}}}, "name required");
  expect_invalid("project.group.create", Json{{"name", "x"}, {"folders", a}}, "folders required");
  // Members that are not strings are skipped, so a list holding just 5 counts as empty.
  expect_invalid("project.group.create", Json{{"name", "x"}, {"folders", {5}}}, "project group requires at least one folder");
  expect_invalid("project.group.create", Json{{"name", std::string(81, 'n')}, {"folders", {a}}},
                 "project group name exceeds 80 characters");

  // With 7 and null skipped, a takes position 0, although it was sent at index 1.
  Json g = host.call("project.group.create", Json{{"name", "Pair"}, {"folders", Json::array({7, a, nullptr})}})["group"];
  EXPECT_EQ(g["roots"], Json::parse(fmt::format(R"([{{"path":"{}","name":"a","position":0}}])", a)));
  // An update sends the complete wanted folder list, not just the additions, so a has to be named
  // again.
  g = host.call("project.group.update", Json{{"groupId", g["id"]}, {"name", "Pair"}, {"folders", {a, b}}})["group"];
  EXPECT_EQ(g["roots"].size(), 2u);
  expect_invalid("project.group.create", Json{{"name", "Again"}, {"folders", {b}}},
                 "folder already belongs to a project group: " + b);
  // Folder a became the primary folder by being first at creation; a list without it is refused.
  expect_invalid("project.group.update", Json{{"groupId", g["id"]}, {"name", "Pair"}, {"folders", {b}}},
                 "the primary folder cannot be removed");
  expect_invalid("project.group.update", Json{{"groupId", "nope"}, {"name", "Pair"}, {"folders", {a}}},
                 "project group not found");
  expect_invalid("project.group.update", Json{{"name", "Pair"}, {"folders", {a}}}, "groupId required");
  expect_invalid("project.group.rename", Json{{"groupId", g["id"]}, {"name", "   "}}, "project group name is invalid");

  // Detaching b: it stays claimed by the group and does not turn into a legacy group.
  g = host.call("project.group.update", Json{{"groupId", g["id"]}, {"name", "Just a"}, {"folders", {a}}})["group"];
  EXPECT_EQ(g["detachedPaths"], Json::array({b}));
  Json renamed = host.call("project.group.rename", Json{{"groupId", g["id"]}, {"name", " Alone "}})["group"];
  EXPECT_EQ(renamed["name"], "Alone");
  Json listed = host.call("project.groups.list")["groups"];
  ASSERT_EQ(listed.size(), 2u);
  std::vector<std::string> ids{listed[0]["id"], listed[1]["id"]};
  // The order of the listing is not under test, so both sides are sorted. A third entry would mean
  // that the detached b had become a group of its own.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> expected{g["id"].get<std::string>(), "legacy:" + c};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);
}

TEST_F(GroupMethods, LegacyGroupConversionCarriesMemoryOver) {
  const std::string a = folder("a"), b = folder("b");
  host.call("projects.create", Json{{"path", a}});
  host.call("project.memory.set", Json{{"path", a}, {"content", "old notes"}});
  const std::string legacy_id = "legacy:" + a;
  // A legacy id can be used for memory, yet the folder has no group context until a stored group
  // exists.
  EXPECT_EQ(host.call("project.group.context", Json{{"path", a}}), (Json{{"context", nullptr}}));
  EXPECT_EQ(host.call("project.group.memory.get", Json{{"groupId", legacy_id}})["memory"]["content"], "old notes");
  EXPECT_EQ(host.call("project.group.instructions.get", Json{{"groupId", legacy_id}}), (Json{{"content", ""}}));
  expect_invalid("project.group.instructions.set", Json{{"groupId", legacy_id}, {"content", "x"}},
                 "legacy project groups use folder instructions");

  // Updating a legacy id is what converts it: the answer carries a new id, and the requests below
  // use that one.
  Json g = host.call("project.group.update", Json{{"groupId", legacy_id}, {"name", "Both"}, {"folders", {a, b}}})["group"];
  EXPECT_EQ(g["legacy"], false);
  EXPECT_NE(g["id"], legacy_id);
  Json memory = host.call("project.group.memory.get", Json{{"groupId", g["id"]}})["memory"];
  // The folder's plain text becomes one entry titled with the folder name, so "old notes" is now
  // rendered under the heading "a".
  EXPECT_EQ(memory["entries"], Json::parse(R"([{"id":"root-0-legacy","title":"a","content":"old notes"}])"));
  EXPECT_EQ(memory["content"], "## a\n\nold notes");

  EXPECT_EQ(host.call("project.group.instructions.set", Json{{"groupId", g["id"]}, {"content", std::string(32768, 'i')}})
                ["content"].get<std::string>().size(),
            32768u);
  // The refused text must not replace the stored one; the context read below still finds 32768
  // bytes.
  expect_invalid("project.group.instructions.set", Json{{"groupId", g["id"]}, {"content", std::string(32769, 'i')}},
                 "project instructions exceed 32768 bytes");
  expect_invalid("project.group.instructions.set", Json{{"groupId", g["id"]}}, "content required");
  // Group memory is written through entries, so leaving them out is an error here, where project
  // memory would ask for content instead.
  expect_invalid("project.group.memory.set", Json{{"groupId", g["id"]}}, "entries required");
  expect_invalid("project.group.memory.set", Json{{"groupId", g["id"]}, {"entries", "text"}},
                 "project memory entries must be an array");
  expect_invalid("project.group.memory.get", Json{{"groupId", "unknown"}}, "project group not found");
  // Setting entries replaces the earlier ones: the context below shows "New" and no longer the
  // converted "old notes".
  host.call("project.group.memory.set",
            Json{{"groupId", g["id"]}, {"entries", Json::array({{{"id", "n"}, {"title", "New"}, {"content", "fresh"}}})}});

  // Asked through the second folder, with a trailing slash: a folder that is not the primary one
  // leads to the group too.
  Json ctx = host.call("project.group.context", Json{{"path", b + "/"}})["context"];
  EXPECT_EQ(ctx["groupId"], g["id"]);
  EXPECT_EQ(ctx["roots"], g["roots"]);
  EXPECT_EQ(ctx["instructions"].get<std::string>().size(), 32768u);
  EXPECT_EQ(ctx["memory"]["content"], "## New\n\nfresh");
  EXPECT_EQ(host.call("project.group.context", Json{{"path", folder("none")}}), (Json{{"context", nullptr}}));
  expect_invalid("project.group.context", Json::object(), "path required");
}

TEST_F(GroupMethods, ADamagedStoredGroupIsSkippedWithAWarning) {
  const std::string a = folder("a"), b = folder("b");
  Json good = host.call("project.group.create", Json{{"name", "Good"}, {"folders", {a}}})["group"];
  db::Connection sql = db::Connection::open(host.data_dir() / "kivo.sqlite");
  // The host has the same file open, so a write that meets its lock waits up to five seconds
  // instead of failing at once.
  sql.exec_batch("PRAGMA busy_timeout = 5000;");
  // The copy still has a as its first root while primaryPath names b. It is valid JSON that breaks
  // just this one rule.
  Json bad = good;
  bad["id"] = "bad";
  bad["primaryPath"] = b;
  sql.prepare("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('projectGroups', 'bad', ?1, 1)")
      .bind(1, bad.dump())
      .exec();

  Json listed = host.call("project.groups.list")["groups"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], good["id"]);
  EXPECT_EQ(host.call("project.group.context", Json{{"path", a}})["context"]["groupId"], good["id"]);
  // Only the damaged record names b, and a skipped record claims no folder, so b is free for a new
  // group.
  EXPECT_EQ(host.call("project.group.create", Json{{"name", "Other"}, {"folders", {b}}})["group"]["name"], "Other");
  EXPECT_EQ(host.finish(), 0);
  // Read after the host has exited, when it can write no more log lines.
  const std::string log = host.stderr_text();
  EXPECT_NE(log.find("skipping unreadable project group record"), std::string::npos) << log;
  EXPECT_NE(log.find("project group primary root must be first"), std::string::npos) << log;
  EXPECT_NE(log.find("group_id=bad"), std::string::npos) << log;
}

}  // namespace
}  // namespace kivo::testing
