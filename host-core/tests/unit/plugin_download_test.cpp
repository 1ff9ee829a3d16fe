// Package downloads: the curl command line (a fake curl first on PATH records it), the own
// HTTP request against a loopback server, local files, cancellation, and the progress
// notifications an install sends.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>

#include "error_text.hpp"
#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "network_proxy.hpp"
#include "plugins/download.hpp"
#include "rpc/install_observer.hpp"
#include "scoped_env.hpp"
#include "support/base64.hpp"
#include "test_files.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::error_of;

// Records its command line and the config it reads from standard input; takes the output file
// and the URL from that config.
constexpr const char* kFakeCurl = R"(#!/bin/bash
printf '%s\n' "$@" > "$FAKE_CURL_LOG"
cat > "$FAKE_CURL_LOG.config"
out=""; url=""
while IFS= read -r line; do
  value="${line#* = \"}"; value="${value%\"}"
  case "$line" in 'output = '*) out="$value";; 'url = '*) url="$value";; esac
done < "$FAKE_CURL_LOG.config"
case "$FAKE_CURL_MODE" in
  copy) cat "$FAKE_CURL_BODY" > "$out"; printf '%s' "${FAKE_CURL_EFFECTIVE:-$url}";;
  slow) for i in $(seq 1 100); do head -c 1000 /dev/zero >> "$out"; sleep 0.05; done; printf '%s' "$url";;
  fail) echo "curl: (22) The requested URL returned error: 404" >&2; exit 22;;
esac
)";

// Counts events and cancels after a number of them.
class Recorder : public InstallObserver {
 public:
  // A negative count never cancels; otherwise cancelled() turns true once that many events have
  // arrived.
  explicit Recorder(int cancel_after = -1) : cancel_after_(cancel_after) {}
  void progress(InstallProgress e) override { events.push_back(std::move(e)); }
  bool cancelled() override { return cancel_after_ >= 0 && static_cast<int>(events.size()) >= cancel_after_; }
  std::vector<InstallProgress> events;

 private:
  int cancel_after_;
};

