// The audit redactor: the masking patterns, path-like and secret-looking keys, and the size
// bounds of texts, lists, objects and nesting.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "redaction.hpp"
#include "scoped_env.hpp"

namespace kivo::audit {
namespace {

using namespace std::string_literals;

using kivo::testing::ScopedEnv;

TEST(RedactString, MasksCredentialsTokensAndPaths) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      // Credentials in URLs: scheme and host stay.
      {"clone https://alice:pa55w0rd@github.com/x.git now", "clone https://***:***@github.com/x.git now"},
      {"HTTP://u:p@h", "HTTP://***:***@h"},
      {"ftp://u:p@h stays", "ftp://u:p@h stays"},
      {"xhttps://u:p:q@h/x", "xhttps://***:***@h/x"},
      {"http://a:http://b:c@d", "http://***:***@d"},
      {"http://a:b c@d http://e:f@g", "http://a:b c@d http://***:***@g"},
      {"http://:p@h http://u:@h http://u/x:p@h", "http://:p@h http://u:@h http://u/x:p@h"},
      {"http://a:b\u3000c@d", "http://a:b\u3000c@d"},
      // Authorization schemes: the word stays, one space, the marker.
      {"use Bearer abcdefgh12345 now", "use Bearer ***REDACTED*** now"},
      {"basic\t\tdXNlcjpwYXNzd29yZA==", "basic ***REDACTED***"},
      {"Bearer short", "Bearer short"},
      // Assignments of secret words.
      {"password=hunter2;next", "password=***REDACTED***;next"},
      {"api_key : abc123, more", "api_key : ***REDACTED***, more"},
      {"Set-Cookie: sid=abc; Path=/", "Set-Cookie: ***REDACTED***; Path=<local-path>"},
      {"x-api-key=k1&client_secret=k2", "x-api-key=***REDACTED***&client_secret=***REDACTED***"},
      {"tokenCount=5", "tokenCount=***REDACTED***"},
      // Prefixed keywords and quoted values.
      {"DB_PASSWORD=s3cret ./run", "DB_PASSWORD=***REDACTED*** ./run"},
      {"AWS_SECRET_ACCESS_KEY=wJalr/XUt+nF", "AWS_SECRET_ACCESS_KEY=***REDACTED***"},
      {"export GITHUB_TOKEN=abc123def", "export GITHUB_TOKEN=***REDACTED***"},
      {"password=\"hunter two\" rest", "password=\"***REDACTED***\" rest"},
      {"MY_API_KEY: 'k e y'", "MY_API_KEY: '***REDACTED***'"},
      // Command-line flags.
      {"mysql --password hunter2 -h db", "mysql --password ***REDACTED*** -h db"},
      {"gh --token ghx123 --repo r", "gh --token ***REDACTED*** --repo r"},
      {"tool --api-key \"a b\"", "tool --api-key \"***REDACTED***\""},
      {"tool --github-token=abc", "tool --github-token=***REDACTED***"},
      {"http --auth user:pass example.org", "http --auth ***REDACTED*** example.org"},
      {"--tokens 5 --verbose", "--tokens 5 --verbose"},
      // Vendor tokens.
      {"key sk-abcdefghij1234 end", "key ***REDACTED*** end"},
      {"sk-proj-AbC_123-xyz9", "***REDACTED***"},
      {"sk-short", "sk-short"},
      {"ghp_0123456789abcdefghijABCDEFGHIJ012345", "***REDACTED***"},
      {"github_pat_11ABCDEFG0123456789_abcdefghij", "***REDACTED***"},
      {"glpat-abcdefghij0123456789", "***REDACTED***"},
      {"xoxb-1234-5678-abcdefgh", "***REDACTED***"},
      {"AIzaSyA-1234567890abcdefghijklmnopqrstu", "***REDACTED***"},
      {"ya29.a0AfH6SMBabc", "***REDACTED***"},
      {"mask-abcdefghijkl", "mask-abcdefghijkl"},
      // Absolute paths: the character before stays.
      {"open /etc/passwd now", "open <local-path> now"},
      {"/usr/bin/env", "<local-path>"},
      {"dir=C:\\Users\\me\\x.txt", "dir=<local-path>"},
      {"see (\\\\server\\share) here", "see (<local-path>) here"},
      {"a 'D:/data/x' b", "a '<local-path>' b"},
      {"rel/path/file and x/etc", "rel/path/file and x/etc"},
      {"/a,/b", "<local-path>,/b"},
      // Private keys, also when the end of the block was cut off.
      {"k:\n-----BEGIN RSA PRIVATE KEY-----\nMIIB/x+y\nzz==\n-----END RSA PRIVATE KEY-----\ndone",
       "k:\n-----BEGIN RSA PRIVATE KEY-----***REDACTED***-----END RSA PRIVATE KEY-----\ndone"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk", "-----BEGIN OPENSSH PRIVATE KEY-----***REDACTED***"},
      {"-----BEGIN PUBLIC KEY-----\nMFkw", "-----BEGIN PUBLIC KEY-----\nMFkw"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_string(c.in), c.out) << c.in;
  }
}

TEST(RedactString, CutsLongTextsAtCharactersNotBytes) {
  const std::string e = "\u00e9";  // two bytes, one character
  std::string exact;
  for (int i = 0; i < 2048; ++i) exact += e;
  EXPECT_EQ(redact_string(exact), exact);
  EXPECT_EQ(redact_string(exact + "x"), exact + "\u2026[truncated]");
  EXPECT_EQ(redact_string(std::string(5000, 'a')), std::string(2048, 'a') + "\u2026[truncated]");
  // Masking happens before the cut: a secret past the limit is gone, not half shown.
  const std::string before(2040, 'a');
  EXPECT_EQ(redact_string(before + " password=abcdefghijkl"),
            before + " passwor\u2026[truncated]");
}

TEST(RedactString, IllFormedUtf8AndHostileInput) {
  EXPECT_EQ(redact_string("a\xff" "b /tmp/x"), "a\uFFFDb <local-path>");
  // Many failed starts before a real credential: the later one is still found.
  std::string starts;
  for (int i = 0; i < 2000; ++i) starts += "http://a:";
  EXPECT_EQ(redact_string(starts + " http://u:p@h").substr(0, 18), "http://a:http://a:");
  EXPECT_EQ(redact_string("x " + starts + " http://u:p@h x").size(), 2048 + std::string("\u2026[truncated]").size());
  std::string tail = "  http://u:p@h";
  EXPECT_EQ(redact_string(std::string(20, 'x') + tail), std::string(20, 'x') + "  http://***:***@h");
  // A text the patterns cannot finish within their limits is masked whole, never kept.
  const std::string runaway = "sk-" + std::string(11'000'000, 'a') + "\u00e9";
  EXPECT_EQ(redact_string(runaway), "***REDACTED***");
}

TEST(RedactPath, HomeAndAbsoluteAndRelativePaths) {
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"/home/tester", "<home>"},
      {"/home/tester/a/b/c.txt", "<home>a/b/c.txt"},
      {"/home/tester\\docs\\x.txt", "<home>docs\\x.txt"},
      {"/home/tester/run password=abc", "<home>run password=***REDACTED***"},
      {"/home/testerx/y", "<local-path>"},
      {"/etc/hosts", "<local-path>"},
      {"\\\\server\\share", "<local-path>"},
      {"C:\\Users\\x", "<local-path>"},
      {"src/main.rs", "src/main.rs"},
      {"notes sk-abcdefghijklmno", "notes ***REDACTED***"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_path(c.in), c.out) << c.in;
}

