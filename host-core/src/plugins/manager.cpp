/*
 * Holds the list of plugin entries in memory and mirrors it in registry.json. Construction loads
 * the registry, refreshes parts of the entries from their manifests, merges in the built-in
 * plugins and then saves; the load comes first because the later steps work on the loaded list.
 * Edits by id go through `change`, and whole entries through `upsert_summary`: both alter memory
 * first and save afterwards, so a save that throws leaves the new state in memory. A registry that
 * could be neither read nor moved aside blocks saving for the life of the object.
 */
#include "plugins/manager.hpp"

#include <algorithm>

#include "platform/platform.hpp"
#include "plugins/paths.hpp"
#include "plugins/permissions.hpp"
#include "plugins/versions.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "kivo_desktop_host_core::plugins::manager";

// POSIX paths are plain bytes, while registry text and log fields must be valid UTF-8. For a path
// that is not, the text can differ from the real path.
std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.string()); }

}  // namespace

int compare_plugin_versions(std::string_view a, std::string_view b) {
  const auto c = plugin_version_order(a, b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

PluginSummary summary_from_manifest(const PluginManifest& m) {
  PluginSummary s;
  s.id = m.id;
  s.name = m.name;
  s.version = m.version;
  s.description = m.description;
  s.author = m.author;
  s.ui = m.ui;
  s.fs = m.fs;
  s.i18n = m.i18n;
  s.permissions = m.permissions;
  // Computed from the manifest, not copied from a field; refresh_from_manifests runs the same
  // settings derivation again at each start.
  s.capabilities = derive_capabilities(m);
  s.settings = derive_settings(m);
  return s;
}

// Null or non-object settings give the default channel. The kind and the URL are read
// independently, so a custom URL is kept even while another kind is chosen.
MarketChannel market_channel_from_settings(const Json* settings) {
  MarketChannel c;
  if (!settings || !settings->is_object()) return c;
  if (auto s = json::string_member(*settings, "pluginMarketSource")) {
    const std::string_view kind = unicode::trim_whitespace(*s);
    // The match is exact after trimming: " github " becomes "github", while "GitHub" matches
    // nothing and leaves "official".
    if (kind == "github" || kind == "mirror" || kind == "custom") c.kind = std::string(kind);
  }
  if (auto u = json::string_member(*settings, "pluginMarketCustomUrl")) {
    const std::string_view url = unicode::trim_whitespace(*u);
    if (!url.empty()) c.custom_url = std::string(url);
  }
  return c;
}

PluginManager::PluginManager(fs::path data_dir, MarketChannel channel)
    : data_dir_(std::move(data_dir)), channel_(std::move(channel)) {
  for (const char* sub : {"installed", "disabled", "data", "logs", "cache/download", "cache/backup", "market"}) {
    // A failure ends the loop without an error, because construction must not fail; save() creates
    // the plugins folder again and reports what goes wrong.
    if (files::create_private_dirs(plugins_root() / sub)) break;
  }
  load_registry();
  refresh_from_manifests();
  // False when the built-in folder exists but cannot be listed. sync_builtin has then dropped the
  // built-in entries from memory, so this start returns without saving and the file keeps their
  // enabled flags and scopes.
  const bool listed = [&] {
    try {
      sync_builtin();
      return true;
    } catch (const Error&) {
      return false;
    }
  }();
  if (!listed) return;
  // Recomputed for the whole list, since a loaded entry can carry a flag from a start with a
  // different set of built-ins.
  for (auto& p : plugins_) p.bundled = builtin_ids_.contains(p.id);
  try {
    save();
  } catch (const Error& e) {
    log::warn(kLogTarget, "plugin registry could not be written", {{"error", e.chain_text()}});
  }
}

// Ends in one of three ways: no file leaves the list empty, a readable file fills it, and anything
// else marks the registry damaged and moves the file aside.
void PluginManager::load_registry() {
  const fs::path file = plugins_root() / "registry.json";
  std::optional<std::string> text;
  try {
    text = files::read_file_if_exists(file);
  } catch (const Error&) {
  }
  if (!text) {
    std::error_code ec;
    // `text` is empty both for a missing file and for one that failed to read. symlink_status does
    // not follow links, so a dangling link counts as present and is treated as damaged, not as a
    // first start.
    if (!fs::exists(fs::symlink_status(file, ec))) return;
  }
  // The initial text is what the warning shows when the file exists but could not be read at all;
  // a parse fault replaces it with the reader's own message.
  std::expected<std::vector<PluginSummary>, std::string> read = std::unexpected(std::string("unreadable"));
  if (text) read = read_registry(*text);
  if (read) {
    plugins_ = std::move(*read);
    return;
  }
  // Keep the bytes: the next save must not replace them with what this start could read.
  registry_damaged_ = true;
  // The time in the name keeps copies from different starts apart; a rename onto an existing file
  // would replace it.
  const fs::path aside = plugins_root() / fmt::format("registry.json.unreadable-{}", now_rfc3339());
  std::error_code ec;
  fs::rename(file, aside, ec);
  // The damaged file is still in place, so save() refuses from now on.
  if (ec) save_blocked_ = true;
  log::warn(kLogTarget, "plugin registry unreadable; kept aside and starting empty",
            {{"error", read.error()}, {"path", path_text(aside)}});
}

// Updates just the settings and i18n of entries that have a path; version, permissions and enabled
// state stay as stored. An entry whose manifest is missing, unreadable or refused by
// parse_manifest keeps its stored values.
void PluginManager::refresh_from_manifests() {
  for (auto& p : plugins_) {
    if (!p.path) continue;
    std::optional<std::string> text;
    try {
      text = files::read_file_if_exists(fs::path(*p.path) / "manifest.json");
    } catch (const Error&) {
    }
    if (!text) continue;
    auto m = parse_manifest(*text);
    if (!m) continue;
    p.settings = derive_settings(*m);
    p.i18n = m->i18n;
  }
}

// Reads the built-in folder into `builtins`, drops stored built-ins that are no longer there, then
// lets each built-in compete with an installed entry of the same id. Works in memory only; the
// constructor saves afterwards.
void PluginManager::sync_builtin() {
  std::vector<PluginSummary> builtins;
  const auto env = platform::env("KIVO_DESKTOP_BUILTIN_PLUGINS_DIR");
  // An unset, blank or non-UTF-8 variable means no built-in folder: `builtins` stays empty and the
  // stored built-in entries are removed below.
  const std::string dir = env && unicode::is_valid_utf8(*env) ? std::string(unicode::trim_whitespace(*env)) : "";
  std::error_code ec;
  if (!dir.empty() && fs::is_directory(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // Memory is brought to "no built-ins" before the throw, which tells the constructor not to
      // write this state to disk.
      builtin_ids_.clear();
      for (auto& p : plugins_) p.bundled = false;
      std::erase_if(plugins_, [](const PluginSummary& p) { return p.source == "builtin"; });
      throw Error("built-in plugin folder cannot be listed");
    }
    const std::string now = now_rfc3339();
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path folder = it->path();
      if (!path_exists(folder / "manifest.json")) continue;
      PluginManifest m;
      try {
        m = read_manifest(folder, {.allow_absolute_assets = true});
      } catch (const Error&) {
        // One refused folder does not stop the others; it is left out of `builtins` and so loses
        // its stored built-in entry below.
        continue;
      }
      const PluginSummary* existing = nullptr;
      for (const auto& p : plugins_)
        if (p.id == m.id) {
          existing = &p;
          break;
        }
      PluginSummary s = summary_from_manifest(m);
      // The stored choice wins over the manifest. enabledByDefault counts only for an id with no
      // entry yet, and without it the plugin starts enabled.
      s.enabled = existing ? existing->enabled : m.enabled_by_default.value_or(true);
      s.scope = existing ? existing->scope : capabilities::global_scope();
      s.source = "builtin";
      s.bundled = true;
      s.status = s.enabled ? "ready" : "disabled";
      s.path = path_text(folder);
      s.installed_at = existing && existing->installed_at ? existing->installed_at : std::optional<std::string>(now);
      s.updated_at = now;
      builtins.push_back(std::move(s));
    }
  }
  // Must be rebuilt before the erase below, which uses it to decide which built-in entries are
  // stale.
  builtin_ids_.clear();
  for (const auto& b : builtins) builtin_ids_.insert(b.id);
  std::erase_if(plugins_, [&](const PluginSummary& p) { return p.source == "builtin" && !builtin_ids_.contains(p.id); });
  for (auto& b : builtins) {
    std::optional<PluginSummary> chosen;
    for (const auto& p : plugins_)
      if (p.id == b.id && p.source != "builtin") {
        // An entry from another source stays when its version is at least the built-in's: 1.2.0
        // beside a built-in 1.2.0 compares as 0 and is kept, marked as bundled. A lower one is
        // replaced by the built-in entry.
        if (compare_plugin_versions(p.version, b.version) >= 0) {
          chosen = p;
          chosen->bundled = true;
        }
        break;
      }
    if (!chosen) chosen = std::move(b);
    // Taken from `chosen` because `b` may have been moved from. The erase removes all entries with
    // this id before the push, which leaves one per id, now at the end of the list.
    const std::string id = chosen->id;
    std::erase_if(plugins_, [&](const PluginSummary& p) { return p.id == id; });
    plugins_.push_back(std::move(*chosen));
  }
}

void PluginManager::save() {
  // Checked before anything touches the disk, so the damaged file keeps its bytes.
  if (save_blocked_)
    throw Error("plugins/registry.json is unreadable and could not be kept aside; it is left as it is");
  const fs::path file = plugins_root() / "registry.json";
  if (auto ec = files::create_private_dirs(file.parent_path()))
    throw Error(fmt::format("create {}: {}", path_text(file.parent_path()), ec.message()));
  files::write_atomic(file, registry_text(plugins_));
}

std::vector<PluginSummary> PluginManager::list() const {
  std::vector<PluginSummary> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p.localized(locale_));
  return out;
}

