#include "sync/apply.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "capabilities/levels.hpp"
#include "capabilities/skills.hpp"
#include "db/project_groups.hpp"
#include "db/project_memory.hpp"
#include "db/projects.hpp"
#include "db/settings.hpp"
#include "providers/config.hpp"
#include "providers/repository.hpp"
#include "scheduled/store.hpp"
#include "state.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/capture.hpp"
#include "sync/instructions.hpp"
#include "sync/manifest_maps.hpp"

namespace kivo::sync {
namespace fs = std::filesystem;
namespace {

using capabilities::CapabilityLevel;

constexpr std::string_view kLogicalIdKeys[] = {"projectGroupLogicalId", "projectLogicalId",
                                               "workspaceProjectLogicalId", "logicalId"};
constexpr std::string_view kMappingRequired = "CONFIG_SYNC_MAPPING_REQUIRED";
constexpr std::string_view kDependency = kDependencyCode;
constexpr std::string_view kNotMapped = "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped";

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string strip_prefix(std::string_view text, std::string_view prefix) {
  return std::string(text.starts_with(prefix) ? text.substr(prefix.size()) : text);
}

template <class T>
T unwrap(std::expected<T, std::string> value) {
  if (!value) throw Error(std::move(value.error()));
  return std::move(*value);
}

template <class T>
T read_input(const record::Record<T>& shape, Json value) {
  return unwrap(shape.from_value(std::move(value)));
}

std::optional<CapabilityLevel> level_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "global") return CapabilityLevel::global;
  if (*text == "project") return CapabilityLevel::project;
  return std::nullopt;
}

// An incoming payload never names a local folder itself.
Json without_paths(const Json& payload) {
  Json copy = payload;
  if (copy.is_object()) {
    copy.erase("projectPath");
    copy.erase("workspacePath");
  }
  return copy;
}

// A project-level record whose folder the user has not mapped waits for a mapping instead of
// landing at the global level.
void require_mapping_for_project_level(const Json& payload, const std::optional<std::string>& path) {
  if (!path && json::string_member(payload, "level") == "project") throw Error(std::string(kNotMapped));
}

void apply_application(AppState& state, const PortableEntity& e) {
  auto& conn = state.db->conn();
  const Json& p = e.payload;
  for (auto field : {"defaultProviderId", "promptEnhancementProviderId"}) {
    if (auto id = json::string_member(p, field)) {
      if (!providers::get_provider(conn, *state.secrets, *id)) {
        throw Error(fmt::format("{}: {} references missing provider {}", kDependency, field, *id));
      }
    }
  }
  if (const Json* v = json::member(p, "imageGeneration")) require_provider_reference(state, *v, "imageGeneration");
  if (const Json* v = json::member(p, "imageGenerationModels"); v && v->is_array()) {
    for (const auto& item : *v) require_provider_reference(state, item, "imageGenerationModels");
  }
  if (const Json* v = json::member(p, "speech"); v && v->is_object()) {
    for (const auto& [k, item] : v->items()) require_provider_reference(state, item, "speech." + k);
  }
  Json current = db::get_setting(conn, db::kAppSettingsKey).value_or(Json::object());
  if (current.is_object() && p.is_object()) {
    for (auto k : synced_application_keys()) {
      if (!p.contains(std::string(k))) current.erase(std::string(k));
    }
    for (const auto& [k, v] : p.items()) current[k] = v;
  }
  db::set_setting(conn, db::kAppSettingsKey, current);
}

// Whether an incoming provider would point a local provider that holds a key somewhere else.
bool redirects_local_key(AppState& state, const PortableEntity& e) {
  if (e.domain != "providers" || e.deleted) return false;
  const std::string id =
      json::string_member(e.payload, "id").value_or(strip_prefix(e.entity_id, "provider:"));
  auto local = providers::get_provider(state.db->conn(), *state.secrets, id);
  if (!local || !local->has_secret) return false;
  const Json current = providers::to_json(*local);
  auto value = [](const Json& object, const char* key) -> Json {
    const Json* v = json::member(object, key);
    if (!v || v->is_null() || (v->is_object() && v->empty())) return nullptr;
    return *v;
  };
  for (auto key : {"baseUrl", "headers", "authKind"}) {
    if (value(current, key) != value(e.payload, key)) return true;
  }
  return false;
}

void apply_provider(AppState& state, const PortableEntity& e) {
  auto& conn = state.db->conn();
  std::string id;
  if (auto given = json::string_member(e.payload, "id")) {
    id = *given;
  } else if (e.entity_id.starts_with("provider:")) {
    id = e.entity_id.substr(9);
  } else {
    throw Error("CONFIG_SYNC_INVALID: provider entity id is invalid");
  }
  if (e.deleted) {
    providers::delete_provider(conn, *state.secrets, id);
    return;
  }
  Json copy = e.payload;
  const std::optional<std::string> key = json::string_member(copy, "portableApiKey");
  if (copy.is_object()) {
    copy.erase("portableApiKey");
    copy["id"] = id;
    if (key) copy["secretValue"] = *key;
  }
  providers::retain_storable_headers(copy);
  if (providers::provider_exists(conn, id)) {
    providers::update_provider(conn, *state.secrets, unwrap(providers::read_update_input(copy)));
    return;
  }
  providers::create_provider_with_id(conn, *state.secrets, id, unwrap(providers::read_create_input(copy)));
  if (!key && e.secret_bearing) {
    // A provider that arrives without its key cannot work yet; it waits switched off.
    db::Statement st(conn, "UPDATE providers SET enabled = 0 WHERE id = ?1");
    st.bind(1, id);
    st.exec();
  }
}