TEST(RedactValue, SecretLookingKeysAreMaskedWhateverTheirValue) {
  const Json in = {
      {"apiKey", "k"},
      {"Authorization", 42},
      {"access_token", {{"nested", true}}},
      {"tokenCount", 1234},
      {"sessionToken", Json::array({1, 2})},
      {"x-api-key", "k"},
      {"Client-Secret", "k"},
      {"passwd", "k"},
      {"auth", "k"},
      {"Set-Cookie", "k"},
      {"credentials", {{"user", "u"}}},
      {"privateKey", "k"},
      {"AWS_ACCESS_KEY_ID", "k"},
      {"author", "Ada"},
      {"count", 3},
      {"flag", nullptr},
      {"note", "Bearer abcdefghijkl"},
  };
  const Json out = redact_value_internal(in, 0);
  for (const char* key : {"apiKey", "Authorization", "access_token", "tokenCount", "sessionToken", "x-api-key",
                          "Client-Secret", "passwd", "auth", "Set-Cookie", "credentials", "privateKey",
                          "AWS_ACCESS_KEY_ID"}) {
    EXPECT_EQ(out[key], "***REDACTED***") << key;
  }
  EXPECT_EQ(out["author"], "Ada");
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(out["flag"], nullptr);
  EXPECT_EQ(out["note"], "Bearer ***REDACTED***");
  EXPECT_EQ(out.size(), in.size());
}

