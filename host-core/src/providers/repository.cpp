/*
 * Turns provider settings into rows of the `providers` table and reads those rows back. Creates
 * end in insert_provider, and each create, update or key change that stores a key goes through
 * commit_with_key, then reads the row again so the caller gets what was stored. An API key touches
 * three places that have to agree: the row's secret_ref, its secrets_meta record and the secret
 * store's entry under api_key_ref(id). The transaction covers the first two; the store is outside
 * it and has to be put back by hand.
 */
#include "providers/repository.hpp"

#include <fmt/format.h>

#include "providers/catalog.hpp"
#include "providers/config.hpp"
#include "providers/credentials.hpp"
#include "providers/order.hpp"
#include "providers/validation.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::providers {
namespace {

constexpr std::string_view kRepositoryLog = "kivo_desktop_host_core::providers::repository";

// kProviderColumns has to carry the whole SELECT and FROM part, since only a WHERE or ORDER BY is
// appended here.
const std::string kSelectById = std::string(kProviderColumns) + " WHERE id = ?1";
// created_at is in milliseconds, so two rows can share it; rowid breaks the tie and keeps the
// listing order stable.
const std::string kSelectAll = std::string(kProviderColumns) + " ORDER BY created_at ASC, rowid ASC";
const std::string kSelectEnabled =
    std::string(kProviderColumns) + " WHERE enabled = 1 ORDER BY created_at ASC, rowid ASC";

Error owned_by_plugin(std::string_view id, std::string_view plugin) {
  return Error(fmt::format("PROVIDER_OWNED_BY_PLUGIN: provider {} belongs to plugin {}", id, plugin));
}

// The fields are filled by position, so this order must follow the declaration of ConfigOverrides;
// swapping two neighbours of the same type would still compile.
ConfigOverrides overrides_of(const ProviderSettingsInput& in) {
  return ConfigOverrides{in.supports_reasoning, in.supported_thinking_levels, in.models,
                         in.context_window,     in.max_output_tokens,         in.temperature};
}

// "defaultModelId" when given, else the first binding's id, else nothing.
std::optional<std::string> chosen_default_model(const ProviderSettingsInput& in) {
  // In an update, sending models without a default moves the stored default to the first binding:
  // models [a, b] store "a". With neither, or with an empty list, the result is nullopt, which the
  // UPDATE binds as NULL and so keeps the stored default.
  if (in.default_model_id) return in.default_model_id;
  if (in.models && !in.models->empty()) return in.models->front().id;
  return std::nullopt;
}

// The key to store: a non-empty "secretValue", byte for byte.
std::optional<std::string> key_to_store(const ProviderSettingsInput& in) {
  // An empty string counts as absent, so a create or update cannot clear a key; that is done by
  // set_provider_secret.
  if (in.secret_value && !in.secret_value->empty()) return in.secret_value;
  return std::nullopt;
}

// Runs `write_rows` in one transaction and, when a key is given, stores it last and records it.
// When anything fails after the key was written, the key's previous file is put back (or the
// new one removed), so a failed change never leaves the user with another key.
template <class Fn>
void commit_with_key(db::Connection& conn, const SecretStore& secrets, std::string_view provider_id,
                     const std::optional<std::string>& key, Fn&& write_rows) {
  // Declared outside the try block, so the transaction is still open while the handler puts the
  // key back, and ends uncommitted when the error leaves the function.
  db::Transaction tx(conn);
  // The rows go first: if a statement fails here, the secret store has not been touched and there
  // is nothing to put back.
  write_rows();
  if (!key) {
    tx.commit();
    return;
  }
  const std::string ref = api_key_ref(provider_id);
  // Has to be read before set() replaces the entry, because the handler below restores from this
  // copy.
  const auto previous = secrets.sealed(ref);
  try {
    const std::string backend = secrets.set(ref, *key);
    upsert_secret_meta(conn, ref, provider_id, backend);
    // The commit is inside the try block because a failed commit must also bring the old key back;
    // otherwise the old row would be paired with the new key.
    tx.commit();
  } catch (...) {
    // A failure to restore is only logged, so that it does not replace the error that caused the
    // rollback.
    try {
      secrets.restore_sealed(ref, previous);
    } catch (const Error& e) {
      log::error(kRepositoryLog, "could not put back the previous provider key after a failed change",
                 {{"provider_id", provider_id}, {"error", e.chain_text()}});
    }
    // The inner handler has ended by now, so this rethrows the first failure and not the one from
    // restore_sealed.
    throw;
  }
}

// The document of a new provider: bindings, switches and limits, then the label and headers.
std::string new_config(const ProviderSettingsInput& in) {
  // Each step takes the document of the step before and returns a new one, so the label and
  // headers add to the bindings. An error in any step comes before the first write.
  std::string doc = build_provider_config_json(overrides_of(in));
  if (in.oauth_account_label) doc = config_with_oauth_account_label(doc, *in.oauth_account_label);
  if (in.headers) doc = config_with_headers(doc, *in.headers);
  return doc;
}

// Shared by both create functions; they differ in where the id comes from and in `missing_text`,
// the error for a row that cannot be read back. Aliases, document and key are prepared before
// commit_with_key opens the transaction.
ProviderPublic insert_provider(db::Connection& conn, const SecretStore& secrets, const std::string& id,
                               const ProviderCreateInput& input, std::string_view missing_text) {
  if (input.models) validate_model_aliases(*input.models);
  const int64_t now = time::now_ms();
  const std::string config = new_config(input);
  const auto key = key_to_store(input);
  commit_with_key(conn, secrets, id, key, [&] {
    auto st = conn.cached(
        "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
        "api_style, default_model_id, config_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)");
    // The values follow the placeholder numbers: `enabled` is the literal 1 in the SQL, so ?6 is
    // base_url, and ?12 fills both created_at and updated_at. secret_ref is set only when a key is
    // stored in the same transaction.
    st->bind_all(id, input.name, input.vendor_key.value_or("custom"), input.type.value_or("openai_compatible"),
                 input.protocol.value_or("openai_compatible"), input.base_url,
                 input.auth_kind.value_or("api_key_and_base_url"),
                 key ? std::optional<std::string>(api_key_ref(id)) : std::nullopt, input.api_style,
                 chosen_default_model(input), config, now);
    st->exec();
  });
  auto created = get_provider(conn, secrets, id);
  if (!created) throw Error(std::string(missing_text));
  return std::move(*created);
}

std::vector<ProviderPublic> read_all(db::Connection& conn, const SecretStore& secrets, const std::string& sql) {
  auto st = conn.cached(sql);
  std::vector<ProviderPublic> out;
  while (st->step()) out.push_back(provider_from_row(*st, secrets));
  return out;
}

}  // namespace