// Gives each test a private folder with a fake curl first on PATH. The order of the members
// matters: tmp comes first because the other paths and the environment values are built from it,
// and it is destroyed last, after the environment has been restored.
class Downloads : public ::testing::Test {
 protected:
  Downloads()
      : bin(tmp.path() / "bin"),
        path_env("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str()),
        log_env("FAKE_CURL_LOG", (tmp.path() / "argv").c_str()),
        body_env("FAKE_CURL_BODY", (tmp.path() / "body").c_str()) {
    testing::spit(bin / "curl", kFakeCurl);
    // The script needs its execute bit, or the search along PATH would pass over it.
    fs::permissions(bin / "curl", fs::perms::owner_all);
    fs::create_directories(scratch);
    config.temp_dir = scratch;
    config.local_root = tmp.path() / "market";
    testing::spit(tmp.path() / "body", "PKGBYTES");
  }
  // Splits a recorded file into lines. The line break at the end adds no empty entry, so the sizes
  // checked in the tests are exact.
  std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(testing::slurp(file));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The fake writes this file as soon as it starts, so the file's absence proves that no curl from
  // this folder ran.
  std::vector<std::string> argv() { return lines_of(tmp.path() / "argv"); }
  std::vector<std::string> curl_config() { return lines_of(tmp.path() / "argv.config"); }
  bool scratch_empty() const { return fs::is_empty(scratch); }
  // One download with a report of its own. Without a source the final host is not compared with
  // anything the test names; the host check below passes one.
  std::string fetch(const std::string& url, std::shared_ptr<InstallObserver> obs = std::make_shared<NoProgress>(),
                    std::optional<std::string_view> source = std::nullopt) {
    DownloadReport r(std::move(obs), "acme", "1.0.0");
    return download_url_observed(config, url, source, 0, r);
  }

  testing::TempDir tmp;
  fs::path bin;
  fs::path scratch = tmp.path() / "scratch";
  testing::ScopedEnv path_env, log_env, body_env;
  DownloadConfig config;
};

TEST_F(Downloads, CurlCommandLineAndResult) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "copy");
  // The fake copies the prepared body to the output file and prints the URL as the final one, so
  // this result has gone through the scratch file.
  EXPECT_EQ(fetch("https://u:pw@github.com/a/b.kivoplug?token=t"), "PKGBYTES");
  // The command line holds fixed options only; what is fetched and where it goes is read from
  // standard input.
  const std::vector<std::string> fixed = {
      "--silent",    "--show-error", "--location",   "--fail",   "--max-time", "30", "--max-redirs", "5",
      "--max-filesize", "52428800",  "--user-agent", "kivo-desktop-host-core"};
  // The rest depends on the scheme. An https URL allows https alone, for the first request and for
  // redirects, so a redirect cannot lead to plain http; an http URL allows both. The closing
  // '--config -' makes curl read standard input.
  auto want = fixed;
  want.insert(want.end(), {"--proto", "=https", "--proto-redir", "=https", "--write-out", "%{url_effective}", "--config", "-"});
  EXPECT_EQ(argv(), want);
  auto config = curl_config();
  // Without a proxy the config holds just the output and the URL.
  ASSERT_EQ(config.size(), 2u);
  // The end of the scratch file's name varies, so only its start is compared.
  EXPECT_TRUE(config[0].starts_with("output = \"" + scratch.string() + "/kivo-desktop-download-")) << config[0];
  // The user information and the token appear here and not among the arguments, which other
  // processes on the machine can list.
  EXPECT_EQ(config[1], "url = \"https://u:pw@github.com/a/b.kivoplug?token=t\"");
  // The scratch file was private and is gone.
  EXPECT_TRUE(scratch_empty());

  // The proxy, credentials and all, travels in the config too.
  const Json proxy{{"networkProxy", {{"mode", "custom"}, {"url", "http://pu:ps@proxy.example:3128"}, {"bypass", "a.example"}}}};
  network_proxy::apply_from_settings(&proxy);
  fetch("http://127.0.0.1:1/x");
  // The proxy setting is shared by the whole process, so it is cleared before the next test can
  // pick it up.
  network_proxy::apply_from_settings(nullptr);
  want = fixed;
  want.insert(want.end(), {"--proto", "=http,https", "--proto-redir", "=http,https", "--write-out", "%{url_effective}", "--config", "-"});
  EXPECT_EQ(argv(), want);
  config = curl_config();
  // The proxy and its bypass list come before the output and the URL, which makes four lines.
  ASSERT_EQ(config.size(), 4u);
  EXPECT_EQ(config[0], "proxy = \"http://pu:ps@proxy.example:3128\"");
  EXPECT_EQ(config[1], "noproxy = \"a.example\"");
  EXPECT_EQ(config[3], "url = \"http://127.0.0.1:1/x\"");
}

// A proxy value curl cannot take (a NUL byte) fails like a failing curl before any curl starts:
// final for https, the own request for http.
TEST_F(Downloads, AProxyValueCurlCannotTakeStartsNoCurl) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "copy");
  testing::FakeHttpServer server([](const testing::FakeRequest&) { return testing::reply(200, "OWN"); });
  const Json proxy{{"networkProxy", {{"mode", "custom"}, {"url", std::string("http://p\0x:1", 12)}}}};
  network_proxy::apply_from_settings(&proxy);
  EXPECT_EQ(error_of([&] { fetch("https://github.com/x"); }),
            "PLUGIN_NETWORK: curl failed for https://github.com/x: curl cannot take a NUL byte in its proxy option");
  // An http URL falls back to the program's own request, so the server's answer arrives even
  // though curl was never started.
  EXPECT_EQ(fetch(server.base_url() + "/p"), "OWN");
  network_proxy::apply_from_settings(nullptr);
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
  EXPECT_TRUE(scratch_empty());
}

