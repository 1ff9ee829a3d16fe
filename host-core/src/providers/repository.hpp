#pragma once
// Every operation on the `providers` table: reads as ProviderPublic, create with a new or a
// given id, partial updates, API keys, deletes with their secrets, and the rows plugins own.
//
// The caller holds the state lock. A create or update checks and builds everything before it
// writes; its rows go in one transaction and the key is written last, so a refused or failed
// change leaves the rows and the stored key as they were. Rows a plugin owns can be read, get a
// key and be deleted through delete_provider_row, but update_provider and delete_provider refuse
// them with "PROVIDER_OWNED_BY_PLUGIN: provider {id} belongs to plugin {plugin}".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "providers/records.hpp"
#include "secrets.hpp"

namespace kivo::providers {

inline constexpr size_t kMaxProviderIdBytes = 128;

std::optional<ProviderPublic> get_provider(db::Connection& conn, const SecretStore& secrets, std::string_view id);

// By creation, then by the saved order; only enabled ones unless `include_disabled`.
std::vector<ProviderPublic> list_providers(db::Connection& conn, const SecretStore& secrets, bool include_disabled);
// By creation only.
std::vector<ProviderPublic> list_providers_by_creation(db::Connection& conn, const SecretStore& secrets,
                                                       bool include_disabled);

// A user provider under a new random id. Throws "MODEL_ALIAS_TOO_LONG: ...",
// "HEADERS_INVALID: ...", the document's errors, and database or secret-store errors.
ProviderPublic create_provider(db::Connection& conn, const SecretStore& secrets, const ProviderCreateInput& input);
// The same under a given id (config sync): refuses a blank id or one above 128 bytes
// ("PROVIDER_INVALID: provider id is invalid") and a taken one ("PROVIDER_INVALID: provider
// already exists"). The id is stored as given.
ProviderPublic create_provider_with_id(db::Connection& conn, const SecretStore& secrets, std::string_view id,
                                       const ProviderCreateInput& input);

// Applies the given keys; nullopt when no row has the id. "models" is refused with
// "MODEL_BINDINGS_DEGRADED: ..." while the stored bindings cannot all be read.
std::optional<ProviderPublic> update_provider(db::Connection& conn, const SecretStore& secrets,
                                              const ProviderUpdateInput& input);

// Stores the trimmed, folded key, or removes the stored one when the text is absent or blank.
// Plugin rows take keys too. nullopt when no row has the id.
std::optional<ProviderPublic> set_provider_secret(db::Connection& conn, const SecretStore& secrets, std::string_view id,
                                                  const std::optional<std::string>& secret);

// Deletes a user provider with its key, its OAuth credential and its catalogue rows; false when
// no row has the id.
bool delete_provider(db::Connection& conn, const SecretStore& secrets, std::string_view id);
// The same without the owner check (the plugin side's removal).
bool delete_provider_row(db::Connection& conn, const SecretStore& secrets, std::string_view id);

bool provider_exists(db::Connection& conn, std::string_view id);
// The owning plugin; nullopt both for a user row and for no row.
std::optional<std::string> provider_owner_plugin(db::Connection& conn, std::string_view id);

// The stored document and key reference of a row, for writers that keep what they do not set.
struct StoredProviderState {
  std::string config_json;
  std::optional<std::string> secret_ref;
};
std::optional<StoredProviderState> stored_provider_state(db::Connection& conn, std::string_view id);

// A row a plugin declares, as the plugin side builds it ("plugin:{plugin}:{declaration}").
struct PluginProviderRow {
  std::string id;
  std::string owner_plugin_id;
  std::string name;
  std::string vendor_key = "custom";
  std::string type = "openai_compatible";  // written on insert only
  std::string protocol = "openai_compatible";
  bool enabled = true;
  std::optional<std::string> base_url;
  std::string auth_kind = "api_key";
  std::optional<std::string> secret_ref;
  std::optional<std::string> api_style;
  std::optional<std::string> default_model_id;
  std::string config_json = "{}";
};

// Inserts the row, or refreshes it in place (never `id`, `type` or `created_at`) when the same
// plugin owns it. False, with nothing written, when the id is held by a user row or another
// plugin. One statement: several of them, with delete_provider_row for the rows a plugin no
// longer declares, go inside the caller's db::Transaction.
bool upsert_plugin_provider(db::Connection& conn, const PluginProviderRow& row, int64_t now_ms);

// The ids of the rows a plugin owns.
std::vector<std::string> owned_provider_ids(db::Connection& conn, std::string_view plugin_id);

}  // namespace kivo::providers
