/*
 * Turns the marketplace source URL into a parsed catalog and keeps one copy on disk as two files,
 * the catalog and its metadata. A refresh goes through a freshness check, a fetch, parsing, the
 * resolving of relative package URLs and the store; a load reads the stored copy or answers with
 * the built-in catalog. The source URL in the metadata ties the copy to its source and decides the
 * origin a loaded catalog gets. On a CatalogPlace these steps run straight through; on a
 * MarketAccess the disk work runs inside access.with and the fetch between two such calls, so the
 * source is compared again before storing.
 */
#include "market/source.hpp"

#include <fmt/format.h>

#include "market/demo.hpp"
#include "platform/platform.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/rfc3339.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

// The same clock stamps fetchedAt and measures its age, so a test that sets it controls both sides
// of the freshness check.
int64_t now_of(const CatalogPlace& place) { return place.now_ms ? place.now_ms() : time::now_ms(); }

// Path bytes need not be UTF-8 on each platform, so they are repaired before they go into an error
// message.
std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.string()); }

// Absent, unreadable and malformed metadata all give nullopt, so callers handle them alike. Valid
// JSON that is not an object is still returned; meta_string deals with that.
std::optional<Json> read_meta(const fs::path& data_dir) {
  std::optional<std::string> text;
  try {
    text = files::read_file_if_exists(cache_meta_path(data_dir));
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  Json meta = Json::parse(*text, nullptr, false);
  if (meta.is_discarded()) return std::nullopt;
  return meta;
}

// A value of another type counts as missing: a numeric "sourceUrl" gives nullopt, just as an
// absent key does.
std::optional<std::string> meta_string(const std::optional<Json>& meta, const char* key) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find(key);
  if (it == meta->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The prefix is matched case-sensitively; whatever does not start with it gets the network origin,
// which may not name local package files.
CatalogOrigin origin_of_url(std::string_view url) {
  return url.starts_with("file://") ? CatalogOrigin::local_file : CatalogOrigin::network;
}

// A stored catalog counts as local only when its metadata names this very file:// source.
CatalogOrigin origin_of_cache(const std::optional<Json>& meta, std::string_view source_url) {
  const auto stored = meta_string(meta, "sourceUrl");
  return stored && *stored == source_url ? origin_of_url(source_url) : CatalogOrigin::network;
}

// A fetch reports no progress; `cancelled` ends a running curl.
class FetchObserver : public plugins::InstallObserver {
 public:
  explicit FetchObserver(std::function<bool()> cancelled) : cancelled_(std::move(cancelled)) {}
  void progress(plugins::InstallProgress) override {}
  // Calling an empty std::function would throw std::bad_function_call, so an unset one is tested
  // first and means "not cancelled".
  bool cancelled() override { return cancelled_ && cancelled_(); }

 private:
  std::function<bool()> cancelled_;
};

// The download path for every scheme: a file:// source is read only when it resolves (links
// and ".." resolved) to a regular file under plugins/market, at most 50 MiB, whichever way it
// was chosen (settings or the environment).
std::string fetch(const CatalogPlace& place, const std::function<bool()>& cancelled) {
  try {
    plugins::DownloadReport report(std::make_shared<FetchObserver>(cancelled), "", "");
    return plugins::download_url_observed(place.download, place.source_url, std::nullopt, 0, report);
  } catch (const Error& e) {
    throw Error("PLUGIN_NETWORK: failed to fetch marketplace catalog: " + e.message());
  }
}

// Rewrites relative package URLs in place. The catalog's own artifact base wins; otherwise the
// source URL up to its last slash serves, so a source ending in /a/catalog.json gives a base
// ending in /a/.
void resolve_package_urls(MarketCatalogFile& catalog, std::string_view source_url) {
  std::optional<std::string> base;
  if (catalog.artifact_base_url && !unicode::is_blank(*catalog.artifact_base_url)) {
    base = std::string(unicode::trim_whitespace(*catalog.artifact_base_url));
    // Without this slash, base "x/pkgs" and URL "p.zip" would join to "x/pkgsp.zip".
    if (!base->ends_with('/')) *base += '/';
  } else if (const size_t slash = source_url.rfind('/'); slash != std::string_view::npos) {
    base = std::string(source_url.substr(0, slash + 1));
  }
  if (!base) return;
  for (auto& entry : catalog.plugins)
    for (auto& v : entry.versions) {
      if (v.url.starts_with("http://") || v.url.starts_with("https://") || v.url.starts_with("file://")) continue;
      // Leading slashes are dropped, so "/p/a.zip" lands under the base and not at the host's
      // root. A URL that is empty or only slashes becomes the base itself.
      const size_t keep = v.url.find_first_not_of('/');
      v.url = *base + (keep == std::string::npos ? std::string() : v.url.substr(keep));
    }
}

std::string meta_text(const MarketCatalogFile& catalog, std::string_view source_url, const std::string& fetched_at) {
  OJson o = OJson::object();
  o["fetchedAt"] = fetched_at;
  o["pluginCount"] = catalog.plugins.size();
  o["providerId"] = catalog.provider_id;
  o["sourceUrl"] = source_url;
  // The replace handler writes U+FFFD for invalid UTF-8. The default one would throw a JSON
  // exception, which is no kivo Error and would pass by the cleanup in store.
  return o.dump(2, ' ', false, OJson::error_handler_t::replace);
}

void create_folder_of(const fs::path& file) {
  if (auto ec = files::create_private_dirs(file.parent_path()))
    throw Error(fmt::format("create {}: {}", path_text(file.parent_path()), ec.message()));
}

// Both files whole; a catalog whose metadata could not be written is taken away again, so it
// is never served for a source it did not come from.
void store(const CatalogPlace& place, const MarketCatalogFile& catalog) {
  const fs::path catalog_file = catalog_path(place.data_dir);
  create_folder_of(catalog_file);
  files::write_atomic(catalog_file, catalog_text(catalog));
  const int64_t now = now_of(place);
  // The clock counts milliseconds and the formatter takes nanoseconds: 1,500 ms becomes
  // 1,500,000,000 ns.
  const std::string fetched_at =
      place.now_ms ? rfc3339_utc_from_ns(now * 1'000'000) : rfc3339_utc_now();
  try {
    files::write_atomic(cache_meta_path(place.data_dir), meta_text(catalog, place.source_url, fetched_at));
  } catch (const Error&) {
    std::error_code ec;
    // The error_code form does not throw on a failed removal, so the rethrow below passes on the
    // original write error.
    fs::remove(catalog_file, ec);
    throw;
  }
}

// The cache of this source when a refresh without force may reuse it.
bool cache_is_fresh(const CatalogPlace& place) {
  std::error_code ec;
  if (!fs::exists(catalog_path(place.data_dir), ec)) return false;
  // A missing sourceUrl passes this check, so it is the metadata test below that keeps a catalog
  // without any metadata from counting as fresh.
  if (!cached_catalog_matches_source(place.data_dir, place.source_url)) return false;
  const auto meta = read_meta(place.data_dir);
  if (!meta) return false;
  const auto fetched = meta_string(meta, "fetchedAt").value_or("");
  const auto fetched_ms = time::parse_rfc3339_ms(fetched);
  if (!fetched_ms) return false;
  // An age of 299,999 ms gives 299 and is fresh; 300,000 ms gives 300 and is not.
  const int64_t age_seconds = (now_of(place) - *fetched_ms) / 1000;  // truncated toward zero
  return age_seconds < kCacheFreshSeconds;
}

LoadedCatalog built_in(const CatalogPlace& place) {
  LoadedCatalog out;
  out.catalog = built_in_catalog_at(place.data_dir);
  materialize_local_package_urls(out.catalog.plugins);
  out.origin = CatalogOrigin::local_file;
  out.built_in = true;
  // The URL in force, not where these entries came from; built_in tells the two apart.
  out.source_url = place.source_url;
  return out;
}

// The cache as a refresh without force may reuse it: read as stored, URLs already resolved.
std::optional<LoadedCatalog> reuse_fresh_cache(const CatalogPlace& place) {
  if (!cache_is_fresh(place)) return std::nullopt;
  LoadedCatalog out;
  out.source_url = place.source_url;
  const std::string text = files::read_file(catalog_path(place.data_dir));
  auto catalog = read_catalog(text);
  if (!catalog) throw Error("PLUGIN_MARKET_INVALID: " + catalog.error());
  out.catalog = std::move(*catalog);
  out.origin = origin_of_cache(read_meta(place.data_dir), place.source_url);
  return out;
}

// The source's catalog, read and with its package URLs resolved; writes nothing.
LoadedCatalog fetch_catalog(const CatalogPlace& place, const std::function<bool()>& cancelled) {
  const std::string body = fetch(place, cancelled);
  if (!unicode::is_valid_utf8(body)) throw Error("PLUGIN_MARKET_INVALID: catalog is not utf8");
  auto catalog = read_catalog(body);
  if (!catalog) throw Error("PLUGIN_MARKET_INVALID: " + catalog.error());
  // Refused before anything is stored, so a source that answers with an empty list cannot replace
  // a filled cache.
  if (catalog->plugins.empty()) throw Error("PLUGIN_MARKET_INVALID: remote catalog has no plugins");
  // Must happen before the store: reuse_fresh_cache takes the stored URLs as they are and has no
  // resolving step.
  resolve_package_urls(*catalog, place.source_url);
  LoadedCatalog out;
  out.catalog = std::move(*catalog);
  out.origin = origin_of_url(place.source_url);
  out.source_url = place.source_url;
  return out;
}

// What start-up stores when its first refresh fails: the built-in catalog, without metadata,
// and its packages.
void store_built_in(const fs::path& data_dir) {
  const fs::path file = catalog_path(data_dir);
  create_folder_of(file);
  const MarketCatalogFile catalog = built_in_catalog_at(data_dir);
  // No metadata is written beside it. load_cached_catalog recognizes this copy by comparing its
  // text with the built-in catalog when no sourceUrl is recorded.
  files::write_atomic(file, catalog_text(catalog));
  materialize_local_package_urls(catalog.plugins);
}

bool catalog_file_present(const fs::path& data_dir) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and start-up
  // leaves it alone.
  return fs::exists(fs::symlink_status(catalog_path(data_dir), ec));
}

}  // namespace

