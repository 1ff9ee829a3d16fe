// market.search, market.getDetail and market.refresh through the real host: the offline start
// with the demonstration catalog, a file:// catalog with the 300 s cache (aged by rewriting
// the metadata's fetchedAt, never by sleeping), a loopback HTTP catalog reached by the real
// curl, and channel changes through settings.set. A fake curl first on PATH keeps every other
// address offline.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "plugins/download.hpp"
#include "support/error.hpp"
#include "test_files.hpp"

#include "support/rfc3339.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOfficial = "https://plugins.kivo-desktop.dev/catalog.json";

void expect_error(const Json& err, int code, const std::string& message, const std::string& token) {
  EXPECT_EQ(err["code"], code) << err.dump();
  EXPECT_EQ(err["message"], message) << err.dump();
  EXPECT_EQ(err["data"], (Json{{"errorCode", token}})) << err.dump();
}

std::string real_curl() {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / "curl";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return "/usr/bin/curl";
}

std::string catalog_json(std::string_view name, bool verified = true) {
  return fmt::format(R"({{"name":"{}","plugins":[
    {{"id":"x.one","name":"One","description":"first","author":"X","verified":{},
      "versions":[{{"version":"1.0.0","publishedAt":"2026-01-01T00:00:00Z","permissions":["notify"],
                   "shasum":"ab","url":"pkgs/one.kivoplug"}}]}}]}})",
                     name, verified ? "true" : "false");
}

class MarketHost : public ::testing::Test {
 protected:
  MarketHost() {
    // Loopback addresses go to the real curl; everything else is "offline".
    const fs::path script = bin.path() / "curl";
    // The URL is in the config on standard input.
    spit(script, fmt::format("#!/bin/bash\ncfg=\"$(cat)\"\n"
                             "case \"$cfg\" in *'url = \"http://127.0.0.1:'*) exec '{}' \"$@\" <<< \"$cfg\";; esac\n"
                             "echo 'curl: (6) Could not resolve host' >&2\nexit 6\n",
                             real_curl()));
    ::chmod(script.c_str(), 0755);
  }
  void start(std::optional<std::string> market_url = std::nullopt) {
    const std::string path = bin.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    host.emplace(HostOptions{.data_dir = data.path(),
                             .env = {{"PATH", path}, {"KIVO_DESKTOP_PLUGIN_MARKET_URL", market_url}}});
    host->handshake();
  }
  fs::path market() const { return data.path() / "plugins" / "market"; }
  // The first start's catalog step runs once the host answers; waits until `file` is stored.
  // The step writes its files in one state-lock window, so once a request has passed the
  // dispatcher's gate (which takes that lock) after the file appeared, the window is over.
  void await_stored(const std::string& file) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(market() / file) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(market() / file)) << host->stderr_text();
    host->call("session.list");
  }
  Json search(const Json& params = Json::object()) { return host->call("market.search", params); }
  std::vector<std::string> ids(const Json& result) {
    std::vector<std::string> out;
    for (const auto& p : result["plugins"]) out.push_back(p["id"]);
    return out;
  }
  // Rewrites the metadata as if the catalog had been stored `age` ago.
  void age_cache(std::chrono::seconds age) {
    Json meta = Json::parse(slurp(market() / "cache-meta.json"));
    const auto now = std::chrono::system_clock::now() - age;
    meta["fetchedAt"] =
        rfc3339_utc_from_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
    spit(market() / "cache-meta.json", meta.dump(2));
  }

  TempDir bin, data, remote;
  std::optional<HostProcess> host;
};

using Ids = std::vector<std::string>;

