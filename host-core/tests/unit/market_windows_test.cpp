// Marketplace operations in windows: the marketplace's turns, a refresh whose source changes
// while it fetches, and an update run whose plugin changes while its package downloads. The
// changes are made from inside the windows or from the package server's handler, under the
// same lock the windows take, so each race is decided by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "market/install.hpp"
#include "market/source.hpp"
#include "market/turns.hpp"
#include "market/demo.hpp"
#include "market/updates.hpp"
#include "plugin_fixtures.hpp"
#include "scoped_env.hpp"
#include "support/hash.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using testing::FakeRequest;
using testing::FakeResponse;

// Three threads queue behind a turn the test already holds, and the middle one gives up. Each
// records its number when it gets a turn and the negative number when it leaves without one, so
// the list shows both the order and the outcome.
TEST(MarketTurns, TurnsGoInArrivalOrderAndAWaiterMayLeaveTheLine) {
  MarketTurns turns;
  std::optional<MarketTurns::Turn> first = turns.wait();
  std::vector<int> order;
  std::mutex mu;
  std::atomic<bool> leave{false};
  std::atomic<int> waiting{0};
  auto waiter = [&](int n, bool leaves) {
    // Counted before the call to wait, so the counter shows only that the thread has started, not
    // that it is in line. The pauses below give it time to queue before the next thread starts.
    ++waiting;
    // The turn is declared before the lock guard and so is released after it. The number is
    // therefore written while the turn is still held, and the list follows the order of turns.
    auto t = turns.wait([&] { return leaves && leave.load(); });
    std::lock_guard lk(mu);
    order.push_back(t ? n : -n);
  };
  std::thread a(waiter, 1, false);
  while (waiting < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::thread b(waiter, 2, true);
  while (waiting < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::thread c(waiter, 3, false);
  while (waiting < 3) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The second gives up while the first turn is still held; the line closes up behind it.
  leave = true;
  // Joined before the first turn is released: the second waiter has to leave while the line is
  // blocked, which puts -2 at the front.
  b.join();
  first.reset();
  a.join();
  c.join();
  EXPECT_EQ(order, (std::vector<int>{-2, 1, 3}));
  // With every earlier turn given back, a new caller gets one without waiting for anybody.
  EXPECT_TRUE(turns.wait().has_value());
}

// A manager behind a mutex, as the host keeps it behind the state lock; `before` runs inside
// each window, before the window's own work, with the window's number.
struct Windows {
  explicit Windows(const fs::path& data) : manager(data, plugins::MarketChannel{}) {}
  // Each call of the returned function is one window: lock, count, hook, then the caller's work.
  // It captures this, so the object must outlive every access made from it.
  MarketAccess access() {
    return MarketAccess{[this](const std::function<void(plugins::PluginManager&)>& fn) {
                          std::lock_guard lk(mu);
                          ++count;
                          // The mutex is already held and is not recursive, so a hook must work on
                          // the manager it is handed and must not open a window itself.
                          if (before) before(count, manager);
                          fn(manager);
                        },
                        {}};
  }
  std::mutex mu;
  int count = 0;
  std::function<void(int, plugins::PluginManager&)> before;
  plugins::PluginManager manager;
};

plugins::MarketChannel custom(const std::string& url) { return plugins::MarketChannel{"custom", url}; }

// Doubled braces are literal braces to fmt; the single pair takes the name, by which the tests
// tell which source a catalog came from.
std::string catalog_named(std::string_view name) {
  return fmt::format(R"({{"name":"{}","plugins":[{{"id":"a","name":"A","description":"d","author":"w",
    "versions":[{{"version":"1.0.0","publishedAt":"t","permissions":[],"url":"pkgs/a.kivoplug","shasum":"ab"}}]}}]}})",
                     name);
}

class RefreshWindows : public ::testing::Test {
 protected:
  RefreshWindows() : unset("KIVO_DESKTOP_PLUGIN_MARKET_URL", nullptr), windows(data.path()) {
    testing::spit(source("a"), catalog_named("a"));
    testing::spit(source("b"), catalog_named("b"));
  }
  fs::path source(const std::string& name) const { return data.path() / "plugins" / "market" / "sources" / (name + ".json"); }
  std::string url(const std::string& name) const { return "file://" + source(name).string(); }

  // Members are built in declaration order, and windows needs the path of data, so data must stay
  // first.
  testing::TempDir data;
  testing::ScopedEnv unset;
  Windows windows;
};

