/*
 * Turns the one stored sync record into a StoredConfig and back, builds a new record from user
 * input, and derives from it what a run needs. Reading goes from load_config to config_from_json,
 * where Decoder checks types and refuse throws; save_config writes the result of config_to_json,
 * so both conversions must agree on keys and types. config_from_input lays the input over the
 * existing record and leaves storing to the caller. mark_error and clear_error edit the failure
 * fields that the automatic schedule reads as its gates.
 */
#include "sync/settings.hpp"

#include <fmt/format.h>

#include "db/kv.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

// "credentials" is missing here because it follows include_secrets alone. config_from_input takes
// category flags only for these names, so a name absent from this list cannot be set through the
// input.
constexpr std::string_view kDomainCategories[] = {"application", "automation", "instructions", "mcp",      "memory",
                                                  "plugins",     "projects",   "providers",    "skills",   "subagents"};

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The decoder's refusals, worded as the record readers word theirs.
[[noreturn]] void refuse(std::string text) { throw Error("decode config sync settings", {std::move(text)}); }

std::string expected_type(const Json& v, std::string_view what) {
  return fmt::format("invalid type: {}, expected {}", json::unexpected_text(v), what);
}

// Keeps a reference to the value and hands out pointers into it, so the JSON must outlive the
// decoder and whatever get() or object() returned.
class Decoder {
 public:
  explicit Decoder(const Json& value) : value_(value) {
    if (!value.is_object()) refuse(expected_type(value, "struct StoredConfig"));
  }

  // With required set the result is never a null pointer, which is why callers dereference it
  // unchecked. A key holding JSON null still counts as present: optional_text reads it as none,
  // while text, flag and object refuse it.
  const Json* get(std::string_view key, bool required) const {
    const auto it = value_.find(std::string(key));
    if (it == value_.end()) {
      if (required) refuse(fmt::format("missing field `{}`", key));
      return nullptr;
    }
    return &*it;
  }

  std::string text(std::string_view key) const {
    const Json* v = get(key, true);
    if (!v->is_string()) refuse(expected_type(*v, "a string"));
    return v->get<std::string>();
  }
  std::optional<std::string> optional_text(std::string_view key) const {
    const Json* v = get(key, false);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_string()) refuse(expected_type(*v, "a string"));
    return v->get<std::string>();
  }
  bool flag(std::string_view key) const {
    const Json* v = get(key, true);
    if (!v->is_boolean()) refuse(expected_type(*v, "a boolean"));
    return v->get<bool>();
  }
  // The max check keeps the caller's narrowing cast lossless: 70000 for a 16-bit field is refused
  // instead of wrapping to 4464.
  uint64_t unsigned_number(const Json& v, uint64_t max, std::string_view type) const {
    const auto n = json::as_u64(v);
    if (!n) {
      if (v.is_number_integer()) refuse(fmt::format("invalid value: {}, expected {}", json::unexpected_text(v), type));
      refuse(expected_type(v, type));
    }
    if (*n > max) refuse(fmt::format("invalid value: {}, expected {}", json::unexpected_text(v), type));
    return *n;
  }
  const Json* object(std::string_view key, bool required) const {
    const Json* v = get(key, required);
    if (!v) return nullptr;
    if (!v->is_object()) refuse(expected_type(*v, "a map"));
    return v;
  }

 private:
  const Json& value_;
};

std::map<std::string, std::string> text_map(const Json* v) {
  std::map<std::string, std::string> out;
  if (!v) return out;
  for (const auto& [k, item] : v->items()) {
    if (!item.is_string()) refuse(expected_type(item, "a string"));
    out[k] = item.get<std::string>();
  }
  return out;
}

std::string settings_trimmed(std::string_view s) { return std::string(unicode::trim_whitespace(s)); }

