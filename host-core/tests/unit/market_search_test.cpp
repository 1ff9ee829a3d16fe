// Search and detail over a stored catalog: filters, order, language fallback, latest version,
// installed and update flags, installability and trust under each kind of source.
#include <gtest/gtest.h>

#include "host_client.hpp"
#include "scoped_env.hpp"
#include "test_files.hpp"

#include "market/search.hpp"
#include "market/source.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using kivo::testing::spit;

// Entries in catalog order.
constexpr std::string_view kCatalog = R"({"plugins":[
  {"id":"p.zeta","name":"ALPHA","description":"Last by name","author":"Z","categories":["Tools","démo"],
   "versions":[{"version":"1.0.0","publishedAt":"2026-01-01T00:00:00Z","permissions":["a"],"shasum":"ab",
                "url":"https://evil.example/p.kivoplug"}]},
  {"id":"p.alpha","name":"Alpha","description":"First","author":"A","verified":true,"categories":["tools"],
   "i18n":{"zh-CN":{"name":"阿尔法","description":"中文描述","safetyNotes":"注意"},"en":{"name":"   ","safetyNotes":"Mind it"},
           "zh-cn":{"name":"never"}},
   "safety_notes":"plain notes",
   "versions":[{"version":"1.0.0","publishedAt":"2026-01-01T00:00:00Z","permissions":["x"],"shasum":"ab","url":"file:///p/a"},
               {"version":"2.0.0","publishedAt":"2026-02-01T00:00:00Z","permissions":["y"],"shasum":"ab","url":"file:///p/b","yanked":true},
               {"version":"1.0","publishedAt":"later-equal","permissions":["z"],"shasum":"ab","url":"file:///p/c"}]},
  {"id":"p.ALPHA","name":"alpha","description":"Same name, other case","author":"B","trust":" Verified ",
   "versions":[{"version":"0.1.0","publishedAt":"t","permissions":[],"shasum":" ","url":"file:///p/d"}]},
  {"id":"p.yanked","name":"Mid","description":"all yanked","author":"C","trust":"official",
   "versions":[{"version":"3.0.0","publishedAt":"t","permissions":["q"],"shasum":"ab","url":"file:///p/e","yanked":true}]},
  {"id":"p.none","name":"Nil","description":"no versions","author":"D","trust":"community","verified":true,"versions":[]},
  {"id":"p.new","name":"Newer","description":"needs a new host","author":"E",
   "versions":[{"version":"1.1.0","publishedAt":"t","permissions":[],"shasum":"ab","url":"file:///p/f","minKivoDesktop":"0.26"}]}
]})";

// The stored catalog is the fixture's input: SetUp writes it as an already fetched copy of the
// official catalog, so the views have something to show without a fetch. The environment variable
// is unset for the lifetime of the fixture because a value in it would replace the source URL that
// the manager's channel gives, and the stored metadata would then no longer match.
struct MarketViews : ::testing::Test {
  kivo::testing::ScopedEnv no_override{"KIVO_DESKTOP_PLUGIN_MARKET_URL", nullptr};
  kivo::testing::TempDir data;
  std::optional<plugins::PluginManager> manager;

  void SetUp() override {
    manager.emplace(data.path(), plugins::MarketChannel{});
    store_for(std::string(kOfficialCatalogUrl));
  }
  // Writes the catalog together with its metadata. The views show this catalog when `url` equals
  // the source URL of the manager's current channel; with another URL the cache is foreign and the
  // built-in catalog appears instead. A test that changes the channel therefore has to call this
  // again with the new URL.
  void store_for(const std::string& url) {
    spit(catalog_path(data.path()), std::string(kCatalog));
    spit(cache_meta_path(data.path()), Json{{"fetchedAt", "2026-01-01T00:00:00+00:00"}, {"sourceUrl", url}}.dump());
  }
  std::vector<std::string> ids(const std::optional<std::string>& q, const std::optional<std::string>& c = std::nullopt) {
    std::vector<std::string> out;
    for (const auto& s : market_search(*manager, q, c)) out.push_back(s.id);
    return out;
  }
  // Looks the entry up in an unfiltered search, with an exact, case-sensitive id match, since
  // p.alpha and p.ALPHA are both in the catalog. A missing id records a failure and returns a
  // default summary, so the test runs on and reports its remaining expectations too.
  MarketPluginSummary summary(std::string_view id) {
    for (const auto& s : market_search(*manager, std::nullopt, std::nullopt))
      if (s.id == id) return s;
    ADD_FAILURE() << id;
    return {};
  }
};

