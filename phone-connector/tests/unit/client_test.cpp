// The bot API client against the fake bot API.
#include <gtest/gtest.h>

#include "fake_bot_api.hpp"
#include "mervo/platform/weixin/client.hpp"
#include "mervo/platform/weixin/endpoints.hpp"
#include "scoped_env.hpp"
#include "support/base64.hpp"

namespace kivo::phone::weixin {
namespace {

using namespace std::chrono_literals;
using phone::testing::FakeBotApi;
using phone::testing::Json;
using phone::testing::ServedRequest;
using phone::testing::ServedResponse;

// Each caller gets its own cancellable context on the real clock, so cancelling one in a test
// cannot end another call.
ContextPtr client_background() { return Context::with_cancel(Context::background(real_clock())); }

ServedResponse body(int status, std::string text) {
  ServedResponse r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

TEST(ApiClient, BaseUrlGetsExactlyOneSlashAndBlankMeansBuiltIn) {
  EXPECT_EQ(newAPIClient("https://a.example///", "t", "", nullptr).baseURL, "https://a.example/");
  // Token and route tag are trimmed of surrounding white space, newlines included, before they are
  // kept.
  EXPECT_EQ(newAPIClient("https://a.example", " t \n", " tag ", nullptr).token, "t");
  EXPECT_EQ(newAPIClient("https://a.example", "t", " tag ", nullptr).routeTag, "tag");
  // The built-in base applies only while this variable gives none, so a value inherited from the
  // machine must not leak into the next check.
  kivo::testing::ScopedEnv unset("KIVO_PHONE_API_BASE_URL", nullptr);
  EXPECT_EQ(newAPIClient("   ", "t", "", nullptr).baseURL, builtin_api_base() + "/");
  kivo::testing::ScopedEnv set("KIVO_PHONE_API_BASE_URL", "http://127.0.0.1:1234/");
  // The value from the environment goes through the same slash rule: it already ends in one and
  // does not gain a second.
  EXPECT_EQ(newAPIClient("", "t", "", nullptr).baseURL, "http://127.0.0.1:1234/");
}

// Two clients make the same call, one with a token, route tag and context token, the other with
// all three empty. Comparing the two requests shows which headers and fields are left out when
// their value is empty.
TEST(ApiClient, SendsItsHeadersAndTheBaseInfo) {
  FakeBotApi api;
  auto with_token = newAPIClient(api.base_url(), "secret", "route-7", nullptr);
  ASSERT_TRUE(with_token.getConfig(client_background(), "peer", "ctx-tok"));
  auto without = newAPIClient(api.base_url(), "", "", nullptr);
  ASSERT_TRUE(without.getConfig(client_background(), "peer", ""));
  auto reqs = api.requests(FakeBotApi::kConfigPath);
  ASSERT_EQ(reqs.size(), 2u);
  const ServedRequest& a = reqs[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("authorizationtype"), "ilink_bot_token");
  EXPECT_EQ(a.header("authorization"), "Bearer secret");
  EXPECT_EQ(a.header("skroutetag"), "route-7");
  EXPECT_EQ(a.header("content-length"), std::to_string(a.body.size()));
  // The body is compared as raw text, so the order of the fields counts as well as their values.
  EXPECT_EQ(a.body, R"({"ilink_user_id":"peer","context_token":"ctx-tok","base_info":{"channel_version":"mervo-weixin/1.0"}})");
  // The UIN is base64 of a decimal number, fresh for each request.
  auto uin = base64::decode(a.header("x-wechat-uin"));
  ASSERT_TRUE(uin);
  EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos);
  const ServedRequest& b = reqs[1];
  // The check is for presence: an absent header has to be told apart from one sent with an empty
  // value.
  EXPECT_FALSE(b.has_header("authorization"));
  EXPECT_EQ(b.header("authorizationtype"), "ilink_bot_token");
  EXPECT_FALSE(b.has_header("skroutetag"));
  EXPECT_EQ(b.body, R"({"ilink_user_id":"peer","base_info":{"channel_version":"mervo-weixin/1.0"}})");
}

TEST(ApiClient, ExpiredLongPollIsAnEmptyAnswerWithTheSameCursor) {
  FakeBotApi api;
  api.set_hold(3000ms);
  auto client = newAPIClient(api.base_url(), "t", "", nullptr);
  // A 1 ms long poll gets a client timeout of 5.001 s; cut it short with a server that holds
  // longer than that.
  api.route(std::string(FakeBotApi::kUpdatesPath), [](const ServedRequest&) {
    // 5500 ms is 499 ms past the client's limit of 5.001 s. A sleep below that limit would let the
    // answer arrive, and the test would then cover an ordinary poll instead of an expired one.
    std::this_thread::sleep_for(5500ms);
    return body(200, "{}");
  });
  // Had the server's late answer been read, the cursor would be its empty one.
  auto r = client.getUpdates(client_background(), "cursor-9", 1);
  // Running out of time counts as success here, while a cancelled context, in the next test, is an
  // error.
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_EQ(r->get_updates_buf, "cursor-9");
  EXPECT_EQ(api.requests(FakeBotApi::kUpdatesPath)[0].body,
            R"({"get_updates_buf":"cursor-9","base_info":{"channel_version":"mervo-weixin/1.0"}})");
}

TEST(ApiClient, PollErrorsAndAnswers) {
  FakeBotApi api;
  auto client = newAPIClient(api.base_url(), "t", "", nullptr);
  // The status is 200 and the JSON is well formed, but ret is a string where a number is expected,
  // so it is the decoding that fails.
  api.route(std::string(FakeBotApi::kUpdatesPath), [](const ServedRequest&) { return body(200, "{\"ret\":\"zero\"}"); });
  auto bad = client.getUpdates(client_background(), "", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("weixin: getUpdates json: ")) << bad.error().text;

  auto cancelled = client_background();
  // The context is cancelled before the call starts. The error is then the bare context text,
  // without the "weixin: getUpdates" prefix that the other two failures carry.
  cancelled->cancel();
  auto ended = client.getUpdates(cancelled, "", 0);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "context canceled");

