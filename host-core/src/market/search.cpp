/*
 * Answers marketplace searches and detail requests from the loaded catalog, joined with what the
 * manager has installed. Both paths build the same summary, which picks the newest version not
 * withdrawn, chooses display texts by locale, and derives trust, installability and the update
 * flag from it and the source URL. A search filters entries before summarising them and sorts by
 * displayed name; a detail request adds the version list, newest first. The JSON writers turn the
 * results into the members a client reads.
 */
#include "market/search.hpp"

#include <algorithm>

#include "market/source.hpp"
#include "market/versions.hpp"
#include "plugins/validation.hpp"
#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::market {
namespace {

using unicode::ascii_lower;

// The display chain: the manager's display locale, then the other one.
std::vector<std::string> display_chain(const plugins::PluginManager& manager) {
  // A locale other than "en" is followed by "en", so the chain holds two different tags in either
  // case.
  const std::string first = plugins::plugin_display_locale(manager.locale());
  return {first, first == "en" ? "zh-CN" : "en"};
}

// The fallback works per field, not per locale: with a name in the first locale but a blank
// description, the name comes from the first and the description from the second. nullopt tells
// the caller to use the entry's plain text.
template <class Pick>
std::optional<std::string> localized(const std::optional<I18nMap>& i18n, const std::vector<std::string>& chain,
                                     Pick pick) {
  if (!i18n) return std::nullopt;
  for (const auto& tag : chain) {
    auto it = i18n->find(tag);
    if (it == i18n->end()) continue;
    const std::optional<std::string>& text = pick(it->second);
    if (text && !unicode::is_blank(*text)) return *text;  // as written, untrimmed
  }
  return std::nullopt;
}

// Only http and https URLs have their host checked, against the catalog's source; other URLs are
// not judged here. package_host_allowed refuses by throwing, which becomes a plain false so that
// one refused entry does not end a whole search.
bool installable(const MarketVersion& v, std::string_view source_url) {
  if (unicode::is_blank(v.shasum) || unicode::is_blank(v.url) || !host_supports_version(v)) return false;
  if (v.url.starts_with("http://") || v.url.starts_with("https://")) {
    try {
      plugins::package_host_allowed(v.url, source_url);
    } catch (const Error&) {
      return false;
    }
  }
  return true;
}

// The pointer leads into the catalog and is valid only as long as that lives. Of entries with the
// same id, the first is found.
const MarketCatalogEntry* find_entry(const MarketCatalogFile& catalog, std::string_view id) {
  for (const auto& e : catalog.plugins)
    if (e.id == id) return &e;
  return nullptr;
}


}  // namespace

// Relies on no order in the list. Of 1.2.0, a yanked 1.9.0 and 1.3.0, it gives index 2. Equal
// versions go to the later one, because of the >= test. An entry with no versions, or with only
// yanked ones, gives nullopt.
std::optional<size_t> latest_version_index(const MarketCatalogEntry& entry) {
  std::optional<size_t> best;
  for (size_t i = 0; i < entry.versions.size(); ++i) {
    if (entry.versions[i].yanked) continue;
    if (!best || compare_plugin_versions(entry.versions[i].version, entry.versions[*best].version) >= 0) best = i;
  }
  return best;
}

// A stated trust outranks the verified flag, and "verified" counts only from the built-in catalog:
// " Verified " from another source becomes "community". Any other word gives "unknown", even when
// the flag is set.
std::string resolve_trust(const MarketCatalogEntry& entry, std::string_view source_url) {
  std::string stated;
  if (entry.trust && !unicode::is_blank(*entry.trust)) {
    stated = std::string(unicode::trim_whitespace(*entry.trust));
    for (char& c : stated) c = ascii_lower(c);
  } else {
    stated = entry.verified ? "verified" : "community";
  }
  if (stated == "community") return "community";
  if (stated == "verified") return is_builtin_catalog_url(source_url) ? "verified" : "community";
  return "unknown";
}

// Takes in every locale, so a query matches a translation even when another language is displayed.
// The space between texts keeps the end of one from running into the start of the next.
std::string localized_search_haystack(const std::optional<I18nMap>& i18n) {
  std::string out;
  if (!i18n) return out;
  bool first = true;
  auto add = [&](const std::optional<std::string>& t) {
    if (!t) return;
    if (!first) out += ' ';
    out += *t;
    first = false;
  };
  for (const auto& [tag, texts] : *i18n) {
    add(texts.name);
    add(texts.description);
  }
  return out;
}

MarketPluginSummary to_market_summary(const MarketCatalogEntry& entry, const plugins::PluginManager& manager,
                                      std::string_view source_url) {
  const auto chain = display_chain(manager);
  const auto latest = latest_version_index(entry);
  // Null when no version can be offered. The summary then shows "0.0.0" and the current time, has
  // no permissions and is not installable, which also rules out an update.
  const MarketVersion* v = latest ? &entry.versions[*latest] : nullptr;
  MarketPluginSummary s;
  s.id = entry.id;
  s.name = localized(entry.i18n, chain, [](const PluginDisplayI18n& t) -> const auto& { return t.name; })
               .value_or(entry.name);
  s.description =
      localized(entry.i18n, chain, [](const PluginDisplayI18n& t) -> const auto& { return t.description; })
          .value_or(entry.description);
  s.author = entry.author;
  s.icon_url = entry.icon_url;
  s.latest_version = v ? v->version : "0.0.0";
  s.downloads = entry.downloads;
  s.updated_at = v ? v->published_at : plugins::now_rfc3339();
  s.categories = entry.categories;
  if (v) s.permission_summary = v->permissions;
  s.verified = entry.verified;
  s.trust = resolve_trust(entry, source_url);
  s.publisher_id = entry.publisher_id;
  for (const auto& p : manager.entries())
    if (p.id == entry.id) {
      // Set together with installed_version, which is why the update test below may dereference
      // that once it has seen installed.
      s.installed = true;
      s.installed_version = p.localized(manager.locale()).version;
      break;
    }
  s.installable = v && installable(*v, source_url);
  // An update is offered only where it can be taken: as the update check does, never for a
  // version this host cannot install.
  s.update_available =
      s.installed && s.installable && compare_plugin_versions(s.latest_version, *s.installed_version) > 0;
  // all_of is true for an empty list, so the first test keeps an entry without versions from being
  // shown as yanked.
  s.yanked = !entry.versions.empty() && std::ranges::all_of(entry.versions, [](const auto& x) { return x.yanked; });
  return s;
}

