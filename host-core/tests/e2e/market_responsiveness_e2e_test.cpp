// The marketplace's network work never holds up the rest of the host, and marketplace
// operations that overlap still end in one whole state. A loopback server plays the catalog,
// the package host and the plugin centre, and holds the answer of any path until the test lets
// it go, so every race here is decided by the test, not by timing. A fake curl first on PATH
// sends the plugin centre's https requests to that server and can be made slow.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fake_curl.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "market/demo.hpp"
#include "market/source.hpp"
#include "plugin_fixtures.hpp"
#include "support/hash.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long a request may take while marketplace work is held up: it answers in milliseconds
// unless it waits for that work, which is held until the test lets it go.
constexpr auto kPrompt = std::chrono::seconds(2);

// The loopback peer. Routes answer by path (the query ignored); a held path's requests are
// counted on arrival and wait until it is released.
class HeldServer {
 public:
  using Route = std::function<FakeResponse(const FakeRequest&)>;

  HeldServer() : server_([this](const FakeRequest& r) { return answer(r); }) {}
  ~HeldServer() {
    std::lock_guard lk(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  std::string base() const { return server_.base_url(); }
  void route(const std::string& path, Route fn) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(fn);
  }
  void put(const std::string& path, std::string body) {
    route(path, [body = std::move(body)](const FakeRequest&) { return reply(200, body); });
  }
  void hold(const std::string& path) {
    std::lock_guard lk(mu_);
    held_.insert(path);
  }
  void release(const std::string& path) {
    std::lock_guard lk(mu_);
    held_.erase(path);
    cv_.notify_all();
  }
  size_t arrivals(const std::string& path) {
    std::lock_guard lk(mu_);
    return arrivals_[path];
  }
  // Waits until `count` requests for the path have arrived in all.
  void await_arrivals(const std::string& path, size_t count) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, std::chrono::seconds(20), [&] { return arrivals_[path] >= count; }))
      ADD_FAILURE() << "no request for " << path;
  }

 private:
  FakeResponse answer(const FakeRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    Route fn;
    {
      std::unique_lock lk(mu_);
      ++arrivals_[path];
      cv_.notify_all();
      cv_.wait(lk, [&] { return stopping_ || !held_.contains(path); });
      if (auto it = routes_.find(path); it != routes_.end()) fn = it->second;
    }
    return fn ? fn(r) : reply(404, "missing");
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<std::string> held_;
  std::map<std::string, size_t> arrivals_;
  std::map<std::string, Route> routes_;
  FakeHttpServer server_;  // last: it goes first, after the destructor let every held answer go
};

struct SlowPackage {
  std::string bytes;
  std::string sha;
};

SlowPackage make_slow_package(const std::string& id, const std::string& version) {
  SlowPackage p;
  p.bytes = plugin_package(base_manifest(id, version));
  p.sha = hash::sha256_hex(p.bytes);
  return p;
}

Json slow_version_record(const std::string& version, const SlowPackage& p, const std::string& url) {
  return {{"version", version}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"shasum", p.sha},
          {"url", url},         {"sizeBytes", p.bytes.size()},            {"permissions", Json::array()}};
}

std::string catalog_named(const std::string& name, const Json& entries) {
  return Json{{"name", name}, {"plugins", entries}}.dump();
}

template <class Fn>
Clock::duration timed(Fn&& fn) {
  const auto start = Clock::now();
  fn();
  return Clock::now() - start;
}

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string centre() {
  return std::string(market::kOfficialCatalogUrl.substr(0, market::kOfficialCatalogUrl.rfind('/')));
}