// The member when it is a JSON string, else the fallback; then trimmed.
std::string input_text(const Json& input, std::string_view key, const std::optional<std::string>& fallback,
                       std::string_view default_value) {
  // A string that is present wins even when blank, so sending "" for the username clears it. A
  // missing or non-string member falls back to the stored text, and to the default only when there
  // is no record.
  if (auto s = json::string_member(input, key)) return settings_trimmed(*s);
  return settings_trimmed(fallback ? *fallback : std::string(default_value));
}

}  // namespace

Json config_to_json(const StoredConfig& c) {
  // Starting from an object stores an empty map as {}; config_from_json would refuse a null here.
  Json categories = Json::object();
  for (const auto& [k, v] : c.categories) categories[k] = v;
  Json groups = Json::object();
  for (const auto& [k, v] : c.project_group_mappings) groups[k] = v;
  Json intents = Json::object();
  for (const auto& [k, v] : c.plugin_intents) intents[k] = v;
  Json out = Json::object();
  out["format"] = c.format;
  out["version"] = c.version;
  out["endpoint"] = c.endpoint;
  out["username"] = c.username;
  out["directory"] = c.directory;
  out["deviceLabel"] = c.device_label;
  out["remoteMode"] = std::string(remote_mode_name(c.remote_mode));
  out["deviceId"] = c.device_id;
  out["missingObjectStatus"] = c.missing_object_status ? Json(*c.missing_object_status) : Json(nullptr);
  out["categories"] = std::move(categories);
  out["includeSecrets"] = c.include_secrets;
  out["includeMemory"] = c.include_memory;
  out["automaticSync"] = c.automatic_sync;
  out["enabled"] = c.enabled;
  out["paused"] = c.paused;
  out["vaultId"] = c.vault_id;
  out["vaultHeader"] = vault_header_value(c.vault_header);
  out["lastRunAt"] = optional_text(c.last_run_at);
  out["lastSuccessAt"] = optional_text(c.last_success_at);
  out["lastRevisionId"] = optional_text(c.last_revision_id);
  out["lastError"] = optional_text(c.last_error);
  out["lastErrorCode"] = optional_text(c.last_error_code);
  out["lastLocalDigest"] = optional_text(c.last_local_digest);
  out["localChangeSeenAt"] = optional_text(c.local_change_seen_at);
  out["retryCount"] = c.retry_count;
  out["nextRetryAt"] = optional_text(c.next_retry_at);
  out["projectMappings"] = c.project_mappings;
  out["projectGroupMappings"] = std::move(groups);
  out["dismissed"] = c.dismissed;
  out["pluginIntents"] = std::move(intents);
  out["recoveryPoints"] = c.recovery_points;
  return out;
}

