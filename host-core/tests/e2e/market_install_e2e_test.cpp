// market.install, market.cancelInstall, market.checkUpdates and market.applyUpdates through the
// real host: a loopback server plays the catalog, the package host and the plugin centre's
// resolver; a fake curl first on PATH records every command line and sends the requests for
// the plugin centre's https host to that server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "fake_curl.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "market/source.hpp"
#include "plugin_fixtures.hpp"
#include <fmt/format.h>

#include "support/base64.hpp"
#include "support/hash.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A built plugin package together with the SHA-256 of exactly those bytes in hex, so a catalog
// record made from it passes the host's integrity check unless a test alters the record
// afterwards.
struct Package {
  std::string bytes;
  std::string sha;
};

// Builds a package whose manifest names this id and version. An empty permission list leaves the
// manifest from base_manifest untouched instead of writing an empty "permissions" array.
Package make_package(const std::string& id, const std::string& version, const Json& permissions = Json::array()) {
  Json m = base_manifest(id, version);
  if (!permissions.empty()) m["permissions"] = permissions;
  Package p;
  p.bytes = plugin_package(m);
  p.sha = hash::sha256_hex(p.bytes);
  return p;
}

// One entry of a plugin's "versions" array. Digest and size are taken from the package itself, so
// the record starts out correct and a test spoils one field to reach one refusal. The permissions
// here are separate from those in the manifest: a test that uses them has to pass the same list to
// both. A url such as "pkgs/a" is relative, and the host resolves it against the catalog's own
// URL.
Json version_record(const std::string& version, const Package& p, const std::string& url, Json permissions = Json::array()) {
  return {{"version", version}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"shasum", p.sha},
          {"url", url},         {"sizeBytes", p.bytes.size()},            {"permissions", std::move(permissions)}};
}

// A catalog entry with no "publisher_id". Tests that need one add it afterwards; without it the
// host reports "kivo-desktop" as the publisher on the default channel.
Json entry_record(const std::string& id, Json versions) {
  return {{"id", id}, {"name", id}, {"description", "d"}, {"author", "a"}, {"versions", std::move(versions)}};
}

// The loopback peer: "/catalog.json", packages under "/pkgs/", the resolver.
class MarketServer {
 public:
  MarketServer()
      : server_([this](const FakeRequest& r) { return answer(r); }) {}
  std::string base() const { return server_.base_url(); }
  // Replaces the whole catalog, also while the host is running. The host keeps working with what
  // it fetched before until something makes it fetch again, such as market.refresh or
  // market.checkUpdates.
  void set_catalog(Json catalog) {
    std::lock_guard lk(mu_);
    catalog_ = std::move(catalog);
  }
  // The path needs its leading slash and no query, because answer() looks it up after cutting the
  // query off: a file put at "/mirror/acme" also serves "/mirror/acme?token=M1RROR".
  void put(const std::string& path, std::string bytes) {
    std::lock_guard lk(mu_);
    files_[path] = std::move(bytes);
  }
  // Until this is called the resolver path falls through to the file lookup and ends in a 404,
  // which is how a test gets a plugin centre without a resolver.
  void set_resolver(std::function<FakeResponse(const FakeRequest&)> fn) {
    std::lock_guard lk(mu_);
    resolver_ = std::move(fn);
  }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  // Answers one request from the state the setters left. The lock is held for the whole call,
  // including the call into resolver_, so a resolver function must not call put, set_catalog or
  // set_resolver: the mutex is not recursive and the request would hang.
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard lk(mu_);
    // Without a '?' find gives npos and substr keeps the whole target; with one,
    // "/catalog.json?token=T0KEN" becomes "/catalog.json". The recorded requests still have the
    // full target, which the token tests compare.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (path == "/catalog.json") return reply(200, catalog_.dump());
    if (path == "/api/v1/download/resolve" && resolver_) return resolver_(r);
    if (auto it = files_.find(path); it != files_.end()) return reply(200, it->second);
    return reply(404, "missing");
  }

  mutable std::mutex mu_;
  Json catalog_ = Json::object();
  std::map<std::string, std::string> files_;
  std::function<FakeResponse(const FakeRequest&)> resolver_;
  // Declared last so that the mutex, catalog, files and resolver exist before the first request
  // can reach answer(), and are destroyed only after the server is gone.
  FakeHttpServer server_;
};

// Gives each test its own directories, server, fake curl and host process. A test fills the server
// first and then calls start(), since the host fetches its catalog on the first start; later
// catalog changes go through set_catalog and a new fetch.
class MarketInstall : public ::testing::Test {
 protected:
  MarketInstall() : curl(bin.path(), server.base()) {}

