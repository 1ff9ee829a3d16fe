#pragma once
// The record of one installed plugin and the registry file `plugins/registry.json`.
//
// A summary has two JSON forms with the same keys and omission rules: the file form (keys in
// declared order, two-space indentation) and the interface form (a Json value, keys sorted).
// Absent optional values are never written as null; `i18n` is read but never written.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/activation.hpp"
#include "support/json.hpp"

namespace kivo::plugins {

struct PluginDisplayI18n {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> safety_notes;
};
using I18nMap = std::map<std::string, PluginDisplayI18n>;

struct PluginUiMeta {
  std::optional<std::string> panel{};
  std::optional<uint32_t> width{};
  std::optional<uint32_t> height{};
  std::optional<Json> title{};
  std::optional<std::string> shape{};
  std::optional<bool> always_on_top{};
  std::optional<bool> resizable{};
};

struct PluginSettingOption {
  std::string label;
  Json value;
};

struct PluginSettingDefinition {
  std::string key{};
  std::string title{};
  std::optional<std::string> description{};
  std::string type{};
  // Present with a null value when a manifest says `"default": null`; read back as absent.
  std::optional<Json> default_value{};
  std::vector<PluginSettingOption> options{};
  std::optional<std::string> command{};
  std::string scope = "plugin";
};

struct MarketProvenance {
  std::string source_repository{};
  std::optional<std::string> source_ref{}, source_commit{}, source_path{}, builder{}, built_at{};
};

struct PluginMarketplaceMeta {
  std::string provider_id;
  std::optional<std::string> shasum, publisher_id, trust;
  std::optional<MarketProvenance> provenance;
};

struct PluginUpdateInfo {
  std::string version;
  std::optional<std::string> changelog;
  std::string shasum;
  std::string url;
  std::vector<std::string> permission_diff;
};

struct PluginYankNotice {
  std::string version;
  std::optional<std::string> reason;
};

struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  bool enabled = true;
  capabilities::ActivationScope scope;
  std::string source;
  bool bundled = false;
  std::string status;
  std::optional<std::string> error_message;
  std::vector<std::string> permissions;
  std::optional<std::string> path;
  std::vector<std::string> capabilities;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> installed_at;
  std::optional<std::string> updated_at;
  std::optional<PluginMarketplaceMeta> marketplace;
  std::optional<bool> auto_update;
  std::optional<PluginUpdateInfo> update_available;
  std::optional<PluginYankNotice> yanked;
  std::optional<PluginUiMeta> ui;
  std::optional<Json> fs;
  std::vector<PluginSettingDefinition> settings;
  // Locale to PluginDisplayI18n, checked by read_i18n when read; never written.
  std::optional<Json> i18n;

  // A copy with name and description in the display language (see plugin_display_locale).
  PluginSummary localized(std::string_view locale) const;
};

struct InstallResult {
  PluginSummary plugin;  // localized
  bool upgraded = false;
  std::vector<std::string> permission_diff;
};

// "zh-CN" for the Simplified Chinese tags, "en" for everything else.
std::string plugin_display_locale(std::string_view locale);
std::string default_provider_id();
std::string plugin_setting_scope();

// The interface forms.
Json to_json(const PluginSummary& summary);
Json to_json(const std::vector<PluginSummary>& list);
Json to_json(const InstallResult& result);
Json to_json(const PluginSettingDefinition& definition);
Json to_json(const PluginUiMeta& ui);
Json to_json(const PluginMarketplaceMeta& meta);

// The whole registry file text: a JSON array in the file form, "[]" when empty.
std::string registry_text(const std::vector<PluginSummary>& list);
// Reads the registry file text; any unreadable element makes the whole text unreadable.
std::expected<std::vector<PluginSummary>, std::string> read_registry(std::string_view text);

// A JSON value read as a locale map; a value that is not an object or holds an unreadable
// entry is refused with the reader's text. A repeated locale keeps its last entry.
std::expected<I18nMap, std::string> read_i18n(const Json& value);
// Readers of the sub-records from a parsed value (the manifest reader uses them).
std::expected<PluginUiMeta, std::string> read_ui(Json value);

// RFC 3339 UTC with "+00:00" and no, three, six or nine fraction digits.
std::string now_rfc3339();
std::string rfc3339_from_ns(int64_t unix_ns);

}  // namespace kivo::plugins
