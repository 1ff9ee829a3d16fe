// The QR login against the fake bot API, on a fake clock.
#include <gtest/gtest.h>

#include "fake_bot_api.hpp"
#include "fake_clock.hpp"
#include "login.hpp"
#include "qr_decode.hpp"
#include "support/base64.hpp"
#include "support/qr_png.hpp"

namespace kivo::phone {
namespace {

using namespace std::chrono_literals;
using testing::FakeBotApi;
using testing::FakeClock;
using testing::Json;
using testing::ServedRequest;
using testing::ServedResponse;

// The requests go over a real loopback connection while the waits run on the fake clock, so a
// login of two minutes takes hardly any real time. Events pile up over several runs in one test
// unless the test clears them.
class LoginTest : public ::testing::Test {
 protected:
  Result<loginResult> run_login(ContextPtr ctx = nullptr) {
    // The deadline is measured on the fake clock and so is used up by the waits between polls, not
    // by real time.
    if (!ctx) ctx = Context::with_timeout(Context::background(clock), 120s);
    http::Client client(login_client_options());
    return login(ctx, client, api.base_url(), [this](const Event& e) { events.push_back(e); });
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.type);
    return out;
  }
  // The default leaves the base URL empty, which a binding may do. Passing a value tests how it is
  // compared with the address the login used.
  static Json confirmed(std::string baseurl = "") {
    return Json{{"status", "confirmed"},   {"bot_token", "bot-token"},     {"ilink_bot_id", "bot@im.bot"},
                {"baseurl", baseurl},      {"ilink_user_id", "owner@im.wechat"}};
  }

  FakeBotApi api;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::vector<Event> events;
};

TEST_F(LoginTest, ShowsTheCodeFollowsTheScanAndReturnsTheBinding) {
  // The key contains a blank and a slash, so that the encoding of the status query can be checked
  // at the end.
  api.set_qr("key a/b", "https://login.example/qr?key=a");
  // The status "scaned", with one n, is accepted and reported as "scanned" too. "wait" causes no
  // event, and a repeated scan is reported each time, which makes three events from these five
  // answers.
  api.script_status({Json{{"status", "wait"}}, Json{{"status", "scaned"}}, Json{{"status", "scanned"}},
                     Json{{"status", "scanned"}}, confirmed()});
  auto r = run_login();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->ilink_user_id, "owner@im.wechat");
  EXPECT_EQ(r->bot_token, "bot-token");
  EXPECT_EQ(event_types(), (std::vector<std::string>{"qr", "scanned", "scanned", "scanned"}));
  // Five answers need four waits of one second. There is none after the confirmation.
  EXPECT_EQ(clock->sleeps(), (std::vector<Duration>(4, 1s)));

  // The image is a PNG whose code reads back as the login URL.
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(events[0].qr.starts_with(prefix));
  auto png = base64::decode(std::string_view(events[0].qr).substr(prefix.size()));
  ASSERT_TRUE(png);
  // The first byte of a PNG file is 0x89 and the letters follow it, so the comparison starts at
  // index 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(testing::decode_qr_png(*png), "https://login.example/qr?key=a");

  auto qr_req = api.requests(FakeBotApi::kQrPath).at(0);
  EXPECT_EQ(qr_req.method, "GET");
  EXPECT_EQ(qr_req.query, "bot_type=3");
  EXPECT_EQ(qr_req.header("ilink-app-clientversion"), "1");
  // There is no token yet at this point of the login, so no authorization header may be sent.
  EXPECT_FALSE(qr_req.has_header("authorization"));
  auto status_req = api.requests(FakeBotApi::kStatusPath).at(0);
  // As a query value the blank of "key a/b" turns into a plus sign and the slash into %2F.
  EXPECT_EQ(status_req.query, "qrcode=key+a%2Fb");
}