// The real curl, reading the URL from its config: user information, percent escapes, a
// backslash and the query reach the loopback server as they were written.
TEST_F(Downloads, TheRealCurlGetsTheUrlWhole) {
  const std::string path = std::getenv("PATH");
  // Cuts the fake's folder and the colon after it from the front of PATH, so the search finds the
  // system's curl.
  testing::ScopedEnv real_curl("PATH", path.substr(bin.string().size() + 1).c_str());
  testing::FakeHttpServer server([](const testing::FakeRequest& r) {
    return testing::reply(200, r.target + "|" + r.header("authorization"));
  });
  const std::string authority = server.base_url().substr(7);
  const std::string url = "http://us%40er:p%22a%5Css@" + authority + "/a%20b/c%2Fd.json?token=T%26x&q=a\\b%0A#frag";
  // The user information is decoded for the header, 'us%40er' becoming 'us@er', while the path and
  // query keep their escapes and the backslash. The fragment is not sent.
  EXPECT_EQ(fetch(url), "/a%20b/c%2Fd.json?token=T%26x&q=a\\b%0A|Basic " + base64::encode("us@er:p\"a\\ss"));
  // A single request shows that curl itself succeeded, with no second try by the own request.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Downloads, RefusedUrlsNeverStartCurl) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "copy");
  // The scheme must be written exactly: upper-case HTTPS is refused like ftp. A text that begins
  // with a dash is refused too, so it never gets as far as curl, where it could look like an
  // option.
  for (const char* url : {"-K/etc/passwd", "ftp://h/x", "HTTPS://github.com/x", "--url=http://x"})
    EXPECT_EQ(error_of([&] { fetch(url); }), std::string("PLUGIN_NETWORK: unsupported marketplace url: ") + url);
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
}

// URLs that curl and the own request could each read their own way, or whose line breaks
// could reach the request: refused before curl starts and before any socket opens.
std::vector<std::string> unsafe_urls(const std::string& base) {
  // The base already ends in a port, so adding ':abc' leaves one that is not a number, and the
  // last entry has no host at all. The entry with a NUL passes its length of 12 to keep the bytes
  // behind it.
  return {base + "/p.kivoplug\r\nX-Injected: 1",
          base + "/p.kivoplug HTTP/1.0\r\nHost: x\r\n\r\nGET /smuggled",
          base + "/p\n.kivoplug",
          base + "/a b.kivoplug",
          base + "/p\t.kivoplug",
          base + "/p\x7f.kivoplug",
          base + std::string("/p\0.kivoplug", 12),
          " " + base + "/p.kivoplug",
          base + ":abc/p.kivoplug",
          "http://"};
}

TEST_F(Downloads, UrlsWithControlsOrSpacesReachNothing) {
  testing::FakeHttpServer server([](const testing::FakeRequest&) { return testing::FakeResponse{}; });
  // Runs the whole list with the fake curl and then with no curl to be found, since the second
  // case is where the own request would take over.
  for (const bool with_curl : {true, false}) {
    testing::ScopedEnv mode("FAKE_CURL_MODE", "copy");
    testing::ScopedEnv no_curl("PATH", with_curl ? std::getenv("PATH") : "/nonexistent");
    for (const std::string& url : unsafe_urls(server.base_url()))
      EXPECT_EQ(error_of([&] { fetch(url); }), "PLUGIN_NETWORK: unsupported marketplace url: " + url) << url;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
  // The server saw no request, so the URLs were refused before anything was sent.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Downloads, TheOwnRequestWritesTheParsedUrl) {
  // With no curl on PATH, an http URL goes straight to the own request.
  testing::ScopedEnv no_curl("PATH", "/nonexistent");
  testing::FakeHttpServer server([&](const testing::FakeRequest& req) {
    testing::FakeResponse r;
    // The answer repeats what arrived: the target, the host and the number of header lines.
    r.body = req.target + " " + req.header("host") + " " + std::to_string(req.headers.size());
    return r;
  });
  const std::string base = server.base_url();
  const std::string authority = base.substr(7);
  // The own request sends the parsed form of the URL: dot segments are resolved, so '/a/./x/../b'
  // becomes '/a/b', a backslash becomes a slash, the fragment is dropped and an empty path becomes
  // '/'. The two bytes of 'é' turn into %C3%A9. An escaped line break stays escaped and so cannot
  // start a new header.
  struct {
    std::string url;
    std::string target;
  } cases[] = {
      {base + "/a/b?c=1", "/a/b?c=1"},
      {base, "/"},
      {base + "/a/./x/../b", "/a/b"},
      {base + "/\xc3\xa9t\xc3\xa9?q=<\"x\">", "/%C3%A9t%C3%A9?q=%3C%22x%22%3E"},
      {base + "/p%0D%0AX-Injected:%201", "/p%0D%0AX-Injected:%201"},
      {base + "/a\\b#frag", "/a/b"},
      {"http://user:pw@" + authority + "/p", "/p"},
  };
  for (const auto& c : cases) {
    // Four header lines, whatever the URL holds.
    EXPECT_EQ(fetch(c.url), c.target + " 127.0.0.1 4") << c.url;
  }
  // The text that looks like a header must have stayed inside the target.
  for (const auto& q : server.requests()) EXPECT_FALSE(q.has_header("x-injected"));
}

TEST_F(Downloads, FailuresAndTheOwnRequest) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "fail");
  // For https a failing curl is final, and its error output goes into the message, line break
  // included.
  EXPECT_EQ(error_of([&] { fetch("https://github.com/x"); }),
            "PLUGIN_NETWORK: curl failed for https://github.com/x: curl: (22) The requested URL returned error: 404\n");
  EXPECT_TRUE(scratch_empty());

  // Atomic because the server's handler reads it while the test changes it between requests.
  std::atomic<int> status{200};
  testing::FakeHttpServer server([&](const testing::FakeRequest& req) {
    testing::FakeResponse r;
    r.status = status;
    r.body = "BODY:" + req.target + ":" + req.header("host");
    return r;
  });
  const std::string base = server.base_url();
  // The fake curl still fails here, so this body can only come from the own request that follows
  // for http.
  EXPECT_EQ(fetch(base + "/a/b?c=1"), "BODY:/a/b?c=1:127.0.0.1");
  EXPECT_EQ(fetch(base), "BODY:/:127.0.0.1");
  status = 404;
  // When both ways fail, the error reported is that of the own request, not that of curl.
  EXPECT_EQ(error_of([&] { fetch(base + "/gone"); }), "PLUGIN_NETWORK: " + base + "/gone answered with status 404");
}

