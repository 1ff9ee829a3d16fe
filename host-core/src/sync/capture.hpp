#pragma once
// Capture: the host's configuration as a LocalSnapshot of portable entities, one per synced
// unit (application settings, providers, MCP servers, skills, sub-agents, instruction files,
// projects and groups, plugins, scheduled tasks, memory), with the resource bytes skills and
// sub-agents refer to. Folder paths never enter a payload: records tied to a folder carry the
// logical ids of their project and group instead.
//
// Deterministic: two captures of an unchanged configuration under unchanged settings differ
// only in revisionId and createdAt. Synchronous; the caller holds the state lock for the
// whole call. The only writes are logical identities stored on first use. The first error
// ends the capture and is thrown unchanged.
#include <map>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "sync/crypto.hpp"
#include "sync/domains.hpp"
#include "sync/portable.hpp"
#include "sync/settings.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::sync {

// The 23 application settings keys that travel; every other key stays on the device.
const std::vector<std::string_view>& synced_application_keys();
// The eight keys a plugin payload may hold.
const std::vector<std::string_view>& portable_plugin_keys();

// The installed plugins as the plugin manager summarises them, each the summary's JSON form
// (with "bundled" true for a plugin that ships with the application). The one place capture
// learns of installed plugins.
std::vector<Json> installed_plugin_summaries(AppState& state);

// The payload of an install intent: the portable keys the intent holds, "id" added.
Json portable_plugin_payload(std::string_view plugin_id, const Json& intent);

LocalSnapshot capture(AppState& state, const VaultKey& key, const CategorySelection& selection, bool include_secrets,
                      const std::map<std::string, Json>& plugin_intents, const ProjectIdentityOverrides& overrides);
// capture with the selection, secrets flag, intents and overrides of the settings.
LocalSnapshot capture_with(AppState& state, const StoredConfig& config, const VaultKey& key);

}  // namespace kivo::sync