  // Nothing is expected to listen on this loopback port, so the request fails while connecting and
  // the error names the method, Post.
  auto refused = newAPIClient("http://127.0.0.1:9", "t", "", nullptr).getUpdates(client_background(), "", 0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with("weixin: getUpdates: Post ")) << refused.error().text;
}

TEST(ApiClient, SendMessageAnswers) {
  FakeBotApi api;
  auto client = newAPIClient(api.base_url(), "t", "", nullptr);
  // The answers are used up in order, one for each sendMessage call, so the six calls below must
  // keep this order. The first two bodies, empty and blank, both count as success.
  api.script_send({body(200, ""), body(200, "  \n"), body(200, R"({"ret":0,"errcode":7})"),
                   body(200, R"({"ret":-2,"errcode":0,"errmsg":"x"})"), body(200, "not json " + std::string(300, 'z')),
                   body(500, std::string(600, 'e'))});
  sendMessageReq req;
  EXPECT_TRUE(client.sendMessage(client_background(), &req));
  EXPECT_TRUE(client.sendMessage(client_background(), &req));
  EXPECT_TRUE(client.sendMessage(client_background(), &req));  // errcode alone is no failure
  auto declined = client.sendMessage(client_background(), &req);
  ASSERT_FALSE(declined);
  // A ret other than zero is what makes this a failure; errcode is 0 and is merely quoted.
  EXPECT_EQ(declined.error().text, "weixin: sendMessage: ret=-2 errcode=0 errmsg=x");
  auto garbled = client.sendMessage(client_background(), &req);
  ASSERT_FALSE(garbled);
  EXPECT_TRUE(garbled.error().text.starts_with("weixin: sendMessage: response json: ")) << garbled.error().text;
  // The quoted body is shortened: the 9 bytes of "not json " and 247 of the 300 z's make 256
  // bytes, followed by an ellipsis.
  EXPECT_TRUE(garbled.error().text.ends_with(std::string(247, 'z') + "…")) << garbled.error().text;
  auto failed = client.sendMessage(client_background(), &req);
  ASSERT_FALSE(failed);
  // An HTTP error quotes more of the body than a JSON error does: 512 of the 600 bytes before the
  // ellipsis.
  EXPECT_EQ(failed.error().text, "weixin: sendMessage: http 500: " + std::string(512, 'e') + "…");
  EXPECT_EQ(client.sendMessage(client_background(), nullptr).error().text, "weixin: sendMessage: nil request");
}

TEST(ApiClient, SendTextBuildsOneTextItem) {
  FakeBotApi api;
  auto client = newAPIClient(api.base_url(), "t", "", nullptr);
  // A context token of one space counts as missing.
  EXPECT_EQ(client.sendText(client_background(), "peer", "hi", " ", "c").error().text,
            "weixin: context_token is required for send");
  EXPECT_EQ(client.sendText(client_background(), "peer", " \n", "tok", "c").error().text, "weixin: sendText: empty item_list");
  ASSERT_TRUE(client.sendText(client_background(), "peer", "<hi> & bye", "tok", "mv-1"));
  // One request in all proves that the two refusals above were decided locally and sent nothing.
  ASSERT_EQ(api.requests(FakeBotApi::kSendPath).size(), 1u);
  EXPECT_EQ(api.requests(FakeBotApi::kSendPath)[0].body,
            R"({"msg":{"from_user_id":"","to_user_id":"peer","client_id":"mv-1","message_type":2,"message_state":2,)"
            R"("item_list":[{"type":1,"text_item":{"text":"\u003chi\u003e \u0026 bye"}}],"context_token":"tok"},)"
            R"("base_info":{"channel_version":"mervo-weixin/1.0"}})");
}

TEST(ApiClient, UploadUrlAndConfigRefusals) {
  FakeBotApi api;
  auto client = newAPIClient(api.base_url(), "t", "", nullptr);
  // A blank upload_param counts as empty, and the thumbnail parameter does not make up for it.
  api.set_upload_answer([](const Json&) { return Json{{"upload_param", " "}, {"thumb_upload_param", "x"}}; });
  auto empty = client.getUploadURL(client_background(), getUploadURLRequest{});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text.starts_with("weixin: getUploadUrl: empty upload_param and upload_full_url in {"));
  EXPECT_EQ(api.requests(FakeBotApi::kUploadUrlPath)[0].body, R"({"base_info":{"channel_version":"mervo-weixin/1.0"}})");