TEST_F(RefreshWindows, ACatalogFetchedForASourceNoLongerInForceIsNotStored) {
  windows.manager.set_channel(custom(url("a")));
  // Window 1 reads the source; by window 2, the store, the user has chosen b.
  windows.before = [&](int n, plugins::PluginManager& m) {
    // The hook runs ahead of the window's own work, so the store already sees b in force while it
    // holds a catalog fetched from a.
    if (n == 2) m.set_channel(custom(url("b")));
  };
  const LoadedCatalog got = refresh_catalog(windows.access(), true);
  EXPECT_EQ(got.catalog.name, "b");
  EXPECT_EQ(got.source_url, url("b"));
  EXPECT_EQ(got.channel.custom_url, url("b"));
  // Two rounds of two windows: 1 reads a, 2 finds b in force and drops the catalog, 3 reads b, 4
  // stores it.
  EXPECT_EQ(windows.count, 4);
  EXPECT_EQ(Json::parse(testing::slurp(cache_meta_path(data.path())))["sourceUrl"], url("b"));
  EXPECT_EQ(Json::parse(testing::slurp(catalog_path(data.path())))["name"], "b");

  // A source that changes under every fetch: the refresh gives up and stores nothing.
  fs::remove(catalog_path(data.path()));
  // Both files are removed so that their absence at the end proves the failed refresh wrote
  // nothing.
  fs::remove(cache_meta_path(data.path()));
  windows.count = 0;
  windows.before = [&](int n, plugins::PluginManager& m) {
    // Even windows are the stores. Switching to the other source in each one makes every round end
    // in a mismatch, whichever source it began with.
    if (n % 2 == 0) m.set_channel(custom(url(m.channel().custom_url == url("a") ? "b" : "a")));
  };
  try {
    refresh_catalog(windows.access(), true);
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "PLUGIN_NETWORK: failed to fetch marketplace catalog: the marketplace source changed while its catalog "
              "was fetched");
  }
  EXPECT_EQ(windows.count, 2 * kSourceRounds);
  EXPECT_FALSE(fs::exists(catalog_path(data.path())));
  EXPECT_FALSE(fs::exists(cache_meta_path(data.path())));
}

TEST_F(RefreshWindows, AFreshCacheIsReusedInOneWindowAndTheStartupStepStoresOnce) {
  windows.manager.set_channel(custom(url("a")));
  bootstrap_catalog(windows.access());
  EXPECT_EQ(Json::parse(testing::slurp(catalog_path(data.path())))["name"], "a");
  // Taken as a baseline, so the next check counts just the windows of the second start-up call.
  const int after_start = windows.count;
  bootstrap_catalog(windows.access());  // a catalog.json exists: one look, nothing else
  EXPECT_EQ(windows.count, after_start + 1);
  // The source now says a2 while the cache still says a, so the name returned below tells a reused
  // cache from a new fetch.
  testing::spit(source("a"), catalog_named("a2"));
  windows.count = 0;
  EXPECT_EQ(refresh_catalog(windows.access(), false).catalog.name, "a");
  EXPECT_EQ(windows.count, 1);
  // A shutdown that stops the start-up step's fetch stores nothing.
  fs::remove(catalog_path(data.path()));
  fs::remove(cache_meta_path(data.path()));
  windows.manager.set_channel(custom("https://127.0.0.1:1/never.json"));
  MarketAccess stopped = windows.access();
  // Answers true from the start, so the step counts as stopped however its fetch ends, and the
  // built-in catalog is not written either.
  stopped.stopping = [] { return true; };
  bootstrap_catalog(stopped);
  EXPECT_FALSE(fs::exists(catalog_path(data.path())));
  // Without the shutdown, the failed fetch leaves the built-in catalog.
  bootstrap_catalog(windows.access());
  EXPECT_EQ(testing::slurp(catalog_path(data.path())), catalog_text(built_in_catalog_at(data.path())));
}

// An update run whose plugin is changed by the user while its package downloads.
class UpdateWindows : public ::testing::Test {
 protected:
  // The server has to exist before the environment override, which is built from its base URL; the
  // declaration order of the members ensures this.
  UpdateWindows()
      : server([this](const FakeRequest& r) { return answer(r); }),
        env("KIVO_DESKTOP_PLUGIN_MARKET_URL", (server.base_url() + "/catalog.json").c_str()),
        tmp_env("TMPDIR", tmp.path().c_str()) {}

  FakeResponse answer(const FakeRequest& r) {
    FakeResponse out;
    if (r.target == "/catalog.json") {
      out.body = catalog;
    } else if (r.target == "/pkgs/acme-1.1.0") {
      if (during_download) {
        // This is the lock the windows take, so the handler gets it only because the update run
        // holds no window while it downloads. The change is complete before the package is sent,
        // and so before the commit.
        std::lock_guard lk(windows->mu);
        during_download(windows->manager);
      }
      out.body = package;
    } else {
      out.status = 404;
    }
    return out;
  }
  // Takes no lock itself: the "another version" case calls it from the download handler, where the
  // mutex is already held, and locking again would hang.
  void install_folder(const std::string& version) {
    Json m = testing::base_manifest("acme", version);
    m["permissions"] = {"notify"};
    plugins::InstallOptions o;
    o.source = "marketplace";
    windows->manager.install_from_path(testing::write_plugin(work.path() / version, m), o);
  }
  const plugins::PluginSummary* entry() {
    for (const auto& p : windows->manager.entries())
      if (p.id == "acme") return &p;
    return nullptr;
  }

