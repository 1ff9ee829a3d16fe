// The catalog source: channels and the source URL, refresh with its 300 s cache (a set clock,
// never a sleep), package URL resolution, the cached load with the built-in fallback, and
// where each catalog came from. Catalogs are real files and a real loopback HTTP server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"

#include "market/demo.hpp"
#include "market/source.hpp"
#include "support/rfc3339.hpp"
#include "support/time.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using kivo::testing::slurp;
using kivo::testing::spit;

// Builds a catalog with one plugin and one version. `extra` is pasted in unescaped before "name",
// so it must be complete JSON members ending in a comma. The doubled braces are how fmt writes a
// literal brace.
std::string catalog_json(std::string_view name, std::string_view url = "pkgs/a.kivoplug",
                         std::string_view extra = "") {
  return fmt::format(R"({{{}"name":"{}","plugins":[{{"id":"a","name":"A","description":"d","author":"w",
    "versions":[{{"version":"1.0.0","publishedAt":"t","permissions":[],"url":"{}","shasum":"ab"}}]}}]}})",
                     extra, name, url);
}

// Holds the data directory, a second directory outside it, and the clock in milliseconds that the
// code under test reads. Tests move time by assigning to `now`.
struct MarketSource : ::testing::Test {
  kivo::testing::TempDir data;
  kivo::testing::TempDir remote;
  int64_t now = 1'800'000'000'000;

  // A file:// source is read only under plugins/market.
  fs::path source_file() const { return data.path() / "plugins" / "market" / "dir" / "catalog.json"; }
  CatalogPlace place(std::string url = "") {
    CatalogPlace p;
    p.data_dir = data.path();
    p.source_url = url.empty() ? "file://" + source_file().string() : url;
    // Local reads are confined to this directory, and source_file() lies inside it.
    p.download.local_root = data.path() / "plugins" / "market";
    // The lambda reads `now` at the time of the call, so a later assignment also reaches a place
    // made earlier. It captures the fixture, which must outlive the place.
    p.now_ms = [this] { return now; };
    return p;
  }
  std::string name_of(const LoadedCatalog& c) const { return c.catalog.name.value_or(""); }
};

