/*
 * Runs the agent's scheduled-task tools and builds the schemas that describe them. execute() times
 * one Executor::run(), which loads the session, requires agent mode and refuses unknown argument
 * keys before any task is read. A list is answered at once; create, update and delete go through
 * prepare(), which validates and completes the arguments, and then change(), which runs the
 * operation and writes its audit record in one transaction. Refusals travel back as the error side
 * of std::expected, and only execute() turns them into an Outcome. The schemas and the checks
 * share the length limits, but each has its own list of keys and cadences.
 */
#include "scheduled/tools.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <expected>
#include <span>

#include "audit.hpp"
#include "db/projects.hpp"
#include "scheduled/operations.hpp"
#include "scheduled/schedule.hpp"
#include "scheduled/store.hpp"
#include "sessions/records.hpp"
#include "support/unicode.hpp"

namespace kivo::scheduled::tools {
namespace {

constexpr std::string_view kList = "ScheduledTaskList";
constexpr std::string_view kCreate = "ScheduledTaskCreate";
constexpr std::string_view kUpdate = "ScheduledTaskUpdate";
constexpr std::string_view kDelete = "ScheduledTaskDelete";
constexpr std::string_view kDescription = "Manage scheduled tasks in the calling session's project.";
// Counted in characters, not bytes. The schemas publish this limit as maxLength and check_text()
// enforces it, so both follow a change made here.
constexpr size_t kMaxTitleChars = 80;
constexpr size_t kMaxPromptChars = 64000;

// prepare() checks against this list, while the enum in shared_properties() spells the same values
// again; a new cadence has to go into both.
constexpr std::array<std::string_view, 4> kCadences = {"manual", "hourly", "daily", "weekly"};

Refusal invalid(std::string message) { return {"INVALID_PARAMS", std::move(message)}; }

Json integer_schema(int maximum) { return Json{{"type", "integer"}, {"minimum", 0}, {"maximum", maximum}}; }

// Property schemas that create and update have in common. They only describe the arguments to the
// caller; prepare() does its own checking and does not read them.
Json shared_properties() {
  Json weekdays = {{"type", "array"},
                   {"minItems", 1},
                   {"maxItems", 7},
                   {"uniqueItems", true},
                   {"items", integer_schema(6)}};
  // "weekdays" is the one optional member: hour, minute and weekday must be given even for a
  // cadence that might not need them all.
  Json schedule = {{"type", "object"},
                   {"additionalProperties", false},
                   {"required", Json::array({"hour", "minute", "weekday"})},
                   {"properties",
                    {{"hour", integer_schema(23)},
                     {"minute", integer_schema(59)},
                     {"weekday", integer_schema(6)},
                     {"weekdays", std::move(weekdays)}}}};
  return Json{{"title", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxTitleChars}}},
              {"prompt", {{"type", "string"}, {"minLength", 1}, {"maxLength", kMaxPromptChars}}},
              {"cadence", {{"type", "string"}, {"enum", Json::array({"manual", "hourly", "daily", "weekly"})}}},
              {"enabled", {{"type", "boolean"}}},
              {"schedule", std::move(schedule)}};
}

Json descriptor(std::string_view name, std::string_view risk, Json properties, Json required) {
  return Json{{"name", name},
              {"description", kDescription},
              {"risk", risk},
              {"parameters",
               {{"type", "object"},
                {"additionalProperties", false},
                {"properties", std::move(properties)},
                {"required", std::move(required)}}}};
}

// The keys a tool takes, checked by run() before anything else looks at the arguments. The list
// tool gets an empty span, so any argument to it is refused. The arrays are static because the
// returned span only points at them.
std::span<const std::string_view> accepted_keys(std::string_view tool) {
  static constexpr std::array<std::string_view, 5> kCreateKeys = {"title", "prompt", "cadence", "schedule", "enabled"};
  static constexpr std::array<std::string_view, 6> kUpdateKeys = {"id",      "title",    "prompt",
                                                                  "cadence", "schedule", "enabled"};
  static constexpr std::array<std::string_view, 1> kDeleteKeys = {"id"};
  if (tool == kCreate) return kCreateKeys;
  if (tool == kUpdate) return kUpdateKeys;
  if (tool == kDelete) return kDeleteKeys;
  return {};
}

