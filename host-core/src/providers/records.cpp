/*
 * Converts providers at both ends: JSON input into the create, update and reorder records, and a
 * database row into the provider shown and then into JSON. Create and update share one list of
 * setting fields, appended to each record's own fields through accessors that know the derived
 * type. A row is combined with its parsed configuration document and with lookups in the secret
 * store, which leave only flags in the result. The key tables are built once, on first use.
 */
#include "providers/records.hpp"

#include "providers/catalog.hpp"
#include "providers/config.hpp"
#include "providers/credentials.hpp"
#include "support/time.hpp"

namespace kivo::providers {
namespace {

// The shared settings are members of a base; the reader reaches them through the record that
// inherits them.
template <class T, auto M>
void* inherited_member(void* owner) {
  // The untyped pointer addresses the whole T, so it must be cast to T before the base member is
  // applied. Casting straight to the base would be right only if the base lay at the very start of
  // T.
  return &(static_cast<T*>(owner)->*M);
}

template <class T, auto M>
record::Field inherited(record::Field f) {
  // Replaces only the accessor, which the field helper made for the base type; the key name and
  // the reading rules of the field stay as they were.
  f.access.member = &inherited_member<T, M>;
  return f;
}

template <class T>
void add_settings_fields(std::vector<record::Field>& f) {
  using S = ProviderSettingsInput;
  // The order of these calls is the field order in both records. The array form of an input goes
  // by position, so a new setting put in the middle would shift the meaning of the elements after
  // it.
  f.push_back(inherited<T, &S::vendor_key>(record::optional_text<&S::vendor_key>("vendorKey")));
  f.push_back(inherited<T, &S::type>(record::optional_text<&S::type>("type")));
  f.push_back(inherited<T, &S::protocol>(record::optional_text<&S::protocol>("protocol")));
  f.push_back(inherited<T, &S::base_url>(record::optional_text<&S::base_url>("baseUrl")));
  f.push_back(inherited<T, &S::auth_kind>(record::optional_text<&S::auth_kind>("authKind")));
  f.push_back(inherited<T, &S::models>(record::optional_list<&S::models>("models", model_binding_record())));
  f.push_back(inherited<T, &S::default_model_id>(record::optional_text<&S::default_model_id>("defaultModelId")));
  f.push_back(inherited<T, &S::secret_value>(record::optional_text<&S::secret_value>("secretValue")));
  f.push_back(inherited<T, &S::api_style>(record::optional_text<&S::api_style>("apiStyle")));
  f.push_back(
      inherited<T, &S::oauth_account_label>(record::optional_text<&S::oauth_account_label>("oauthAccountLabel")));
  f.push_back(inherited<T, &S::headers>(record::optional_text_map<&S::headers>("headers")));
  f.push_back(
      inherited<T, &S::supports_reasoning>(record::optional_flag<&S::supports_reasoning>("supportsReasoning")));
  f.push_back(inherited<T, &S::supported_thinking_levels>(
      record::optional_text_list<&S::supported_thinking_levels>("supportedThinkingLevels")));
  f.push_back(inherited<T, &S::context_window>(record::optional_uint32<&S::context_window>("contextWindow")));
  f.push_back(
      inherited<T, &S::max_output_tokens>(record::optional_uint32<&S::max_output_tokens>("maxOutputTokens")));
  f.push_back(inherited<T, &S::temperature>(record::optional_float64<&S::temperature>("temperature")));
}

const record::Record<ProviderCreateInput>& create_record() {
  static const record::Record<ProviderCreateInput> r("ProviderCreateInput", [] {
    // "name" comes before the shared settings, as it does in the update record after "id".
    std::vector<record::Field> f{record::text<&ProviderCreateInput::name>("name")};
    add_settings_fields<ProviderCreateInput>(f);
    return f;
  }());
  return r;
}

const record::Record<ProviderUpdateInput>& update_record() {
  static const record::Record<ProviderUpdateInput> r("ProviderUpdateInput", [] {
    std::vector<record::Field> f{record::text<&ProviderUpdateInput::id>("id"),
                                 record::optional_text<&ProviderUpdateInput::name>("name")};
    add_settings_fields<ProviderUpdateInput>(f);
    // "enabled" exists only for updates and follows the shared settings, so they keep the same
    // sequence in both records.
    f.push_back(record::optional_flag<&ProviderUpdateInput::enabled>("enabled"));
    return f;
  }());
  return r;
}

// The texts stand in the same order as the enumerators of Placement; keep the two lists in step.
const record::Variants kPlacements{"enum Placement", {"before", "after"}};

const record::Record<ProviderReorderInput>& reorder_record() {
  using R = ProviderReorderInput;
  static const record::Record<ProviderReorderInput> r(
      "ProviderReorderInput", {
                                  record::text<&R::id>("id"),
                                  record::text<&R::target_id>("targetId"),
                                  record::variant<&R::placement>("placement", kPlacements),
                              });
  return r;
}

constexpr record::ReadOptions kConcealed{.quote_values = false};

// For keys that are present even without a value; the optional keys that may be missing are tested
// one by one in to_json.
Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::expected<ProviderCreateInput, std::string> read_create_input(Json value) {
  return create_record().from_value(std::move(value), kConcealed);
}

std::expected<ProviderUpdateInput, std::string> read_update_input(Json value) {
  return update_record().from_value(std::move(value), kConcealed);
}

// Keeps the default read options, because this record has no field for a key and a refused value
// may be quoted.
std::expected<ProviderReorderInput, std::string> read_reorder_input(Json value) {
  return reorder_record().from_value(std::move(value));
}

// Absence has two forms here: "baseUrl", "defaultModelId" and "apiStyle" are written as null,
// while the other optional values leave their key out. Of the credentials only the two flags and
// the account label appear.
Json to_json(const ProviderPublic& p) {
  Json out = Json::object();
  out["id"] = p.id;
  out["name"] = p.name;
  out["vendorKey"] = p.vendor_key;
  out["type"] = p.type;
  out["protocol"] = p.protocol;
  out["enabled"] = p.enabled;
  out["baseUrl"] = optional_text(p.base_url);
  out["authKind"] = p.auth_kind;
  out["hasSecret"] = p.has_secret;
  out["hasOauth"] = p.has_oauth;
  if (p.oauth_account_label) out["oauthAccountLabel"] = *p.oauth_account_label;
  if (p.headers) out["headers"] = *p.headers;
  out["models"] = to_json(p.models);
  out["defaultModelId"] = optional_text(p.default_model_id);
  out["apiStyle"] = optional_text(p.api_style);
  if (p.supports_reasoning) out["supportsReasoning"] = *p.supports_reasoning;
  if (p.supported_thinking_levels) out["supportedThinkingLevels"] = *p.supported_thinking_levels;
  if (p.context_window) out["contextWindow"] = *p.context_window;
  if (p.max_output_tokens) out["maxOutputTokens"] = *p.max_output_tokens;
  if (p.temperature) out["temperature"] = *p.temperature;
  if (p.owner_plugin_id) out["ownerPluginId"] = *p.owner_plugin_id;
  out["createdAt"] = time::ms_to_ts(p.created_at);
  out["updatedAt"] = time::ms_to_ts(p.updated_at);
  return out;
}

ProviderPublic provider_from_row(const db::Statement& row, const SecretStore& secrets) {
  // The enumerators are column indexes, from id = 0 through secret_ref = 8 and config_json = 11 to
  // owner_plugin_id = 14. They must match the select list of kProviderColumns, so a column added
  // there needs its name here at the same place.
  enum Col { id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, default_model_id,
             api_style, config_json, created_at, updated_at, owner_plugin_id };
  ProviderPublic p;
  const auto ref = row.opt_text_strict(secret_ref);
  p.id = row.text_strict(id);
  // Read ahead of the other columns because the bindings are built with it, and it is also the
  // fallback for the default model below.
  const auto stored_default = row.opt_text_strict(default_model_id);
  // A document that cannot be read as text counts as an empty one.
  const ParsedConfig doc(row.column_type(config_json) == db::ColumnType::text ? row.get_text(config_json)
                                                                               : std::string("{}"));
  // The document is parsed once, and this and the later config readers share the result. Damaged
  // JSON therefore leaves the settings unset without failing the row.
  p.models = config_model_bindings(doc, stored_default, p.id);
  // A null reference ends the test before the store is asked.
  const bool has_key = ref && secrets.has(*ref);
  // No column holds the OAuth reference; it is derived from the id, which is why the id must be
  // set before this line.
  p.has_oauth = secrets.has(oauth_ref(p.id));
  // True for either credential, so a provider with only an OAuth credential has has_secret set
  // although get_secret_for_provider may find no key.
  p.has_secret = has_key || p.has_oauth;
  p.name = row.text_strict(name);
  p.vendor_key = row.text_strict(vendor_key);
  p.type = row.text_strict(type);
  p.protocol = row.text_strict(protocol);
  // Any number other than 0 counts as enabled.
  p.enabled = row.i64_strict(enabled) != 0;
  p.base_url = row.opt_text_strict(base_url);
  p.auth_kind = row.text_strict(auth_kind);
  p.oauth_account_label = config_oauth_account_label(doc);
  p.headers = config_headers(doc);
  p.supports_reasoning = config_reasoning_override(doc);
  p.supported_thinking_levels = config_thinking_levels_override(doc);
  // A stored 0 or 4294967296 lies outside the accepted range and reads as absent, so to_json then
  // leaves "contextWindow" out.
  p.context_window = config_limit_u32(doc, "contextWindow");
  p.max_output_tokens = config_limit_u32(doc, "maxOutputTokens");
  p.temperature = config_limit_f64(doc, "temperature");
  // Bindings win over the column: with bindings m1, m2 and a stored default of m2, the result is
  // m1. The column counts only when there are no bindings.
  p.default_model_id = p.models.empty() ? stored_default : std::optional<std::string>(p.models.front().id);
  p.api_style = row.opt_text_strict(api_style);
  p.owner_plugin_id = row.opt_text_strict(owner_plugin_id);
  p.created_at = row.i64_strict(created_at);
  p.updated_at = row.i64_strict(updated_at);
  return p;
}

}  // namespace kivo::providers