// The kind is trimmed but matched with case, so "  github " is accepted and "GitHub" falls back to
// official, as do a missing value and a number. A custom URL is trimmed, a blank one becomes
// absent, and it is kept even when the kind does not use it.
TEST(MarketChannel, FromSettings) {
  struct Case {
    const char* settings;
    const char* kind;
    std::optional<std::string> custom;
  };
  const std::vector<Case> cases{
      {"null", "official", std::nullopt},
      {R"({})", "official", std::nullopt},
      {R"({"pluginMarketSource":"GitHub"})", "official", std::nullopt},
      {R"({"pluginMarketSource":"  github "})", "github", std::nullopt},
      {R"({"pluginMarketSource":"mirror"})", "mirror", std::nullopt},
      {R"({"pluginMarketSource":"official"})", "official", std::nullopt},
      {R"({"pluginMarketSource":7})", "official", std::nullopt},
      {R"({"pluginMarketSource":"custom","pluginMarketCustomUrl":"   "})", "custom", std::nullopt},
      {R"({"pluginMarketSource":"github","pluginMarketCustomUrl":" https://x/c.json "})", "github", "https://x/c.json"},
  };
  for (const auto& c : cases) {
    const Json s = Json::parse(c.settings);
    // JSON null stands for having no settings at all, which the function takes as a null pointer.
    const auto ch = plugins::market_channel_from_settings(s.is_null() ? nullptr : &s);
    EXPECT_EQ(ch.kind, c.kind) << c.settings;
    EXPECT_EQ(ch.custom_url, c.custom) << c.settings;
  }
}

// The order of precedence is a non-blank environment value, then the URL of the channel's kind. A
// custom channel without a URL falls back to the official catalog.
TEST(MarketChannel, SourceUrlAndEnvironmentOverride) {
  kivo::testing::ScopedEnv unset("KIVO_DESKTOP_PLUGIN_MARKET_URL", nullptr);
  plugins::MarketChannel ch;
  EXPECT_EQ(market_source_url(ch), kOfficialCatalogUrl);
  ch.kind = "github";
  ch.custom_url = "https://x/c.json";
  EXPECT_EQ(market_source_url(ch), kGithubCatalogUrl);  // the custom URL is kept, not used
  ch.kind = "mirror";
  EXPECT_EQ(market_source_url(ch), kMirrorCatalogUrl);
  EXPECT_TRUE(std::string(kMirrorCatalogUrl).ends_with("/-/git/raw/main/catalog.json"));
  ch.kind = "custom";
  EXPECT_EQ(market_source_url(ch), "https://x/c.json");
  ch.custom_url.reset();
  EXPECT_EQ(market_source_url(ch), kOfficialCatalogUrl);
  {
    // A blank override counts as unset. The inner scope ends its effect before the real override
    // is set below.
    kivo::testing::ScopedEnv blank("KIVO_DESKTOP_PLUGIN_MARKET_URL", "   ");
    EXPECT_EQ(market_source_url(ch), kOfficialCatalogUrl);
  }
  kivo::testing::ScopedEnv set("KIVO_DESKTOP_PLUGIN_MARKET_URL", " file:///tmp/c.json\n");
  ch.kind = "github";
  // The override is trimmed, newline included, and wins over the github channel.
  EXPECT_EQ(market_source_url(ch), "file:///tmp/c.json");
}

// Relative package URLs are resolved before the catalog is stored, so the cache stays usable
// without knowing where the catalog came from. The returned catalog and the file on disk have to
// agree.
TEST_F(MarketSource, RefreshStoresTheResolvedCatalogAndItsMetadata) {
  spit(source_file(), catalog_json("one"));
  const auto r = refresh_catalog_from_remote(place(), true);
  EXPECT_EQ(r.origin, CatalogOrigin::local_file);
  EXPECT_FALSE(r.built_in);
  const std::string resolved = "file://" + source_file().parent_path().string() + "/pkgs/a.kivoplug";
  EXPECT_EQ(r.catalog.plugins[0].versions[0].url, resolved);
  const std::string stored = slurp(catalog_path(data.path()));
  // The file holds the serialized form of the resolved catalog, not the bytes that were fetched.
  EXPECT_EQ(stored, catalog_text(r.catalog));
  // The whole text is compared, which fixes the key order and the indentation too. The time comes
  // from the test clock, converted from milliseconds to nanoseconds.
  EXPECT_EQ(slurp(cache_meta_path(data.path())),
            fmt::format("{{\n  \"fetchedAt\": \"{}\",\n  \"pluginCount\": 1,\n  \"providerId\": \"official\",\n"
                        "  \"sourceUrl\": \"{}\"\n}}",
                        rfc3339_utc_from_ns(now * 1'000'000), place().source_url));
  // A cached load sees the resolved form.
  EXPECT_EQ(load_cached_catalog(place()).catalog.plugins[0].versions[0].url, resolved);
}

// The name in the catalog tells whether the source was read again: the file is changed after the
// first fetch, so "one" means the cache was used.
TEST_F(MarketSource, CacheIsReusedForLessThan300Seconds) {
  spit(source_file(), catalog_json("one"));
  refresh_catalog_from_remote(place(), true);
  spit(source_file(), catalog_json("two"));
  const int64_t fetched = now;
  now = fetched + 299'999;
  // One millisecond short of the limit, the cache is still used.
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), false)), "one");
  now = fetched - 86'400'000;  // a day in the future still counts as fresh
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), false)), "one");
  now = fetched + 299'000;
  // Forcing fetches although the cache is fresh, and it also stores a new fetch time of fetched +
  // 299'000.
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), true)), "two");  // force always fetches
  spit(source_file(), catalog_json("three"));
  // The age counts from that forced fetch and is now exactly 300'000 ms, which is already too old.
  now += 300'000;
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), false)), "three");
}

// The clock stands still in this test, so the cache is never too old. Each fetch without force
// must have another cause: a different source, missing metadata or an unreadable time.
TEST_F(MarketSource, RefreshWithoutForceFetchesWhenTheCacheCannotBeReused) {
  spit(source_file(), catalog_json("one"));
  refresh_catalog_from_remote(place(), true);
  spit(source_file(), catalog_json("two"));
  // Another source: foreign, however recent.
  const fs::path other = data.path() / "plugins" / "market" / "other.json";
  spit(other, catalog_json("other"));
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place("file://" + other.string()), false)), "other");
  // Puts the cache back under the default source, with "two", before the metadata is removed.
  refresh_catalog_from_remote(place(), true);
  spit(source_file(), catalog_json("three"));
  // Metadata gone: fetch; the catalog alone is still shown by the views.
  fs::remove(cache_meta_path(data.path()));
  // The source already says "three", so "two" shows that loading reads the stored catalog and does
  // not fetch.
  EXPECT_EQ(name_of(load_cached_catalog(place())), "two");
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), false)), "three");
  // A fetchedAt that does not parse: fetch.
  spit(cache_meta_path(data.path()), fmt::format(R"({{"fetchedAt":"yesterday","sourceUrl":"{}"}})", place().source_url));
  spit(source_file(), catalog_json("four"));
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place(), false)), "four");
}

