#pragma once
// The records that carry a provider between the interface, config sync and the `providers`
// table: the provider as shown (never with a secret in it), and the inputs of create, update and
// reorder.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "providers/model.hpp"
#include "secrets.hpp"
#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::providers {

// One provider as the host returns it.
struct ProviderPublic {
  std::string id;
  std::string name;
  std::string vendor_key;
  std::string type;
  std::string protocol;
  bool enabled = true;
  std::optional<std::string> base_url;
  std::string auth_kind;
  bool has_secret = false;  // the API key is stored, or an OAuth credential is
  bool has_oauth = false;
  std::optional<std::string> oauth_account_label;
  std::optional<std::map<std::string, std::string>> headers;
  std::vector<ModelBinding> models;
  std::optional<std::string> default_model_id;  // the first binding's id when there are bindings
  std::optional<std::string> api_style;
  std::optional<bool> supports_reasoning;
  std::optional<std::vector<std::string>> supported_thinking_levels;
  std::optional<uint32_t> context_window;
  std::optional<uint32_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<std::string> owner_plugin_id;
  int64_t created_at = 0;  // Unix milliseconds; written as RFC 3339 text
  int64_t updated_at = 0;
};

Json to_json(const ProviderPublic& provider);
inline Json to_json(const std::vector<ProviderPublic>& providers) { return to_json_array(providers); }

// The keys create and update share after "name", in their declared order.
struct ProviderSettingsInput {
  std::optional<std::string> vendor_key;
  std::optional<std::string> type;
  std::optional<std::string> protocol;
  std::optional<std::string> base_url;
  std::optional<std::string> auth_kind;
  std::optional<std::vector<ModelBinding>> models;
  std::optional<std::string> default_model_id;
  std::optional<std::string> secret_value;  // the API key, stored when not empty
  std::optional<std::string> api_style;
  std::optional<std::string> oauth_account_label;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> supports_reasoning;
  std::optional<std::vector<std::string>> supported_thinking_levels;
  std::optional<uint32_t> context_window;
  std::optional<uint32_t> max_output_tokens;
  std::optional<double> temperature;
};

struct ProviderCreateInput : ProviderSettingsInput {
  std::string name;
};

// Absent and null both mean "no change"; no key can clear a column.
struct ProviderUpdateInput : ProviderSettingsInput {
  std::string id;
  std::optional<std::string> name;
  std::optional<bool> enabled;
};

enum class Placement { before, after };

struct ProviderReorderInput {
  std::string id;
  std::string target_id;
  Placement placement = Placement::before;
};

// The readers of the three inputs: exact keys, unknown keys ignored, the array form accepted.
// Create and update conceal refused values in their messages: those records carry the key.
std::expected<ProviderCreateInput, std::string> read_create_input(Json value);
std::expected<ProviderUpdateInput, std::string> read_update_input(Json value);
std::expected<ProviderReorderInput, std::string> read_reorder_input(Json value);

// The columns every provider read selects, in the order provider_from_row reads them.
inline constexpr std::string_view kProviderColumns =
    "SELECT id, name, vendor_key, type, protocol, enabled, base_url, auth_kind, secret_ref, default_model_id, "
    "api_style, config_json, created_at, updated_at, owner_plugin_id FROM providers";

// One row of kProviderColumns as the provider shown. A column of the wrong storage class
// (config_json aside, which then reads as "{}") throws; a secret-store lookup that fails counts
// as no secret.
ProviderPublic provider_from_row(const db::Statement& row, const SecretStore& secrets);

}  // namespace kivo::providers