  testing::TempDir data, work, tmp;
  testing::FakeHttpServer server;
  testing::ScopedEnv env, tmp_env;
  // Optional so that each case can start with a new manager on its own data folder.
  std::optional<Windows> windows;
  std::string catalog, package;
  std::function<void(plugins::PluginManager&)> during_download;
};

TEST_F(UpdateWindows, TheCommitTakesThePluginAsItIsWhenTheDownloadIsDone) {
  package = testing::plugin_package([] {
    Json m = testing::base_manifest("acme", "1.1.0");
    m["permissions"] = {"notify"};
    return m;
  }());
  // The checksum is taken from the package bytes, so the package must be built first. The relative
  // url resolves against the catalog's address to the target that answer() serves.
  catalog = Json{{"plugins",
                  {{{"id", "acme"}, {"name", "Acme"}, {"description", "d"}, {"author", "a"},
                    {"versions",
                     {{{"version", "1.1.0"}, {"publishedAt", "t"}, {"shasum", hash::sha256_hex(package)},
                       {"url", "pkgs/acme-1.1.0"}, {"permissions", {"notify"}}}}}}}}}
                .dump();
  using Change = std::function<void(plugins::PluginManager&)>;
  const Change uninstall = [](plugins::PluginManager& m) { m.uninstall("acme"); };
  const Change replace = [this](plugins::PluginManager&) { install_folder("1.0.5"); };
  const Change grant = [](plugins::PluginManager& m) { m.grant_permissions("acme", {"z.extra"}); };
  const Change revoke = [](plugins::PluginManager& m) { m.revoke_permissions("acme", {"notify"}); };
  const Change manual = [](plugins::PluginManager& m) { m.set_auto_update("acme", false); };
  struct Case {
    std::string name;
    bool only_auto;
    Change change;
    std::optional<std::string> version;  // the entry's version after the run; none: no entry
    std::vector<std::string> permissions;
    bool auto_update;
  };
  // The two flags part where the change blocks an automatic update. With automatic updates off, or
  // notify revoked while 1.1.0 asks for it, an automatic run leaves 1.0.0 in place; a run for
  // every update installs 1.1.0, and in the revoked case notify is granted again.
  const std::vector<Case> cases{
      {"nothing changes", true, {}, "1.1.0", {"notify"}, true},
      {"uninstalled", true, uninstall, std::nullopt, {}, false},
      {"uninstalled, every update asked for", false, uninstall, std::nullopt, {}, false},
      {"another version put in place", true, replace, "1.0.5", {"notify"}, true},
      {"a permission granted meanwhile is kept", true, grant, "1.1.0", {"notify", "z.extra"}, true},
      {"automatic updates turned off", true, manual, "1.0.0", {"notify"}, false},
      {"automatic updates turned off, every update asked for", false, manual, "1.1.0", {"notify"}, false},
      {"the update now asks for a revoked permission", true, revoke, "1.0.0", {}, true},
      {"a revoked permission, every update asked for", false, revoke, "1.1.0", {"notify"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    windows.emplace(dir.path());
    install_folder("1.0.0");
    // On in every case before the run, so an entry that ends with it off was changed during the
    // download.
    windows->manager.set_auto_update("acme", true);
    during_download = c.change;
    const auto results = apply_updates(windows->access(), c.only_auto);
    during_download = nullptr;
    const plugins::PluginSummary* e = entry();
    // A result is reported just for a committed update. An absent version compares unequal to
    // "1.1.0", so the uninstalled cases expect 0, as do those left at 1.0.0 or 1.0.5.
    EXPECT_EQ(results.size(), c.version == "1.1.0" ? 1u : 0u);
    EXPECT_EQ(e != nullptr, c.version.has_value());
    if (e) {
      EXPECT_EQ(e->version, *c.version);
      EXPECT_EQ(e->permissions, c.permissions);
      EXPECT_EQ(e->auto_update.value_or(false), c.auto_update);
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "plugins" / "installed" / "acme"));
    }
    // The downloaded package never stays behind.
    EXPECT_FALSE(fs::exists(cached_package_path(dir.path(), "acme", "1.1.0")));
    // Destroys the manager before dir, which goes at the end of the loop body, removes the folder
    // it works in.
    windows.reset();
  }
}

}  // namespace
}  // namespace kivo::market