// Keys it does not know are ignored, and since saving writes only the fields of the struct, they
// disappear with the next save. A new field therefore needs a line here and in config_to_json;
// reading it as optional keeps existing records loadable.
StoredConfig config_from_json(const Json& value) {
  Decoder d(value);
  StoredConfig c;
  c.format = d.text("format");
  c.version = static_cast<uint32_t>(d.unsigned_number(*d.get("version", true), UINT32_MAX, "u32"));
  c.endpoint = d.text("endpoint");
  c.username = d.text("username");
  c.directory = d.text("directory");
  c.device_label = d.text("deviceLabel");
  // An absent mode leaves the struct's default, strict; a null or unknown one is refused.
  if (const Json* m = d.get("remoteMode", false)) {
    if (!m->is_string()) refuse(expected_type(*m, "enum RemoteMode"));
    auto mode = remote_mode_from_name(m->get<std::string>());
    if (!mode) refuse(fmt::format("unknown variant `{}`, expected `strict` or `appendOnly`", m->get<std::string>()));
    c.remote_mode = *mode;
  }
  // A record without this key gets a different id on each read until one is saved.
  c.device_id = d.get("deviceId", false) ? d.text("deviceId") : new_device_id();
  // Null means none here, matching what config_to_json writes for an empty optional.
  if (const Json* s = d.get("missingObjectStatus", false); s && !s->is_null()) {
    c.missing_object_status = static_cast<uint16_t>(d.unsigned_number(*s, UINT16_MAX, "u16"));
  }
  for (const auto& [k, v] : d.object("categories", true)->items()) {
    if (!v.is_boolean()) refuse(expected_type(v, "a boolean"));
    c.categories[k] = v.get<bool>();
  }
  c.include_secrets = d.flag("includeSecrets");
  c.include_memory = d.flag("includeMemory");
  c.automatic_sync = d.flag("automaticSync");
  c.enabled = d.flag("enabled");
  c.paused = d.flag("paused");
  c.vault_id = d.text("vaultId");
  // The header has its own decoder; its error text becomes the cause of the same decode error as
  // the other fields.
  auto header = vault_header_from_value(*d.get("vaultHeader", true));
  if (!header) refuse(header.error());
  c.vault_header = std::move(*header);
  c.last_run_at = d.optional_text("lastRunAt");
  c.last_success_at = d.optional_text("lastSuccessAt");
  c.last_revision_id = d.optional_text("lastRevisionId");
  c.last_error = d.optional_text("lastError");
  c.last_error_code = d.optional_text("lastErrorCode");
  c.last_local_digest = d.optional_text("lastLocalDigest");
  c.local_change_seen_at = d.optional_text("localChangeSeenAt");
  if (const Json* r = d.get("retryCount", false)) {
    c.retry_count = static_cast<uint32_t>(d.unsigned_number(*r, UINT32_MAX, "u32"));
  }
  c.next_retry_at = d.optional_text("nextRetryAt");
  c.project_mappings = text_map(d.object("projectMappings", false));
  if (const Json* g = d.object("projectGroupMappings", false)) {
    for (const auto& [k, list] : g->items()) {
      if (!list.is_array()) refuse(expected_type(list, "a sequence"));
      // Creating the entry before the loop keeps a group whose path list is empty.
      auto& paths = c.project_group_mappings[k];
      for (const auto& p : list) {
        if (!p.is_string()) refuse(expected_type(p, "a string"));
        paths.push_back(p.get<std::string>());
      }
    }
  }
  c.dismissed = text_map(d.object("dismissed", false));
  if (const Json* p = d.object("pluginIntents", false)) {
    // Intents are kept as raw JSON of whatever type; nothing checks their shape here.
    for (const auto& [k, v] : p->items()) c.plugin_intents[k] = v;
  }
  if (const Json* r = d.get("recoveryPoints", false)) {
    if (!r->is_array()) refuse(expected_type(*r, "a sequence"));
    for (const auto& name : *r) {
      if (!name.is_string()) refuse(expected_type(name, "a string"));
      c.recovery_points.push_back(name.get<std::string>());
    }
  }
  // Checked last, so a record of another version whose fields do not fit either throws the decode
  // error, not this one.
  if (c.format != kSettingsFormat || c.version != kSettingsVersion) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings");
  }
  return c;
}

// None means only that nothing is stored; a record that cannot be decoded throws, so callers can
// tell "not configured" from "unreadable".
std::optional<StoredConfig> load_config(db::Connection& conn) {
  auto stored = db::kv_get(conn, kSettingsNamespace, kSettingsKey);
  if (!stored) return std::nullopt;
  return config_from_json(*stored);
}

// Replaces the whole value. A copy loaded under an earlier hold of the state lock would overwrite
// what others saved since, so load, change and save belong in one hold.
void save_config(db::Connection& conn, const StoredConfig& config) {
  db::kv_set(conn, kSettingsNamespace, kSettingsKey, config_to_json(config));
}

// A bad mode in the input is the caller's mistake and gets its own code, whereas a bad mode in the
// stored record is a decode refusal.
RemoteMode parse_remote_mode(std::string_view text) {
  auto mode = remote_mode_from_name(text);
  if (!mode) throw Error("CONFIG_SYNC_INVALID: unsupported WebDAV sync mode");
  return *mode;
}