TEST_F(MarketHost, OfflineStartShowsTheDemonstrationCatalog) {
  start();
  // The first start found no catalog and no network: the built-in one is stored, without metadata.
  await_stored("catalog.json");
  EXPECT_FALSE(fs::exists(market() / "cache-meta.json"));
  EXPECT_TRUE(fs::exists(market() / "packages" / "demo.hello-0.2.0.kivoplug"));
  EXPECT_TRUE(fs::exists(market() / "packages" / "demo.workspace-notes-0.1.0.kivoplug"));

  const Json result = search();
  EXPECT_EQ(ids(result), (Ids{"demo.hello", "demo.workspace-notes"}));
  EXPECT_EQ(result["providerId"], "official");
  EXPECT_EQ(result["sourceUrl"], kOfficial);
  const Json& hello = result["plugins"][0];
  EXPECT_EQ(hello["trust"], "verified");
  EXPECT_EQ(hello["latestVersion"], "0.2.0");
  EXPECT_EQ(hello["installable"], true);
  EXPECT_EQ(hello["installed"], false);
  EXPECT_FALSE(hello.contains("installedVersion"));
  EXPECT_EQ(hello["downloads"], 1280);
  EXPECT_EQ(ids(search({{"query", "NOTES"}})), Ids{"demo.workspace-notes"});
  EXPECT_EQ(ids(search({{"category", "Demo"}})), Ids{"demo.hello"});
  EXPECT_EQ(ids(search({{"query", 5}, {"category", true}})), (Ids{"demo.hello", "demo.workspace-notes"}));

  const Json detail = host->call("market.getDetail", {{"id", "demo.workspace-notes"}})["plugin"];
  EXPECT_EQ(detail["description"], "Read/write a notes file in the current workspace and fetch optional snippets.");
  EXPECT_EQ(detail["safetyNotes"], "Requests workspace write and network access. Review permissions before install.");
  EXPECT_EQ(detail["screenshots"], Json::array());
  EXPECT_FALSE(detail.contains("homepage"));
  ASSERT_EQ(detail["versions"].size(), 1u);
  const Json& v = detail["versions"][0];
  EXPECT_EQ(v["url"], "file://" + (market() / "packages" / "demo.workspace-notes-0.1.0.kivoplug").string());
  EXPECT_EQ(v["sizeBytes"], fs::file_size(market() / "packages" / "demo.workspace-notes-0.1.0.kivoplug"));
  EXPECT_EQ(detail["permissions"].size(), 9u);

  expect_error(host->call_error("market.getDetail", {{"id", 5}}), 1002, "id required", "INVALID_PARAMS");
  expect_error(host->call_error("market.getDetail", {{"id", "nope"}}), 1003, "PLUGIN_NOT_FOUND: nope", "NOT_FOUND");
  const Json refresh = host->call_error("market.refresh");
  EXPECT_EQ(refresh["code"], 1014);
  EXPECT_TRUE(refresh["message"].get<std::string>().starts_with(
      "PLUGIN_NETWORK: failed to fetch marketplace catalog: PLUGIN_NETWORK: curl failed for "))
      << refresh.dump();

  // A custom catalog URL: the stored built-in catalog stays, trusted as a community one.
  host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", " https://custom.example/c.json "}});
  const Json custom = search();
  EXPECT_EQ(custom["sourceUrl"], "https://custom.example/c.json");
  EXPECT_EQ(ids(custom), (Ids{"demo.hello", "demo.workspace-notes"}));
  EXPECT_EQ(custom["plugins"][0]["trust"], "community");

  // A deleted package comes back with the same bytes when the fallback runs again.
  const fs::path hello_pkg = market() / "packages" / "demo.hello-0.2.0.kivoplug";
  const std::string bytes = slurp(hello_pkg);
  fs::remove(market() / "catalog.json");
  fs::remove(hello_pkg);
  search();
  EXPECT_EQ(slurp(hello_pkg), bytes);
}

TEST_F(MarketHost, FileCatalogRefreshAndTheCacheWindow) {
  const fs::path source = market() / "dir" / "catalog.json";
  spit(source, catalog_json("one"));
  const std::string url = "file://" + source.string();
  start("  " + url + "  ");
  // Start-up fetched it once.
  await_stored("cache-meta.json");
  const Json meta = Json::parse(slurp(market() / "cache-meta.json"));
  EXPECT_EQ(meta["sourceUrl"], url);
  EXPECT_EQ(meta["pluginCount"], 1);
  EXPECT_TRUE(meta["fetchedAt"].get<std::string>().ends_with("+00:00"));

  const Json found = search();
  EXPECT_EQ(found["sourceUrl"], url);
  EXPECT_EQ(ids(found), Ids{"x.one"});
  EXPECT_EQ(found["plugins"][0]["trust"], "community");  // verified, but not a built-in catalog
  const Json detail = host->call("market.getDetail", {{"id", "x.one"}})["plugin"];
  EXPECT_EQ(detail["versions"][0]["url"], "file://" + (market() / "dir").string() + "/pkgs/one.kivoplug");

  spit(source, catalog_json("two"));
  EXPECT_EQ(host->call("market.refresh", {{"force", false}})["name"], "one");
  age_cache(std::chrono::seconds(290));
  EXPECT_EQ(host->call("market.refresh", {{"force", false}})["name"], "one");
  age_cache(std::chrono::seconds(300));
  const Json fetched = host->call("market.refresh", {{"force", false}});
  EXPECT_EQ(fetched, (Json{{"homepage", nullptr}, {"name", "two"}, {"pluginCount", 1}, {"providerId", "official"},
                           {"sourceUrl", url}, {"updatedAt", nullptr}}));
  age_cache(std::chrono::seconds(-86400));  // a day ahead still counts as fresh
  spit(source, catalog_json("three"));
  EXPECT_EQ(host->call("market.refresh", {{"force", false}})["name"], "two");
  EXPECT_EQ(host->call("market.refresh", {{"force", "no"}})["name"], "three");  // not a boolean: forced
  spit(source, catalog_json("four"));
  EXPECT_EQ(host->call("market.refresh")["name"], "four");

  // A catalog without plugins is refused and the stored one stays.
  const std::string stored = slurp(market() / "catalog.json");
  spit(source, R"({"plugins":[]})");
  expect_error(host->call_error("market.refresh"), 1000, "PLUGIN_MARKET_INVALID: remote catalog has no plugins",
               "INTERNAL");
  EXPECT_EQ(slurp(market() / "catalog.json"), stored);
  EXPECT_EQ(ids(search()), Ids{"x.one"});
}