// True as well for a key whose value is null, so "enabled": null counts as given and is then
// refused as not a boolean.
bool has(const Json& args, std::string_view key) { return args.contains(key); }

// Both without a path, or both with the same canonical path: a project reached through a
// symbolic link still owns its tasks.
bool same_project(const std::optional<std::string>& task_path, const std::optional<std::string>& project_canonical) {
  if (!task_path || !project_canonical) return !task_path && !project_canonical;
  return db::canonical_project_path(*task_path) == project_canonical;
}

// Present: a string, not blank, at most `limit` characters as given.
std::optional<Refusal> check_text(const Json& args, std::string_view key, size_t limit) {
  // An absent key passes here, which is what an update needs; prepare() checks separately that a
  // create has both texts.
  const Json* v = json::member(args, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return invalid("title and prompt must be strings");
  const auto& s = v->get_ref<const std::string&>();
  // Blankness is judged on the trimmed text but length on the untrimmed one: a title of 79 letters
  // and two trailing spaces has 81 characters and is refused.
  if (unicode::trim_whitespace(s).empty() || unicode::char_count(s) > limit) {
    return invalid("invalid title or prompt length");
  }
  return std::nullopt;
}

// Any stored mode other than "ask" counts as broader, whatever its name; a task with no stored
// mode does not.
bool broader_than_ask(const std::optional<std::string>& mode) { return mode && *mode != "ask"; }

// What prepare() hands to change(): the operation to run, a copy of the arguments with defaults
// filled in, and whether the stored permission mode is being reset, which the audit record
// reports.
struct Prepared {
  std::string method;
  Json params;
  bool permission_reset = false;
};

// Serves a single call. It keeps references to the state and the call, so it must not outlive
// them. run() sets the project members before list() or prepare() compares tasks with them.
class Executor {
 public:
  Executor(AppState& state, const Call& call) : state_(state), conn_(state.db->conn()), call_(call) {}

  std::expected<Json, Refusal> run() {
    std::optional<sessions::SessionSummary> session;
    std::optional<std::string> mode;
    try {
      session = sessions::live_session_summary(conn_, call_.session_id);
      if (session) mode = sessions::session_mode(conn_, call_.session_id);
    } catch (const Error& e) {
      return std::unexpected(Refusal{"INTERNAL", e.message()});
    }
    if (!session) return std::unexpected(Refusal{"SESSION_NOT_FOUND", "session not found"});
    // An empty optional compares unequal to "agent", so a session with no mode is refused too.
    if (mode != "agent") return std::unexpected(Refusal{"TOOL_DISABLED_IN_PLAN", "scheduled tools require Agent mode"});
    project_ = session->project_path;
    // A session without a project leaves both members empty, and same_project() then matches only
    // tasks that have no workspace path.
    if (project_) project_canonical_ = db::canonical_project_path(*project_);

    const Json& args = call_.args;
    if (!args.is_object()) return std::unexpected(invalid("arguments must be an object"));
    const std::string_view tool = call_.tool_name;
    // Has to come before accepted_keys(), which returns the same empty span for an unknown name as
    // for the list tool.
    if (!is_scheduled_tool(tool)) return std::unexpected(invalid("unknown scheduled tool"));
    const auto keys = accepted_keys(tool);
    for (const auto& [key, value] : args.items()) {
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
        return std::unexpected(invalid("unsupported scheduled task field"));
      }
    }
    if (tool == kList) return list();

    auto prepared = prepare(tool, args);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return change(*prepared);
  }

 private:
  std::expected<Json, Refusal> list() {
    try {
      Json tasks = Json::array();
      for (const auto& task : list_tasks(conn_)) {
        if (same_project(task.workspace_path, project_canonical_)) tasks.push_back(task.to_json());
      }
      return Json{{"tasks", std::move(tasks)}};
    } catch (const Error& e) {
      return std::unexpected(Refusal{"INTERNAL", e.message()});
    }
  }

  std::expected<Prepared, Refusal> prepare(std::string_view tool, const Json& args) {
    const bool create = tool == kCreate;
    std::optional<ScheduledTask> stored;
    // From here on `stored` is set for update and delete and empty for create. The later uses of
    // `stored->` rely on that and test `create` or the tool first.
    if (!create) {
      const auto id = json::string_member(args, "id");
      if (!id) return std::unexpected(invalid("id required"));
      try {
        stored = get_task(conn_, *id);
      } catch (const Error& e) {
        return std::unexpected(Refusal{"INTERNAL", e.message()});
      }
      // A task of another project gets the same answer as an id that does not exist, so the reply
      // does not reveal it.
      if (!stored || !same_project(stored->workspace_path, project_canonical_)) {
        return std::unexpected(Refusal{"NOT_FOUND", "task not found in this project"});
      }
    }
    // For a delete, the remaining checks find nothing to do, because accepted_keys() let only "id"
    // through.
    if (auto r = check_text(args, "title", kMaxTitleChars)) return std::unexpected(std::move(*r));
    if (create && !has(args, "title")) return std::unexpected(invalid("title and prompt required"));
    if (auto r = check_text(args, "prompt", kMaxPromptChars)) return std::unexpected(std::move(*r));
    if (create && !has(args, "prompt")) return std::unexpected(invalid("title and prompt required"));
    if (has(args, "enabled") && !args["enabled"].is_boolean()) {
      return std::unexpected(invalid("enabled must be a boolean"));
    }
    std::optional<std::string> cadence;
    if (has(args, "cadence")) {
      cadence = json::string_member(args, "cadence");
      if (!cadence || std::find(kCadences.begin(), kCadences.end(), *cadence) == kCadences.end()) {
        return std::unexpected(invalid("invalid cadence"));
      }
    }
    // The cadence the task will have afterwards: the one given, else the stored one, else
    // "manual". An update of a daily task that sends only a prompt yields "daily".
    const std::string effective = cadence ? *cadence : stored ? stored->cadence : std::string("manual");

    Prepared p;
    p.method = create ? "scheduled.create" : tool == kUpdate ? "scheduled.update" : "scheduled.delete";
    p.params = args;
    if (has(args, "schedule")) {
      // Parsed only to validate it; the parameters keep the JSON as it was given.
      auto schedule = Schedule::from_json(args["schedule"]);
      if (!schedule) return std::unexpected(invalid(std::move(schedule.error())));
      if (auto ok = schedule->validate(); !ok) return std::unexpected(invalid(std::move(ok.error())));
    }
    if (create) {
      if (!cadence) return std::unexpected(invalid("cadence required"));
      // A schedule sent with a manual task must still be valid to get this far, but is then
      // replaced by null.
      if (effective == "manual") p.params["schedule"] = nullptr;
    }
    // Only an explicit true counts; an absent "enabled" gives an empty optional, which does not
    // equal true.
    const bool enabling = json::bool_member(args, "enabled") == true;
    // An hourly cadence named in this call may come without a schedule. If the task has none
    // stored either, it gets zeros: changing a manual task without a schedule to "hourly" stores
    // hour 0, minute 0, weekday 0. A stored schedule is left alone.
    if (cadence == "hourly" && (create || (tool == kUpdate && (stored->cadence != "hourly" || enabling)))) {
      if (!has(args, "schedule") && (create || !stored->schedule)) {
        p.params["schedule"] = Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}};
      }
    }
    // An update is checked only if it changes the cadence, gives a schedule or enables the task,
    // so a new title alone is never refused for a missing schedule.
    const bool needs_check =
        create || (tool == kUpdate && ((cadence && *cadence != stored->cadence) || has(args, "schedule") || enabling));
    // Looks in p.params, not args, so the hourly default above counts. Sending "daily" for a
    // manual task passes if a schedule is stored and is refused if not.
    if (needs_check && effective != "manual" && !p.params.contains("schedule") && (create || !stored->schedule)) {
      return std::unexpected(invalid("a schedule is required for automatic execution"));
    }
    // The presence of a key decides, not a difference in value, so "enabled": false resets the
    // mode as well, while a title alone keeps it. The agent cannot send permissionMode itself, as
    // accepted_keys() does not list it.
    if (tool == kUpdate && broader_than_ask(stored->permission_mode) &&
        (has(args, "prompt") || has(args, "cadence") || has(args, "schedule") || has(args, "enabled"))) {
      p.params["permissionMode"] = "ask";
      p.permission_reset = true;
    }
    return p;
  }

  // The method and its audit record commit together.
  std::expected<Json, Refusal> change(Prepared& p) {
    // Taken from the call's own arguments, so a schedule or permission mode filled in by prepare()
    // is not recorded as a field the agent sent.
    const Json changed_fields = [&] {
      Json keys = Json::array();
      for (const auto& [key, value] : call_.args.items()) keys.push_back(key);
      return keys;
    }();
    try {
      db::Transaction tx(conn_);
      OperationResult result = [&] {
        if (p.method == "scheduled.create") {
          return scheduled::create(state_, std::move(p.params), project_, WorkspacePolicy::restricted);
        }
        if (p.method == "scheduled.update") {
          return scheduled::update(state_, std::move(p.params), project_, WorkspacePolicy::restricted);
        }
        return scheduled::remove(state_, p.params);
      }();
      // A refused operation leaves before the audit record and the commit.
      if (!result) return std::unexpected(std::move(result.error()));
      // Update and delete know the id from their arguments; a create learns it from the task in
      // the result.
      std::optional<std::string> task_id = json::string_member(call_.args, "id");
      if (const Json* task = json::member(*result, "task")) task_id = json::string_member(*task, "id");
      // Cuts the ten characters of "scheduled.", so "scheduled.create" is recorded as "create".
      Json payload = {{"action", p.method.substr(std::string_view("scheduled.").size())},
                      {"changedFields", changed_fields},
                      {"taskId", task_id ? Json(*task_id) : Json(nullptr)},
                      {"toolCallId", call_.tool_call_id},
                      {"toolName", call_.tool_name}};
      if (p.permission_reset) payload["permissionModeReset"] = true;
      audit::append_to(conn_, kAuditKind, call_.session_id, std::move(payload));
      tx.commit();
      return std::move(*result);
    } catch (const Error& e) {
      return std::unexpected(Refusal{"INTERNAL", e.message()});
    }
  }

  AppState& state_;
  db::Connection& conn_;
  const Call& call_;
  std::optional<std::string> project_;
  // Resolved once in run(), so that listing canonicalizes only each task's own path.
  std::optional<std::string> project_canonical_;
};

}  // namespace