std::vector<InstalledPluginInfo> PluginManager::installed_plugins() const {
  std::vector<InstalledPluginInfo> out;
  for (const auto& p : plugins_) out.push_back({p.id, p.version, p.enabled, p.scope, p.permissions, p.settings});
  return out;
}

// The pointer goes into `plugins_` and is valid only until an entry is added or erased.
PluginSummary* PluginManager::find(std::string_view id) {
  for (auto& p : plugins_)
    if (p.id == id) return &p;
  return nullptr;
}

// Shared path of the edits below: an unknown id returns before any write; otherwise `fn` edits the
// stored entry in place, the update time is set and the list is saved. `fn` must not add or remove
// entries, since `p` points into the list. The result is a localized copy, the stored texts stay
// as they are.
template <class Fn>
std::optional<PluginSummary> PluginManager::change(std::string_view id, Fn&& fn) {
  PluginSummary* p = find(id);
  if (!p) return std::nullopt;
  fn(*p);
  p->updated_at = now_rfc3339();
  PluginSummary out = p->localized(locale_);
  save();
  return out;
}

std::optional<PluginSummary> PluginManager::set_enabled(std::string_view id, bool enabled) {
  return change(id, [&](PluginSummary& p) {
    p.enabled = enabled;
    // `status` follows the flag, as it does in sync_builtin, and replaces whatever status was
    // there.
    p.status = enabled ? "ready" : "disabled";
  });
}