  // With `override_url`, the catalog override points at the loopback catalog (the catalog
  // way); without, the default channel and its plugin centre (the resolver way).
  void start(bool override_url) {
    HostOptions o;
    o.data_dir = data.path();
    // The fake curl's directory comes first, so the host finds it before a real curl; the rest of
    // the search path stays available for other programs.
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    // A temporary directory of its own lets no_scratch() demand that it is completely empty, which
    // the shared system one would not allow.
    o.env["TMPDIR"] = tmp.path().string();
    if (override_url)
      o.env["KIVO_DESKTOP_PLUGIN_MARKET_URL"] = server.base() + "/catalog.json";
    else
      o.env["KIVO_DESKTOP_PLUGIN_MARKET_URL"] = std::nullopt;
    host.emplace(std::move(o));
    host->handshake();
    // The first start's catalog step (fetched or built-in) is done before the test goes on, so
    // its fetch never overlaps what the test looks at; the next request's gate waits for the
    // window that writes its files.
    const auto until = Clock::now() + std::chrono::seconds(30);
    // Polls every 20 ms for the catalog file the host writes. After 30 seconds the loop ends
    // without failing the test, so a host that never wrote it shows up in the test's own
    // expectations instead.
    while (!fs::exists(data.path() / "plugins" / "market" / "catalog.json") && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host->call("session.list");
  }
  fs::path download_dir() const { return data.path() / "plugins" / "cache" / "download"; }
  // True when an install left nothing in either place it may write to: the temporary directory and
  // the download cache. The cache directory may not have been created yet, and fs::is_empty throws
  // on a missing path, so its existence is checked first.
  bool no_scratch() const {
    return fs::is_empty(tmp.path()) && (!fs::exists(download_dir()) || fs::is_empty(download_dir()));
  }
  // The parameters of the progress notifications received so far for one plugin, in order of
  // arrival. They add up over the host's whole life, so a test with several installs of one id has
  // to compare counts, not look for an empty list.
  std::vector<Json> progress_of(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& n : host->notifications())
      if (n["method"] == "plugin.installProgress" && n["params"]["pluginId"] == id) out.push_back(n["params"]);
    return out;
  }
  // Reduces events to the order of their phases by dropping repeats that follow each other:
  // download, download, verify gives download, verify. A phase that came back later would appear
  // twice, so comparing with an exact list also proves the order.
  static std::vector<std::string> phases(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (out.empty() || out.back() != e["phase"]) out.push_back(e["phase"]);
    return out;
  }

  // The order of these members matters: curl is built from bin and server, so both must come
  // before it, and host comes last so that it is destroyed before the server and the directories
  // it works with.
  TempDir data, bin, tmp;
  MarketServer server;
  FakeCurl curl;
  std::optional<HostProcess> host;
};

TEST_F(MarketInstall, CatalogWayInstallsWithProgress) {
  const Package acme = make_package("acme", "1.0.0", {"ui.theme"});
  server.put("/pkgs/acme-1.0.0.kivoplug", acme.bytes);
  Json entry = entry_record("acme", Json::array({version_record("1.0.0", acme, "pkgs/acme-1.0.0.kivoplug", {"ui.theme"})}));
  // Added by hand because entry_record leaves it out; the host hands it back as the installed
  // plugin's "publisherId".
  entry["publisher_id"] = "pub";
  server.set_catalog({{"plugins", Json::array({entry})}});
  start(true);

  const Json r = host->call("market.install", {{"id", "acme"}, {"grantedPermissions", {"ui.theme"}}})["result"];
  EXPECT_EQ(r["plugin"]["id"], "acme");
  EXPECT_EQ(r["plugin"]["status"], "ready");
  EXPECT_EQ(r["plugin"]["source"], "marketplace");
  EXPECT_EQ(r["plugin"]["autoUpdate"], false);
  EXPECT_EQ(r["plugin"]["marketplace"]["providerId"], "official");
  EXPECT_EQ(r["plugin"]["marketplace"]["publisherId"], "pub");
  EXPECT_EQ(r["plugin"]["marketplace"]["shasum"], acme.sha);

  const auto events = progress_of("acme");
  // No "resolve" phase here: with the catalog override the package URL comes straight from the
  // version record.
  EXPECT_EQ(phases(events), (std::vector<std::string>{"download", "verify", "install", "enable"}));
  for (const auto& e : events) {
    // Every event carries the same ten fields, filled or not, so a field added to the notification
    // has to be counted here too.
    EXPECT_EQ(e.size(), 10u) << e.dump();
    EXPECT_EQ(e["version"], "1.0.0");
    // No mirror is involved in the catalog way, which is why the source is null, the attempt stays
    // 0 and the list of tried sources is empty. An install through the resolver counts its
    // attempts from 1.
    EXPECT_EQ(e["source"], nullptr);
    EXPECT_EQ(e["attempt"], 0);
    EXPECT_EQ(e["error"], nullptr);
    EXPECT_EQ(e["tried"], Json::array());
  }
  EXPECT_TRUE(no_scratch());

  // The package went through curl with its URL after --url; no resolver was asked.
  bool fetched = false;
  // The fake's calls() shows the URL as an argument after "--url", while recorded() keeps the real
  // arguments and the config lines apart. The bound i + 1 < size keeps c[i + 1] in range and also
  // skips an empty list.
  for (const auto& c : curl.calls())
    for (size_t i = 0; i + 1 < c.size(); ++i)
      if (c[i] == "--url" && c[i + 1] == server.base() + "/pkgs/acme-1.0.0.kivoplug") fetched = true;
  EXPECT_TRUE(fetched);
  for (const auto& q : server.requests()) EXPECT_NE(q.target, "/api/v1/download/resolve");
}

