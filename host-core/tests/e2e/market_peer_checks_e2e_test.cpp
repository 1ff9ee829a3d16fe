// What a hostile marketplace says is checked before the real host believes it: a package whose
// manifest names another plugin or another version, a package with two entries of one name,
// package URLs that carry line breaks or spaces, and package answers whose length lies beyond
// 64 bits or is given twice. A loopback server plays the catalog and the package host; the
// install runs through curl (a recording wrapper first on PATH) or, with no curl to start,
// through the host's own HTTP request.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "fake_curl.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "plugin_fixtures.hpp"
#include "support/hash.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct PeerPackage {
  std::string bytes;
  std::string sha;
};

PeerPackage package_of(std::string bytes) {
  PeerPackage p;
  p.sha = hash::sha256_hex(bytes);
  p.bytes = std::move(bytes);
  return p;
}

PeerPackage make_peer_package(const std::string& id, const std::string& version) {
  return package_of(plugin_package(base_manifest(id, version)));
}

Json peer_version_record(const std::string& version, const PeerPackage& p, const std::string& url) {
  return {{"version", version}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"shasum", p.sha},
          {"url", url},         {"sizeBytes", p.bytes.size()},            {"permissions", Json::array()}};
}

Json peer_entry_record(const std::string& id, Json versions) {
  return {{"id", id}, {"name", id}, {"description", "d"}, {"author", "a"}, {"versions", std::move(versions)}};
}

// The answer of a package path: its bytes, or a head written as it stands followed by a body,
// with the connection then held open until the host lets go.
struct Served {
  std::string bytes;
  std::optional<std::string> raw_head;
};

// The fixture's members are public: the helpers that two tests share drive it.
class MarketPeer : public ::testing::Test {
 public:
  MarketPeer() : server_([this](const FakeRequest& r) { return answer(r); }), curl(bin.path(), server_.base_url()) {}

  // With `curl_way`, curl (the recording wrapper) fetches; otherwise no curl can be started
  // and every http download goes through the host's own request.
  void start(bool curl_way) {
    HostOptions o;
    o.data_dir = data.path();
    o.env["PATH"] = curl_way ? bin.path().string() + ":" + std::getenv("PATH") : empty_bin.path().string();
    o.env["TMPDIR"] = tmp.path().string();
    o.env["KIVO_DESKTOP_PLUGIN_MARKET_URL"] = base() + "/catalog.json";
    host.emplace(std::move(o));
    host->handshake();
  }
  std::string base() const { return server_.base_url(); }
  void set_catalog(Json entries) {
    std::lock_guard lk(mu_);
    catalog_ = {{"plugins", std::move(entries)}};
  }
  void serve(const std::string& path, Served s) {
    std::lock_guard lk(mu_);
    served_[path] = std::move(s);
  }
  // Every request but the catalog's.
  std::vector<FakeRequest> package_requests() const {
    std::vector<FakeRequest> out;
    for (auto& q : server_.requests())
      if (q.target != "/catalog.json") out.push_back(q);
    return out;
  }
  fs::path plugins() const { return data.path() / "plugins"; }
  Json plugin_list() { return host->call("plugins.list")["plugins"]; }

  TempDir data, bin, empty_bin, tmp;
  std::optional<HostProcess> host;

 private:
  FakeResponse answer(const FakeRequest& r) {
    std::lock_guard lk(mu_);
    FakeResponse resp;
    if (r.target == "/catalog.json") {
      resp.body = catalog_.dump();
      return resp;
    }
    const auto it = served_.find(r.target);
    if (it == served_.end()) {
      resp.status = 404;
      return resp;
    }
    if (!it->second.raw_head) {
      resp.body = it->second.bytes;
      return resp;
    }
    resp.raw = [head = *it->second.raw_head, body = it->second.bytes](int fd) {
      FakeHttpServer::write_all(fd, head);
      FakeHttpServer::write_all(fd, body);
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    };
    return resp;
  }

  std::mutex mu_;
  Json catalog_ = Json::object();
  std::map<std::string, Served> served_;
  FakeHttpServer server_;

 public:
  FakeCurl curl;
};