void apply_mcp(AppState& state, const StoredConfig& config, const PortableEntity& e) {
  Json copy = without_paths(e.payload);
  const auto path = mapped_project_path(config, copy);
  require_mapping_for_project_level(copy, path);
  if (path && copy.is_object()) {
    copy.erase("projectLogicalId");
    copy["projectPath"] = *path;
    copy["level"] = "project";
  }
  auto input = read_input(capabilities::mcp_server_input_record(), std::move(copy));
  if (!input.env && !input.headers && e.secret_bearing) input.enabled = false;
  auto& registry = state.capabilities->mcp;
  if (e.deleted) {
    registry.remove(input.id, level_or_none(input.level), input.project_path);
    return;
  }
  registry.upsert(input);
}

// The resource id the base version of this skill gave a package file, if any.
std::optional<std::string> base_package_resource(const ApplyContext& context, const PortableEntity& e,
                                                 std::string_view path) {
  if (!context.base) return std::nullopt;
  for (const auto& base : context.base->entities) {
    if (base.domain != e.domain || base.entity_id != e.entity_id) continue;
    const Json* files = json::member(base.payload, "packageFiles");
    if (!files || !files->is_array()) return std::nullopt;
    for (const auto& f : *files) {
      if (json::string_member(f, "path") == path) return json::string_member(f, "resourceId");
    }
  }
  return std::nullopt;
}

void apply_skill(AppState& state, const StoredConfig& config, const PendingBundle& bundle, const PortableEntity& e,
                 const ApplyContext& context) {
  const Json payload = without_paths(e.payload);
  auto input = read_input(capabilities::user_skill_input_record(), payload);
  input.project_path.reset();
  const auto path = mapped_project_path(config, payload);
  require_mapping_for_project_level(payload, path);
  if (path) {
    input.project_path = *path;
    input.level = "project";
  }
  if (!e.deleted) input.body = required_resource(bundle.resources, e);
  std::vector<capabilities::SkillPackageFile> files;
  if (const Json* list = json::member(payload, "packageFiles"); list && list->is_array()) {
    for (const auto& item : *list) {
      auto file_path = json::string_member(item, "path");
      if (!file_path) throw Error("CONFIG_SYNC_INVALID: skill package path is missing");
      auto resource = json::string_member(item, "resourceId");
      if (!resource) throw Error("CONFIG_SYNC_INVALID: skill package resource is missing");
      auto bytes = bundle.resources.find(*resource);
      if (bytes == bundle.resources.end()) throw Error("CONFIG_SYNC_REMOTE: skill package resource is missing");
      files.push_back({*file_path, bytes->second});
    }
    if (!files.empty()) input.shape = "dir";
  }
  const std::string id = input.id.value_or("");
  const auto level = level_or_none(input.level);
  auto& skills = state.capabilities->skills;
  if (e.deleted) {
    if (!id.empty()) skills.remove(id, level, input.project_path);
    return;
  }
  // A local package file that still holds the base version's bytes makes way for the update;
  // one the user edited stays, and the skill waits as a conflict.
  auto replaceable = [&](const capabilities::SkillPackageFile& local) {
    if (!context.key) return false;
    const auto base_id = base_package_resource(context, e, local.path);
    return base_id && *base_id == object_id(*context.key, local.bytes);
  };
  // The document and its files land together or not at all.
  skills.put_synced(input, files, replaceable);
}

void apply_subagent(AppState& state, const PendingBundle& bundle, const PortableEntity& e) {
  auto input = read_input(capabilities::user_subagent_input_record(), e.payload);
  auto& subagents = state.capabilities->subagents;
  if (e.deleted) {
    subagents.remove(input.id.value_or(""));
    return;
  }
  input.body = required_resource(bundle.resources, e);
  if (!subagents.update(input.id.value_or(""), input)) subagents.create(input);
}

void apply_plugin(StoredConfig& config, const PortableEntity& e) {
  std::string id;
  if (auto given = json::string_member(e.payload, "id")) {
    id = *given;
  } else if (e.entity_id.starts_with("plugin:")) {
    id = e.entity_id.substr(7);
  } else {
    throw Error("CONFIG_SYNC_INVALID: plugin entity id is invalid");
  }
  if (e.deleted) {
    config.plugin_intents.erase(id);
  } else {
    config.plugin_intents[id] = e.payload;
  }
}

void apply_automation(AppState& state, const StoredConfig& config, const PortableEntity& e) {
  Json copy = without_paths(e.payload);
  if (const auto path = mapped_project_path(config, copy); path && copy.is_object()) {
    copy.erase("workspaceProjectLogicalId");
    copy["workspacePath"] = *path;
  }
  std::string id = json::string_member(e.payload, "id").value_or(strip_prefix(e.entity_id, "automation:"));
  auto& conn = state.db->conn();
  if (e.deleted) {
    scheduled::delete_task(conn, id);
    return;
  }
  if (copy.is_object()) copy["id"] = id;
  // The owner stores a new task switched off with permission mode "ask".
  scheduled::apply_synced_task(conn, copy);
}