// Each case must fail on the catalog record alone. None of the package paths is put on the server,
// and no progress event may appear for the plugin.
TEST_F(MarketInstall, RefusalsBeforeAnyDownload) {
  const Package p = make_package("acme", "1.0.0");
  Json v1 = version_record("1.0.0", p, "pkgs/a");
  Json v2 = version_record("2.0.0", p, "pkgs/b");
  // This is the newest version, so a request without a version picks it and is refused with 0.30.0
  // against the host's 0.25.2. The host does not quietly fall back to 1.0.0, which would install.
  v2["minKivoDesktop"] = "0.30.0";
  Json old = version_record("0.9.0", p, "pkgs/c");
  // Withdrawn without a "yankedReason", so the message ends with the default text, "withdrawn by
  // the publisher".
  old["yanked"] = true;
  Json blank = version_record("0.8.0", p, "pkgs/d");
  // A digest of blanks counts as missing, just as an absent one would.
  blank["shasum"] = " ";
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({v1, v2, old, blank}))})}});
  start(true);
  struct Case {
    Json params;
    int code;
    std::string message;
  };
  // The second case shows that a version is matched as written: "v1.0.0" does not find "1.0.0".
  // The last one sends a number as the id and is refused as a bad parameter (1002) before the
  // catalog matters.
  const std::vector<Case> cases{
      {{{"id", "nope"}}, 1003, "PLUGIN_NOT_FOUND: nope"},
      {{{"id", "acme"}, {"version", "v1.0.0"}}, 1003, "PLUGIN_NOT_FOUND: version missing"},
      {{{"id", "acme"}}, 1000, "PLUGIN_HOST_TOO_OLD: version 2.0.0 requires KIVO-Desktop 0.30.0 or newer, this host is 0.25.2"},
      {{{"id", "acme"}, {"version", "0.9.0"}}, 1000, "PLUGIN_MARKET_YANKED: version 0.9.0 was withdrawn: withdrawn by the publisher"},
      {{{"id", "acme"}, {"version", "0.8.0"}}, 1000, "PLUGIN_MARKET_INVALID: version 0.8.0 is missing package download metadata"},
      {{{"id", 5}}, 1002, "id required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    const Json e = host->call_error("market.install", c.params);
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
  }
  EXPECT_TRUE(progress_of("acme").empty());
  EXPECT_EQ(host->call("plugins.list")["plugins"], Json::array());
}

// A minimum written as ">=" and a version is that version: the newest version, which needs a
// newer host, is shown as not installable, refused and never offered as an update; the one that
// asks for what the demonstration catalog asks for installs. Other unreadable texts set no limit.
TEST_F(MarketInstall, AMinimumWrittenWithGreaterOrEqualKeepsOutWhatNeedsANewerHost) {
  const Package a1 = make_package("acme", "1.0.0"), a2 = make_package("acme", "2.0.0");
  const Package w1 = make_package("wild", "1.0.0");
  server.put("/pkgs/a1", a1.bytes);
  server.put("/pkgs/a2", a2.bytes);
  server.put("/pkgs/w1", w1.bytes);
  Json old_enough = version_record("1.0.0", a1, "pkgs/a1");
  // 0.2.0 is below the host's 0.25.2, so this version installs; compared as plain text the ">="
  // would get in the way.
  old_enough["minKivoDesktop"] = ">=0.2.0";
  Json too_new = version_record("2.0.0", a2, "pkgs/a2");
  // The blanks before and after the operator are deliberate: the minimum must still be read as
  // 9.0.0, as the refusal message further down shows.
  too_new["minKivoDesktop"] = " >= 9.0.0";
  Json wildcard = version_record("1.0.0", w1, "pkgs/w1");
  // Not a readable version, so it sets no limit, although a reading as 9 would keep the plugin
  // out.
  wildcard["minKivoDesktop"] = "9.x";
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({old_enough})),
                                               entry_record("wild", Json::array({wildcard}))})}});
  start(true);
  EXPECT_EQ(host->call("market.install", {{"id", "acme"}})["result"]["plugin"]["version"], "1.0.0");
  EXPECT_EQ(host->call("market.install", {{"id", "wild"}})["result"]["plugin"]["version"], "1.0.0");

  // Adds 2.0.0 to acme while 1.0.0 is installed. Only the refresh below makes the host see it.
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({old_enough, too_new})),
                                               entry_record("wild", Json::array({wildcard}))})}});
  host->call("market.refresh");
  const Json detail = host->call("market.getDetail", {{"id", "acme"}})["plugin"];
  EXPECT_EQ(detail["latestVersion"], "2.0.0");
  EXPECT_EQ(detail["installable"], false) << detail.dump();
  EXPECT_EQ(host->call("market.getDetail", {{"id", "wild"}})["plugin"]["installable"], true);
  EXPECT_EQ(host->call("market.checkUpdates")["updates"], Json::array());

  // The refusal is tried on a plugin that is not installed. The events of the first install are
  // still in the list, so the count is taken now and must be unchanged after the refused call.
  host->call("plugins.uninstall", {{"id", "acme"}});
  const size_t reported = progress_of("acme").size();
  const Json refused = host->call_error("market.install", {{"id", "acme"}});
  EXPECT_EQ(refused["code"], 1000);
  EXPECT_EQ(refused["message"],
            "PLUGIN_HOST_TOO_OLD: version 2.0.0 requires KIVO-Desktop 9.0.0 or newer, this host is 0.25.2");
  EXPECT_EQ(progress_of("acme").size(), reported);
  // Naming the version passes over the newest one, so the older version that this host can run
  // remains installable.
  EXPECT_EQ(host->call("market.install", {{"id", "acme"}, {"version", "1.0.0"}})["result"]["plugin"]["version"], "1.0.0");
}

