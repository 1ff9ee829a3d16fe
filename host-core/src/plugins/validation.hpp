#pragma once
// Contribution validation of a manifest's `contributes` object, its helpers, theme asset
// paths, and the package download host check. Every check stops at the first fault and
// throws it as a kivo::Error whose text begins with its code word.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace kivo::plugins {

struct PluginManifest;

// Checks every contribution kind in its fixed order against the plugin folder and the
// manifest's permissions. `allow_absolute_assets`: theme assets may name files outside the
// folder (development and built-in plugins only).
void validate_contributions(const std::filesystem::path& folder, const PluginManifest& manifest,
                            bool allow_absolute_assets);

// 1 to 64 bytes, an ASCII letter first, then letters, digits, "-" and "_".
bool is_contrib_id(std::string_view text);
void require_permission(const std::vector<std::string>& permissions, std::string_view permission,
                        std::string_view label);
const Json::array_t& array_of(const Json& value, std::string_view label);

bool is_known_api_style(std::string_view text);
bool is_known_auth_kind(std::string_view text);
bool is_bus_topic(std::string_view text, bool wildcards);
bool is_shortcut_shape(const Json& value);
void validate_mcp_url(std::string_view id, std::string_view url);

// The normalised asset path, or nullopt when the text is refused.
std::optional<std::string> normalize_theme_asset_path(std::string_view raw);

// The host of a package URL in lower case and whether its scheme is plain http. Throws the
// PLUGIN_MARKET_UNTRUSTED_HOST texts.
std::pair<std::string, bool> package_url_host(std::string_view url);
// Whether a package URL may be fetched; throws the refusal. `source_url` is the catalog's
// address the package URL came from (may be empty).
void package_host_allowed(std::string_view url, std::string_view source_url);
// The package host allow-list: each entry allows itself and its subdomains.
const std::vector<std::string>& package_host_allow_list();
bool is_loopback_host(std::string_view host);

}  // namespace kivo::plugins
