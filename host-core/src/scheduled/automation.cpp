/*
 * Moves the schedule, workspace and execution settings of a task input into the task's JSON
 * document, keeps its nextRunAt current, and picks the tasks whose time has come. configure()
 * checks the execution settings first and computes nextRunAt last, from the schedule it just
 * stored. due() compares the stored times with the clock and calls reschedule() for slots that
 * can't be used. It does not claim what it returns: the same id can come back on the next call
 * unless whoever starts the run calls reschedule().
 */
#include "scheduled/automation.hpp"

#include "db/projects.hpp"
#include "scheduled/schedule.hpp"
#include "scheduled/store.hpp"
#include "sessions/records.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::scheduled::automation {
namespace {

// A provider or model id: a text that is not blank and has at most 256 characters.
bool valid_model_id(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  // The blank test trims but the length does not: 256 letters with one space in front count as 257
  // and fail.
  return !unicode::trim_whitespace(s).empty() && unicode::char_count(s) <= kMaxModelIdChars;
}

// The two ids travel together: both missing, both null or both valid pass. One without the other
// is refused even as null, so {"modelId": null} alone fails at the first test and {"providerId":
// null} alone at the second.
bool valid_model_pair(const Json& input) {
  const Json* provider = json::member(input, "providerId");
  const Json* model = json::member(input, "modelId");
  if (!provider) return !model;
  if (provider->is_null()) return model && model->is_null();
  if (!provider->is_string() || !model) return false;
  return valid_model_id(*provider) && valid_model_id(*model);
}

// The next run of a document's schedule, or null.
Json next_run_value(const Json& config, std::string_view cadence, int64_t now) {
  const Json* value = json::member(config, "schedule");
  if (!value) return nullptr;
  auto schedule = Schedule::from_json(*value);
  if (!schedule) return nullptr;
  auto next = schedule->next(cadence, now);
  return next ? Json(*next) : Json(nullptr);
}

}  // namespace

bool is_task_permission_mode(std::string_view text) {
  return text == "ask" || text == "accept-edits" || text == "auto";
}

// Reads only the input, so a refusal here leaves nothing half written. The first bad setting
// decides the message.
std::expected<void, std::string> validate_execution_input(const Json& input) {
  if (const Json* level = json::member(input, "thinkingLevel"); level && !level->is_null()) {
    if (!level->is_string() || !sessions::is_valid_thinking_level(level->get_ref<const std::string&>())) {
      return std::unexpected(std::string(kInvalidThinkingLevel));
    }
  }
  if (const Json* mode = json::member(input, "permissionMode"); mode && !mode->is_null()) {
    if (!mode->is_string() || !is_task_permission_mode(mode->get_ref<const std::string&>())) {
      return std::unexpected(std::string(kInvalidPermissionMode));
    }
  }
  if (!valid_model_pair(input)) return std::unexpected(std::string(kInvalidModelPair));
  return {};
}

// Expects an input that validate_execution_input() accepted and makes almost no checks of its own.
// A key the input lacks keeps its stored value.
void configure_execution(Json& config, const Json& input) {
  if (const Json* level = json::member(input, "thinkingLevel")) {
    if (level->is_null()) {
      config.erase("thinkingLevel");
    } else {
      config["thinkingLevel"] = *level;
    }
  }
  if (const Json* mode = json::member(input, "permissionMode")) {
    if (mode->is_null()) {
      config.erase("permissionMode");
    } else if (mode->is_string()) {
      config["permissionMode"] = *mode;
    }
  }
  const Json* provider = json::member(input, "providerId");
  const Json* model = json::member(input, "modelId");
  if (!provider && !model) return;
  // A null provider clears the pair whatever modelId holds, so no model stays behind without its
  // provider.
  if (provider && provider->is_null()) {
    config.erase("providerId");
    config.erase("modelId");
    return;
  }
  config["providerId"] = provider ? *provider : Json(nullptr);
  config["modelId"] = model ? *model : Json(nullptr);
}

