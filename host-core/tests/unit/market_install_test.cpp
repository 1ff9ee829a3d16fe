// The marketplace install's ways to a package on the default channel: the plugin centre's
// resolver and its mirrors, the fall back to the catalog URL after network failures, the
// refusals that end the install, and the progress an observer sees. A loopback server plays
// the plugin centre; a fake curl first on PATH sends its https requests there.
#include <gtest/gtest.h>

#include <mutex>

#include "error_text.hpp"
#include "fake_curl.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "market/install.hpp"
#include "market/source.hpp"
#include "plugin_fixtures.hpp"
#include "scoped_env.hpp"
#include "support/hash.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::FakeRequest;
using testing::FakeResponse;

using testing::reply;

// Keeps each progress event in order of arrival and never cancels. It takes no lock, so the tests
// read events after the install has returned.
class Recorder : public plugins::InstallObserver {
 public:
  void progress(plugins::InstallProgress e) override { events.push_back(std::move(e)); }
  bool cancelled() override { return false; }
  std::vector<plugins::InstallProgress> events;

  // Folds neighbouring events of one phase into one: download, download, verify gives download,
  // verify. A phase that comes back later is listed again, so a second round of downloads after
  // verify would show.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      const std::string p(plugins::phase_text(e.phase));
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
};

// Wires a whole install to the loopback server: the fake curl, first on PATH, carries requests for
// the plugin centre there, and TMPDIR is a folder of its own so that leftovers can be seen. By
// default the resolver, its one mirror and the catalog agree on one package, and each test changes
// just the part it is about.
class ResolverWay : public ::testing::Test {
 protected:
  ResolverWay()
      : server([this](const FakeRequest& r) { return answer(r); }),
        curl(bin.path(), server.base_url()),
        path_env("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str()),
        override_env("KIVO_DESKTOP_PLUGIN_MARKET_URL", nullptr),
        tmp_env("TMPDIR", tmp.path().c_str()) {
    package = testing::plugin_package(testing::base_manifest("acme", "1.0.0"));
    sha = hash::sha256_hex(package);
    files["/pkgs/acme"] = package;
    // Reads sha, package and mirrors when a request comes, not now, so a test can assign mirrors
    // later and still use this resolver.
    resolver = [this](const FakeRequest&) {
      return reply(200, Json{{"sha256", sha}, {"sizeBytes", package.size()}, {"downloads", mirrors}}.dump());
    };
    set_catalog(centre() + "/pkgs/acme");
  }
  // The catalog URL up to its last slash, without that slash, so paths such as /pkgs/acme can be
  // appended.
  static std::string centre() { return std::string(kOfficialCatalogUrl.substr(0, kOfficialCatalogUrl.rfind('/'))); }
  // Locks because the server's handler reads the catalog too. The current sha is copied into the
  // entry, so it must be computed before this call.
  void set_catalog(const std::string& url) {
    std::lock_guard lk(mu);
    catalog = {{"plugins",
                {{{"id", "acme"}, {"name", "Acme"}, {"description", "d"}, {"author", "a"},
                  {"versions",
                   {{{"version", "1.0.0"}, {"publishedAt", "t"}, {"shasum", sha}, {"url", url}, {"permissions", Json::array()}}}}}}}};
  }
  // Holds mu while the resolver runs, so a resolver must not call set_catalog: the mutex is not
  // recursive. Paths missing from files get a 404, which is how the tests make a dead mirror.
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard lk(mu);
    if (r.target == "/catalog.json") return reply(200, catalog.dump());
    if (r.target == "/api/v1/download/resolve") return resolver(r);
    if (auto it = files.find(r.target); it != files.end()) return reply(200, it->second);
    return reply(404, "no");
  }
  // Makes a new manager on each call but keeps the data folder, so a second install in one test
  // sees what the first left there.
  plugins::InstallResult install(const std::shared_ptr<Recorder>& rec) {
    plugins::PluginManager manager(data.path(), plugins::MarketChannel{});
    MarketInstallRequest request;
    request.plugin_id = "acme";
    return install_from_market_observed(manager, request, rec);
  }
  bool resolver_asked() const {
    for (const auto& q : server.requests())
      if (q.target == "/api/v1/download/resolve") return true;
    return false;
  }

