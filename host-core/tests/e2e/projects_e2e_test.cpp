// The workspace and project methods through the real host: the current workspace across
// restarts, project rows, and the checks and deletes of a project's removal.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/sqlite.hpp"
#include "host_client.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the workspace and project methods against a real host while a second database connection
// plants and counts rows directly. The helpers write what these tests do not set up through
// requests: a chosen value for the stored current project, and bare session rows. The fixture
// holds just the folders; each test starts its own host, and the tests about restarts run several
// in turn over one shared data directory. The removal tests follow one pattern: fill the places
// that hold data of a project, call projects.remove, then check through requests and SQL what is
// gone and what stayed.
void set_current_project(Sql& sql, const std::string& json_text) {
  sql.conn()
      .prepare("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'currentProjectId', ?1, 1)")
      .bind(1, json_text)
      .exec();
}
// Inserts a row without a transcript file, enough for tests that count rows. With deleted set, the
// row gets a deletion time but stays in the table, so it shows how removal treats sessions already
// marked as deleted. The project id has to come from the host.
void add_session(Sql& sql, const std::string& id, int64_t project_id, bool deleted = false) {
  sql.conn()
      .prepare("INSERT INTO sessions (id, project_id, deleted_at, created_at, updated_at) VALUES (?1, ?2, ?3, 1, 1)")
      .bind_all(id, project_id, deleted ? std::optional<int64_t>(9) : std::nullopt)
      .exec();
}

// Holds no host, because some tests need several in turn over one data directory, while others
// start one with default options.
class Projects : public ::testing::Test {
 protected:
  // Paths are compared as strings with resolved ones from the host, so the base is resolved before
  // a folder is made under it.
  void SetUp() override { base = fs::canonical(tmp.path()); }
  std::string folder(const std::string& name) {
    fs::create_directories(base / name);
    return (base / name).string();
  }
  // Checks code, message and token one by one, so a failure names the part that differs. The
  // parameters are printed because some callers run through a list of them.
  void expect_error(HostProcess& host, const std::string& method, const Json& params, int64_t code,
                    const std::string& message, const std::string& token) {
    Json err = host.call_error(method, params);
    EXPECT_EQ(err["code"], code) << method << " " << params.dump();
    EXPECT_EQ(err["message"], message) << method << " " << params.dump();
    EXPECT_EQ(err["data"]["errorCode"], token) << method << " " << params.dump();
  }
  TempDir tmp;
  fs::path base;
};

