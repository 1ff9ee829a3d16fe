// Task automation and runs over a real database: execution settings, how an input configures
// the document, the due rule with its grace, start-up recovery, and the life of a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "db_fixture.hpp"
#include "scheduled/automation.hpp"
#include "scheduled/runs.hpp"
#include "scheduled/store.hpp"
#include "scoped_env.hpp"
#include "support/json.hpp"
#include "support/time.hpp"
#include "error_text.hpp"
#include "json_text.hpp"

namespace kivo::scheduled {
namespace {

using testing::TempDatabase;

using testing::parse_json;

// Follows scheduled tasks from their stored settings to finished runs, mostly through a fresh
// database per test. A task keeps its settings and nextRunAt in one JSON document; configure
// writes it, due and recover read it and move times that are out of date, and begin_run and
// finish_run record what was started. The fixture places nextRunAt by hand to reach exact time
// limits. The process-wide TZ is set to UTC, so that calendar results do not depend on the
// machine.
class Automation : public ::testing::Test {
 protected:
  db::Connection& conn() { return db.conn(); }
  // A daily task at 09:00 whose next run is set to `next` directly.
  std::string task_due_at(int64_t next, const Json& extra = Json::object()) {
    Json input = {{"prompt", "p"}, {"cadence", "daily"}, {"schedule", {9, 0, 0}}};
    input.update(extra);
    auto t = create_task(conn(), input);
    set_next(t.id, Json(next));
    return t.id;
  }
  // Writes the document straight into the table, so no scheduling rule can correct the value; the
  // other keys are read back first and kept.
  void set_next(const std::string& id, const Json& next) {
    Json doc = config_json_value(config_of(id));
    doc["nextRunAt"] = next;
    conn().prepare("UPDATE scheduled_tasks SET config_json = ?1 WHERE id = ?2").bind_all(json::dump(doc), id).exec();
  }
  std::string config_of(const std::string& id) {
    auto st = conn().prepare("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.get_text(0);
  }
  std::optional<int64_t> next_of(const std::string& id) { return get_task(conn(), id)->next_run_at; }

  // Declared before the database so that UTC is set before it opens and restored only after it
  // closes; members are destroyed in reverse order.
  testing::ScopedEnv tz{"TZ", "UTC"};
  TempDatabase db;
};

TEST(ExecutionInput, Validation) {
  const std::string p256(256, 'p'), p257(257, 'p');
  const std::string pair_msg(automation::kInvalidModelPair);
  struct Case {
    Json input;
    std::string error;
  };
  // providerId and modelId go together: both absent, both null or both valid strings. One key
  // alone is refused even if its value is null. The limit is 256, so 257 fails, and a blank id
  // fails too. The row with `High` and `inherit` breaks two rules and shows that thinkingLevel is
  // checked before permissionMode; the words of both are case-sensitive.
  const Case cases[] = {
      {Json::object(), ""},
      {Json{{"providerId", nullptr}, {"modelId", nullptr}}, ""},
      {Json{{"providerId", "p"}, {"modelId", "m"}}, ""},
      {Json{{"providerId", p256}, {"modelId", "m"}}, ""},
      {Json{{"thinkingLevel", nullptr}, {"permissionMode", nullptr}}, ""},
      {Json{{"thinkingLevel", "ultra"}, {"permissionMode", "accept-edits"}}, ""},
      {Json{{"providerId", nullptr}}, pair_msg},
      {Json{{"providerId", nullptr}, {"modelId", "m"}}, pair_msg},
      {Json{{"modelId", "m"}}, pair_msg},
      {Json{{"modelId", nullptr}}, pair_msg},
      {Json{{"providerId", "p"}}, pair_msg},
      {Json{{"providerId", "p"}, {"modelId", 5}}, pair_msg},
      {Json{{"providerId", " "}, {"modelId", "m"}}, pair_msg},
      {Json{{"providerId", p257}, {"modelId", "m"}}, pair_msg},
      {Json{{"providerId", 5}, {"modelId", "m"}}, pair_msg},
      {Json{{"permissionMode", "inherit"}}, std::string(automation::kInvalidPermissionMode)},
      {Json{{"permissionMode", "ASK"}}, std::string(automation::kInvalidPermissionMode)},
      {Json{{"permissionMode", true}}, std::string(automation::kInvalidPermissionMode)},
      {Json{{"thinkingLevel", "High"}, {"permissionMode", "inherit"}}, std::string(automation::kInvalidThinkingLevel)},
      {Json{{"thinkingLevel", 3}}, std::string(automation::kInvalidThinkingLevel)},
  };
  for (const auto& c : cases) {
    auto r = automation::validate_execution_input(c.input);
    EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.input.dump();
  }
  // Counted in characters: 256 three-byte characters pass.
  std::string wide;
  // These make 768 bytes, which a limit counted in bytes would refuse.
  for (int i = 0; i < 256; ++i) wide += "\xe4\xbd\xa0";
  EXPECT_TRUE(automation::validate_execution_input(Json{{"providerId", wide}, {"modelId", "m"}}));
}

TEST(Configure, ScheduleCalendarFlagWorkspaceAndNextRun) {
  testing::ScopedEnv tz("TZ", "UTC");
  const int64_t now = 1'767'261'600'000;  // 2026-01-01T10:00:00Z
  Json config = Json::object();
  automation::configure(config, Json{{"schedule", nullptr}}, "daily", now);
  EXPECT_EQ(json::dump(config), R"({"calendarConfigured":false,"nextRunAt":null,"schedule":null})");

  config = Json::object();
  automation::configure(config, Json{{"schedule", {9, 30, 0}}}, "weekly", now);
  EXPECT_EQ(config["calendarConfigured"], true);
  // The short array form hour, minute, weekday is stored as an object with names; weekday 0 is
  // Monday.
  EXPECT_EQ(config["schedule"], parse_json(R"({"hour":9,"minute":30,"weekday":0})"));
  // 2026-01-01 is a Thursday; the next Monday 09:30 is 2026-01-05.
  EXPECT_EQ(config["nextRunAt"], 1'767'605'400'000);

  // Under another cadence the same schedule keeps the flag and a different one clears it.
  automation::configure(config, Json{{"schedule", Json::object({{"hour", 9}, {"minute", 30}, {"weekday", 0}})}},
                        "hourly", now);
  EXPECT_EQ(config["calendarConfigured"], true);
  // Hourly counts 3,600,000 ms on from `now` and ignores the schedule's minute 30: 10:00 leads to
  // 11:00, not 10:30.
  EXPECT_EQ(config["nextRunAt"], now + 3'600'000);
  automation::configure(config, Json{{"schedule", {10, 0, 0}}}, "hourly", now);
  EXPECT_EQ(config["calendarConfigured"], false);

  // Only `enabled`: the next run is recomputed and nothing else changes.
  Json before = config;
  // The stored schedule is 10:00 and `now` is exactly 10:00, so the next run is a full day on: it
  // must lie after `now`. The time is worked out although the input disables the task, and
  // `enabled` itself isn't written into the document.
  automation::configure(config, Json{{"enabled", false}}, "daily", now);
  EXPECT_EQ(config["nextRunAt"], 1'767'348'000'000);  // 2026-01-02T10:00Z
  config.erase("nextRunAt");
  before.erase("nextRunAt");
  EXPECT_EQ(config, before);

  Json ws = Json::object();
  // A path of blanks becomes null; since neither `schedule` nor `enabled` is given, no nextRunAt
  // is added.
  automation::configure(ws, Json{{"workspacePath", "   "}}, "manual", now);
  EXPECT_EQ(json::dump(ws), R"({"workspacePath":null})");
  EXPECT_EQ(testing::error_of([&] { automation::configure(ws, Json{{"workspacePath", 5}}, "manual", now); }),
            "workspacePath must be a string or null");

  // Execution settings: null removes, a pair is set together.
  Json exec = parse_json(R"({"permissionMode":"auto","providerId":"a","modelId":"b","thinkingLevel":"low"})");
  automation::configure(exec, Json{{"permissionMode", nullptr}, {"thinkingLevel", nullptr}, {"providerId", nullptr},
                                   {"modelId", nullptr}},
                        "manual", now);
  EXPECT_EQ(json::dump(exec), "{}");
  Json untouched = parse_json(R"({"a":1})");
  // Checking comes before writing, so a refused input leaves the document as it was.
  EXPECT_THROW(automation::configure(untouched, Json{{"permissionMode", "inherit"}}, "manual", now), Error);
  EXPECT_EQ(json::dump(untouched), R"({"a":1})");
}

// A task is due while its time is at most 90,000 ms past. One millisecond more and it is not
// listed but moved to its next future time, so due() also writes. Disabled, manual and
// schedule-less tasks keep even a time an hour old.
TEST_F(Automation, DueWithinTheGraceOnly) {
  const int64_t now = time::now_ms();
  const auto on_time = task_due_at(now);
  const auto at_grace = task_due_at(now - 90'000);
  const auto missed = task_due_at(now - 90'001);
  const auto future = task_due_at(now + 1);
  const auto disabled = task_due_at(now - 3'600'000, Json{{"enabled", false}});
  set_next(disabled, Json(now - 3'600'000));
  auto manual = create_task(conn(), Json{{"prompt", "p"}, {"cadence", "manual"}, {"schedule", {9, 0, 0}}});
  set_next(manual.id, Json(now - 3'600'000));
  auto no_schedule = create_task(conn(), Json{{"prompt", "p"}, {"cadence", "daily"}});
  set_next(no_schedule.id, Json(now - 3'600'000));

  // Tasks created within the same millisecond would have no clear order by creation time; an early
  // value makes this one the oldest.
  conn().exec_batch("UPDATE scheduled_tasks SET created_at = 1 WHERE id = '" + on_time + "'");
  const auto ids = automation::due(conn(), now);
  EXPECT_EQ(ids, (std::vector<std::string>{at_grace, on_time}));  // newest created first
  EXPECT_GT(*next_of(missed), now);
  EXPECT_EQ(next_of(future), now + 1);
  for (const auto& id : {disabled, manual.id, no_schedule.id}) EXPECT_EQ(next_of(id), now - 3'600'000) << id;
  // Polling again within the grace lists the same tasks; nothing claimed them.
  EXPECT_EQ(automation::due(conn(), now), ids);
}

// One second late is within the grace, so just the open run keeps the task off the list. Its next
// run still moves on, which drops this turn rather than queueing it behind the run.
TEST_F(Automation, ARunningTaskIsSkippedAndRescheduled) {
  const int64_t now = time::now_ms();
  const auto id = task_due_at(now - 1000);
  const auto run = begin_run(conn(), id, std::nullopt);
  EXPECT_TRUE(automation::running(conn(), id));
  EXPECT_TRUE(automation::due(conn(), now).empty());
  EXPECT_GT(*next_of(id), now);
  finish_run(conn(), run, "completed", std::nullopt);
  EXPECT_FALSE(automation::running(conn(), id));
}

// Unlike due(), recovery also moves disabled tasks. A manual task loses its time, and one without
// a schedule keeps it.
TEST_F(Automation, RecoverMovesEveryScheduleAfterNow) {
  const int64_t past = time::now_ms() - 86'400'000;
  const auto daily = task_due_at(past);
  const auto disabled = task_due_at(past, Json{{"enabled", false}});
  auto manual = create_task(conn(), Json{{"prompt", "p"}, {"cadence", "manual"}, {"schedule", {9, 0, 0}}});
  set_next(manual.id, Json(past));
  auto bare = create_task(conn(), Json{{"prompt", "p"}, {"cadence", "daily"}});
  set_next(bare.id, Json(past));
  // A document that is JSON but not an object becomes one holding the next run.
  conn().exec_batch(
      "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, created_at, updated_at) "
      "VALUES ('odd', 't', 'p', 'daily', '[1]', 0, 0)");
  const int64_t start = time::now_ms();
  automation::recover(conn());
  EXPECT_GT(*next_of(daily), start);
  EXPECT_GT(*next_of(disabled), start);
  EXPECT_EQ(next_of(manual.id), std::nullopt);
  EXPECT_EQ(parse_json(config_of(manual.id))["nextRunAt"], nullptr);
  EXPECT_EQ(next_of(bare.id), past);  // no schedule: not touched
  EXPECT_EQ(config_of("odd"), "[1]");   // no schedule as read: not touched

  // A document that cannot be parsed is an error, while an unknown id is passed over without one.
  conn().exec_batch("UPDATE scheduled_tasks SET config_json = 'not json' WHERE id = '" + daily + "'");
  EXPECT_THROW(automation::reschedule(conn(), daily, start), Error);
  automation::reschedule(conn(), "missing", start);
}

TEST_F(Automation, RunsEndOnceAndListNewestFirst) {
  auto a = create_task(conn(), Json{{"prompt", "a"}});
  auto b = create_task(conn(), Json{{"prompt", "b"}});
  EXPECT_THROW(begin_run(conn(), "missing", std::nullopt), Error);
  EXPECT_THROW(begin_run(conn(), a.id, std::string("no-session")), Error);
  EXPECT_FALSE(get_task(conn(), a.id)->last_run_at);  // rolled back with the insert

  const auto r1 = begin_run(conn(), a.id, std::nullopt);
  // A second run of the same task may begin while the first is open; begin_run does not enforce
  // one at a time.
  const auto r2 = begin_run(conn(), a.id, std::nullopt);
  EXPECT_NE(r1, r2);
  auto t = get_task(conn(), a.id);
  EXPECT_EQ(t->last_run_at, t->updated_at);
  const auto running = list_runs(conn(), a.id, 10);
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0].status, "running");
  EXPECT_EQ(json::dump(running[0].to_json()["endedAt"]), "null");
  EXPECT_EQ(running[0].started_at, *t->last_run_at);

  EXPECT_TRUE(finish_run(conn(), r1, "error", std::string("TURN_FAILED")));
  // The first ending stands: a later one returns false, as an unknown id does, and the checks by
  // id below find `error` still in place.
  EXPECT_FALSE(finish_run(conn(), r1, "completed", std::nullopt));
  EXPECT_FALSE(finish_run(conn(), "missing", "completed", std::nullopt));
  // `running` is a known status but not an ending, and the words are matched exactly, case
  // included.
  for (const char* word : {"running", "Completed", "", "done"}) {
    EXPECT_EQ(testing::error_of([&] { finish_run(conn(), r2, word, std::nullopt); }), kInvalidRunStatus) << word;
  }
  for (const auto& r : list_runs(conn(), a.id, 10)) {
    if (r.id == r2) { EXPECT_EQ(r.status, "running"); }  // a refusal changes nothing
  }
  EXPECT_TRUE(finish_run(conn(), r2, "aborted", std::nullopt));
  const auto ended = list_runs(conn(), a.id, 10);
  std::map<std::string, TaskRun> by_id;
  for (const auto& r : ended) by_id[r.id] = r;
  EXPECT_EQ(by_id[r1].status, "error");
  EXPECT_EQ(by_id[r1].error_code, "TURN_FAILED");
  EXPECT_TRUE(by_id[r1].ended_at);
  EXPECT_EQ(by_id[r2].status, "aborted");

  // Start times of 1 and 2 ms put r2 above r1 and both below the run begun next.
  conn().exec_batch("UPDATE task_runs SET started_at = 1 WHERE id = '" + r1 + "'; UPDATE task_runs SET started_at = 2 WHERE id = '" + r2 + "'");
  begin_run(conn(), b.id, std::nullopt);
  const auto all = list_runs(conn(), std::nullopt, 50);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].task_id, b.id);
  EXPECT_EQ(all[2].id, r1);
  // The limit is held between 1 and 200: 0 and -5 both give one row, and 1000 gives 200 of the 208
  // runs stored by then.
  EXPECT_EQ(list_runs(conn(), std::nullopt, 0).size(), 1u);
  EXPECT_EQ(list_runs(conn(), std::nullopt, -5).size(), 1u);
  for (int i = 0; i < 205; ++i) begin_run(conn(), b.id, std::nullopt);
  EXPECT_EQ(list_runs(conn(), std::nullopt, 1000).size(), 200u);

  // The keys of a run, in byte order, absent values as null.
  EXPECT_EQ(json::dump(TaskRun{"r", "t", std::nullopt, "running", std::nullopt, 0, std::nullopt}.to_json()),
            R"({"endedAt":null,"errorCode":null,"id":"r","sessionId":null,"startedAt":"1970-01-01T00:00:00.000Z",)"
            R"("status":"running","taskId":"t"})");
}

}  // namespace
}  // namespace kivo::scheduled
