// The WebDAV client: endpoint rules, requests and answers against a scriptable fake server,
// and the same operations and the capability probe against a real Apache with mod_dav_fs.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "error_text.hpp"

#include <algorithm>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "apache_dav_suite.hpp"
#include "fake_webdav.hpp"
#include "loopback.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "support/base64.hpp"
#include "sync/webdav.hpp"

namespace kivo::sync {
namespace {

using testing::FakeDavOptions;
using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeWebDav;

using testing::error_of;

// Turns an edit of the default options into an expression, so a table row can name just the
// setting that differs.
FakeDavOptions dav_options(const std::function<void(FakeDavOptions&)>& edit) {
  FakeDavOptions o;
  edit(o);
  return o;
}

// Plain HTTP is allowed here because the test servers listen on loopback without TLS. Leaving out
// the last argument means that no status besides 404 stands for a missing object.
WebDavTransport local_transport(const std::string& endpoint, std::string directory = "",
                                std::optional<uint16_t> missing = std::nullopt) {
  WebDavConfig c;
  c.endpoint = endpoint;
  c.directory = std::move(directory);
  c.allow_http = true;
  c.missing_object_status = missing;
  return WebDavTransport::create(c);
}

// ---- Rules that need no server ---------------------------------------------------------

TEST(SyncWebDav, EndpointRules) {
  struct Case {
    std::string endpoint;
    bool allow_http;
    std::string error;  // "" when accepted
  };
  const std::string https_only = "CONFIG_SYNC_INVALID: WebDAV endpoint must use HTTPS";
  const std::string relaxed = "CONFIG_SYNC_INVALID: HTTP requires the relaxed network policy";
  const std::string lan = "CONFIG_SYNC_INVALID: HTTP is limited to localhost, .local, or private LAN addresses";
  const std::string userinfo = "CONFIG_SYNC_INVALID: endpoint must not contain userinfo";
  const std::vector<Case> cases = {
      {"https://dav.example.com/remote.php/dav", false, ""},
      {"http://localhost/dav", false, relaxed},
      {"http://localhost:8080/dav", true, ""},
      {"http://LOCALHOST./dav", true, ""},
      {"http://localhost.localdomain/", true, ""},
      {"http://nas.local/", true, ""},
      {"http://192.168.1.20/", true, ""},
      {"http://10.1.2.3/", true, ""},
      {"http://127.0.0.1:9/", true, ""},
      {"http://172.31.0.1/", true, ""},
      {"http://169.254.1.1/", true, ""},
      {"http://[fe80::1]/", true, ""},
      {"http://[fd12::1]/", true, ""},
      {"http://[::1]:81/", true, ""},
      {"http://172.32.0.1/", true, lan},
      {"http://203.0.113.5/", true, lan},
      {"http://0.0.0.0/", true, lan},
      {"http://[::]/", true, lan},
      {"http://example.com/", true, lan},
      {"http://local/", true, lan},
      {"ftp://user:pw@host/", true, https_only},
      {"ws://host/", true, https_only},
      {"https://user@host/", false, userinfo},
      {"https://:pw@host/", false, userinfo},
      {"dav.example.com", false, "parse WebDAV endpoint"},
  };
  for (const auto& c : cases) {
    WebDavConfig config;
    config.endpoint = c.endpoint;
    config.allow_http = c.allow_http;
    // error_of gives "(no error)" when the call does not throw, so the empty text in the table is
    // translated to that.
    EXPECT_EQ(error_of([&] { WebDavTransport::create(config); }), c.error.empty() ? "(no error)" : c.error) << c.endpoint;
  }

  WebDavConfig config;
  // Creation tidies the endpoint: outer spaces, query and fragment go, and the run of slashes at
  // the end becomes one. Object paths can then be appended without a doubled slash.
  config.endpoint = "  https://h/dav//?q=1#frag  ";
  // Outer spaces and slashes are trimmed while the space inside a segment is kept. It is stored
  // unencoded and becomes %20 only when a URL is built.
  config.directory = " /Backups/My Files/ ";
  config.username = "  me ";
  config.password = " secret ";
  const auto t = WebDavTransport::create(config);
  EXPECT_EQ(t.endpoint().serialize(), "https://h/dav/");
  EXPECT_EQ(t.directory(), "Backups/My Files");
  EXPECT_EQ(t.username(), "me");
  EXPECT_EQ(t.url("vault/x/head").serialize(), "https://h/dav/Backups/My%20Files/vault/x/head");
  // An endpoint without a path gets "/", and an empty directory adds no segment, so "a/b" lands
  // directly under the host.
  config.endpoint = "https://h";
  config.directory = "";
  EXPECT_EQ(WebDavTransport::create(config).endpoint().path, "/");
  EXPECT_EQ(WebDavTransport::create(config).url("a/b").serialize(), "https://h/a/b");
  // 503 is dropped and 0 reports that no status is set, while 502 is kept. Were 503 kept, a server
  // that is briefly unavailable would look like one where the object does not exist.
  config.missing_object_status = 503;
  EXPECT_EQ(WebDavTransport::create(config).missing_object_status(), 0);
  config.missing_object_status = 502;
  EXPECT_EQ(WebDavTransport::create(config).missing_object_status(), 502);
  EXPECT_EQ(WebDavTransport::create(config).with_missing_object_status(std::nullopt).missing_object_status(), 0);
}

TEST(SyncWebDav, DirectoriesAndRemotePaths) {
  const std::string unsafe_dir = "CONFIG_SYNC_INVALID: remote directory contains an unsafe path segment";
  const std::string unsupported = "CONFIG_SYNC_INVALID: remote directory contains an unsupported character";
  // Outer slashes are trimmed before the segments are checked, so "///" is simply the empty
  // directory while "a//b" has an empty segment inside. A segment may have 128 characters; the
  // 129th is reported with the unsupported character text. Percent signs are refused because
  // directories are given unencoded.
  const std::vector<std::pair<std::string, std::string>> dirs = {
      {"a//b", unsafe_dir}, {"a/./b", unsafe_dir}, {"a/../b", unsafe_dir}, {"a\\b", unsafe_dir},
      {"caf\xC3\xA9", unsupported}, {std::string(129, 'x'), unsupported}, {std::string(128, 'x'), ""},
      {"a%20b", unsupported}, {"ok.dir-1_x/two", ""}, {"///", ""},
  };
  for (const auto& [dir, error] : dirs) {
    WebDavConfig c;
    c.endpoint = "https://h/";
    c.directory = dir;
    EXPECT_EQ(error_of([&] { WebDavTransport::create(c); }), error.empty() ? "(no error)" : error) << dir;
  }
  // Nothing needs to listen on this port, since building a URL sends no request.
  const auto t = local_transport("http://127.0.0.1:1/dav", "d");
  const std::string unsafe = "CONFIG_SYNC_INVALID: unsafe remote object path";
  // Two dots in a row are refused even inside a name such as "a..b". The "a\x01" literal is kept
  // apart from "b" because a hex escape takes as many hex digits as follow, and would otherwise
  // read as the single character 0x1b.
  for (const std::string& bad : std::vector<std::string>{"", "/vault", "vault/a..b", "a/../b", "a?b", "a#b", "a%2Fb",
                                                         "a\\b", "a/./b", ".", "a/.", std::string("a\x01") + "b",
                                                         std::string("a\x7f")}) {
    EXPECT_EQ(error_of([&] { t.url(bad); }), unsafe) << bad;
  }
  // A segment may begin with a dot as long as it is not just a dot; the probe's own collection
  // depends on that.
  EXPECT_EQ(t.url(".probe/x").serialize(), "http://127.0.0.1:1/dav/d/.probe/x");
}

TEST(SyncWebDav, StatusErrorsAndOfflineTest) {
  // 507 is a 5xx status but reports a quota problem, so it has to be told apart before the general
  // server class applies. 412 falls into the general remote class here, while the conditional
  // writes answer false for it instead of raising this error.
  const std::vector<std::pair<int, std::string>> statuses = {
      {401, "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized"},
      {403, "CONFIG_SYNC_PERMISSION: WebDAV GET returned 403 Forbidden"},
      {404, "CONFIG_SYNC_NOT_FOUND: WebDAV GET returned 404 Not Found"},
      {409, "CONFIG_SYNC_CONFLICT: WebDAV GET returned 409 Conflict"},
      {423, "CONFIG_SYNC_CONFLICT: WebDAV GET returned 423 Locked"},
      {413, "CONFIG_SYNC_QUOTA: WebDAV GET returned 413 Payload Too Large"},
      {507, "CONFIG_SYNC_QUOTA: WebDAV GET returned 507 Insufficient Storage"},
      {429, "CONFIG_SYNC_RATE_LIMIT: WebDAV GET returned 429 Too Many Requests"},
      {500, "CONFIG_SYNC_SERVER: WebDAV GET returned 500 Internal Server Error"},
      {599, "CONFIG_SYNC_SERVER: WebDAV GET returned 599 <unknown status code>"},
      {412, "CONFIG_SYNC_REMOTE: WebDAV GET returned 412 Precondition Failed"},
      {418, "CONFIG_SYNC_REMOTE: WebDAV GET returned 418 I'm a teapot"},
  };
  for (const auto& [status, text] : statuses) EXPECT_EQ(status_error("GET", status).message(), text);

  // Server trouble, rate limits and transport failures count as offline, while a refused login
  // does not, since waiting will not cure it.
  EXPECT_TRUE(remote_error_is_offline(status_error("GET", 503)));
  EXPECT_TRUE(remote_error_is_offline(status_error("GET", 429)));
  EXPECT_FALSE(remote_error_is_offline(status_error("GET", 401)));
  EXPECT_TRUE(remote_error_is_offline(request_error(TransportFailure(true, ""))));
  EXPECT_TRUE(remote_error_is_offline(request_error(TransportFailure(false, ""))));
  // The decision goes by the message text, so an error without any CONFIG_SYNC code can count as
  // offline too.
  EXPECT_TRUE(remote_error_is_offline(Error("could not Connect to it")));
  EXPECT_TRUE(remote_error_is_offline(Error("DNS lookup")));
  // Only the outermost message counts.
  EXPECT_FALSE(remote_error_is_offline(Error("CONFIG_SYNC_AUTH: no", {"timed out"})));
}

TEST(SyncWebDav, StrongEtagsAndEntities) {
  auto etag = [](std::vector<std::string> values) {
    // An unrelated header comes first, so the lookup has to find the ETag by name and not by
    // position.
    std::vector<HttpHeader> headers{{"content-type", "x"}};
    for (auto& v : values) headers.push_back({"etag", std::move(v)});
    return strong_etag(headers);
  };
  EXPECT_EQ(etag({"\"abc\""}), "\"abc\"");
  EXPECT_EQ(etag({"  \"abc\"\t"}), "\"abc\"");
  EXPECT_EQ(etag({"W/\"abc\""}), std::nullopt);
  EXPECT_EQ(etag({"w/\"abc\""}), "w/\"abc\"");  // only an upper-case W/ marks a weak tag
  EXPECT_EQ(etag({"\"caf\xC3\xA9\""}), std::nullopt);
  EXPECT_EQ(etag({"   "}), std::nullopt);
  EXPECT_EQ(etag({"x"}), "x");
  EXPECT_EQ(etag({"W/\"a\"", "\"b\""}), std::nullopt);  // the first ETag header decides
  EXPECT_EQ(etag({}), std::nullopt);

  // Entities are replaced in one pass: "&amp;lt;" becomes "&lt;" and is not turned into "<"
  // afterwards. Numeric references such as "&#38;" stay as they are.
  EXPECT_EQ(xml_unescape("&lt;a&gt; &quot;&apos; &amp;lt; &#38; &amp;amp;"), "<a> \"' &lt; &#38; &amp;");
}

TEST(SyncWebDav, ListingHrefs) {
  // An href counts as a child when its scheme, host and port match, if given, and its path is one
  // segment below this one. Paths are compared as spelled, so "he%61ds" is skipped although it
  // decodes to "heads". Query and fragment are ignored, and repeated children are kept as
  // duplicates.
  const url::Url collection = *url::parse("http://h:8080/dav/d/vault/x/heads");
  // The scan picks href elements out of the text and does not need a whole document; several
  // bodies below have no root element.
  auto names = [&](const std::string& body) { return listing_names(body, collection); };
  const std::string wrap = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">";
  auto resp = [](const std::string& href) { return "<D:response><D:href>" + href + "</D:href></D:response>"; };
  // The collection lists itself too, with or without its final slash, and both spellings are left
  // out. The slash after a child collection's name is removed, so "b/" comes back as "b".
  EXPECT_EQ(names(wrap + resp("/dav/d/vault/x/heads/") + resp("/dav/d/vault/x/heads/a") +
                  resp("/dav/d/vault/x/heads/b/") + resp("/dav/d/vault/x/heads") + "</D:multistatus>"),
            (std::vector<std::string>{"a", "b"}));
  // The same child named in several spellings, and hrefs that must be skipped.
  EXPECT_EQ(names(resp("http://h:8080/dav/d/vault/x/heads/a") + resp("/dav/d/vault/x/heads/a?x=1") +
                  resp("/dav/d/vault/x/heads/a#f") + resp("http://h:8081/dav/d/vault/x/heads/c") +
                  resp("http://other:8080/dav/d/vault/x/heads/c") + resp("https://h:8080/dav/d/vault/x/heads/c") +
                  resp("/dav/d/vault/x/heads/a/b") + resp("c") + resp("/dav/d/vault/x/Heads/c") +
                  resp("/dav/d/vault/x/he%61ds/c") + resp("/dav/d/vault/x/headsc")),
            (std::vector<std::string>{"a", "a", "a"}));
  // Element spellings, attributes, line breaks and entities.
  EXPECT_EQ(names("<d:HREF>/dav/d/vault/x/heads/one</d:HREF><href>/dav/d/vault/x/heads/two</href>"
                  "<lp1:href xmlns:lp1=\"DAV:\">\n  /dav/d/vault/x/heads/three\r\n</lp1:href >"
                  "<a:href>/dav/d/vault/x/heads/four</b:href \t>"
                  "<D:href>/dav/d/vault/x/heads/f&amp;ive</D:href>"
                  "<D:href>/dav/d/vault/x/heads/my file</D:href><D:hrefx>/dav/d/vault/x/heads/six</D:href>"
                  "<D:ahref>/dav/d/vault/x/heads/no</D:ahref>"),
            (std::vector<std::string>{"one", "two", "three", "four", "f&ive", "my%20file", "six"}));
  EXPECT_TRUE(names("").empty());
  // An element that is never closed yields no name, so a body cut off in the middle cannot produce
  // a shortened one.
  EXPECT_TRUE(names("<D:href>/dav/d/vault/x/heads/unclosed").empty());

  std::string many;
  // 4096 entries are accepted, and the next one raises an error instead of being dropped. A caller
  // therefore cannot take a shortened list for the complete one.
  for (int i = 0; i < 4096; ++i) many += resp("/dav/d/vault/x/heads/n" + std::to_string(i));
  EXPECT_EQ(names(many).size(), 4096u);
  EXPECT_EQ(error_of([&] { names(many + resp("/dav/d/vault/x/heads/last")); }),
            "CONFIG_SYNC_LIMIT_EXCEEDED: WebDAV directory has too many entries");
}

TEST(SyncWebDav, MutatedListingsAreReadOrRefusedNeverCrash) {
  const url::Url collection = *url::parse("http://h/dav/vault/x/heads");
  // The sound text mixes an absolute URL, plain paths, changing prefixes, surrounding spaces, an
  // escape, a query and a fragment, so mutations start close to each of these cases.
  const std::string good =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n"
      "<D:response><D:href>/dav/vault/x/heads/</D:href></D:response>\n"
      "<D:response><lp1:href xmlns:lp1=\"DAV:\">http://h/dav/vault/x/heads/dev-1</lp1:href></D:response>\n"
      "<D:response><href> /dav/vault/x/heads/dev%202?x#y </href></D:response>\n"
      "</D:multistatus>\n";
  size_t some = 0;
  for (const auto& input : testing::Mutator(7).corpus({good, std::string(200, '<') + good}, 5000)) {
    // Refusing an input with Error is an accepted result. Any other exception passes this catch
    // and fails the test.
    try {
      some += listing_names(input, collection).size();
    } catch (const Error&) {
    }
  }
  // Shows that some mutated listings still gave names, so the loop did not merely exercise
  // refusals.
  EXPECT_GT(some, 0u);
  // A hostile body of many unclosed tags is scanned in linear time.
  std::string hostile;
  // The body has 200000 openings and as many near-miss closings, about 3 MB. A scan that searched
  // to the end again from each opening would need on the order of 200000 times 200000 steps and
  // would show as a test that hardly ends.
  for (int i = 0; i < 200000; ++i) hostile += "<D:href ";
  hostile += ">";
  for (int i = 0; i < 200000; ++i) hostile += "</D:hre";
  EXPECT_TRUE(listing_names(hostile, collection).empty());
}

// ---- Against a scriptable fake ----------------------------------------------------------

class SyncWebDavFake : public ::testing::Test {
 protected:
  // With the default directory, object "a" is requested as "/dav/d/a", which is why the scripts
  // compare against targets that begin with "/dav/d/". The argument order is the reverse of
  // local_transport.
  WebDavTransport transport(std::optional<uint16_t> missing = std::nullopt, std::string dir = "d") {
    return local_transport(dav.base_url() + "/dav", std::move(dir), missing);
  }
  // Each call replaces all the options, including an earlier script. A script that returns nullopt
  // leaves the request to the fake's normal handling. Scripts that capture test locals by
  // reference must not be called once the test body has ended, although the fake itself lives as
  // long as the fixture.
  void scripted(std::function<std::optional<FakeResponse>(const FakeRequest&)> fn, FakeDavOptions o = {}) {
    o.intercept = std::move(fn);
    dav.set_options(std::move(o));
  }
  // Being static, it can be called from script lambdas that do not capture the fixture.
  static std::optional<FakeResponse> answer(int status, std::string body = "",
                                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }

  // GoogleTest builds a new fixture for each test, so objects, options and the request log start
  // afresh.
  FakeWebDav dav;
};

TEST_F(SyncWebDavFake, ReadsAndMissingObjects) {
  scripted([](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.target == "/dav/d/strong") return answer(200, "body", {{"ETag", "\"v7\""}});
    if (r.target == "/dav/d/weak") return answer(200, "body", {{"ETag", "W/\"v7\""}});
    if (r.target == "/dav/d/none") return answer(200, "");
    if (r.target == "/dav/d/bad-gateway") return answer(502);
    if (r.target == "/dav/d/denied") return answer(401);
    return answer(404);
  });
  const auto t = transport();
  const auto strong = t.get("strong");
  ASSERT_TRUE(strong);
  EXPECT_EQ(strong->bytes, "body");
  // The ETag keeps its quotes, because it is sent back unchanged in If-Match.
  EXPECT_EQ(strong->etag, "\"v7\"");
  // The body is still delivered when the tag is weak; only the tag is withheld, since it cannot
  // back a conditional write.
  EXPECT_EQ(t.get("weak")->etag, std::nullopt);
  // An empty object is a found one. A missing object is the empty optional that the next check
  // expects.
  EXPECT_EQ(t.get("none")->bytes, "");
  EXPECT_FALSE(t.get("missing"));
  EXPECT_EQ(error_of([&] { t.get("bad-gateway"); }), "CONFIG_SYNC_SERVER: WebDAV GET returned 502 Bad Gateway");
  // The same 502 answer means absence only to a transport configured for it; the one above reports
  // a server error.
  EXPECT_FALSE(transport(502).get("bad-gateway"));
  EXPECT_FALSE(t.with_missing_object_status(502).get("bad-gateway"));
  EXPECT_EQ(error_of([&] { t.get("denied"); }), "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized");
  // A deletion of a missing object succeeds; 502 stays an error even as the missing status.
  EXPECT_EQ(error_of([&] { t.remove("missing"); }), "(no error)");
  EXPECT_EQ(error_of([&] { transport(502).remove("bad-gateway"); }),
            "CONFIG_SYNC_SERVER: WebDAV delete returned 502 Bad Gateway");
}

TEST_F(SyncWebDavFake, WriteAnswers) {
  int next = 0;
  std::vector<int> statuses;
  // The script reads the list by reference, so it can be filled in after this line. at() throws if
  // the client sends more requests than planned.
  scripted([&](const FakeRequest&) { return answer(statuses.at(next++)); });
  const auto t = transport();
  // Answers in call order: four for put_if_none, three for put_if_match and two for
  // put_unconditional. 412 becomes false, meaning that the condition did not hold, while the other
  // failures throw.
  statuses = {201, 204, 412, 409, 201, 412, 500, 204, 403};
  next = 0;
  EXPECT_TRUE(t.put_if_none("a", "x"));
  EXPECT_TRUE(t.put_if_none("a", "x"));
  EXPECT_FALSE(t.put_if_none("a", "x"));
  EXPECT_EQ(error_of([&] { t.put_if_none("a", "x"); }), "CONFIG_SYNC_CONFLICT: WebDAV create returned 409 Conflict");
  EXPECT_TRUE(t.put_if_match("a", "x", "\"e\""));
  EXPECT_FALSE(t.put_if_match("a", "x", "\"e\""));
  EXPECT_EQ(error_of([&] { t.put_if_match("a", "x", "\"e\""); }),
            "CONFIG_SYNC_SERVER: WebDAV conditional write returned 500 Internal Server Error");
  t.put_unconditional("a", "x");
  EXPECT_EQ(error_of([&] { t.put_unconditional("a", "x"); }),
            "CONFIG_SYNC_PERMISSION: WebDAV unconditional write returned 403 Forbidden");

  // The requests carried the conditions and the bodies as given.
  const auto log = dav.server().requests();
  // Nine calls made nine requests, so failed writes are not repeated behind the caller's back.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].header("if-none-match"), "*");
  EXPECT_EQ(log[0].body, "x");
  // Index 4 is the first put_if_match and index 7 the first put_unconditional, following the order
  // of the calls above.
  EXPECT_EQ(log[4].header("if-match"), "\"e\"");
  EXPECT_FALSE(log[7].has_header("if-match") || log[7].has_header("if-none-match"));
  // This transport has no username, so no credentials header is sent.
  EXPECT_FALSE(log[0].has_header("authorization"));

  // An ETag that cannot be a header value is refused before any request.
  dav.server().clear_requests();
  try {
    // The line break inside the tag would end the If-Match header and start another one. The value
    // is refused before anything is sent, as the empty log below confirms.
    t.put_if_match("a", "x", "\"e\r\nX-Evil: 1\"");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid WebDAV ETag");
    EXPECT_EQ(e.causes().size(), 1u);
  }
  EXPECT_TRUE(dav.server().requests().empty());
}

TEST_F(SyncWebDavFake, CollectionsAreMadeParentsFirst) {
  std::vector<std::string> mkcols;
  scripted([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    mkcols.push_back(r.method + " " + r.target);
    if (r.target == "/dav/d/vault/y/") return answer(403);
    // 405 is what a server answers when the collection is already there. It counts as success, so
    // the walk goes on to the children.
    return answer(r.target == "/dav/d/" ? 405 : 201);
  });
  const auto t = transport();
  // A collection's URL ends in one "/".
  t.ensure_collection("vault/x");
  // The walk starts at the configured directory. The endpoint path "/dav/" is taken to exist and
  // gets no request of its own.
  EXPECT_EQ(mkcols, (std::vector<std::string>{"MKCOL /dav/d/", "MKCOL /dav/d/vault/", "MKCOL /dav/d/vault/x/"}));
  mkcols.clear();
  EXPECT_EQ(error_of([&] { t.ensure_collection("vault/y/z"); }),
            "CONFIG_SYNC_PERMISSION: WebDAV collection create returned 403 Forbidden");
  // The refused parent ends the walk, so nothing is sent for "vault/y/z/".
  EXPECT_EQ(mkcols, (std::vector<std::string>{"MKCOL /dav/d/", "MKCOL /dav/d/vault/", "MKCOL /dav/d/vault/y/"}));
}

TEST_F(SyncWebDavFake, RedirectsAreNeverFollowed) {
  for (const int status : {301, 307}) {
    // The target is on the same fake, so a client that followed the redirect would show up as an
    // extra request in the count below.
    const std::string location = dav.base_url() + "/elsewhere";
    // Status and location are captured by value because the fake keeps the script after this loop
    // iteration has ended.
    scripted([status, location](const FakeRequest&) { return answer(status, "", {{"Location", location}}); });
    // Both rounds use one server, so the first round's four requests must be cleared before
    // counting again.
    dav.server().clear_requests();
    const auto t = transport();
    const std::string redirect = "CONFIG_SYNC_REDIRECT: use the direct WebDAV endpoint; redirects are not followed";
    EXPECT_EQ(error_of([&] { t.get("a"); }), redirect);
    EXPECT_EQ(error_of([&] { t.put_if_none("a", "x"); }), redirect);
    EXPECT_EQ(error_of([&] { t.remove("a"); }), redirect);
    EXPECT_EQ(error_of([&] { t.list_children("a"); }), redirect);
    EXPECT_EQ(dav.server().requests().size(), 4u);  // one request each, no second one
  }
}

TEST_F(SyncWebDavFake, BodiesAreCappedAt64MiB) {
  const size_t cap = 64u * 1024 * 1024;
  scripted([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    FakeResponse resp;
    if (r.target == "/dav/d/exact") {
      resp.body.assign(cap, 'x');
    } else if (r.target == "/dav/d/over") {
      // One byte past the limit, next to an object of exactly 67108864 bytes that must still be
      // delivered whole.
      resp.body.assign(cap + 1, 'x');
    } else if (r.target == "/dav/d/over-unframed") {
      resp.body.assign(cap + 1, 'x');
      // Without a declared length the client cannot refuse at the head and has to count the bytes
      // as they arrive.
      resp.send_length = false;
    } else {
      // Declares a huge body and sends none of it.
      resp.raw = [](int fd) {
        // 1099511627776 bytes is 1 TiB. The answer must come from the number alone, because
        // waiting for the body would end in a broken connection and a different error.
        testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
      };
    }
    return resp;
  });
  const auto t = transport();
  EXPECT_EQ(t.get("exact")->bytes.size(), cap);
  const std::string too_large = "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large";
  EXPECT_EQ(error_of([&] { t.get("over"); }), too_large);
  EXPECT_EQ(error_of([&] { t.get("over-unframed"); }), too_large);
  EXPECT_EQ(error_of([&] { t.get("declared"); }), too_large);
}

// A declared length beyond 64 bits is refused like any other too large one, before the body,
// and a length that is no plain number or comes twice with different values is a broken
// answer; none of them is read until the server lets go (it holds every connection open).
TEST_F(SyncWebDavFake, DeclaredLengthsAreRefusedAtTheHead) {
  const auto held = [](std::string head) {
    FakeResponse resp;
    resp.raw = [head = std::move(head)](int fd) {
      // Some body follows the head, so bytes are there to be read if the client goes past the bad
      // length.
      testing::FakeHttpServer::write_all(fd, head + std::string(1 << 20, 'x'));
      char c;
      // recv gives 0 once the client closes, so the server side holds the connection until then. A
      // client that insisted on the whole body would sit here until its own timeout.
      while (::recv(fd, &c, 1, 0) > 0) {
      }
    };
    return resp;
  };
  // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit value. It is still a plain
  // number and so counts as too large, while the "list" form is refused as broken even though its
  // two values agree.
  const std::map<std::string, std::string> lengths = {
      {"beyond-64-bits", "Content-Length: 18446744073709551616\r\n"},
      {"all-nines", "Content-Length: 99999999999999999999999999\r\n"},
      {"twice", "Content-Length: 10\r\nContent-Length: 5000\r\n"},
      {"signed", "Content-Length: +10\r\n"},
      {"list", "Content-Length: 10, 10\r\n"},
      {"letters", "Content-Length: 10abc\r\n"},
  };
  // Empty while the objects are tested, so listings get the fake's usual answer. The script holds
  // it by reference, and the later loop picks a bad length by setting it.
  std::string propfind_length;
  scripted([&](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method == "PROPFIND" && !propfind_length.empty())
      return held("HTTP/1.1 207 Multi-Status\r\n" + lengths.at(propfind_length) + "\r\n");
    // Other methods, and reads of names outside the table, go to the fake. The probe needs its
    // writes and reads to work before its listing can meet the bad length.
    if (r.method != "GET") return std::nullopt;
    const std::string name = r.target.substr(r.target.rfind('/') + 1);
    if (!lengths.contains(name)) return std::nullopt;
    return held("HTTP/1.1 200 OK\r\nETag: \"e\"\r\n" + lengths.at(name) + "\r\n");
  });
  WebDavConfig c;
  c.endpoint = dav.base_url() + "/dav";
  c.directory = "d";
  c.allow_http = true;
  // The timeout is deliberately twice the 60 seconds allowed at the end. Staying under that bound
  // therefore shows that the answers were refused at their heads and not ended by the timeout.
  c.timeouts.total = std::chrono::seconds(120);
  const auto t = WebDavTransport::create(c);
  const std::string too_large = "CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large";
  const std::string broken = "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate";
  const std::map<std::string, std::string> expected = {{"beyond-64-bits", too_large}, {"all-nines", too_large},
                                                       {"twice", broken},          {"signed", broken},
                                                       {"list", broken},           {"letters", broken}};
  const auto started = std::chrono::steady_clock::now();
  for (const auto& [name, error] : expected) EXPECT_EQ(error_of([&] { t.get(name); }), error) << name;

