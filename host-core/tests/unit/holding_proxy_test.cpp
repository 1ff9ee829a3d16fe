// The test proxy that holds requests back to make races certain: what it forwards, that a hold
// lets go only when its last request arrived, its timeout, its stop while it holds, and what
// Apache does with two conditional writes it releases together.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "apache_dav_suite.hpp"
#include "fake_webdav.hpp"
#include "holding_proxy.hpp"
#include "test_files.hpp"
#include "sync/webdav.hpp"

namespace kivo::testing {
namespace {

using namespace std::chrono_literals;

sync::WebDavTransport transport_to(const std::string& endpoint, std::string directory = "") {
  sync::WebDavConfig c;
  c.endpoint = endpoint;
  c.directory = std::move(directory);
  c.allow_http = true;
  return sync::WebDavTransport::create(c);
}

// A chunked answer with an extension and a trailer, written by hand.
FakeResponse chunked(std::string first, std::string second) {
  FakeResponse r;
  r.raw = [=](int fd) {
    FakeHttpServer::write_all(fd, fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"c1\"\r\n\r\n"
                                              "{:x};note=1\r\n{}\r\n{:X}\r\n{}\r\n0\r\nX-Trailer: t\r\n\r\n",
                                              first.size(), first, second.size(), second));
  };
  return r;
}

TEST(HoldingProxy, ForwardsRequestsAndAnswersOnKeptConnections) {
  FakeDavOptions options;
  options.intercept = [](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.target == "/dav/d/chunked") return chunked("hello, ", std::string(70000, 'c'));
    return std::nullopt;
  };
  FakeWebDav dav(options);
  HoldingProxy proxy(dav.server().port());
  const auto t = transport_to(proxy.base_url() + "/dav/", "d");

  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  t.ensure_collection("sub");
  EXPECT_TRUE(t.put_if_none("sub/big", big));
  EXPECT_FALSE(t.put_if_none("sub/big", "again"));
  const auto read = t.get("sub/big");
  ASSERT_TRUE(read && read->etag);
  EXPECT_EQ(read->bytes, big);
  EXPECT_TRUE(t.put_if_match("sub/big", "small", *read->etag));
  EXPECT_EQ(t.list_children("sub"), (std::vector<std::string>{"big"}));
  t.remove("sub/big");
  EXPECT_FALSE(t.get("sub/big"));
  EXPECT_EQ(dav.object("/dav/d/sub/big"), std::nullopt);
  EXPECT_EQ(proxy.connections(), 1u) << "one kept connection carried every request";

  const std::vector<std::pair<std::string, int>> expected = {
      {"MKCOL /dav/d/", 201},      {"MKCOL /dav/d/sub/", 201}, {"PUT /dav/d/sub/big", 201},
      {"PUT /dav/d/sub/big", 412}, {"GET /dav/d/sub/big", 200}, {"PUT /dav/d/sub/big", 204},
      {"PROPFIND /dav/d/sub", 207}, {"DELETE /dav/d/sub/big", 204}, {"GET /dav/d/sub/big", 404},
  };
  std::vector<std::pair<std::string, int>> seen;
  for (const auto& r : proxy.requests()) {
    EXPECT_FALSE(r.held);
    seen.emplace_back(r.method + " " + r.path, r.status);
  }
  EXPECT_EQ(seen, expected);
  ASSERT_EQ(dav.server().requests().size(), expected.size());
  EXPECT_EQ(dav.server().requests()[2].body, big) << "bodies go through byte for byte";

  // A chunked answer; the fake closes the connection after it, so the next request opens another.
  proxy.clear();
  const auto c = t.get("chunked");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->bytes, "hello, " + std::string(70000, 'c'));
  EXPECT_EQ(c->etag, "\"c1\"");
  EXPECT_TRUE(t.put_if_none("after", "x"));
  EXPECT_EQ(dav.object("/dav/d/after"), "x");
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(proxy.requests()[0].status, 200);
}

TEST(HoldingProxy, AHoldLetsGoOnlyWhenItsLastRequestArrived) {
  FakeDavOptions options;
  std::mutex mu;
  std::vector<size_t> arrived_when_forwarded;  // the rule's count as each held PUT reached the server
  std::shared_ptr<HoldRule> rule;
  options.intercept = [&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "PUT" && r.target == "/dav/race") {
      std::lock_guard lock(mu);
      arrived_when_forwarded.push_back(rule->arrived());
    }
    return std::nullopt;
  };
  FakeWebDav dav(options);
  HoldingProxy proxy(dav.server().port());
  rule = proxy.hold("PUT", "/race$", 2);
  const auto never = proxy.hold("DELETE", ".", 1);
  const auto first_host = transport_to(proxy.base_url() + "/dav/");
  const auto second_host = transport_to(proxy.base_url() + "/dav/");

  std::atomic<bool> first_done{false};
  std::thread first([&] {
    first_host.put_unconditional("race", "first");
    first_done = true;
  });
  ASSERT_TRUE(rule->wait_arrived(1, 10s));
  EXPECT_FALSE(rule->released());
  // Requests the rule does not match pass while it holds.
  EXPECT_EQ(second_host.get("race"), std::nullopt);
  EXPECT_FALSE(first_done);
  EXPECT_TRUE(dav.server().requests().size() == 1 && dav.server().requests()[0].method == "GET");

  second_host.put_unconditional("race", "second");
  first.join();
  EXPECT_TRUE(rule->released());
  EXPECT_FALSE(rule->timed_out());
  EXPECT_EQ(rule->arrived(), 2u);
  EXPECT_EQ(arrived_when_forwarded, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(never->arrived(), 0u);
  EXPECT_FALSE(never->released());

  const auto log = proxy.requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_TRUE(log[0].held);
  EXPECT_FALSE(log[1].held);
  EXPECT_EQ(log[1].status, 404);
  EXPECT_TRUE(log[2].held);
  EXPECT_EQ(log[0].status + log[2].status, 201 + 204) << "one created it, the other replaced it";
  EXPECT_EQ(proxy.connections(), 2u);

  // Fired once: the next matching request passes.
  first_host.put_unconditional("race", "third");
  EXPECT_FALSE(proxy.requests().back().held);
  EXPECT_EQ(dav.object("/dav/race"), "third");
}