TEST_F(Downloads, OwnRequestBodies) {
  testing::ScopedEnv no_curl("PATH", "/nonexistent");
  // Selects the answer the server writes next; the test sets it before each fetch.
  std::atomic<int> kind{0};
  testing::FakeHttpServer server([&](const testing::FakeRequest&) {
    testing::FakeResponse r;
    r.raw = [&](int fd) {
      switch (kind.load()) {
        case 0:
          // Chunks of 3 and 2 bytes join to 'abcde'. The extension after the second size is
          // skipped, and a header byte that is not UTF-8 does no harm.
          testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX: \xFF\r\n\r\n3\r\nabc\r\n2;x\r\nde\r\n0\r\n\r\n");
          break;
        case 1:
          // The body ends after the declared 3 bytes, and whatever follows is ignored.
          testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyzTRAILING");
          break;
        case 2:
          // The declared length alone exceeds the limit of 52428800 bytes, so the download is
          // refused though just one byte follows.
          testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\nx");
          break;
        case 4:
        case 5: {
          // A length beyond 64 bits, or two lengths, then a body and a connection held open.
          testing::FakeHttpServer::write_all(fd, kind == 4 ? "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551616\r\n\r\n"
                                                           : "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nContent-Length: 5000\r\n\r\n");
          // Sends 4 MiB and then waits for the client to close, so a client that kept reading
          // would be stuck until its deadline.
          testing::FakeHttpServer::write_all(fd, std::string(4 << 20, 'x'));
          char c;
          while (::recv(fd, &c, 1, 0) > 0) {
          }
          break;
        }
        default:
          // The head never ends with an empty line, so there is no complete response to read.
          testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nno end");
      }
    };
    return r;
  });
  EXPECT_EQ(fetch(server.base_url() + "/p"), "abcde");
  kind = 1;
  EXPECT_EQ(fetch(server.base_url() + "/p"), "xyz");
  kind = 2;
  EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/p"); }), "PLUGIN_INVALID: package exceeds 50MB limit");
  kind = 3;
  EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/p"); }), "PLUGIN_NETWORK: invalid HTTP response");
  // Refused at the head, not read until the server lets go.
  config.http_deadline = std::chrono::seconds(120);
  const auto started = std::chrono::steady_clock::now();
  kind = 4;
  // 18446744073709551616 is 2 to the power of 64, one more than 64 bits can hold. It must count as
  // too large, not wrap round to 0.
  EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/p"); }), "PLUGIN_INVALID: package exceeds 50MB limit");
  kind = 5;
  // Two lengths that differ leave the end of the body unclear, so the whole response is refused.
  EXPECT_EQ(error_of([&] { fetch(server.base_url() + "/p"); }), "PLUGIN_NETWORK: invalid HTTP response");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // Without curl an https URL has no fallback, as the own request serves http only.
  EXPECT_EQ(error_of([&] { fetch("https://github.com/x"); }), "PLUGIN_NETWORK: curl is required to fetch https marketplace urls");
}