StoredConfig config_from_input(const std::optional<StoredConfig>& existing, const Json& given, VaultHeader header) {
  // Input that is not an object counts as empty: an existing record then keeps its choices, and
  // without one the endpoint check below throws.
  const Json input = given.is_object() ? given : Json::object();
  const StoredConfig* old = existing ? &*existing : nullptr;
  auto old_text = [&](std::string StoredConfig::*field) -> std::optional<std::string> {
    if (!old) return std::nullopt;
    return old->*field;
  };
  StoredConfig c;
  c.endpoint = input_text(input, "endpoint", old_text(&StoredConfig::endpoint), "");
  c.username = input_text(input, "username", old_text(&StoredConfig::username), "");
  c.directory = input_text(input, "directory", old_text(&StoredConfig::directory), "");
  c.device_label = input_text(input, "deviceLabel", old_text(&StoredConfig::device_label), kDefaultDeviceLabel);
  // Checked after trimming, so "  " counts as empty. The default label applies only without a
  // record; a blank stored label is not replaced by it and ends here.
  if (c.device_label.empty() || c.endpoint.empty()) {
    throw Error("CONFIG_SYNC_INVALID: endpoint and device label are required");
  }
  c.include_memory = json::bool_member(input, "includeMemory").value_or(old ? old->include_memory : false);
  c.include_secrets = json::bool_member(input, "includeSecrets").value_or(old ? old->include_secrets : false);
  if (auto mode = json::string_member(input, "remoteMode")) {
    c.remote_mode = parse_remote_mode(*mode);
  } else {
    c.remote_mode = old ? old->remote_mode : RemoteMode::strict;
  }
  // Stored flags are the base and the input changes only the names it gives, so a partial
  // categories object leaves the rest as they were.
  c.categories = old ? old->categories : default_categories();
  if (const Json* cats = json::member(input, "categories"); cats && cats->is_object()) {
    for (const auto& name : kDomainCategories) {
      if (auto flag = json::bool_member(*cats, name)) c.categories[std::string(name)] = *flag;
    }
  }
  // Set after the merge so that the two switches win: categories {"memory": true} with
  // include_memory false still ends as false.
  c.categories["memory"] = c.include_memory;
  c.categories["credentials"] = c.include_secrets;
  // The id survives reconfiguring, so the device keeps its identity; only a missing or empty one
  // is replaced.
  c.device_id = old && !old->device_id.empty() ? old->device_id : new_device_id();
  // A first configuration turns automatic sync on, unlike the struct's default of false.
  c.automatic_sync = json::bool_member(input, "automaticSync").value_or(old ? old->automatic_sync : true);
  c.paused = old ? old->paused : false;
  c.enabled = true;
  // Copied before the move in the next line, which may leave the header's own text empty.
  c.vault_id = header.vault_id;
  c.vault_header = std::move(header);
  // last_error and last_error_code are left out, so a blocking code no longer stops automatic sync
  // once this record is stored. A back-off in next_retry_at is carried over and still holds it.
  if (old) {
    c.missing_object_status = old->missing_object_status;
    c.last_run_at = old->last_run_at;
    c.last_success_at = old->last_success_at;
    c.last_revision_id = old->last_revision_id;
    c.last_local_digest = old->last_local_digest;
    c.local_change_seen_at = old->local_change_seen_at;
    c.retry_count = old->retry_count;
    c.next_retry_at = old->next_retry_at;
    c.project_mappings = old->project_mappings;
    c.project_group_mappings = old->project_group_mappings;
    c.dismissed = old->dismissed;
    c.plugin_intents = old->plugin_intents;
    c.recovery_points = old->recovery_points;
  }
  return c;
}

std::map<std::string, bool> default_categories() {
  std::map<std::string, bool> out;
  for (auto name : kDomainCategories) out[std::string(name)] = name != "memory";
  out["credentials"] = false;
  return out;
}