TEST(RedactValue, PathLikeKeys) {
  ScopedEnv home("HOME", "/Users/me");
  const Json in = {
      {"profile", "/Users/me/.zshrc"},
      {"cwd", "/Users/me"},
      {"dir", "/opt/data"},
      {"workDir", "/Users/me/src/app/main.c"},
      {"projectRoot", "relative/dir"},
      {"file", "notes with /abs/path inside"},
      {"workspace", {{"name", "/srv/x"}, {"count", 2}}},
      {"filename", 7},
      {"label", "/Users/me/x"},
  };
  const Json out = redact_value_internal(in, 0);
  EXPECT_EQ(out["profile"], "<home>.zshrc");
  EXPECT_EQ(out["cwd"], "<home>");
  EXPECT_EQ(out["dir"], "<local-path>");
  EXPECT_EQ(out["workDir"], "<home>src/app/main.c");
  EXPECT_EQ(out["projectRoot"], "relative/dir");
  EXPECT_EQ(out["file"], "notes with <local-path> inside");  // not a path: only the patterns
  EXPECT_EQ(out["workspace"], (Json{{"name", "<local-path>"}, {"count", 2}}));
  EXPECT_EQ(out["filename"], 7);
  EXPECT_EQ(out["label"], "<local-path>");  // free text: the path pattern applies
}

TEST(RedactValue, ListsObjectsAndNestingAreBounded) {
  Json forty = Json::array();
  for (int i = 0; i < 40; ++i) forty.push_back(i);
  Json cut = redact_value_internal(forty, 0);
  ASSERT_EQ(cut.size(), 33u);
  EXPECT_EQ(cut[31], 31);
  EXPECT_EQ(cut[32], "[8 items omitted]");
  Json thirty_two = Json::array();
  for (int i = 0; i < 32; ++i) thirty_two.push_back(i);
  EXPECT_EQ(redact_value_internal(thirty_two, 0), thirty_two);

  Json fifty = Json::object();
  for (int i = 0; i < 50; ++i) fifty[fmt::format("k{:02}", i)] = i;
  Json kept = redact_value_internal(fifty, 0);
  EXPECT_EQ(kept.size(), 49u);
  EXPECT_TRUE(kept.contains("k47"));
  EXPECT_FALSE(kept.contains("k48"));
  EXPECT_EQ(kept["_omittedFields"], 2);

  // Five levels of objects pass; a sixth one is replaced. Texts are redacted at any depth.
  auto nest = [](int levels) {
    Json v = {{"leaf", "/etc/shadow"}};
    for (int i = 1; i < levels; ++i) v = Json{{"in", v}, {"t", "password=x"}};
    return v;
  };
  Json five = redact_value_internal(nest(5), 0);
  EXPECT_EQ(five["in"]["in"]["in"]["in"]["leaf"], "<local-path>");
  EXPECT_EQ(five["in"]["in"]["in"]["t"], "password=***REDACTED***");
  Json six = redact_value_internal(nest(6), 0);
  EXPECT_EQ(six["in"]["in"]["in"]["in"]["in"], "[DepthLimited]");
  EXPECT_EQ(six["in"]["in"]["in"]["in"]["t"], "password=***REDACTED***");
  Json lists = Json::array({Json::array({Json::array({Json::array({Json::array({Json::array({1})})})})})});
  EXPECT_EQ(redact_value_internal(lists, 0)[0][0][0][0][0], "[DepthLimited]");
}

}  // namespace
}  // namespace kivo::audit