using Ids = std::vector<std::string>;

// The expected order follows from the lower-cased names "alpha", "alpha", "mid", "newer", "nil"
// and "阿尔法". The last one starts with a non-ASCII byte, which sorts after the ASCII letters.
TEST_F(MarketViews, SearchFiltersAndOrder) {
  // By lower-cased localized name; "ALPHA" and "alpha" keep catalog order; the Chinese name of
  // p.alpha sorts last.
  const Ids all{"p.zeta", "p.ALPHA", "p.yanked", "p.new", "p.none", "p.alpha"};
  EXPECT_EQ(ids(std::nullopt), all);
  // A query of blanks counts as no query, and so does an empty category.
  EXPECT_EQ(ids("   "), all);
  EXPECT_EQ(ids(std::nullopt, ""), all);
  // Categories are compared as whole values with ASCII case folded, so "TOOLS" finds both "Tools"
  // of p.zeta and "tools" of p.alpha.
  EXPECT_EQ(ids(std::nullopt, "TOOLS"), (Ids{"p.zeta", "p.alpha"}));
  EXPECT_EQ(ids(std::nullopt, "DÉMO"), Ids{});  // only ASCII letters fold
  EXPECT_EQ(ids(std::nullopt, "démo"), Ids{"p.zeta"});
  // The category is not trimmed, unlike the query: a leading space is enough to match nothing.
  EXPECT_EQ(ids(std::nullopt, " tools"), Ids{});
  // The query is trimmed and lower-cased to "last by", which occurs inside "Last by name".
  EXPECT_EQ(ids("  LAST BY "), Ids{"p.zeta"});
  // The query is one phrase and not a set of words, so swapping the two words finds nothing.
  EXPECT_EQ(ids("by last"), Ids{});
  EXPECT_EQ(ids("阿尔法"), Ids{"p.alpha"});  // every locale is searched
  EXPECT_EQ(ids("中文"), Ids{"p.alpha"});
  EXPECT_EQ(ids("注意"), Ids{});  // safety notes are not
  // Both filters must hold. The folded id of p.ALPHA also contains "p.alpha", but that entry has
  // no categories and drops out.
  EXPECT_EQ(ids("p.alpha", "tools"), Ids{"p.alpha"});
}

// Each text is resolved on its own, so one entry can mix languages: p.alpha takes its name and
// description from zh-CN and its safety notes from English. The differently cased key "zh-cn" does
// not supply the name.
TEST_F(MarketViews, LocalizedTextsFollowTheDisplayChain) {
  auto alpha = summary("p.alpha");
  EXPECT_EQ(alpha.name, "阿尔法");  // the blank English name is skipped for zh-CN
  EXPECT_EQ(alpha.description, "中文描述");
  // The English notes win over the plain "plain notes" of the entry.
  EXPECT_EQ(market_get(*manager, "p.alpha").safety_notes, "Mind it");
  // The underscore form selects the "zh-CN" texts, so the notes change from the English to the
  // Chinese ones.
  manager->set_locale("zh_CN");
  EXPECT_EQ(market_get(*manager, "p.alpha").safety_notes, "注意");
  // An entry without translations keeps its plain name under the Chinese locale.
  EXPECT_EQ(summary("p.zeta").name, "ALPHA");
}

