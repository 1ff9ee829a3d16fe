#pragma once
// The records of a provider's models: the bindings the user or a plugin configured (kept in
// the provider's configuration document), and the catalogue of models the interface found at
// the provider (the `models` table).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::providers {

// A JSON array of the records' own JSON forms, in list order.
template <class T>
Json to_json_array(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// One configured model of a provider.
struct ModelBinding {
  std::string id{};
  std::optional<std::string> alias{};
  std::optional<std::string> context_window_source{};  // "user" or "catalog" once normalised
  std::optional<std::string> max_tokens_source{};
  uint32_t context_window = 0;  // 0: the default, 128000
  uint32_t max_tokens = 0;      // 0: the default, 8192
  std::vector<std::string> thinking_levels{};
  std::optional<std::string> default_thinking_level{};  // a level, or "omit"
  std::optional<bool> supports_images{};
  std::optional<bool> supports_documents{};
  std::optional<bool> available_for_subagents{};
  std::optional<bool> native_web_search{};

  bool operator==(const ModelBinding&) const = default;
};

// Reads a binding: "id" required; "contextWindow", "maxTokens" and "thinkingLevels" default
// when absent but refuse null; null in the other optional keys is absence.
const record::Record<ModelBinding>& model_binding_record();

// The form shown to the interface and stored in the document: "alias", the two sources and the
// four flags only when present, "defaultThinkingLevel" null when absent.
Json to_json(const ModelBinding& binding);
inline Json to_json(const std::vector<ModelBinding>& bindings) { return to_json_array(bindings); }

// One row of the model catalogue as listed to the interface.
struct ModelCatalogItem {
  std::string provider_id;
  std::string model_id;
  std::string display_name;
  std::string source;  // "discovered" for rows the host wrote, "user" for the user's own
  std::vector<std::string> capabilities;
  std::optional<uint32_t> context_window;
};

Json to_json(const ModelCatalogItem& item);
inline Json to_json(const std::vector<ModelCatalogItem>& items) { return to_json_array(items); }

// One model the interface reports for the catalogue.
struct DiscoveredModelInput {
  std::string model_id;
  std::string display_name;
  std::vector<std::string> capabilities;
  std::optional<uint32_t> context_window;
};

const record::Record<DiscoveredModelInput>& discovered_model_record();

// The parameters of providers.cacheModels: a provider id and the models to keep for it.
struct CacheModelsParams {
  std::string provider_id;
  std::vector<DiscoveredModelInput> models;
};

const record::Record<CacheModelsParams>& cache_models_params_record();

}  // namespace kivo::providers