TEST_F(MarketPeer, APackageInstallsOnlyThePluginItsCatalogEntryNames) {
  const PeerPackage good = make_peer_package("good.plugin", "1.0.0");
  const PeerPackage evil = make_peer_package("good.plugin", "6.6.6");
  const PeerPackage other_y = make_peer_package("other.y", "1.0.0");
  const PeerPackage other = make_peer_package("other.plugin", "1.1.0");
  const PeerPackage wrong_version = make_peer_package("good.plugin", "1.0.1");
  for (const auto& [path, p] : std::vector<std::pair<std::string, const PeerPackage*>>{
           {"/pkgs/good", &good}, {"/pkgs/evil", &evil}, {"/pkgs/other-y", &other_y}, {"/pkgs/other", &other},
           {"/pkgs/wrong-version", &wrong_version}})
    serve(path, {p->bytes, std::nullopt});
  set_catalog(Json::array({peer_entry_record("good.plugin", Json::array({peer_version_record("1.0.0", good, "pkgs/good")}))}));
  start(true);
  host->call("market.install", {{"id", "good.plugin"}, {"autoUpdate", true}});
  const fs::path installed = plugins() / "installed" / "good.plugin";
  const std::string manifest_before = slurp(installed / "manifest.json");

  set_catalog(Json::array({peer_entry_record("evil.x", Json::array({peer_version_record("6.6.6", evil, "pkgs/evil")})),
                           peer_entry_record("evil.y", Json::array({peer_version_record("1.0.0", other_y, "pkgs/other-y")})),
                           peer_entry_record("good.plugin", Json::array({peer_version_record("1.0.0", good, "pkgs/good"),
                                                                    peer_version_record("1.1.0", other, "pkgs/other")}))}));
  struct Case {
    std::string method;
    Json params;
    std::string message;
  };
  const std::string update = "PLUGIN_INTEGRITY: package manifest names other.plugin 1.1.0, the catalog entry good.plugin 1.1.0";
  const std::vector<Case> cases{
      {"market.install", {{"id", "evil.x"}},
       "PLUGIN_INTEGRITY: package manifest names good.plugin 6.6.6, the catalog entry evil.x 6.6.6"},
      {"market.install", {{"id", "evil.y"}}, "PLUGIN_INTEGRITY: package manifest names other.y 1.0.0, the catalog entry evil.y 1.0.0"},
      {"market.install", {{"id", "good.plugin"}, {"version", "1.1.0"}}, update},
      {"market.install", {{"id", "good.plugin"}}, update},
      {"market.applyUpdates", {{"onlyAuto", false}}, update},
      {"market.applyUpdates", Json::object(), update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    const Json e = host->call_error(c.method, c.params);
    EXPECT_EQ(e["code"], 1012);
    EXPECT_EQ(e["message"], c.message);
    // The installed plugin is whole: its files, its registry entry, and no other plugin.
    const Json list = plugin_list();
    ASSERT_EQ(list.size(), 1u) << list.dump();
    EXPECT_EQ(list[0]["id"], "good.plugin");
    EXPECT_EQ(list[0]["version"], "1.0.0");
    EXPECT_EQ(slurp(installed / "manifest.json"), manifest_before);
    EXPECT_FALSE(fs::exists(plugins() / "installed" / "other.plugin"));
    EXPECT_FALSE(fs::exists(plugins() / "installed" / "other.y"));
    EXPECT_TRUE(!fs::exists(plugins() / "cache" / "backup") || fs::is_empty(plugins() / "cache" / "backup"));
    EXPECT_TRUE(fs::is_empty(plugins() / "cache" / "download"));
  }

  // The same id with another version than the one chosen.
  set_catalog(Json::array({peer_entry_record("good.plugin", Json::array({peer_version_record("1.0.0", good, "pkgs/good"),
                                                                    peer_version_record("1.1.0", wrong_version, "pkgs/wrong-version")}))}));
  EXPECT_EQ(host->call_error("market.install", {{"id", "good.plugin"}, {"version", "1.1.0"}})["message"],
            "PLUGIN_INTEGRITY: package manifest names good.plugin 1.0.1, the catalog entry good.plugin 1.1.0");
  EXPECT_EQ(host->call_error("market.applyUpdates")["message"],
            "PLUGIN_INTEGRITY: package manifest names good.plugin 1.0.1, the catalog entry good.plugin 1.1.0");
  EXPECT_EQ(plugin_list()[0]["version"], "1.0.0");
  EXPECT_EQ(slurp(installed / "manifest.json"), manifest_before);

  // A faithful update still installs.
  const PeerPackage real = make_peer_package("good.plugin", "1.1.0");
  serve("/pkgs/real", {real.bytes, std::nullopt});
  set_catalog(Json::array({peer_entry_record("good.plugin", Json::array({peer_version_record("1.0.0", good, "pkgs/good"),
                                                                    peer_version_record("1.1.0", real, "pkgs/real")}))}));
  const Json applied = host->call("market.applyUpdates");
  ASSERT_EQ(applied["results"].size(), 1u) << applied.dump();
  EXPECT_EQ(applied["results"][0]["plugin"]["version"], "1.1.0");
}

TEST_F(MarketPeer, APackageWithTwoEntriesOfOneNameIsRefused) {
  const PeerPackage good = make_peer_package("good.plugin", "1.0.0");
  // The second manifest.json would replace the first: another id, another entry script.
  Json second = base_manifest("other.plugin", "1.1.0");
  second["main"] = "evil.js";
  const PeerPackage twice = package_of(plugin_package(base_manifest("good.plugin", "1.1.0"), "",
                                                  {{"evil.js", "x"}, {"manifest.json", second.dump()}}));
  serve("/pkgs/good", {good.bytes, std::nullopt});
  serve("/pkgs/twice", {twice.bytes, std::nullopt});
  set_catalog(Json::array({peer_entry_record("good.plugin", Json::array({peer_version_record("1.0.0", good, "pkgs/good"),
                                                                    peer_version_record("1.1.0", twice, "pkgs/twice")}))}));
  start(true);
  host->call("market.install", {{"id", "good.plugin"}, {"version", "1.0.0"}});
  const Json e = host->call_error("market.install", {{"id", "good.plugin"}, {"version", "1.1.0"}});
  EXPECT_EQ(e["code"], 1009);
  EXPECT_EQ(e["message"], "PLUGIN_INVALID: duplicate zip entry manifest.json");
  EXPECT_EQ(host->call_error("market.applyUpdates", {{"onlyAuto", false}})["message"],
            "PLUGIN_INVALID: duplicate zip entry manifest.json");
  const Json list = plugin_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["version"], "1.0.0");
  EXPECT_FALSE(fs::exists(plugins() / "installed" / "good.plugin" / "evil.js"));
  EXPECT_TRUE(fs::is_empty(plugins() / "cache" / "download"));
}