std::optional<PluginSummary> PluginManager::set_scope(std::string_view id, const capabilities::ActivationScope& scope) {
  return change(id, [&](PluginSummary& p) { p.scope = scope.normalized(); });
}

std::optional<PluginSummary> PluginManager::set_auto_update(std::string_view id, bool enabled) {
  return change(id, [&](PluginSummary& p) { p.auto_update = enabled; });
}

// Keeps the existing order and appends only what is missing, so granting the same permission twice
// adds it once. The update time and the save happen even when nothing was new.
std::optional<PluginSummary> PluginManager::grant_permissions(std::string_view id,
                                                              const std::vector<std::string>& permissions) {
  return change(id, [&](PluginSummary& p) {
    for (const auto& perm : permissions)
      if (std::ranges::find(p.permissions, perm) == p.permissions.end()) p.permissions.push_back(perm);
  });
}

std::optional<PluginSummary> PluginManager::revoke_permissions(std::string_view id,
                                                               const std::vector<std::string>& permissions) {
  return change(id, [&](PluginSummary& p) {
    std::erase_if(p.permissions, [&](const std::string& perm) { return std::ranges::find(permissions, perm) != permissions.end(); });
  });
}

void PluginManager::set_locale(std::string_view locale) {
  const std::string t(unicode::trim_whitespace(locale));
  std::string lower = t;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // The lower-case copy serves only this test; the locale is stored with its own case. Blank text
  // and "auto" in any case keep the current locale.
  if (t.empty() || lower == "auto" || t == locale_) return;
  locale_ = t;
}

