// The plugin centre's download resolver: the endpoint, the body, answers read from a loopback
// server through the real curl, the Retry-After rule with an injected sleep, the command line
// and the config on standard input (a fake curl first on PATH records them), cancellation and
// the scratch files.
#include <gtest/gtest.h>

#include <atomic>

#include "error_text.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "loopback.hpp"
#include "market/resolver.hpp"
#include "mutations.hpp"
#include "network_proxy.hpp"
#include "scoped_env.hpp"
#include "support/json.hpp"
#include "test_files.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::FakeRequest;
using testing::FakeResponse;

constexpr const char* kOk = R"({"sha256":"AB12","sizeBytes":5,"downloads":[{"source":"cdn","url":"https://a/p.kivoplug"},{"url":"https://b/p"}]})";

using testing::reply;

class Resolver : public ::testing::Test {
 protected:
  Resolver() {
    fs::create_directories(scratch);
    config.temp_dir = scratch;
    network_proxy::apply_from_settings(nullptr);
  }
  bool scratch_empty() const { return fs::is_empty(scratch); }

  testing::TempDir tmp;
  fs::path scratch = tmp.path() / "scratch";
  plugins::DownloadConfig config;
};

TEST(ResolverEndpoint, SchemeAndAuthorityOnly) {
  struct Case {
    std::string catalog;
    std::string endpoint;  // empty: refused
  };
  const std::vector<Case> cases{
      {"https://center.example:8443/dir/catalog.json?x=1", "https://center.example:8443/api/v1/download/resolve"},
      {"http://127.0.0.1:9/catalog.json", "http://127.0.0.1:9/api/v1/download/resolve"},
      {"https://host", "https://host/api/v1/download/resolve"},
      {"https://host?x=1", "https://host/api/v1/download/resolve"},
      {"HTTPS://host/catalog.json", ""},
      {"ftp://host/catalog.json", ""},
      {"file:///tmp/catalog.json", ""},
      {"https:///catalog.json", ""},
      {"https://user:pw@host/catalog.json", ""},
      {"host/catalog.json", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.catalog);
    if (c.endpoint.empty())
      EXPECT_EQ(error_of([&] { resolve_endpoint(c.catalog); }), "PLUGIN_NETWORK: " + c.catalog + " is not an http(s) catalog");
    else
      EXPECT_EQ(resolve_endpoint(c.catalog), c.endpoint);
  }
}

TEST(ResolverBody, CompactInRequestOrder) {
  const std::string body = resolve_body("d", "p", "1.0.0");
  EXPECT_EQ(body, R"({"deviceId":"d","pluginId":"p","version":"1.0.0"})");
  EXPECT_EQ(body.size(), 49u);
  EXPECT_EQ(resolve_body("d\"", "p", "v"), R"({"deviceId":"d\"","pluginId":"p","version":"v"})");
}