std::vector<MarketPluginSummary> market_search(const plugins::PluginManager& manager,
                                               const std::optional<std::string>& query,
                                               const std::optional<std::string>& category) {
  const LoadedCatalog loaded = load_cached_catalog(manager);
  const std::string source_url = market_source_url(manager.channel());
  // A missing or blank query gives an empty needle, which skips the text filter and lets every
  // entry through.
  const std::string needle = unicode::to_lower(unicode::trim_whitespace(query.value_or("")));
  std::vector<MarketPluginSummary> out;
  for (const auto& e : loaded.catalog.plugins) {
    if (category && !category->empty() &&
        std::ranges::none_of(e.categories, [&](const std::string& c) { return unicode::equals_ignore_ascii_case(c, *category); }))
      continue;
    if (!needle.empty()) {
      // One joined text is searched for the needle as a substring, so a query of two words can
      // match across the end of one field and the start of the next.
      const std::string haystack = unicode::to_lower(e.id + " " + e.name + " " + e.description + " " + e.author + " " +
                                                     localized_search_haystack(e.i18n));
      if (haystack.find(needle) == std::string::npos) continue;
    }
    out.push_back(to_market_summary(e, manager, source_url));
  }
  // Lower-casing once per entry spares doing it in each comparison. The index leads back to the
  // summary, and the stable sort leaves equal names in catalog order.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < out.size(); ++i) keys.emplace_back(unicode::to_lower(out[i].name), i);
  std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<MarketPluginSummary> sorted;
  sorted.reserve(out.size());
  // Each index occurs once in keys, so no summary is moved from twice.
  for (const auto& [key, i] : keys) sorted.push_back(std::move(out[i]));
  return sorted;
}

MarketPluginDetail market_get(const plugins::PluginManager& manager, std::string_view id) {
  const LoadedCatalog loaded = load_cached_catalog(manager);
  const MarketCatalogEntry* found = find_entry(loaded.catalog, id);
  if (!found) throw Error("PLUGIN_NOT_FOUND: " + std::string(id));
  // Copied, since the sort below reorders the versions and the loaded catalog is const.
  MarketCatalogEntry entry = *found;
  // Being stable, the sort leaves equal versions in their order, so latest_version_index settles a
  // tie on the same one as in a search.
  std::ranges::stable_sort(entry.versions, [](const MarketVersion& a, const MarketVersion& b) {
    return compare_plugin_versions(a.version, b.version) > 0;
  });
  const std::string source_url = market_source_url(manager.channel());
  MarketPluginDetail d;
  d.summary = to_market_summary(entry, manager, source_url);
  if (const auto latest = latest_version_index(entry)) d.permissions = entry.versions[*latest].permissions;
  d.safety_notes =
      localized(entry.i18n, display_chain(manager), [](const PluginDisplayI18n& t) -> const auto& { return t.safety_notes; });
  if (!d.safety_notes) d.safety_notes = entry.safety_notes;
  d.readme_markdown = entry.readme_markdown;
  d.homepage = entry.homepage;
  d.repository = entry.repository;
  // Moved last, because the summary and the permissions above still read the versions.
  d.versions = std::move(entry.versions);
  return d;
}

Json to_json(const MarketPluginSummary& s) {
  Json o = Json::object();
  o["id"] = s.id;
  o["name"] = s.name;
  o["description"] = s.description;
  o["author"] = s.author;
  json::put_optional(o, "iconUrl", s.icon_url);
  o["latestVersion"] = s.latest_version;
  json::put_optional(o, "downloads", s.downloads);
  o["updatedAt"] = s.updated_at;
  o["categories"] = s.categories;
  o["permissionSummary"] = s.permission_summary;
  o["verified"] = s.verified;
  o["trust"] = s.trust;
  json::put_optional(o, "publisherId", s.publisher_id);
  o["installed"] = s.installed;
  json::put_optional(o, "installedVersion", s.installed_version);
  o["updateAvailable"] = s.update_available;
  o["installable"] = s.installable;
  o["yanked"] = s.yanked;
  return o;
}

// Starts from the summary's object, so both sets of members share one level. A key added here must
// differ from the summary's, or it would overwrite that value.
Json to_json(const MarketPluginDetail& d) {
  Json o = to_json(d.summary);
  json::put_optional(o, "readmeMarkdown", d.readme_markdown);
  o["versions"] = versions_json(d.versions);
  o["screenshots"] = Json::array();
  json::put_optional(o, "homepage", d.homepage);
  json::put_optional(o, "repository", d.repository);
  o["permissions"] = d.permissions;
  json::put_optional(o, "safetyNotes", d.safety_notes);
  return o;
}

}  // namespace kivo::market
