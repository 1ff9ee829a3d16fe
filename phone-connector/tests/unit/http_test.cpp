// The HTTP client against a loopback server: no redirects, limits, timeouts, cancellation and
// the proxy the environment names.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_bot_api.hpp"
#include "scoped_env.hpp"
#include "support/http.hpp"

namespace kivo::phone::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::ServedRequest;
using testing::ServedResponse;

// Each call returns a new context on the real clock with no deadline of its own, so a request that
// uses it ends only by an answer, an error or the client's own timeout, unless the test cancels
// it.
ContextPtr background() { return Context::with_cancel(Context::background(real_clock())); }

using kivo::testing::ScopedEnv;

TEST(HttpClient, HandsBackARedirectUnfollowed) {
  // The handler runs while the test thread is blocked in send, so the counter is shared between
  // threads and has to be atomic.
  std::atomic<int> hits{0};
  HttpServer server([&](const ServedRequest& r) {
    ++hits;
    ServedResponse resp;
    resp.status = 302;
    resp.headers = {{"Location", "/elsewhere"}};
    return resp;
  });
  Client client(client_options(5s));
  Request req;
  req.url = server.base_url() + "/start";
  auto resp = client.send(*background(), req);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  // The server sent the name as "Location" and the lookup uses lower case, so this also checks
  // that header names match without regard to case.
  EXPECT_EQ(resp->header("location"), "/elsewhere");
  // Following the redirect would have run the handler a second time for /elsewhere, so a count of
  // 1 shows that the client stopped at the 302.
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClient, StopsReadingPastTheLimit) {
  HttpServer server([](const ServedRequest& r) {
    ServedResponse resp;
    if (r.path == "/unframed") {
      // The raw reply names no Content-Length, so the client can't tell the size in advance and
      // has to count the bytes as they arrive.
      resp.raw = "HTTP/1.1 200 OK\r\n\r\n" + std::string(100000, 'x');
    } else {
      resp.body = std::string(100000, 'x');
    }
    return resp;
  });
  Client client(client_options(5s));
  Request req;
  req.url = server.base_url() + "/";
  // The body is 100000 bytes, a hundred times this limit, on both paths. The two cases differ only
  // in when the client can know that.
  req.max_body = 1000;
  // A declared length above the limit stops the transfer at the head.
  auto resp = client.send(*background(), req);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->over_limit);
  EXPECT_TRUE(resp->body.empty());
  // Without one, the first bytes up to the limit are kept and the rest is not read.
  req.url = server.base_url() + "/unframed";
  resp = client.send(*background(), req);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->over_limit);
  EXPECT_EQ(resp->body.size(), 1000u);
  req.url = server.base_url() + "/";
  // The limit is inclusive: a body of 100000 bytes under a limit of 100000 is not over it. The
  // same request object is reused, so both the path and the limit have to be set again.
  req.max_body = 100000;
  resp = client.send(*background(), req);
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->over_limit);
}

TEST(HttpClient, TimeoutsAndCancellationAreToldApart) {
  HttpServer server([](const ServedRequest&) {
    // The answer takes longer than the 200ms timeouts and the 100ms cancel below, so it can't win
    // against any of them. It is also far shorter than the slow client's 10s, so that timeout
    // can't be what ends the later requests.
    std::this_thread::sleep_for(1500ms);
    return ServedResponse{};
  });
  Request req;
  req.url = server.base_url() + "/slow";

  // The context has no deadline here, so the client's own limit is the one that expires and the
  // error kind is Timeout, not DeadlineExceeded.
  Client quick(client_options(200ms));
  auto timed_out = quick.send(*background(), req);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().err.kind, ErrKind::Timeout);

  // A context deadline shorter than the client's timeout wins and is reported as such.
  Client slow(client_options(10s));
  auto ctx = Context::with_timeout(background(), 200ms);
  auto deadline = slow.send(*ctx, req);
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().err.kind, ErrKind::DeadlineExceeded);

  // Cancelling cuts the request off at once.
  auto cancel_ctx = background();
  // send blocks the test thread, so the cancel has to come from a second one. The 100ms pause
  // gives the request time to be under way before it is cut off.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel_ctx->cancel();
  });
  auto cancelled = slow.send(*cancel_ctx, req);
  // The join comes before the assertion because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process. The thread also uses
  // cancel_ctx by reference.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().err.kind, ErrKind::Canceled);  // not the answer that came later
}

TEST(HttpClient, RefusesOtherSchemesAndBadUrls) {
  Client client(client_options(5s));
  Request req;
  // The URL is well formed but its scheme is not served, which is reported at the Transport stage.
  // The unclosed bracket further down can't be parsed as a host and already fails at NewRequest,
  // so the stage tells the two apart.
  req.url = "file:///etc/passwd";
  auto r = client.send(*background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::Transport);
  EXPECT_NE(r.error().err.text.find("unsupported protocol scheme"), std::string::npos);
  req.url = "http://[bad";
  r = client.send(*background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().stage, Stage::NewRequest);
}

