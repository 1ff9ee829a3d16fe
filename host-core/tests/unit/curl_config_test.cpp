// The config a curl child reads from standard input: the quoting of values, hostile ones
// included, and the real curl reading each value back byte for byte, with nothing of a value
// taken as an option of its own. Also the feed that hands the config to the child.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <random>

#include "fake_http_server.hpp"
#include "host_client.hpp"
#include "platform/process.hpp"
#include "support/curl_config.hpp"
#include "test_files.hpp"

namespace kivo::curl {
namespace {

namespace fs = std::filesystem;

TEST(CurlConfigQuote, Table) {
  struct Case {
    std::string value;
    std::optional<std::string> quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"https://u:p@h/c.json?token=t&x=%22", R"("https://u:p@h/c.json?token=t&x=%22")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"("a\\b")"},
      {R"(ends\)", R"("ends\\")"},
      {R"(\")", R"("\\\"")"},
      {"\\n", R"("\\n")"},  // a backslash and an n, not a line feed
      {"a\tb\nc\rd\ve", R"("a\tb\nc\rd\ve")"},
      // The value tries to end its line and add an option of its own.
      {"x\"\noutput = \"/etc/x", R"("x\"\noutput = \"/etc/x")"},
      {"x\r\n--output /etc/x", R"("x\r\n--output /etc/x")"},
      // Bytes that have no escape stand as they are inside the quotes.
      {"\x01\x0c\x1b\x7f", "\"\x01\x0c\x1b\x7f\""},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},
      {"# not a comment", R"("# not a comment")"},
      {"  = :lead", R"("  = :lead")"},
      {std::string("a\0b", 3), std::nullopt},
      {std::string(1, '\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(quote(c.value), c.quoted);
  }
}

TEST(CurlConfigText, OneLinePerOptionAndRefusals) {
  EXPECT_EQ(config_text({}), "");
  EXPECT_EQ(config_text({{"header", "Accept: application/json"}, {"proxy", "http://u:p@h:1"}, {"url", "http://h/\"x\""}}),
            "header = \"Accept: application/json\"\nproxy = \"http://u:p@h:1\"\nurl = \"http://h/\\\"x\\\"\"\n");
  EXPECT_EQ(config_text({{"url", "http://h/"}, {"proxy", std::string("http://p\0q", 10)}}).error(),
            "curl cannot take a NUL byte in its proxy option");
  for (const char* name : {"", "-url", "--url", "URL", "u rl", "url\n", "#url", "url=x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(config_text({{name, "v"}}).error(), fmt::format("curl has no option named '{}'", name));
  }
}

struct CurlRun {
  int status = -1;
  std::string out, err;
};

// The real curl with `args` and `config` on standard input through the host's feed.
CurlRun run_curl(std::vector<std::string> args, std::string config) {
  CurlRun run;
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  auto err = platform::make_pipe();
  if (!in || !out || !err) return run;
  platform::SpawnSpec spec;
  spec.program = "curl";
  spec.args = std::move(args);
  spec.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, err->write.get()}};
  auto pid = platform::spawn(spec);
  in->read.reset();
  out->write.reset();
  err->write.reset();
  EXPECT_TRUE(pid.has_value()) << "curl could not be started";
  if (!pid) return run;
  platform::InputFeed feed(std::move(in->write), std::move(config));
  platform::set_nonblocking(out->read.get());
  platform::set_nonblocking(err->read.get());
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    feed.pump();
    pollfd fds[3] = {{out_open ? out->read.get() : -1, POLLIN, 0},
                     {err_open ? err->read.get() : -1, POLLIN, 0},
                     {feed.fd(), POLLOUT, 0}};
    ::poll(fds, 3, 100);
    for (auto [fd, text, open] : {std::tuple{out->read.get(), &run.out, &out_open}, std::tuple{err->read.get(), &run.err, &err_open}}) {
      if (!*open) continue;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          text->append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) *open = false;
        break;
      }
    }
  }
  auto st = platform::wait_child(*pid);
  if (st && st->kind == platform::ExitStatus::Kind::exited) run.status = st->value;
  return run;
}

