#pragma once
// A provider's API key in the secret store, and its record in `secrets_meta`.
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "secrets.hpp"

namespace kivo::providers {

// "secret:provider:{id}:api_key" and "secret:provider:{id}:oauth".
std::string api_key_ref(std::string_view provider_id);
std::string oauth_ref(std::string_view provider_id);

// The key the interface needs to call the provider, with full-width characters folded to
// ASCII; nullopt for an unknown provider, a row without a key, or a key whose file is gone.
// Database and secret-store failures are thrown.
std::optional<std::string> get_secret_for_provider(db::Connection& conn, const SecretStore& secrets,
                                                   std::string_view provider_id);

// Records a stored key: owner kind 'provider', kind 'api_key'. A later write under the same
// reference changes only the backend and the time.
void upsert_secret_meta(db::Connection& conn, std::string_view secret_ref, std::string_view provider_id,
                        std::string_view backend);

// Removes the secret-store item of a reference and its `secrets_meta` row.
void forget_secret(db::Connection& conn, const SecretStore& secrets, std::string_view secret_ref);

}  // namespace kivo::providers