// The comparison is exact: a built-in URL with a query added no longer counts as built in.
bool is_builtin_catalog_url(std::string_view url) {
  return url == kOfficialCatalogUrl || url == kGithubCatalogUrl || url == kMirrorCatalogUrl;
}

// An unset, blank or non-UTF-8 value counts as no override, and market_source_url goes on to the
// channel.
std::optional<std::string> market_source_env_override() {
  const auto value = platform::env("KIVO_DESKTOP_PLUGIN_MARKET_URL");
  if (!value || !unicode::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = unicode::trim_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An unrecognized channel kind ends at the official catalog, like a custom channel without a URL.
std::string market_source_url(const plugins::MarketChannel& channel) {
  if (auto env = market_source_env_override()) return *env;
  if (channel.kind == "github") return std::string(kGithubCatalogUrl);
  if (channel.kind == "mirror") return std::string(kMirrorCatalogUrl);
  if (channel.kind == "custom" && channel.custom_url) return *channel.custom_url;
  return std::string(kOfficialCatalogUrl);
}

// A snapshot: a later channel switch does not change source_url in it, which is what lets
// refresh_catalog notice the switch.
CatalogPlace catalog_place(const plugins::PluginManager& manager) {
  CatalogPlace place;
  place.data_dir = manager.data_dir();
  place.source_url = market_source_url(manager.channel());
  place.download.local_root = manager.data_dir() / "plugins" / "market";
  return place;
}

fs::path catalog_path(const fs::path& data_dir) { return data_dir / "plugins" / "market" / "catalog.json"; }
fs::path cache_meta_path(const fs::path& data_dir) { return data_dir / "plugins" / "market" / "cache-meta.json"; }

bool cached_catalog_matches_source(const fs::path& data_dir, std::string_view url) {
  const auto stored = meta_string(read_meta(data_dir), "sourceUrl");
  // No recorded source counts as a match, so the built-in catalog stored without metadata loads
  // under whichever URL is in force.
  return !stored || *stored == url;
}

LoadedCatalog refresh_catalog_from_remote(const CatalogPlace& place, bool force) {
  if (!force)
    if (auto reused = reuse_fresh_cache(place)) return std::move(*reused);
  LoadedCatalog out = fetch_catalog(place, {});
  // A failed store throws, so a fetched catalog is returned only once it is cached.
  store(place, out.catalog);
  return out;
}

LoadedCatalog refresh_catalog_from_remote(const plugins::PluginManager& manager, bool force) {
  return refresh_catalog_from_remote(catalog_place(manager), force);
}

LoadedCatalog load_cached_catalog(const CatalogPlace& place) {
  if (cached_catalog_matches_source(place.data_dir, place.source_url)) {
    std::optional<std::string> text;
    try {
      text = files::read_file_if_exists(catalog_path(place.data_dir));
    } catch (const Error&) {
    }
    if (text) {
      if (auto catalog = read_catalog(*text); catalog && !catalog->plugins.empty()) {
        LoadedCatalog out;
        out.source_url = place.source_url;
        const auto meta = read_meta(place.data_dir);
        // With a recorded source the origin follows from it. Without one, only text equal to the
        // built-in catalog is local; other content keeps the default network origin and may not
        // name local packages.
        if (meta_string(meta, "sourceUrl")) {
          out.origin = origin_of_cache(meta, place.source_url);
        } else if (catalog_text(*catalog) == catalog_text(built_in_catalog_at(place.data_dir))) {
          // The built-in catalog that start-up stored without metadata.
          out.origin = CatalogOrigin::local_file;
          out.built_in = true;
        }
        // Moved last, because the comparison above still reads the catalog.
        out.catalog = std::move(*catalog);
        return out;
      }
    }
  }
  return built_in(place);
}

LoadedCatalog load_cached_catalog(const plugins::PluginManager& manager) {
  return load_cached_catalog(catalog_place(manager));
}

LoadedCatalog fetch_or_cached_catalog(const CatalogPlace& place) {
  try {
    return refresh_catalog_from_remote(place, true);
  } catch (const Error&) {
    // No age limit applies here: a usable cache of this source is served however old it is.
    return load_cached_catalog(place);
  }
}

LoadedCatalog fetch_or_cached_catalog(const plugins::PluginManager& manager) {
  return fetch_or_cached_catalog(catalog_place(manager));
}

LoadedCatalog refresh_catalog(const MarketAccess& access, bool force, const std::function<bool()>& cancelled) {
  for (int round = 1;; ++round) {
    struct Read {
      CatalogPlace place;
      plugins::MarketChannel channel;
      std::optional<LoadedCatalog> reused;
    };
    // Place, channel and cache are read in one window, so they belong to the same moment. Each
    // round reads them anew and thus follows a switched source.
    Read read = access.with([&](plugins::PluginManager& m) {
      Read r{catalog_place(m), m.channel(), std::nullopt};
      if (!force) r.reused = reuse_fresh_cache(r.place);
      return r;
    });
    if (read.reused) {
      read.reused->channel = std::move(read.channel);
      return std::move(*read.reused);
    }
    LoadedCatalog fetched = fetch_catalog(read.place, cancelled);
    // Stored only for the source still in force: a switch made meanwhile wins.
    const bool stored = access.with([&](plugins::PluginManager& m) {
      // URLs are compared, not channels: under the environment override a channel switch leaves
      // the URL as it was, and the fetched catalog is kept. The channel is therefore read again
      // below.
      if (market_source_url(m.channel()) != read.place.source_url) return false;
      store(read.place, fetched.catalog);
      fetched.channel = m.channel();
      return true;
    });
    if (stored) return fetched;
    // Tested after the failed store, so with kSourceRounds at 3 the third mismatch throws and no
    // fourth fetch starts.
    if (round == kSourceRounds)
      throw Error(
          "PLUGIN_NETWORK: failed to fetch marketplace catalog: the marketplace source changed while its catalog was "
          "fetched");
  }
}

LoadedCatalog fetch_or_cached_catalog(const MarketAccess& access, const std::function<bool()>& cancelled) {
  try {
    return refresh_catalog(access, true, cancelled);
  } catch (const Error&) {
  }
  // Reached after a cancelled refresh too. The place is built anew, since the source may have
  // changed during the fetch.
  return access.with([](plugins::PluginManager& m) {
    LoadedCatalog out = load_cached_catalog(catalog_place(m));
    out.channel = m.channel();
    return out;
  });
}

Json refresh_market(const MarketAccess& access, bool force) {
  const LoadedCatalog loaded = refresh_catalog(access, force, access.stopping);
  const auto& c = loaded.catalog;
  // A missing text becomes JSON null, so its key stays in the reply.
  auto or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"homepage", or_null(c.homepage)},
              {"name", or_null(c.name)},
              {"pluginCount", c.plugins.size()},
              {"providerId", c.provider_id},
              {"sourceUrl", access.with([](plugins::PluginManager& m) { return market_source_url(m.channel()); })},
              {"updatedAt", or_null(c.updated_at)}};
}