// The version, the date and the permissions of a summary must come from the same catalog version.
// For p.alpha, 2.0.0 is withdrawn and skipped, 1.0.0 and 1.0 compare equal, and the later of the
// two supplies "1.0", "later-equal" and "z".
TEST_F(MarketViews, LatestVersionYankedAndInstallable) {
  const auto alpha = summary("p.alpha");
  EXPECT_EQ(alpha.latest_version, "1.0");  // equal to 1.0.0 and later in the list
  EXPECT_EQ(alpha.updated_at, "later-equal");
  EXPECT_EQ(alpha.permission_summary, Ids{"z"});
  EXPECT_TRUE(alpha.installable);
  // One withdrawn version does not mark the plugin as withdrawn while others remain.
  EXPECT_FALSE(alpha.yanked);

  const auto yanked = summary("p.yanked");
  // With no usable version left, "0.0.0" stands in as the latest one and the permissions are
  // empty.
  EXPECT_EQ(yanked.latest_version, "0.0.0");
  EXPECT_TRUE(yanked.permission_summary.empty());
  EXPECT_FALSE(yanked.installable);
  EXPECT_TRUE(yanked.yanked);
  EXPECT_NE(yanked.updated_at, "t");  // the current time
  const auto none = summary("p.none");
  EXPECT_EQ(none.latest_version, "0.0.0");
  // An empty version list also gives "0.0.0", but it is not reported as withdrawn, because nothing
  // in it was.
  EXPECT_FALSE(none.yanked);

  EXPECT_FALSE(summary("p.ALPHA").installable);  // blank digest
  EXPECT_FALSE(summary("p.new").installable);    // host too old
  EXPECT_FALSE(summary("p.zeta").installable);   // package host refused
}

// The installed state comes from the manager's own entries, matched by id. Upserting a summary is
// enough to set it; no package has to be installed.
TEST_F(MarketViews, InstalledAndUpdateFlags) {
  EXPECT_FALSE(summary("p.alpha").installed);
  // An absent installed version is left out of the JSON altogether, not written as null.
  EXPECT_FALSE(to_json(summary("p.alpha")).contains("installedVersion"));
  plugins::PluginSummary installed;
  installed.id = "p.alpha";
  installed.name = "Alpha";
  installed.version = "1.0.0";
  installed.source = "market";
  installed.status = "ready";
  manager->upsert_summary(installed);
  auto s = summary("p.alpha");
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.installed_version, "1.0.0");
  // Installed 1.0.0 against latest "1.0": the texts differ but the versions are equal, so there is
  // no update.
  EXPECT_FALSE(s.update_available);
  installed.version = "0.9.0";
  manager->upsert_summary(installed);
  // 0.9.0 is lower than 1.0, which turns the flag on.
  EXPECT_TRUE(summary("p.alpha").update_available);
  installed.id = "p.none";
  manager->upsert_summary(installed);
  EXPECT_FALSE(summary("p.none").update_available);  // 0.0.0 against 0.9.0
  EXPECT_FALSE(summary("p.ALPHA").installed);        // ids match exactly
}

// Runs the same entries through built-in and custom sources. Under a custom source a verified
// entry drops to community, while the community and unknown ones stay as they are.
TEST_F(MarketViews, TrustDependsOnTheSource) {
  struct Case {
    const char* id;
    const char* official;
    const char* custom;
  };
  const std::vector<Case> cases{
      {"p.alpha", "verified", "community"},  // verified: true, no trust
      {"p.ALPHA", "verified", "community"},  // " Verified "
      {"p.zeta", "community", "community"},
      {"p.yanked", "unknown", "unknown"},    // "official"
      {"p.none", "community", "community"},  // stated community beats verified: true
  };
  for (const auto& c : cases) EXPECT_EQ(summary(c.id).trust, c.official) << c.id;
  for (const char* kind : {"github", "mirror"}) {
    manager->set_channel({kind, std::nullopt});
    // Changing the channel changes the expected source URL, so the cache has to be stored again
    // under it. Otherwise it would be foreign and p.alpha would not be found.
    store_for(market_source_url(manager->channel()));
    EXPECT_EQ(summary("p.alpha").trust, "verified") << kind;
  }
  manager->set_channel({"custom", "https://custom.example/catalog.json"});
  store_for("https://custom.example/catalog.json");
  for (const auto& c : cases) EXPECT_EQ(summary(c.id).trust, c.custom) << c.id;
  // The custom URL that names a built-in catalog is trusted like it.
  manager->set_channel({"custom", std::string(kGithubCatalogUrl)});
  store_for(std::string(kGithubCatalogUrl));
  EXPECT_EQ(summary("p.alpha").trust, "verified");
}