TEST_F(LoginTest, RefusalsOfTheLogin) {
  // The flag tells whether the login failed before or after the code was shown. 2048 bytes of code
  // content are accepted and 2049 are not, and a key of 4097 bytes is refused. Status words are
  // compared with their case, so "Confirmed" is not a confirmation.
  struct Case {
    Json qr;
    std::vector<Json> status;
    std::string error;
    bool qr_shown;
  } cases[] = {
      {Json{{"qrcode", "k"}, {"qrcode_img_content", std::string(2049, 'u')}}, {}, "invalid QR", false},
      {Json{{"qrcode", "k"}, {"qrcode_img_content", std::string(2048, 'u')}}, {Json{{"status", "expired"}}}, "QR expired", true},
      {Json{{"qrcode", ""}, {"qrcode_img_content", "u"}}, {}, "invalid QR", false},
      {Json{{"qrcode", std::string(4097, 'k')}, {"qrcode_img_content", "u"}}, {}, "invalid QR", false},
      {Json{{"qrcode", 5}}, {}, "invalid response", false},
      {Json{{"qrcode", "k"}, {"qrcode_img_content", "u"}}, {Json{{"status", "bogus"}}}, "invalid status", true},
      {Json{{"qrcode", "k"}, {"qrcode_img_content", "u"}}, {Json{{"status", "Confirmed"}}}, "invalid status", true},
      {Json{{"qrcode", "k"}, {"qrcode_img_content", "u"}}, {confirmed("https://elsewhere.example")}, "invalid binding", true},
  };
  for (const auto& c : cases) {
    // The fixture keeps its events between runs, and an old "qr" event would make a later case
    // look as if its code had been shown.
    events.clear();
    // The handler gets its own copy of the answer, since the server may hold on to it after this
    // step of the loop is over.
    api.route(std::string(FakeBotApi::kQrPath), [q = c.qr](const ServedRequest&) {
      ServedResponse r;
      r.body = q.dump();
      return r;
    });
    api.script_status(c.status);
    auto r = run_login();
    ASSERT_FALSE(r) << c.qr.dump();
    EXPECT_EQ(r.error().text, c.error) << c.qr.dump();
    // A refusal before the code is shown leaves the list empty, so that is tested before the first
    // element is read.
    EXPECT_EQ(!events.empty() && events[0].type == "qr", c.qr_shown) << c.qr.dump();
  }
}

TEST_F(LoginTest, AcceptedBaseUrlsOfTheBinding) {
  const std::string base = api.base_url();
  // Trailing slashes don't count when the address is compared, but the extra path tried after the
  // loop makes it a different one.
  for (const std::string& ok : {std::string(), base, base + "//"}) {
    api.script_status({confirmed(ok)});
    EXPECT_TRUE(run_login()) << ok;
  }
  api.script_status({confirmed(base + "/x")});
  EXPECT_EQ(run_login().error().text, "invalid binding");
  // dump() writes the line breaks as JSON escapes, so the answer stays valid JSON and the
  // characters are back in the token once it has been parsed.
  for (const char* token : {"tok\r\nX-Injected: 1", "tok\nX-Injected: 1"}) {
    Json answer = confirmed();
    answer["bot_token"] = token;
    api.script_status({answer});
    EXPECT_EQ(run_login().error().text, "invalid binding") << token;
  }
}

TEST(ValidLogin, Table) {
  auto good = loginResult{"confirmed", "token", "bot", "", "owner"};
  EXPECT_TRUE(validLogin(good, "https://api.example"));
  // Each case changes a fresh copy of the good binding, so a refusal can only come from that one
  // change.
  auto with = [&](auto change) {
    loginResult r = good;
    change(r);
    return validLogin(r, "https://api.example");
  };
  // The status is not judged here. The login itself refuses unknown ones, with "invalid status".
  EXPECT_TRUE(with([](loginResult& r) { r.status = "anything"; }));
  // The limits are inclusive: 8192 bytes for the token and 255 for the user ID further down.
  EXPECT_TRUE(with([](loginResult& r) { r.bot_token = std::string(8192, 't'); }));
  EXPECT_FALSE(with([](loginResult& r) { r.bot_token = std::string(8193, 't'); }));
  EXPECT_FALSE(with([](loginResult& r) { r.bot_token.clear(); }));
  EXPECT_FALSE(with([](loginResult& r) { r.ilink_bot_id.clear(); }));
  EXPECT_TRUE(with([](loginResult& r) { r.ilink_user_id = std::string(255, 'u'); }));
  EXPECT_FALSE(with([](loginResult& r) { r.ilink_user_id = std::string(256, 'u'); }));
  // A comma, a star and any blank are refused in a user ID, and so is an empty one.
  for (const char* bad : {"a,b", "*", "a b", "a\tb", "a\rb", "a\nb", ""}) {
    EXPECT_FALSE(with([&](loginResult& r) { r.ilink_user_id = bad; })) << bad;
  }
  EXPECT_TRUE(with([](loginResult& r) { r.baseurl = "https://api.example///"; }));
  // The address starts with the expected one but names another host, so comparing the beginning is
  // not enough.
  EXPECT_FALSE(with([](loginResult& r) { r.baseurl = "https://api.example.evil"; }));
  // A control character in any part of the binding: the token would put it into every
  // request's headers.
  for (const std::string& bad : std::vector<std::string>{"\r\nX-Injected: 1", "\n", std::string(1, '\0'), "\t", "\x1f", "\x7f"}) {
    // Each character is tried at the end of every field and for the token also at the start, so a
    // check of one end alone would not pass.
    EXPECT_FALSE(with([&](loginResult& r) { r.bot_token = "tok" + bad; })) << bad;
    EXPECT_FALSE(with([&](loginResult& r) { r.bot_token = bad + "tok"; })) << bad;
    EXPECT_FALSE(with([&](loginResult& r) { r.ilink_bot_id = "bot" + bad; })) << bad;
    EXPECT_FALSE(with([&](loginResult& r) { r.ilink_user_id = "owner" + bad; })) << bad;
    EXPECT_FALSE(with([&](loginResult& r) { r.baseurl = "https://api.example" + bad; })) << bad;
  }
  // These three bytes are U+2028, the Unicode line separator. Each is above 0x7f, and the check
  // goes by single bytes.
  EXPECT_TRUE(with([](loginResult& r) { r.bot_token = "tok\xe2\x80\xa8"; }));  // not a control byte
}

