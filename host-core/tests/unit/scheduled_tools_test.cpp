// The agent's scheduled-task tools, run against a real host state: the descriptors, the order
// of the checks with their texts, what reaches the methods, the project boundary, and the
// permission mode an agent's change leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db/settings.hpp"
#include "rpc/scheduled_methods.hpp"
#include "scheduled/runs.hpp"
#include "scheduled/store.hpp"
#include "scheduled/tools.hpp"
#include "scoped_env.hpp"
#include "sessions/records.hpp"
#include "state.hpp"
#include "support/files.hpp"
#include "support/json.hpp"

namespace kivo::scheduled {
namespace {

// Gives each test a host state in a private folder with two project folders, one session inside
// the first project and one without a project. The root is canonical, so `project_` can be
// compared directly with the paths that tasks store.
class Tools : public ::testing::Test {
 protected:
  Tools()
      : root_(std::filesystem::canonical(
            files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-scheduled-tools-"))),
        state_(AppState::open(root_ / "data")) {
    std::filesystem::create_directories(root_ / "proj");
    std::filesystem::create_directories(root_ / "other");
    project_ = (root_ / "proj").string();
    in_project_ = session(project_);
    loose_ = session(std::nullopt);
  }
  ~Tools() override {
    // The state goes first because its files lie under the root; the members would otherwise be
    // destroyed after this body, with the folder already removed.
    state_.reset();
    std::error_code ec;
    // The overload with an error code is used because a destructor must not throw when the cleanup
    // fails.
    std::filesystem::remove_all(root_, ec);
  }

  db::Connection& conn() { return state_->db->conn(); }
  std::string session(const std::optional<std::string>& project, const std::string& mode = "agent") {
    sessions::CreateSessionOptions o;
    o.mode = mode;
    o.project_path = project;
    return sessions::create_session_with_options(conn(), o).id;
  }
  // Goes through the same entry point for each tool, so the checks on session, mode and fields are
  // part of what the tests see.
  tools::Outcome run(const std::string& sid, const std::string& tool, const Json& args) {
    return tools::execute(*state_, tools::Call{sid, "call-1", tool, args});
  }
  // "CODE: message" of a failure, "ok" of a success.
  std::string verdict(const tools::Outcome& o) {
    if (o.ok) return "ok";
    // A failure carries its code both in the outcome and in the content, and the two have to
    // agree.
    EXPECT_EQ(o.content["code"], *o.error_code);
    return *o.error_code + ": " + o.content["error"].get<std::string>();
  }
  // A task made the way the interface makes one.
  ScheduledTask interface_task(const Json& input) {
    // Calls the method directly instead of a tool. That allows fields which the tools refuse, such
    // as workspacePath and permissionMode, and it adds no tool row to the audit log.
    auto r = rpc::scheduled_methods::handle(*state_, "scheduled.create", input);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return *get_task(conn(), (*r)["task"]["id"].get<std::string>());
  }
  int64_t audit_rows() { return *conn().query_i64("SELECT COUNT(*) FROM audit_log WHERE kind = 'scheduled_task_tool'"); }

  testing::ScopedEnv tz_{"TZ", "UTC"};
  std::filesystem::path root_;
  std::unique_ptr<AppState> state_;
  std::string project_, in_project_, loose_;
};

TEST(ToolDescriptors, FourToolsWithTheirSchemas) {
  const Json defs = tools::definitions();
  // The loop below indexes four entries, so the test stops here if there are fewer.
  ASSERT_EQ(defs.size(), 4u);
  const char* names[] = {"ScheduledTaskList", "ScheduledTaskCreate", "ScheduledTaskUpdate", "ScheduledTaskDelete"};
  const char* risks[] = {"low", "medium", "medium", "medium"};
  const Json required[] = {Json::array(), {"title", "prompt", "cadence"}, {"id"}, {"id"}};
  // Update has the five properties of create plus the id; delete takes the id alone.
  const size_t property_counts[] = {0, 5, 6, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(defs[i]["name"], names[i]);
    EXPECT_EQ(defs[i]["risk"], risks[i]);
    EXPECT_EQ(defs[i]["description"], "Manage scheduled tasks in the calling session's project.");
    EXPECT_EQ(defs[i]["parameters"]["type"], "object");
    EXPECT_EQ(defs[i]["parameters"]["additionalProperties"], false);
    EXPECT_EQ(defs[i]["parameters"]["required"], required[i]);
    EXPECT_EQ(defs[i]["parameters"]["properties"].size(), property_counts[i]);
    EXPECT_TRUE(tools::is_scheduled_tool(names[i]));
  }
  // Index 2 is the update tool, whose properties include those of create, so checking it covers
  // the shared field schemas.
  const Json& p = defs[2]["parameters"]["properties"];
  EXPECT_EQ(p["id"], (Json{{"type", "string"}}));
  EXPECT_EQ(p["title"], (Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 80}}));
  // The same limit is enforced when the tool runs: 64,001 characters are refused in the next test.
  EXPECT_EQ(p["prompt"]["maxLength"], 64000);
  EXPECT_EQ(p["cadence"]["enum"], (Json{"manual", "hourly", "daily", "weekly"}));
  EXPECT_EQ(p["schedule"]["required"], (Json{"hour", "minute", "weekday"}));
  EXPECT_EQ(p["schedule"]["properties"]["weekdays"],
            (Json{{"type", "array"},
                  {"minItems", 1},
                  {"maxItems", 7},
                  {"uniqueItems", true},
                  {"items", {{"type", "integer"}, {"minimum", 0}, {"maximum", 6}}}}));
  EXPECT_EQ(p["schedule"]["properties"]["hour"], (Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 23}}));
  // Tool names are matched with their capitals.
  EXPECT_FALSE(tools::is_scheduled_tool("scheduledtasklist"));
}

