/*
 * Mirrors the model providers that plugins declare in their manifests into the providers table. A
 * manifest is found through the PluginManager, reduced to DeclaredPluginProvider records, and then
 * written by sync_plugin_providers in one transaction that can also delete rows no longer
 * declared. Secret keys live outside the database, so their refs are gathered during the
 * transaction and removed after the commit. Removals by reconciliation depend on the registry
 * being undamaged, since a damaged one cannot show that a plugin is gone.
 */
#include "plugins/providers.hpp"

#include <algorithm>

#include "plugins/validation.hpp"
#include "providers/catalog.hpp"
#include "providers/config.hpp"
#include "providers/credentials.hpp"
#include "providers/repository.hpp"
#include "providers/validation.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPluginProvidersLog = "kivo_desktop_host_core::plugins::providers";

std::optional<std::string> nonblank_trimmed(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  const auto t = unicode::trim_whitespace(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Returns 0 for anything but an unsigned whole number that fits: a missing key, -1, 8192.0 and
// 4294967296 all give 0.
uint32_t whole_u32(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return 0;
  const uint64_t v = it->get<uint64_t>();
  return v <= 4294967295ull ? static_cast<uint32_t>(v) : 0;
}

// Drops the secrets_meta rows of a provider inside the caller's transaction; the key files go
// after the commit.
void forget_rows(db::Connection& conn, std::string_view id, std::vector<std::string>& refs) {
  // Both possible refs are deleted and queued without looking up which one the provider used, so
  // refs may name keys that do not exist.
  for (const auto& ref : {providers::api_key_ref(id), providers::oauth_ref(id)}) {
    auto st = conn.cached("DELETE FROM secrets_meta WHERE secret_ref = ?1");
    st->bind(1, ref);
    st->exec();
    refs.push_back(ref);
  }
  auto st = conn.cached("DELETE FROM providers WHERE id = ?1");
  st->bind(1, id);
  st->exec();
}

// Tries every ref even after a failure and then throws the first Error, so one failing key does
// not keep the others from being removed.
void remove_keys(const SecretStore& secrets, const std::vector<std::string>& refs) {
  std::optional<Error> first;
  for (const auto& ref : refs) {
    try {
      secrets.remove(ref);
    } catch (const Error& e) {
      if (!first) first = e;
    }
  }
  if (first) throw *first;
}

}  // namespace

// Gives no value when the id is not registered, its folder is missing, or the manifest there
// carries another id. An Error from read_manifest passes through to the caller. Absolute asset
// paths are allowed only for the "dev" and "builtin" sources.
std::optional<PluginManifest> PluginManager::manifest_for(std::string_view id) const {
  const PluginSummary* entry = nullptr;
  for (const auto& p : plugins_)
    if (p.id == id) {
      entry = &p;
      break;
    }
  if (!entry) return std::nullopt;
  const fs::path folder = entry->path ? fs::path(*entry->path) : installed_dir(id);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  const bool chosen_folder = entry->source == "dev" || entry->source == "builtin";
  PluginManifest m = read_manifest(folder, {.allow_absolute_assets = chosen_folder});
  if (m.id != id) return std::nullopt;
  return m;
}

std::vector<std::string> declared_thinking_levels(const Json& model) {
  std::vector<std::string> raw;
  auto it = model.find("thinkingLevels");
  if (it != model.end() && it->is_array())
    for (const auto& l : *it)
      if (l.is_string()) raw.push_back(l.get<std::string>());
  return providers::normalize_thinking_levels(raw);
}

// Lenient reader: an entry without a usable id is skipped, and an unknown apiStyle or authKind
// leaves the record's default in place.
std::vector<DeclaredPluginProvider> declared_providers(const PluginManifest& manifest) {
  std::vector<DeclaredPluginProvider> out;
  if (!manifest.contributes || !manifest.contributes->is_object()) return out;
  auto list = manifest.contributes->find("providers");
  if (list == manifest.contributes->end() || !list->is_array()) return out;
  size_t seen = 0;
  for (const auto& e : *list) {
    // Counts raw entries, skipped ones included: if the first two of nine are malformed, at most
    // six providers result and the ninth is not read. The limit of 64 models below counts the same
    // way.
    if (seen++ >= 8) break;
    if (!e.is_object()) continue;
    auto id = nonblank_trimmed(e, "id");
    if (!id) continue;
    DeclaredPluginProvider d;
    d.id = *id;
    // The fallback is the untrimmed id, so " a " without a name gives id "a" and name " a ".
    d.name = nonblank_trimmed(e, "name").value_or(e["id"].get<std::string>());
    d.vendor_key = nonblank_trimmed(e, "vendorKey").value_or("custom");
    if (auto s = nonblank_trimmed(e, "apiStyle"); s && is_known_api_style(*s)) d.api_style = *s;
    if (auto s = nonblank_trimmed(e, "authKind"); s && is_known_auth_kind(*s)) d.auth_kind = *s;
    d.base_url = nonblank_trimmed(e, "baseUrl");
    if (auto models = e.find("models"); models != e.end() && models->is_array()) {
      size_t n = 0;
      for (const auto& md : *models) {
        if (n++ >= 64) break;
        if (!md.is_object()) continue;
        auto mid = nonblank_trimmed(md, "id");
        if (!mid) continue;
        providers::ModelBinding b;
        b.id = *mid;
        b.alias = nonblank_trimmed(md, "name");
        b.context_window = whole_u32(md, "contextWindow");
        b.max_tokens = whole_u32(md, "maxTokens");
        b.thinking_levels = declared_thinking_levels(md);
        // Compared with the normalised levels, so it must run after they are set; a default
        // outside that list is ignored.
        if (auto def = nonblank_trimmed(md, "defaultThinkingLevel");
            def && std::ranges::find(b.thinking_levels, *def) != b.thinking_levels.end())
          b.default_thinking_level = *def;
        if (auto it = md.find("supportsImages"); it != md.end() && it->is_boolean()) b.supports_images = it->get<bool>();
        d.models.push_back(std::move(b));
      }
    }
    out.push_back(std::move(d));
  }
  return out;
}

// No value means that no manifest was found, which callers must keep apart from an empty list:
// syncing an empty list with removals allowed deletes all provider rows the plugin owns.
std::optional<std::vector<DeclaredPluginProvider>> declared_providers_for(const PluginManager& manager,
                                                                          std::string_view plugin_id) {
  auto m = manager.manifest_for(plugin_id);
  if (!m) return std::nullopt;
  return declared_providers(*m);
}

// Any style not named here, an unknown one included, maps to "openai_compatible".
std::string_view protocol_for_api_style(std::string_view s) {
  if (s == "responses" || s == "openai_codex_responses") return "openai";
  if (s == "kivo_messages") return "custom_http";
  if (s == "anthropic_messages") return "anthropic";
  if (s == "google_generative_ai") return "google";
  return "openai_compatible";
}

// Makes the plugin's rows match the declarations and returns how many were written, not counting
// removals. An Error thrown before the commit also skips remove_keys, so no key is deleted for a
// sync that did not go through.
size_t sync_plugin_providers(db::Connection& conn, const SecretStore& secrets, std::string_view plugin_id,
                             const std::vector<DeclaredPluginProvider>& declarations, bool enabled,
                             bool allow_removals) {
  const int64_t now = time::now_ms();
  std::vector<std::string> drop_keys;
  std::vector<std::string> ids;
  size_t count = 0;
  {
    db::Transaction tx(conn);
    for (const auto& d : declarations) {
      const std::string id = fmt::format("plugin:{}:{}", plugin_id, d.id);
      ids.push_back(id);
      // A row may be overwritten only if this plugin owns it. A row with another owner, or with
      // none, stops the whole sync, not just this declaration.
      if (auto owner = providers::provider_owner_plugin(conn, id)) {
        if (*owner != plugin_id)
          throw Error(fmt::format("PLUGIN_INVALID: provider {} is owned by plugin {}, not {}", id, *owner, plugin_id));
      } else if (providers::provider_exists(conn, id)) {
        throw Error(fmt::format("PLUGIN_INVALID: provider {} already exists and is not owned by {}", id, plugin_id));
      }
      const auto prev = providers::stored_provider_state(conn, id);
      const auto bindings = providers::normalize_model_bindings(d.models);
      providers::PluginProviderRow row;
      row.id = id;
      row.owner_plugin_id = std::string(plugin_id);
      row.name = d.name;
      row.vendor_key = d.vendor_key;
      row.protocol = std::string(protocol_for_api_style(d.api_style));
      row.enabled = enabled;
      row.base_url = d.base_url;
      row.auth_kind = d.auth_kind;
      row.api_style = d.api_style;
      row.default_model_id = bindings.empty() ? std::nullopt : std::optional<std::string>(bindings.front().id);
      // Starts from the stored config, or "{}" for a new row, and puts the current bindings into
      // it.
      row.config_json = providers::config_with_model_bindings(prev ? prev->config_json : "{}", bindings);
      if (d.auth_kind == "none") {
        if (prev && prev->secret_ref) {
          if (!allow_removals) {
            // Without permission to remove, the row keeps pointing at its stored secret even
            // though the declared kind is "none".
            row.secret_ref = prev->secret_ref;
          } else {
            const std::string ref = providers::api_key_ref(id);
            auto st = conn.cached("DELETE FROM secrets_meta WHERE secret_ref = ?1");
            st->bind(1, ref);
            st->exec();
            drop_keys.push_back(ref);
          }
        }
      } else if (prev) {
        row.secret_ref = prev->secret_ref;
      }
      if (!providers::upsert_plugin_provider(conn, row, now))
        throw Error(fmt::format("PLUGIN_INVALID: provider {} already exists and is not owned by {}", id, plugin_id));
      ++count;
    }
    if (allow_removals) {
      // ids is complete by now, so an owned row missing from it is no longer declared. It must
      // hold the full ids, such as "plugin:p:a", because the stored ids have that form.
      for (const auto& owned : providers::owned_provider_ids(conn, plugin_id))
        if (std::ranges::find(ids, owned) == ids.end()) forget_rows(conn, owned, drop_keys);
    }
    tx.commit();
  }
  // Follows the commit because a removed key cannot be rolled back; a failure here throws although
  // the rows are already changed.
  remove_keys(secrets, drop_keys);
  return count;
}

// Syncs one plugin and returns 0, changing nothing, when it has no manifest. Errors reach the
// caller here, whereas reconcile_all logs those of each plugin and goes on.
size_t reconcile_plugin(db::Connection& conn, const SecretStore& secrets, const PluginManager& manager,
                        std::string_view plugin_id, bool enabled) {
  auto declared = declared_providers_for(manager, plugin_id);
  if (!declared) return 0;
  return sync_plugin_providers(conn, secrets, plugin_id, *declared, enabled, !manager.registry_damaged());
}

// Needs no manifest, as it works from the stored owner alone, so it also serves plugins that are
// no longer registered. Returns the number of providers dropped, not of keys.
size_t remove_plugin_providers(db::Connection& conn, const SecretStore& secrets, std::string_view plugin_id) {
  std::vector<std::string> drop_keys;
  size_t n = 0;
  {
    db::Transaction tx(conn);
    for (const auto& id : providers::owned_provider_ids(conn, plugin_id)) {
      forget_rows(conn, id, drop_keys);
      ++n;
    }
    tx.commit();
  }
  remove_keys(secrets, drop_keys);
  return n;
}

// Switches the rows in place without reading the manifest or touching keys. updated_at moves even
// for rows already in the wanted state.
size_t set_plugin_providers_enabled(db::Connection& conn, std::string_view plugin_id, bool enabled) {
  auto st = conn.cached("UPDATE providers SET enabled = ?2, updated_at = ?3 WHERE owner_plugin_id = ?1");
  st->bind(1, plugin_id);
  st->bind(2, static_cast<int64_t>(enabled ? 1 : 0));
  st->bind(3, time::now_ms());
  return static_cast<size_t>(st->exec());
}

// Syncs each registered plugin, then clears rows whose owner is not registered. The total adds
// rows written and providers removed in that last step, but not rows dropped inside a sync.
size_t reconcile_all(db::Connection& conn, const SecretStore& secrets, const PluginManager& manager) {
  size_t total = 0;
  const bool removals = !manager.registry_damaged();
  std::vector<std::string> registered;
  for (const auto& p : manager.entries()) registered.push_back(p.id);
  for (const auto& p : manager.entries()) {
    std::optional<std::vector<DeclaredPluginProvider>> declared;
    try {
      declared = declared_providers_for(manager, p.id);
    } catch (const Error& e) {
      // Moving on without a sync matters: treating an unreadable manifest as an empty list would
      // delete the plugin's providers and their keys.
      log::warn(kPluginProvidersLog, "plugin manifest unreadable; providers left as they are",
                {{"plugin", p.id}, {"error", e.chain_text()}});
      continue;
    }
    if (!declared) continue;
    try {
      total += sync_plugin_providers(conn, secrets, p.id, *declared, p.enabled, removals);
    } catch (const Error& e) {
      log::warn(kPluginProvidersLog, "plugin provider sync failed", {{"plugin", p.id}, {"error", e.chain_text()}});
    }
  }
  // With a damaged registry, an owner absent from entries() may still be installed, so the
  // clean-up is skipped.
  if (!removals) return total;
  std::vector<std::string> owners;
  {
    // Owners are collected first and the statement's scope ends before the loop below deletes from
    // the same table.
    auto st = conn.cached("SELECT DISTINCT owner_plugin_id FROM providers WHERE owner_plugin_id IS NOT NULL");
    while (st->step()) owners.push_back(st->get_text(0));
  }
  for (const auto& owner : owners) {
    if (std::ranges::find(registered, owner) != registered.end()) continue;
    log::warn(kPluginProvidersLog, "removing provider rows of an unregistered plugin", {{"plugin", owner}});
    total += remove_plugin_providers(conn, secrets, owner);
  }
  return total;
}

}  // namespace kivo::plugins
