// configSync.test through the binary against a WebDAV server whose listing answer declares a
// length beyond 64 bits or two lengths, and then holds the connection open: the capability
// test is refused at once and never reports a cut listing as proof of listing support.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "fake_webdav.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(ConfigSyncPeerLengths, ACutOrUnframedListingNeverPassesTheTest) {
  TempDir dir;
  std::string length;
  FakeDavOptions options;
  options.intercept = [&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method != "PROPFIND") return std::nullopt;
    FakeResponse resp;
    resp.raw = [length](int fd) {
      FakeHttpServer::write_all(fd, "HTTP/1.1 207 Multi-Status\r\n" + length + "\r\n<D:multistatus xmlns:D=\"DAV:\"><D:response>");
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    };
    return resp;
  };
  FakeWebDav dav(options);
  auto host = start_device_host(dir.path(), "a");
  struct Case {
    std::string length;
    int code;
    std::string message;
  } cases[] = {
      {"Content-Length: 18446744073709551616\r\n", 1002, "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large"},
      {"Content-Length: 10\r\nContent-Length: 5000\r\n", 1000,
       "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    length = c.length;
    const auto started = Clock::now();
    const Json e = host->call_error("configSync.test", Json{{"endpoint", dav.base_url() + "/dav"}});
    EXPECT_EQ(e["code"], c.code);
    EXPECT_EQ(e["message"], c.message);
    // Well within the 60-second request timeout that reading until the end would run into.
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(30));
  }
  EXPECT_EQ(host->finish(), 0) << host->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