class Responsive : public ::testing::Test {
 protected:
  Responsive() : curl(bin.path(), server.base()) {
    acme1 = make_slow_package("acme", "1.0.0");
    acme2 = make_slow_package("acme", "1.1.0");
    server.put("/pkgs/acme-1.0.0", acme1.bytes);
    server.put("/pkgs/acme-1.1.0", acme2.bytes);
    server.put("/catalog.json", catalog());
  }
  ~Responsive() override {
    if (host) host->finish();
  }
  // The catalog of acme 1.0.0 and 1.1.0; package URLs relative to it.
  std::string catalog(const std::string& name = "stall") const {
    return catalog_named(name, Json::array({{{"id", "acme"}, {"name", "Acme"}, {"description", "d"}, {"author", "a"},
                                             {"versions", Json::array({slow_version_record("1.0.0", acme1, "pkgs/acme-1.0.0"),
                                                                       slow_version_record("1.1.0", acme2, "pkgs/acme-1.1.0")})}}}));
  }
  // With `override_url` the catalog override names the loopback catalog (the catalog way);
  // without, the default channel reaches the server through the fake curl.
  void start(bool override_url) {
    HostOptions o;
    o.data_dir = data.path();
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    o.env["TMPDIR"] = tmp.path().string();
    o.env["KIVO_DESKTOP_PLUGIN_MARKET_URL"] =
        override_url ? std::optional<std::string>(server.base() + "/catalog.json") : std::nullopt;
    host.emplace(std::move(o));
    host->handshake();
  }
  fs::path market() const { return data.path() / "plugins" / "market"; }
  // The first start's catalog step has stored what it fetched (its last file is the metadata;
  // the gate of the next request waits for the window that writes it).
  void await_startup_fetch() {
    ASSERT_TRUE(eventually([&] { return fs::exists(market() / "cache-meta.json"); })) << host->stderr_text();
    host->call("session.list");
  }
  // Session requests answer at once; `pending` has not been answered meanwhile.
  void expect_sessions_answer(int64_t pending) {
    EXPECT_LT(timed([&] { host->call("session.list"); }), kPrompt);
    EXPECT_LT(timed([&] { host->call("session.create"); }), kPrompt);
    EXPECT_FALSE(host->answered(pending));
  }
  Json installed() { return host->call("plugins.list")["plugins"]; }
  std::string installed_version() const {
    return Json::parse(slurp(data.path() / "plugins" / "installed" / "acme" / "manifest.json"))["version"];
  }
  bool no_leftovers() const {
    const fs::path download = data.path() / "plugins" / "cache" / "download";
    return fs::is_empty(tmp.path()) && (!fs::exists(download) || fs::is_empty(download));
  }

  TempDir data, bin, tmp;
  HeldServer server;
  FakeCurl curl;
  SlowPackage acme1, acme2;
  std::optional<HostProcess> host;
};