TEST(HoldingProxy, AHoldThatTimesOutLetsGoAndSaysSo) {
  FakeWebDav dav;
  HoldingProxy proxy(dav.server().port());
  const auto rule = proxy.hold("PUT", "/lonely$", 2, {.body_delay_ms = 50, .timeout_ms = 200});
  const auto t = transport_to(proxy.base_url() + "/dav/");
  t.put_unconditional("lonely", "body");
  EXPECT_TRUE(rule->released());
  EXPECT_TRUE(rule->timed_out());
  EXPECT_EQ(rule->arrived(), 1u);
  EXPECT_EQ(dav.object("/dav/lonely"), "body");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].held);
  EXPECT_EQ(proxy.requests()[0].status, 201);
}

TEST(HoldingProxy, StopsWhileRequestsAreHeldAndConnectionsOpen) {
  FakeWebDav dav;
  std::thread client;
  std::shared_ptr<HoldRule> rule;
  {
    HoldingProxy proxy(dav.server().port());
    rule = proxy.hold("PUT", "/stuck$", 2);
    const auto t = transport_to(proxy.base_url() + "/dav/");
    EXPECT_FALSE(t.get("idle"));  // leaves a kept connection open
    client = std::thread([&, t] { EXPECT_ANY_THROW(t.put_unconditional("stuck", "x")); });
    ASSERT_TRUE(rule->wait_arrived(1, 10s));
  }
  client.join();
  EXPECT_FALSE(rule->timed_out());
  EXPECT_EQ(dav.object("/dav/stuck"), std::nullopt);
}

// ---- Against Apache ---------------------------------------------------------------------

class HoldingProxyApache : public ApacheDavSuite {};

TEST_F(HoldingProxyApache, RelaysApacheAnswers) {
  HoldingProxy proxy(apache()->port());
  const auto t = transport_to(proxy.base_url() + "/", "relay");
  t.ensure_collection("x");
  EXPECT_TRUE(t.put_if_none("x/a", "one"));
  EXPECT_TRUE(t.put_if_none("x/b", std::string(300000, 'b')));
  EXPECT_EQ(t.list_children("x").size(), 2u);
  // A long listing comes in chunks.
  for (int i = 0; i < 100; ++i) spit(apache()->root() / "relay" / "x" / fmt::format("many-{}", i), "m");
  EXPECT_EQ(t.list_children("x").size(), 102u);
  EXPECT_EQ(t.get("x/b")->bytes, std::string(300000, 'b'));
  EXPECT_TRUE(t.probe().conditional_writes);
  for (const auto& r : proxy.requests()) EXPECT_NE(r.status, 0) << r.method << " " << r.path;
}

// mod_dav_fs checks If-Match when a PUT's head has arrived and writes the body to a temporary
// file that it renames at the end. Two PUTs under the same ETag whose heads both arrive before
// either body therefore both pass and both answer 2xx; the later rename wins. The product must
// survive a server that lets both writers believe they won. (Without the body delay the two
// still both win most of the time, but not always.)
TEST_F(HoldingProxyApache, TwoWritesUnderOneEtagBothWinWhenTheirHeadsArriveFirst) {
  HoldingProxy proxy(apache()->port());
  const auto first_host = transport_to(proxy.base_url() + "/", "both-win");
  const auto second_host = transport_to(proxy.base_url() + "/", "both-win");
  first_host.ensure_collection("x");
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const std::string name = fmt::format("x/head{}", i);
    first_host.put_unconditional(name, "base");
    const auto etag = first_host.get(name)->etag;
    ASSERT_TRUE(etag);
    const auto rule = proxy.hold("PUT", fmt::format("/head{}$", i), 2, {.body_delay_ms = 300});
    proxy.clear();
    bool first_won = false;
    bool second_won = false;
    std::thread first([&] { first_won = first_host.put_if_match(name, "from the first", *etag); });
    second_won = second_host.put_if_match(name, "from the second", *etag);
    first.join();
    EXPECT_FALSE(rule->timed_out());
    EXPECT_TRUE(first_won);
    EXPECT_TRUE(second_won);
    const auto log = proxy.requests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 204);
    EXPECT_EQ(log[1].status, 204);
    const std::string final_bytes = first_host.get(name)->bytes;
    EXPECT_TRUE(final_bytes == "from the first" || final_bytes == "from the second") << final_bytes;
  }
}

}  // namespace
}  // namespace kivo::testing
