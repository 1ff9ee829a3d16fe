// The scheduled.* methods through the real host: task management with its answers, the
// workspace a task is bound to, runs with their sessions (undone when the run cannot be
// recorded), the due poll with its grace, start-up recovery and pausing on project removal.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <string>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"
#include "support/time.hpp"

namespace kivo::testing {
namespace {

int64_t now_ms() { return time::now_ms(); }
// Host answers carry times as RFC 3339 text, while set_next() stores milliseconds, so a comparison
// goes through here. A null member throws in get() instead of passing as some time.
int64_t time_of(const Json& text) { return time::parse_rfc3339_ms(text.get<std::string>()).value(); }

// Fixture that works on two sides of one database: calls go through the running host, while Sql
// opens the file in host.data_dir() to plant states the methods would not produce, such as a next
// run in the past.
class Scheduled : public SessionHostTest {
 protected:
  Json create_task(const Json& params) { return host.call("scheduled.create", params)["task"]; }
  // A daily 09:00 task whose next run is moved to `next` behind the host's back.
  std::string due_task(int64_t next, const Json& extra = Json::object()) {
    // The braces around 9, 0, 0 build a JSON array, the positional form of a schedule. The first
    // test also sends the form with named members.
    Json p = {{"title", "due"}, {"prompt", "go"}, {"cadence", "daily"}, {"schedule", {9, 0, 0}}};
    // Members of extra replace the defaults above or add to them, so a test can pass {"enabled",
    // false} or {"mode", "plan"}.
    p.update(extra);
    const std::string id = create_task(p)["id"].get<std::string>();
    // Must follow the create call: the row has to exist, and the host has already put its own next
    // run there.
    set_next(id, next);
    return id;
  }
  void set_next(const std::string& id, int64_t next) {
    // json_set replaces just $.nextRunAt and keeps the rest of the stored task. An id that matches
    // no row changes nothing and raises no error.
    Sql(host.data_dir())
        .exec(fmt::format("UPDATE scheduled_tasks SET config_json = json_set(config_json, '$.nextRunAt', {}) WHERE id = '{}'",
                          next, id));
  }
  // Polling is not a pure read: a slot that is too late, or whose task is still running, is moved
  // forward by the call. The order of due() and set_next() in a test therefore matters.
  std::vector<std::string> due() { return host.call("scheduled.due")["ids"].get<std::vector<std::string>>(); }
  Json task(const std::string& id) {
    const Json tasks = host.call("scheduled.list")["tasks"];
    for (const auto& t : tasks)
      if (t["id"] == id) return t;
    // An unknown id gives JSON null, on which contains() is false. An EXPECT_FALSE on contains()
    // thus passes for a missing task too.
    return nullptr;
  }
  size_t session_count() { return host.call("session.list")["sessions"].size(); }
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(dirs.path() / name);
    // canonical() needs an existing path, hence the create before it. It resolves links in the
    // temporary directory, so the text can be compared exactly with the path the host answers.
    return std::filesystem::canonical(dirs.path() / name).string();
  }
  TempDir dirs;
};

TEST_F(Scheduled, ManageTasksAndTheirAnswers) {
  Json t = create_task({{"title", "Weekly clean-up"},
                        {"prompt", "tidy"},
                        {"cadence", "weekly"},
                        {"schedule", {{"hour", 18}, {"minute", 0}, {"weekday", 4}}},
                        {"thinkingLevel", "low"}});
  EXPECT_EQ(t["cadence"], "weekly");
  EXPECT_EQ(t["mode"], "agent");
  EXPECT_TRUE(t.contains("nextRunAt"));
  EXPECT_EQ(t["thinkingLevel"], "low");
  EXPECT_FALSE(t.contains("workspacePath"));  // no workspace selected: null, left out
  const std::string id = t["id"].get<std::string>();

  Json u = host.call("scheduled.update", {{"id", id}, {"title", "Renamed"}, {"enabled", false}})["task"];
  EXPECT_EQ(u["title"], "Renamed");
  EXPECT_EQ(u["enabled"], false);
  // The update changed the task in place: there is still one task, not a renamed copy.
  EXPECT_EQ(host.call("scheduled.list")["tasks"].size(), 1u);

  struct Case {
    std::string method;
    Json params;
    int64_t code;
    std::string message;
    std::string token;
  };
  // Several rows also pin the order of the checks. The bad schedules, permission mode and
  // workspace are sent without a prompt, yet the answer names the bad member, so those checks come
  // before "prompt required". Likewise "automatic" is checked before the id, and an explicit null
  // is refused there. An update without an id answers "task not found", while delete and run ask
  // for the id. Method names are case-sensitive, and without the dot the name is no scheduled
  // method at all, hence the JSON-RPC code -32601.
  const Case cases[] = {
      {"scheduled.create", {{"schedule", {24, 0, 0}}}, 1002, "invalid schedule time or weekday", "INVALID_PARAMS"},
      {"scheduled.create", {{"schedule", {9, 0}}}, 1002, "invalid length 2, expected struct Schedule with 4 elements",
       "INVALID_PARAMS"},
      {"scheduled.create", {{"schedule", {9, 0, 0}}, {"prompt", "  "}}, 1002, "prompt required", "INVALID_PARAMS"},
      {"scheduled.create", {{"permissionMode", "inherit"}}, 1002, "permissionMode must be ask, accept-edits, auto, or null",
       "INVALID_PARAMS"},
      {"scheduled.create", {{"workspacePath", 5}}, 1000, "workspacePath must be a string or null", "INTERNAL"},
      {"scheduled.update", {{"id", "missing"}}, 1007, "task not found", "NOT_FOUND"},
      {"scheduled.update", {{"title", "x"}}, 1007, "task not found", "NOT_FOUND"},
      {"scheduled.delete", Json::object(), 1002, "id required", "INVALID_PARAMS"},
      {"scheduled.run", Json::object(), 1002, "id required", "INVALID_PARAMS"},
      {"scheduled.run", {{"automatic", "yes"}}, 1002, "automatic must be a boolean", "INVALID_PARAMS"},
      {"scheduled.run", {{"automatic", nullptr}, {"id", id}}, 1002, "automatic must be a boolean", "INVALID_PARAMS"},
      {"scheduled.run", {{"id", "missing"}}, 1007, "task not found", "NOT_FOUND"},
      {"scheduled.finishRun", Json::object(), 1002, "runId required", "INVALID_PARAMS"},
      {"scheduled.List", Json::object(), 1007, "unknown scheduled method", "NOT_FOUND"},
      {"scheduled.listx", Json::object(), 1007, "unknown scheduled method", "NOT_FOUND"},
      {"scheduled.", Json::object(), 1007, "unknown scheduled method", "NOT_FOUND"},
      {"scheduled", Json::object(), -32601, "method not found: scheduled", "NOT_FOUND"},
  };
  // The same host answers every row, so a refused call must also leave it able to serve the next
  // one.
  for (const auto& c : cases) expect_error(c.method, c.params, c.code, c.message, c.token);

  // Changing an unconfirmed schedule to a calendar cadence asks for the time.
  const std::string hourly =
      create_task({{"prompt", "p"}, {"cadence", "hourly"}, {"schedule", {0, 0, 0}}})["id"].get<std::string>();
  // The 0, 0, 0 sent with the hourly cadence does not count as a chosen time of day, so moving to
  // weekly needs a schedule in the same call.
  expect_error("scheduled.update", {{"id", hourly}, {"cadence", "weekly"}}, 1002,
               "Confirm a calendar time and provide schedule when changing this task to Daily or Weekly", "INVALID_PARAMS");
  // Cadence names are case-sensitive, and an unknown one becomes "manual" instead of an error.
  // That is why this call passes without a schedule where "weekly" was refused.
  EXPECT_EQ(host.call("scheduled.update", {{"id", hourly}, {"cadence", "Weekly"}})["task"]["cadence"], "manual");
  EXPECT_EQ(host.call("scheduled.update", {{"id", hourly}, {"cadence", "daily"}, {"schedule", {7, 0, 0}}})["task"]["cadence"],
            "daily");

  EXPECT_EQ(host.call("scheduled.import"), (Json{{"imported", 0}}));
  // Of three entries one is counted: the first has the id of an existing task and the last has no
  // prompt. Both are skipped without failing the import.
  EXPECT_EQ(host.call("scheduled.import", {{"tasks", {{{"id", id}, {"prompt", "again"}},
                                                      {{"id", "imported-1"}, {"prompt", "new"}},
                                                      {{"id", "no-prompt"}}}}}),
            (Json{{"imported", 1}}));
  // The imported entry had no title, so it gets the default one.
  EXPECT_EQ(task("imported-1")["title"], "Scheduled task");
  EXPECT_EQ(host.call("scheduled.delete", {{"id", id}}), (Json{{"ok", true}}));
  // Deleting a task that is already gone is an answer with ok false, not an error.
  EXPECT_EQ(host.call("scheduled.delete", {{"id", id}}), (Json{{"ok", false}}));
  EXPECT_EQ(host.finish(), 0);
}

// The workspace is recorded when a task first gets a schedule and then stays, whatever is selected
// later. Two folders are used so that the bound path and the selected one can be told apart.
TEST_F(Scheduled, TheWorkspaceATaskIsBoundTo) {
  const std::string a = folder("a"), b = folder("b");
  // A schedule without a workspace while none is selected: bound to none.
  EXPECT_FALSE(create_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}}).contains("workspacePath"));
  host.call("workspace.set", {{"path", a}});
  EXPECT_EQ(create_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}})["workspacePath"], a);
  // An explicit path wins over the selected folder a, and its trailing slash is dropped before it
  // is stored.
  EXPECT_EQ(create_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}, {"workspacePath", b + "/"}})["workspacePath"], b);
  // Without a schedule no workspace is recorded; the first schedule binds the current one.
  const Json plain = create_task({{"prompt", "p"}});
  EXPECT_FALSE(plain.contains("workspacePath"));
  const std::string id = plain["id"].get<std::string>();
  EXPECT_EQ(host.call("scheduled.update", {{"id", id}, {"schedule", {9, 0, 0}}})["task"]["workspacePath"], a);
  host.call("workspace.set", {{"path", b}});
  // Folder b is selected by now, so the answer a shows that a second schedule does not bind the
  // task again.
  EXPECT_EQ(host.call("scheduled.update", {{"id", id}, {"schedule", {10, 0, 0}}})["task"]["workspacePath"], a);
  // Naming a path in the update does move a task that is already bound.
  EXPECT_EQ(host.call("scheduled.update", {{"id", id}, {"schedule", {10, 0, 0}}, {"workspacePath", b}})["task"]["workspacePath"],
            b);
  EXPECT_EQ(host.finish(), 0);
}