TEST_F(Responsive, SessionsAnswerWhileMarketplaceNetworkWorkIsHeld) {
  start(true);
  await_startup_fetch();
  struct Case {
    std::string name;
    std::string method;
    Json params;
    std::string held;
    std::function<void(const Json&)> check;
  };
  const std::vector<Case> cases{
      {"a refresh fetching the catalog", "market.refresh", Json::object(), "/catalog.json",
       [](const Json& r) {
         EXPECT_EQ(r["result"]["name"], "stall") << r.dump();
         EXPECT_EQ(r["result"]["pluginCount"], 1);
       }},
      {"an install fetching the catalog", "market.install", {{"id", "acme"}, {"version", "1.0.0"}}, "/catalog.json",
       [](const Json& r) { EXPECT_EQ(r["result"]["result"]["plugin"]["version"], "1.0.0") << r.dump(); }},
      {"an update check fetching the catalog", "market.checkUpdates", Json::object(), "/catalog.json",
       [](const Json& r) {
         ASSERT_EQ(r["result"]["updates"].size(), 1u) << r.dump();
         EXPECT_EQ(r["result"]["updates"][0]["version"], "1.1.0");
       }},
      {"an install downloading its package", "market.install", {{"id", "acme"}}, "/pkgs/acme-1.1.0",
       [](const Json& r) {
         EXPECT_EQ(r["result"]["result"]["plugin"]["version"], "1.1.0") << r.dump();
         EXPECT_EQ(r["result"]["result"]["upgraded"], true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server.arrivals(c.held);
    server.hold(c.held);
    const int64_t id = host->send_request(c.method, c.params);
    server.await_arrivals(c.held, before + 1);
    expect_sessions_answer(id);
    server.release(c.held);
    c.check(host->wait_response(id, std::chrono::seconds(30)));
  }
  EXPECT_EQ(installed_version(), "1.1.0");
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Responsive, TheResolverAndItsRetryWaitHoldNothingAndACancelEndsTheWait) {
  server.put("/catalog.json", catalog());
  std::atomic<size_t> resolves = 0;
  server.route("/api/v1/download/resolve", [&](const FakeRequest&) {
    if (resolves++ == 0) return reply(429, R"({"error":{"code":"TOO_MANY_REQUESTS"}})", {{"Retry-After", "60"}});
    return reply(200, Json{{"sha256", acme1.sha}, {"downloads", {{{"source", "m"}, {"url", centre() + "/pkgs/acme-1.0.0"}}}}}.dump());
  });
  start(false);
  await_startup_fetch();

  // The resolver request itself, held.
  server.hold("/api/v1/download/resolve");
  int64_t id = host->send_request("market.install", {{"id", "acme"}, {"version", "1.0.0"}});
  server.await_arrivals("/api/v1/download/resolve", 1);
  expect_sessions_answer(id);
  server.release("/api/v1/download/resolve");
  // Its 429 asks for a minute's wait: the host answers meanwhile, and a cancel ends the wait.
  ASSERT_TRUE(eventually([&] { return resolves == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expect_sessions_answer(id);
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}})["cancelled"], true);
  Json answer;
  EXPECT_LT(timed([&] { answer = host->wait_response(id, std::chrono::seconds(10)); }), kPrompt);
  EXPECT_EQ(answer["error"]["message"], "PLUGIN_CANCELLED: the install was cancelled") << answer.dump();
  EXPECT_EQ(resolves, 1u);
  EXPECT_EQ(installed(), Json::array());
  // The next install is asked for again and succeeds through the mirror.
  const Json r = host->call("market.install", {{"id", "acme"}, {"version", "1.0.0"}});
  EXPECT_EQ(r["result"]["plugin"]["version"], "1.0.0");
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Responsive, ACancelReachesAnInstallWaitingBehindAHeldRefresh) {
  start(true);
  await_startup_fetch();
  const size_t fetched = server.arrivals("/catalog.json");
  server.hold("/catalog.json");
  const int64_t refresh = host->send_request("market.refresh");
  server.await_arrivals("/catalog.json", fetched + 1);
  const int64_t install = host->send_request("market.install", {{"id", "acme"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}})["cancelled"], true);
  Json answer;
  EXPECT_LT(timed([&] { answer = host->wait_response(install, std::chrono::seconds(10)); }), kPrompt);
  EXPECT_EQ(answer["error"]["code"], 1019) << answer.dump();
  EXPECT_FALSE(host->answered(refresh));
  // The install never reached the server: it waited for its turn.
  EXPECT_EQ(server.arrivals("/catalog.json"), fetched + 1);
  server.release("/catalog.json");
  EXPECT_EQ(host->wait_response(refresh)["result"]["name"], "stall");
  EXPECT_EQ(installed(), Json::array());
}

TEST_F(Responsive, AFirstStartWithASlowCurlAnswersAtOnceAndStillStoresTheBuiltInCatalog) {
  server.route("/catalog.json", [](const FakeRequest&) { return reply(404, "none"); });
  curl.set_delay("catalog.json", 8);
  const auto started = Clock::now();
  start(false);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(4));
  // Until the step ends, the views show the built-in catalog.
  const Json found = host->call("market.search");
  ASSERT_EQ(found["plugins"].size(), 2u) << found.dump();
  EXPECT_EQ(found["plugins"][0]["id"], "demo.hello");
  EXPECT_FALSE(fs::exists(market() / "catalog.json"));

  ASSERT_TRUE(eventually([&] { return fs::exists(market() / "catalog.json"); })) << host->stderr_text();
  host->call("session.list");  // its gate waits for the window that writes the files
  EXPECT_EQ(slurp(market() / "catalog.json"), market::catalog_text(market::built_in_catalog_at(data.path())));
  EXPECT_FALSE(fs::exists(market() / "cache-meta.json"));
  EXPECT_TRUE(fs::exists(market() / "packages" / "demo.hello-0.2.0.kivoplug"));
  EXPECT_GE(Clock::now() - started, std::chrono::seconds(8));  // it did wait for that curl
}