std::optional<ProviderPublic> get_provider(db::Connection& conn, const SecretStore& secrets, std::string_view id) {
  auto st = conn.cached(kSelectById);
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return provider_from_row(*st, secrets);
}

std::vector<ProviderPublic> list_providers_by_creation(db::Connection& conn, const SecretStore& secrets,
                                                       bool include_disabled) {
  return read_all(conn, secrets, include_disabled ? kSelectAll : kSelectEnabled);
}

std::vector<ProviderPublic> list_providers(db::Connection& conn, const SecretStore& secrets, bool include_disabled) {
  auto providers = list_providers_by_creation(conn, secrets, include_disabled);
  apply_saved_order(conn, providers);
  return providers;
}

ProviderPublic create_provider(db::Connection& conn, const SecretStore& secrets, const ProviderCreateInput& input) {
  return insert_provider(conn, secrets, uuid::new_v4(), input, "provider missing after create");
}

ProviderPublic create_provider_with_id(db::Connection& conn, const SecretStore& secrets, std::string_view id,
                                       const ProviderCreateInput& input) {
  // The limit counts bytes, not characters: 128 ASCII letters pass, while 43 three-byte characters
  // make 129 bytes and are refused. Trimming serves only the blank test.
  if (id.size() > kMaxProviderIdBytes || unicode::trim_whitespace(id).empty()) {
    throw Error("PROVIDER_INVALID: provider id is invalid");
  }
  // Gives a taken id its own error instead of a constraint failure from the INSERT. The caller's
  // state lock keeps the answer true until the row is written.
  if (provider_exists(conn, id)) throw Error("PROVIDER_INVALID: provider already exists");
  return insert_provider(conn, secrets, std::string(id), input, "provider missing after import");
}