  // For getConfig an errcode alone is a failure even with ret 0, unlike sendMessage, which accepts
  // that combination.
  api.set_config_answer(Json{{"ret", 0}, {"errcode", 5}, {"errmsg", "no"}});
  auto refused = client.getConfig(client_background(), "u", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "weixin: getConfig ret=0 errcode=5 errmsg=no");
}

TEST(ApiClient, OversizedBodyIsRefused) {
  FakeBotApi api;
  // The body is one byte over the limit: 64 * 1024 * 1024 is 67108864, and 67108865 bytes are
  // served.
  api.route(std::string(FakeBotApi::kConfigPath),
            [](const ServedRequest&) { return body(200, std::string(kMaxApiBody + 1, ' ')); });
  // 64 MiB through loopback can outlast the usual 15 seconds on a loaded machine.
  auto client = newAPIClient(api.base_url(), "t", "", std::make_shared<http::Client>(http::client_options(120s)));
  auto r = client.getConfig(client_background(), "u", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "weixin: getConfig: response body exceeds 67108864 bytes");
}

TEST(ApiClient, RedirectIsAnHttpErrorAndNotFollowed) {
  FakeBotApi api;
  // A second server stands at the redirect's target, so its request log shows whether the client
  // went there.
  FakeBotApi elsewhere;
  api.route(std::string(FakeBotApi::kSendPath), [&](const ServedRequest&) {
    ServedResponse r;
    // A 307 keeps the method and the body, so a client that followed it would repeat the whole
    // POST at the other address.
    r.status = 307;
    r.headers = {{"Location", elsewhere.base_url() + "/ilink/bot/sendmessage"}};
    return r;
  });
  auto client = newAPIClient(api.base_url(), "secret", "", nullptr);
  sendMessageReq req;
  auto r = client.sendMessage(client_background(), &req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("weixin: sendMessage: http 307")) << r.error().text;
  EXPECT_TRUE(elsewhere.requests(FakeBotApi::kSendPath).empty());
}

}  // namespace
}  // namespace kivo::phone::weixin
