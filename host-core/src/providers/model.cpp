/*
 * Holds the key tables that turn JSON into model records, and the writers that turn bindings and
 * catalogue items back into JSON. A binding passes both ways, so its table and its writer must
 * agree on key names and on how absence is written. Reported models are only read here and
 * catalogue items only written. Each table is a function-local static, built on first use and then
 * shared by reference.
 */
#include "providers/model.hpp"

namespace kivo::providers {

const record::Record<ModelBinding>& model_binding_record() {
  using B = ModelBinding;
  // An unset number stays 0 in the record; the default it stands for is not filled in here. A new
  // member of ModelBinding needs an entry in this table and a line in its to_json, or it is lost
  // when a binding is written and read again.
  static const record::Record<ModelBinding> r(
      "ModelBinding", {
                          record::text<&B::id>("id"),
                          record::optional_text<&B::alias>("alias"),
                          record::optional_text<&B::context_window_source>("contextWindowSource"),
                          record::optional_text<&B::max_tokens_source>("maxTokensSource"),
                          record::uint32<&B::context_window>("contextWindow").defaulted(),
                          record::uint32<&B::max_tokens>("maxTokens").defaulted(),
                          record::text_list<&B::thinking_levels>("thinkingLevels").defaulted(),
                          record::optional_text<&B::default_thinking_level>("defaultThinkingLevel"),
                          record::optional_flag<&B::supports_images>("supportsImages"),
                          record::optional_flag<&B::supports_documents>("supportsDocuments"),
                          record::optional_flag<&B::available_for_subagents>("availableForSubagents"),
                          record::optional_flag<&B::native_web_search>("nativeWebSearch"),
                      });
  return r;
}

namespace {

// Tests presence, not content: an empty text is still written, and only nullopt leaves the key
// out.
void put_if(Json& out, const char* key, const std::optional<std::string>& v) {
  if (v) out[key] = *v;
}
// A stored false is written as false, so "switched off" stays distinct from "not stated", which
// leaves the key out.
void put_if(Json& out, const char* key, const std::optional<bool>& v) {
  if (v) out[key] = *v;
}

Json text_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

}  // namespace

Json to_json(const ModelBinding& b) {
  Json out = Json::object();
  out["id"] = b.id;
  put_if(out, "alias", b.alias);
  put_if(out, "contextWindowSource", b.context_window_source);
  put_if(out, "maxTokensSource", b.max_tokens_source);
  // Both numbers are written even when 0, so a reader of this JSON meets 0 and has to apply the
  // default itself.
  out["contextWindow"] = b.context_window;
  out["maxTokens"] = b.max_tokens;
  out["thinkingLevels"] = text_array(b.thinking_levels);
  // Null reads back as absence through model_binding_record, so the round trip keeps nullopt. Both
  // branches are made Json because the conditional needs one common type.
  out["defaultThinkingLevel"] = b.default_thinking_level ? Json(*b.default_thinking_level) : Json(nullptr);
  put_if(out, "supportsImages", b.supports_images);
  put_if(out, "supportsDocuments", b.supports_documents);
  put_if(out, "availableForSubagents", b.available_for_subagents);
  put_if(out, "nativeWebSearch", b.native_web_search);
  return out;
}

Json to_json(const ModelCatalogItem& item) {
  Json out = Json::object();
  out["providerId"] = item.provider_id;
  out["modelId"] = item.model_id;
  out["displayName"] = item.display_name;
  out["source"] = item.source;
  out["capabilities"] = text_array(item.capabilities);
  // Here an unknown window is a missing key, whereas a binding writes 0 for it.
  if (item.context_window) out["contextWindow"] = *item.context_window;
  return out;
}

const record::Record<DiscoveredModelInput>& discovered_model_record() {
  using D = DiscoveredModelInput;
  static const record::Record<DiscoveredModelInput> r(
      "DiscoveredModelInput", {
                                  record::text<&D::model_id>("modelId"),
                                  record::text<&D::display_name>("displayName"),
                                  record::text_list<&D::capabilities>("capabilities").defaulted(),
                                  record::optional_uint32<&D::context_window>("contextWindow"),
                              });
  return r;
}

const record::Record<CacheModelsParams>& cache_models_params_record() {
  using C = CacheModelsParams;
  // Building this table calls discovered_model_record(), so the nested table is complete before
  // this one refers to it.
  static const record::Record<CacheModelsParams> r(
      "CacheModelsParams", {
                               record::text<&C::provider_id>("providerId"),
                               record::list<&C::models>("models", discovered_model_record()),
                           });
  return r;
}

}  // namespace kivo::providers