std::optional<ProviderPublic> update_provider(db::Connection& conn, const SecretStore& secrets,
                                              const ProviderUpdateInput& input) {
  const auto current = get_provider(conn, secrets, input.id);
  if (!current) return std::nullopt;
  if (current->owner_plugin_id) throw owned_by_plugin(input.id, *current->owner_plugin_id);
  if (input.models) validate_model_aliases(*input.models);
  const auto stored = stored_provider_state(conn, input.id);
  if (!stored) return std::nullopt;
  // Needed only when bindings are sent, since they would replace stored ones that could not be
  // fully read; other settings can still be changed.
  if (input.models) ensure_model_bindings_update_safe(stored->config_json);

  // Everything is built before anything is written.
  const std::string ref = api_key_ref(input.id);
  const auto key = key_to_store(input);
  std::optional<std::string> secret_ref;
  // The reference is written when a key comes with this update or the store already holds one.
  // Otherwise it stays nullopt and the column keeps its value.
  if (key || secrets.has(ref)) secret_ref = ref;
  // The merge may yield nothing, so the label and header steps fall back to the stored document
  // through value_or. When both are sent, the headers are applied to the document that already has
  // the label.
  std::optional<std::string> config = merge_provider_config_overrides(stored->config_json, overrides_of(input));
  if (input.oauth_account_label) {
    config = config_with_oauth_account_label(config.value_or(stored->config_json), *input.oauth_account_label);
  }
  if (input.headers) config = config_with_headers(config.value_or(stored->config_json), *input.headers);
  // An optional number keeps "off" apart from "not sent": false binds 0, which COALESCE takes,
  // while an absent value binds NULL and leaves the column alone.
  std::optional<int64_t> enabled;
  if (input.enabled) enabled = *input.enabled ? 1 : 0;

  commit_with_key(conn, secrets, input.id, key, [&] {
    // Each absent setting is bound as NULL and COALESCE then keeps the column, so this statement
    // cannot set a column to NULL. An empty string is not NULL and does overwrite. updated_at
    // changes on every call, even when nothing else does.
    auto st = conn.cached(
        "UPDATE providers SET name = COALESCE(?2, name), vendor_key = COALESCE(?3, vendor_key), "
        "type = COALESCE(?4, type), protocol = COALESCE(?5, protocol), base_url = COALESCE(?6, base_url), "
        "auth_kind = COALESCE(?7, auth_kind), default_model_id = COALESCE(?8, default_model_id), "
        "api_style = COALESCE(?9, api_style), enabled = COALESCE(?10, enabled), "
        "secret_ref = COALESCE(?11, secret_ref), config_json = COALESCE(?12, config_json), updated_at = ?13 "
        "WHERE id = ?1");
    st->bind_all(input.id, input.name, input.vendor_key, input.type, input.protocol, input.base_url, input.auth_kind,
                 chosen_default_model(input), input.api_style, enabled, secret_ref, config, time::now_ms());
    st->exec();
  });
  return get_provider(conn, secrets, input.id);
}

std::optional<ProviderPublic> set_provider_secret(db::Connection& conn, const SecretStore& secrets, std::string_view id,
                                                  const std::optional<std::string>& secret) {
  if (!get_provider(conn, secrets, id)) return std::nullopt;
  const std::string ref = api_key_ref(id);
  std::optional<std::string> key;
  if (secret) {
    // Full-width letters become plain ones, so U+FF53 U+FF4B is stored as "sk". Text that is blank
    // after trimming leaves `key` unset and takes the removal branch below.
    std::string folded = fold_fullwidth(unicode::trim_whitespace(*secret));
    if (!folded.empty()) key = std::move(folded);
  }
  if (key) {
    commit_with_key(conn, secrets, id, key, [&] {
      auto st = conn.cached("UPDATE providers SET secret_ref = ?2, updated_at = ?3 WHERE id = ?1");
      st->bind_all(id, ref, time::now_ms());
      st->exec();
    });
  } else {
    // A failed removal is logged and does not stop the call; the row's reference is cleared either
    // way.
    try {
      secrets.remove(ref);
    } catch (const Error& e) {
      log::warn(kRepositoryLog, "could not remove a provider key file", {{"provider_id", id}, {"error", e.chain_text()}});
    }
    // The metadata record and the row's reference go in one transaction, so neither is left
    // without the other.
    db::in_transaction(conn, [&] {
      auto meta = conn.cached("DELETE FROM secrets_meta WHERE secret_ref = ?1");
      meta->bind(1, ref);
      meta->exec();
      auto st = conn.cached("UPDATE providers SET secret_ref = NULL, updated_at = ?2 WHERE id = ?1");
      st->bind_all(id, time::now_ms());
      st->exec();
    });
  }
  return get_provider(conn, secrets, id);
}