  testing::TempDir data, bin, tmp;
  std::mutex mu;
  Json catalog;
  Json mirrors = Json::array({{{"source", "m1"}, {"url", centre() + "/pkgs/acme"}}});
  std::map<std::string, std::string> files;
  std::function<FakeResponse(const FakeRequest&)> resolver;
  std::string package, sha;
  // Members are destroyed in reverse order, so the server goes before the mutex and the data its
  // handler uses. It must also precede curl, which is built from its base URL, as bin must precede
  // path_env.
  testing::FakeHttpServer server;
  testing::FakeCurl curl;
  testing::ScopedEnv path_env, override_env, tmp_env;
};

TEST_F(ResolverWay, TheFirstMirrorServes) {
  auto rec = std::make_shared<Recorder>();
  const auto r = install(rec);
  EXPECT_EQ(r.plugin.id, "acme");
  EXPECT_EQ(rec->phases(), (std::vector<std::string>{"resolve", "download", "verify", "install", "enable"}));
  for (const auto& e : rec->events) {
    // While resolving, no mirror has been chosen yet, so there is no source to check.
    if (e.phase == plugins::InstallPhase::resolve) continue;
    EXPECT_EQ(e.source, std::optional<std::string>("m1"));
    EXPECT_EQ(e.attempt, 1u);
    EXPECT_EQ(e.attempts, 1u);
  }
  EXPECT_TRUE(resolver_asked());
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(fs::is_empty(data.path() / "plugins" / "cache" / "download"));
}

TEST_F(ResolverWay, FailingMirrorsFallBackToTheCatalogUrl) {
  // The first and third paths are not in files and answer 404; the second URL is blank.
  mirrors = Json::array({{{"source", "m1"}, {"url", centre() + "/gone1"}}, {{"source", "m2"}, {"url", " "}},
                         {{"source", "m3"}, {"url", centre() + "/gone3"}}});
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(install(rec).plugin.id, "acme");
  // Two mirrors failed, but the install recovered, so no event lists them as tried.
  for (const auto& e : rec->events) EXPECT_TRUE(e.tried.empty());
  // The third mirror keeps its number although the second was skipped.
  bool third = false;
  for (const auto& e : rec->events) third = third || (e.source == std::optional<std::string>("m3") && e.attempt == 3 && e.attempts == 3);
  EXPECT_TRUE(third);
  EXPECT_EQ(rec->events.back().phase, plugins::InstallPhase::enable);
  // No source name means that the package came from the catalog URL and not from a mirror.
  EXPECT_EQ(rec->events.back().source, std::nullopt);
}

TEST_F(ResolverWay, MirrorUrlsWithLineBreaksOrSpacesAreNeverFetched) {
  // Cut at its line break, the first URL would be a working one, so a fetch of it would succeed
  // and go unnoticed without the count below.
  mirrors = Json::array({{{"source", "m1"}, {"url", centre() + "/pkgs/acme\r\nX-Injected: 1"}},
                         {{"source", "m2"}, {"url", centre() + "/pkgs/acme HTTP/1.0\r\n\r\nGET /smuggled"}},
                         {{"source", "m3"}, {"url", centre() + "/pkgs/a cme"}}});
  auto rec = std::make_shared<Recorder>();
  // Each mirror fails as an unsupported URL, and the catalog URL serves.
  EXPECT_EQ(install(rec).plugin.id, "acme");
  size_t package_gets = 0;
  for (const auto& q : server.requests()) {
    EXPECT_FALSE(q.has_header("x-injected")) << q.target;
    EXPECT_NE(q.target, "/smuggled");
    package_gets += q.target == "/pkgs/acme";
  }
  // The one fetch is the catalog URL's own; a mirror URL shortened to the same path would add to
  // it.
  EXPECT_EQ(package_gets, 1u);
  for (const auto& call : curl.calls())
    for (const auto& arg : call) EXPECT_EQ(arg.find_first_of("\r\n"), std::string::npos) << arg;
}