TEST_F(Projects, WorkspaceSurvivesARestartThroughTheCurrentProject) {
  // Declared outside the blocks so that it outlives the hosts; each of the three opens the data
  // the one before it left.
  TempDir data;
  const std::string app = folder("work/app");
  // The link has another name than its target, so the answer shows whether the path was resolved:
  // the name must be "app", not "app-link".
  fs::create_directory_symlink(app, base / "app-link");
  {
    // The block ends this host before the next one opens the same data directory.
    HostProcess host(HostOptions{.data_dir = data.path()});
    host.handshake();
    EXPECT_EQ(host.call("workspace.get"), (Json{{"workspace", nullptr}}));
    Json set = host.call("workspace.set", Json{{"path", (base / "app-link").string() + "/"}});
    EXPECT_EQ(set, (Json{{"workspace", {{"name", "app"}, {"path", app}}}}));
    Json first = host.call("projects.list")["projects"];
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["path"], app);
    EXPECT_EQ(first[0]["name"], "app");
    // The comparison below is strict, so the clock has to move on between the two calls; within
    // one tick both times could be equal.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The real path must find the row made through the link: there is still one project, with a
    // later opening time and the same creation time.
    host.call("workspace.set", Json{{"path", app}});
    Json second = host.call("projects.list")["projects"];
    ASSERT_EQ(second.size(), 1u);
    EXPECT_GT(second[0]["lastOpenedAt"].get<int64_t>(), first[0]["lastOpenedAt"].get<int64_t>());
    EXPECT_EQ(second[0]["createdAt"], first[0]["createdAt"]);
    EXPECT_EQ(host.finish(), 0);
  }
  {
    HostProcess host(HostOptions{.data_dir = data.path()});
    // Restored by the handshake, not before it.
    host.handshake();
    EXPECT_EQ(host.call("workspace.get"), (Json{{"workspace", {{"name", "app"}, {"path", app}}}}));
    // Clearing has to reach the stored value too, not just the running host; the third host below
    // starts with no workspace.
    EXPECT_EQ(host.call("workspace.clear"), (Json{{"ok", true}}));
    EXPECT_EQ(host.call("workspace.get"), (Json{{"workspace", nullptr}}));
    EXPECT_EQ(host.finish(), 0);
  }
  HostProcess host(HostOptions{.data_dir = data.path()});
  host.handshake();
  EXPECT_EQ(host.call("workspace.get"), (Json{{"workspace", nullptr}}));
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, WorkspaceSetRefusesABlankPathBeforeChangingAnything) {
  HostProcess host;
  host.handshake();
  const std::string app = folder("app");
  host.call("workspace.set", Json{{"path", app}});
  Sql sql(host.data_dir());
  // count() hands back the number a query yields, so this reads the stored project id itself and
  // not a number of rows.
  const std::string stored = std::to_string(sql.count("SELECT value_json FROM kv WHERE key = 'currentProjectId'"));
  // Blank covers more than ASCII: U+3000 is the ideographic space. A missing path and a number get
  // the same answer as a blank one.
  for (const Json& params : {Json{{"path", ""}}, Json{{"path", " \t\u3000"}}, Json::object(), Json{{"path", 5}}}) {
    expect_error(host, "workspace.set", params, 1002, "path required", "INVALID_PARAMS");
  }
  EXPECT_EQ(host.call("workspace.get")["workspace"]["path"], app);
  // The stored id is checked beside the answer of workspace.get, since a refused call could leave
  // the running host right and the database changed.
  EXPECT_EQ(std::to_string(sql.count("SELECT value_json FROM kv WHERE key = 'currentProjectId'")), stored);
  EXPECT_EQ(host.call("projects.list")["projects"].size(), 1u);

  // A folder that does not exist is used as given and still becomes the current project.
  const std::string missing = (base / "not-yet").string();
  Json set = host.call("workspace.set", Json{{"path", missing + "/"}});
  // The workspace keeps the trailing slash as sent, while the project row below is stored without
  // it.
  EXPECT_EQ(set["workspace"], (Json{{"name", "not-yet"}, {"path", missing + "/"}}));
  Json projects = host.call("projects.list")["projects"];
  ASSERT_EQ(projects.size(), 2u);
  // The folder opened last is listed first, ahead of "app".
  EXPECT_EQ(projects[0]["path"], missing);
  EXPECT_EQ(sql.count("SELECT value_json FROM kv WHERE key = 'currentProjectId'"), projects[0]["id"].get<int64_t>());
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, HandshakeRestoresOnlyAWellFormedExistingProjectId) {
  HostProcess host;
  host.handshake();
  const std::string a = folder("a"), b = folder("b");
  const int64_t id_b = host.call("projects.create", Json{{"path", b}})["project"]["id"].get<int64_t>();
  // Created and then removed to get an id that was once valid but has no row any more.
  const int64_t gone = host.call("projects.create", Json{{"path", folder("gone")}})["project"]["id"].get<int64_t>();
  host.call("projects.remove", Json{{"path", (base / "gone").string()}});
  Sql sql(host.data_dir());
  // The stored member is the raw JSON text put into the database, so quotes inside it make a JSON
  // string. The flag tells whether the handshake should switch to b.
  struct Case {
    std::string stored;
    bool restores_b;
  };
  // A whole number is accepted, and so is a string of digits with an optional plus sign. Spaces, a
  // lone sign, a fraction and an object are not. The twenty nines exceed the largest signed 64-bit
  // integer, 9223372036854775807, and the removed project's id is well formed but finds no row.
  const Case cases[] = {
      {std::to_string(id_b), true},
      {"\"" + std::to_string(id_b) + "\"", true},
      {"\"+" + std::to_string(id_b) + "\"", true},
      {"\"" + std::to_string(id_b) + " \"", false},
      {"\"4 2\"", false},
      {"\"\"", false},
      {"\"+\"", false},
      {"1.5", false},
      {"\"99999999999999999999\"", false},
      {std::to_string(gone), false},
      {"{\"id\":1}", false},
  };
  for (const auto& c : cases) {
    // Puts each case back to a. This has to come before the planted value, because workspace.set
    // writes the stored id itself and would overwrite it.
    host.call("workspace.set", Json{{"path", a}});
    set_current_project(sql, c.stored);
    // A second handshake on the running host reads the stored id again, so the cases need no
    // restart.
    EXPECT_EQ(host.handshake()["protocolVersion"], 11) << c.stored;
    // An unusable value leaves the workspace as it was, at a; it does not clear it.
    EXPECT_EQ(host.call("workspace.get")["workspace"]["path"], c.restores_b ? b : a) << c.stored;
  }
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, CreateAndListProjects) {
  HostProcess host;
  host.handshake();
  const std::string a = folder("a"), b = folder("B");
  Json created = host.call("projects.create", Json{{"path", a + "/"}})["project"];
  EXPECT_EQ(created["path"], a);
  EXPECT_EQ(created["name"], "a");
  EXPECT_EQ(created["pinned"], false);
  EXPECT_EQ(created["createdAt"], created["lastOpenedAt"]);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Creating an existing project returns its row unchanged. The pause before it would expose a
  // moved opening time, since the whole object is compared.
  EXPECT_EQ(host.call("projects.create", Json{{"path", a}})["project"], created);
  // Creating a project does not open it: there is still no workspace.
  EXPECT_EQ(host.call("workspace.get")["workspace"], nullptr);
  // A blank path gets its own message here, while projects.remove and workspace.set answer "path
  // required" for one.
  expect_error(host, "projects.create", Json{{"path", "   "}}, 1002, "project path must not be blank", "INVALID_PARAMS");
  expect_error(host, "projects.create", Json::object(), 1002, "path required", "INVALID_PARAMS");

  host.call("projects.create", Json{{"path", b}});
  host.call("workspace.set", Json{{"path", a}});  // touched: first
  Json list = host.call("projects.list")["projects"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["path"], a);
  EXPECT_EQ(list[1]["path"], b);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, RemoveDeletesTheProjectItsSingleRootGroupAndItsMemory) {
  HostProcess host;
  host.handshake();
  const std::string a = folder("a");
  expect_error(host, "projects.remove", Json{{"path", " \n "}}, 1002, "path required", "INVALID_PARAMS");
  // The folder exists on disk but was never made a project; that is a normal answer with nothing
  // removed, not an error.
  EXPECT_EQ(host.call("projects.remove", Json{{"path", folder("never")}}),
            (Json{{"removed", false}, {"sessionsRemoved", 0}}));

  Json group = host.call("project.group.create", Json{{"name", "Solo"}, {"folders", {a}}})["group"];
  // Together with the group, the folder memory and the workspace, this fills the places that the
  // checks after the removal look at.
  host.call("project.group.instructions.set", Json{{"groupId", group["id"]}, {"content", "rules"}});
  host.call("project.memory.set", Json{{"path", a}, {"content", "notes"}});
  host.call("workspace.set", Json{{"path", a}});
  Sql sql(host.data_dir());
  const int64_t id = host.call("projects.list")["projects"][0]["id"].get<int64_t>();
  add_session(sql, "s1", id);
  add_session(sql, "s2", id, true);

  // Two sessions are reported because the one already marked as deleted counts as well. The
  // trailing slash still finds the project.
  EXPECT_EQ(host.call("projects.remove", Json{{"path", a + "/"}}), (Json{{"removed", true}, {"sessionsRemoved", 2}}));
  EXPECT_EQ(host.call("projects.list")["projects"], Json::array());
  EXPECT_EQ(host.call("project.groups.list")["groups"], Json::array());
  // Asks the tables directly, since a leftover record need not show up in the answers. The pattern
  // takes in each namespace that starts with "projectGroup".
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM kv WHERE ns LIKE 'projectGroup%' OR ns = 'projectMemory'"), 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 0);
  // The current workspace is left alone.
  EXPECT_EQ(host.call("workspace.get")["workspace"]["path"], a);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, RemovedSessionsDoNotComeBackAtTheNextStart) {
  TempDir data;
  const std::string a = folder("a");
  std::string sid;
  {
    HostProcess host(HostOptions{.data_dir = data.path()});
    host.handshake();
    // Made through the host, not with add_session, because the test needs a real transcript file
    // beside the row.
    sid = host.call("session.create", Json{{"projectPath", a}})["session"]["id"].get<std::string>();
    host.call("session.appendMessage",
              Json{{"sessionId", sid},
                   {"message", {{"id", "m1"}, {"role", "user"}, {"content", "hi"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}});
    const fs::path scratch = host.call("session.getScratchPath", Json{{"sessionId", sid}})["path"].get<std::string>();
    // The test makes the scratch directory itself, so that its disappearance below proves
    // something.
    fs::create_directories(scratch);
    // A precondition: without the file here, the later check that it is gone would pass for
    // nothing.
    ASSERT_TRUE(fs::exists(data.path() / "sessions" / (sid + ".jsonl")));
    EXPECT_EQ(host.call("projects.remove", Json{{"path", a}})["sessionsRemoved"], 1);
    EXPECT_FALSE(fs::exists(data.path() / "sessions" / (sid + ".jsonl")));
    EXPECT_FALSE(fs::exists(scratch));
    host.finish();
  }
  HostProcess again(HostOptions{.data_dir = data.path()});
  again.handshake();
  EXPECT_EQ(again.call("session.list")["sessions"], Json::array());
  again.finish();
  // An empty list alone would not tell whether the start had tried to rebuild rows from leftover
  // files, so the log is checked too.
  EXPECT_EQ(again.stderr_text().find("restored orphaned session rows"), std::string::npos);
}

TEST_F(Projects, RefusedRemovalsLeaveEverythingAsItWas) {
  HostProcess host;
  host.handshake();
  const std::string a = folder("a"), b = folder("b"), c = folder("c"), d = folder("d");
  // Each folder has its role: a and b share a group, c has one of its own, and d will be a project
  // without a group.
  Json pair = host.call("project.group.create", Json{{"name", "Pair"}, {"folders", {a, b}}})["group"];
  Json solo = host.call("project.group.create", Json{{"name", "Solo"}, {"folders", {c}}})["group"];
  host.call("project.group.instructions.set", Json{{"groupId", solo["id"]}, {"content", "solo rules"}});
  // The entry has no title, so its text is later read back as plain "group notes" without a
  // heading. Folder c also has memory of its own, and the two must stay apart.
  host.call("project.group.memory.set",
            Json{{"groupId", solo["id"]}, {"entries", Json::array({{{"id", "k"}, {"content", "group notes"}}})}});
  host.call("project.memory.set", Json{{"path", c}, {"content", "folder notes"}});
  host.call("projects.create", Json{{"path", d}});
  Sql sql(host.data_dir());
  // Looks the id up by path, because the order of the list depends on when projects were opened.
  // The list is copied first: looping straight over a member of the temporary answer could leave
  // the loop with a dangling reference. An unlisted path gives -1.
  auto project_id = [&](const std::string& path) {
    const Json projects = host.call("projects.list")["projects"];
    for (const auto& p : projects) {
      if (p["path"] == path) return p["id"].get<int64_t>();
    }
    return int64_t{-1};
  };

  // Folder b is the second folder of its group; being in a group of several folders is enough to
  // refuse.
  expect_error(host, "projects.remove", Json{{"path", b}}, 1002,
               "project belongs to a multi-folder project group; remove the folder from the group first",
               "INVALID_PARAMS");

  // A running turn in one of the project's sessions: the single-root group is not deleted.
  add_session(sql, "idle", project_id(c));
  // One running session blocks the project although the other is idle.
  add_session(sql, "busy", project_id(c));
  sql.exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 'busy', 'running', 1)");
  // Taken before the refusals, so the later comparison covers the whole listing.
  const Json groups_before = host.call("project.groups.list");
  expect_error(host, "projects.remove", Json{{"path", c}}, 1008, "project has running sessions", "CONFLICT");

  // A running run of a task bound to the project through its workspace.
  sql.exec(fmt::format(
      "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES "
      "('task', 't', 'p', '{{\"workspacePath\":\"{}/\"}}', 1, 1), ('other', 't', 'p', '{{}}', 1, 1);"
      "INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('run', 'task', 'running', 1);",
      d));
  // The task names d with a trailing slash and still counts as bound to it. The task "other" has
  // no workspace path and serves as the control.
  expect_error(host, "projects.remove", Json{{"path", d}}, 1008, "project has running scheduled tasks", "CONFLICT");

  EXPECT_EQ(host.call("project.groups.list"), groups_before);
  EXPECT_EQ(host.call("project.group.instructions.get", Json{{"groupId", solo["id"]}})["content"], "solo rules");
  EXPECT_EQ(host.call("project.group.memory.get", Json{{"groupId", solo["id"]}})["memory"]["content"], "group notes");
  EXPECT_EQ(host.call("project.memory.get", Json{{"path", c}})["memory"]["content"], "folder notes");
  EXPECT_EQ(host.call("projects.list")["projects"].size(), 4u);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 2);
  EXPECT_EQ(sql.count("SELECT enabled FROM scheduled_tasks WHERE id = 'task'"), 1);

  // Once the turn and the run have ended, both go; the bound task stays, disabled.
  sql.exec("UPDATE turns SET status = 'completed'; UPDATE task_runs SET status = 'completed'");
  // The same call that was refused above now goes through, so the running turn was what stood in
  // its way.
  EXPECT_EQ(host.call("projects.remove", Json{{"path", c}}), (Json{{"removed", true}, {"sessionsRemoved", 2}}));
  EXPECT_EQ(host.call("projects.remove", Json{{"path", d}}), (Json{{"removed", true}, {"sessionsRemoved", 0}}));
  // The row was inserted with update time 1, so a larger value shows that disabling the task also
  // stamped it.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM scheduled_tasks WHERE id = 'task' AND enabled = 0 AND updated_at > 1"), 1);
  EXPECT_EQ(sql.count("SELECT enabled FROM scheduled_tasks WHERE id = 'other'"), 1);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM turns"), 0);
  // The group's id is searched as a key in every namespace, so group records stored under it
  // elsewhere would be found too.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM kv WHERE key = '" + solo["id"].get<std::string>() + "'"), 0);
  Json left = host.call("project.groups.list")["groups"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], pair["id"]);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Projects, AFailedRemovalUndoesItsEarlierDeletes) {
  HostProcess host;
  host.handshake();
  const std::string a = folder("a");
  Json solo = host.call("project.group.create", Json{{"name", "Solo"}, {"folders", {a}}})["group"];
  host.call("project.group.instructions.set", Json{{"groupId", solo["id"]}, {"content", "rules"}});
  host.call("project.memory.set", Json{{"path", a}, {"content", "notes"}});
  Sql sql(host.data_dir());
  const int64_t id = host.call("projects.list")["projects"][0]["id"].get<int64_t>();
  // With the group, its instructions, the folder memory and a bound task, this gives the removal
  // something to change before it reaches the project row.
  add_session(sql, "s1", id);
  sql.exec(fmt::format(
      "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES "
      "('task', 't', 'p', '{{\"workspacePath\":\"{}\"}}', 1, 1);"
      "CREATE TRIGGER refuse_project_delete BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'disk says no'); END;",
      a));
  // The trigger aborts the delete of the project row. This is no refusal by a check, so it is an
  // internal error that carries the database's own message.
  Json err = host.call_error("projects.remove", Json{{"path", a}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
  EXPECT_NE(err["message"].get<std::string>().find("disk says no"), std::string::npos) << err.dump();

  EXPECT_EQ(host.call("project.groups.list")["groups"][0]["id"], solo["id"]);
  EXPECT_EQ(host.call("project.group.instructions.get", Json{{"groupId", solo["id"]}})["content"], "rules");
  EXPECT_EQ(host.call("project.memory.get", Json{{"path", a}})["memory"]["content"], "notes");
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM sessions"), 1);
  // The task is bound to the folder but has no run, so it does not block the removal; it must be
  // found enabled again after the failure.
  EXPECT_EQ(sql.count("SELECT enabled FROM scheduled_tasks"), 1);

  sql.exec("DROP TRIGGER refuse_project_delete");
  // Succeeds on the same running host, so the failure left no open transaction or half-done state
  // behind.
  EXPECT_EQ(host.call("projects.remove", Json{{"path", a}}), (Json{{"removed", true}, {"sessionsRemoved", 1}}));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