// The listing offers an update only when this host can install it: a newer version that needs a
// newer host, or that lacks its digest, is the latest version but no update, and the update
// checks offer the one that needs a newer host no more than the listing does.
TEST_F(MarketInstall, TheListingOffersOnlyUpdatesThisHostCanInstall) {
  // The package for 1.0.0 is installed once and stays installed through all the cases, because
  // none of them applies an update.
  const Package n1 = make_package("u.new", "1.0.0"), n9 = make_package("u.new", "9.0.0");
  const Package n11 = make_package("u.new", "1.1.0");
  server.put("/pkgs/n1", n1.bytes);
  server.put("/pkgs/n9", n9.bytes);
  server.put("/pkgs/n11", n11.bytes);
  const Json installed = version_record("1.0.0", n1, "pkgs/n1");
  server.set_catalog({{"plugins", Json::array({entry_record("u.new", Json::array({installed}))})}});
  start(true);
  EXPECT_EQ(host->call("market.install", {{"id", "u.new"}})["result"]["plugin"]["version"], "1.0.0");

  Json needs_newer_host = version_record("9.0.0", n9, "pkgs/n9");
  needs_newer_host["minKivoDesktop"] = "99.0.0";
  // The same version number as the case before, without a minimum host, so that only the blank
  // digest can stop it.
  Json without_digest = version_record("9.0.0", n9, "pkgs/n9");
  without_digest["shasum"] = "  ";
  struct Case {
    const char* what;
    Json latest;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"needs a newer host", needs_newer_host, false},
      {"has no digest", without_digest, false},
      {"installs here", version_record("1.1.0", n11, "pkgs/n11"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.set_catalog({{"plugins", Json::array({entry_record("u.new", Json::array({installed, c.latest}))})}});
    host->call("market.refresh");
    const Json listed = host->call("market.search", {{"query", "u.new"}})["plugins"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const Json detail = host->call("market.getDetail", {{"id", "u.new"}})["plugin"];
    // Search result and detail view must agree on the same four fields. The latest version is
    // reported even when it cannot be installed; only "installable" and "updateAvailable" follow
    // the case.
    for (const Json& summary : {listed[0], detail}) {
      EXPECT_EQ(summary["installedVersion"], "1.0.0");
      EXPECT_EQ(summary["latestVersion"], c.latest["version"]);
      EXPECT_EQ(summary["installable"], c.offered) << summary.dump();
      EXPECT_EQ(summary["updateAvailable"], c.offered) << summary.dump();
    }
    // The update check is asked in the cases with a minimum host version or an offered update, and
    // expects 0 and 1 entries. The case without a digest says nothing about checkUpdates.
    if (c.latest.contains("minKivoDesktop") || c.offered) {
      EXPECT_EQ(host->call("market.checkUpdates")["updates"].size(), c.offered ? 1u : 0u);
    }
  }
}

TEST_F(MarketInstall, AnHttpCatalogCannotPointAtLocalFiles) {
  const Package p = make_package("acme", "1.0.0");
  const fs::path local = data.path() / "plugins" / "market" / "acme.kivoplug";
  spit(local, p.bytes);
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", p, "file://" + local.string())}))})}});
  start(true);
  const Json e = host->call_error("market.install", {{"id", "acme"}});
  EXPECT_EQ(e["message"], "PLUGIN_MARKET_UNTRUSTED_HOST: file://" + local.string() + " is not an allowed package host");
  // Unlike a refusal based on the record, this one comes after progress reporting has begun, so
  // the last event has to carry the same text as the error. The emptiness check comes first
  // because back() on an empty vector is undefined.
  const auto events = progress_of("acme");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["error"], e["message"]);
}

// Both versions serve the same bytes and each record is wrong in one point only: the first
// announces one byte too many with the right digest, the second has the right size with a wrong
// digest. Each message therefore belongs to one check.
TEST_F(MarketInstall, IntegrityFailuresReportTheirText) {
  const Package p = make_package("acme", "1.0.0");
  server.put("/pkgs/a", p.bytes);
  Json bad_size = version_record("1.0.0", p, "pkgs/a");
  bad_size["sizeBytes"] = p.bytes.size() + 1;
  Json bad_sum = version_record("1.1.0", p, "pkgs/a");
  // Sixty-four hex digits, so the text has the form of a SHA-256 and fails in the comparison, not
  // as missing metadata.
  bad_sum["shasum"] = std::string(64, 'a');
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({bad_size, bad_sum}))})}});
  start(true);
  Json e = host->call_error("market.install", {{"id", "acme"}, {"version", "1.0.0"}});
  EXPECT_EQ(e["code"], 1012);
  EXPECT_EQ(e["message"], fmt::format("PLUGIN_INTEGRITY: package is {} bytes, {} were announced", p.bytes.size(), p.bytes.size() + 1));
  e = host->call_error("market.install", {{"id", "acme"}, {"version", "1.1.0"}});
  EXPECT_EQ(e["message"], "PLUGIN_INTEGRITY: checksum mismatch");
  EXPECT_TRUE(no_scratch());
}