TEST_F(MarketHost, FileCatalogsAreReadOnlyAsRegularFilesUnderPluginsMarket) {
  const fs::path mine = market() / "mine" / "catalog.json";
  spit(mine, catalog_json("mine"));
  const fs::path outside = remote.path() / "c.json";
  spit(outside, catalog_json("outside"));
  spit(data.path() / "plugins" / "beside.json", catalog_json("beside"));
  fs::create_directories(market());
  fs::create_symlink(outside, market() / "link.json");
  start();
  await_stored("catalog.json");

  // Chosen in the settings: a catalog under plugins/market loads.
  const auto choose = [&](const std::string& url) {
    host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", url}});
  };
  choose("file://" + mine.string());
  EXPECT_EQ(host->call("market.refresh")["name"], "mine");
  const std::string catalog = slurp(market() / "catalog.json"), meta = slurp(market() / "cache-meta.json");

  // What the download path answers for a refused local file, and the refresh with its text.
  const auto expect_refused = [&](const std::string& url) {
    SCOPED_TRACE(url);
    plugins::DownloadConfig config;
    config.local_root = market();
    std::string text;
    try {
      plugins::download_url(config, url);
      ADD_FAILURE() << "the download path read it";
    } catch (const Error& e) {
      text = e.message();
    }
    expect_error(host->call_error("market.refresh"), 1009, "PLUGIN_NETWORK: failed to fetch marketplace catalog: " + text,
                 "PLUGIN_INVALID");
    EXPECT_EQ(slurp(market() / "catalog.json"), catalog);
    EXPECT_EQ(slurp(market() / "cache-meta.json"), meta);
  };
  const std::vector<std::string> refused{
      "file://" + outside.string(),
      "file://" + (market() / ".." / "beside.json").string(),
      "file://" + (market() / "link.json").string(),
  };
  for (const auto& url : refused) {
    choose(url);
    expect_refused(url);
  }

  // Chosen through the environment: the same rule.
  host->finish();
  start("file://" + outside.string());
  expect_refused("file://" + outside.string());
  EXPECT_EQ(ids(search()), (Ids{"demo.hello", "demo.workspace-notes"}));  // the cache is of another source
}

TEST_F(MarketHost, LoopbackCatalogAndChannelChanges) {
  std::string body = catalog_json("served");
  FakeHttpServer server([&](const FakeRequest& r) {
    FakeResponse out;
    if (r.target == "/dir/catalog.json") {
      out.body = body;
    } else {
      out.status = 404;
    }
    return out;
  });
  start();
  const std::string url = server.base_url() + "/dir/catalog.json";
  host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", url}});
  const Json refreshed = host->call("market.refresh");
  EXPECT_EQ(refreshed["name"], "served");
  EXPECT_EQ(refreshed["sourceUrl"], url);
  const Json found = search();
  EXPECT_EQ(ids(found), Ids{"x.one"});
  EXPECT_EQ(found["plugins"][0]["installable"], true);  // a package on the catalog's own host
  EXPECT_EQ(host->call("market.getDetail", {{"id", "x.one"}})["plugin"]["versions"][0]["url"],
            server.base_url() + "/dir/pkgs/one.kivoplug");

  // Another channel: the cache is foreign, the demonstration catalog shows until a refresh.
  host->call("settings.set", {{"pluginMarketSource", "github"}});
  const Json github = search();
  EXPECT_EQ(ids(github), (Ids{"demo.hello", "demo.workspace-notes"}));
  EXPECT_NE(github["sourceUrl"], url);
  EXPECT_EQ(github["plugins"][0]["trust"], "verified");
  // Back to custom: the custom URL was kept, and so was its cache.
  host->call("settings.set", {{"pluginMarketSource", "custom"}});
  EXPECT_EQ(search()["sourceUrl"], url);
  EXPECT_EQ(ids(search()), Ids{"x.one"});
  // A foreign cache is fetched at once, however recent.
  body = catalog_json("again");
  EXPECT_EQ(host->call("market.refresh", {{"force", false}})["name"], "served");
  server.clear_requests();
  host->call("settings.set", {{"pluginMarketCustomUrl", server.base_url() + "/dir/catalog.json?v=2"}});
  const Json err = host->call_error("market.refresh", {{"force", false}});
  EXPECT_EQ(err["code"], 1014);
  EXPECT_TRUE(err["message"].get<std::string>().starts_with("PLUGIN_NETWORK: failed to fetch marketplace catalog: "))
      << err.dump();
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests()[0].target, "/dir/catalog.json?v=2");
}

}  // namespace
}  // namespace kivo::testing