bool is_group_entity(const Json& payload, size_t mapped) {
  if (auto id = json::string_member(payload, "logicalId"); id && id->starts_with("project-group:")) return true;
  if (const Json* roots = json::member(payload, "roots"); roots && roots->is_array() && roots->size() >= 2) return true;
  return mapped > 1;
}

std::string group_name(const Json& payload, std::string_view key) {
  return json::string_member(payload, key).value_or("Imported project");
}

void apply_project(AppState& state, const StoredConfig& config, const PortableEntity& e) {
  auto& conn = state.db->conn();
  const auto paths = mapped_project_paths(config, e.payload);
  if (!paths) throw Error(std::string(kNotMapped));
  if (!is_group_entity(e.payload, paths->size())) {
    if (!e.deleted) db::ensure_project(conn, paths->front(), false);
    return;
  }
  // A group's removal from the vault (a restore of a revision without it) leaves the group here,
  // as a project's leaves the project: without its record its folders, still projects here,
  // would capture as projects of their own and be published under new ids.
  if (e.deleted) return;
  const auto group = db::project_group_for_path(conn, paths->front());
  const std::string name = group_name(e.payload, "name");
  if (!group || group->legacy) {
    // Under the id the vault knows it by, so that it captures back as the same entity; a side
    // of a conflict on the group names it without the side.
    db::create_project_group(conn, name, *paths, strip_prefix(logical_entity_key(e).second, "project-group:"));
  } else {
    db::update_project_group(conn, group->id, name, *paths);
  }
}

// The id the vault's group of that logical id has (its entity is "project-group:" + the id), if
// the bundle holds it: a group that its memory or instructions bring in first is created under
// it, so that it captures back as the vault's group and not as a second one.
std::optional<std::string> vault_group_id(const PendingBundle& bundle, const Json& payload) {
  const auto logical = json::string_member(payload, "projectGroupLogicalId");
  if (!logical) return std::nullopt;
  // The group may be there only as the sides of a conflict on it: they name one entity. It may
  // be there only as a marker (a restore removed it while another device, which keeps it, gave
  // it instructions): its id is still the one that device publishes the group under again.
  std::optional<std::string> removed;
  for (const auto& g : bundle.manifest.entities) {
    const std::string id = logical_entity_key(g).second;
    if (g.domain != "projects" || !id.starts_with("project-group:")) continue;
    if (json::string_member(g.payload, "logicalId") != *logical) continue;
    if (!g.deleted) return strip_prefix(id, "project-group:");
    if (!removed) removed = strip_prefix(id, "project-group:");
  }
  return removed;
}

db::ProjectGroupRecord create_group_for(db::Connection& conn, const PendingBundle& bundle, const Json& payload,
                                        const std::vector<std::string>& paths) {
  return db::create_project_group(conn, group_name(payload, "projectGroupName"), paths, vault_group_id(bundle, payload));
}