TEST_F(MarketInstall, ACancelEndsTheDownloadWithinTheInstallsPollAndLeavesNoScratch) {
  const Package p = make_package("acme", "1.0.0");
  server.put("/pkgs/acme", p.bytes);
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", p, "pkgs/acme")}))})}});
  // Holds the package download back long enough that the install cannot finish before the cancel
  // arrives.
  curl.set_delay("/pkgs/acme", 30);
  start(true);

  // With no install running, a cancel is an ordinary answer with "cancelled" false and the id
  // repeated, not an error.
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}}), (Json{{"cancelled", false}, {"id", "acme"}}));
  // Sent without waiting for the answer, because the test has to make other calls while the
  // install is running.
  const auto id = host->send_request("market.install", {{"id", "acme"}});
  // Waiting for the first progress event makes sure the install is under way; a cancel sent
  // earlier might find nothing to cancel.
  const Json first = host->wait_notification("plugin.installProgress");
  EXPECT_EQ(first["params"]["phase"], "download");
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "other"}})["cancelled"], false);
  // Taken before the cancel is sent, so the 200 ms cover the cancel's own round trip as well as
  // the end of the install.
  const auto sent = Clock::now();
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}}), (Json{{"cancelled", true}, {"id", "acme"}}));
  const Json answer = host->wait_response(id, std::chrono::seconds(5));
  EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(200));
  EXPECT_EQ(answer["error"]["code"], 1019) << answer.dump();
  EXPECT_EQ(answer["error"]["message"], "PLUGIN_CANCELLED: the install was cancelled");
  const auto events = progress_of("acme");
  EXPECT_EQ(events.back()["error"], "PLUGIN_CANCELLED: the install was cancelled");
  EXPECT_TRUE(no_scratch());
  // The slot was cleared with the install.
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}})["cancelled"], false);
  EXPECT_EQ(host->call("plugins.list")["plugins"], Json::array());
}