TEST_F(ResolverWay, FailuresThatEndTheInstall) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string error;
    // How many mirrors the last event lists as tried.
    size_t tried;
  };
  // The catalog URL would serve in all four cases, yet none of these errors may fall back to it. A
  // failed resolver answer or a list of blank URLs counts 0 tried; the refused host counts 2,
  // because the 404 of m1 before it is listed as well.
  const std::vector<Case> cases{
      {"not found", [&] { resolver = [](const FakeRequest&) { return reply(404, R"({"error":{"code":"NOT_FOUND","message":"gone"}})"); }; },
       "PLUGIN_MARKET_NOT_FOUND: the plugin center answered 404: gone", 0},
      {"refused last mirror",
       [&] { mirrors = Json::array({{{"source", "m1"}, {"url", centre() + "/gone"}}, {{"source", "m2"}, {"url", "https://evil.example/p"}}}); },
       "PLUGIN_MARKET_UNTRUSTED_HOST: evil.example is not an allowed package host", 2},
      {"no usable mirror", [&] { mirrors = Json::array({{{"source", "m1"}, {"url", "  "}}}); },
       "PLUGIN_MARKET_NO_SOURCE: the plugin center listed no usable mirror", 0},
      {"digests differ",
       [&] {
         // The resolver names another digest than the catalog does, while the package still
         // matches the catalog.
         resolver = [&](const FakeRequest&) {
           return reply(200, Json{{"sha256", std::string(64, 'b')}, {"downloads", mirrors}}.dump());
         };
       },
       "PLUGIN_INTEGRITY: checksum mismatch", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(error_of([&] { install(rec); }), c.error);
    ASSERT_FALSE(rec->events.empty());
    // The observer's last event must carry the same text as the thrown error.
    EXPECT_EQ(rec->events.back().error, std::optional<std::string>(c.error));
    EXPECT_EQ(rec->events.back().tried.size(), c.tried);
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    // Puts the default mirror and resolver back, as the next setup replaces only one of them.
    mirrors = Json::array({{{"source", "m1"}, {"url", centre() + "/pkgs/acme"}}});
    resolver = [this](const FakeRequest&) {
      return reply(200, Json{{"sha256", sha}, {"sizeBytes", package.size()}, {"downloads", mirrors}}.dump());
    };
  }
}

TEST_F(ResolverWay, AnUnreachablePluginCentreLeadsToTheCatalogUrl) {
  // Unlike the 404 with an error body above, a 503 does not end the install.
  resolver = [](const FakeRequest&) { return reply(503, "<html>busy</html>"); };
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(install(rec).plugin.id, "acme");
  EXPECT_EQ(rec->phases(), (std::vector<std::string>{"resolve", "download", "verify", "install", "enable"}));
}

TEST_F(ResolverWay, TheOverrideOrAnotherChannelSkipsTheResolver) {
  {
    // Lasts to the end of this block and takes the place of the fixture's own setting.
    testing::ScopedEnv o("KIVO_DESKTOP_PLUGIN_MARKET_URL", (server.base_url() + "/catalog.json").c_str());
    // A relative URL, which has to be resolved against the catalog's address to reach /pkgs/acme
    // on the server.
    set_catalog("pkgs/acme");
    auto rec = std::make_shared<Recorder>();
    EXPECT_EQ(install(rec).plugin.id, "acme");
    EXPECT_EQ(rec->phases().front(), "download");
  }
  EXPECT_FALSE(resolver_asked());
}

TEST(InstallLogText, UrlsLoseUserInfoAndQuery) {
  // A URL runs to the next blank, so the colon after token=1 goes with the query.
  EXPECT_EQ(log_text("PLUGIN_NETWORK: curl failed for https://u:pw@h.example/p?token=1: curl: (22) x"),
            "PLUGIN_NETWORK: curl failed for https://h.example/p curl: (22) x");
  // A closing quote ends the URL as well and stays in the text.
  EXPECT_EQ(log_text("a http://h/x?q b 'file:///tmp/p?x' c"), "a http://h/x b 'file:///tmp/p' c");
  EXPECT_EQ(log_text("no url here"), "no url here");
}

}  // namespace
}  // namespace kivo::market