// The detail view keeps the withdrawn versions that the summary skips, sorted from highest to
// lowest with a stable order among equals.
TEST_F(MarketViews, DetailListsEveryVersionNewestFirst) {
  const auto d = market_get(*manager, "p.alpha");
  ASSERT_EQ(d.versions.size(), 3u);
  EXPECT_EQ(d.versions[0].version, "2.0.0");  // yanked, still listed
  EXPECT_EQ(d.versions[1].version, "1.0.0");  // equal ones keep catalog order
  EXPECT_EQ(d.versions[2].version, "1.0");
  // The permissions belong to the latest version that is not withdrawn, "1.0" with "z", and not to
  // versions[0], whose permission is "y".
  EXPECT_EQ(d.permissions, Ids{"z"});
  const Json j = to_json(d);
  // An empty list is still written as an array, while absent optional texts lose their key.
  EXPECT_EQ(j["screenshots"], Json::array());
  EXPECT_FALSE(j.contains("homepage"));
  EXPECT_FALSE(j.contains("readmeMarkdown"));
  EXPECT_EQ(j["versions"][0]["yanked"], true);
  EXPECT_EQ(market_get(*manager, "p.none").safety_notes, std::nullopt);
  EXPECT_FALSE(to_json(market_get(*manager, "p.none")).contains("safetyNotes"));
  // Ids are looked up exactly as given: the leading space is not trimmed, and the message repeats
  // the id unchanged, even when it is empty.
  for (std::string_view id : {"p.missing", "", " p.alpha"}) {
    try {
      market_get(*manager, id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "PLUGIN_NOT_FOUND: " + std::string(id));
    }
  }
}

// The channel is still the official one here, but the metadata names another source, so none of
// the stored entries may show.
TEST_F(MarketViews, ForeignCacheShowsTheBuiltInCatalog) {
  store_for("https://elsewhere.example/catalog.json");
  EXPECT_EQ(ids(std::nullopt), (Ids{"demo.hello", "demo.workspace-notes"}));
  EXPECT_EQ(summary("demo.hello").trust, "verified");
  EXPECT_TRUE(summary("demo.hello").installable);
  manager->set_channel({"custom", "https://elsewhere.example/catalog.json"});
  store_for("https://other.example/catalog.json");
  // The catalog is again the built-in one, yet its trust follows the configured custom channel:
  // the same plugin is now community.
  EXPECT_EQ(summary("demo.hello").trust, "community");
}

// The parts are joined with single spaces in key order, "en" before "zh-CN" whatever the insertion
// order. The empty English name still counts as a part, hence the leading space; the missing
// Chinese description adds none, and the notes are left out.
TEST(MarketHaystack, LocalizedNamesAndDescriptionsInLocaleOrder) {
  EXPECT_EQ(localized_search_haystack(std::nullopt), "");
  I18nMap m;
  m["zh-CN"] = {"名", std::nullopt, "notes"};
  m["en"] = {"", "desc", std::nullopt};
  EXPECT_EQ(localized_search_haystack(m), " desc 名");
}

}  // namespace
}  // namespace kivo::market
