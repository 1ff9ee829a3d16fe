/*
 * Moves tasks between JSON inputs, rows of scheduled_tasks and ScheduledTask records. Settings
 * without a column of their own live in the config_json text: reading unpacks it leniently and
 * drops values it cannot use, while writing starts from a patch or the stored document, lets the
 * automation code adjust it and dumps it again. Creating and updating read the row back, so the
 * caller sees what a later read would give. Synced tasks are built on the import and update paths,
 * inside one transaction.
 */
#include "scheduled/store.hpp"

#include <array>

#include "db/projects.hpp"
#include "scheduled/automation.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::scheduled {
namespace {

// task_from_row reads these columns by index, so the two must change together.
constexpr std::string_view kTaskColumns =
    "SELECT id, title, prompt, cadence, config_json, enabled, created_at, updated_at, last_run_at "
    "FROM scheduled_tasks";

// The order is the precedence. The first key present wins even if it holds null, so a null
// "configJson" hides a filled "config" and the patch becomes an empty object.
constexpr std::array<std::string_view, 3> kPatchKeys = {"configJson", "config_json", "config"};

bool store_has(const Json& object, std::string_view key) { return json::member(object, key) != nullptr; }

const Json* config_patch(const Json& input) {
  for (auto key : kPatchKeys) {
    if (const Json* v = json::member(input, key)) return v;
  }
  return nullptr;
}

// Presence alone counts: a "mode" of null still overrides the mode in the config, and
// normalize_mode then gets no text to work from.
bool has_mode_key(const Json& input) { return store_has(input, "mode") || store_has(input, "operatingMode"); }

// normalize_mode over a member that may hold anything: a text counts, anything else is none.
std::string mode_of(const Json& value) {
  return sessions::normalize_mode(value.is_string() ? std::optional<std::string_view>(value.get_ref<const std::string&>())
                                                    : std::nullopt);
}

// The mode named by the input's own "mode" or "operatingMode" key ("mode" first).
std::string mode_from_keys(const Json& object) {
  // A "mode" that is present but not a text ends the search here; "operatingMode" is not consulted
  // as a second chance.
  if (const Json* m = json::member(object, "mode")) return mode_of(*m);
  if (const Json* m = json::member(object, "operatingMode")) return mode_of(*m);
  return sessions::normalize_mode(std::nullopt);
}

// A text whose trimmed form is not empty, untrimmed.
std::optional<std::string> non_blank_text(const Json& config, std::string_view key) {
  auto s = json::string_member(config, key);
  if (s && unicode::trim_whitespace(*s).empty()) return std::nullopt;
  return s;
}

ScheduledTask task_from_row(const db::Statement& row) {
  ScheduledTask t;
  t.id = row.get_text(0);
  t.title = row.get_text(1);
  t.prompt = row.get_text(2);
  t.cadence = row.get_text(3);
  // Text that does not parse to an object yields {}, so a damaged document costs the task its
  // settings but the row still loads.
  const Json config = config_json_value(row.get_text(4));
  t.enabled = row.get_i64(5) != 0;
  t.created_at = row.get_i64(6);
  t.updated_at = row.get_i64(7);
  t.last_run_at = row.get_opt_i64(8);

  if (auto flag = json::bool_member(config, "calendarConfigured")) {
    t.calendar_configured = *flag;
  } else {
    // Without a boolean flag in the document the cadence decides: daily and weekly count as
    // configured, hourly and manual do not.
    t.calendar_configured = t.cadence == "daily" || t.cadence == "weekly";
  }
  t.provider_id = non_blank_text(config, "providerId");
  t.model_id = non_blank_text(config, "modelId");
  // Half a pair is no choice of model: a providerId with a blank or missing modelId reads back as
  // neither.
  if (!t.provider_id || !t.model_id) {
    t.provider_id.reset();
    t.model_id.reset();
  }
  t.mode = mode_from_config(config);
  if (const Json* s = json::member(config, "schedule")) {
    // Only the form is checked, so a stored hour of 30 still loads; Schedule::next then gives no
    // run for it.
    if (auto schedule = Schedule::from_json(*s)) t.schedule = std::move(*schedule);
  }
  t.next_run_at = json::i64_member(config, "nextRunAt");
  // Records that the key exists, so a null workspacePath sets the flag while workspace_path stays
  // empty.
  t.workspace_configured = store_has(config, "workspacePath");
  if (auto path = json::string_member(config, "workspacePath")) t.workspace_path = db::canonical_project_path(*path);
  // A word that is not a known task permission mode reads as absent rather than failing the task;
  // the thinking level below is treated the same way.
  if (auto mode = json::string_member(config, "permissionMode"); mode && automation::is_task_permission_mode(*mode)) {
    t.permission_mode = std::move(mode);
  }
  if (auto level = json::string_member(config, "thinkingLevel"); level && sessions::is_valid_thinking_level(*level)) {
    t.thinking_level = std::move(level);
  }
  return t;
}

// An empty result means that no such task exists, which update_task must tell apart from a task
// whose document is empty or unreadable.
std::optional<std::string> stored_config(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

}  // namespace

Json ScheduledTask::to_json() const {
  Json out = {{"id", id},
              {"title", title},
              {"prompt", prompt},
              {"cadence", cadence},
              {"mode", mode},
              {"enabled", enabled},
              {"createdAt", time::ms_to_ts(created_at)},
              {"updatedAt", time::ms_to_ts(updated_at)}};
  if (last_run_at) out["lastRunAt"] = time::ms_to_ts(*last_run_at);
  if (schedule) out["schedule"] = schedule->to_json();
  if (next_run_at) out["nextRunAt"] = time::ms_to_ts(*next_run_at);
  if (workspace_path) out["workspacePath"] = *workspace_path;
  if (permission_mode) out["permissionMode"] = *permission_mode;
  if (provider_id) out["providerId"] = *provider_id;
  if (model_id) out["modelId"] = *model_id;
  if (thinking_level) out["thinkingLevel"] = *thinking_level;
  return out;
}

Json tasks_to_json(const std::vector<ScheduledTask>& tasks) {
  Json out = Json::array();
  for (const auto& t : tasks) out.push_back(t.to_json());
  return out;
}

// A missing value, a non-text and an unknown word all become "manual". The match is exact, so
// "Daily" does too.
std::string normalize_cadence(const Json* value) {
  if (value && value->is_string()) {
    const auto& s = value->get_ref<const std::string&>();
    if (s == "manual" || s == "hourly" || s == "daily" || s == "weekly") return s;
  }
  return "manual";
}

Json config_value(const Json* value) {
  if (!value) return Json::object();
  if (value->is_object()) return *value;
  if (value->is_string()) {
    // A key given twice keeps its last value, as the stored documents always have.
    auto parsed = json::parse_keep_last(value->get_ref<const std::string&>());
    if (parsed && parsed->is_object()) return std::move(*parsed);
  }
  return Json::object();
}

Json config_json_value(std::string_view text) {
  // Wraps the text as a JSON string, which sends it through the parsing branch of config_value.
  const Json value(text);
  return config_value(&value);
}

std::string mode_from_config(const Json& config) { return mode_from_keys(config); }

// The input's own mode key beats the one in its config patch: "mode" "plan" beside a config with
// "mode" "goal" is resolved from "plan".
std::string task_mode(const Json& input) {
  if (has_mode_key(input)) return mode_from_keys(input);
  return mode_from_config(config_value(config_patch(input)));
}

std::string config_with_mode(Json config, std::string_view mode) {
  // Only an object can take the key, so any other value is replaced instead of failing.
  if (!config.is_object()) config = Json::object();
  config["mode"] = std::string(mode);
  return json::dump(config);
}

std::vector<ScheduledTask> list_tasks(db::Connection& conn) {
  std::vector<ScheduledTask> out;
  auto st = conn.cached(std::string(kTaskColumns).append(" ORDER BY created_at DESC"));
  while (st->step()) out.push_back(task_from_row(*st));
  return out;
}

std::optional<ScheduledTask> get_task(db::Connection& conn, std::string_view id) {
  auto st = conn.cached(std::string(kTaskColumns).append(" WHERE id = ?1"));
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return task_from_row(*st);
}

ScheduledTask create_task(db::Connection& conn, const Json& input) {
  const std::string prompt = json::string_member(input, "prompt").value_or("");
  std::string title = std::string(kDefaultTaskTitle);
  // The title falls back in steps: a blank title with the prompt "Check mail" gives "Check mail",
  // and with no prompt either the default stands. The cut below applies to whichever text won.
  if (auto t = non_blank_text(input, "title")) {
    title = std::move(*t);
  } else if (!prompt.empty()) {
    title = prompt;
  }
  title = std::string(unicode::prefix_chars(title, kMaxTaskTitleChars));
  const std::string cadence = normalize_cadence(json::member(input, "cadence"));
  const std::string mode = task_mode(input);
  Json config = config_value(config_patch(input));
  // Runs before the insert, so a refusal raised here leaves no row. The mode is written into the
  // document afterwards and therefore replaces any mode the patch carried.
  automation::configure(config, input, cadence, time::now_ms());
  const std::string config_json = config_with_mode(std::move(config), mode);

  const std::string id = uuid::new_v4();
  const int64_t created = time::now_ms();
  const bool enabled = json::bool_member(input, "enabled").value_or(true);
  // ?7 is bound once and used twice, so a new task starts with equal creation and update times.
  conn.cached(
          "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, enabled, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)")
      ->bind_all(id, title, prompt, cadence, config_json, enabled, created)
      .exec();
  auto task = get_task(conn, id);
  if (!task) throw Error("task just inserted");
  return std::move(*task);
}

std::optional<ScheduledTask> update_task(db::Connection& conn, const Json& input) {
  const auto id = json::string_member(input, "id");
  if (!id) return std::nullopt;
  std::optional<std::string> new_cadence;
  // Only a text asks for a change. An unknown word turns the task to "manual", while a null or a
  // number leaves the stored cadence alone.
  if (const Json* c = json::member(input, "cadence"); c && c->is_string()) new_cadence = normalize_cadence(c);

  auto stored = stored_config(conn, *id);
  if (!stored) return std::nullopt;
  std::string text = std::move(*stored);
  const Json* patch = config_patch(input);
  if (has_mode_key(input) || patch) {
    Json config = config_json_value(text);
    if (patch) {
      Json values = config_value(patch);
      // The merge is one level deep: keys the patch omits survive, but a nested object such as
      // "schedule" is replaced whole.
      for (auto& [key, value] : values.items()) config[key] = std::move(value);
    }
    // Taken from the merged document when the input has no mode key, so a mode in the patch takes
    // effect and otherwise the stored one carries over.
    const std::string mode = has_mode_key(input) ? mode_from_keys(input) : mode_from_config(config);
    text = config_with_mode(std::move(config), mode);
  }

  Json config = config_json_value(text);
  const auto current = get_task(conn, *id);
  // Pins the flag as the unchanged row reads, before the new cadence is stored. For a manual task
  // without the key that is false; left out, a switch to daily would make the next read derive
  // true from the cadence alone.
  if (!config.contains("calendarConfigured")) config["calendarConfigured"] = current && current->calendar_configured;
  const std::string cadence = new_cadence ? *new_cadence : current ? current->cadence : std::string("manual");
  automation::configure(config, input, cadence, time::now_ms());

  // An absent field binds NULL and COALESCE then keeps the column, so a partial input changes only
  // what it names. The document and updated_at have no such fallback and are always written.
  const auto changed =
      conn.cached(
              "UPDATE scheduled_tasks SET title = COALESCE(?1, title), prompt = COALESCE(?2, prompt), "
              "cadence = COALESCE(?3, cadence), config_json = ?4, enabled = COALESCE(?5, enabled), updated_at = ?6 "
              "WHERE id = ?7")
          ->bind_all(json::string_member(input, "title"), json::string_member(input, "prompt"), new_cadence,
                     json::dump(config), json::bool_member(input, "enabled"), time::now_ms(), *id)
          .exec();
  if (changed == 0) return std::nullopt;
  return get_task(conn, *id);
}

bool delete_task(db::Connection& conn, std::string_view id) {
  // The check and the delete are separate statements; the state lock held by the caller keeps a
  // run from starting between them.
  if (automation::running(conn, id)) throw Error(std::string(kDeleteRunningTask));
  return conn.cached("DELETE FROM scheduled_tasks WHERE id = ?1")->bind_all(id).exec() > 0;
}

int64_t import_tasks(db::Connection& conn, const Json& tasks) {
  if (!tasks.is_array()) return 0;
  return db::in_transaction(conn, [&] {
    int64_t count = 0;
    for (const Json& element : tasks) {
      const auto id = json::string_member(element, "id");
      const auto prompt = json::string_member(element, "prompt");
      // An unusable element is passed over, so it does not roll back the others in the
      // transaction.
      if (!id || !prompt) continue;
      const std::string title = json::string_member(element, "title").value_or(std::string(kDefaultTaskTitle));
      const std::string cadence = normalize_cadence(json::member(element, "cadence"));
      Json config = config_value(config_patch(element));
      // Settings that do not validate are dropped; the patch's own keys stay.
      if (automation::validate_execution_input(element)) automation::configure_execution(config, element);
      const std::string config_json = config_with_mode(std::move(config), task_mode(element));
      const bool enabled = json::bool_member(element, "enabled").value_or(true);
      const auto created_text = json::string_member(element, "createdAt");
      const int64_t created = created_text ? time::ts_to_ms(*created_text) : time::now_ms();
      const auto updated_text = json::string_member(element, "updatedAt");
      // Without an "updatedAt" the creation time stands in, so an imported task does not look
      // freshly edited.
      const int64_t updated = updated_text ? time::ts_to_ms(*updated_text) : created;
      std::optional<int64_t> last_run;
      if (auto t = json::string_member(element, "lastRunAt")) last_run = time::ts_to_ms(*t);
      // An id already stored, or repeated within the array, is ignored and adds 0 to the count.
      count += conn.cached(
                       "INSERT OR IGNORE INTO scheduled_tasks (id, title, prompt, cadence, enabled, config_json, "
                       "last_run_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)")
                   ->bind_all(*id, title, *prompt, cadence, enabled, config_json, last_run, created, updated)
                   .exec();
    }
    return count;
  });
}

SyncedTaskOutcome apply_synced_task(db::Connection& conn, const Json& task) {
  const auto id = json::string_member(task, "id");
  if (!id || !json::string_member(task, "prompt")) return SyncedTaskOutcome::skipped;
  // The record's own keys, each left out when it would not be accepted, so one bad value
  // costs that value rather than the task.
  auto fields = [&](std::initializer_list<std::string_view> keys) {
    // The id goes in first because update_task finds its row by it. Only the listed keys are
    // copied, so whatever else the record holds stays out of the update.
    Json input = Json::object({{"id", *id}});
    for (auto key : keys) {
      if (const Json* v = json::member(task, key)) input[std::string(key)] = *v;
    }
    if (!automation::validate_execution_input(input)) {
      // The check gives one verdict for the whole input, so the four settings go together: a
      // refused thinkingLevel takes the provider and model with it.
      for (auto key : {"thinkingLevel", "permissionMode", "providerId", "modelId"}) input.erase(key);
    }
    if (const Json* s = json::member(input, "schedule"); s && !s->is_null()) {
      auto schedule = Schedule::from_json(*s);
      // Both checks are needed: an hour of 24 has the right form for from_json and is only caught
      // by validate.
      if (!schedule || !schedule->validate()) input.erase("schedule");
    }
    if (const Json* w = json::member(input, "workspacePath"); w && !w->is_null() && !w->is_string()) {
      input.erase("workspacePath");
    }
    return input;
  };
  return db::in_transaction(conn, [&] {
    if (get_task(conn, *id)) {
      // The config patch keys are missing from this list as well as "enabled" and
      // "permissionMode", so the incoming document is not merged into the local one.
      Json input = fields({"title", "prompt", "cadence", "mode", "schedule", "workspacePath", "thinkingLevel",
                           "providerId", "modelId"});
      return update_task(conn, input) ? SyncedTaskOutcome::updated : SyncedTaskOutcome::skipped;
    }
    // Text written on another device never runs here unattended until the user turns it on.
    Json element = task;
    element["enabled"] = false;
    if (import_tasks(conn, Json::array({std::move(element)})) == 0) return SyncedTaskOutcome::skipped;
    // The record carries its schedule and workspace at the top level, which an import does not
    // read; they go through the same checks as an update, and the mode is set the same way
    // whatever the record's config patch held. The next run is computed from now.
    Json placement = fields({"schedule", "workspacePath"});
    // Added after fields has run, so its filtering of the execution settings cannot remove this
    // value.
    placement["permissionMode"] = "ask";
    update_task(conn, placement);
    // Gets only the id, so the schedule must already be in the row; that is why the update comes
    // first.
    automation::reschedule(conn, *id, time::now_ms());
    return SyncedTaskOutcome::inserted;
  });
}

}  // namespace kivo::scheduled
