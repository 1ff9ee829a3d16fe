// The network proxy setting: the URL check, the validator of settings.set, the value taken
// from settings, and the curl options built from it, down to a real curl that reads them from
// its standard input and talks to a loopback proxy.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network_proxy.hpp"
#include "platform/platform.hpp"

extern char** environ;

namespace kivo::network_proxy {
namespace {

using curl::Options;
using Env = std::vector<std::pair<std::string, std::string>>;

TEST(ParseProxyUrl, AcceptsAndRefuses) {
  struct Case {
    std::string url;
    std::string expected;  // the accepted URL, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"  http://proxy.local:3128  ", "http://proxy.local:3128", true},
      {"HTTP://Proxy.Local:8080/path", "HTTP://Proxy.Local:8080/path", true},
      {"socks5h://user:pw@127.0.0.1:1080", "socks5h://user:pw@127.0.0.1:1080", true},
      {"socks4a://h", "socks4a://h", true},
      {"http://host:notaport", "http://host:notaport", true},  // the port is not checked
      {"\u3000http://h\u00a0", "http://h", true},               // Unicode white space is trimmed
      {"", "proxy URL is required", false},
      {" \t\n", "proxy URL is required", false},
      {"http://" + std::string(2042, 'a'), "proxy URL is too long", false},
      {"http://a b", "proxy URL must not contain whitespace", false},
      {"http://a\u2028b", "proxy URL must not contain whitespace", false},
      {"proxy.local:3128", "proxy URL must include a scheme", false},
      {"ftp://proxy.local", "proxy scheme must be http, https, or socks5", false},
      {"://proxy.local", "proxy scheme must be http, https, or socks5", false},
      {"http://user:pw@:8080", "proxy URL must include a host", false},
      {"http://", "proxy URL must include a host", false},
      {"http://user@/x", "proxy URL must include a host", false},
      {"http://:3128", "proxy URL must include a host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = parse_proxy_url(c.url);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error());
    EXPECT_EQ(c.ok ? *r : r.error(), c.expected);
  }
  // Exactly at the limit is fine.
  EXPECT_TRUE(parse_proxy_url("http://" + std::string(2041, 'a')).has_value());
}

TEST(ValidateNetworkProxy, Table) {
  struct Case {
    Json settings;
    std::string error;  // empty: valid
  };
  const Case cases[] = {
      {Json::array(), ""},
      {Json::object(), ""},
      {Json{{"networkProxy", nullptr}}, ""},
      {Json{{"networkProxy", "direct"}}, "networkProxy must be an object"},
      {Json{{"networkProxy", Json::array()}}, "networkProxy must be an object"},
      {Json{{"networkProxy", Json::object()}}, ""},
      {Json{{"networkProxy", {{"mode", 5}}}}, ""},  // not a text: "system"
      {Json{{"networkProxy", {{"mode", "system"}, {"url", "junk"}}}}, ""},
      {Json{{"networkProxy", {{"mode", "direct"}}}}, ""},
      {Json{{"networkProxy", {{"mode", "DIRECT"}}}}, "unknown networkProxy.mode 'DIRECT'"},
      {Json{{"networkProxy", {{"mode", "pac"}}}}, "unknown networkProxy.mode 'pac'"},
      {Json{{"networkProxy", {{"mode", "custom"}}}}, "proxy URL is required"},
      {Json{{"networkProxy", {{"mode", "custom"}, {"url", 7}}}}, "proxy URL is required"},
      {Json{{"networkProxy", {{"mode", "custom"}, {"url", "   "}}}}, "proxy URL is required"},
      {Json{{"networkProxy", {{"mode", "custom"}, {"url", "gopher://x"}}}},
       "proxy scheme must be http, https, or socks5"},
      {Json{{"networkProxy", {{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", 5}}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings.dump());
    auto r = validate_network_proxy(c.settings);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(ProxyFromSettings, ModesAndTheirCurlOptions) {
  const std::string cleaned_default = "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";
  struct Case {
    Json proxy;  // the networkProxy member; discarded: absent
    Options options;
  };
  const Case cases[] = {
      {Json(Json::value_t::discarded), {}},
      {Json("custom"), {}},
      {Json{{"mode", "system"}}, {}},
      {Json{{"mode", 3}, {"url", "http://p:1"}}, {}},
      {Json{{"mode", "CUSTOM"}, {"url", "http://p:1"}}, {}},
      {Json{{"mode", "abc"}}, {}},
      {Json{{"mode", "direct"}, {"url", "http://p:1"}}, {{"noproxy", "*"}}},
      {Json{{"mode", "custom"}, {"url", "   "}}, {{"noproxy", "*"}}},
      {Json{{"mode", "custom"}}, {{"noproxy", "*"}}},
      {Json{{"mode", "custom"}, {"url", " http://p:1 "}}, {{"proxy", "http://p:1"}, {"noproxy", cleaned_default}}},
      {Json{{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", " \t"}},
       {{"proxy", "http://p:1"}, {"noproxy", cleaned_default}}},
      {Json{{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", " a.example , ,<local>,b.example "}},
       {{"proxy", "http://p:1"}, {"noproxy", "a.example,b.example"}}},
      {Json{{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", "<local>"}}, {{"proxy", "http://p:1"}}},
      {Json{{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", "<LOCAL>"}},
       {{"proxy", "http://p:1"}, {"noproxy", "<LOCAL>"}}},
      // Not validated here: a bad URL still reaches curl.
      {Json{{"mode", "custom"}, {"url", "not a url"}, {"bypass", "<local>"}}, {{"proxy", "not a url"}}},
      // Credentials stay in the value, which travels in the config on curl's standard input.
      {Json{{"mode", "custom"}, {"url", "http://user:s3cret@proxy.local:3128"}, {"bypass", "a.example"}},
       {{"proxy", "http://user:s3cret@proxy.local:3128"}, {"noproxy", "a.example"}}},
  };
  for (const auto& c : cases) {
    Json settings = Json::object();
    if (!c.proxy.is_discarded()) settings["networkProxy"] = c.proxy;
    SCOPED_TRACE(settings.dump());
    EXPECT_EQ(curl_proxy_args_for(proxy_from_settings(&settings)), c.options);
  }
  EXPECT_EQ(proxy_from_settings(nullptr), ProxyMode::system());
  Json not_object = Json::array({1});
  EXPECT_EQ(proxy_from_settings(&not_object), ProxyMode::system());
}

TEST(CurlProxyArgs, FollowTheLastApply) {
  Json custom{{"networkProxy", {{"mode", "custom"}, {"url", "http://p:1"}, {"bypass", "<local>"}}}};
  apply_from_settings(&custom);
  EXPECT_EQ(current(), ProxyMode::custom("http://p:1", "<local>"));
  EXPECT_EQ(curl_proxy_args(), (Options{{"proxy", "http://p:1"}}));
  Json direct{{"networkProxy", {{"mode", "direct"}}}};
  apply_from_settings(&direct);
  EXPECT_EQ(curl_proxy_args(), (Options{{"noproxy", "*"}}));
  apply_from_settings(nullptr);
  EXPECT_EQ(current(), ProxyMode::system());
  EXPECT_TRUE(curl_proxy_args().empty());
}

// A loopback HTTP server that answers every request with its own name and keeps the request
// heads it saw.
class LoopbackHttp {
 public:
  explicit LoopbackHttp(std::string name) : name_(std::move(name)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        heads_.push_back(head);
      }
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(name_.size()) +
                          "\r\nConnection: close\r\n\r\n" + name_;
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::string name_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

struct CurlRun {
  int status = -1;
  std::string out;
};

// Runs curl with the proxy options in the config on its standard input, the way the host
// starts it, and a fresh environment but for `env`.
CurlRun run_curl(const Options& proxy, const std::string& url, const Env& env = {}) {
  std::vector<std::string> argv{"curl", "-q", "--silent", "--show-error", "--max-time", "10", "--config", "-"};
  Options options = proxy;
  options.push_back({"url", url});
  const auto config = curl::config_text(options);
  EXPECT_TRUE(config.has_value());
  std::vector<std::string> envs{"PATH=" + platform::env("PATH").value_or("/usr/bin:/bin")};
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : envs) ev.push_back(e.data());
  ev.push_back(nullptr);

  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  pid_t pid = 0;
  CurlRun run;
  int rc = posix_spawnp(&pid, "curl", &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(rc, 0) << "curl could not be started";
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return run;
  }
  EXPECT_EQ(::write(in[1], config->data(), config->size()), static_cast<ssize_t>(config->size()));
  ::close(in[1]);
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

TEST(CurlProxyArgs, RealCurlGoesThroughTheProxyOrAroundIt) {
  LoopbackHttp proxy("via-proxy");
  LoopbackHttp origin("direct");
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string origin_url = "http://127.0.0.1:" + std::to_string(origin.port()) + "/x";
  const std::string remote_url = "http://kivo-proxy-probe.invalid/y";

  // The default bypass list keeps loopback traffic off the proxy; "<local>" alone does not.
  EXPECT_EQ(run_curl(curl_proxy_args_for(ProxyMode::custom(proxy_url, std::string(kDefaultBypass))), origin_url).out,
            "direct");
  EXPECT_EQ(run_curl(curl_proxy_args_for(ProxyMode::custom(proxy_url, "<local>")), origin_url).out, "via-proxy");
  EXPECT_EQ(run_curl(curl_proxy_args_for(ProxyMode::custom(proxy_url, "<local>")), remote_url).out, "via-proxy");
  // Direct ignores a proxy the child's environment names.
  EXPECT_EQ(run_curl(curl_proxy_args_for(ProxyMode::direct()), origin_url, {{"http_proxy", proxy_url}}).out, "direct");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_THAT(heads[1], ::testing::StartsWith("GET " + remote_url + " HTTP/1.1\r\n"));
}

TEST(CurlProxyArgs, RealCurlSendsCredentialsFromItsConfig) {
  LoopbackHttp proxy("via-proxy");
  LoopbackHttp origin("direct");
  const std::string proxy_url = "http://kivo:s3cret@127.0.0.1:" + std::to_string(proxy.port());
  const auto options = curl_proxy_args_for(ProxyMode::custom(proxy_url, std::string(kDefaultBypass)));
  EXPECT_EQ(run_curl(options, "http://kivo-proxy-probe.invalid/z").out, "via-proxy");
  auto heads = proxy.heads();
  ASSERT_EQ(heads.size(), 1u);
  // "kivo:s3cret" in base64.
  EXPECT_THAT(heads[0], ::testing::HasSubstr("Proxy-Authorization: Basic a2l2bzpzM2NyZXQ=\r\n"));
  // The bypass list applies to that proxy as well.
  EXPECT_EQ(run_curl(options, "http://127.0.0.1:" + std::to_string(origin.port()) + "/").out, "direct");
  EXPECT_EQ(proxy.heads().size(), 1u);
}

}  // namespace
}  // namespace kivo::network_proxy