TEST_F(Downloads, CancelKillsCurlAndRemovesTheScratchFile) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "slow");
  // Cancels from the third progress event on, while the fake is still writing.
  auto rec = std::make_shared<Recorder>(3);
  const auto started = std::chrono::steady_clock::now();
  const std::string err = error_of([&] { fetch("https://github.com/x", rec); });
  EXPECT_EQ(err, "PLUGIN_CANCELLED: the install was cancelled");
  // The cancellation is recognised even from an error rebuilt out of its text.
  EXPECT_TRUE(is_cancelled(Error(err)));
  // Left alone, the fake would sleep 100 times for 0.05 seconds, at least 5 seconds in all, so
  // finishing within 4 shows that it was stopped.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  EXPECT_TRUE(scratch_empty());
  ASSERT_FALSE(rec->events.empty());
  EXPECT_EQ(rec->events.front().phase, InstallPhase::download);
}

TEST_F(Downloads, FinalUrlHostIsChecked) {
  testing::ScopedEnv mode("FAKE_CURL_MODE", "copy");
  // The fake reports this as the URL it ended at, as curl does after a redirect. The requested
  // host matches the source, so only a check of the final URL can refuse the download.
  testing::ScopedEnv eff("FAKE_CURL_EFFECTIVE", "https://evil.example/x");
  EXPECT_EQ(error_of([&] { fetch("https://github.com/x", std::make_shared<NoProgress>(), "https://github.com/c.json"); }),
            "PLUGIN_MARKET_UNTRUSTED_HOST: evil.example is not an allowed package host");
  EXPECT_TRUE(scratch_empty());
}

TEST_F(Downloads, LocalFilesOnlyUnderTheMarketFolder) {
  testing::spit(tmp.path() / "market" / "demo.kivoplug", "LOCAL");
  // This file exists, so the refusal below comes from the path leaving the market folder and not
  // from a failed read.
  testing::spit(tmp.path() / "secret.txt", "S");
  auto rec = std::make_shared<Recorder>();
  EXPECT_EQ(fetch("file://" + (tmp.path() / "market" / "demo.kivoplug").string(), rec), "LOCAL");
  // The last event carries the full size, 5 bytes for 'LOCAL', so local files report progress as
  // well.
  EXPECT_EQ(rec->events.back().received_bytes, 5u);
  EXPECT_EQ(error_of([&] { fetch("file://" + (tmp.path() / "market" / "../secret.txt").string()); }),
            "PLUGIN_INVALID: local package url must name a file under plugins/market: " +
                (tmp.path() / "market" / "../secret.txt").string());
  // A path inside the folder passes the check and fails only on reading, which gives a different
  // error.
  EXPECT_EQ(error_of([&] { fetch("file://" + (tmp.path() / "market" / "none").string()); }),
            "read local url " + (tmp.path() / "market" / "none").string());
  EXPECT_FALSE(fs::exists(tmp.path() / "argv"));
}