bool delete_provider(db::Connection& conn, const SecretStore& secrets, std::string_view id) {
  // An unknown id gives no owner either, so it passes on to delete_provider_row, which then
  // returns false.
  if (auto owner = provider_owner_plugin(conn, id)) throw owned_by_plugin(id, *owner);
  return delete_provider_row(conn, secrets, id);
}

bool delete_provider_row(db::Connection& conn, const SecretStore& secrets, std::string_view id) {
  // Both secrets are dropped before the row and without checking that it exists; the result tells
  // only whether a row was deleted.
  forget_secret(conn, secrets, api_key_ref(id));
  forget_secret(conn, secrets, oauth_ref(id));
  auto st = conn.cached("DELETE FROM providers WHERE id = ?1");
  st->bind(1, id);
  return st->exec() > 0;
}

bool provider_exists(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT 1 FROM providers WHERE id = ?1");
  st->bind(1, id);
  return st->step();
}

std::optional<std::string> provider_owner_plugin(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT owner_plugin_id FROM providers WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return st->opt_text_strict(0);
}

std::optional<StoredProviderState> stored_provider_state(db::Connection& conn, std::string_view id) {
  auto st = conn.cached("SELECT config_json, secret_ref FROM providers WHERE id = ?1");
  st->bind(1, id);
  if (!st->step()) return std::nullopt;
  return StoredProviderState{st->get_text(0), st->opt_text_strict(1)};
}

bool upsert_plugin_provider(db::Connection& conn, const PluginProviderRow& row, int64_t now_ms) {
  // A user row has a NULL owner, and comparing NULL is not true in SQL, so the final WHERE leaves
  // it unchanged and exec() reports 0 rows. On a refresh, secret_ref and config_json are
  // overwritten with what `row` holds, NULL included; a caller that wants to keep them reads
  // stored_provider_state first.
  auto st = conn.cached(
      "INSERT INTO providers (id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, "
      "api_style, default_model_id, config_json, created_at, updated_at, owner_plugin_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13, ?14) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, vendor_key = excluded.vendor_key, "
      "protocol = excluded.protocol, enabled = excluded.enabled, base_url = excluded.base_url, "
      "auth_kind = excluded.auth_kind, secret_ref = excluded.secret_ref, api_style = excluded.api_style, "
      "default_model_id = excluded.default_model_id, config_json = excluded.config_json, "
      "updated_at = excluded.updated_at, owner_plugin_id = excluded.owner_plugin_id "
      "WHERE providers.owner_plugin_id = excluded.owner_plugin_id");
  st->bind_all(row.id, row.name, row.vendor_key, row.type, row.protocol, row.enabled, row.base_url, row.auth_kind,
               row.secret_ref, row.api_style, row.default_model_id, row.config_json, now_ms, row.owner_plugin_id);
  return st->exec() > 0;
}

// The ids are copied out before returning, so the caller can delete rows while walking the list.
// Their order is not defined.
std::vector<std::string> owned_provider_ids(db::Connection& conn, std::string_view plugin_id) {
  auto st = conn.cached("SELECT id FROM providers WHERE owner_plugin_id = ?1");
  st->bind(1, plugin_id);
  std::vector<std::string> ids;
  while (st->step()) ids.push_back(st->text_strict(0));
  return ids;
}

}  // namespace kivo::providers
