#pragma once
// Model providers a plugin declares: rows "plugin:{plugin}:{declaration}" of the providers
// table, owned by the plugin (`owner_plugin_id`), kept in step with its manifest and its
// enabled state.
//
// A sync writes in one transaction; stored keys of rows it drops are deleted only after the
// commit, so a failed sync leaves rows and keys as they were. Callers hold the state lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "plugins/manager.hpp"
#include "providers/model.hpp"
#include "secrets.hpp"

namespace kivo::plugins {

struct DeclaredPluginProvider {
  std::string id;
  std::string name;
  std::string vendor_key = "custom";
  std::string api_style = "chat_completions";
  std::string auth_kind = "api_key";
  std::optional<std::string> base_url;
  std::vector<providers::ModelBinding> models;
};

std::vector<std::string> declared_thinking_levels(const Json& model);
std::vector<DeclaredPluginProvider> declared_providers(const PluginManifest& manifest);
// nullopt: no usable manifest for the id; the read_manifest error when it fails.
std::optional<std::vector<DeclaredPluginProvider>> declared_providers_for(const PluginManager& manager,
                                                                          std::string_view plugin_id);
std::string_view protocol_for_api_style(std::string_view api_style);

// `allow_removals` false: rows and keys the declarations no longer name stay (a start whose
// registry was unreadable).
size_t sync_plugin_providers(db::Connection& conn, const SecretStore& secrets, std::string_view plugin_id,
                             const std::vector<DeclaredPluginProvider>& declarations, bool enabled,
                             bool allow_removals = true);
size_t reconcile_plugin(db::Connection& conn, const SecretStore& secrets, const PluginManager& manager,
                        std::string_view plugin_id, bool enabled);
size_t remove_plugin_providers(db::Connection& conn, const SecretStore& secrets, std::string_view plugin_id);
size_t set_plugin_providers_enabled(db::Connection& conn, std::string_view plugin_id, bool enabled);
// Start-up: every registered plugin synced, rows of unregistered owners removed (not after an
// unreadable registry). Returns declarations written plus rows removed.
size_t reconcile_all(db::Connection& conn, const SecretStore& secrets, const PluginManager& manager);

}  // namespace kivo::plugins