TEST_F(LoginTest, NeverConfirmedEndsAtTheDeadline) {
  // Only one answer is scripted, yet the server keeps giving it for as long as the login polls.
  api.script_status({Json{{"status", "wait"}}});
  auto r = run_login();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "context deadline exceeded");
  // The deadline is 120 seconds and the wait between polls one second, which leaves room for 120
  // requests. One more would mean polling past the deadline.
  EXPECT_EQ(api.requests(FakeBotApi::kStatusPath).size(), 120u);
}

TEST_F(LoginTest, TransportStatusAndBodyFailures) {
  auto answer = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServedResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  };
  // The redirect leads back to the same path, so a client that followed it would go round in
  // circles instead of reporting a rejection. 131073 is one byte more than 128 KiB. The cut-off
  // JSON arrives with status 200, so only parsing it can fail.
  struct Case {
    ServedResponse response;
    std::string error;
  } cases[] = {
      {answer(302, "", {{"Location", "/ilink/bot/get_bot_qrcode?bot_type=3"}}), "request rejected"},
      {answer(500, "{}"), "request rejected"},
      {answer(200, std::string(131073, ' ')), "invalid response size"},
      {answer(200, "{\"qrcode\":"), "invalid response"},
      {ServedResponse::dropped(), "request failed"},
  };
  for (const auto& c : cases) {
    api.route(std::string(FakeBotApi::kQrPath), [r = c.response](const ServedRequest&) { return r; });
    auto r = run_login();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
  }
  // A body of exactly the limit is read.
  api.route(std::string(FakeBotApi::kQrPath), [](const ServedRequest&) {
    std::string body = Json{{"qrcode", "k"}, {"qrcode_img_content", "u"}}.dump();
    // JSON allows blanks after the value, so padding brings the body to exactly 131072 bytes
    // without changing what it says.
    body += std::string(131072 - body.size(), ' ');
    ServedResponse r;
    r.body = body;
    return r;
  });
  api.script_status({Json{{"status", "expired"}}});
  // "QR expired" comes from the status request, so reaching it proves that the padded answer was
  // accepted.
  EXPECT_EQ(run_login().error().text, "QR expired");
}

TEST(QrImage, EncodesAtLevelMWithFivePixelsAModule) {
  // The three texts cover a short URL, the longest content the login accepts, and UTF-8 beyond
  // ASCII.
  for (const std::string& text : {std::string("https://login.example/qr?key=abc"), std::string(2048, 'x'),
                                  std::string("\xE6\x89\xAB\xE7\xA0\x81 scan me")}) {
    auto png = qr::encode_png(text, 5);
    ASSERT_TRUE(png) << text.size();
    EXPECT_EQ(testing::decode_qr_png(*png), text);
    // The width in the IHDR chunk is a whole number of 5-pixel modules.
    uint32_t width = (uint32_t{static_cast<unsigned char>((*png)[16])} << 24) |
                     (uint32_t{static_cast<unsigned char>((*png)[17])} << 16) |
                     (uint32_t{static_cast<unsigned char>((*png)[18])} << 8) | static_cast<unsigned char>((*png)[19]);
    // The width starts at byte 16, after the 8-byte signature and the chunk's length and type of 4
    // bytes each, and is stored with its highest byte first.
    EXPECT_EQ(width % 5, 0u);
    // The quiet zone takes 4 modules on each side, 8 in all. An image 185 pixels wide has 37
    // modules; less 8 and 21 that leaves 8, a multiple of 4, so the code is 29 modules wide.
    EXPECT_EQ((width / 5 - 8 - 21) % 4, 0u);  // a QR side is 21 + 4k modules, plus the quiet zone
  }
  // The largest QR code holds 2331 bytes at level M, so 2048 fit and 3000 don't. An empty text is
  // refused as well.
  EXPECT_FALSE(qr::encode_png(std::string(3000, 'x'), 5));
  EXPECT_FALSE(qr::encode_png("", 5));
}

}  // namespace
}  // namespace kivo::phone