Json definitions() {
  const Json shared = shared_properties();
  auto pick = [&](std::initializer_list<std::string_view> keys) {
    Json out = Json::object();
    // "id" is not among the shared properties and is built here; any other key missing from them
    // makes at() throw.
    for (auto k : keys) out[std::string(k)] = k == "id" ? Json{{"type", "string"}} : shared.at(std::string(k));
    return out;
  };
  // Create does not list "schedule" as required, because that depends on the cadence; prepare()
  // decides it.
  return Json::array(
      {descriptor(kList, "low", Json::object(), Json::array()),
       descriptor(kCreate, "medium", pick({"title", "prompt", "cadence", "enabled", "schedule"}),
                  Json::array({"title", "prompt", "cadence"})),
       descriptor(kUpdate, "medium", pick({"id", "title", "prompt", "cadence", "enabled", "schedule"}),
                  Json::array({"id"})),
       descriptor(kDelete, "medium", pick({"id"}), Json::array({"id"}))});
}

bool is_scheduled_tool(std::string_view name) {
  return name == kList || name == kCreate || name == kUpdate || name == kDelete;
}

Outcome execute(AppState& state, const Call& call) {
  // A steady clock, so that a change of the system time cannot make the duration negative.
  const auto start = std::chrono::steady_clock::now();
  auto result = Executor(state, call).run();
  Outcome out;
  if (result) {
    out.ok = true;
    out.content = std::move(*result);
  } else {
    // Copies the code into the content before the next statement moves it out; the order matters.
    out.content = Json{{"code", result.error().code}, {"error", result.error().message}};
    out.error_code = std::move(result.error().code);
  }
  out.duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

}  // namespace kivo::scheduled::tools
