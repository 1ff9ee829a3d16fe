// The task store over a real database: cadence and mode rules, titles, the configuration
// document and how leniently it reads, updates, deletes, imports and tasks from another device.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db_fixture.hpp"
#include "mutations.hpp"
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

// Each test gets a fresh fixture and so a database of its own. UTC is set before the database
// member is built and restored after it is gone, since members are destroyed in reverse order.
class Store : public ::testing::Test {
 protected:
  db::Connection& conn() { return db.conn(); }
  // Returns the stored text itself rather than the parsed task, so tests can compare exact key
  // order and see keys that the task's JSON leaves out.
  std::string config_of(const std::string& id) {
    auto st = conn().prepare("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.get_text(0);
  }
  // Writes a row without going through `create_task`, which makes room for unreadable documents
  // and unknown cadences. The enabled column is left to its default, and the fourth parameter
  // fills both timestamps.
  void put_row(const std::string& id, const std::string& cadence, const std::string& config_json,
               int64_t created = 1000) {
    conn()
        .prepare(
            "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, created_at, updated_at) "
            "VALUES (?1, 't', 'p', ?2, ?3, ?4, ?4)")
        .bind_all(id, cadence, config_json, created)
        .exec();
  }
  testing::ScopedEnv tz{"TZ", "UTC"};
  TempDatabase db;
};

TEST(StoreSupport, CadenceAndModeRules) {
  // Cadence names match exactly: a capital letter, a leading space or a value that is not text
  // falls back to manual instead of being refused.
  const std::pair<const char*, const char*> cadences[] = {
      {R"("manual")", "manual"}, {R"("hourly")", "hourly"}, {R"("daily")", "daily"}, {R"("weekly")", "weekly"},
      {R"("Daily")", "manual"},  {R"(" daily")", "manual"}, {R"("")", "manual"},     {"null", "manual"},
      {"5", "manual"}};
  for (const auto& [value, expected] : cadences) {
    const Json v = parse_json(value);
    EXPECT_EQ(normalize_cadence(&v), expected) << value;
  }
  // A null pointer stands for an absent key and gives the same answer as a JSON null.
  EXPECT_EQ(normalize_cadence(nullptr), "manual");

  // The top-level mode is looked at first, then operatingMode, then a configuration patch. "chat"
  // is another word for plan, and whatever is not recognised becomes agent. A place that is
  // present but unusable still ends the search: a mode of 5 gives agent although operatingMode
  // says plan.
  const std::pair<const char*, const char*> modes[] = {
      {R"({"mode":"plan"})", "plan"},
      {R"({"mode":"chat"})", "plan"},
      {R"({"mode":"goal"})", "goal"},
      {R"({"mode":"Plan"})", "agent"},
      {R"({"mode":5,"operatingMode":"plan"})", "agent"},  // a present mode decides, text or not
      {R"({"operatingMode":"goal"})", "goal"},
      {R"({"config":{"mode":"plan"}})", "plan"},
      {R"({"configJson":"{\"mode\":\"goal\"}"})", "goal"},
      {R"({"configJson":null,"config":{"mode":"plan"}})", "agent"},  // the first present patch counts
      {R"({"config_json":"{\"mode\":\"plan\"} x"})", "agent"},
      {R"({"mode":"goal","config":{"mode":"plan"}})", "goal"},
      {"{}", "agent"},
  };
  for (const auto& [input, expected] : modes) EXPECT_EQ(task_mode(parse_json(input)), expected) << input;

  // A configuration may be an object or text holding exactly one object, with spaces around it
  // allowed. Arrays, scalars and trailing content give an empty object, and of two equal keys the
  // last one wins.
  const std::pair<const char*, const char*> values[] = {
      {R"({"a":1})", R"({"a":1})"},      {R"(" {\"a\":1} ")", R"({"a":1})"}, {R"("[1]")", "{}"},
      {R"("{\"a\":1}{}")", "{}"},        {R"("nope")", "{}"},                {"[1]", "{}"},
      {"null", "{}"},                    {"true", "{}"},                     {R"("{\"a\":1,\"a\":2}")", R"({"a":2})"},
  };
  for (const auto& [value, expected] : values) {
    const Json v = parse_json(value);
    EXPECT_EQ(json::dump(config_value(&v)), expected) << value;
  }
  // A base that is not an object is replaced by an empty one before the mode is set.
  EXPECT_EQ(config_with_mode(Json::array(), "plan"), R"({"mode":"plan"})");
  // The mode overwrites the one in the base, the other keys stay, and the text comes out with
  // sorted keys, which is why whole documents can be compared as strings here.
  EXPECT_EQ(config_with_mode(parse_json(R"({"z":1,"a":2,"mode":"x"})"), "agent"), R"({"a":2,"mode":"agent","z":1})");
}

TEST_F(Store, CreateTitlesAndDefaults) {
  const std::string long_title(100, 'x');
  std::string wide;
  // 81 characters make 243 bytes. The title limit counts characters, so 80 of them, 240 bytes, are
  // expected to remain; a limit of 80 bytes would cut inside a character.
  for (int i = 0; i < 81; ++i) wide += "\xe4\xbd\xa0";  // 你, three bytes each
  struct Case {
    Json input;
    std::string title;
  };
  // A blank title gives way to the prompt, and an empty prompt to the fixed text. The prompt is
  // not checked for blanks, so three spaces become the title as they are. Values that are not text
  // count as absent.
  const Case cases[] = {
      {Json{{"title", " "}, {"prompt", ""}}, "Scheduled task"},
      {Json{{"title", " "}, {"prompt", "   "}}, "   "},
      {Json{{"prompt", "do it"}}, "do it"},
      {Json{{"title", " keep spaces "}, {"prompt", "p"}}, " keep spaces "},
      {Json{{"title", long_title}}, std::string(80, 'x')},
      {Json{{"title", wide}}, wide.substr(0, 240)},
      {Json{{"title", 5}, {"prompt", 6}}, "Scheduled task"},
  };
  for (const auto& c : cases) {
    auto t = create_task(conn(), c.input);
    EXPECT_EQ(t.title, c.title) << c.input.dump();
    EXPECT_TRUE(t.enabled);
  }
  // Anything but a boolean leaves a new task enabled; it takes a real false to turn it off.
  EXPECT_TRUE(create_task(conn(), Json{{"enabled", "no"}}).enabled);
  EXPECT_FALSE(create_task(conn(), Json{{"enabled", false}}).enabled);

  // The JSON of a bare task has exactly the eight keys.
  auto bare = create_task(conn(), Json{{"prompt", "p"}});
  Json j = bare.to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Unset optional fields are left out of the JSON rather than written as null, so a key that
  // appears here unexpectedly changes what readers of a task receive.
  EXPECT_EQ(keys, (std::vector<std::string>{"cadence", "createdAt", "enabled", "id", "mode", "prompt", "title",
                                            "updatedAt"}));
  EXPECT_EQ(j["cadence"], "manual");
  EXPECT_EQ(j["mode"], "agent");
  EXPECT_EQ(config_of(bare.id), R"({"mode":"agent"})");
  // Seven tasks from the table, two for the enabled flag and the bare one make ten.
  EXPECT_EQ(list_tasks(conn()).size(), 10u);
}

TEST_F(Store, CreateWritesScheduleWorkspaceAndExecutionIntoTheDocument) {
  const auto dir = db.dir() / "proj";
  // The folder has to exist first, because the expected path is its canonical form and `canonical`
  // fails on a missing one.
  std::filesystem::create_directories(dir);
  auto t = create_task(conn(), Json{{"prompt", "report"},
                                    {"cadence", "daily"},
                                    {"schedule", {9, 30, 0}},
                                    {"workspacePath", dir.string() + "/"},
                                    {"permissionMode", "auto"},
                                    {"providerId", "p"},
                                    {"modelId", "m"},
                                    {"thinkingLevel", "high"},
                                    {"config", {{"custom", 1}}}});
  const Json doc = parse_json(config_of(t.id));
  // The schedule came in as an array and is stored in the object form, so the document holds one
  // shape whichever was sent.
  EXPECT_EQ(doc["schedule"], parse_json(R"({"hour":9,"minute":30,"weekday":0})"));
  EXPECT_EQ(doc["calendarConfigured"], true);
  // The trailing slash is gone after canonicalising, which lets two spellings of one folder
  // compare equal.
  EXPECT_EQ(doc["workspacePath"], std::filesystem::canonical(dir).string());
  EXPECT_EQ(doc["custom"], 1);
  // The document keeps the next run as integer milliseconds, while the task's JSON further down
  // gives the same instant as timestamp text.
  EXPECT_TRUE(doc["nextRunAt"].is_number_integer());
  EXPECT_EQ(t.permission_mode, "auto");
  EXPECT_EQ(t.provider_id, "p");
  EXPECT_EQ(t.thinking_level, "high");
  EXPECT_GT(*t.next_run_at, time::now_ms());
  EXPECT_EQ(t.to_json()["nextRunAt"], time::ms_to_ts(*t.next_run_at));

  // A refusal writes nothing.
  const auto before = list_tasks(conn()).size();
  // Four separate refusals: a path that is not text, an hour out of range, a schedule given as
  // text, and a permission mode that tasks do not accept.
  for (const Json& bad : {Json{{"workspacePath", 5}}, Json{{"schedule", {24, 0, 0}}, {"cadence", "daily"}},
                          Json{{"schedule", "9:30"}}, Json{{"permissionMode", "inherit"}}}) {
    EXPECT_THROW(create_task(conn(), bad), Error) << bad.dump();
  }
  EXPECT_EQ(list_tasks(conn()).size(), before);
}

TEST_F(Store, UpdateRules) {
  auto t = create_task(conn(), Json{{"title", "first"}, {"prompt", "p"}, {"cadence", "daily"}});
  // On an update an empty title is stored as given, without the fallback that creation applies,
  // and a null cadence means no change.
  auto u = update_task(conn(), Json{{"id", t.id}, {"title", ""}, {"cadence", nullptr}});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->title, "");
  EXPECT_EQ(u->cadence, "daily");
  // A cadence that is present but unknown is not ignored like null: it turns the daily task into a
  // manual one.
  EXPECT_EQ(update_task(conn(), Json{{"id", t.id}, {"cadence", "Weekly"}})->cadence, "manual");

  EXPECT_EQ(update_task(conn(), Json{{"id", t.id}, {"config", {{"mode", "plan"}}}})->mode, "plan");
  // The top-level mode wins over the one in the patch; the line before shows that the patch
  // decides when there is none.
  EXPECT_EQ(update_task(conn(), Json{{"id", t.id}, {"mode", "goal"}, {"config", {{"mode", "plan"}}}})->mode, "goal");
  EXPECT_EQ(update_task(conn(), Json{{"id", t.id}, {"mode", "chat"}})->mode, "plan");
  // The patch merges shallowly: a nested object is replaced whole, missing keys stay.
  update_task(conn(), Json{{"id", t.id}, {"config", {{"nested", {{"a", 1}, {"b", 2}}}, {"keep", true}}}});
  // The patch may also come as JSON text. It replaces the whole nested object, so a and b vanish
  // and c alone is left.
  update_task(conn(), Json{{"id", t.id}, {"configJson", R"({"nested":{"c":3}})"}});
  const Json doc = parse_json(config_of(t.id));
  EXPECT_EQ(doc["nested"], parse_json(R"({"c":3})"));
  EXPECT_EQ(doc["keep"], true);
  // Neither patch named a mode, so the plan set through "chat" survives both.
  EXPECT_EQ(doc["mode"], "plan");

  // An unknown or missing id gives an empty result instead of an error, and the count below
  // confirms that no row was added on the way.
  EXPECT_FALSE(update_task(conn(), Json{{"id", "missing"}, {"title", "x"}}));
  EXPECT_FALSE(update_task(conn(), Json{{"title", "x"}}));
  EXPECT_FALSE(get_task(conn(), "missing"));
  EXPECT_EQ(conn().query_i64("SELECT COUNT(*) FROM scheduled_tasks WHERE title = 'x'"), 0);

  // A refused update writes nothing.
  const std::string stored = config_of(t.id);
  // The new title is valid by itself; the bad workspace path must stop the update before the title
  // column or the document changes.
  EXPECT_THROW(update_task(conn(), Json{{"id", t.id}, {"title", "new"}, {"workspacePath", true}}), Error);
  EXPECT_EQ(config_of(t.id), stored);
  EXPECT_EQ(get_task(conn(), t.id)->title, "");
}

TEST_F(Store, UpdateBackfillsTheCalendarFlagOfOlderRows) {
  // Older rows have no calendarConfigured; a daily one reads as confirmed and stays so.
  put_row("old", "daily", R"({"schedule":{"hour":8,"minute":0,"weekday":0}})");
  // With no flag in the document, the answer is derived from the cadence: daily counts as
  // confirmed.
  EXPECT_TRUE(get_task(conn(), "old")->calendar_configured);
  // The rename touches neither cadence nor schedule, yet it must write the derived flag down, or a
  // later change of cadence would alter what the row means.
  update_task(conn(), Json{{"id", "old"}, {"title", "renamed"}});
  EXPECT_EQ(parse_json(config_of("old"))["calendarConfigured"], true);
  put_row("manual", "manual", R"({"schedule":{"hour":8,"minute":0,"weekday":0}})");
  // The flag is derived from the cadence before the change. The row was manual, so it is stored as
  // false and switching to daily does not confirm the calendar by itself.
  update_task(conn(), Json{{"id", "manual"}, {"cadence", "daily"}});
  EXPECT_EQ(parse_json(config_of("manual"))["calendarConfigured"], false);
}

TEST_F(Store, DocumentsThatDoNotReadNeverFailARead) {
  struct Case {
    std::string cadence;
    std::string config;
    std::string expected;  // the task's JSON without the id and times
  };
  // Each unusable field is dropped by itself and the rest still reads. Provider and model count
  // only as a pair, 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit time, and a
  // next run of 0 is a real instant, printed as 1970. The cadence "Daily" is shown as stored,
  // since reading does not normalise it.
  const Case cases[] = {
      {"daily", "not json", R"({"cadence":"daily","enabled":true,"mode":"agent","prompt":"p","title":"t"})"},
      {"weekly", "[1,2]", R"({"cadence":"weekly","enabled":true,"mode":"agent","prompt":"p","title":"t"})"},
      {"manual", R"({"providerId":"p"})", R"({"cadence":"manual","enabled":true,"mode":"agent","prompt":"p","title":"t"})"},
      {"manual", R"({"providerId":" ","modelId":"m"})",
       R"({"cadence":"manual","enabled":true,"mode":"agent","prompt":"p","title":"t"})"},
      {"manual", R"({"nextRunAt":1.5,"permissionMode":"ASK","thinkingLevel":"loud","workspacePath":"  "})",
       R"({"cadence":"manual","enabled":true,"mode":"agent","prompt":"p","title":"t"})"},
      {"manual", R"({"nextRunAt":18446744073709551615,"schedule":[1,2],"mode":"chat"})",
       R"({"cadence":"manual","enabled":true,"mode":"plan","prompt":"p","title":"t"})"},
      {"Daily", R"({"schedule":[9,0,1],"nextRunAt":0,"permissionMode":"accept-edits","providerId":"p","modelId":"m"})",
       R"({"cadence":"Daily","enabled":true,"mode":"agent","modelId":"m","nextRunAt":"1970-01-01T00:00:00.000Z",)"
       R"("permissionMode":"accept-edits","prompt":"p","providerId":"p","schedule":{"hour":9,"minute":0,"weekday":1},)"
       R"("title":"t"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids follow the table order, and the checks after the loop rely on it: t0 is the text
    // that is not JSON, t2 the lone provider and t4 the blank workspace path.
    const std::string id = "t" + std::to_string(n++);
    put_row(id, c.cadence, c.config);
    auto t = get_task(conn(), id);
    ASSERT_TRUE(t) << c.config;
    Json j = t->to_json();
    // The id and the two row times are taken out so that the rest can be compared as one exact
    // string.
    for (auto key : {"id", "createdAt", "updatedAt"}) j.erase(key);
    EXPECT_EQ(json::dump(j), c.expected) << c.config;
  }
  EXPECT_TRUE(get_task(conn(), "t0")->calendar_configured);
  EXPECT_FALSE(get_task(conn(), "t2")->calendar_configured);
  // A blank path is left out of the JSON but still counts as a configured workspace, which keeps
  // it apart from a task that has none.
  EXPECT_TRUE(get_task(conn(), "t4")->workspace_configured);
  // The next update rewrites such a document as an object.
  update_task(conn(), Json{{"id", "t0"}, {"config", Json::object()}});
  // The unreadable text is replaced as a whole. The calendar flag is true because the row's
  // cadence is daily.
  EXPECT_EQ(config_of("t0"), R"({"calendarConfigured":true,"mode":"agent"})");
}

TEST_F(Store, DamagedDocumentsReadAndReschedule) {
  const std::vector<std::string> valid = {
      R"({"calendarConfigured":true,"mode":"agent","nextRunAt":1767225600000,"permissionMode":"ask",)"
      R"("schedule":{"hour":9,"minute":30,"weekday":0,"weekdays":[1,3]},"workspacePath":"/tmp"})",
      R"({"mode":"plan","modelId":"m","providerId":"p","schedule":[9,30,0],"thinkingLevel":"high"})"};
  int i = 0;
  for (const auto& text : testing::Mutator(7707).corpus(valid, 600)) {
    const int k = i++;
    // Odd rows are daily and even ones weekly, so damaged documents meet both calendar cadences
    // when they are rescheduled.
    put_row("m" + std::to_string(k), k % 2 ? "daily" : "weekly", text, k);
  }
  const auto tasks = list_tasks(conn());
  // No row may drop out of the list because its document is damaged.
  EXPECT_EQ(tasks.size(), 600u);
  for (const auto& t : tasks) {
    (void)t.to_json();
    // Only the project's own error type is let through; any other exception leaves the loop and
    // fails the test.
    try {
      automation::reschedule(conn(), t.id, time::now_ms());
    } catch (const Error&) {
      // Text that is not JSON is refused by name; anything that parses is rewritten.
    }
  }
  EXPECT_EQ(list_tasks(conn()).size(), 600u);
}

TEST_F(Store, DeleteRefusesARunningTask) {
  auto t = create_task(conn(), Json{{"prompt", "p"}});
  // An open run is what makes the task count as running. It stays open until `finish_run` below.
  const auto run = begin_run(conn(), t.id, std::nullopt);
  EXPECT_EQ(testing::error_of([&] { delete_task(conn(), t.id); }), "cannot delete a running task");
  // The refusal has to leave both the task and its run in place, so nothing may be removed before
  // the check for a running task.
  EXPECT_TRUE(get_task(conn(), t.id));
  EXPECT_EQ(list_runs(conn(), t.id, 10).size(), 1u);
  finish_run(conn(), run, "completed", std::nullopt);
  EXPECT_TRUE(delete_task(conn(), t.id));
  EXPECT_EQ(list_runs(conn(), t.id, 10).size(), 0u);  // the runs went with it
  // Deleting an unknown id reports false, unlike the running case, which throws.
  EXPECT_FALSE(delete_task(conn(), "missing"));
}

TEST_F(Store, ImportInsertsOnlyNewTasks) {
  auto existing = create_task(conn(), Json{{"title", "mine"}, {"prompt", "keep"}});
  // Of the five entries two go in. The known id, the entry without a prompt and the bare number
  // are skipped, and none of them stops the entries that follow.
  const Json tasks = Json::array(
      {Json{{"id", existing.id}, {"prompt", "other"}, {"title", "theirs"}},
       Json{{"id", "no-prompt"}},
       Json{{"id", "new"},
            {"prompt", "p"},
            {"title", ""},
            {"cadence", "weekly"},
            {"enabled", false},
            {"createdAt", "2025-01-01T00:00:00+01:00"},
            {"lastRunAt", "not a time"},
            {"schedule", {1, 2, 3}},  // top-level: not read by an import
            {"permissionMode", "auto"},
            {"config", {{"nextRunAt", 5}, {"schedule", {9, 0, 0}}}}},
       Json{{"id", "bad-exec"}, {"prompt", "p"}, {"permissionMode", "inherit"}, {"config", {{"permissionMode", "ask"}}}},
       5});
  EXPECT_EQ(import_tasks(conn(), tasks), 2);
  EXPECT_EQ(get_task(conn(), existing.id)->title, "mine");
  auto imported = get_task(conn(), "new");
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->title, "");
  EXPECT_FALSE(imported->enabled);
  // Midnight at +01:00 is 23:00 UTC on the day before, so the offset is applied: 1,735,689,600
  // seconds for midnight UTC less 3,600.
  EXPECT_EQ(imported->created_at, 1735686000000);
  // With no updatedAt in the record, the creation time is used for both.
  EXPECT_EQ(imported->updated_at, 1735686000000);
  // A last run that cannot be parsed still leaves a value, so the task does not look as if it had
  // not run.
  EXPECT_TRUE(imported->last_run_at);
  // The next run is taken from the patch unchanged, although it lies far in the past; the import
  // does not compute a new one.
  EXPECT_EQ(imported->next_run_at, 5);
  EXPECT_EQ(imported->schedule, (Schedule{9, 0, 0, std::nullopt}));
  EXPECT_EQ(imported->permission_mode, "auto");
  // The refused top-level mode does not cost the task its import, and the "ask" from the patch
  // remains.
  EXPECT_EQ(get_task(conn(), "bad-exec")->permission_mode, "ask");
  EXPECT_EQ(import_tasks(conn(), Json::object()), 0);
}

TEST_F(Store, TasksFromAnotherDevice) {
  const auto dir = db.dir() / "synced";
  std::filesystem::create_directories(dir);
  const Json incoming = {{"id", "remote-1"},
                         {"title", "Nightly"},
                         {"prompt", "clean up"},
                         {"cadence", "daily"},
                         {"mode", "agent"},
                         {"enabled", true},
                         {"createdAt", "2025-05-01T00:00:00.000Z"},
                         {"updatedAt", "2025-05-02T00:00:00.000Z"},
                         {"schedule", {{"hour", 3}, {"minute", 0}, {"weekday", 0}}},
                         {"nextRunAt", "2025-05-03T03:00:00.000Z"},
                         {"workspacePath", dir.string()},
                         {"permissionMode", "auto"},
                         {"providerId", "p"},
                         {"modelId", "m"}};
  // The same call inserts or updates depending on whether the id is already known here, and the
  // outcome tells which.
  EXPECT_EQ(apply_synced_task(conn(), incoming), SyncedTaskOutcome::inserted);
  auto t = get_task(conn(), "remote-1");
  ASSERT_TRUE(t);
  // The record says enabled with mode "auto", but a task new to this device arrives switched off
  // and asking, so nothing runs unattended until the user turns it on here.
  EXPECT_FALSE(t->enabled);
  EXPECT_EQ(t->permission_mode, "ask");
  EXPECT_EQ(t->schedule, (Schedule{3, 0, 0, std::nullopt}));
  EXPECT_EQ(t->workspace_path, std::filesystem::canonical(dir).string());
  EXPECT_EQ(t->provider_id, "p");
  ASSERT_TRUE(t->next_run_at);
  EXPECT_GT(*t->next_run_at, time::now_ms());  // computed here, not taken from the record
  // The query uses the task's own next run as the time, so being disabled is what keeps the task
  // out of the result.
  EXPECT_TRUE(automation::due(conn(), *t->next_run_at).empty());  // disabled

  // The user turns it on and gives it their own mode; a later sync keeps both.
  update_task(conn(), Json{{"id", "remote-1"}, {"enabled", true}, {"permissionMode", "accept-edits"}});
  Json changed = incoming;
  changed["title"] = "Nightly 2";
  changed["enabled"] = false;
  changed["permissionMode"] = "auto";
  changed["schedule"] = {4, 15, 0};
  // Title and schedule follow the record, while the enabled flag and the permission mode belong to
  // this device and ignore the false and the "auto" sent with it.
  EXPECT_EQ(apply_synced_task(conn(), changed), SyncedTaskOutcome::updated);
  t = get_task(conn(), "remote-1");
  EXPECT_EQ(t->title, "Nightly 2");
  EXPECT_TRUE(t->enabled);
  EXPECT_EQ(t->permission_mode, "accept-edits");
  EXPECT_EQ(t->schedule, (Schedule{4, 15, 0, std::nullopt}));

  // A new record whose config patch asks for "auto" still arrives asking.
  Json patched = {{"id", "remote-2"}, {"prompt", "p"}, {"thinkingLevel", "bogus"}, {"config", {{"permissionMode", "auto"}}}};
  // The unknown thinking level does not keep the record out, and neither do the missing title and
  // cadence.
  EXPECT_EQ(apply_synced_task(conn(), patched), SyncedTaskOutcome::inserted);
  EXPECT_EQ(get_task(conn(), "remote-2")->permission_mode, "ask");
  // What this record lacks compared with the one above is a prompt, and without one it is skipped.
  EXPECT_EQ(apply_synced_task(conn(), Json{{"id", "x"}}), SyncedTaskOutcome::skipped);
}

}  // namespace
}  // namespace kivo::scheduled