// Follows a run from opening to end. The host opens the session and records the run, and the run
// counts as going until scheduled.finishRun reports its end.
TEST_F(Scheduled, RunsOpenASessionAndEndOnce) {
  const std::string ws = folder("ws");
  host.call("settings.set", {{"defaultProviderId", "prov"}, {"defaultModelId", "model"}});
  const std::string id =
      create_task({{"title", "Report"}, {"prompt", "write the report"}, {"thinkingLevel", "high"}})["id"].get<std::string>();
  // Selected after the task was created, so the session can get this path only from the selection
  // at the time of the run.
  host.call("workspace.set", {{"path", ws}});

  const Json r = host.call("scheduled.run", {{"id", id}});
  EXPECT_EQ(r["prompt"], "write the report");
  EXPECT_TRUE(r["task"].contains("lastRunAt"));
  const Json s = host.call("session.get", {{"id", r["sessionId"]}})["session"];
  EXPECT_EQ(s["title"], "Report");
  EXPECT_EQ(s["mode"], "agent");
  EXPECT_EQ(s["projectPath"], ws);  // a task without a workspace runs in the current one
  EXPECT_EQ(s["providerId"], "prov");
  EXPECT_EQ(s["modelId"], "model");
  EXPECT_EQ(s["thinkingLevel"], "high");
  EXPECT_EQ(s["permissionMode"], "inherit");  // a run the user started keeps the session default

  // A task has at most one open run, and that run also blocks deleting the task.
  expect_error("scheduled.run", {{"id", id}}, 1002, "task is already running", "SCHEDULE_ALREADY_RUNNING");
  expect_error("scheduled.delete", {{"id", id}}, 1000, "cannot delete a running task", "INTERNAL");
  // A refused status leaves the run open: the valid call further down still answers ok true.
  expect_error("scheduled.finishRun", {{"runId", r["runId"]}, {"status", "running"}}, 1002,
               "status must be completed, error, or aborted", "INVALID_PARAMS");
  expect_error("scheduled.finishRun", {{"runId", r["runId"]}, {"status", "Completed"}}, 1002,
               "status must be completed, error, or aborted", "INVALID_PARAMS");
  EXPECT_EQ(host.call("scheduled.finishRun", {{"runId", r["runId"]}, {"status", "error"}, {"errorCode", "TURN_FAILED"}}),
            (Json{{"ok", true}}));
  // The first end stands. A second one answers ok false, and the list below still shows "error".
  EXPECT_EQ(host.call("scheduled.finishRun", {{"runId", r["runId"]}}), (Json{{"ok", false}}));

  const Json r2 = host.call("scheduled.run", {{"id", id}});
  // A status that is not text is taken as "completed", unlike the unknown words refused above.
  EXPECT_EQ(host.call("scheduled.finishRun", {{"runId", r2["runId"]}, {"status", 5}}), (Json{{"ok", true}}));
  // A limit given as text is accepted, and both runs come back.
  const Json runs = host.call("scheduled.listRuns", {{"taskId", id}, {"limit", "10"}})["runs"];
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["status"], "completed");  // newest first
  EXPECT_EQ(runs[1]["status"], "error");
  EXPECT_EQ(runs[1]["errorCode"], "TURN_FAILED");
  EXPECT_EQ(runs[1]["sessionId"], r["sessionId"]);
  EXPECT_EQ(host.call("scheduled.listRuns", {{"limit", 1}})["runs"].size(), 1u);
  EXPECT_EQ(host.call("scheduled.listRuns", {{"limit", 2.5}})["runs"].size(), 2u);

  // A run whose session was deleted later lists without one.
  host.call("session.delete", {{"id", r["sessionId"]}});
  // Index 1 is still the first run: deleting its session empties the link but keeps the run in the
  // history.
  EXPECT_EQ(host.call("scheduled.listRuns", {{"taskId", id}})["runs"][1]["sessionId"], nullptr);

  // A task with a stored null workspace runs without one, whatever is selected.
  const std::string nowhere = create_task({{"prompt", "p"}, {"workspacePath", nullptr}})["id"].get<std::string>();
  // The folder ws is still selected here. The stored null differs from an absent workspace, which
  // made the first task fall back to the selection.
  const Json r3 = host.call("scheduled.run", {{"id", nowhere}});
  EXPECT_EQ(host.call("session.get", {{"id", r3["sessionId"]}})["session"]["projectPath"], nullptr);
  EXPECT_EQ(host.finish(), 0);
}