// Three layers, the later ones winning: the defaults fill in names the record lacks, the stored
// flags override them, and the switches settle credentials and memory. With stored {"skills":
// false} and include_secrets on, skills is off, credentials is on, memory follows its switch and
// the rest stay on.
CategorySelection selection(const StoredConfig& config) {
  CategorySelection s{default_categories()};
  for (const auto& [k, v] : config.categories) s.categories[k] = v;
  s.categories["credentials"] = config.include_secrets;
  s.categories["memory"] = config.include_memory;
  return s;
}

// Inverts the stored maps from id to path into lookups from path to id. If "a" and "b" both map to
// "/x", the result holds "/x" with "b".
ProjectIdentityOverrides identity_overrides(const StoredConfig& config) {
  ProjectIdentityOverrides out;
  // Maps iterate in ascending id order, so the id that sorts last wins a shared path.
  for (const auto& [id, path] : config.project_mappings) out.projects[path] = id;
  // A group can contribute several paths; a path listed by two groups goes to the id that sorts
  // last, as above.
  for (const auto& [id, paths] : config.project_group_mappings) {
    for (const auto& path : paths) out.groups[path] = id;
  }
  return out;
}

RemoteVault remote_vault(const StoredConfig& config) {
  RemoteVault vault{config.vault_id, config.remote_mode};
  vault.device_id = config.device_id;
  vault.last_revision_id = config.last_revision_id;
  return vault;
}

std::string new_device_id() { return uuid::new_v4(); }

// Only builds the path and creates nothing. Pass a bare name: with operator/, an absolute one
// would replace the directory part.
std::filesystem::path local_path(const std::filesystem::path& data_dir, std::string_view file_name) {
  return data_dir / kLocalDirName / std::string(file_name);
}

// The first match wins, so prefixes come before the text searches: "CONFIG_SYNC_CONFLICT: 403
// Forbidden" is CONFLICT, not AUTH_REQUIRED. Matching is case-sensitive, and a code counts only at
// the very start of the message. The schedule's blocking_code compares with these same strings, so
// a renamed code must change there too.
std::string error_code_for(std::string_view m) {
  auto starts = [&](std::string_view p) { return m.starts_with(p); };
  auto has = [&](std::string_view p) { return m.find(p) != std::string_view::npos; };
  if (starts("CONFIG_SYNC_UNSUPPORTED") || starts("CONFIG_SYNC_REDIRECT")) return "UNSUPPORTED_SERVER";
  if (starts("CONFIG_SYNC_CONFLICT")) return "CONFLICT";
  if (starts("CONFIG_SYNC_AUTH") || starts("CONFIG_SYNC_PERMISSION") || starts("CONFIG_SYNC_CRYPTO")) {
    return "AUTH_REQUIRED";
  }
  if (has("401 Unauthorized") || has("403 Forbidden") || has("authentication")) return "AUTH_REQUIRED";
  if (remote_error_is_offline(Error(std::string(m)))) return "OFFLINE";
  if (starts("CONFIG_SYNC_LOCKED")) return "LOCKED";
  return "ERROR";
}

// The code comes from the full message, before the text is cut for storage. retry_count and
// next_retry_at are not touched; setting a back-off is up to the caller.
void mark_error(StoredConfig& config, std::string_view message) {
  config.last_error_code = error_code_for(message);
  config.last_error = std::string(unicode::prefix_chars(message, kLastErrorChars));
}

// Lifts both error gates of automatic_sync_allowed, the blocking code and the back-off. The run
// times and the digest stay as they are.
void clear_error(StoredConfig& config) {
  config.last_error.reset();
  config.last_error_code.reset();
  config.next_retry_at.reset();
  config.retry_count = 0;
}

std::string sync_now_text() { return rfc3339_utc_now(); }

}  // namespace kivo::sync
