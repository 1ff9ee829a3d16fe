/*
 * Builds the store references of a provider's two credentials, reads its API key back, and writes
 * or drops the matching `secrets_meta` row. Reading starts from the `secret_ref` column of the
 * provider's row, and the text found there is what the secret store is asked for. Recording a key
 * here touches only the database, while forgetting one touches both the store and the table.
 */
#include "providers/credentials.hpp"

#include <fmt/format.h>

#include "providers/validation.hpp"
#include "support/time.hpp"

namespace kivo::providers {

std::string api_key_ref(std::string_view provider_id) { return fmt::format("secret:provider:{}:api_key", provider_id); }
std::string oauth_ref(std::string_view provider_id) { return fmt::format("secret:provider:{}:oauth", provider_id); }

std::optional<std::string> get_secret_for_provider(db::Connection& conn, const SecretStore& secrets,
                                                   std::string_view provider_id) {
  auto st = conn.cached("SELECT secret_ref FROM providers WHERE id = ?1");
  st->bind(1, provider_id);
  if (!st->step()) return std::nullopt;
  auto ref = st->opt_text_strict(0);
  if (!ref) return std::nullopt;
  auto value = secrets.get(*ref);
  if (!value) return std::nullopt;
  return fold_fullwidth(*value);
}

void upsert_secret_meta(db::Connection& conn, std::string_view secret_ref, std::string_view provider_id,
                        std::string_view backend) {
  auto st = conn.cached(
      "INSERT INTO secrets_meta (secret_ref, owner_kind, owner_id, kind, backend, updated_at) "
      "VALUES (?1, 'provider', ?2, 'api_key', ?3, ?4) "
      "ON CONFLICT(secret_ref) DO UPDATE SET updated_at = excluded.updated_at, backend = excluded.backend");
  st->bind_all(secret_ref, provider_id, backend, time::now_ms());
  st->exec();
}

// The store item goes first: if its removal throws, the `secrets_meta` row stays and still names
// the reference. The `secret_ref` column of `providers` is not changed here.
void forget_secret(db::Connection& conn, const SecretStore& secrets, std::string_view secret_ref) {
  secrets.remove(secret_ref);
  auto st = conn.cached("DELETE FROM secrets_meta WHERE secret_ref = ?1");
  st->bind(1, secret_ref);
  st->exec();
}

}  // namespace kivo::providers
