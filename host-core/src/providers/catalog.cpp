/*
 * Reads a provider's stored model bindings, guards them against being overwritten, and keeps the
 * `models` table of discovered models. One decoder sorts a stored document into four outcomes, and
 * its two users treat damage in opposite ways: the reader logs it and falls back to a single
 * legacy binding or drops the bad elements, while the update guard throws. Call the guard before
 * storing new bindings, since the reader's result may already lack the damaged ones. The table
 * functions are separate from this and work on the connection they are given.
 */
#include "providers/catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "providers/config.hpp"
#include "providers/repository.hpp"
#include "providers/validation.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::providers {
namespace {

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::providers::catalog";
constexpr uint32_t kDefaultContextWindow = 128000;
constexpr uint32_t kDefaultMaxTokens = 8192;

std::string trimmed(std::string_view s) { return std::string(unicode::trim_whitespace(s)); }

// Matches the trimmed wish against levels that must already be normalised, and otherwise takes the
// first level. "omit" need not be in the list but is kept while some level other than "off"
// exists: with {"off", "low"} it stays "omit", with {"off"} it becomes "off". A wish of "high"
// against {"low", "medium"} gives "low". With no levels there is no default at all.
std::optional<std::string> choose_default_level(const std::optional<std::string>& given,
                                                const std::vector<std::string>& levels) {
  const std::string wanted = given ? trimmed(*given) : std::string();
  if (given && wanted == "omit") {
    if (std::ranges::any_of(levels, [](const std::string& l) { return l != "off"; })) return wanted;
    if (levels.empty()) return std::nullopt;
    return levels.front();
  }
  if (levels.empty()) return std::nullopt;
  if (given && std::ranges::find(levels, wanted) != levels.end()) return wanted;
  return levels.front();
}

StoredModels decode_parsed(const std::expected<Json, std::string>& parsed) {
  StoredModels out;
  if (!parsed) {
    out.outcome = StoredModels::Outcome::unreadable;
    out.message = "config_json is not valid JSON: " + parsed.error();
    return out;
  }
  if (!parsed->is_object()) {
    out.outcome = StoredModels::Outcome::unreadable;
    out.message = "config_json root must be an object";
    return out;
  }
  const Json* models = json::member(*parsed, "models");
  if (!models) {
    out.outcome = StoredModels::Outcome::missing;
    return out;
  }
  if (!models->is_array()) {
    out.outcome = StoredModels::Outcome::not_an_array;
    return out;
  }
  out.outcome = StoredModels::Outcome::decoded;
  // A bad element is recorded with its index instead of ending the loop, so the reader can show
  // the rest and the guard can name each fault.
  for (size_t i = 0; i < models->size(); ++i) {
    auto binding = model_binding_record().from_value((*models)[i]);
    if (!binding) {
      out.skipped.emplace_back(i, std::move(binding.error()));
    } else if (unicode::trim_whitespace(binding->id).empty()) {
      // A blank id counts as damage here, because normalising would drop the binding without a
      // trace and the guard would not see it.
      out.skipped.emplace_back(i, "model binding id must be a non-empty string");
    } else {
      out.bindings.push_back(std::move(*binding));
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_model_limit_source(const std::optional<std::string>& source) {
  if (!source) return std::nullopt;
  std::string s = ascii_lower(unicode::trim_whitespace(*source));
  if (s == "user" || s == "catalog") return s;
  return std::nullopt;
}

std::vector<ModelBinding> normalize_model_bindings(const std::vector<ModelBinding>& bindings) {
  std::vector<ModelBinding> out;
  out.reserve(bindings.size());
  for (const auto& b : bindings) {
    std::string id = trimmed(b.id);
    if (id.empty()) continue;
    ModelBinding n = b;
    n.id = std::move(id);
    n.thinking_levels = normalize_thinking_levels(b.thinking_levels);
    n.default_thinking_level = choose_default_level(b.default_thinking_level, n.thinking_levels);
    if (n.alias) {
      n.alias = trimmed(*n.alias);
      if (n.alias->empty()) n.alias.reset();
    }
    n.context_window_source = normalize_model_limit_source(b.context_window_source);
    n.max_tokens_source = normalize_model_limit_source(b.max_tokens_source);
    // Zero stands for a limit that was not given, and each limit is filled in separately: 0 and
    // 4096 become 128000 and 4096. The source labels are left alone.
    if (n.context_window == 0) n.context_window = kDefaultContextWindow;
    if (n.max_tokens == 0) n.max_tokens = kDefaultMaxTokens;
    out.push_back(std::move(n));
  }
  return out;
}

StoredModels decode_stored_models(std::string_view text) { return decode_parsed(parse_config(text)); }

std::vector<ModelBinding> legacy_model_binding(const std::optional<std::string>& model_id) {
  if (!model_id) return {};
  std::string id = trimmed(*model_id);
  if (id.empty()) return {};
  ModelBinding b;
  b.id = std::move(id);
  b.context_window = kDefaultContextWindow;
  b.max_tokens = kDefaultMaxTokens;
  return {std::move(b)};
}

std::vector<ModelBinding> config_model_bindings(std::string_view text, const std::optional<std::string>& default_model_id,
                                                std::string_view provider_id) {
  return config_model_bindings(ParsedConfig(text), default_model_id, provider_id);
}

std::vector<ModelBinding> config_model_bindings(const ParsedConfig& doc, const std::optional<std::string>& default_model_id,
                                                std::string_view provider_id) {
  const auto& parsed = doc.value;
  std::optional<std::string> legacy_id = default_model_id;
  // The document is asked only when the caller has no id at all. A blank id from the caller still
  // counts, and the legacy binding then comes out empty.
  if (!legacy_id && doc.object()) legacy_id = json::string_member(*doc.object(), "modelId");

  StoredModels stored = decode_parsed(parsed);
  switch (stored.outcome) {
    case StoredModels::Outcome::unreadable:
      log::warn(kLogTarget, "invalid provider config_json; reading the legacy binding",
                {{"provider_id", provider_id}, {"reason", stored.message}});
      return legacy_model_binding(legacy_id);
    case StoredModels::Outcome::not_an_array:
      log::warn(kLogTarget, "config_json.models is not an array; reading the legacy binding",
                {{"provider_id", provider_id}});
      return legacy_model_binding(legacy_id);
    // A document without the member is an ordinary old row, so nothing is logged.
    case StoredModels::Outcome::missing: return legacy_model_binding(legacy_id);
    case StoredModels::Outcome::decoded: break;
  }
  for (const auto& [index, reason] : stored.skipped) {
    log::warn(kLogTarget, "skipping an unreadable model binding",
              {{"provider_id", provider_id}, {"index", index}, {"reason", reason}});
  }
  auto bindings = normalize_model_bindings(stored.bindings);
  // An empty array, or one whose elements were all skipped, also ends in the legacy binding.
  if (!bindings.empty()) return bindings;
  return legacy_model_binding(legacy_id);
}

// Passes when the member is absent, since there is nothing to lose, or when each element was read.
// One skipped element is enough to refuse, and the text lists them all, as in "index 0: ...; index
// 2: ...".
void ensure_model_bindings_update_safe(std::string_view text) {
  StoredModels stored = decode_stored_models(text);
  switch (stored.outcome) {
    case StoredModels::Outcome::missing: return;
    case StoredModels::Outcome::unreadable: throw Error("MODEL_BINDINGS_DEGRADED: " + stored.message);
    case StoredModels::Outcome::not_an_array:
      throw Error("MODEL_BINDINGS_DEGRADED: config_json.models is not an array");
    case StoredModels::Outcome::decoded: break;
  }
  if (stored.skipped.empty()) return;
  std::string detail;
  for (const auto& [index, reason] : stored.skipped) {
    if (!detail.empty()) detail += "; ";
    detail += fmt::format("index {}: {}", index, reason);
  }
  throw Error("MODEL_BINDINGS_DEGRADED: " + detail);
}

std::vector<ModelCatalogItem> list_models(db::Connection& conn, const std::optional<std::string>& provider_id) {
  constexpr std::string_view kOne =
      "SELECT provider_id, model_id, display_name, source, capabilities_json, context_window FROM models "
      "WHERE provider_id = ?1 ORDER BY display_name COLLATE NOCASE, model_id";
  constexpr std::string_view kAll =
      "SELECT provider_id, model_id, display_name, source, capabilities_json, context_window FROM models "
      "ORDER BY provider_id, display_name COLLATE NOCASE, model_id";
  auto st = conn.cached(provider_id ? kOne : kAll);
  if (provider_id) st->bind(1, *provider_id);
  std::vector<ModelCatalogItem> out;
  while (st->step()) {
    ModelCatalogItem item;
    item.provider_id = st->text_strict(0);
    item.model_id = st->text_strict(1);
    item.display_name = st->text_strict(2);
    item.source = st->text_strict(3);
    const std::string capabilities = st->text_strict(4);
    if (auto parsed = parse_config(capabilities); parsed && parsed->is_array()) {
      // Capabilities are taken whole or not at all: ["a", 1] leaves the list empty, and so does
      // text that is not a JSON array. The row itself is still returned.
      if (std::ranges::all_of(*parsed, [](const Json& c) { return c.is_string(); })) {
        for (const auto& c : *parsed) item.capabilities.push_back(c.get<std::string>());
      }
    }
    // A null window or one outside 0 to 4294967295 is not taken over; without the range test the
    // cast would wrap 4294967296 to 0.
    if (auto window = st->opt_i64_strict(5); window && *window >= 0 && *window <= UINT32_MAX) {
      item.context_window = static_cast<uint32_t>(*window);
    }
    out.push_back(std::move(item));
  }
  return out;
}

int64_t cache_discovered_models(db::Connection& conn, std::string_view provider_id,
                                const std::vector<DiscoveredModelInput>& models) {
  return db::in_transaction(conn, [&] {
    const int64_t now = time::now_ms();
    // A clash with an existing row updates it unless its source is 'user'; `source` is not in the
    // SET list, so an updated row keeps the one it had. A repeated id in the list updates the row
    // its earlier entry wrote.
    auto st = conn.cached(
        "INSERT INTO models (provider_id, model_id, display_name, source, capabilities_json, context_window, "
        "updated_at) VALUES (?1, ?2, ?3, 'discovered', ?4, ?5, ?6) "
        "ON CONFLICT(provider_id, model_id) DO UPDATE SET display_name = excluded.display_name, "
        "capabilities_json = excluded.capabilities_json, context_window = excluded.context_window, "
        "updated_at = excluded.updated_at WHERE models.source != 'user'");
    int64_t written = 0;
    bool provider_checked = false;
    for (const auto& m : models) {
      std::string id = trimmed(m.model_id);
      // Blank ids are passed over before the provider check, so a list of nothing else returns 0
      // even for an unknown provider.
      if (id.empty()) continue;
      // Checked before the first row, so that the foreign key's own text never reaches the user.
      if (!provider_checked) {
        if (!provider_exists(conn, provider_id)) throw Error(std::string(kProviderNotFound));
        provider_checked = true;
      }
      std::string name = trimmed(m.display_name);
      if (name.empty()) name = id;
      Json capabilities = Json::array();
      for (const auto& c : m.capabilities) capabilities.push_back(c);
      std::optional<int64_t> window;
      if (m.context_window) window = *m.context_window;
      // SQLite takes no new bindings on a statement that has been stepped and not reset.
      st->reset();
      st->bind_all(provider_id, id, name, json::dump(capabilities), window, now);
      written += st->exec();
    }
    return written;
  });
}

}  // namespace kivo::providers