  // The capability probe's listing: a cut or unframed listing never proves listing support.
  for (const auto& [name, error] : expected) {
    // A broken listing makes the probe throw. That differs from a server that answers 405, for
    // which ProbeReports expects a finished report with listing set to false.
    propfind_length = name;
    EXPECT_EQ(error_of([&] { t.list_children("c"); }), error) << name;
    EXPECT_EQ(error_of([&] { t.probe(); }), error) << name;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}

TEST_F(SyncWebDavFake, TimeoutsAndBrokenConnections) {
  scripted([](const FakeRequest& r) -> std::optional<FakeResponse> {
    FakeResponse resp;
    if (r.target == "/dav/d/slow") {
      resp.raw = [](int fd) {
        // Both scripts declare 10 bytes and send 2. This one then stays silent for 900 ms, beyond
        // the 300 ms total, so the client's clock runs out; the other one returns at once and the
        // connection breaks instead.
        testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        std::this_thread::sleep_for(std::chrono::milliseconds(900));
      };
    } else {
      resp.raw = [](int fd) { testing::FakeHttpServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"); };
    }
    return resp;
  });
  WebDavConfig c;
  c.endpoint = dav.base_url() + "/dav";
  c.directory = "d";
  c.allow_http = true;
  c.timeouts.total = std::chrono::milliseconds(300);
  const auto t = WebDavTransport::create(c);
  EXPECT_EQ(error_of([&] { t.get("slow"); }), "CONFIG_SYNC_TIMEOUT: WebDAV request timed out");
  // A body cut short and a refused connection share this text, so callers cannot tell the two
  // apart by message.
  const std::string network = "CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate";
  EXPECT_EQ(error_of([&] { t.get("cut"); }), network);

  // Nobody listens on a port that was just freed.
  const auto closed = local_transport("http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/");
  EXPECT_EQ(error_of([&] { closed.get("x"); }), network);
}

TEST_F(SyncWebDavFake, BasicAuthentication) {
  scripted([](const FakeRequest&) { return answer(200, "ok"); });
  // An empty password still authenticates: the second pair must send the encoding of "me:", not
  // leave the header out.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{{"me", "app pw"}, {"me", ""}}) {
    dav.server().clear_requests();
    WebDavConfig c;
    c.endpoint = dav.base_url() + "/dav";
    c.allow_http = true;
    c.username = user;
    c.password = password;
    WebDavTransport::create(c).get("a");
    EXPECT_EQ(dav.server().requests().at(0).header("authorization"), "Basic " + base64::encode(user + ":" + password));
  }
}

TEST_F(SyncWebDavFake, ProxiesFromTheEnvironment) {
  // A second fake plays the proxy. The two give different bodies, so the body tells which of them
  // answered.
  FakeWebDav proxy;
  proxy.set_options(dav_options([](FakeDavOptions& o) { o.intercept = [](const FakeRequest&) { return answer(200, "via proxy"); }; }));
  // The transport is made before any variable is set, yet the requests below obey the variables.
  // The environment is thus read for each request and not fixed at creation.
  const auto t = transport();
  scripted([](const FakeRequest&) { return answer(200, "direct"); });
  for (const char* name : {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    // All the names are unset first, so settings of the machine running the test cannot decide the
    // result.
    testing::ScopedEnv a("HTTP_PROXY", nullptr), b("http_proxy", nullptr), c("ALL_PROXY", nullptr),
        d("all_proxy", nullptr), e("NO_PROXY", nullptr), f("no_proxy", nullptr);
    // This has to come after the unsetting above, because one of those guards clears the very name
    // being set.
    testing::ScopedEnv set(name, proxy.base_url().c_str());
    proxy.server().clear_requests();
    EXPECT_EQ(t.get("a")->bytes, "via proxy") << name;
    ASSERT_EQ(proxy.server().requests().size(), 1u);
    // A proxy gets the absolute URL in the request line, where a server contacted directly sees
    // only the path.
    EXPECT_EQ(proxy.server().requests()[0].target, dav.base_url() + "/dav/d/a");
    {
      // The inner block limits the bypass to one request; the guard's end restores the variable
      // before the next round.
      testing::ScopedEnv bypass("no_proxy", "127.0.0.1");
      EXPECT_EQ(t.get("a")->bytes, "direct") << name;
    }
  }
  // HTTPS_PROXY is for https endpoints only.
  testing::ScopedEnv a("HTTPS_PROXY", proxy.base_url().c_str()), b("HTTP_PROXY", nullptr), c("http_proxy", nullptr),
      d("ALL_PROXY", nullptr), e("all_proxy", nullptr);
  EXPECT_EQ(t.get("a")->bytes, "direct");
}

TEST_F(SyncWebDavFake, ListingRequestsAndAnswers) {
  const auto t = transport();
  t.ensure_collection("c");
  t.put_unconditional("c/one", "1");
  t.ensure_collection("c/sub");
  // Drops the set-up requests, so that the first one in the log is the listing.
  dav.server().clear_requests();
  EXPECT_EQ(t.list_children("c"), (std::vector<std::string>{"one", "sub"}));
  const auto req = dav.server().requests().at(0);
  EXPECT_EQ(req.method, "PROPFIND");
  // Depth 1 asks for the collection and its direct members. That is why the answer includes the
  // collection itself, which the name scan has to skip.
  EXPECT_EQ(req.header("depth"), "1");
  EXPECT_EQ(req.header("content-type"), "application/xml; charset=utf-8");
  EXPECT_EQ(req.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>");
  // An existing but empty collection gives an empty list, while a missing one throws, so the two
  // cannot be confused.
  EXPECT_TRUE(t.list_children("c/sub").empty());
  EXPECT_EQ(error_of([&] { t.list_children("nowhere"); }),
            "CONFIG_SYNC_NOT_FOUND: WebDAV directory listing returned 404 Not Found");

  // Both statuses mean that the server does not offer the method. They become the unsupported code
  // and not the server or remote class their numbers would otherwise give.
  for (const int refused : {405, 501}) {
    dav.set_options(dav_options([&](FakeDavOptions& o) { o.propfind_status = refused; }));
    EXPECT_EQ(error_of([&] { t.list_children("c"); }), "CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing is not supported");
  }
  // The byte 0xff cannot occur in UTF-8, so the body fails at decoding, before any href is looked
  // for.
  scripted([](const FakeRequest&) { return answer(200, "<D:href>\xff</D:href>"); });
  EXPECT_EQ(error_of([&] { t.list_children("c"); }), "decode WebDAV directory listing");
}

// The expected report is written in the order missing status, conditional writes, listing.
struct ProbeCase {
  const char* name;
  FakeDavOptions options;
  ProbeReport expected;
};

TEST_F(SyncWebDavFake, ProbeReports) {
  // Conditional writes need both conditions honoured and a strong ETag to name the version, so
  // losing any one of these clears that flag. Listing is judged separately: a server can fail one
  // and still pass the other.
  const std::vector<ProbeCase> cases = {
      {"faithful server", {}, {std::nullopt, true, true}},
      {"ignores If-None-Match", dav_options([](FakeDavOptions& o) { o.honour_if_none_match = false; }),
       {std::nullopt, false, true}},
      {"ignores If-Match", dav_options([](FakeDavOptions& o) { o.honour_if_match = false; }), {std::nullopt, false, true}},
      {"weak ETags", dav_options([](FakeDavOptions& o) { o.etag = FakeDavOptions::Etag::weak; }), {std::nullopt, false, true}},
      {"no ETags", dav_options([](FakeDavOptions& o) { o.etag = FakeDavOptions::Etag::none; }), {std::nullopt, false, true}},
      {"no listing", dav_options([](FakeDavOptions& o) { o.propfind_status = 405; }), {std::nullopt, true, false}},
      {"502 for missing objects", dav_options([](FakeDavOptions& o) { o.missing_status = 502; }), {502, true, true}},
  };
  for (const auto& c : cases) {
    dav.set_options(c.options);
    // The fake is shared by all the rows, so the object count is compared with its value before
    // the probe and not with zero.
    const size_t before = dav.object_count();
    // This transport has no missing status set. The 502 in the last row is therefore found out by
    // the probe and not handed to it.
    const ProbeReport r = transport().probe();
    EXPECT_EQ(r.missing_object_status, c.expected.missing_object_status) << c.name;
    EXPECT_EQ(r.conditional_writes, c.expected.conditional_writes) << c.name;
    EXPECT_EQ(r.listing, c.expected.listing) << c.name;
    EXPECT_EQ(dav.object_count(), before) << c.name << ": the probe object is removed";
    // Only the probe object is removed; its collection stays behind on the server.
    EXPECT_TRUE(dav.has_collection("/dav/d/.probe"));
  }
  // An object already at the fresh probe path stops the probe before any further write.
  FakeDavOptions taken;
  taken.intercept = [](const FakeRequest& r) -> std::optional<FakeResponse> {
    // 412 on a create-only write says that something is already at that path.
    if (r.method == "PUT") return answer(412);
    return std::nullopt;
  };
  dav.set_options(taken);
  dav.server().clear_requests();
  EXPECT_EQ(error_of([&] { transport().probe(); }), "CONFIG_SYNC_REMOTE: probe object unexpectedly existed");
  // The failed write is the last request, so the probe sends no deletion for an object it did not
  // create.
  EXPECT_EQ(dav.server().requests().back().method, "PUT");
}

// ---- Against Apache ---------------------------------------------------------------------

class SyncWebDavApache : public testing::ApacheDavSuite {
 protected:
  // A fresh directory per test keeps the tests apart on one server.
  WebDavTransport transport(std::string dir = "") {
    // The running test's name becomes the remote directory unless the test asks for another one.
    if (dir.empty()) dir = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return local_transport(apache()->base_url() + "/", dir);
  }
};

TEST_F(SyncWebDavApache, ProbeProvesEverything) {
  const auto t = transport();
  const ProbeReport r = t.probe();
  // Apache answers 404 for a missing object, so no substitute status is reported.
  EXPECT_EQ(r.missing_object_status, std::nullopt);
  EXPECT_TRUE(r.conditional_writes);
  EXPECT_TRUE(r.listing);
  // The listing succeeds and is empty: the collection exists and the probe object is gone.
  EXPECT_TRUE(t.list_children(".probe").empty());
}

TEST_F(SyncWebDavApache, CreateOnlyAndConditionalWrites) {
  const auto t = transport("Writes Dir");
  t.ensure_collection("vault/x/objects");
  // Checks the server's disk directly: the space was encoded in the URL but is a plain space in
  // the directory name.
  EXPECT_TRUE(std::filesystem::is_directory(apache()->root() / "Writes Dir" / "vault" / "x" / "objects"));
  t.ensure_collection("vault/x/objects");  // already there: accepted

  EXPECT_TRUE(t.put_if_none("vault/x/head", "one"));
  EXPECT_FALSE(t.put_if_none("vault/x/head", "two"));
  const auto first = t.get("vault/x/head");
  // The ETag is dereferenced below, so the test has to stop here if either the object or its tag
  // is absent.
  ASSERT_TRUE(first && first->etag);
  EXPECT_EQ(first->bytes, "one");
  EXPECT_TRUE(t.put_if_match("vault/x/head", "three", *first->etag));
  // The tag still names the content "one", which the write before this has replaced. The stale
  // write must return false and leave "three" in place.
  EXPECT_FALSE(t.put_if_match("vault/x/head", "stale", *first->etag));
  EXPECT_EQ(t.get("vault/x/head")->bytes, "three");
  t.put_unconditional("vault/x/head", "four");
  EXPECT_EQ(t.get("vault/x/head")->bytes, "four");
  auto children = t.list_children("vault/x");
  // A server may list members in any order, so they are sorted before comparing.
  std::sort(children.begin(), children.end());
  EXPECT_EQ(children, (std::vector<std::string>{"head", "objects"}));
  t.remove("vault/x/head");
  // The second removal finds nothing and still succeeds, so a deletion can be repeated without
  // harm.
  t.remove("vault/x/head");
  EXPECT_FALSE(t.get("vault/x/head"));
  // A write does not create missing parents, and Apache answers 409 for them. ensure_collection
  // has to come first.
  EXPECT_EQ(error_of([&] { t.put_if_none("vault/missing/head", "x"); }),
            "CONFIG_SYNC_CONFLICT: WebDAV create returned 409 Conflict");
  EXPECT_EQ(error_of([&] { t.list_children("vault/missing"); }),
            "CONFIG_SYNC_NOT_FOUND: WebDAV directory listing returned 404 Not Found");
}

TEST_F(SyncWebDavApache, Authentication) {
  WebDavConfig c;
  c.endpoint = apache()->base_url() + "/private/";
  c.directory = "auth";
  c.allow_http = true;
  // Without a username no credentials are sent, so the protected area refuses the first collection
  // request.
  EXPECT_EQ(error_of([&] { WebDavTransport::create(c).ensure_collection("x"); }),
            "CONFIG_SYNC_AUTH: WebDAV collection create returned 401 Unauthorized");
  c.username = testing::ApacheDav::kUser;
  c.password = "wrong";
  EXPECT_EQ(error_of([&] { WebDavTransport::create(c).get("x"); }), "CONFIG_SYNC_AUTH: WebDAV GET returned 401 Unauthorized");
  c.password = testing::ApacheDav::kPassword;
  // Creation takes the settings as they are at that moment, so each change to the configuration
  // above is followed by a new transport.
  const auto t = WebDavTransport::create(c);
  t.ensure_collection("x");
  EXPECT_TRUE(t.put_if_none("x/y", "secret"));
  EXPECT_EQ(t.get("x/y")->bytes, "secret");
  EXPECT_EQ(t.probe().conditional_writes, true);
}

}  // namespace
}  // namespace kivo::sync
