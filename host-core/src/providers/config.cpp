/*
 * Reads and rewrites a provider's stored settings document. The writers that take text parse it
 * strictly, change a local copy and return new text, so a throw leaves the caller with the old
 * one. The readers are lenient instead: a broken document or a container of the wrong type reads
 * as no value. For the integer limits, thinking levels, headers and account label, a zero or empty
 * value means no setting: writing removes it and reading gives nullopt.
 */
#include "providers/config.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "providers/catalog.hpp"
#include "support/error.hpp"

namespace kivo::providers {
namespace {

constexpr std::string_view kCompatibility = "compatibility";
constexpr std::string_view kLimits = "limits";
constexpr std::string_view kOauth = "oauth";

// The container member `key` of the document, created empty when absent.
Json& container(Json& doc, std::string_view key) {
  auto it = doc.find(key);
  if (it == doc.end()) return doc[std::string(key)] = Json::object();
  if (!it->is_object()) throw Error(fmt::format("provider config_json.{} must be a JSON object", key));
  return *it;
}

// `limits` is created before the branch, so removing a key from a document without it leaves an
// empty object there.
void set_limit(Json& doc, std::string_view key, const std::optional<Json>& value) {
  Json& limits = container(doc, kLimits);
  if (value) {
    limits[std::string(key)] = *value;
  } else {
    limits.erase(std::string(key));
  }
}

// Replaces the whole list, so bindings absent from the argument are gone. Whether the old ones
// could all be read is a separate check, made by `ensure_model_bindings_update_safe`.
void set_models(Json& doc, const std::vector<ModelBinding>& bindings) {
  doc["models"] = to_json(normalize_model_bindings(bindings));
}

// JSON has no form for NaN or infinity, and zero or less means no temperature is set.
bool storable_temperature(double t) { return std::isfinite(t) && t > 0; }

const Json* member_object(const Json* doc, std::string_view key) {
  if (!doc) return nullptr;
  const Json* m = json::member(*doc, key);
  return m && m->is_object() ? m : nullptr;
}

}  // namespace

std::expected<Json, std::string> parse_config(std::string_view text) {
  auto parsed = json::parse_keep_last(text);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  return std::move(*parsed);
}

// Throwing on damage keeps the writers from replacing an unreadable document with a nearly empty
// one.
Json ensure_config_object(std::string_view text) {
  auto parsed = parse_config(text);
  if (!parsed) throw Error("provider config_json is invalid: " + parsed.error());
  if (!parsed->is_object()) throw Error("provider config_json must be a JSON object");
  return std::move(*parsed);
}

// Starts from an empty document, so there is nothing to remove: zero limits, unstorable
// temperatures and empty level lists are passed over, and no container is made for them.
std::string build_provider_config_json(const ConfigOverrides& v) {
  Json doc = Json::object();
  if (v.supports_reasoning) container(doc, kCompatibility)["supportsReasoning"] = *v.supports_reasoning;
  if (v.thinking_levels) {
    auto levels = normalize_thinking_levels(*v.thinking_levels);
    if (!levels.empty()) container(doc, kCompatibility)["supportedThinkingLevels"] = levels;
  }
  if (v.models) set_models(doc, *v.models);
  if (v.context_window && *v.context_window != 0) set_limit(doc, "contextWindow", Json(*v.context_window));
  if (v.max_output_tokens && *v.max_output_tokens != 0) {
    set_limit(doc, "maxOutputTokens", Json(*v.max_output_tokens));
  }
  if (v.temperature && storable_temperature(*v.temperature)) set_limit(doc, "temperature", Json(*v.temperature));
  return json::dump(doc);
}

// An absent override leaves the stored value alone, while a zero limit, an unstorable temperature
// or an empty level list removes it. Merging a context window of 0 into
// {"limits":{"contextWindow":1000,"maxOutputTokens":5}} leaves only maxOutputTokens. With no
// overrides the text is not even parsed, so a damaged document raises no error then.
std::optional<std::string> merge_provider_config_overrides(std::string_view text, const ConfigOverrides& v) {
  if (v.empty()) return std::nullopt;
  // Every step works on the result of the one before; the first failure stores nothing.
  Json doc = ensure_config_object(text);
  if (v.supports_reasoning) container(doc, kCompatibility)["supportsReasoning"] = *v.supports_reasoning;
  if (v.thinking_levels) {
    Json& compat = container(doc, kCompatibility);
    auto levels = normalize_thinking_levels(*v.thinking_levels);
    if (levels.empty()) {
      compat.erase("supportedThinkingLevels");
    } else {
      compat["supportedThinkingLevels"] = levels;
    }
  }
  if (v.models) set_models(doc, *v.models);
  // Reads `*n` untested, so it may be called only behind the has-value checks below.
  auto limit = [](const std::optional<uint32_t>& n) -> std::optional<Json> {
    if (*n == 0) return std::nullopt;
    return Json(*n);
  };
  if (v.context_window) set_limit(doc, "contextWindow", limit(v.context_window));
  if (v.max_output_tokens) set_limit(doc, "maxOutputTokens", limit(v.max_output_tokens));
  if (v.temperature) {
    set_limit(doc, "temperature",
              storable_temperature(*v.temperature) ? std::optional<Json>(Json(*v.temperature)) : std::nullopt);
  }
  return json::dump(doc);
}

std::string config_with_limit(std::string_view text, std::string_view key, const std::optional<Json>& value) {
  Json doc = ensure_config_object(text);
  set_limit(doc, key, value);
  return json::dump(doc);
}

std::string config_with_headers(std::string_view text, const HeaderMap& headers) {
  Json doc = ensure_config_object(text);
  // `config_headers` falls back to this member, so leaving it would bring back an agent the new
  // headers no longer name.
  doc.erase("userAgent");
  HeaderMap checked = normalize_headers_input(headers);
  if (checked.empty()) {
    doc.erase("headers");
  } else {
    doc["headers"] = checked;
  }
  return json::dump(doc);
}

std::string config_with_oauth_account_label(std::string_view text, std::string_view label) {
  Json doc = ensure_config_object(text);
  Json& oauth = container(doc, kOauth);
  // An empty label removes the member, in step with the reader, which takes an empty one as
  // absent.
  if (label.empty()) {
    oauth.erase("accountLabel");
  } else {
    oauth["accountLabel"] = std::string(label);
  }
  return json::dump(doc);
}

std::string config_with_model_bindings(std::string_view text, const std::vector<ModelBinding>& bindings) {
  Json doc = ensure_config_object(text);
  set_models(doc, bindings);
  return json::dump(doc);
}

void retain_storable_headers(Json& record) {
  if (!record.is_object()) return;
  auto it = record.find("headers");
  if (it == record.end() || !it->is_object()) return;
  HeaderMap collected;
  for (const auto& [name, value] : it->items()) {
    // Values that are not strings are not collected, so they vanish when the member is rewritten
    // below.
    if (value.is_string()) collected.emplace(name, value.get<std::string>());
  }
  // With no string value at all the member stays as it is; it is erased only when string values
  // exist and none is storable.
  if (collected.empty()) return;
  HeaderMap kept = storable_headers(collected);
  if (kept.empty()) {
    record.erase(it);
  } else {
    *it = kept;
  }
}

std::optional<HeaderMap> config_headers(const ParsedConfig& doc) {
  const Json* root = doc.object();
  if (!root) return std::nullopt;
  HeaderMap collected;
  if (const Json* headers = member_object(root, "headers")) {
    for (const auto& [name, value] : headers->items()) {
      if (value.is_string()) collected.emplace(name, value.get<std::string>());
    }
  }
  if (auto agent = json::string_member(*root, "userAgent")) {
    // Header names ignore case, so a stored "user-agent" in any spelling wins over the separate
    // member and no second one is added.
    const bool named = std::ranges::any_of(collected, [](const auto& h) { return ascii_lower(h.first) == "user-agent"; });
    if (!named) collected.emplace("User-Agent", std::move(*agent));
  }
  HeaderMap kept = storable_headers(collected);
  if (kept.empty()) return std::nullopt;
  return kept;
}

std::optional<bool> config_reasoning_override(const ParsedConfig& doc) {
  const Json* compat = member_object(doc.object(), kCompatibility);
  return compat ? json::bool_member(*compat, "supportsReasoning") : std::nullopt;
}

std::optional<std::vector<std::string>> config_thinking_levels_override(const ParsedConfig& doc) {
  const Json* compat = member_object(doc.object(), kCompatibility);
  if (!compat) return std::nullopt;
  const Json* levels = json::member(*compat, "supportedThinkingLevels");
  if (!levels || !levels->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& l : *levels) {
    if (l.is_string()) texts.push_back(l.get<std::string>());
  }
  auto normalized = normalize_thinking_levels(texts);
  // Nothing usable reads as no override, so a caller never gets an empty list.
  if (normalized.empty()) return std::nullopt;
  return normalized;
}

std::optional<std::string> config_oauth_account_label(const ParsedConfig& doc) {
  const Json* oauth = member_object(doc.object(), kOauth);
  if (!oauth) return std::nullopt;
  auto label = json::string_member(*oauth, "accountLabel");
  if (!label || label->empty()) return std::nullopt;
  return label;
}

std::optional<uint32_t> config_limit_u32(const ParsedConfig& doc, std::string_view key) {
  const Json* limits = member_object(doc.object(), kLimits);
  if (!limits) return std::nullopt;
  const Json* v = json::member(*limits, key);
  if (!v) return std::nullopt;
  auto n = json::as_u64(*v);  // integers only: 128000.0 and 1e5 are floats
  // Tested before the cast, since 4294967296 would wrap to 0.
  if (!n || *n == 0 || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

std::optional<double> config_limit_f64(const ParsedConfig& doc, std::string_view key) {
  const Json* limits = member_object(doc.object(), kLimits);
  if (!limits) return std::nullopt;
  const Json* v = json::member(*limits, key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<Json> config_value(std::string_view text) {
  auto parsed = parse_config(text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The text forms parse anew on each call; to read several settings of one document, build one
// `ParsedConfig` and use the other forms. Results are returned by value, so none refers to the
// temporary.
std::optional<HeaderMap> config_headers(std::string_view text) { return config_headers(ParsedConfig(text)); }
std::optional<bool> config_reasoning_override(std::string_view text) {
  return config_reasoning_override(ParsedConfig(text));
}
std::optional<std::vector<std::string>> config_thinking_levels_override(std::string_view text) {
  return config_thinking_levels_override(ParsedConfig(text));
}
std::optional<std::string> config_oauth_account_label(std::string_view text) {
  return config_oauth_account_label(ParsedConfig(text));
}
std::optional<uint32_t> config_limit_u32(std::string_view text, std::string_view key) {
  return config_limit_u32(ParsedConfig(text), key);
}
std::optional<double> config_limit_f64(std::string_view text, std::string_view key) {
  return config_limit_f64(ParsedConfig(text), key);
}

}  // namespace kivo::providers
