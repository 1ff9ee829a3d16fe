#pragma once
// What a manifest yields for its registry entry: safe names, permission differences, setting
// definitions and the capability list. Pure, lenient functions that never fail: they also run
// on manifests read at start-up without the checks of contribution validation.
#include <string>
#include <string_view>
#include <vector>

#include "plugins/manifest.hpp"
#include "plugins/model.hpp"

namespace kivo::plugins {

// Every character that is not an ASCII letter, digit, "-" or "." becomes "_" (one per
// character, whatever its UTF-8 length).
std::string sanitize_id(std::string_view id);

// The requested entries that the held list lacks (byte for byte), in requested order.
std::vector<std::string> permission_diff(const std::vector<std::string>& held, const std::vector<std::string>& requested);

std::vector<PluginSettingDefinition> derive_settings(const PluginManifest& manifest);
std::vector<std::string> derive_capabilities(const PluginManifest& manifest);

}  // namespace kivo::plugins