TEST_F(Scheduled, ARunThatCannotBeRecordedLeavesNoSession) {
  const std::string id = create_task({{"prompt", "p"}})["id"].get<std::string>();
  // The trigger makes just the insert of the run record fail. It lives in the database file, so it
  // also applies to the connection the host already has open.
  Sql(host.data_dir()).exec("CREATE TRIGGER no_runs BEFORE INSERT ON task_runs BEGIN SELECT RAISE(ABORT, 'no runs today'); END;");
  const size_t sessions = session_count();
  Json err = host.call_error("scheduled.run", {{"id", id}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
  // The text of the SQLite failure reaches the caller inside the message.
  EXPECT_NE(err["message"].get<std::string>().find("no runs today"), std::string::npos) << err.dump();
  EXPECT_EQ(session_count(), sessions);
  // The failed attempt leaves no trace on the task either.
  EXPECT_FALSE(task(id).contains("lastRunAt"));
  Sql(host.data_dir()).exec("DROP TRIGGER no_runs");
  // The same task runs once the trigger is gone, so the failed attempt did not leave it marked as
  // running.
  EXPECT_EQ(host.call("scheduled.run", {{"id", id}})["task"]["id"], id);
  EXPECT_EQ(session_count(), sessions + 1);
  EXPECT_EQ(host.finish(), 0);
}

// The offsets fix the grace from both sides: a slot 30 seconds late is still listed, one 120
// seconds late is not. The time the test takes adds to the 30 seconds.
TEST_F(Scheduled, DueWithGraceAndClaimedByAnAutomaticRun) {
  const int64_t now = now_ms();
  // The null permission mode matters further down, where the automatic run turns it into "ask".
  const std::string on_time = due_task(now - 30'000, {{"permissionMode", nullptr}});
  const std::string missed = due_task(now - 120'000);
  const std::string disabled = due_task(now - 30'000, {{"enabled", false}});
  set_next(disabled, now - 30'000);
  const std::string future = due_task(now + 3'600'000);
  EXPECT_EQ(due(), (std::vector<std::string>{on_time}));
  EXPECT_EQ(due(), (std::vector<std::string>{on_time}));  // still due until claimed
  // The poll itself moved the slot, so this check must come after due().
  EXPECT_GT(time_of(task(missed)["nextRunAt"]), now);     // rescheduled, not listed

  const size_t sessions = session_count();
  // An automatic run checks again that the task is enabled and its slot has come. Both refusals
  // happen without leaving a session, as the count below shows.
  expect_error("scheduled.run", {{"id", disabled}, {"automatic", true}}, 1002, "task is no longer due", "SCHEDULE_NOT_DUE");
  expect_error("scheduled.run", {{"id", future}, {"automatic", true}}, 1002, "task is no longer due", "SCHEDULE_NOT_DUE");
  EXPECT_EQ(session_count(), sessions);

  const Json r = host.call("scheduled.run", {{"id", on_time}, {"automatic", true}});
  // An automatic run with no permission mode gets "ask", where a run started by the user got
  // "inherit".
  EXPECT_EQ(host.call("session.get", {{"id", r["sessionId"]}})["session"]["permissionMode"], "ask");
  // Starting the run claimed the slot by moving the next run ahead, so the poll no longer lists
  // the task.
  EXPECT_TRUE(due().empty());
  EXPECT_GT(time_of(task(on_time)["nextRunAt"]), now);
  // The next run now lies in the future, yet the answer is "already running" and not "no longer
  // due": the running check comes first.
  expect_error("scheduled.run", {{"id", on_time}, {"automatic", true}}, 1002, "task is already running",
               "SCHEDULE_ALREADY_RUNNING");

  // A due slot while the last run still goes is skipped.
  set_next(on_time, now_ms() - 1000);
  // One second late is well within the grace, so the open run is the reason the list is empty.
  EXPECT_TRUE(due().empty());
  EXPECT_GT(time_of(task(on_time)["nextRunAt"]), now);

  // Plan mode is refused even for a claimed slot, which stays claimed.
  const std::string plan = due_task(now_ms() - 1000, {{"mode", "plan"}});
  Json err = host.call_error("scheduled.run", {{"id", plan}, {"automatic", true}});
  EXPECT_EQ(err["code"], 1015);
  EXPECT_EQ(err["data"]["errorCode"], "PLAN_REQUIRES_INTERACTIVE_SESSION");
  // The slot moved ahead although the run was refused, so the poll will not offer it again and
  // again.
  EXPECT_GT(time_of(task(plan)["nextRunAt"]), now);
  // Without "automatic" the same refusal applies, and the message is the error code itself.
  expect_error("scheduled.run", {{"id", plan}}, 1015, "PLAN_REQUIRES_INTERACTIVE_SESSION",
               "PLAN_REQUIRES_INTERACTIVE_SESSION");
  EXPECT_EQ(host.finish(), 0);
}

// Leaves an open run and two past slots behind, then starts a second host on the same data
// directory to see what recovery makes of them.
TEST_F(Scheduled, StartUpAbortsRunningRunsAndSkipsMissedSlots) {
  // 86,400,000 ms is 24 hours, far beyond the grace.
  const std::string id = due_task(now_ms() - 86'400'000);
  const std::string manual = create_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}})["id"].get<std::string>();
  // This task was created without a cadence. The planted time, 5 ms after the epoch, must be
  // removed at start-up and not replaced by a new one.
  set_next(manual, 5);
  const Json r = host.call("scheduled.run", {{"id", id}});
  // The first host ends with the run still open, which is the state recovery has to deal with.
  EXPECT_EQ(host.finish(), 0);

  // Taken before the second host starts, so a next run computed during recovery cannot be earlier.
  const int64_t start = now_ms();
  HostProcess again(HostOptions{.data_dir = host.data_dir()});
  again.handshake();
  const Json runs = again.call("scheduled.listRuns", {{"taskId", id}})["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["status"], "aborted");
  EXPECT_NE(runs[0]["endedAt"], nullptr);
  // Recovery has already ended the run, so a late report from before the restart changes nothing.
  EXPECT_EQ(again.call("scheduled.finishRun", {{"runId", r["runId"]}}), (Json{{"ok", false}}));
  const Json tasks = again.call("scheduled.list")["tasks"];
  for (const auto& t : tasks) {
    if (t["id"] == id) { EXPECT_GE(time_of(t["nextRunAt"]), start); }
    if (t["id"] == manual) { EXPECT_FALSE(t.contains("nextRunAt")); }
  }
  EXPECT_TRUE(again.call("scheduled.due")["ids"].empty());
  EXPECT_EQ(again.finish(), 0);

  // A recovery that cannot write ends start-up with the reason.
  Sql(host.data_dir())
      .exec("CREATE TRIGGER frozen BEFORE UPDATE ON scheduled_tasks BEGIN SELECT RAISE(ABORT, 'tasks are frozen'); END;");
  // There is no handshake, because this process must exit by itself. The trigger fires per updated
  // row, so the check relies on recovery writing at least one task.
  HostProcess broken(HostOptions{.data_dir = host.data_dir()});
  EXPECT_EQ(broken.wait_exit(), 1);
  // stderr must name the failed step as well as the reason given by SQLite.
  EXPECT_NE(broken.stderr_text().find("scheduled task recovery failed"), std::string::npos) << broken.stderr_text();
  EXPECT_NE(broken.stderr_text().find("tasks are frozen"), std::string::npos) << broken.stderr_text();
}

// The order of the set-up decides the binding: the first task is created while p is selected, the
// second after the selection is cleared.
TEST_F(Scheduled, RemovingAProjectPausesItsTasks) {
  const std::string p = folder("p");
  host.call("workspace.set", {{"path", p}});
  const std::string bound = due_task(now_ms() - 1000);
  host.call("workspace.clear");
  const std::string unbound = due_task(now_ms() - 1000);
  EXPECT_EQ(task(bound)["workspacePath"], p);

  const Json r = host.call("scheduled.run", {{"id", bound}});
  // The trailing slash still finds the project. Its open run blocks the removal until finishRun
  // below.
  expect_error("projects.remove", {{"path", p + "/"}}, 1008, "project has running scheduled tasks", "CONFLICT");
  host.call("scheduled.finishRun", {{"runId", r["runId"]}});
  host.call("projects.remove", {{"path", p}});
  const Json paused = task(bound);
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["workspacePath"], p);  // kept, with its schedule
  EXPECT_TRUE(paused.contains("schedule"));
  EXPECT_EQ(task(unbound)["enabled"], true);
  set_next(bound, now_ms() - 1000);
  // Both slots are in the past by less than the grace, so being paused is what keeps the bound
  // task off the list.
  EXPECT_EQ(due(), (std::vector<std::string>{unbound}));

  // Enabled again, it runs from that moment on.
  const int64_t before = now_ms();
  // Enabling computes a new next run. The past slot planted above is dropped, not caught up.
  const Json resumed = host.call("scheduled.update", {{"id", bound}, {"enabled", true}})["task"];
  EXPECT_GT(time_of(resumed["nextRunAt"]), before);
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace kivo::testing