// Two installs run one after the other, and a cancel must reach only the id it names, whether that
// install is running or still waiting.
TEST_F(MarketInstall, OverlappingInstallsDoNotCancelEachOther) {
  const Package a = make_package("acme", "1.0.0");
  const Package b = make_package("beta", "1.0.0");
  server.put("/pkgs/acme", a.bytes);
  server.put("/pkgs/beta", b.bytes);
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", a, "pkgs/acme")})),
                                               entry_record("beta", Json::array({version_record("1.0.0", b, "pkgs/beta")}))})}});
  // Long enough for beta to be sent and cancelled while acme is still downloading, and short
  // enough for acme to finish within the 10 seconds allowed below.
  curl.set_delay("/pkgs/acme", 1.5);
  start(true);

  // acme holds the marketplace's turn while its download waits; beta waits for its turn, armed.
  const auto first = host->send_request("market.install", {{"id", "acme"}});
  host->wait_notification("plugin.installProgress");
  const auto second = host->send_request("market.install", {{"id", "beta"}});
  // A waiting install sends no progress event to wait for, so a short pause gives the host time to
  // take the request in before the cancel.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "beta"}})["cancelled"], true);
  const Json ra = host->wait_response(first, std::chrono::seconds(10));
  const Json rb = host->wait_response(second, std::chrono::seconds(10));
  // wait_response returns the whole message, in which the outer "result" holds the method's answer
  // and that answer has its own "result". call() removes the outer layer, so elsewhere only one
  // appears.
  EXPECT_EQ(ra["result"]["result"]["plugin"]["id"], "acme") << ra.dump();
  EXPECT_EQ(rb["error"]["code"], 1019) << rb.dump();

  // And the other way round: a cancel of the running install leaves the waiting one alone.
  host->call("plugins.uninstall", {{"id", "acme"}});
  // The short delay is replaced by one acme cannot outlast, so this time acme ends by its cancel
  // and beta gets its turn only because of that.
  curl.clear_delays();
  curl.set_delay("/pkgs/acme", 30);
  const auto third = host->send_request("market.install", {{"id", "acme"}});
  host->wait_notification("plugin.installProgress");
  const auto fourth = host->send_request("market.install", {{"id", "beta"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->call("market.cancelInstall", {{"id", "acme"}})["cancelled"], true);
  EXPECT_EQ(host->wait_response(third, std::chrono::seconds(5))["error"]["code"], 1019);
  const Json r4 = host->wait_response(fourth, std::chrono::seconds(10));
  EXPECT_EQ(r4["result"]["result"]["plugin"]["id"], "beta") << r4.dump();
  EXPECT_TRUE(no_scratch());
}

// Three plugins cover the three outcomes: acme has an update that asks for nothing new, beta one
// that wants a new permission, and gamma has its installed version withdrawn.
TEST_F(MarketInstall, ChecksAndAppliesUpdates) {
  const Package a1 = make_package("acme", "1.0.0"), a2 = make_package("acme", "1.1.0");
  const Package b1 = make_package("beta", "1.0.0"), b2 = make_package("beta", "1.1.0", {"ui.theme"});
  const Package c1 = make_package("gamma", "1.0.0");
  for (const auto& [path, p] : std::vector<std::pair<std::string, const Package*>>{
           {"/pkgs/a1", &a1}, {"/pkgs/a2", &a2}, {"/pkgs/b1", &b1}, {"/pkgs/b2", &b2}, {"/pkgs/c1", &c1}})
    server.put(path, p->bytes);
  // Still an ordinary record here. It is marked as withdrawn only after gamma has been installed,
  // since a withdrawn version is refused at install.
  Json c_yanked = version_record("1.0.0", c1, "pkgs/c1");
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", a1, "pkgs/a1")})),
                                               entry_record("beta", Json::array({version_record("1.0.0", b1, "pkgs/b1")})),
                                               entry_record("gamma", Json::array({c_yanked}))})}});
  start(true);
  host->call("market.install", {{"id", "acme"}, {"autoUpdate", true}});
  host->call("market.install", {{"id", "beta"}, {"autoUpdate", true}});
  host->call("market.install", {{"id", "gamma"}});
  EXPECT_EQ(host->call("market.checkUpdates")["updates"], Json::array());

  Json a_v2 = version_record("1.1.0", a2, "pkgs/a2");
  a_v2["changelog"] = "better";
  Json b_v2 = version_record("1.1.0", b2, "pkgs/b2", {"ui.theme"});
  c_yanked["yanked"] = true;
  c_yanked["yankedReason"] = "broken";
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", a1, "pkgs/a1"), a_v2})),
                                               entry_record("beta", Json::array({version_record("1.0.0", b1, "pkgs/b1"), b_v2})),
                                               entry_record("gamma", Json::array({c_yanked}))})}});
  // No market.refresh is needed before this: the check fetches the changed catalog itself.
  const Json checked = host->call("market.checkUpdates");
  ASSERT_EQ(checked["updates"].size(), 2u) << checked.dump();
  // The whole object is compared, so a new field would fail here. The relative "pkgs/a2" comes
  // back as a full URL, and the entry has no plugin id; the test tells acme from beta by their
  // order in the catalog.
  EXPECT_EQ(checked["updates"][0], (Json{{"changelog", "better"}, {"permissionDiff", Json::array()}, {"shasum", a2.sha},
                                         {"url", server.base() + "/pkgs/a2"}, {"version", "1.1.0"}}));
  // beta was installed without permissions and 1.1.0 asks for "ui.theme", so that one permission
  // is the difference.
  EXPECT_EQ(checked["updates"][1]["permissionDiff"], Json::array({"ui.theme"}));
  for (const auto& p : checked["plugins"])
    if (p["id"] == "gamma") {
      EXPECT_EQ(p["yanked"], (Json{{"reason", "broken"}, {"version", "1.0.0"}}));
    }

  // Without parameters only automatic updates that ask for nothing new; updates are silent.
  const size_t notified = host->notifications().size();
  Json applied = host->call("market.applyUpdates");
  ASSERT_EQ(applied["results"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["results"][0]["plugin"]["id"], "acme");
  EXPECT_EQ(applied["results"][0]["plugin"]["version"], "1.1.0");
  EXPECT_EQ(applied["results"][0]["plugin"]["autoUpdate"], true);
  // With onlyAuto false the new permission no longer holds beta back, and the updated plugin has
  // it. acme is already at 1.1.0, so again there is exactly one result.
  applied = host->call("market.applyUpdates", {{"onlyAuto", false}});
  ASSERT_EQ(applied["results"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["results"][0]["plugin"]["version"], "1.1.0");
  EXPECT_EQ(applied["results"][0]["plugin"]["permissions"], Json::array({"ui.theme"}));
  EXPECT_EQ(host->call("market.checkUpdates", {{"refreshRemote", false}})["updates"], Json::array());
  EXPECT_EQ(host->notifications().size(), notified);
}

// The server keeps its initial state: an empty JSON object as catalog and a 404 for the resolver.
// The host then works from its built-in catalog.
TEST_F(MarketInstall, OfflineTheDemonstrationCatalogInstallsFromItsLocalPackages) {
  // The plugin centre answers nothing useful: no catalog, no resolver.
  start(false);
  const Json r = host->call("market.install", {{"id", "demo.hello"}})["result"];
  EXPECT_EQ(r["plugin"]["id"], "demo.hello");
  EXPECT_EQ(r["plugin"]["version"], "0.2.0");
  EXPECT_EQ(r["plugin"]["marketplace"]["providerId"], "official");
  const auto events = progress_of("demo.hello");
  // The resolve phase is reported although the resolver gives no mirrors. The install carries on
  // with the catalog's own package, and no event may show the failed attempt as an error.
  EXPECT_EQ(phases(events), (std::vector<std::string>{"resolve", "download", "verify", "install", "enable"}));
  for (const auto& e : events) EXPECT_EQ(e["error"], nullptr) << e.dump();
  bool resolve_asked = false;
  for (const auto& q : server.requests()) resolve_asked = resolve_asked || q.target == "/api/v1/download/resolve";
  EXPECT_TRUE(resolve_asked);
  EXPECT_TRUE(no_scratch());
}

TEST_F(MarketInstall, ThePluginCentreNamesTheMirrors) {
  // The catalog URL up to its last slash, which leaves the base that the resolver and mirror paths
  // are appended to.
  const std::string centre(market::kOfficialCatalogUrl.substr(0, market::kOfficialCatalogUrl.rfind('/')));
  const Package p = make_package("acme", "1.0.0");
  server.put("/mirror/acme", p.bytes);
  // Nothing is served at "pkgs/none", so the install can only succeed with the URL the resolver
  // returns.
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", p, "pkgs/none")}))})}});
  server.set_resolver([&](const FakeRequest& r) {
    EXPECT_EQ(Json::parse(r.body)["pluginId"], "acme");
    return reply(200, Json{{"sha256", p.sha}, {"sizeBytes", p.bytes.size()},
                           {"downloads", {{{"source", "cdn-a"}, {"url", centre + "/mirror/acme"}}}}}.dump());
  });
  start(false);
  const Json r = host->call("market.install", {{"id", "acme"}})["result"];
  EXPECT_EQ(r["plugin"]["marketplace"]["trust"], "community");
  EXPECT_EQ(r["plugin"]["marketplace"]["publisherId"], "kivo-desktop");
  const auto events = progress_of("acme");
  EXPECT_EQ(phases(events), (std::vector<std::string>{"resolve", "download", "verify", "install", "enable"}));
  // The first event belongs to the resolve phase, when no mirror is known yet. From the second on,
  // each names the mirror in use, as attempt 1 of 1 because the resolver lists a single download.
  EXPECT_EQ(events[0]["source"], nullptr);
  for (size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i]["source"], "cdn-a") << events[i].dump();
    EXPECT_EQ(events[i]["attempt"], 1);
    EXPECT_EQ(events[i]["attempts"], 1);
  }
  // The resolver's command line carries the TLS pins for the plugin centre's https endpoint.
  bool pinned = false;
  // calls() puts the URL last, which is how the resolver's call is found. The empty check has to
  // come first, because back() on an empty list is undefined.
  for (const auto& c : curl.calls())
    if (!c.empty() && c.back() == centre + "/api/v1/download/resolve")
      pinned = std::find(c.begin(), c.end(), "--proto") != c.end();
  EXPECT_TRUE(pinned);
  EXPECT_TRUE(no_scratch());
}

