#include "sync/capture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include "capabilities/levels.hpp"
#include "db/project_groups.hpp"
#include "db/project_memory.hpp"
#include "db/projects.hpp"
#include "db/settings.hpp"
#include "db/sqlite.hpp"
#include "plugins/model.hpp"
#include "providers/credentials.hpp"
#include "providers/repository.hpp"
#include "scheduled/store.hpp"
#include "state.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/instructions.hpp"

namespace kivo::sync {
namespace {

using capabilities::CapabilityLevel;

bool path_exists(const std::filesystem::path& path) {
  struct ::stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// What each project's folder holds. Hundreds of path lookups, most finding nothing: they run on
// a second thread while the capture reads the database.
struct FolderLooks {
  std::vector<char> capabilities;  // the folder that holds the project's skills and servers is there
  std::vector<char> instructions;  // the instruction file is a regular file (a link is not read)
};

FolderLooks look_at_folders(const std::vector<std::string>& folders) {
  FolderLooks out;
  for (const auto& folder : folders) {
    const auto skills = capabilities::capability_dir(CapabilityLevel::project, folder, "skills");
    out.capabilities.push_back(path_exists(skills.parent_path()));
    std::error_code ec;
    const auto st =
        std::filesystem::symlink_status(std::filesystem::path(folder) / std::string(kInstructionFileName), ec);
    out.instructions.push_back(!ec && st.type() == std::filesystem::file_type::regular);
  }
  return out;
}

// Each capability level: global first, then each project's folder in list order.
struct Level {
  CapabilityLevel level;
  std::optional<std::string> folder;
  std::optional<std::string> normalized;
  // Whether the folder the project level's registries scan live in is there at all.
  bool has_capabilities = true;
};

std::vector<Level> capability_levels(const std::vector<std::string>& folders, const FolderLooks& looks) {
  std::vector<Level> out{{CapabilityLevel::global, std::nullopt, std::nullopt}};
  for (size_t i = 0; i < folders.size(); ++i) {
    Level level{CapabilityLevel::project, folders[i], capabilities::normalize_project_path(folders[i])};
    level.has_capabilities = looks.capabilities.at(i) != 0;
    out.push_back(std::move(level));
  }
  return out;
}

// A project level without the folder a registry scans holds nothing of that kind; most projects
// have neither that folder nor the one of all their capabilities, and a scan of each costs far
// more than one look.
bool level_has_folder(const Level& level, std::string_view kind) {
  if (level.level != CapabilityLevel::project) return true;
  return level.has_capabilities && path_exists(capabilities::capability_dir(level.level, level.folder, kind));
}

// A skill as its level's scan found it, with the body as the scan read it (a second read costs
// as much again) and its package files, each with its resource id.
struct ScannedSkill {
  capabilities::UserSkillRecord record;
  std::string body;
  std::string body_id;
  std::vector<capabilities::SkillPackageFile> package;
  std::vector<std::string> package_ids;
};

// The file side of a capture: the looks into the project folders and the scans of every
// capability level. The registries read and write only their own files, never the database, so
// this runs on a second thread while the capture reads the database under the same hold of the
// state lock; entities are sorted at the end, so the order of the parts is free.
struct CapabilityScan {
  FolderLooks looks;
  std::vector<capabilities::McpServerRecord> servers;  // every level's, global first
  std::vector<ScannedSkill> skills;                    // likewise
};

CapabilityScan scan_capabilities(AppState& state, const VaultKey& key, const std::vector<std::string>& folders,
                                 bool mcp, bool skills) {
  auto& registries = *state.capabilities;
  auto scan_servers = [&](const Level& level, std::vector<capabilities::McpServerRecord>& out) {
    if (!mcp || !level_has_folder(level, "servers")) return;
    for (auto& record : registries.mcp.scan_level(level.level, level.folder, level.normalized)) {
      if (record.id != capabilities::kBuiltinMcpId) out.push_back(std::move(record));
    }
  };
  auto scan_skills = [&](const Level& level, std::vector<ScannedSkill>& out) {
    if (!skills || !level_has_folder(level, "skills")) return;
    std::map<std::filesystem::path, std::string> bodies;
    for (auto& record : registries.skills.scan_level(level.level, level.folder, level.normalized, &bodies)) {
      ScannedSkill skill;
      skill.body = std::move(bodies.at(record.file));
      skill.body_id = object_id(key, skill.body);
      skill.package = registries.skills.package_files(record);
      for (const auto& file : skill.package) skill.package_ids.push_back(object_id(key, file.bytes));
      skill.record = std::move(record);
      out.push_back(std::move(skill));
    }
  };
  // The global level needs no look into a project folder, and the two registries share nothing:
  // the looks, the global servers and the global skills go on at once, the project levels
  // (mostly without either folder) after them. A failure leaves through the futures'
  // destructors, which wait for their threads.
  const Level global{CapabilityLevel::global, std::nullopt, std::nullopt};
  auto looks = std::async(std::launch::async, [&folders] { return look_at_folders(folders); });
  auto global_servers = std::async(std::launch::async, [&] {
    std::vector<capabilities::McpServerRecord> out;
    scan_servers(global, out);
    return out;
  });
  CapabilityScan out;
  scan_skills(global, out.skills);
  out.servers = global_servers.get();
  out.looks = looks.get();
  const std::vector<Level> levels = capability_levels(folders, out.looks);
  for (size_t i = 1; i < levels.size(); ++i) {
    scan_servers(levels[i], out.servers);
    scan_skills(levels[i], out.skills);
  }
  return out;
}

// A project's memory entity follows from its stored text and its folder's scope alone, and most
// stay as they were from one capture to the next: each capture keeps the ones it made (payload
// and digest), and the next reuses those whose text and scope are the same. Reading, building
// and digesting every memory again took a third of a large capture.
struct KeptMemory {
  std::string text;
  ProjectScope scope;
  Json payload;
  std::string digest;
};

class KeptMemories {
 public:
  using Kept = std::shared_ptr<const KeptMemory>;
  // The kept entity of the folder when it was made from this text and scope.
  Kept find(const std::string& folder, const std::string& text, const ProjectScope& scope) {
    std::lock_guard lock(mu_);
    const auto it = kept_.find(folder);
    if (it == kept_.end() || it->second->text != text || !same_scope(it->second->scope, scope)) return nullptr;
    return it->second;
  }
  // What this capture made replaces all that was kept, so the store holds only current folders.
  // The ones replaced are freed by the caller, outside the lock.
  std::map<std::string, Kept> replace(std::map<std::string, Kept> made) {
    std::lock_guard lock(mu_);
    std::swap(kept_, made);
    return made;
  }

 private:
  static bool same_scope(const ProjectScope& a, const ProjectScope& b) {
    return a.project_logical_id == b.project_logical_id && a.project_group_logical_id == b.project_group_logical_id &&
           a.project_root_position == b.project_root_position;
  }
  std::mutex mu_;
  std::map<std::string, Kept> kept_;
};

// Captures of different hosts in one process share it safely: an entry is a pure function of
// its key.
KeptMemories& kept_memories() {
  static KeptMemories kept;
  return kept;
}

struct Builder {
  AppState& state;
  const VaultKey& key;
  const ProjectIdentityOverrides& overrides;
  std::vector<PortableEntity> entities;
  std::map<std::string, std::string> resources;
  IdentityCache ids;
  std::map<std::string, ProjectScope, std::less<>> scopes;

  db::Connection& conn() { return state.db->conn(); }

  // The capture runs in one transaction and writes no project or group, so each list is read
  // once. Only stored groups: a legacy group is its project's folder, captured as a project.
  const std::vector<db::ProjectRecord>& projects() {
    if (!project_list) {
      project_list = db::list_projects(conn());
      ids.know_projects(*project_list);
    }
    return *project_list;
  }
  const std::vector<db::ProjectGroupRecord>& groups() {
    if (!group_list) group_list = db::list_stored_project_groups(conn());
    return *group_list;
  }
  std::optional<std::vector<db::ProjectRecord>> project_list{};
  std::optional<std::vector<db::ProjectGroupRecord>> group_list{};

  // The capability side of the capture on a second thread (see CapabilityScan).
  void start_capability_scan(bool mcp, bool skills);
  // After start_capability_scan.
  const CapabilityScan& capability_scan() {
    if (!scanned) scanned = pending_scan.get();
    return *scanned;
  }
  std::future<CapabilityScan> pending_scan{};
  std::optional<CapabilityScan> scanned{};
  // The project memory entities this capture holds, by folder, to keep for the next; those it
  // made anew wait for their digests (their place in `entities`).
  std::map<std::string, KeptMemories::Kept> made_memories{};
  std::vector<std::tuple<std::string, std::string, size_t>> memories_to_keep{};  // folder, text, place

  // Many entities name the same folder; its scope cannot change within one capture.
  const ProjectScope& scope_of(std::string_view path) {
    auto it = scopes.find(path);
    if (it == scopes.end()) it = scopes.emplace(std::string(path), project_scope(ids, path, overrides)).first;
    return it->second;
  }

  std::string add_resource(const std::string& bytes) {
    std::string id = object_id(key, bytes);
    add_resource(id, bytes);
    return id;
  }
  // A resource whose id was computed elsewhere (on the scan's thread).
  void add_resource(const std::string& id, const std::string& bytes) { resources.try_emplace(id, bytes); }

  // The logical id of a stored group, the same in its entity, its memory and its instructions:
  // the one its primary folder's scope gives (a group taken from the vault is mapped to the
  // vault's id), else the group's own identity.
  std::string group_logical_id(const db::ProjectGroupRecord& group) {
    const ProjectScope& scope = scope_of(group.primary_path);
    return scope.project_group_logical_id ? *scope.project_group_logical_id : project_group_logical_id(ids, group);
  }

  // Adds the logical ids of the folder's project (and group and root) under `key`.
  void add_scope(Json& payload, std::string_view path, std::string_view id_key) {
    const ProjectScope& scope = scope_of(path);
    if (!payload.is_object()) return;
    payload[std::string(id_key)] = scope.project_logical_id;
    if (scope.project_group_logical_id) payload["projectGroupLogicalId"] = *scope.project_group_logical_id;
    if (scope.project_root_position) payload["projectRootPosition"] = *scope.project_root_position;
  }
};

void Builder::start_capability_scan(bool mcp, bool skills) {
  std::vector<std::string> folders;
  for (const auto& p : projects()) folders.push_back(p.path);
  pending_scan = std::async(std::launch::async, [this, folders = std::move(folders), mcp, skills] {
    return scan_capabilities(state, key, folders, mcp, skills);
  });
}

void remove_keys(Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return;
  for (auto k : keys) value.erase(std::string(k));
}

bool selected(const CategorySelection& s, std::string_view category) { return s.is_selected(category); }

void capture_application(Builder& b) {
  auto stored = db::get_setting(b.conn(), db::kAppSettingsKey);
  Json payload = Json::object();
  if (stored && !stored->is_object()) {
    payload = *stored;
  } else if (stored) {
    for (auto k : synced_application_keys()) {
      if (auto it = stored->find(std::string(k)); it != stored->end()) payload[std::string(k)] = *it;
    }
  }
  b.entities.push_back(undigested_entity("application", "application", "Application preferences", std::move(payload),
                                         false, false, false, {}));
}

void capture_providers(Builder& b, bool include_secrets) {
  std::vector<PortableEntity> out;
  for (const auto& p : providers::list_providers_by_creation(b.conn(), *b.state.secrets, true)) {
    if (p.owner_plugin_id) continue;
    Json payload = providers::to_json(p);
    remove_keys(payload, {"hasSecret", "hasOauth", "oauthAccountLabel", "enabled", "supportsReasoning",
                          "supportedThinkingLevels", "createdAt", "updatedAt", "ownerPluginId"});
    // A provider that arrived without its key waits switched off for one (the apply leaves it
    // so): it is still the keyed provider of the device that sent it, and captures back as
    // that, not as a local change that would send it back without its key.
    const bool keyed = p.has_secret || !p.enabled;
    out.push_back(undigested_entity("providers", "provider:" + p.id, p.name, std::move(payload), keyed, keyed, false,
                                    {}));
  }
  if (include_secrets) {
    for (auto& e : out) {
      const std::string id = e.entity_id.substr(std::string_view("provider:").size());
      auto secret = b.state.secrets->get(providers::api_key_ref(id));
      if (secret && e.payload.is_object()) e.payload["portableApiKey"] = *secret;
    }
  }
  for (auto& e : out) b.entities.push_back(std::move(e));
}

std::string scope_key(Builder& b, const std::optional<std::string>& project_path) {
  if (!project_path) return "global";
  return b.scope_of(*project_path).project_logical_id;
}

void capture_mcp(Builder& b, const CategorySelection& selection, bool include_secrets) {
  const auto cred = selection.categories.find("credentials");
  const bool credentials = include_secrets && cred != selection.categories.end() && cred->second;
  for (const auto& record : b.capability_scan().servers) {
    const bool secret_bearing = !record.env.empty() || !record.headers.empty();
    Json payload = record.to_json();
    remove_keys(payload, {"path", "createdAt", "updatedAt", "projectPath"});
    if (record.project_path) b.add_scope(payload, *record.project_path, "projectLogicalId");
    if (!credentials) {
      remove_keys(payload, {"env", "headers"});
      auto names = [](const std::map<std::string, std::string>& m) {
        Json list = Json::array();
        for (const auto& [k, _] : m) list.push_back(k);
        return list;
      };
      if (!record.env.empty()) payload["envKeys"] = names(record.env);
      if (!record.headers.empty()) payload["headerKeys"] = names(record.headers);
    }
    const std::string level_name(capabilities::level_text(record.level));
    const std::string id =
        "mcp:" + level_name + ":" + stable_id("id", scope_key(b, record.project_path) + ":" + record.id);
    b.entities.push_back(undigested_entity("mcp", id, record.label, std::move(payload), true, secret_bearing,
                                           record.project_path.has_value(), {}));
  }
}

void capture_skills(Builder& b) {
  for (const auto& skill : b.capability_scan().skills) {
    const auto& record = skill.record;
    b.add_resource(skill.body_id, skill.body);
    std::vector<std::string> resource_ids{skill.body_id};
    Json package = Json::array();
    for (size_t i = 0; i < skill.package.size(); ++i) {
      b.add_resource(skill.package_ids[i], skill.package[i].bytes);
      package.push_back(Json{{"path", skill.package[i].path}, {"resourceId", skill.package_ids[i]}});
      resource_ids.push_back(skill.package_ids[i]);
    }
    Json payload = record.to_json();
    remove_keys(payload, {"path", "projectPath", "sizeBytes", "createdAt", "updatedAt"});
    payload["bodyResourceId"] = skill.body_id;
    if (!package.empty()) payload["packageFiles"] = std::move(package);
    if (record.project_path) b.add_scope(payload, *record.project_path, "projectLogicalId");
    const std::string id = "skill:" + stable_id("skill", scope_key(b, record.project_path) + ":" + record.id);
    b.entities.push_back(undigested_entity("skills", id, record.name, std::move(payload), true, false,
                                           record.project_path.has_value(), std::move(resource_ids)));
  }
}

void capture_subagents(Builder& b) {
  auto& subagents = b.state.capabilities->subagents;
  for (const auto& record : subagents.scan()) {
    auto read = subagents.read(record.id);
    if (!read) throw Error("subagent disappeared while capturing");
    const std::string body_id = b.add_resource(read->second);
    Json payload = record.to_json();
    remove_keys(payload, {"path", "sizeBytes", "createdAt", "updatedAt"});
    payload["bodyResourceId"] = body_id;
    const std::string label = json::string_member(payload, "name").value_or(record.id);
    b.entities.push_back(undigested_entity("subagents", "subagent:" + record.id, label, std::move(payload), true, false,
                                           false, {body_id}));
  }
}

void capture_instructions(Builder& b) {
  if (auto path = global_instruction_path()) {
    if (auto text = read_instruction_file(*path)) {
      b.entities.push_back(undigested_entity("instructions", "instructions:global", "Global instructions",
                                             Json{{"scope", "global"}, {"content", *text}}, true, true, false, {}));
    }
  }
  for (const auto& group : b.groups()) {
    const std::string logical = b.group_logical_id(group);
    const std::string text = db::get_project_group_instructions(b.conn(), group.id);
    if (unicode::is_blank(text)) continue;
    b.entities.push_back(
        undigested_entity("instructions", "project-group:" + group.id, group.name,
                          Json{{"projectGroupLogicalId", logical}, {"projectGroupName", group.name}, {"content", text}},
                          false, true, true, {}));
  }
  const auto& projects = b.projects();
  const FolderLooks& looks = b.capability_scan().looks;
  for (size_t i = 0; i < projects.size(); ++i) {
    const auto& project = projects[i];
    if (!looks.instructions.at(i)) continue;
    auto text = read_instruction_file(std::filesystem::path(project.path) / std::string(kInstructionFileName));
    if (!text) continue;
    Json payload{{"scope", "project"}, {"content", *text}};
    b.add_scope(payload, project.path, "projectLogicalId");
    const std::string logical = payload["projectLogicalId"].get<std::string>();
    b.entities.push_back(undigested_entity("instructions", "instructions:project:" + logical, project.name,
                                           std::move(payload), true, true, true, {}));
  }
}

void capture_projects(Builder& b) {
  for (const auto& project : b.projects()) {
    const ProjectScope& scope = b.scope_of(project.path);
    if (scope.project_group_logical_id) continue;
    Json payload{{"logicalId", scope.project_logical_id}, {"name", project.name}, {"pinned", project.pinned}};
    b.entities.push_back(undigested_entity("projects", "project:" + scope.project_logical_id, project.name,
                                           std::move(payload), true, false, true, {}));
  }
  for (const auto& group : b.groups()) {
    const std::string logical = b.group_logical_id(group);
    Json roots = Json::array();
    for (const auto& r : group.roots) roots.push_back(Json{{"name", r.name}, {"position", r.position}});
    Json payload{{"logicalId", logical}, {"name", group.name}, {"pinned", group.pinned}, {"roots", std::move(roots)}};
    b.entities.push_back(undigested_entity("projects", "project-group:" + group.id, group.name, std::move(payload),
                                           true, false, true, {}));
  }
}

// A memory whose entries were all taken out reads as no memory, as a blank text does; captured,
// it would be a version that a removal (a restore's, another device's) asks about.
bool memory_is_empty(const db::ProjectMemoryRecord& m) {
  return unicode::is_blank(m.content) && (!m.entries || m.entries->empty());
}

void capture_memory(Builder& b) {
  const db::ProjectMemoryTable table(b.conn());
  auto& paths = b.ids.groups().paths();
  for (const auto& project : b.projects()) {
    const std::string* text = table.stored_text(project.path, paths);
    if (!text) continue;
    const ProjectScope& scope = b.scope_of(project.path);
    const std::string entity_id = "memory:" + scope.project_logical_id;
    if (auto kept = kept_memories().find(project.path, *text, scope)) {
      PortableEntity e = undigested_entity("memory", entity_id, project.name, kept->payload, false, true, true, {});
      e.digest = kept->digest;
      b.made_memories.emplace(project.path, std::move(kept));
      b.entities.push_back(std::move(e));
      continue;
    }
    const auto memory = table.get(project.path, paths);
    if (memory_is_empty(memory)) continue;
    Json payload{{"memory", memory.to_json()}};
    b.add_scope(payload, project.path, "projectLogicalId");
    b.memories_to_keep.emplace_back(project.path, *text, b.entities.size());
    b.entities.push_back(
        undigested_entity("memory", entity_id, project.name, std::move(payload), false, true, true, {}));
  }
  for (const auto& group : b.groups()) {
    const auto memory = db::get_project_group_memory(b.conn(), group.id);
    if (memory_is_empty(memory)) continue;
    const std::string logical = b.group_logical_id(group);
    Json payload{{"projectGroupLogicalId", logical}, {"projectGroupName", group.name}, {"memory", memory.to_json()}};
    b.entities.push_back(
        undigested_entity("memory", "memory:" + logical, group.name, std::move(payload), false, true, true, {}));
  }
}

void capture_plugins(Builder& b, const std::map<std::string, Json>& intents) {
  std::set<std::string> captured;
  for (const Json& summary : installed_plugin_summaries(b.state)) {
    if (json::bool_member(summary, "bundled").value_or(false)) continue;
    const auto id = json::string_member(summary, "id");
    if (!id) continue;
    Json payload = Json::object();
    for (auto k : portable_plugin_keys()) {
      if (auto it = summary.find(std::string(k)); it != summary.end()) payload[std::string(k)] = *it;
    }
    const std::string label = json::string_member(summary, "name").value_or(*id);
    b.entities.push_back(
        undigested_entity("plugins", "plugin:" + *id, label, std::move(payload), true, false, false, {}));
    captured.insert(*id);
  }
  for (const auto& [id, intent] : intents) {
    if (captured.contains(id)) continue;
    const std::string label = json::string_member(intent, "name").value_or(id);
    b.entities.push_back(undigested_entity("plugins", "plugin:" + id, label, portable_plugin_payload(id, intent), true,
                                           false, false, {}));
  }
}

void capture_automation(Builder& b) {
  for (const auto& task : scheduled::list_tasks(b.conn())) {
    Json payload = task.to_json();
    remove_keys(payload, {"createdAt", "updatedAt", "lastRunAt", "nextRunAt", "workspacePath", "enabled"});
    if (task.workspace_path) b.add_scope(payload, *task.workspace_path, "workspaceProjectLogicalId");
    b.entities.push_back(undigested_entity("automation", "automation:" + task.id, task.title, std::move(payload), true,
                                           true, task.workspace_path.has_value(), {}));
  }
}

void capture_into(Builder& b, const CategorySelection& selection, bool include_secrets,
                  const std::map<std::string, Json>& plugin_intents) {
  const bool mcp = selected(selection, "mcp");
  const bool skills = selected(selection, "skills");
  if (mcp || skills || selected(selection, "instructions")) b.start_capability_scan(mcp, skills);
  if (selected(selection, "application")) capture_application(b);
  if (selected(selection, "providers")) capture_providers(b, include_secrets);
  if (selected(selection, "projects")) capture_projects(b);
  if (selected(selection, "plugins")) capture_plugins(b, plugin_intents);
  if (selected(selection, "automation")) capture_automation(b);
  if (selection.is_selected("memory")) capture_memory(b);
  if (selected(selection, "subagents")) capture_subagents(b);
  if (mcp) capture_mcp(b, selection, include_secrets);
  if (skills) capture_skills(b);
  if (selected(selection, "instructions")) capture_instructions(b);
}

}  // namespace

const std::vector<std::string_view>& synced_application_keys() {
  static const std::vector<std::string_view> keys = {
      "theme",
      "speech",
      "language",
      "fontScale",
      "fontFamily",
      "enterToSend",
      "defaultMode",
      "keybindings",
      "defaultModelId",
      "linkOpenTarget",
      "imageGeneration",
      "imageGenerationModels",
      "defaultProviderId",
      "thinkingDisplayMode",
      "largePasteThreshold",
      "contextUsageDisplay",
      "chatContentMaxWidth",
      "infiniteProviderRetry",
      "promptEnhancementModelId",
      "promptEnhancementProviderId",
      "promptEnhancementUserTemplate",
      "promptEnhancementThinkingLevel",
      "promptEnhancementCustomTemplate",
  };
  return keys;
}

const std::vector<std::string_view>& portable_plugin_keys() {
  static const std::vector<std::string_view> keys = {"id",     "name",        "version", "source",
                                                     "description", "author", "marketplace", "autoUpdate"};
  return keys;
}

std::vector<Json> installed_plugin_summaries(AppState& state) {
  std::vector<Json> out;
  if (!state.plugins) return out;
  for (const auto& entry : state.plugins->entries()) out.push_back(plugins::to_json(entry));
  return out;
}

Json portable_plugin_payload(std::string_view plugin_id, const Json& intent) {
  Json payload = Json::object();
  if (intent.is_object()) {
    for (auto k : portable_plugin_keys()) {
      if (auto it = intent.find(std::string(k)); it != intent.end()) payload[std::string(k)] = *it;
    }
  }
  if (!payload.contains("id")) payload["id"] = std::string(plugin_id);
  return payload;
}

LocalSnapshot capture(AppState& state, const VaultKey& key, const CategorySelection& selection, bool include_secrets,
                      const std::map<std::string, Json>& plugin_intents, const ProjectIdentityOverrides& overrides) {
  LocalSnapshot snapshot;
  snapshot.manifest.revision_id = uuid::new_v4();
  snapshot.manifest.created_at = sync_now_text();
  Builder b{state, key, overrides, {}, {}, IdentityCache(state.db->conn()), {}};
  // One transaction around the capture's many small reads, so they share one database lock
  // instead of taking it for each statement. Identities stored before an error are kept, as
  // they are without it.
  db::Transaction tx(state.db->conn());
  b.ids.defer_writes();
  try {
    capture_into(b, selection, include_secrets, plugin_intents);
  } catch (...) {
    try {
      b.ids.write_new();
      tx.commit();
    } catch (...) {
    }
    throw;
  }
  b.ids.write_new();
  tx.commit();
  // Digests last, all at once: nothing above reads them.
  digest_entities(b.entities);
  for (auto& [folder, text, index] : b.memories_to_keep) {
    const PortableEntity& e = b.entities[index];
    b.made_memories.insert_or_assign(folder, std::make_shared<const KeptMemory>(
                                                 KeptMemory{std::move(text), b.scope_of(folder), e.payload, e.digest}));
  }
  auto replaced = kept_memories().replace(std::move(b.made_memories));
  std::stable_sort(b.entities.begin(), b.entities.end(), [](const PortableEntity& x, const PortableEntity& y) {
    return std::tie(x.domain, x.entity_id) < std::tie(y.domain, y.entity_id);
  });
  snapshot.manifest.entities = std::move(b.entities);
  for (const auto& [id, _] : b.resources) snapshot.manifest.resource_ids.push_back(id);
  snapshot.resources = std::move(b.resources);
  return snapshot;
}

LocalSnapshot capture_with(AppState& state, const StoredConfig& config, const VaultKey& key) {
  return capture(state, key, selection(config), config.include_secrets, config.plugin_intents,
                 identity_overrides(config));
}

}  // namespace kivo::sync
