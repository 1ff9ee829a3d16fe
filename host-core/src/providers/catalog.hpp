#pragma once
// A provider's models: the stored bindings read back (with the single-model fallback for rows
// older than the bindings, and the guard that keeps an update from overwriting bindings it
// could not read), and the model catalogue cache in the `models` table.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.hpp"
#include "providers/config.hpp"
#include "providers/model.hpp"

namespace kivo::providers {

// Ids trimmed (a blank id drops the binding), levels normalised, the default level chosen
// among them, blank aliases and unknown limit sources removed, zero limits replaced by
// 128000 and 8192. Order and repeated ids are kept.
std::vector<ModelBinding> normalize_model_bindings(const std::vector<ModelBinding>& bindings);

// " Catalog " -> "catalog"; anything but "user" or "catalog" -> nullopt.
std::optional<std::string> normalize_model_limit_source(const std::optional<std::string>& source);

// What reading the "models" member of a stored document found.
struct StoredModels {
  enum class Outcome { unreadable, missing, not_an_array, decoded };
  Outcome outcome = Outcome::missing;
  std::string message;                // unreadable: why
  std::vector<ModelBinding> bindings;  // decoded: the readable elements, as read
  std::vector<std::pair<size_t, std::string>> skipped;  // decoded: index and reason
};

StoredModels decode_stored_models(std::string_view text);

// One binding for an old row's single model: the trimmed id with the default limits; none for
// no id or a blank one.
std::vector<ModelBinding> legacy_model_binding(const std::optional<std::string>& model_id);

// The bindings shown for a provider. Never fails: damage is logged as a warning and the legacy
// binding (from the default model id, else the document's "modelId") is shown instead.
std::vector<ModelBinding> config_model_bindings(std::string_view text, const std::optional<std::string>& default_model_id,
                                                std::string_view provider_id);
std::vector<ModelBinding> config_model_bindings(const ParsedConfig& doc, const std::optional<std::string>& default_model_id,
                                                std::string_view provider_id);

// Refuses, with "MODEL_BINDINGS_DEGRADED: ...", to replace stored bindings that cannot all be
// read.
void ensure_model_bindings_update_safe(std::string_view text);

// The catalogue of one provider (by display name without regard to ASCII case, then model id)
// or of all (by provider first).
std::vector<ModelCatalogItem> list_models(db::Connection& conn, const std::optional<std::string>& provider_id);

// Writes the reported models as 'discovered' rows in one transaction, never over a row the user
// entered; returns how many rows it wrote. Models for a provider that does not exist fail with
// kProviderNotFound (an empty list writes nothing and fails nothing).
inline constexpr std::string_view kProviderNotFound = "provider not found";
int64_t cache_discovered_models(db::Connection& conn, std::string_view provider_id,
                                const std::vector<DiscoveredModelInput>& models);

}  // namespace kivo::providers