TEST(ResolverAnswer, ReadsStrictly) {
  auto ok = read_resolved_download(kOk);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->sha256, "AB12");
  EXPECT_EQ(ok->size_bytes, 5u);
  ASSERT_EQ(ok->downloads.size(), 2u);
  EXPECT_EQ(ok->downloads[1].source, "");
  EXPECT_EQ(ok->downloads[1].url, "https://b/p");

  struct Case {
    std::string body;
    std::string starts;
  };
  const std::vector<Case> refused{
      {R"({"downloads":[]})", "missing field `sha256`"},
      {R"({"sha256":"a","sha256":"b"})", "duplicate field `sha256`"},
      {R"({"sha256":"a","downloads":[{"source":"x"}]})", "missing field `url`"},
      {R"({"sha256":null})", "invalid type: null"},
      {R"({"sha256":"a","sizeBytes":null})", "invalid type: null"},
      {R"({"sha256":"a","sizeBytes":-1})", "invalid value"},
      {R"({"sha256":"a"} x)", "trailing characters"},
      {R"([1])", "invalid type"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto r = read_resolved_download(c.body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  EXPECT_NE(read_resolved_download("5").error().find("struct ResolvedDownload"), std::string::npos);
  EXPECT_NE(read_resolved_download(R"({"sha256":"a","downloads":[5]})").error().find("struct ResolvedMirror"),
            std::string::npos);
}

TEST(ResolverAnswer, MutatedAnswersAreReadOrRefused) {
  testing::Mutator m(20261215);
  const std::vector<std::string> seeds{kOk, R"({"error":{"code":"NOT_FOUND","message":"gone"}})",
                                       R"({"sha256":"x","downloads":[{"url":"u","source":"s","extra":[1,{"a":null}]}]})"};
  for (const auto& body : m.corpus(seeds, 3000)) {
    (void)read_resolved_download(body);
    const std::string t = failure_answer_text(500, body);
    EXPECT_NE(t.find(": the plugin center answered 500: "), std::string::npos);
    (void)retry_delay_from_headers(body);
  }
}

TEST(ResolverRetryAfter, ClampedAndDefaulted) {
  using std::chrono::seconds;
  struct Case {
    std::string headers;
    seconds delay;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1 429 Too Many Requests\r\nRetry-After: 120\r\n\r\n", seconds(60)},
      {"HTTP/1.1 429\r\nretry-after: 0\r\n\r\n", seconds(1)},
      {"HTTP/1.1 429\r\nRETRY-AFTER :  7 \r\n", seconds(7)},
      {"HTTP/1.1 429\r\nRetry-After: Wed, 21 Oct 2015 07:28:00 GMT\r\n", seconds(1)},
      {"HTTP/1.1 429\r\nRetry-After:\r\n", seconds(1)},
      {"HTTP/1.1 429\r\nX-Other: 5\r\n", seconds(1)},
      {"HTTP/1.1 429\nRetry-After: 3\nRetry-After: 9\n", seconds(3)},
      {"", seconds(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(retry_delay_from_headers(c.headers), c.delay);
  }
}

TEST(ResolverFailureAnswer, CodesMappedAndMessagesTrimmed) {
  struct Case {
    uint16_t status;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases{
      {404, R"({"error":{"code":"NOT_FOUND","message":"  "}})", "PLUGIN_MARKET_NOT_FOUND: the plugin center answered 404: no reason given"},
      {503, "<html>busy</html>", "PLUGIN_NETWORK: the plugin center answered 503: no reason given"},
      {410, R"({"error":{"code":"PLUGIN_ARCHIVED","message":" old "}})", "PLUGIN_MARKET_ARCHIVED: the plugin center answered 410: old"},
      {403, R"({"error":{"code":"NOT_PUBLISHED"}})", "PLUGIN_MARKET_NOT_PUBLISHED: the plugin center answered 403: no reason given"},
      {429, R"({"error":{"code":"TOO_MANY_REQUESTS","message":"slow"}})", "PLUGIN_MARKET_RATE_LIMITED: the plugin center answered 429: slow"},
      {404, R"({"error":{"code":"NO_DOWNLOAD_SOURCE"}})", "PLUGIN_MARKET_NO_SOURCE: the plugin center answered 404: no reason given"},
      {400, R"({"error":{"code":"BAD_BODY","message":"x"}})", "PLUGIN_MARKET_INVALID: the plugin center answered 400: x"},
      {400, R"({"error":{"code":"bad_request","message":"x"}})", "PLUGIN_NETWORK: the plugin center answered 400: x"},
      {400, R"({"error":{"code":5,"message":7}})", "PLUGIN_NETWORK: the plugin center answered 400: no reason given"},
      {201, R"({"sha256":"a"})", "PLUGIN_NETWORK: the plugin center answered 201: no reason given"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_answer_text(c.status, c.body), c.text);
}

TEST(ResolverRecoverable, OnlyNetworkFailures) {
  EXPECT_TRUE(is_recoverable(Error("PLUGIN_NETWORK: the plugin center answered 503: no reason given")));
  EXPECT_FALSE(is_recoverable(Error("PLUGIN_MARKET_NOT_FOUND: the plugin center answered 404: x")));
  EXPECT_FALSE(is_recoverable(Error("write resolve body for x", {"PLUGIN_NETWORK: no"})));
  EXPECT_FALSE(is_recoverable(Error("PLUGIN_CANCELLED: the install was cancelled")));
}

TEST_F(Resolver, AnswersFromALoopbackServerThroughCurl) {
  std::atomic<int> hits{0};
  testing::FakeHttpServer server([&](const FakeRequest& r) {
    ++hits;
    if (r.target != "/api/v1/download/resolve" || r.method != "POST") return reply(404, "{}");
    if (r.body.find("\"missing\"") != std::string::npos)
      return reply(404, R"({"error":{"code":"NOT_FOUND","message":"no such"}})", {{"Content-Type", "application/json"}});
    if (r.body.find("\"nodigest\"") != std::string::npos) return reply(200, R"({"sha256":" ","downloads":[{"url":"u"}]})");
    if (r.body.find("\"nomirror\"") != std::string::npos) return reply(200, R"({"sha256":"ab"})");
    return reply(200, kOk);
  });
  const std::string catalog = server.base_url() + "/catalog.json?channel=x";
  const ResolvedDownload r = request(config, catalog, "dev", "acme", "1.0.0");
  EXPECT_EQ(r.sha256, "AB12");
  EXPECT_EQ(r.downloads.size(), 2u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"deviceId":"dev","pluginId":"acme","version":"1.0.0"})");
  EXPECT_EQ(reqs[0].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_EQ(reqs[0].header("user-agent"), "kivo-desktop-host-core");

  EXPECT_EQ(error_of([&] { request(config, catalog, "dev", "missing", "1"); }),
            "PLUGIN_MARKET_NOT_FOUND: the plugin center answered 404: no such");
  EXPECT_EQ(error_of([&] { request(config, catalog, "dev", "nodigest", "1"); }),
            "PLUGIN_MARKET_INVALID: the plugin center named no digest");
  EXPECT_EQ(error_of([&] { request(config, catalog, "dev", "nomirror", "1"); }),
            "PLUGIN_MARKET_INVALID: the plugin center listed no download");
  EXPECT_EQ(hits.load(), 4);  // nothing retried
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Resolver, A429IsTriedOnceMoreAfterItsDelay) {
  struct Case {
    std::string header;  // empty: none
    std::chrono::seconds waited;
    bool second_ok;
  };
  const std::vector<Case> cases{{"120", std::chrono::seconds(60), true},
                                {"0", std::chrono::seconds(1), true},
                                {"", std::chrono::seconds(1), false},
                                {"Wed, 21 Oct 2015 07:28:00 GMT", std::chrono::seconds(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    std::atomic<int> hits{0};
    testing::FakeHttpServer server([&](const FakeRequest&) {
      if (++hits == 1 || !c.second_ok) {
        FakeResponse r = reply(429, R"({"error":{"code":"TOO_MANY_REQUESTS","message":"later"}})");
        if (!c.header.empty()) r.headers.emplace_back("retry-after", c.header);
        return r;
      }
      return reply(200, kOk);
    });
    std::vector<std::chrono::seconds> sleeps;
    ResolveHooks hooks;
    hooks.sleep = [&](std::chrono::seconds s) { sleeps.push_back(s); };
    const std::string catalog = server.base_url() + "/catalog.json";
    if (c.second_ok) {
      EXPECT_EQ(request(config, catalog, "d", "p", "1", hooks).sha256, "AB12");
    } else {
      EXPECT_EQ(error_of([&] { request(config, catalog, "d", "p", "1", hooks); }),
                "PLUGIN_MARKET_RATE_LIMITED: the plugin center answered 429: later");
    }
    EXPECT_EQ(hits.load(), 2);  // never a third attempt
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0], c.waited);
  }
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Resolver, CurlFailuresAreRecoverable) {
  // Nobody listens: curl exits with its own error.
  const std::string catalog = fmt::format("http://127.0.0.1:{}/catalog.json", testing::free_loopback_port());
  const std::string e = error_of([&] { request(config, catalog, "d", "p", "1"); });
  EXPECT_TRUE(e.starts_with("PLUGIN_NETWORK: resolve request failed for " + resolve_endpoint(catalog) + ": curl: (7)")) << e;
  EXPECT_TRUE(is_recoverable(Error(e)));

  config.curl = (tmp.path() / "no-such-curl").string();
  const std::string missing = error_of([&] { request(config, catalog, "d", "p", "1"); });
  EXPECT_TRUE(missing.starts_with("PLUGIN_NETWORK: curl is required to reach the plugin center: ")) << missing;
  EXPECT_TRUE(scratch_empty());

  // A refused catalog URL starts nothing.
  EXPECT_EQ(error_of([&] { request(config, "https://u@h/c", "d", "p", "1"); }),
            "PLUGIN_NETWORK: https://u@h/c is not an http(s) catalog");
}

TEST_F(Resolver, ScratchFolderThatCannotBeWrittenFailsTheBodyStep) {
  config.temp_dir = tmp.path() / "missing-dir";
  const auto out = resolve_once(config, "http://127.0.0.1:1/api/v1/download/resolve", "{}");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "write resolve body for http://127.0.0.1:1/api/v1/download/resolve");
  EXPECT_FALSE(is_recoverable(*out.error));
  EXPECT_FALSE(out.retry_after);
}

// The command line and the config read from standard input, recorded by a fake curl that
// answers 200.
class ResolverArgs : public Resolver {
 protected:
  ResolverArgs()
      : bin(tmp.path() / "bin"),
        path_env("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str()),
        log_env("FAKE_CURL_LOG", (tmp.path() / "argv").c_str()) {
    testing::spit(bin / "curl", R"(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_CURL_LOG"
cat > "$FAKE_CURL_LOG.config"
out=""
while IFS= read -r line; do
  value="${line#* = \"}"; value="${value%\"}"
  case "$line" in 'output = '*) out="$value";; 'data-binary = '*) cp "${value#@}" "$FAKE_CURL_LOG.body";; esac
done < "$FAKE_CURL_LOG.config"
[ -n "$FAKE_CURL_SLEEP" ] && sleep "$FAKE_CURL_SLEEP"
printf '%s' '{"sha256":"ab","downloads":[{"url":"u"}]}' > "$out"
printf '200'
)");
    fs::permissions(bin / "curl", fs::perms::owner_all);
  }
  std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(testing::slurp(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::vector<std::string> argv() { return lines_of(tmp.path() / "argv"); }
  std::vector<std::string> curl_config() { return lines_of(tmp.path() / "argv.config"); }

  fs::path bin;
  testing::ScopedEnv path_env, log_env;
};

const std::vector<std::string> kFixedArgs{"--silent",   "--show-error", "--request",  "POST",     "--write-out",
                                          "%{http_code}", "--max-time", "30",         "--max-redirs", "3",
                                          "--location", "--post301",    "--post302",  "--post303", "--user-agent",
                                          "kivo-desktop-host-core"};

TEST_F(ResolverArgs, FixedCommandLineAndTheRestOnStandardInput) {
  EXPECT_EQ(request(config, "http://c.example/catalog.json", "d", "p", "1.0.0").sha256, "ab");
  auto want = kFixedArgs;
  want.insert(want.end(), {"--config", "-"});
  EXPECT_EQ(argv(), want);
  const auto c = curl_config();
  ASSERT_EQ(c.size(), 6u);
  EXPECT_EQ(c[0], "header = \"Content-Type: application/json\"");
  EXPECT_EQ(c[1], "header = \"Accept: application/json\"");
  EXPECT_TRUE(c[2].starts_with("data-binary = \"@" + scratch.string() + "/")) << c[2];
  EXPECT_TRUE(c[3].starts_with("output = \"" + scratch.string() + "/")) << c[3];
  EXPECT_TRUE(c[4].starts_with("dump-header = \"" + scratch.string() + "/")) << c[4];
  EXPECT_EQ(c[5], "url = \"http://c.example/api/v1/download/resolve\"");
  EXPECT_EQ(testing::slurp(tmp.path() / "argv.body"), R"({"deviceId":"d","pluginId":"p","version":"1.0.0"})");
  EXPECT_TRUE(scratch_empty());
}

TEST_F(ResolverArgs, TlsPinsTheProtocolAndTheProxyCredentialsStayOffTheCommandLine) {
  const Json settings = {{"networkProxy", {{"mode", "custom"}, {"url", "http://user:secret@proxy.example:3128"}}}};
  network_proxy::apply_from_settings(&settings);
  EXPECT_EQ(request(config, "https://c.example/catalog.json", "d", "p", "1").sha256, "ab");
  network_proxy::apply_from_settings(nullptr);
  auto want = kFixedArgs;
  want.insert(want.end(), {"--proto", "=https", "--proto-redir", "=https", "--config", "-"});
  EXPECT_EQ(argv(), want);
  const auto c = curl_config();
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[5], "proxy = \"http://user:secret@proxy.example:3128\"");
  EXPECT_TRUE(c[6].starts_with("noproxy = \"localhost,")) << c[6];
  EXPECT_EQ(c[7], "url = \"https://c.example/api/v1/download/resolve\"");
}

TEST_F(ResolverArgs, AProxyValueCurlCannotTakeIsARecoverableFailure) {
  const Json settings = {{"networkProxy", {{"mode", "custom"}, {"url", std::string("http://p\0x:1", 12)}}}};
  network_proxy::apply_from_settings(&settings);
  const std::string e = error_of([&] { request(config, "http://c.example/catalog.json", "d", "p", "1"); });
  network_proxy::apply_from_settings(nullptr);
  EXPECT_EQ(e, "PLUGIN_NETWORK: resolve request failed for http://c.example/api/v1/download/resolve: "
               "curl cannot take a NUL byte in its proxy option");
  EXPECT_TRUE(is_recoverable(Error(e)));
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(ResolverArgs, ACancelStopsCurlAndTheRetryWait) {
  testing::ScopedEnv slow("FAKE_CURL_SLEEP", "5");
  std::atomic<bool> cancel{false};
  ResolveHooks hooks;
  hooks.cancelled = [&] { return cancel.load(); };
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of([&] { request(config, "http://c.example/catalog.json", "d", "p", "1", hooks); }),
            "PLUGIN_CANCELLED: the install was cancelled");
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(scratch_empty());
}

}  // namespace
}  // namespace kivo::market