void configure(Json& config, const Json& input, std::string_view cadence, int64_t now) {
  if (auto ok = validate_execution_input(input); !ok) throw Error(std::move(ok.error()));
  configure_execution(config, input);

  if (const Json* value = json::member(input, "schedule")) {
    const Json* previous = json::member(config, "schedule");
    const std::optional<Json> before = previous ? std::optional<Json>(*previous) : std::nullopt;
    if (value->is_null()) {
      config["schedule"] = nullptr;
      config["calendarConfigured"] = false;
    } else {
      auto schedule = Schedule::from_json(*value);
      if (!schedule) throw Error(std::move(schedule.error()));
      if (auto ok = schedule->validate(); !ok) throw Error(std::move(ok.error()));
      Json normalized = schedule->to_json();
      // Daily and weekly set the flag; another cadence clears it only when the normalized schedule
      // differs from the stored one. A weekly task with the flag set that changes cadence and
      // sends the same schedule keeps it, but loses it with a new time.
      if (cadence == "daily" || cadence == "weekly") {
        config["calendarConfigured"] = true;
      } else if (!before || *before != normalized) {
        config["calendarConfigured"] = false;
      }
      config["schedule"] = std::move(normalized);
    }
  }

  if (const Json* path = json::member(input, "workspacePath")) {
    if (path->is_string()) {
      auto canonical = db::canonical_project_path(path->get_ref<const std::string&>());
      // A path without a canonical form is stored as null, not refused.
      config["workspacePath"] = canonical ? Json(*canonical) : Json(nullptr);
    } else if (path->is_null()) {
      config["workspacePath"] = nullptr;
    } else {
      throw Error(std::string(kInvalidWorkspacePath));
    }
  }

  // Runs after the schedule is stored, because next_run_value() reads it from the document.
  // Touching enabled counts too, so a task switched on again starts from now and not from a slot
  // that passed while it was off.
  if (json::member(input, "schedule") || json::member(input, "cadence") || json::member(input, "enabled")) {
    config["nextRunAt"] = next_run_value(config, cadence, now);
  }
}

void reschedule(db::Connection& conn, std::string_view id, int64_t now) {
  const auto task = get_task(conn, id);
  if (!task) return;
  std::string text;
  {
    // Reads the raw document, not the parsed task, so that keys this function does not touch
    // survive the rewrite. The block ends the read statement before the UPDATE.
    auto st = conn.cached("SELECT config_json FROM scheduled_tasks WHERE id = ?1");
    st->bind(1, id);
    if (!st->step()) return;
    text = st->get_text(0);
  }
  json::ParseOptions options;
  options.duplicate_is_error = [](size_t, std::string_view) { return false; };
  auto parsed = json::parse_strict(text, options);
  if (!parsed) throw Error(std::move(parsed.error().message));
  Json config = std::move(*parsed);
  // The reader sees any other document as an empty one; this one holds only the next run.
  if (!config.is_object()) config = Json::object();
  std::optional<int64_t> next;
  if (task->schedule) next = task->schedule->next(task->cadence, now);
  config["nextRunAt"] = next ? Json(*next) : Json(nullptr);
  conn.cached("UPDATE scheduled_tasks SET config_json = ?1 WHERE id = ?2")->bind_all(json::dump(config), id).exec();
}

std::vector<std::string> due(db::Connection& conn, int64_t now) {
  std::vector<std::string> ids;
  for (const auto& task : list_tasks(conn)) {
    if (!task.next_run_at || !task.enabled || !task.schedule || task.cadence == "manual") continue;
    const int64_t next = *task.next_run_at;
    if (next > now) continue;
    // A difference past the grace, overflow included, is a missed run.
    int64_t late = 0;
    // With a next run of 1,000,000, a now of 1,090,000 is exactly 90,000 late and still due; at
    // 1,090,001 the run is missed.
    if (__builtin_sub_overflow(now, next, &late) || late > kDueGraceMs) {
      reschedule(conn, task.id, now);
      continue;
    }
    if (running(conn, task.id)) {
      // A slot that comes while the last run still goes is skipped, not queued.
      reschedule(conn, task.id, now);
      continue;
    }
    ids.push_back(task.id);
  }
  return ids;
}

void recover(db::Connection& conn) {
  for (const auto& task : list_tasks(conn)) {
    // Disabled and manual tasks are recomputed as well; due() filters them out by itself.
    if (task.schedule) reschedule(conn, task.id, time::now_ms());
  }
}

bool running(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT EXISTS(SELECT 1 FROM task_runs WHERE task_id = ?1 AND status = 'running')");
  st->bind(1, id);
  st->step();
  // EXISTS gives one row even for an unknown id, so the value can be read without testing step(),
  // and the answer is then false.
  return st->get_i64(0) != 0;
}

}  // namespace kivo::scheduled::automation