// A length beyond 64 bits is above every limit and comes back as such before the body is
// read; one that is no plain number, or two that differ, fail the request. The server holds
// every connection open, so none of them may wait for its end.
TEST(HttpClient, DeclaredLengthsAreJudgedAtTheHead) {
  // The handler holds this string by reference, and the loop sets it before each send, so one
  // server can answer every case with a different head.
  std::string length;
  HttpServer server([&](const ServedRequest&) {
    ServedResponse r;
    // Each length entry brings its own line ends, so the "\r\n" after it closes the head. The 1
    // MiB that follows is more than max_body whatever length was declared, so a client that went
    // by the received bytes would give other results.
    r.raw = "HTTP/1.1 200 OK\r\nX-Encrypted-Param: p\r\n" + length + "\r\n" + std::string(1 << 20, 'x');
    return r;
  });
  // The timeout is longer than the 60s bound at the end, so a request that waited for the
  // connection to close would break that bound.
  Client client(client_options(120s));
  Request req;
  req.url = server.base_url() + "/";
  req.max_body = 5000;
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds, and 5001 is one
  // above max_body. Two differing lengths are refused in either order, so neither the first nor
  // the last one wins. A list such as "10, 10" is refused even though its values agree, and so are
  // a sign and trailing letters.
  struct Case {
    std::string length;
    bool over_limit;  // else refused
  } cases[] = {
      {"Content-Length: 18446744073709551616\r\n", true},
      {"Content-Length: 99999999999999999999999\r\n", true},
      {"Content-Length: 5001\r\n", true},
      {"Content-Length: 10\r\nContent-Length: 5000\r\n", false},
      {"Content-Length: 5000\r\nContent-Length: 10\r\n", false},
      {"Content-Length: 10, 10\r\n", false},
      {"Content-Length: +10\r\n", false},
      {"Content-Length: 10abc\r\n", false},
  };
  const auto started = std::chrono::steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    length = c.length;
    auto resp = client.send(*background(), req);
    if (c.over_limit) {
      ASSERT_TRUE(resp) << resp.error().err.text;
      EXPECT_EQ(resp->status, 200);
      EXPECT_TRUE(resp->over_limit);
      EXPECT_TRUE(resp->body.empty());
      EXPECT_EQ(resp->header("x-encrypted-param"), "p");  // the whole head was read
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().stage, Stage::Transport);
      EXPECT_NE(resp.error().err.text.find("malformed Content-Length"), std::string::npos) << resp.error().err.text;
    }
  }
  // The bound covers all the cases together, so even a single one that hangs on the open
  // connection is noticed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST(HttpClient, ControlCharactersInHeaderValuesOrTheUrlAreNeverSent) {
  std::atomic<int> hits{0};
  HttpServer server([&](const ServedRequest&) {
    ++hits;
    return ServedResponse{};
  });
  Client client(client_options(5s));
  // The value with the NUL byte is built with an explicit length of 3, because a plain C string
  // would end at "a". A lone LF, a tab and DEL are refused just like CR LF.
  for (const std::string& value : std::vector<std::string>{"tok\r\nX-Injected: 1", "tok\nX-Injected: 1", std::string("a\0b", 3), "a\tb", "a\x7f"}) {
    Request req;
    req.url = server.base_url() + "/";
    req.headers = {{"Authorization", "Bearer " + value}};
    auto r = client.send(*background(), req);
    ASSERT_FALSE(r);
    // NewRequest means the request was refused while it was being built, before the server could
    // see any of it.
    EXPECT_EQ(r.error().stage, Stage::NewRequest);
    EXPECT_NE(r.error().err.text.find("invalid header field value for \"Authorization\""), std::string::npos) << r.error().err.text;
  }
  // The second tail holds no control character, only a space. In a request line a space ends the
  // target, so the rest would be read as the protocol version.
  for (const std::string tail : {"/x\r\nX-Injected: 1", "/x HTTP/1.0", "/x\n", "/\x01"}) {
    Request req;
    req.url = server.base_url() + tail;
    auto r = client.send(*background(), req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, Stage::NewRequest);
  }
  // None of the refused requests reached the server. The plain request after it raises the count
  // to 1, which shows that the counter works and that the same client is still usable.
  EXPECT_EQ(hits.load(), 0);
  Request fine;
  fine.url = server.base_url() + "/";
  fine.headers = {{"Authorization", "Bearer tok"}};
  EXPECT_TRUE(client.send(*background(), fine));
  EXPECT_EQ(hits.load(), 1);
}