// A refresh must check the new catalog completely before it touches the cache. The bad bodies fail
// at different stages: text encoding, required fields and an empty plugin list. The position in
// the last message, column 22, is the closing brace of the entry that has no name.
TEST_F(MarketSource, FailedRefreshesLeaveTheFilesAsTheyWere) {
  spit(source_file(), catalog_json("one"));
  refresh_catalog_from_remote(place(), true);
  const std::string catalog = slurp(catalog_path(data.path()));
  const std::string meta = slurp(cache_meta_path(data.path()));
  struct Case {
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases{
      {R"({"plugins":[]})", "PLUGIN_MARKET_INVALID: remote catalog has no plugins"},
      {"{\"name\":\"\xff\"}", "PLUGIN_MARKET_INVALID: catalog is not utf8"},
      {R"({"plugins":[{"id":"a"}]})", "PLUGIN_MARKET_INVALID: missing field `name` at line 1 column 22"},
  };
  for (const auto& c : cases) {
    spit(source_file(), c.body);
    try {
      refresh_catalog_from_remote(place(), true);
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // A missing local file is reported in the same way as a failed download, with the PLUGIN_NETWORK
  // prefix.
  fs::remove(source_file());
  try {
    refresh_catalog_from_remote(place(), true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "PLUGIN_NETWORK: failed to fetch marketplace catalog: read local url " + source_file().string());
  }
  // Compared once after all the failures: both files still hold the bytes of the first good
  // refresh.
  EXPECT_EQ(slurp(catalog_path(data.path())), catalog);
  EXPECT_EQ(slurp(cache_meta_path(data.path())), meta);
  // A reused cache that no longer reads is reported as invalid.
  spit(catalog_path(data.path()), "{");
  EXPECT_THROW(refresh_catalog_from_remote(place(), false), Error);
}

TEST_F(MarketSource, LocalSourcesAreReadOnlyAsRegularFilesUnderPluginsMarket) {
  spit(source_file(), catalog_json("one"));
  refresh_catalog_from_remote(place(), true);
  const std::string catalog = slurp(catalog_path(data.path()));
  const std::string meta = slurp(cache_meta_path(data.path()));
  const fs::path market = data.path() / "plugins" / "market";
  const fs::path outside = remote.path() / "catalog.json";
  spit(outside, catalog_json("outside"));
  // Reached below through market/../beside.json, a path that starts in the permitted directory but
  // leaves it.
  spit(data.path() / "plugins" / "beside.json", catalog_json("beside"));
  // The directory for the links exists by now, because source_file() was written below it.
  fs::create_symlink(outside, market / "link.json");
  fs::create_symlink(source_file(), market / "inner-link.json");
  {
    // One byte over 50 MiB, sparse.
    std::ofstream big(market / "big.json", std::ios::binary);
    // Seeking to the limit and writing one byte gives a size of the limit plus one without storing
    // the bytes in between. The enclosing block closes the stream, so the file is complete before
    // it is read.
    big.seekp(static_cast<std::streamoff>(plugins::kMaxPackageBytes));
    big.put('}');
  }
  const std::vector<std::string> refused{
      "file://" + outside.string(),
      "file://" + (market / ".." / "beside.json").string(),
      "file://" + (market / "link.json").string(),
      "file://" + (market / "dir").string(),
      "file://" + (market / "big.json").string(),
      "file:///dev/zero",
      "file://" + (market / "missing.json").string(),
  };
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    // The text is the download path's own for that file.
    std::string download_error;
    try {
      // The expected text is taken from the download function itself, so this test does not repeat
      // its wording for each kind of refusal.
      plugins::download_url(place().download, url);
      ADD_FAILURE() << "the download path read it";
    } catch (const Error& e) {
      download_error = e.message();
    }
    try {
      refresh_catalog_from_remote(place(url), true);
      ADD_FAILURE() << "expected a refusal";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "PLUGIN_NETWORK: failed to fetch marketplace catalog: " + download_error);
    }
    // Checked after each refusal, so SCOPED_TRACE names the URL that changed the cache.
    EXPECT_EQ(slurp(catalog_path(data.path())), catalog);
    EXPECT_EQ(slurp(cache_meta_path(data.path())), meta);
  }
  // A link that stays inside plugins/market is read.
  EXPECT_EQ(name_of(refresh_catalog_from_remote(place("file://" + (market / "inner-link.json").string()), true)), "one");
}

// Catalog and metadata are kept as a pair. If the metadata cannot be stored, the new catalog is
// removed again and a later load falls back to the built-in one.
TEST_F(MarketSource, MetadataThatCannotBeWrittenTakesTheCatalogAway) {
  spit(source_file(), catalog_json("one"));
  // A non-empty directory at the metadata path makes writing a file there fail.
  fs::create_directories(cache_meta_path(data.path()) / "blocker");
  EXPECT_THROW(refresh_catalog_from_remote(place(), true), Error);
  EXPECT_FALSE(fs::exists(catalog_path(data.path())));
  EXPECT_TRUE(load_cached_catalog(place()).built_in);
}

TEST_F(MarketSource, PackageUrlsResolveAgainstTheSourceOrTheArtifactBase) {
  struct Case {
    std::string url;
    std::string extra;
    std::string want;
  };
  // Ends in a slash, which is also the result expected for an empty package URL.
  const std::string dir = "file://" + source_file().parent_path().string() + "/";
  const std::vector<Case> cases{
      {"pkgs/a.kivoplug", "", dir + "pkgs/a.kivoplug"},
      {"/pkgs/a.kivoplug", "", dir + "pkgs/a.kivoplug"},
      {"//pkgs/a.kivoplug", R"("artifact_base_url":"  https://cdn.example/base  ",)", "https://cdn.example/base/pkgs/a.kivoplug"},
      {"pkgs/a.kivoplug", R"("artifact_base_url":"https://cdn.example/base/",)", "https://cdn.example/base/pkgs/a.kivoplug"},
      {"pkgs/a.kivoplug", R"("artifact_base_url":"   ",)", dir + "pkgs/a.kivoplug"},
      {"", "", dir},
      {"HTTPS://x/p.kivoplug", "", dir + "HTTPS://x/p.kivoplug"},
      {"https://x/p.kivoplug", "", "https://x/p.kivoplug"},
      {"http://x/p.kivoplug", "", "http://x/p.kivoplug"},
      {"file:///elsewhere/p", "", "file:///elsewhere/p"},
  };
  for (const auto& c : cases) {
    spit(source_file(), catalog_json("n", c.url, c.extra));
    EXPECT_EQ(refresh_catalog_from_remote(place(), true).catalog.plugins[0].versions[0].url, c.want) << c.url;
  }
}

// The origin is kept with the catalog, so a later load from the cache still reports that it came
// over the network.
TEST_F(MarketSource, HttpCatalogsAreNetworkOriginAndUrlsResolveAgainstTheServer) {
  std::string body = catalog_json("served");
  // The handler captures `body` by reference, so the string is declared before the server. Any
  // path but the catalog's gets a 404 with an empty body.
  kivo::testing::FakeHttpServer server([&](const kivo::testing::FakeRequest& r) {
    kivo::testing::FakeResponse out;
    if (r.target != "/dir/catalog.json") out.status = 404;
    out.body = out.status == 200 ? body : "";
    return out;
  });
  const auto r = refresh_catalog_from_remote(place(server.base_url() + "/dir/catalog.json"), true);
  EXPECT_EQ(r.origin, CatalogOrigin::network);
  EXPECT_EQ(r.catalog.plugins[0].versions[0].url, server.base_url() + "/dir/pkgs/a.kivoplug");
  EXPECT_EQ(load_cached_catalog(place(server.base_url() + "/dir/catalog.json")).origin, CatalogOrigin::network);
  // The cache of an http source is foreign to every other source, a file:// one included.
  EXPECT_TRUE(load_cached_catalog(place()).built_in);
  try {
    // An HTTP error status counts as a failed fetch, even though the server answered.
    refresh_catalog_from_remote(place(server.base_url() + "/missing.json"), true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.message().starts_with("PLUGIN_NETWORK: failed to fetch marketplace catalog: ")) << e.message();
  }
}

// Goes through the states a cache can be in: absent, broken, empty, the stored built-in catalog,
// and an unknown catalog without metadata.
TEST_F(MarketSource, CachedLoadFallsBackToTheBuiltInCatalog) {
  // Empty: the built-in catalog, its packages put in place, nothing stored.
  auto r = load_cached_catalog(place());
  EXPECT_TRUE(r.built_in);
  EXPECT_EQ(r.origin, CatalogOrigin::local_file);
  ASSERT_EQ(r.catalog.plugins.size(), 2u);
  // Loading the built-in catalog also writes its package files, since its entries have to be
  // installable from disk.
  EXPECT_TRUE(fs::exists(demo_packages_dir(data.path()) / "demo.hello-0.2.0.kivoplug"));
  EXPECT_FALSE(fs::exists(catalog_path(data.path())));
  // Unreadable or empty caches are absent.
  for (const char* bad : {"{", R"({"plugins":[]})"}) {
    spit(catalog_path(data.path()), bad);
    EXPECT_TRUE(load_cached_catalog(place()).built_in) << bad;
  }
  // The built-in catalog stored without metadata is recognised as the local one.
  bootstrap_catalog(place());  // a catalog.json exists: nothing happens
  EXPECT_EQ(slurp(catalog_path(data.path())), R"({"plugins":[]})");
  fs::remove(catalog_path(data.path()));
  // This source cannot be read, so bootstrap stores the built-in catalog. It writes no metadata,
  // as nothing was fetched and a later refresh should not take the file for a fresh copy.
  bootstrap_catalog(place("file:///nowhere/catalog.json"));
  EXPECT_EQ(slurp(catalog_path(data.path())), catalog_text(built_in_catalog_at(data.path())));
  EXPECT_FALSE(fs::exists(cache_meta_path(data.path())));
  // With no metadata to go by, the catalog is recognised by its content, even though the
  // configured source is an https one.
  r = load_cached_catalog(place("https://example.invalid/c.json"));
  EXPECT_TRUE(r.built_in);
  EXPECT_EQ(r.origin, CatalogOrigin::local_file);
  // Another catalog without metadata is not taken for a local one.
  spit(catalog_path(data.path()), catalog_json("unknown", "file:///etc/passwd"));
  r = load_cached_catalog(place("https://example.invalid/c.json"));
  EXPECT_FALSE(r.built_in);
  EXPECT_EQ(r.origin, CatalogOrigin::network);
}

// A fetch is tried first, and the cache serves as the fallback when it fails. The cached catalog
// keeps the origin it was stored with.
TEST_F(MarketSource, InstallsTakeAFreshCatalogOrTheCachedOne) {
  spit(source_file(), catalog_json("one"));
  EXPECT_EQ(name_of(fetch_or_cached_catalog(place())), "one");
  spit(source_file(), "not json");
  const auto cached = fetch_or_cached_catalog(place());
  EXPECT_EQ(name_of(cached), "one");
  EXPECT_EQ(cached.origin, CatalogOrigin::local_file);
  EXPECT_TRUE(fetch_or_cached_catalog(place("https://example.invalid/c.json")).built_in);
}

// With a readable source, bootstrap stores the fetched catalog and its metadata, unlike the
// built-in fallback, which has none.
TEST_F(MarketSource, BootstrapFetchesOnceWhenTheSourceAnswers) {
  spit(source_file(), catalog_json("first"));
  bootstrap_catalog(place());
  EXPECT_EQ(name_of(load_cached_catalog(place())), "first");
  EXPECT_TRUE(fs::exists(cache_meta_path(data.path())));
}

// The port and the path are kept. An "@" counts as the end of the user info only before the first
// slash of the path, so the one in "/a@b/" stays.
TEST(MarketLogUrls, UserInfoQueryAndFragmentAreRemoved) {
  EXPECT_EQ(url_for_log("https://u:p@host.example:8443/a/c.json?token=1#x"), "https://host.example:8443/a/c.json");
  EXPECT_EQ(url_for_log("https://host/a@b/c.json"), "https://host/a@b/c.json");
  EXPECT_EQ(url_for_log("file:///tmp/c.json"), "file:///tmp/c.json");
}

}  // namespace
}  // namespace kivo::market
