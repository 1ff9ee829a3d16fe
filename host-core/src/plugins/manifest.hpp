#pragma once
// The plugin manifest `manifest.json` and its reader.
//
// parse_manifest applies only the reading rules (types, required keys, no repeated key);
// read_manifest is what every way of adopting a plugin folder goes through: the reading rules,
// the required texts, safe id and version, the entry script and panel inside the folder, and
// the contribution checks.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/model.hpp"
#include "support/json.hpp"

namespace kivo::plugins {

struct PluginManifest {
  uint32_t schema_version = 0;
  std::string id;
  std::string name;
  std::string version;
  std::string main;
  std::optional<std::string> description;
  std::optional<Json> i18n;  // checked by read_i18n
  std::optional<std::string> author;
  std::vector<std::string> permissions;
  std::optional<Json> contributes;
  std::optional<PluginUiMeta> ui;
  std::optional<Json> fs;
  std::optional<bool> enabled_by_default;
};

// The reader's fault text ("missing field `main` at line 3 column 1") on a refusal.
std::expected<PluginManifest, std::string> parse_manifest(std::string_view text);

struct ManifestOptions {
  // Theme assets may be absolute paths on this machine: only for plugins that run from a
  // folder the user or the application chose ("dev", "builtin"), never for installed copies.
  bool allow_absolute_assets = false;
};

// Reads and checks `folder`/manifest.json. Throws kivo::Error with the PLUGIN_INVALID or
// PLUGIN_LOAD_FAILED texts, or the read error under "read manifest <path>". Writes nothing.
PluginManifest read_manifest(const std::filesystem::path& folder, const ManifestOptions& options = {});

}  // namespace kivo::plugins