TEST(InstallCancelSlot, ACancelReachesOnlyTheInstallsOfItsId) {
  // The return value tells whether any install of that id was there to cancel.
  EXPECT_FALSE(cancel_active_install("acme"));
  CancelToken a, b, a2;
  {
    // An ArmedCancel keeps its token registered until the end of its scope, so an install that
    // ends by an exception is taken out as well.
    ArmedCancel armed_a("acme", a);
    ArmedCancel armed_b("beta", b);
    arm_active_cancel("acme", a);  // armed again under the state lock: still one entry
    EXPECT_FALSE(cancel_active_install("gamma"));
    EXPECT_TRUE(cancel_active_install("beta"));
    EXPECT_TRUE(b.is_cancelled());
    EXPECT_FALSE(a.is_cancelled());
    {
      // A second install of the same id: a cancel of the id reaches both, and the one that
      // ends first takes out only its own token.
      ArmedCancel armed_a2("acme", a2);
    }
    // The second install has already ended, so this cancel reaches the first token and leaves a2
    // untouched.
    EXPECT_TRUE(cancel_active_install("acme"));
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_FALSE(a2.is_cancelled());
  }
  // Both scopes are closed, so nothing is left under either id.
  EXPECT_FALSE(cancel_active_install("acme"));
  EXPECT_FALSE(cancel_active_install("beta"));
}

// Entries are told apart by id and token together, so an install that ends cannot remove another
// one that is still running under the same id.
TEST(InstallCancelSlot, DisarmTakesOutOnlyTheGivenToken) {
  CancelToken first, second;
  arm_active_cancel("acme", first);
  arm_active_cancel("acme", second);
  disarm_active_cancel("acme", first);
  disarm_active_cancel("beta", second);  // another id: nothing of acme goes
  EXPECT_TRUE(cancel_active_install("acme"));
  EXPECT_FALSE(first.is_cancelled());
  EXPECT_TRUE(second.is_cancelled());
  disarm_active_cancel("acme", second);
  EXPECT_FALSE(cancel_active_install("acme"));
}

TEST(InstallProgressNotifications, ThrottledWithinAPhase) {
  auto queue = std::make_shared<outbox::LineQueue>();
  outbox::LineSender sender(queue);
  // The observer takes its time from this variable, so the test moves the clock by exact steps and
  // never sleeps.
  auto now = std::chrono::steady_clock::time_point{};
  CancelToken token;
  auto obs = std::make_shared<rpc::RpcInstallObserver>(sender, token, [&] { return now; });
  DownloadReport r(obs, "acme", "1.0.0");
  r.source = "mirror-a";
  r.attempt = 1;
  r.attempts = 2;
  r.phase(InstallPhase::resolve);     // first: sent
  r.bytes(10, 100);                    // new phase: sent
  now += std::chrono::milliseconds(50);
  r.bytes(20, 100);                    // same phase within 200 ms: dropped
  (void)r.failed({{"mirror-a", "https://a", std::nullopt}}, Error("PLUGIN_NETWORK: x"));  // an error: sent
  // The interval counts from the last notification sent, which was the error at 50 ms. At 249 ms
  // only 199 have passed and the event is dropped; one more millisecond makes 200 and the next is
  // sent.
  now += std::chrono::milliseconds(199);
  r.bytes(30, 100);                    // dropped
  now += std::chrono::milliseconds(1);
  r.bytes(40, 100);                    // 200 ms after the last sent: sent
  std::vector<Json> sent;
  {
    // The lines are read under the queue's own lock, as the sender shares this queue.
    std::lock_guard lk(queue->mu);
    for (const auto& l : queue->lines) sent.push_back(Json::parse(l));
  }
  // Four of the six events went out: the first one, the change of phase, the error, and the one
  // after the full interval.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["method"], "plugin.installProgress");
  EXPECT_EQ(sent[1]["params"]["receivedBytes"], 10);
  EXPECT_EQ(sent[2]["params"]["error"], "PLUGIN_NETWORK: x");
  // An attempt without an error text keeps its key with a null value.
  EXPECT_EQ(sent[2]["params"]["tried"], Json::parse(R"([{"error":null,"source":"mirror-a","url":"https://a"}])"));
  EXPECT_EQ(sent[3]["params"]["receivedBytes"], 40);
  // Pins the number of fields, so one added or dropped in the notification is noticed here.
  EXPECT_EQ(sent[3]["params"].size(), 10u);
  EXPECT_EQ(sent[3]["params"]["source"], "mirror-a");
  EXPECT_EQ(sent[3]["params"]["attempts"], 2);
  EXPECT_FALSE(obs->cancelled());
  // The observer's answer follows the token it was given, so cancelling the token is enough to
  // stop the install.
  token.cancel();
  EXPECT_TRUE(obs->cancelled());
}

}  // namespace
}  // namespace kivo::plugins