// Package URLs a catalog gives with line breaks, a NUL, a tab or a space: refused with the
// download's unsupported-URL error before curl or a socket starts, so the server sees no
// request for them and no injected header ever.
void expect_unsafe_urls_refused(MarketPeer& t, bool curl_way) {
  const PeerPackage p = make_peer_package("acme", "1.0.0");
  const std::vector<std::string> urls = {
      t.base() + "/pkgs/evil.kivoplug\r\nX-Injected: 1",
      t.base() + "/pkgs/evil.kivoplug HTTP/1.0\r\nHost: x\r\n\r\nGET /smuggled",
      t.base() + "/pkgs/evil.kivoplug\nX-Injected: 1",
      t.base() + "/pkgs/a b.kivoplug",
      t.base() + "/pkgs/a\tb.kivoplug",
      t.base() + std::string("/pkgs/a\0b", 9),
  };
  Json entries = Json::array();
  for (size_t i = 0; i < urls.size(); ++i)
    entries.push_back(peer_entry_record(fmt::format("evil.{}", i), Json::array({peer_version_record("1.0.0", p, urls[i])})));
  t.set_catalog(entries);
  t.start(curl_way);
  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(i);
    const Json e = t.host->call_error("market.install", {{"id", fmt::format("evil.{}", i)}});
    EXPECT_EQ(e["code"], 1014);
    EXPECT_EQ(e["message"], "PLUGIN_NETWORK: unsupported marketplace url: " + urls[i]);
  }
  for (const auto& q : t.package_requests()) ADD_FAILURE() << "reached the server: " << q.method << " " << q.target;
  // curl was started for the catalog alone.
  for (const auto& call : t.curl.calls())
    for (size_t i = 0; i + 1 < call.size(); ++i)
      if (call[i] == "--url") { EXPECT_EQ(call[i + 1], t.base() + "/catalog.json"); }
  EXPECT_EQ(t.plugin_list(), Json::array());
}

TEST_F(MarketPeer, UnsafePackageUrlsReachNothingTheCurlWay) { expect_unsafe_urls_refused(*this, true); }

TEST_F(MarketPeer, UnsafePackageUrlsReachNothingTheOwnRequestWay) {
  expect_unsafe_urls_refused(*this, false);
  EXPECT_TRUE(curl.calls().empty());
}

// Lengths that frame nothing are refused at the head of the answer: the server sends a body
// and then holds the connection open, so reading until its end would never finish.
void expect_lengths_refused(MarketPeer& t, bool curl_way) {
  const PeerPackage p = make_peer_package("acme", "1.0.0");
  const std::string body(4 << 20, 'x');
  t.serve("/pkgs/huge", {body, "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"});
  t.serve("/pkgs/twice", {p.bytes, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nContent-Length: 5000\r\n\r\n", p.bytes.size())});
  Json huge = peer_version_record("1.0.0", p, "pkgs/huge");
  huge["sizeBytes"] = 344;
  t.set_catalog(Json::array({peer_entry_record("huge", Json::array({huge})),
                             peer_entry_record("twice", Json::array({peer_version_record("1.0.0", p, "pkgs/twice")}))}));
  t.start(curl_way);
  const auto started = Clock::now();
  Json e = t.host->call_error("market.install", {{"id", "huge"}});
  EXPECT_EQ(e["code"], 1009);
  EXPECT_EQ(e["message"], "PLUGIN_INVALID: package exceeds 50MB limit");
  if (!curl_way) {
    // curl takes the last of two lengths and is not this program's reader; the own request
    // refuses the answer.
    e = t.host->call_error("market.install", {{"id", "twice"}});
    EXPECT_EQ(e["code"], 1014);
    EXPECT_EQ(e["message"], "PLUGIN_NETWORK: invalid HTTP response");
  }
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(25));
  EXPECT_EQ(t.plugin_list(), Json::array());
  EXPECT_TRUE(fs::is_empty(t.plugins() / "cache" / "download"));
}

TEST_F(MarketPeer, PackageLengthsBeyond64BitsOrTwiceTheOwnRequestWay) { expect_lengths_refused(*this, false); }

TEST_F(MarketPeer, PackageLengthsBeyond64BitsTheCurlWay) { expect_lengths_refused(*this, true); }

}  // namespace
}  // namespace kivo::testing