// What curl was started with, as every local user can read it while it runs: fixed options
// only. The URLs, with their credentials and queries, reach curl through the config on its
// standard input.
void expect_secrets_off_the_command_lines(const FakeCurl& curl, const std::vector<std::string>& secrets) {
  const auto calls = curl.recorded();
  // Without this, a run in which curl was never started would pass, as the loop below would have
  // nothing to check.
  ASSERT_FALSE(calls.empty());
  for (const auto& c : calls) {
    // Searches inside each argument, not for equal ones, so a secret within a longer URL or header
    // is found too.
    for (const auto& arg : c.argv)
      for (const auto& secret : secrets) EXPECT_EQ(arg.find(secret), std::string::npos) << arg;
    // Guards the end() - 2 on the next line, which would be out of range for fewer than two
    // arguments.
    ASSERT_GE(c.argv.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(c.argv.end() - 2, c.argv.end()), (std::vector<std::string>{"--config", "-"}));
  }
}

// Compares whole config lines, so the expected text has to match curl's config syntax exactly,
// quotes included: url = "...".
bool config_holds(const FakeCurl& curl, const std::string& line) {
  for (const auto& c : curl.recorded())
    if (std::find(c.config.begin(), c.config.end(), line) != c.config.end()) return true;
  return false;
}

