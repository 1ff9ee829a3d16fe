#pragma once
// The provider configuration document: the JSON object in `providers.config_json` that holds
// what has no column of its own.
//
//   {"compatibility": {"supportsReasoning": bool, "supportedThinkingLevels": [level...]},
//    "headers": {name: value}, "userAgent": text (older form, read only),
//    "limits": {"contextWindow": u32, "maxOutputTokens": u32, "temperature": number},
//    "oauth": {"accountLabel": text}, "models": [ModelBinding...], "modelId": text (older form)}
//
// Writers take the stored text and give the new text; they change only the members they name,
// keep every member they do not know, and write compact JSON with keys in byte order. They
// throw kivo::Error and then store nothing. Readers never fail: a damaged document or a member
// of another type reads as absent. Config sync reads and writes providers through these too.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/model.hpp"
#include "providers/validation.hpp"
#include "support/json.hpp"

namespace kivo::providers {

// Parses a stored document (a repeated key keeps its last value): the value, or the JSON
// reader's message.
std::expected<Json, std::string> parse_config(std::string_view text);

// The document as an object. Throws "provider config_json is invalid: {message}" or
// "provider config_json must be a JSON object".
Json ensure_config_object(std::string_view text);

// The values of the document that provider create and update set from their input.
struct ConfigOverrides {
  std::optional<bool> supports_reasoning{};
  std::optional<std::vector<std::string>> thinking_levels{};
  std::optional<std::vector<ModelBinding>> models{};
  std::optional<uint32_t> context_window{};
  std::optional<uint32_t> max_output_tokens{};
  std::optional<double> temperature{};

  bool empty() const {
    return !supports_reasoning && !thinking_levels && !models && !context_window && !max_output_tokens && !temperature;
  }
};

// The document of a new provider. Levels that normalise to none are not stored; nor are a zero
// limit or a temperature that is not finite and above 0. Bindings are stored normalised.
std::string build_provider_config_json(const ConfigOverrides& values);

// Applies the given values to the stored document, in a fixed order; nullopt when none is
// given (the stored text stays, even when it is damaged). In an update 0 clears a limit, a
// temperature of 0 or below clears the temperature, and levels that normalise to none clear
// the stored levels; the reasoning switch can change but not be cleared.
std::optional<std::string> merge_provider_config_overrides(std::string_view text, const ConfigOverrides& values);

// Sets "limits".key to the value, or removes it (keeping "limits") with nullopt.
std::string config_with_limit(std::string_view text, std::string_view key, const std::optional<Json>& value);

// Replaces every stored header with the strictly checked map (removing "userAgent"); an empty
// result removes "headers". Throws the "HEADERS_INVALID: " errors.
std::string config_with_headers(std::string_view text, const HeaderMap& headers);

// Sets "oauth"."accountLabel" exactly as given; an empty label removes it, keeping "oauth".
std::string config_with_oauth_account_label(std::string_view text, std::string_view label);

// Replaces "models" with the normalised bindings (an empty list stores []).
std::string config_with_model_bindings(std::string_view text, const std::vector<ModelBinding>& bindings);

// For an imported provider record (a JSON object): keeps only the storable text headers of its
// "headers" member, removing the member when none remains. Never fails.
void retain_storable_headers(Json& record);

// A stored document parsed once, for reading several values of it.
struct ParsedConfig {
  explicit ParsedConfig(std::string_view text) : value(parse_config(text)) {}
  std::expected<Json, std::string> value;
  // The object, or nullptr when the text is not JSON or not an object.
  const Json* object() const { return value && value->is_object() ? &*value : nullptr; }
};

// Readers, over the parsed document (a failed parse or a non-object reads as nothing).
std::optional<HeaderMap> config_headers(const ParsedConfig& doc);
std::optional<bool> config_reasoning_override(const ParsedConfig& doc);
std::optional<std::vector<std::string>> config_thinking_levels_override(const ParsedConfig& doc);
std::optional<std::string> config_oauth_account_label(const ParsedConfig& doc);
// A whole number written without sign, fraction or exponent, 1..4294967295.
std::optional<uint32_t> config_limit_u32(const ParsedConfig& doc, std::string_view key);
// Any number; whole numbers are converted.
std::optional<double> config_limit_f64(const ParsedConfig& doc, std::string_view key);

// The same readers over the stored text.
std::optional<Json> config_value(std::string_view text);
std::optional<HeaderMap> config_headers(std::string_view text);
std::optional<bool> config_reasoning_override(std::string_view text);
std::optional<std::vector<std::string>> config_thinking_levels_override(std::string_view text);
std::optional<std::string> config_oauth_account_label(std::string_view text);
std::optional<uint32_t> config_limit_u32(std::string_view text, std::string_view key);
std::optional<double> config_limit_f64(std::string_view text, std::string_view key);

}  // namespace kivo::providers