// sanitize_id can give a name that differs from the id, which is why uninstall compares the two
// before it deletes.
fs::path PluginManager::installed_dir(std::string_view id) const {
  return plugins_root() / "installed" / sanitize_id(id);
}
fs::path PluginManager::data_dir_for(std::string_view id) const { return plugins_root() / "data" / sanitize_id(id); }

// Removes the entry, saves, and only then deletes folders, so a failed save leaves the plugin's
// files in place. An unknown id deletes nothing and returns false.
bool PluginManager::uninstall(std::string_view id) {
  std::optional<PluginSummary> found;
  // Copied, because the erase below invalidates the pointer while the source is still needed.
  if (PluginSummary* p = find(id)) found = *p;
  if (is_builtin_id(id)) throw Error("PLUGIN_INVALID: a bundled plugin cannot be uninstalled; disable it instead");
  const size_t before = plugins_.size();
  std::erase_if(plugins_, [&](const PluginSummary& p) { return p.id == id; });
  save();
  // Only an id that is its own folder name names folders: others (from an old registry) could
  // name a folder of another plugin.
  if (found && sanitize_id(id) == id && is_safe_name(id)) {
    // A dev entry runs from the folder given to load_dev, so nothing under `installed` is removed
    // for it. Its data folder and log go all the same.
    if (found->source != "dev") remove_tree_in(plugins_root() / "installed", installed_dir(id));
    remove_tree_in(plugins_root() / "data", data_dir_for(id));
    std::error_code ec;
    fs::remove(plugins_root() / "logs" / (sanitize_id(id) + ".log"), ec);
  }
  return plugins_.size() < before;
}

// Replaces an entry with the same id completely: unlike sync_builtin it carries over no enabled
// flag, scope or install time. A manifest that is refused throws before the list changes.
PluginSummary PluginManager::load_dev(const fs::path& folder) {
  const PluginManifest m = read_manifest(folder, {.allow_absolute_assets = true});
  const std::string now = now_rfc3339();
  PluginSummary s = summary_from_manifest(m);
  s.enabled = true;
  s.scope = capabilities::global_scope();
  s.source = "dev";
  s.bundled = false;
  s.status = "ready";
  s.path = path_text(folder);
  s.installed_at = now;
  s.updated_at = now;
  s.auto_update = false;
  return upsert_summary(std::move(s));
}

PluginSummary PluginManager::upsert_summary(PluginSummary summary) {
  std::erase_if(plugins_, [&](const PluginSummary& p) { return p.id == summary.id; });
  // Taken before `summary` is moved into the list.
  PluginSummary out = summary.localized(locale_);
  plugins_.push_back(std::move(summary));
  save();
  return out;
}

void PluginManager::set_install_cancel(std::string_view plugin_id, std::optional<CancelToken> token) {
  if (token) {
    // Uses the token before the move at the end empties it. In the other branch `plugin_id` is
    // ignored and the kept pair names the slot to disarm.
    arm_active_cancel(plugin_id, *token);
  } else if (install_cancel_) {
    disarm_active_cancel(install_cancel_->first, install_cancel_->second);
  }
  install_cancel_.reset();
  if (token) install_cancel_.emplace(std::string(plugin_id), std::move(*token));
}

// An empty argument clears that mark; an unknown id is ignored.
void PluginManager::set_market_marks(std::string_view id, std::optional<PluginUpdateInfo> update,
                                     std::optional<PluginYankNotice> yanked) {
  if (PluginSummary* p = find(id)) {
    p->update_available = std::move(update);
    p->yanked = std::move(yanked);
  }
}

}  // namespace kivo::plugins