TEST(HttpClient, ConnectionsAreReusedOnlyWhenAsked) {
  HttpServer server([](const ServedRequest& r) {
    ServedResponse resp;
    // The body is the number of the connection the request came in on, so equal bodies mean one
    // shared connection.
    resp.body = std::to_string(r.connection);
    return resp;
  });
  Request req;
  req.url = server.base_url() + "/";
  Client pooled(client_options(5s));
  // The declarators are initialised from left to right, so the first request is finished before
  // the second one looks for a connection to reuse.
  auto a = pooled.send(*background(), req), b = pooled.send(*background(), req);
  EXPECT_EQ(a->body, b->body);
  // The last argument turns reuse off. The proxy mode is spelled out only because it comes before
  // it.
  Client fresh(client_options(5s, ProxyMode::Environment, false));
  auto c = fresh.send(*background(), req), d = fresh.send(*background(), req);
  EXPECT_NE(c->body, d->body);
}

TEST(ProxyEnvironment, PicksTheSchemesVariableAndHonoursExemptions) {
  // Both spellings of the https variable are set, to see which one wins. REQUEST_METHOD is
  // controlled as well, because in a CGI process HTTP_PROXY can stem from a request's Proxy
  // header.
  ScopedEnv a("HTTPS_PROXY", "proxy.example:3128"), b("https_proxy", "http://lower.example:1"),
      c("HTTP_PROXY", nullptr), d("http_proxy", "http://plain.example:8080"),
      e("NO_PROXY", "skip.example, .sub.example,10.0.0.0/8,api.example:8443"), f("no_proxy", nullptr),
      g("REQUEST_METHOD", nullptr);
  EXPECT_EQ(proxy_from_environment("https://api.weixin.example/x"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_from_environment("http://api.weixin.example/x"), "http://plain.example:8080");
  // An entry without a leading dot exempts the host and its subdomains. With a leading dot, as in
  // .sub.example, only the subdomains are exempt and sub.example itself still uses the proxy.
  EXPECT_EQ(proxy_from_environment("https://skip.example/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://a.skip.example/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://sub.example/"), "http://proxy.example:3128");
  EXPECT_EQ(proxy_from_environment("https://x.sub.example/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://10.1.2.3/"), std::nullopt);
  // An entry with a port exempts that port alone: 8443 goes direct, while the same host on the
  // default https port uses the proxy.
  EXPECT_EQ(proxy_from_environment("https://api.example:8443/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://api.example/"), "http://proxy.example:3128");
  // Loopback names and addresses are exempt although NO_PROXY doesn't list them.
  EXPECT_EQ(proxy_from_environment("https://localhost:9/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://127.0.0.1:9/"), std::nullopt);
  EXPECT_EQ(proxy_from_environment("https://[::1]:9/"), std::nullopt);
}

TEST(ProxyEnvironment, LowerCaseNamesWorkAndStarExemptsAll) {
  ScopedEnv a("HTTPS_PROXY", nullptr), b("https_proxy", "http://lower.example:1"), c("NO_PROXY", nullptr),
      d("no_proxy", nullptr);
  EXPECT_EQ(proxy_from_environment("https://api.example/"), "http://lower.example:1");
  ScopedEnv star("no_proxy", "*");
  EXPECT_EQ(proxy_from_environment("https://api.example/"), std::nullopt);
}

TEST(ProxyEnvironment, RequestsGoThroughTheNamedProxy) {
  // The fake answers proxied requests itself, which shows the absolute target it was sent.
  HttpServer proxy([](const ServedRequest& r) {
    ServedResponse resp;
    resp.body = r.target;
    return resp;
  });
  // The named string keeps the pointer from c_str() valid for as long as the scoped variable may
  // use it.
  const std::string proxy_url = proxy.base_url();
  // Both exemption variables are controlled, so that a value inherited from the machine running
  // the test can't send the request around the proxy.
  ScopedEnv a("HTTP_PROXY", proxy_url.c_str()), b("NO_PROXY", nullptr), c("no_proxy", nullptr),
      d("REQUEST_METHOD", nullptr);
  Request req;
  // The .invalid domain is reserved and never resolves, so an answer can only have come through
  // the proxy.
  req.url = "http://api.example.invalid/ilink/bot/x";
  Client via_env(client_options(5s));
  auto r = via_env.send(*background(), req);
  ASSERT_TRUE(r) << r.error().err.text;
  EXPECT_EQ(r->body, "http://api.example.invalid/ilink/bot/x");
  // The direct client ignores the environment and cannot resolve the name.
  Client direct(client_options(5s, ProxyMode::Direct));
  EXPECT_FALSE(direct.send(*background(), req));
}

}  // namespace
}  // namespace kivo::phone::http