TEST_F(MarketInstall, ACustomCatalogsCredentialsAndTokensStayOffCurlsCommandLine) {
  const Package acme = make_package("acme", "1.0.0");
  server.put("/pkgs/acme-1.0.0.kivoplug", acme.bytes);
  // Package URLs may not carry credentials, but a query they may.
  const std::string package = server.base() + "/pkgs/acme-1.0.0.kivoplug?token=PKGT0KEN";
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", acme, package)}))})}});
  // Started without the catalog override, since the custom catalog is chosen through the settings
  // below.
  start(false);
  const std::string authority = server.base().substr(7);
  const std::string catalog = "http://u:PW@" + authority + "/catalog.json?token=T0KEN";
  host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", catalog}});
  const Json refreshed = host->call("market.refresh");
  EXPECT_EQ(refreshed["sourceUrl"], catalog);
  EXPECT_EQ(refreshed["pluginCount"], 1);
  // Packages come only from a catalog whose own URL carries no credentials.
  const std::string tokened = server.base() + "/catalog.json?token=T0KEN";
  // Same catalog and query as before but without the user and password. The install works from the
  // new address with no explicit refresh, and the config check below shows that it was fetched.
  host->call("settings.set", {{"pluginMarketSource", "custom"}, {"pluginMarketCustomUrl", tokened}});
  EXPECT_EQ(host->call("market.install", {{"id", "acme"}})["result"]["plugin"]["status"], "ready");

  // Host, catalog name and package suffix are searched for as well as the secrets, so no
  // recognizable piece of a URL may appear as an argument.
  expect_secrets_off_the_command_lines(curl, {"PW", "T0KEN", authority, "catalog.json", "kivoplug"});
  EXPECT_TRUE(config_holds(curl, "url = \"" + catalog + "\""));
  EXPECT_TRUE(config_holds(curl, "url = \"" + tokened + "\""));
  EXPECT_TRUE(config_holds(curl, "url = \"" + package + "\""));
  // The server got both whole: the catalog's query with the credentials as Basic
  // authorization, and the package's query.
  bool catalog_seen = false, package_seen = false;
  for (const auto& q : server.requests()) {
    // The later fetches without credentials have the same target, so the header is what identifies
    // the first one: "Basic " and the base64 of "u:PW".
    catalog_seen = catalog_seen || (q.target == "/catalog.json?token=T0KEN" &&
                                    q.header("authorization") == "Basic " + base64::encode("u:PW"));
    package_seen = package_seen || q.target == "/pkgs/acme-1.0.0.kivoplug?token=PKGT0KEN";
  }
  EXPECT_TRUE(catalog_seen);
  EXPECT_TRUE(package_seen);
  EXPECT_TRUE(no_scratch());
}

TEST_F(MarketInstall, TheResolverAndAMirrorsTokenStayOffCurlsCommandLine) {
  const std::string centre(market::kOfficialCatalogUrl.substr(0, market::kOfficialCatalogUrl.rfind('/')));
  const Package p = make_package("acme", "1.0.0");
  server.put("/mirror/acme", p.bytes);
  server.set_catalog({{"plugins", Json::array({entry_record("acme", Json::array({version_record("1.0.0", p, "pkgs/none")}))})}});
  server.set_resolver([&](const FakeRequest&) {
    // This answer leaves "sizeBytes" out, unlike the one in the test above, and the install must
    // still succeed.
    return reply(200, Json{{"sha256", p.sha}, {"downloads", {{{"source", "cdn-a"}, {"url", centre + "/mirror/acme?token=M1RROR"}}}}}.dump());
  });
  start(false);
  EXPECT_EQ(host->call("market.install", {{"id", "acme"}})["result"]["plugin"]["status"], "ready");

  // The content type is on the list because the request's header, too, has to travel in the config
  // and not as an argument.
  expect_secrets_off_the_command_lines(curl, {"M1RROR", centre, "/api/v1/download/resolve", "application/json"});
  EXPECT_TRUE(config_holds(curl, "url = \"" + centre + "/api/v1/download/resolve\""));
  EXPECT_TRUE(config_holds(curl, "header = \"Content-Type: application/json\""));
  EXPECT_TRUE(config_holds(curl, "url = \"" + centre + "/mirror/acme?token=M1RROR\""));
  bool mirror_seen = false;
  // Compares the full target with its query, which proves that the mirror's token arrived whole
  // although it never appeared on a command line.
  for (const auto& q : server.requests()) mirror_seen = mirror_seen || q.target == "/mirror/acme?token=M1RROR";
  EXPECT_TRUE(mirror_seen);
  EXPECT_TRUE(no_scratch());
}

}  // namespace
}  // namespace kivo::testing