TEST_F(Tools, ChecksInTheirOrderWithTheirTexts) {
  // This task is valid and lies in the project, so the update rows below get past the lookup and
  // fail on the field under test.
  const auto daily = interface_task({{"prompt", "p"}, {"cadence", "daily"}, {"schedule", {9, 0, 0}}, {"workspacePath", project_}});
  const auto elsewhere = interface_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}, {"workspacePath", (root_ / "other").string()}});
  const std::string plan = session(project_, "plan");
  const std::string goal = session(project_, "goal");
  // 78 letters and three spaces make 81 characters. The limit of 80 applies to the untrimmed text,
  // as the trimmed one would fit.
  const std::string title78 = std::string(78, 't') + "   ";
  struct Case {
    std::string sid;
    std::string tool;
    Json args;
    std::string verdict;
  };
  // Many rows hold two faults, and the text shows which check comes first. The goal session with
  // an unknown tool and arguments of 5 fails on its mode; an unknown id beside a title of 5 fails
  // on the lookup. The order runs from session, mode, argument shape, tool name and field names to
  // the id, the task and then the values.
  const Case cases[] = {
      {"missing", "ScheduledTaskList", Json::object(), "SESSION_NOT_FOUND: session not found"},
      {plan, "ScheduledTaskList", Json::object(), "TOOL_DISABLED_IN_PLAN: scheduled tools require Agent mode"},
      {goal, "Nope", 5, "TOOL_DISABLED_IN_PLAN: scheduled tools require Agent mode"},
      {in_project_, "ScheduledTaskList", Json::array(), "INVALID_PARAMS: arguments must be an object"},
      {in_project_, "Nope", {{"x", 1}}, "INVALID_PARAMS: unknown scheduled tool"},
      {in_project_, "ScheduledTaskList", {{"id", "x"}}, "INVALID_PARAMS: unsupported scheduled task field"},
      {in_project_, "ScheduledTaskDelete", {{"id", "x"}, {"title", "t"}}, "INVALID_PARAMS: unsupported scheduled task field"},
      {in_project_, "ScheduledTaskCreate", {{"workspacePath", "/"}}, "INVALID_PARAMS: unsupported scheduled task field"},
      {in_project_, "ScheduledTaskUpdate", {{"title", 5}}, "INVALID_PARAMS: id required"},
      {in_project_, "ScheduledTaskDelete", {{"id", 5}}, "INVALID_PARAMS: id required"},
      {in_project_, "ScheduledTaskUpdate", {{"id", "nope"}, {"title", 5}}, "NOT_FOUND: task not found in this project"},
      {in_project_, "ScheduledTaskDelete", {{"id", elsewhere.id}}, "NOT_FOUND: task not found in this project"},
      {loose_, "ScheduledTaskDelete", {{"id", daily.id}}, "NOT_FOUND: task not found in this project"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"title", 5}}, "INVALID_PARAMS: title and prompt must be strings"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"prompt", false}}, "INVALID_PARAMS: title and prompt must be strings"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"title", title78}}, "INVALID_PARAMS: invalid title or prompt length"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"title", "   "}}, "INVALID_PARAMS: invalid title or prompt length"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"prompt", std::string(64001, 'p')}},
       "INVALID_PARAMS: invalid title or prompt length"},
      {in_project_, "ScheduledTaskCreate", {{"prompt", "p"}, {"cadence", "daily"}}, "INVALID_PARAMS: title and prompt required"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"cadence", "daily"}}, "INVALID_PARAMS: title and prompt required"},
      {in_project_, "ScheduledTaskCreate", {{"title", 5}}, "INVALID_PARAMS: title and prompt must be strings"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"enabled", 1}}, "INVALID_PARAMS: enabled must be a boolean"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"cadence", "Daily"}}, "INVALID_PARAMS: invalid cadence"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", 5}}, "INVALID_PARAMS: invalid cadence"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"schedule", {9, 0}}},
       "INVALID_PARAMS: invalid length 2, expected struct Schedule with 4 elements"},
      {in_project_, "ScheduledTaskUpdate", {{"id", daily.id}, {"schedule", nullptr}},
       "INVALID_PARAMS: invalid type: null, expected struct Schedule"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "manual"}, {"schedule", {24, 0, 0}}},
       "INVALID_PARAMS: invalid schedule time or weekday"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"schedule", {9, 0, 0}}},
       "INVALID_PARAMS: cadence required"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "daily"}},
       "INVALID_PARAMS: a schedule is required for automatic execution"},
      {in_project_, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "weekly"}},
       "INVALID_PARAMS: a schedule is required for automatic execution"},
  };
  const auto before = list_tasks(conn()).size();
  for (const auto& c : cases) EXPECT_EQ(verdict(run(c.sid, c.tool, c.args)), c.verdict) << c.tool << " " << c.args.dump();
  // No refused call may leave a task behind or write an audit row.
  EXPECT_EQ(list_tasks(conn()).size(), before);
  EXPECT_EQ(audit_rows(), 0);

  // A failure is a result: ok false, isError material, the code twice and a duration.
  auto o = run("missing", "ScheduledTaskList", Json::object());
  EXPECT_FALSE(o.ok);
  // The whole content is compared, so a failure carries nothing beyond its code and message.
  EXPECT_EQ(o.content, (Json{{"code", "SESSION_NOT_FOUND"}, {"error", "session not found"}}));
}