TEST_F(Responsive, ShutdownDoesNotWaitForAStalledStartupFetch) {
  curl.set_delay("catalog.json", 60);
  start(false);
  ASSERT_TRUE(eventually([&] { return !curl.calls().empty(); }));
  host->close_stdin();
  std::optional<int> code;
  EXPECT_LT(timed([&] { code = host->wait_exit(std::chrono::seconds(30)); }), std::chrono::seconds(5));
  EXPECT_EQ(code, 0) << host->stderr_text();
  host.reset();
  // Stopped, not failed: nothing was stored, so the next start fetches again.
  EXPECT_FALSE(fs::exists(market() / "catalog.json"));
  curl.clear_delays();
  start(false);
  await_startup_fetch();
  EXPECT_EQ(Json::parse(slurp(market() / "catalog.json"))["name"], "stall");
}

TEST_F(Responsive, TwoInstallsOfOnePluginTakeTurns) {
  start(true);
  await_startup_fetch();
  const size_t fetched = server.arrivals("/catalog.json");
  server.hold("/pkgs/acme-1.0.0");
  const int64_t first = host->send_request("market.install", {{"id", "acme"}, {"version", "1.0.0"}});
  server.await_arrivals("/pkgs/acme-1.0.0", 1);
  const int64_t second = host->send_request("market.install", {{"id", "acme"}, {"version", "1.1.0"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The second waits for its turn: it has not even fetched its catalog.
  EXPECT_EQ(server.arrivals("/catalog.json"), fetched + 1);
  expect_sessions_answer(second);
  server.release("/pkgs/acme-1.0.0");
  const Json a = host->wait_response(first, std::chrono::seconds(30));
  const Json b = host->wait_response(second, std::chrono::seconds(30));
  EXPECT_EQ(a["result"]["result"]["plugin"]["version"], "1.0.0") << a.dump();
  EXPECT_EQ(a["result"]["result"]["upgraded"], false);
  EXPECT_EQ(b["result"]["result"]["plugin"]["version"], "1.1.0") << b.dump();
  EXPECT_EQ(b["result"]["result"]["upgraded"], true);
  // One entry, its folder at the version it names, the older one backed up.
  const Json list = installed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["version"], "1.1.0");
  EXPECT_EQ(installed_version(), "1.1.0");
  EXPECT_TRUE(fs::exists(data.path() / "plugins" / "cache" / "backup" / "acme" / "1.0.0" / "manifest.json"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Responsive, AnUninstallDuringADownloadWinsOverAnUpdateAndNotOverAnInstall) {
  start(true);
  await_startup_fetch();
  const fs::path folder = data.path() / "plugins" / "installed" / "acme";

  // An install the user asked for: the uninstall takes the old copy away at once, and the
  // install then puts the new one in place as a fresh install.
  host->call("market.install", {{"id", "acme"}, {"version", "1.0.0"}});
  server.hold("/pkgs/acme-1.1.0");
  int64_t id = host->send_request("market.install", {{"id", "acme"}});
  server.await_arrivals("/pkgs/acme-1.1.0", 1);
  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "acme"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(installed(), Json::array());
  server.release("/pkgs/acme-1.1.0");
  const Json r = host->wait_response(id, std::chrono::seconds(30));
  EXPECT_EQ(r["result"]["result"]["plugin"]["version"], "1.1.0") << r.dump();
  EXPECT_EQ(r["result"]["result"]["upgraded"], false);
  ASSERT_EQ(installed().size(), 1u);
  EXPECT_EQ(installed_version(), "1.1.0");

  // An update run: the plugin uninstalled while its update downloads stays uninstalled.
  host->call("plugins.uninstall", {{"id", "acme"}});
  host->call("market.install", {{"id", "acme"}, {"version", "1.0.0"}, {"autoUpdate", true}});
  server.hold("/pkgs/acme-1.1.0");
  id = host->send_request("market.applyUpdates");
  server.await_arrivals("/pkgs/acme-1.1.0", 2);
  EXPECT_EQ(host->call("plugins.uninstall", {{"id", "acme"}}), (Json{{"ok", true}}));
  server.release("/pkgs/acme-1.1.0");
  const Json applied = host->wait_response(id, std::chrono::seconds(30));
  EXPECT_EQ(applied["result"], (Json{{"plugins", Json::array()}, {"results", Json::array()}})) << applied.dump();
  EXPECT_EQ(installed(), Json::array());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(data.path() / "plugins" / "data" / "acme"));
  EXPECT_TRUE(no_leftovers());
}

TEST_F(Responsive, ARefreshRacingAChannelSwitchStoresOnlyTheSourceInForce) {
  server.route("/catalog.json", [](const FakeRequest&) { return reply(404, "none"); });
  server.put("/a/catalog.json", catalog("a"));
  server.put("/b/catalog.json", catalog("b"));
  FakeResponse hang_up;
  hang_up.raw = [](int) {};  // the connection closes with no answer
  server.route("/c/catalog.json", [hang_up](const FakeRequest&) { return hang_up; });
  start(false);
  ASSERT_TRUE(eventually([&] { return fs::exists(market() / "catalog.json"); }));
  const std::string a = server.base() + "/a/catalog.json", b = server.base() + "/b/catalog.json",
                    gone = server.base() + "/c/catalog.json";
  auto custom = [&](const std::string& url) {
    EXPECT_LT(timed([&] { host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", url}}); }),
              kPrompt);
  };

  // The switch wins: the catalog fetched for the old source is dropped, the new one stored.
  custom(a);
  server.hold("/a/catalog.json");
  int64_t id = host->send_request("market.refresh");
  server.await_arrivals("/a/catalog.json", 1);
  custom(b);
  server.release("/a/catalog.json");
  const Json r = host->wait_response(id, std::chrono::seconds(30));
  EXPECT_EQ(r["result"]["name"], "b") << r.dump();
  EXPECT_EQ(r["result"]["sourceUrl"], b);
  EXPECT_EQ(Json::parse(slurp(market() / "catalog.json"))["name"], "b");
  EXPECT_EQ(Json::parse(slurp(market() / "cache-meta.json"))["sourceUrl"], b);
  EXPECT_EQ(server.arrivals("/b/catalog.json"), 1u);

  // A switch to a source that does not answer: the refresh fails with the fetch's text and the
  // stored files stay as they were.
  custom(a);
  const std::string stored = slurp(market() / "catalog.json"), meta = slurp(market() / "cache-meta.json");
  server.hold("/a/catalog.json");
  id = host->send_request("market.refresh");
  server.await_arrivals("/a/catalog.json", 2);
  custom(gone);
  server.release("/a/catalog.json");
  const Json e = host->wait_response(id, std::chrono::seconds(30));
  EXPECT_EQ(e["error"]["code"], 1014) << e.dump();
  EXPECT_TRUE(e["error"]["message"].get<std::string>().starts_with("PLUGIN_NETWORK: failed to fetch marketplace catalog: "))
      << e.dump();
  EXPECT_EQ(slurp(market() / "catalog.json"), stored);
  EXPECT_EQ(slurp(market() / "cache-meta.json"), meta);
}

}  // namespace
}  // namespace kivo::testing
