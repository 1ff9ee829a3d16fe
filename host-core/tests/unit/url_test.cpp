// URL parsing and resolution by the web's rules, for the schemes the host speaks.
#include <gtest/gtest.h>

#include "support/url.hpp"

namespace kivo::url {
namespace {

// Each input is parsed and written out again, so the table pins the normal form: scheme and host
// in lower case, default port dropped, dot segments resolved and unsafe characters
// percent-encoded.
TEST(Url, ParsesAndSerialises) {
  struct Case {
    const char* input;
    const char* expected;  // "" when parsing must fail
  };
  const std::vector<Case> cases = {
      {"https://example.com", "https://example.com/"},
      {"  HTTPS://Example.COM:443/dav//  ", "https://example.com/dav//"},
      {"http://h:80/a", "http://h/a"},
      {"http://h:8080/a?q=1#f", "http://h:8080/a?q=1#f"},
      {"http://h/a b/\"c\"/<d>/`e`/{f}", "http://h/a%20b/%22c%22/%3Cd%3E/%60e%60/%7Bf%7D"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"http://h/a/./b/../c/%2e/d/.%2E/e", "http://h/a/c/e"},
      {"http://h/a/..", "http://h/"},
      {"http:\\\\h\\a\\b", "http://h/a/b"},
      {"http://h/a\tb\nc", "http://h/abc"},
      {"http://user:pa%20ss@h/", "http://user:pa%20ss@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://[FE80:0:0:0:0:0:0:1]:8/", "http://[fe80::1]:8/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://3232235777/", "http://192.168.1.1/"},
      {"http://0300.0250.1.1/", "http://192.168.1.1/"},
      {"http://LOCALHOST./", "http://localhost./"},
      {"http://b\xC3\xBC" "cher.example/", "http://xn--bcher-kva.example/"},
      {"http://h%41st/", "http://hast/"},
      {"http:h/x", "http://h/x"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"ftp://user@host/", "ftp://user@host/"},
      {"http://", ""},
      {"http://h:99999/", ""},
      {"http://h:1x/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://[1::2::3]/", ""},
      {"http://[1:2/", ""},
      {"http://a<b/", ""},
      {"http://a%25b/", ""},
      {"http://user@/", ""},
      {"example.com/dav", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto u = parse(c.input);
    if (*c.expected == '\0') {
      EXPECT_FALSE(u) << c.input << " -> " << (u ? u->serialize() : "");
    } else {
      // ASSERT leaves the test here on a failed parse, before the empty result is dereferenced.
      ASSERT_TRUE(u) << c.input << ": " << u.error();
      EXPECT_EQ(u->serialize(), c.expected) << c.input;
    }
  }
  EXPECT_EQ(parse("example.com").error(), "relative URL without a base");
  EXPECT_TRUE(parse("mailto:x")->opaque);
  // The port is not written in the URL, so 443 comes from the scheme; an explicit port such as 81
  // takes precedence.
  EXPECT_EQ(parse("https://h/")->port_or_default(), 443);
  EXPECT_EQ(parse("http://h:81/")->port_or_default(), 81);
}

TEST(Url, ResolvesReferences) {
  // The path has no closing slash, so a relative path replaces its last segment: "a" gives x/a,
  // not x/heads/a. Surplus ".." steps stop at the root.
  const Url base = *parse("https://h:8443/dav/d/vault/x/heads");
  struct Case {
    const char* ref;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"/dav/d/vault/x/heads/a", "https://h:8443/dav/d/vault/x/heads/a"},
      {"a", "https://h:8443/dav/d/vault/x/a"},
      {"./a/../b", "https://h:8443/dav/d/vault/x/b"},
      {"../../up", "https://h:8443/dav/d/up"},
      {"../../../../../../../top", "https://h:8443/top"},
      {"//other.host/p", "https://other.host/p"},
      {"http://h:8443/x", "http://h:8443/x"},
      {"https:rel", "https://h:8443/dav/d/vault/x/rel"},
      {"?q", "https://h:8443/dav/d/vault/x/heads?q"},
      {"#f", "https://h:8443/dav/d/vault/x/heads#f"},
      {"", "https://h:8443/dav/d/vault/x/heads"},
      {"dev 1", "https://h:8443/dav/d/vault/x/dev%201"},
      {"\\dav\\z", "https://h:8443/dav/z"},
  };
  for (const auto& c : cases) {
    // "https:rel" shares the base's scheme and has no slashes, so it is resolved as a relative
    // path and keeps host and port.
    const auto u = parse(c.ref, &base);
    ASSERT_TRUE(u) << c.ref << ": " << u.error();
    EXPECT_EQ(u->serialize(), c.expected) << c.ref;
  }
  // With the closing slash no segment is dropped, so the reference is added below /dav/.
  const Url dir = *parse("https://h/dav/");
  EXPECT_EQ(parse("Backups/My Files/vault/x", &dir)->path, "/dav/Backups/My%20Files/vault/x");
  const Url opaque = *parse("mailto:a");
  // A mailto URL has an opaque path with no segments to resolve against, so a relative reference
  // fails.
  EXPECT_FALSE(parse("x", &opaque));
}

}  // namespace
}  // namespace kivo::url