TEST_F(Tools, CreatesWhatTheRulesSay) {
  // Manual: a given schedule is replaced by null, and the task still belongs to the project.
  auto o = run(in_project_, "ScheduledTaskCreate",
               {{"title", "t"}, {"prompt", "p"}, {"cadence", "manual"}, {"schedule", {9, 0, 0}}});
  ASSERT_TRUE(o.ok) << verdict(o);
  // Copied out because the outcome is reused for the calls that follow.
  const Json manual = o.content["task"];
  EXPECT_FALSE(manual.contains("schedule"));
  // The folder comes from the session. The agent cannot name it, since workspacePath is refused as
  // an unsupported field.
  EXPECT_EQ(manual["workspacePath"], project_);
  EXPECT_FALSE(manual.contains("nextRunAt"));

  // Hourly without a schedule gets midnight's slot and a next run an hour away.
  o = run(in_project_, "ScheduledTaskCreate", {{"title", "h"}, {"prompt", "p"}, {"cadence", "hourly"}});
  ASSERT_TRUE(o.ok) << verdict(o);
  EXPECT_EQ(o.content["task"]["schedule"], (Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  EXPECT_TRUE(o.content["task"].contains("nextRunAt"));
  EXPECT_FALSE(o.content["task"].contains("permissionMode"));  // its unattended runs ask

  // Titles and prompts go on as given, untrimmed.
  o = run(in_project_, "ScheduledTaskCreate",
          {{"title", " daily "}, {"prompt", " report "}, {"cadence", "daily"}, {"schedule", {{"hour", 7}, {"minute", 5}, {"weekday", 0}, {"weekdays", {1, 3}}}}});
  ASSERT_TRUE(o.ok) << verdict(o);
  EXPECT_EQ(o.content["task"]["title"], " daily ");
  EXPECT_EQ(o.content["task"]["prompt"], " report ");
  EXPECT_EQ(o.content["task"]["schedule"]["weekdays"], (Json{1, 3}));

  // A session without a project makes tasks without a workspace.
  o = run(loose_, "ScheduledTaskCreate", {{"title", "l"}, {"prompt", "p"}, {"cadence", "daily"}, {"schedule", {1, 0, 0}}});
  ASSERT_TRUE(o.ok) << verdict(o);
  EXPECT_FALSE(o.content["task"].contains("workspacePath"));
  // Four tasks were created, with one audit row for each.
  EXPECT_EQ(audit_rows(), 4);
}

TEST_F(Tools, ProjectsSeeOnlyTheirOwnTasks) {
  // The trailing slash must not hide the task from its project, as the stored path is canonical.
  const auto mine = interface_task({{"prompt", "mine"}, {"schedule", {9, 0, 0}}, {"workspacePath", project_ + "/"}});
  const auto other = interface_task({{"prompt", "other"}, {"schedule", {9, 0, 0}}, {"workspacePath", (root_ / "other").string()}});
  // With no workspace given, the task belongs to sessions without a project.
  const auto loose = interface_task({{"prompt", "loose"}});
  auto prompts = [&](const std::string& sid) {
    std::vector<std::string> out;
    auto o = run(sid, "ScheduledTaskList", Json::object());
    EXPECT_TRUE(o.ok) << verdict(o);
    for (const auto& t : o.content["tasks"]) out.push_back(t["prompt"].get<std::string>());
    return out;
  };
  EXPECT_EQ(prompts(in_project_), (std::vector<std::string>{"mine"}));
  // The loose session does not see everything: it gets the tasks without a workspace and none of
  // the projects' own.
  EXPECT_EQ(prompts(loose_), (std::vector<std::string>{"loose"}));
  EXPECT_TRUE(run(loose_, "ScheduledTaskUpdate", {{"id", loose.id}, {"title", "renamed"}}).ok);
  // An existing task of another project gives the same text as an unknown id, so the answer does
  // not reveal that it exists.
  EXPECT_EQ(verdict(run(loose_, "ScheduledTaskUpdate", {{"id", other.id}, {"title", "x"}})),
            "NOT_FOUND: task not found in this project");

  // A project whose row was stored under a link that did not lead anywhere yet: the link now
  // leads to the folder, and the tasks made through it are the project's.
  const auto link = root_ / "link";
  // The session has to be made before the link, so that its row keeps the link's path and not the
  // folder behind it.
  const std::string via_link = session(link.string());
  std::filesystem::create_directory_symlink(root_ / "proj", link);
  // Confirms that the row still holds the link, which means the match below comes from resolving
  // the path at the time of the call.
  EXPECT_EQ(sessions::live_session_summary(conn(), via_link)->project_path, link.string());
  EXPECT_EQ(prompts(via_link), (std::vector<std::string>{"mine"}));
  auto o = run(via_link, "ScheduledTaskUpdate", {{"id", mine.id}, {"title", "through the link"}});
  EXPECT_TRUE(o.ok) << verdict(o);
}

TEST_F(Tools, UpdatesWhatTheRulesSay) {
  const auto bare_daily = interface_task({{"prompt", "p"}, {"cadence", "daily"}});
  const auto bare_manual = interface_task({{"prompt", "p"}, {"cadence", "manual"}});
  // Tasks made by the interface without a schedule have no workspace, so the loose session owns them.
  EXPECT_EQ(verdict(run(loose_, "ScheduledTaskUpdate", {{"id", bare_daily.id}, {"enabled", true}})),
            "INVALID_PARAMS: a schedule is required for automatic execution");
  // A manual task may be enabled without a schedule, because it has no automatic runs.
  EXPECT_TRUE(run(loose_, "ScheduledTaskUpdate", {{"id", bare_manual.id}, {"enabled", true}}).ok);
  // Turning a task off skips the schedule requirement that turning it on has just failed.
  EXPECT_TRUE(run(loose_, "ScheduledTaskUpdate", {{"id", bare_daily.id}, {"enabled", false}}).ok);

  auto o = run(loose_, "ScheduledTaskUpdate", {{"id", bare_daily.id}, {"cadence", "hourly"}});
  ASSERT_TRUE(o.ok) << verdict(o);
  // Moving to hourly fills in the midnight slot when the task has no schedule, so the change is
  // not refused as the daily one was.
  EXPECT_EQ(o.content["task"]["schedule"], (Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  EXPECT_EQ(o.content["task"]["cadence"], "hourly");

  const auto scheduled = interface_task({{"prompt", "p"}, {"cadence", "daily"}, {"schedule", {6, 30, 0}}, {"workspacePath", project_}});
  o = run(in_project_, "ScheduledTaskUpdate", {{"id", scheduled.id}, {"cadence", "hourly"}});
  ASSERT_TRUE(o.ok) << verdict(o);
  // A schedule that is already there is kept, 06:30 here, and not replaced by the midnight
  // default.
  EXPECT_EQ(o.content["task"]["schedule"], (Json{{"hour", 6}, {"minute", 30}, {"weekday", 0}}));

  // Delete hands over the id alone and answers the method's "ok".
  o = run(in_project_, "ScheduledTaskDelete", {{"id", scheduled.id}});
  ASSERT_TRUE(o.ok) << verdict(o);
  EXPECT_EQ(o.content, (Json{{"ok", true}}));
  EXPECT_FALSE(get_task(conn(), scheduled.id));

  // A method failure comes back with its own code text and message.
  const auto busy = interface_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}, {"workspacePath", project_}});
  // The open run makes the delete method fail after the tool's own checks have passed, which is
  // how its error reaches the caller.
  begin_run(conn(), busy.id, std::nullopt);
  EXPECT_EQ(verdict(run(in_project_, "ScheduledTaskDelete", {{"id", busy.id}})), "INTERNAL: cannot delete a running task");
  EXPECT_TRUE(get_task(conn(), busy.id));
}

TEST_F(Tools, AnAgentsChangeNeverLeavesABroaderPermissionMode) {
  struct Case {
    Json change;
    std::optional<std::string> mode_after;
  };
  // Renaming alone keeps the user's "auto". A change to the prompt, cadence, schedule or enabled
  // flag sets the mode back to "ask", even when the flag only turns the task off, because the user
  // gave the broader mode to the task as it was.
  const Case cases[] = {
      {{{"title", "renamed"}}, "auto"},
      {{{"prompt", "new text"}}, "ask"},
      {{{"cadence", "hourly"}}, "ask"},
      {{{"schedule", {8, 0, 0}}}, "ask"},
      {{{"enabled", false}}, "ask"},
  };
  for (const auto& c : cases) {
    // Each case needs a new task, since a reset in one would hide whether the next one resets too.
    const auto task = interface_task({{"prompt", "p"},
                                      {"cadence", "daily"},
                                      {"schedule", {9, 0, 0}},
                                      {"workspacePath", project_},
                                      {"permissionMode", "auto"}});
    ASSERT_EQ(task.permission_mode, "auto");
    Json args = c.change;
    args["id"] = task.id;
    const int64_t audits = audit_rows();
    auto o = run(in_project_, "ScheduledTaskUpdate", args);
    ASSERT_TRUE(o.ok) << verdict(o);
    EXPECT_EQ(get_task(conn(), task.id)->permission_mode, c.mode_after) << c.change.dump();
    EXPECT_EQ(audit_rows(), audits + 1);
    // The highest id is the row just written; the count above has shown that exactly one was
    // added.
    auto st = conn().prepare("SELECT session_id, payload_json FROM audit_log WHERE kind = 'scheduled_task_tool' ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.get_text(0), in_project_);
    const Json payload = *json::parse_strict(st.get_text(1));
    EXPECT_EQ(payload["action"], "update");
    EXPECT_EQ(payload["taskId"], task.id);
    EXPECT_EQ(payload["toolName"], "ScheduledTaskUpdate");
    // The key may be absent, which counts as false, so a rename must not claim a reset in the log.
    EXPECT_EQ(payload.value("permissionModeReset", false), c.mode_after == "ask") << c.change.dump();
  }
  // "accept-edits" is broader than asking too; "ask" stays as it is.
  const auto edits = interface_task({{"prompt", "p"}, {"schedule", {9, 0, 0}}, {"workspacePath", project_}, {"permissionMode", "accept-edits"}});
  EXPECT_TRUE(run(in_project_, "ScheduledTaskUpdate", {{"id", edits.id}, {"prompt", "x"}}).ok);
  EXPECT_EQ(get_task(conn(), edits.id)->permission_mode, "ask");
}

}  // namespace
}  // namespace kivo::scheduled
