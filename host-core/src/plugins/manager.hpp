#pragma once
// The plugin manager: the plugin tree under {data}/plugins and the installed list mirrored in
// plugins/registry.json.
//
// One instance lives in AppState and is used only with the state lock held. Every change of an
// entry writes the whole registry (temporary file, fsync, rename). A registry file that cannot
// be read is moved aside with its bytes and the list starts empty; while that is so, provider
// reconciliation removes nothing (see providers.hpp).
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/download.hpp"
#include "plugins/manifest.hpp"
#include "plugins/model.hpp"

namespace kivo::plugins {

// The marketplace source chosen in the app settings; only the marketplace reads it.
struct MarketChannel {
  std::string kind = "official";  // the default plugin centre, "github", "mirror" or "custom"
  std::optional<std::string> custom_url;
  bool operator==(const MarketChannel&) const = default;
};
MarketChannel market_channel_from_settings(const Json* settings);

// plugin_version_order (plugins/versions.hpp) as -1, 0 or 1.
int compare_plugin_versions(std::string_view a, std::string_view b);

// The parts of an entry a manifest gives: texts, ui, fs, i18n, the declared permissions,
// capabilities and settings. The caller sets the rest.
PluginSummary summary_from_manifest(const PluginManifest& manifest);

// The plugin a marketplace install asked for: the catalog entry's id and the chosen version.
struct CatalogIdentity {
  std::string id;
  std::string version;
};

struct InstallOptions {
  std::string source = "installed";
  std::optional<PluginMarketplaceMeta> marketplace;
  std::optional<std::string> expected_shasum;
  // When set, the package's manifest must name exactly this id and version; otherwise the
  // install fails before anything of the installed plugins changes.
  std::optional<CatalogIdentity> catalog_entry;
  std::optional<std::vector<std::string>> granted_permissions;
  bool enable = true;
  bool auto_update = false;
};

// What config sync captures of one installed plugin.
struct InstalledPluginInfo {
  std::string id;
  std::string version;
  bool enabled = false;
  capabilities::ActivationScope scope;
  std::vector<std::string> permissions;
  std::vector<PluginSettingDefinition> settings;
};

class PluginManager {
 public:
  // Start-up: folders, the registry, the manifest refresh, the built-in sync, one save. Never
  // fails.
  PluginManager(std::filesystem::path data_dir, MarketChannel channel);

  // Writes plugins/registry.json. Throws kivo::Error with the system's message.
  void save();

  std::vector<PluginSummary> list() const;
  // The stored entries, not localized.
  const std::vector<PluginSummary>& entries() const { return plugins_; }
  std::vector<InstalledPluginInfo> installed_plugins() const;

  // nullopt when no entry has the id (nothing saved then).
  std::optional<PluginSummary> set_enabled(std::string_view id, bool enabled);
  std::optional<PluginSummary> set_scope(std::string_view id, const capabilities::ActivationScope& scope);
  std::optional<PluginSummary> set_auto_update(std::string_view id, bool enabled);
  std::optional<PluginSummary> grant_permissions(std::string_view id, const std::vector<std::string>& permissions);
  std::optional<PluginSummary> revoke_permissions(std::string_view id, const std::vector<std::string>& permissions);
  void set_locale(std::string_view locale);
  const std::string& locale() const { return locale_; }
  void set_channel(MarketChannel channel) { channel_ = std::move(channel); }
  const MarketChannel& channel() const { return channel_; }

  bool uninstall(std::string_view id);
  PluginSummary load_dev(const std::filesystem::path& folder);
  PluginSummary upsert_summary(PluginSummary summary);
  // Defined in install.cpp.
  InstallResult install_from_path(const std::filesystem::path& path, const InstallOptions& options);
  // Defined in providers.cpp: the manifest of one installed plugin, read on demand; nullopt
  // when there is none usable, the read_manifest error when it fails.
  std::optional<PluginManifest> manifest_for(std::string_view id) const;

  std::filesystem::path installed_dir(std::string_view id) const;
  std::filesystem::path data_dir_for(std::string_view id) const;
  std::filesystem::path plugins_root() const { return data_dir_ / "plugins"; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  bool is_builtin_id(std::string_view id) const { return builtin_ids_.contains(std::string(id)); }
  // True when this start found registry.json unreadable (its bytes were kept aside).
  bool registry_damaged() const { return registry_damaged_; }

  // With a token: arms the cancel slot of that plugin id and keeps the token as the running
  // install's. Without: disarms the kept token (only that one) and forgets it.
  void set_install_cancel(std::string_view plugin_id, std::optional<CancelToken> token);
  // The marketplace marks of one entry (a pending update, a withdrawn installed version), in
  // memory only; the update check saves once after marking every entry.
  void set_market_marks(std::string_view id, std::optional<PluginUpdateInfo> update,
                        std::optional<PluginYankNotice> yanked);

 private:
  PluginSummary* find(std::string_view id);
  template <class Fn>
  std::optional<PluginSummary> change(std::string_view id, Fn&& fn);
  void load_registry();
  void refresh_from_manifests();
  void sync_builtin();

  std::filesystem::path data_dir_;
  std::vector<PluginSummary> plugins_;
  std::string locale_ = "en";
  MarketChannel channel_;
  std::set<std::string> builtin_ids_;
  std::optional<std::pair<std::string, CancelToken>> install_cancel_;
  bool registry_damaged_ = false;
  // Set when a damaged registry could not be moved aside: saving would destroy its bytes.
  bool save_blocked_ = false;
};

}  // namespace kivo::plugins