// The time of the incoming version: stored with it, the memory captures back as that version
// instead of a local edit, so the next change of either device does not look like a conflict.
std::optional<int64_t> memory_time(const Json& memory) {
  const Json* t = json::member(memory, "updatedAt");
  if (!t || !t->is_number_integer()) return std::nullopt;
  if (t->is_number_unsigned() && t->get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
  return t->get<int64_t>();
}

void write_group_memory(db::Connection& conn, const std::string& group_id, const Json& payload) {
  const Json* memory = json::member(payload, "memory");
  if (!memory) return;
  if (const Json* entries = json::member(*memory, "entries")) {
    db::set_project_group_memory(conn, group_id, *entries, memory_time(*memory));
    return;
  }
  const std::string content = json::string_member(*memory, "content").value_or("");
  db::set_project_group_memory(
      conn, group_id, Json::array({Json{{"id", "imported-content"}, {"title", "Imported memory"}, {"content", content}}}),
      memory_time(*memory));
}

void apply_memory(AppState& state, const StoredConfig& config, const PendingBundle& bundle, const PortableEntity& e) {
  auto& conn = state.db->conn();
  static constexpr std::string_view kNeedsFolder = "CONFIG_SYNC_MAPPING_REQUIRED: project memory needs a local folder";
  const auto paths = mapped_project_paths(config, e.payload);
  if (!paths) throw Error(std::string(kNeedsFolder));
  if (json::string_member(e.payload, "projectGroupLogicalId") && !json::member(e.payload, "projectRootPosition")) {
    if (auto stored = db::stored_project_group_for_path(conn, paths->front())) {
      if (e.deleted) {
        // An empty list of entries is memory of its own: it would capture as a new version.
        db::delete_project_group_memory(conn, stored->id);
      } else {
        write_group_memory(conn, stored->id, e.payload);
      }
      return;
    }
    if (e.deleted) {
      if (auto group = db::project_group_for_path(conn, paths->front())) {
        db::delete_project_memory(conn, group->primary_path);
      }
      return;
    }
    const auto created = create_group_for(conn, bundle, e.payload, *paths);
    write_group_memory(conn, created.id, e.payload);
    return;
  }
  const auto path = mapped_project_path(config, e.payload);
  if (!path) throw Error(std::string(kNeedsFolder));
  if (e.deleted) {
    db::delete_project_memory(conn, *path);
    return;
  }
  const Json* memory = json::member(e.payload, "memory");
  if (!memory) return;
  if (const Json* entries = json::member(*memory, "entries")) {
    db::set_project_memory_entries(conn, *path, *entries, memory_time(*memory));
  } else {
    db::set_project_memory(conn, *path, json::string_member(*memory, "content").value_or(""), memory_time(*memory));
  }
}

void write_or_remove_instructions(const fs::path& file, const PortableEntity& e, std::string_view missing) {
  if (e.deleted) {
    remove_instruction_file(file);
    return;
  }
  auto content = json::string_member(e.payload, "content");
  if (!content) throw Error(std::string(missing));
  write_instruction_file(file, *content);
}

void apply_instructions(AppState& state, const StoredConfig& config, const PendingBundle& bundle,
                        const PortableEntity& e) {
  const Json* scope = json::member(e.payload, "scope");
  if (scope && scope->is_string()) {
    const std::string s = scope->get<std::string>();
    if (s == "global") {
      write_or_remove_instructions(global_instruction_path_for_sync(), e,
                                   "CONFIG_SYNC_INVALID: global instructions are missing");
      return;
    }
    if (s == "project") {
      const auto path = mapped_project_path(config, e.payload);
      if (!path) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a local folder");
      write_or_remove_instructions(fs::path(*path) / std::string(kInstructionFileName), e,
                                   "CONFIG_SYNC_INVALID: project instructions are missing");
      // Only a project's folder has its file captured: without the project here the file would
      // look removed on this device, and its next run would delete the vault's instructions.
      if (!e.deleted) db::ensure_project(state.db->conn(), *path, false);
      return;
    }
    throw Error("CONFIG_SYNC_INVALID: unsupported instruction scope");
  }
  auto& conn = state.db->conn();
  const auto paths = mapped_project_paths(config, e.payload);
  if (!paths) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a group");
  // The folders may be projects here without the group (a legacy group each): the group's
  // instructions make the group, as its memory does, instead of being refused for good.
  auto group = db::stored_project_group_for_path(conn, paths->front());
  if (!group) {
    if (e.deleted) return;
    group = create_group_for(conn, bundle, e.payload, *paths);
  }
  const std::string content = e.deleted ? "" : json::string_member(e.payload, "content").value_or("");
  db::set_project_group_instructions(conn, group->id, content);
}

// The test hook of crash tests; inert unless the variable names a number.
void maybe_pause(AppState& state, size_t applied) {
  static const std::optional<size_t> after = []() -> std::optional<size_t> {
    const char* v = std::getenv(std::string(kApplyPauseEnv).c_str());
    if (!v || !*v) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (*end) return std::nullopt;
    return static_cast<size_t>(n);
  }();
  if (!after || applied != *after) return;
  try {
    atomic_write(local_path(state.data_dir, "apply-paused"), "paused");
  } catch (const Error&) {
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool has_prefix(const Error& e, std::string_view prefix) { return e.message().starts_with(prefix); }

// The approval item of an entity, if it has one.
template <class Items>
auto item_of(Items& items, const PortableEntity& e) {
  return std::find_if(items.begin(), items.end(), [&](const PendingApproval& a) {
    return a.entity.domain == e.domain && a.entity.entity_id == e.entity_id;
  });
}

void set_or_add_item(std::vector<PendingApproval>& items, const PortableEntity& e, std::string reason) {
  if (auto item = item_of(items, e); item != items.end()) {
    item->approved = false;
    item->reason = std::move(reason);
    return;
  }
  items.push_back(PendingApproval{uuid::new_v4(), e, std::move(reason), false});
}

// The record of a conflict met as copies another device made: this device's version as the
// local side when one of the copies holds it, else the first copy.
MergeConflict received_conflict(const EntityKey& key, const MergeResult& merged, const ManifestIndex& local) {
  std::vector<const PortableEntity*> copies;
  for (const auto& e : merged.entities) {
    if (is_conflict_copy(e) && logical_entity_key(e) == key) copies.push_back(&e);
  }
  const auto mine = local.find(key);
  const PortableEntity* local_side = copies.front();
  for (const auto* c : copies) {
    if (mine != local.end() && c->digest == mine->second->digest) local_side = c;
  }
  const PortableEntity* remote_side = local_side == copies.front() && copies.size() > 1 ? copies[1] : copies.front();
  const bool deleted = std::any_of(copies.begin(), copies.end(), [](const PortableEntity* c) { return c->deleted; });
  return MergeConflict{key.first,
                       key.second,
                       std::string(without_side_label(local_side->label)),
                       local_side->digest,
                       remote_side->digest,
                       std::string(deleted ? kReasonDeleteVersusEdit : kReasonSameUnit)};
}

}  // namespace

int apply_priority(std::string_view d) {
  if (d == "projects") return 10;
  if (d == "providers") return 20;
  if (d == "instructions") return 30;
  if (d == "mcp" || d == "skills" || d == "subagents" || d == "automation" || d == "memory") return 40;
  if (d == "plugins") return 50;
  if (d == "application") return 90;
  return 60;
}

std::optional<std::vector<std::string>> mapped_project_paths(const StoredConfig& config, const Json& payload) {
  std::vector<std::string> candidates;
  for (auto key : kLogicalIdKeys) {
    if (auto v = json::string_member(payload, key)) candidates.push_back(*v);
  }
  if (candidates.empty()) return std::nullopt;
  auto check = [](std::vector<std::string> paths) {
    if (paths.empty()) throw Error(std::string(kNotMapped));
    for (const auto& p : paths) {
      if (!is_directory(p)) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable");
    }
    return paths;
  };
  for (const auto& c : candidates) {
    if (auto it = config.project_group_mappings.find(c); it != config.project_group_mappings.end()) {
      return check(it->second);
    }
  }
  for (const auto& c : candidates) {
    if (auto it = config.project_mappings.find(c); it != config.project_mappings.end()) {
      return check({it->second});
    }
  }
  throw Error(std::string(kNotMapped));
}

std::optional<std::string> mapped_project_path(const StoredConfig& config, const Json& payload) {
  auto paths = mapped_project_paths(config, payload);
  if (!paths) return std::nullopt;
  if (const Json* pos = json::member(payload, "projectRootPosition")) {
    if (auto n = json::as_u64(*pos)) {
      if (*n >= paths->size()) throw Error("CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete");
      return (*paths)[*n];
    }
  }
  return paths->front();
}

std::string required_resource(const std::map<std::string, std::string>& resources, const PortableEntity& e) {
  if (e.resource_ids.empty()) throw Error("CONFIG_SYNC_INVALID: portable entity has no resource");
  auto it = resources.find(e.resource_ids.front());
  if (it == resources.end()) throw Error("CONFIG_SYNC_REMOTE: portable resource is missing");
  if (!unicode::is_valid_utf8(it->second)) throw Error("portable resource is not UTF-8", {"invalid utf-8 sequence"});
  return it->second;
}

void require_provider_reference(AppState& state, const Json& value, std::string_view field) {
  auto id = json::string_member(value, "providerId");
  if (!id) return;
  if (!providers::get_provider(state.db->conn(), *state.secrets, *id)) {
    throw Error(fmt::format("{}: {} references missing provider {}", kDependency, field, *id));
  }
}

void apply_entity(AppState& state, StoredConfig& config, const PendingBundle& bundle, const PortableEntity& e,
                  const ApplyContext& context) {
  const std::string& d = e.domain;
  if (d == "application") return apply_application(state, e);
  if (d == "providers") return apply_provider(state, e);
  if (d == "mcp") return apply_mcp(state, config, e);
  if (d == "skills") return apply_skill(state, config, bundle, e, context);
  if (d == "subagents") return apply_subagent(state, bundle, e);
  if (d == "plugins") return apply_plugin(config, e);
  if (d == "automation") return apply_automation(state, config, e);
  if (d == "projects") return apply_project(state, config, e);
  if (d == "memory") return apply_memory(state, config, bundle, e);
  if (d == "instructions") return apply_instructions(state, config, bundle, e);
  throw Error("CONFIG_SYNC_UNSUPPORTED: unsupported portable domain " + d);
}

bool needs_mapping(const StoredConfig& config, const PortableEntity& e) {
  if (!e.mapping_required) return false;
  try {
    return !mapped_project_paths(config, e.payload);
  } catch (const Error&) {
    return true;
  }
}

namespace {
// A dismissed key is "domain:entityId"; the entity id may hold colons of its own (its side).
std::optional<std::pair<std::string_view, std::string_view>> split_dismissed_key(std::string_view key) {
  const size_t colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{key.substr(0, colon), key.substr(colon + 1)};
}
}  // namespace

bool declined_version(const StoredConfig& config, std::string_view domain, std::string_view id,
                      std::string_view digest) {
  for (const auto& [key, declined] : config.dismissed) {
    if (declined != digest) continue;
    const auto split = split_dismissed_key(key);
    if (!split || split->first != domain) continue;
    // The key names the entity itself or one side of its conflict; a dismissed key holds no
    // label, and the digest tells a side from an entity whose own id ends in ":local".
    const std::string_view entity_id = split->second;
    if (entity_id == id || conflict_base_id(entity_id) == id) return true;
  }
  return false;
}

void forget_declines(StoredConfig& config,
                     const std::map<std::pair<std::string, std::string>, std::set<std::string>>& keys) {
  std::erase_if(config.dismissed, [&](const auto& item) {
    const auto& [key, digest] = item;
    const auto split = split_dismissed_key(key);
    if (!split) return false;
    // The key names the entity itself or one side of its conflict: an entity whose own id ends
    // in a side (a sub-agent "local") is looked for under both.
    const std::string domain(split->first);
    const std::string entity_id(split->second);
    auto asked = [&](const std::string& id) {
      const auto it = keys.find({domain, id});
      return it != keys.end() && it->second.contains(digest);
    };
    const auto logical = conflict_base_id(entity_id);
    return asked(entity_id) || (logical && asked(*logical));
  });
}

void forget_settled_side_declines(StoredConfig& config, const RevisionManifest& base) {
  std::set<EntityKey> plain, open;
  for (const auto& e : base.entities) (is_conflict_copy(e) ? open : plain).insert(logical_entity_key(e));
  std::erase_if(config.dismissed, [&](const auto& item) {
    const auto split = split_dismissed_key(item.first);
    if (!split) return false;
    const std::string domain(split->first);
    const std::string entity_id(split->second);
    const auto logical = conflict_base_id(entity_id);
    // An entity whose own id ends in a side is no side: its decline is a reject.
    if (!logical || plain.contains({domain, entity_id})) return false;
    return plain.contains({domain, *logical}) && !open.contains({domain, *logical});
  });
}

PendingBundle build_pending(const StoredConfig& config, const RevisionManifest* base, const RevisionManifest& local,
                            const RevisionManifest* remote, const MergeResult& merged, std::string_view revision_id,
                            std::map<std::string, std::string> resources) {
  const auto base_map = base ? manifest_index(*base) : ManifestIndex{};
  const auto local_map = manifest_index(local);
  const auto remote_map = remote ? manifest_index(*remote) : ManifestIndex{};
  std::set<EntityKey> conflict_keys;
  for (const auto& c : merged.conflicts) conflict_keys.insert({c.domain, c.entity_id});
  // Keys the base holds as an undecided conflict: the plain version it may hold beside the copies
  // is the one held before the conflict, and a vault that settled on that version changed it.
  std::set<EntityKey> open_in_base;
  if (base) {
    for (const auto& e : base->entities) {
      if (is_conflict_copy(e)) open_in_base.insert(logical_entity_key(e));
    }
  }
  const CategorySelection sel = selection(config);
  PendingBundle bundle;
  std::set<EntityKey> copies_asked;  // keys whose undecided conflict this bundle asks about
  for (const auto& m : merged.entities) {
    if (!sel.is_selected(m.domain)) continue;
    const EntityKey key{m.domain, m.entity_id};
    const EntityKey logical = logical_entity_key(m);
    const auto r = remote_map.find(key);
    const auto b = base_map.find(key);
    const bool remote_changed =
        r != remote_map.end() && (base_map.empty() || b == base_map.end() || b->second->digest != r->second->digest ||
                                  (!is_conflict_copy(m) && open_in_base.contains(logical)));
    const auto l = local_map.find(key);
    // A deletion of what this device does not hold changes nothing here.
    const bool same_as_local =
        l != local_map.end() ? l->second->digest == m.digest : (m.deleted && !is_conflict_copy(m));
    const bool copy = is_conflict_copy(m);
    const bool conflict = copy || conflict_keys.contains(key);
    const bool needs = (remote_changed || conflict) && !same_as_local &&
                       (m.requires_approval || m.mapping_required || conflict);
    if (!needs) continue;
    // A version the user declined, under this id or as a side of a conflict, is not asked again.
    if (declined_version(config, m.domain, logical.second, m.digest)) continue;
    std::string reason = conflict                                   ? "conflict"
                         : (!base && r != remote_map.end())         ? "newDevice"
                         : needs_mapping(config, m)                 ? "mapping"
                         : m.secret_bearing                         ? "dependency"
                                                                    : "securityChange";
    if (copy) copies_asked.insert(logical);
    bundle.approvals.push_back(PendingApproval{uuid::new_v4(), m, std::move(reason), false});
  }
  bundle.manifest.revision_id = std::string(revision_id);
  bundle.manifest.created_at = sync_now_text();
  bundle.manifest.entities = merged.entities;
  for (const auto& [id, _] : resources) bundle.manifest.resource_ids.push_back(id);
  bundle.conflicts = merged.conflicts;
  // A conflict another device found, met here as its copies, is this device's conflict too.
  for (const auto& key : copies_asked) {
    const bool recorded = std::any_of(bundle.conflicts.begin(), bundle.conflicts.end(), [&](const MergeConflict& c) {
      return c.domain == key.first && c.entity_id == key.second;
    });
    if (!recorded) bundle.conflicts.push_back(received_conflict(key, merged, local_map));
  }
  bundle.journal_state = std::string(kJournalStaged);
  bundle.remote_revision_id = std::string(revision_id);
  bundle.local_before = local;
  bundle.resources = std::move(resources);
  return bundle;
}

namespace {

// The new base: the old one with every acknowledged entity of the bundle put in, a chosen side
// of a conflict under the plain id and without its side. The copies of a conflict the vault
// still holds go in as the vault holds them, beside the version this device holds (its
// decision, once it chose a side) or held before it, so that the next merge sees the vault
// unchanged and this device's version as its own. They go once a plain version of the key is
// acknowledged: the vault holds the conflict settled.
RevisionManifest acknowledged_base(const RevisionManifest* base, const PendingBundle& bundle,
                                   const std::set<EntityKey>& acknowledged, const CategorySelection& sel) {
  std::map<EntityKey, PortableEntity> next = base ? manifest_map(*base) : std::map<EntityKey, PortableEntity>{};
  auto drop_copies = [&](const EntityKey& logical) {
    std::erase_if(next, [&](const auto& item) {
      return is_conflict_copy(item.second) && logical_entity_key(item.second) == logical;
    });
  };
  std::set<EntityKey> settled;
  for (const auto& e : bundle.manifest.entities) {
    if (!acknowledged.contains({e.domain, e.entity_id})) continue;
    PortableEntity copy = is_conflict_copy(e) ? plain_of_copy(e) : e;
    const EntityKey logical = logical_entity_key(e);
    if (!is_conflict_copy(e)) {
      drop_copies(logical);
      settled.insert(logical);
    }
    next.insert_or_assign(EntityKey{copy.domain, copy.entity_id}, std::move(copy));
  }
  std::set<EntityKey> recorded;
  for (const auto& e : bundle.manifest.entities) {
    if (!is_conflict_copy(e) || !sel.is_selected(e.domain)) continue;
    const EntityKey logical = logical_entity_key(e);
    if (settled.contains(logical)) continue;
    if (recorded.insert(logical).second) drop_copies(logical);
    next.insert_or_assign(EntityKey{e.domain, e.entity_id}, e);
  }
  RevisionManifest new_base;
  new_base.revision_id = bundle.manifest.revision_id;
  new_base.parents = bundle.manifest.parents;
  new_base.created_at = bundle.manifest.created_at;
  new_base.resource_ids = bundle.manifest.resource_ids;
  for (auto& [_, e] : next) new_base.entities.push_back(std::move(e));
  return new_base;
}

// What this device holds of the bundle once an apply ends: the local state the bundle was made
// from, with every entity the apply acknowledged as it now stands here. The next apply of the
// bundle (the next approval) weighs each entity against it, so that what the user changed or
// removed after the apply put it in place is taken for an edit and stays.
RevisionManifest held_after(const RevisionManifest& before, const PendingBundle& bundle,
                            const std::set<EntityKey>& acknowledged) {
  std::map<EntityKey, std::optional<PortableEntity>> now;  // by logical key; none: not held
  for (const auto& e : bundle.manifest.entities) {
    if (!acknowledged.contains({e.domain, e.entity_id})) continue;
    if (e.deleted) {
      now.insert_or_assign(logical_entity_key(e), std::nullopt);
    } else {
      now.insert_or_assign(logical_entity_key(e), is_conflict_copy(e) ? plain_of_copy(e) : e);
    }
  }
  RevisionManifest out = before;
  std::erase_if(out.entities, [&](const PortableEntity& e) { return now.contains(logical_entity_key(e)); });
  for (auto& [_, e] : now) {
    if (e) out.entities.push_back(std::move(*e));
  }
  return out;
}

}  // namespace

void apply_bundle_locked(AppState& state, StoredConfig& config, const VaultKey& key, const RevisionManifest* base,
                         const RevisionManifest& comparison, const PendingBundle& bundle,
                         std::optional<LocalSnapshot>* after, const std::function<void()>& before_change,
                         Deferred* deferred) {
  bool changing = false;
  auto about_to_change = [&] {
    if (changing) return;
    changing = true;
    if (before_change) before_change();
  };
  const auto compared = logical_manifest_index(comparison);
  // Only the approval items change during the apply; the bundle itself is read.
  std::vector<PendingApproval> approvals = bundle.approvals;
  std::vector<const PortableEntity*> order;
  order.reserve(bundle.manifest.entities.size());
  for (const auto& e : bundle.manifest.entities) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const PortableEntity* a, const PortableEntity* b) {
    return std::make_tuple(apply_priority(a->domain), std::string_view(a->domain), std::string_view(a->entity_id)) <
           std::make_tuple(apply_priority(b->domain), std::string_view(b->domain), std::string_view(b->entity_id));
  });
  const CategorySelection sel = selection(config);
  const ApplyContext context{&key, base};
  // A bundle with an approved item is a decision's apply (or its recovery).
  const bool deciding =
      std::any_of(approvals.begin(), approvals.end(), [](const PendingApproval& a) { return a.approved; });
  // Whether the apply considers an entity at all: its domain is selected, its version was not
  // declined, and it waits for no approval.
  auto considered = [&](const PortableEntity& e, const std::vector<PendingApproval>& items) {
    if (!sel.is_selected(e.domain)) return false;
    if (declined_version(config, e.domain, logical_entity_key(e).second, e.digest)) return false;
    const auto item = item_of(items, e);
    return item == items.end() || item->approved;
  };
  // The base the apply stores when it acknowledges every entity it considers, as it does unless
  // something changed here since the comparison manifest or an entity must wait: built, sealed
  // and flushed to its temporary file on another thread while the apply compares and applies,
  // and put in place only if that is how the apply ends.
  std::set<EntityKey> expected;
  for (const PortableEntity* e : order) {
    if (considered(*e, approvals)) expected.insert({e->domain, e->entity_id});
  }
  const std::string vault_id = keyed_vault_id(state);
  const fs::path base_file = base_path(state);
  auto expected_base = std::async(std::launch::async, [&, vault_id] {
    return prepare_base(base_file, key, vault_id, acknowledged_base(base, bundle, expected, sel));
  });
  std::set<EntityKey> acknowledged;
  size_t applied = 0;
  // The local configuration changes only through apply_entity (the state lock is held
  // throughout), so one capture serves every entity up to the next apply instead of one
  // capture per entity, which made a large first sync quadratic.
  std::optional<ManifestIndex> captured;
  // That capture whole, kept for the digest below while nothing has been applied since.
  std::optional<LocalSnapshot> unchanged;
  for (const PortableEntity* entity : order) {
    const PortableEntity& e = *entity;
    if (!considered(e, approvals)) continue;
    const auto item = item_of(approvals, e);
    const bool approved = item != approvals.end() && item->approved;
    if (!captured) {
      unchanged = capture_with(state, config, key);
      captured = logical_manifest_index(unchanged->manifest);
    }
    const auto& current = *captured;
    const EntityKey logical = logical_entity_key(e);
    const auto b = compared.find(logical);
    const auto c = current.find(logical);
    if (approved) {
      // The version the user chose lands over whatever this device holds of it now. Everything
      // else is weighed against the comparison manifest, so that what changed here since it was
      // taken stays.
      const bool held = c == current.end() ? e.deleted : c->second->digest == e.digest;
      if (held) {
        acknowledged.insert({e.domain, e.entity_id});
        continue;
      }
    } else if (b != compared.end()) {
      if (e.deleted && b->second->deleted && c == current.end()) {
        acknowledged.insert({e.domain, e.entity_id});
        continue;
      }
      if (c == current.end()) {
        if (!(e.deleted && b->second->deleted)) continue;
      } else if (c->second->digest != b->second->digest) {
        continue;
      }
      if (e.digest == b->second->digest) {
        acknowledged.insert({e.domain, e.entity_id});
        continue;
      }
    } else if (c != current.end()) {
      continue;
    } else if (e.deleted && !is_conflict_copy(e)) {
      // A deletion of what this device neither held nor holds changes nothing here (and needs
      // no folder mapped for it).
      acknowledged.insert({e.domain, e.entity_id});
      continue;
    }
    if (!approved && redirects_local_key(state, e)) {
      set_or_add_item(approvals, e, "securityChange");
      continue;
    }
    about_to_change();
    try {
      captured.reset();
      unchanged.reset();
      apply_entity(state, config, bundle, e, context);
      acknowledged.insert({e.domain, e.entity_id});
      maybe_pause(state, ++applied);
    } catch (const Error& err) {
      // One entity that cannot be applied now waits as an item; the rest of the bundle goes on.
      std::string reason = has_prefix(err, kDependency)        ? "dependency"
                           : has_prefix(err, kMappingRequired) ? "mapping"
                                                               : err.message();
      set_or_add_item(approvals, e, std::move(reason));
      if (deferred) deferred->insert_or_assign({e.domain, e.entity_id}, err.message());
    }
  }
  about_to_change();
  if (acknowledged == expected) {
    expected_base.get().commit();
  } else {
    try {
      expected_base.get();
    } catch (const std::exception&) {
      // Not this apply's base after all; the one it came to is written below.
    }
    store_base(state, key, acknowledged_base(base, bundle, acknowledged, sel));
  }
  std::vector<PendingApproval> waiting;
  for (auto& a : approvals) {
    if (!a.approved) waiting.push_back(std::move(a));
  }
  if (waiting.empty()) {
    clear_pending(state);
  } else {
    PendingBundle staged = bundle;
    staged.approvals = std::move(waiting);
    if (staged.local_before) staged.local_before = held_after(*staged.local_before, bundle, acknowledged);
    staged.journal_state = std::string(kJournalStaged);
    store_pending(state, key, staged);
  }
  if (deciding) {
    // A decision is not in the vault yet: no capture has this digest, so the next run goes on to
    // the server and publishes it, whatever else still waits.
    config.last_local_digest = std::string(kUnpublishedDecisionDigest);
  } else {
    // The sync's own files written since do not take part in a capture.
    if (!unchanged) unchanged = capture_with(state, config, key);
    config.last_local_digest = snapshot_digest(*unchanged);
  }
  config.local_change_seen_at.reset();
  config.last_success_at = sync_now_text();
  config.last_revision_id = bundle.remote_revision_id;
  clear_error(config);
  save_config(state.db->conn(), config);
  if (after) *after = std::move(unchanged);
}

Deferred apply_bundle(SharedState& shared, StoredConfig config, const VaultKey& key,
                      const RevisionManifest& comparison, const PendingBundle& bundle,
                      const std::optional<RevisionManifest>& base) {
  Deferred deferred;
  auto guard = shared.lock();
  apply_bundle_locked(*guard, config, key, base ? &*base : nullptr, comparison, bundle, nullptr, {}, &deferred);
  return deferred;
}

RevisionManifest journal_comparison(const PendingBundle& bundle, const RevisionManifest* base) {
  if (bundle.local_before) return *bundle.local_before;
  if (base) return *base;
  return RevisionManifest{};
}

void recover_import_journal(AppState& state, StoredConfig& config, const VaultKey& key, const PendingBundle& bundle) {
  const auto base = load_base(state, key);
  const RevisionManifest* b = base ? &*base : nullptr;
  apply_bundle_locked(state, config, key, b, journal_comparison(bundle, b), bundle);
}

}  // namespace kivo::sync