Json refresh_market(plugins::PluginManager& manager, bool force) { return refresh_market(direct_access(manager), force); }

void bootstrap_catalog(const CatalogPlace& place) {
  if (catalog_file_present(place.data_dir)) return;
  try {
    // With no catalog file the freshness check fails at once, so this fetches even without force.
    refresh_catalog_from_remote(place, false);
    return;
  } catch (const Error&) {
  }
  try {
    store_built_in(place.data_dir);
  } catch (const Error&) {
    // Start-up goes on; the views fall back to the built-in catalog by themselves.
  }
}

void bootstrap_catalog(const MarketAccess& access) {
  if (access.with([](plugins::PluginManager& m) { return catalog_file_present(m.data_dir()); })) return;
  try {
    refresh_catalog(access, false, access.stopping);
    return;
  } catch (const Error&) {
  }
  // A refresh cancelled by shutdown also ends up here. Storing the built-in catalog now would make
  // the next start find a file and skip its fetch.
  if (access.stop_requested()) return;
  try {
    access.with([](plugins::PluginManager& m) {
      // Asked again because the fetch ran outside the window; a catalog that appeared meanwhile
      // must not be overwritten.
      if (!catalog_file_present(m.data_dir())) store_built_in(m.data_dir());
    });
  } catch (const Error&) {
  }
}

std::string url_for_log(std::string_view url) {
  std::string out(url);
  // Query and fragment go first, so a slash or @ inside them cannot mislead the search for the
  // host.
  if (const size_t cut = out.find_first_of("?#"); cut != std::string::npos) out.resize(cut);
  if (const size_t scheme = out.find("://"); scheme != std::string::npos) {
    const size_t host = scheme + 3;
    const size_t end = out.find('/', host);
    const size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= host) out.erase(host, at + 1 - host);
  }
  return out;
}

}  // namespace kivo::market