// Each value goes to a loopback server as a POST body through `data-binary`, which sends its
// parameter as it is (the "x" first keeps a value from naming a file with "@"): the body the
// server gets is the value curl read. A value that tries to add an option must not add it.
class RealCurlReadsTheConfig : public ::testing::Test {
 protected:
  std::string round_trip(const std::string& value) {
    // "Expect:" keeps curl from waiting for a 100 Continue before a long body.
    const auto config =
        config_text({{"header", "Expect:"}, {"data-binary", "x" + value}, {"url", server.base_url() + "/echo"}});
    EXPECT_TRUE(config.has_value());
    if (!config) return {};
    const CurlRun run = run_curl({"-q", "--silent", "--show-error", "--max-time", "10", "--output", "/dev/null", "--config", "-"},
                             *config);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto reqs = server.requests();
    server.clear_requests();
    EXPECT_EQ(reqs.size(), 1u);
    if (reqs.size() != 1) return {};
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/echo");
    return reqs[0].body.substr(std::min<size_t>(1, reqs[0].body.size()));
  }

  testing::TempDir tmp;
  testing::FakeHttpServer server{[](const testing::FakeRequest&) { return testing::reply(200, "ok"); }};
};

TEST_F(RealCurlReadsTheConfig, HostileValuesComeBackWhole) {
  const std::string injected = (tmp.path() / "injected").string();
  const std::vector<std::string> values{
      "plain",
      R"(a"b)",
      R"(a\b)",
      R"(ends\)",
      R"(\")",
      R"(\\n)",
      "\\",
      "\"",
      "a\tb\nc\rd\ve",
      "x\"\noutput = \"" + injected + "\"",
      "x\"\r\n--output " + injected,
      "\"\nurl = \"http://127.0.0.1:1/elsewhere\"",
      "\n# comment\nverbose",
      "\x01\x0c\x1b\x7f",
      "\xc3\xa9\xff\xfe",
      "  = :lead and trail  ",
      std::string(20000, '"') + "long",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v.substr(0, 60));
    EXPECT_EQ(round_trip(v), v);
  }
  EXPECT_FALSE(fs::exists(injected));
}

TEST_F(RealCurlReadsTheConfig, SeededRandomValuesComeBackWhole) {
  std::mt19937_64 rng(20240611);
  const std::string specials = "\"\\\t\n\r\v \x01#=:@-";
  for (int i = 0; i < 40; ++i) {
    std::string v;
    const size_t len = rng() % 40;
    for (size_t j = 0; j < len; ++j) {
      // Mostly the bytes that matter to the syntax, else any byte but NUL.
      v += rng() % 2 ? specials[rng() % specials.size()] : static_cast<char>(1 + rng() % 255);
    }
    SCOPED_TRACE(i);
    EXPECT_EQ(round_trip(v), v);
  }
}

TEST(InputFeed, LargerThanAPipeAndAReaderThatLeaves) {
  // More than a pipe holds: written a piece at a time as the child reads. The first piece fills
  // the pipe before any reader runs, so the feed has to wait for one.
  std::string big(1 << 20, 'k');
  auto in = platform::make_pipe();
  auto out = platform::make_pipe();
  ASSERT_TRUE(in && out);
  platform::InputFeed feed(std::move(in->write), big);
  EXPECT_FALSE(feed.pump());
  EXPECT_FALSE(feed.done());
  platform::SpawnSpec spec;
  spec.program = "wc";
  spec.args = {"-c"};
  spec.fds = {{0, in->read.get()}, {1, out->write.get()}, {2, -1}};
  auto pid = platform::spawn(spec);
  ASSERT_TRUE(pid.has_value());
  in->read.reset();
  out->write.reset();
  while (!feed.pump()) {
    pollfd p{feed.fd(), POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
  EXPECT_TRUE(feed.done());
  EXPECT_EQ(feed.fd(), -1);
  std::string counted;
  char buf[64];
  for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) counted.append(buf, static_cast<size_t>(n));
  platform::wait_child(*pid);
  EXPECT_EQ(std::stoul(counted), big.size());

  // A child that reads nothing and ends: the feed ends, and the process is not killed by
  // SIGPIPE even where it is not ignored.
  struct sigaction previous {}, dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &previous);
  auto in2 = platform::make_pipe();
  ASSERT_TRUE(in2.has_value());
  spec.program = "true";
  spec.args = {};
  spec.fds = {{0, in2->read.get()}, {1, -1}, {2, -1}};
  auto quitter = platform::spawn(spec);
  ASSERT_TRUE(quitter.has_value());
  in2->read.reset();
  platform::wait_child(*quitter);
  platform::InputFeed gone(std::move(in2->write), big);
  EXPECT_TRUE(gone.pump());
  EXPECT_TRUE(gone.done());
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
  ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace kivo::curl
