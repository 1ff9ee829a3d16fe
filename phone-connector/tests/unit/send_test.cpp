// Replies in chunks and media through the CDN, within the send budget.
#include "mervo/platform/weixin/cdn.hpp"
#include "platform_fixture.hpp"
#include "support/base64.hpp"
#include "support/text.hpp"
#include "test_crypto.hpp"

namespace kivo::phone::weixin {
namespace {

// Sets just the body, so a refusal scripted with it comes from the "ret" in the JSON and not from
// an HTTP status.
ServedResponse answer(std::string body) {
  ServedResponse r;
  r.body = std::move(body);
  return r;
}

std::string chunk_text(const Json& sent) { return sent["msg"]["item_list"][0]["text_item"]["text"]; }

TEST_F(PlatformTest, LongRepliesGoOutInChunksOfCharacters) {
  auto p = make();
  // The text has 3802 bytes, as the last character takes three, yet it goes out whole: the limit
  // of 3800 counts characters.
  std::string one = std::string(3799, 'a') + "\xE4\xBD\xA0";  // 3800 characters
  ASSERT_TRUE(p->Reply(context(), reply_to("owner@im", "tok"), one));
  ASSERT_EQ(api.sent().size(), 1u);
  EXPECT_EQ(chunk_text(api.sent()[0]), one);
  EXPECT_TRUE(clock->sleeps().empty());

  // The bad byte counts as one character, which pushes it into a second chunk, where it is sent as
  // U+FFFD.
  std::string two = one + "\xFF";  // 3801 characters, the last an invalid byte
  ASSERT_TRUE(p->Reply(context(), reply_to("owner@im", "tok"), two));
  auto sent = api.sent();
  // The list also holds the message of the first reply, so the two chunks are at 1 and 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(chunk_text(sent[1]), one);
  EXPECT_EQ(chunk_text(sent[2]), "\xEF\xBF\xBD");
  // The pause lies between chunks and not after the last one: two chunks, one sleep.
  EXPECT_EQ(clock->sleeps(), std::vector<Duration>{100ms});
  for (const auto& s : sent) {
    EXPECT_EQ(s["msg"]["to_user_id"], "owner@im");
    EXPECT_EQ(s["msg"]["context_token"], "tok");
    std::string id = s["msg"]["client_id"];
    // The prefix "mv-" and twelve more characters.
    EXPECT_EQ(id.size(), 15u);
    EXPECT_TRUE(id.starts_with("mv-"));
  }
  // Blank text sends nothing.
  ASSERT_TRUE(p->Reply(context(), reply_to("owner@im", "tok"), " \n "));
  EXPECT_EQ(api.sent().size(), 3u);
}

TEST_F(PlatformTest, AFailedChunkSendsTheNoticeUnlessThrottled) {
  auto p = make();
  // 7610 characters make three chunks of 3800, 3800 and 10.
  const std::string text = std::string(3800 * 2 + 10, 'x');
  // The answers are used in order: the first chunk passes and the second is refused. The notice
  // that follows is past the script and gets the fake's usual answer.
  api.script_send({answer("{}"), answer(R"({"ret":-1,"errcode":9,"errmsg":"bad"})")});
  auto failed = p->Reply(context(), reply_to("owner@im", "tok"), text);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "weixin: send chunk 2/3: weixin: sendMessage: ret=-1 errcode=9 errmsg=bad");
  auto sent = api.sent();
  ASSERT_EQ(sent.size(), 3u);  // chunk 1, chunk 2 (refused), the notice; chunk 3 never
  EXPECT_EQ(chunk_text(sent[2]), "⚠️ 消息发送不完整，请在终端查看完整结果。");
  EXPECT_EQ(sent[2]["msg"]["context_token"], "tok");

  // A ret of -2 is told apart from other failures and reported as throttling. A notice would be
  // one more send for a bot that is already limited.
  api.script_send({answer(R"({"ret":-2,"errcode":0,"errmsg":"limited"})")});
  auto throttled = p->Reply(context(), reply_to("owner@im", "tok"), text);
  ASSERT_FALSE(throttled);
  EXPECT_TRUE(throttled.error().text.starts_with(
      "weixin: send chunk 1/3: weixin: sendMessage throttled by ilink (ret=-2); the bot is rate-limited"))
      << throttled.error().text;
  EXPECT_TRUE(throttled.error().text.ends_with(": weixin: sendMessage: ret=-2 errcode=0 errmsg=limited"));
  EXPECT_EQ(api.sent().size(), 4u);  // no notice after a throttled failure
}

TEST_F(PlatformTest, TheTokenComesFromTheMessageOrTheStore) {
  auto p = make();
  // A blank token counts as none, and the store has nothing for this peer yet.
  EXPECT_EQ(p->Reply(context(), reply_to("owner@im", " "), "hi").error().text,
            "weixin: missing context_token for peer \"owner@im\" - user must send a message to the bot first");
  // A context of the base type is not one that this platform made, so there is no peer to look up.
  EXPECT_EQ(p->Reply(context(), std::make_shared<core::ReplyContext>(), "hi").error().text, "weixin: invalid reply context");
  p->setContextToken("owner@im", "stored");
  auto rc = reply_to("owner@im", "");
  ASSERT_TRUE(p->Reply(context(), rc, "hi"));
  EXPECT_EQ(rc->contextToken, "stored");  // filled in place
  EXPECT_EQ(api.sent().back()["msg"]["context_token"], "stored");
  // Media sends need a token just as text does, but report its absence with a shorter message.
  EXPECT_EQ(p->SendImage(context(), reply_to("nobody", ""), core::ImageAttachment{"image/png", "x", ""}).error().text,
            "weixin: missing context_token for peer \"nobody\"");
}

TEST_F(PlatformTest, ImagesAreUploadedEncryptedAndSentAsOneItem) {
  auto p = make();
  // 1000 is no multiple of 16, so the padding shows: the encrypted size is rounded up to 63 * 16 =
  // 1008.
  const std::string data(1000, '\x42');
  ASSERT_TRUE(p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", data, "x.png"}));

  auto url_reqs = api.requests(FakeBotApi::kUploadUrlPath);
  ASSERT_EQ(url_reqs.size(), 1u);
  Json req = Json::parse(url_reqs[0].body);
  EXPECT_EQ(req["media_type"], 1);
  EXPECT_EQ(req["to_user_id"], "owner@im");
  EXPECT_EQ(req["rawsize"], 1000);
  EXPECT_EQ(req["filesize"], 1008);
  EXPECT_EQ(req["no_need_thumb"], true);
  // The hash and "rawsize" describe the plain image, "filesize" the encrypted one.
  EXPECT_EQ(req["rawfilemd5"], phone::testing::md5_hex(data));
  std::string filekey = req["filekey"];
  EXPECT_EQ(filekey.size(), 32u);
  std::string key;
  // The upload request carries the key as hex text. Decoded to 16 bytes, it has to open what the
  // CDN received.
  ASSERT_TRUE(text::hex_decode(req["aeskey"].get<std::string>(), key));
  ASSERT_EQ(key.size(), 16u);

  auto uploads = cdn.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  // The same filekey in the URL request and in the upload ties the two together.
  EXPECT_EQ(uploads[0].filekey, filekey);
  EXPECT_EQ(phone::testing::decrypt(uploads[0].cipher, key), data);

  Json sent = api.sent().at(0);
  Json item = sent["msg"]["item_list"][0];
  EXPECT_EQ(item["type"], 2);
  // The message points to the image by the value with which the CDN answered the upload, so the
  // upload has to finish before the message can be built.
  EXPECT_EQ(item["image_item"]["media"]["encrypt_query_param"], uploads[0].answered);
  // Here the key is base64 over its hex text, not over the raw bytes: 32 hex digits give 44
  // characters, where the 16 bytes would give 24.
  EXPECT_EQ(item["image_item"]["media"]["aes_key"], base64::encode(phone::testing::hex(key)));
  EXPECT_EQ(item["image_item"]["media"]["encrypt_type"], 1);
  EXPECT_EQ(item["image_item"]["mid_size"], 1008);
  std::string client_id = sent["msg"]["client_id"];
  // Media messages have a client id four characters longer than the 15 of a text reply.
  EXPECT_EQ(client_id.size(), 19u);
  EXPECT_EQ(p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "", ""}).error().text,
            "weixin: empty image");
}

TEST_F(PlatformTest, FilesAreSentAsVideoOrFileByTypeAndName) {
  auto p = make();
  // The MIME type says nothing of use here, so the extension decides, and ".MOV" matches without
  // regard to case.
  ASSERT_TRUE(p->SendFile(context(), reply_to("owner@im", "tok"),
                          core::FileAttachment{"application/octet-stream", "movie", "clip.MOV"}));
  ASSERT_TRUE(p->SendFile(context(), reply_to("owner@im", "tok"), core::FileAttachment{"text/plain", "notes", " notes.txt "}));
  // Four sends fit the budget of the default window; this is the fourth.
  ASSERT_TRUE(p->SendFile(context(), reply_to("owner@im", "tok"), core::FileAttachment{"", "raw", ""}));
  auto url_reqs = api.requests(FakeBotApi::kUploadUrlPath);
  // Three files make three uploads, which stays below the default budget of four.
  ASSERT_EQ(url_reqs.size(), 3u);
  EXPECT_EQ(Json::parse(url_reqs[0].body)["media_type"], 2);
  EXPECT_EQ(Json::parse(url_reqs[1].body)["media_type"], 3);
  auto sent = api.sent();
  ASSERT_EQ(sent.size(), 3u);
  Json video = sent[0]["msg"]["item_list"][0];
  EXPECT_EQ(video["type"], 5);
  // The video size is that of the encrypted data, so the 5 bytes of "movie" count as 16. The
  // file's "len" below is the plain size, written as a string.
  EXPECT_EQ(video["video_item"]["video_size"], cipherSize(5));
  Json file = sent[1]["msg"]["item_list"][0];
  EXPECT_EQ(file["type"], 4);
  EXPECT_EQ(file["file_item"]["file_name"], "notes.txt");
  EXPECT_EQ(file["file_item"]["len"], "5");
  // A file without a name is sent under a default one.
  EXPECT_EQ(sent[2]["msg"]["item_list"][0]["file_item"]["file_name"], "file.bin");

  // The extension is taken from the last part of the path: "dir.mp4/file" has none there, and
  // "mp4" without a dot is a name, not an extension. The MIME type is trimmed and compared without
  // case.
  struct Case {
    const char* mime;
    const char* name;
    bool video;
  } cases[] = {{" Video/QuickTime ", "", true}, {"", "a/b.c/movie.webm", true}, {"", "dir.mp4/file", false},
               {"", "x.MKV", true},             {"image/png", "x.png", false}, {"", "mp4", false}};
  for (const auto& c : cases) EXPECT_EQ(isVideoFile(c.mime, "", c.name), c.video) << c.mime << c.name;
}

TEST_F(PlatformTest, PushBudgetRefusesTheFifthMediaBeforeItsUpload) {
  auto p = make();
  // The token is given and the image is not empty, which leaves the budget as the reason for a
  // refusal.
  auto send = [&] { return p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""}); };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(send()) << i;
  auto fifth = send();
  ASSERT_FALSE(fifth);
  EXPECT_EQ(fifth.error().text,
            "weixin: push budget exhausted (4 push messages in the last 24h0m0s); ilink throttles the bot after "
            "roughly 5-6 pushes per window — reduce messages or re-login later");
  EXPECT_EQ(cdn.uploads().size(), 4u);  // refused before any transfer
  EXPECT_EQ(api.requests(FakeBotApi::kUploadUrlPath).size(), 4u);
  EXPECT_EQ(api.sent().size(), 4u);
  // Text replies are never counted or refused.
  ASSERT_TRUE(p->Reply(context(), reply_to("owner@im", "tok"), "still fine"));
  // The refusal recorded no time: once the first four age out, sends pass again.
  clock->advance(24h + 1s);
  // The clock stands one second past the window, so the result does not hang on how the exact edge
  // is treated.
  ASSERT_TRUE(send());

  // A smaller budget from the options.
  auto small = make({{"burst_limit", int64_t{1}}, {"burst_window_secs", 90.0}});
  // The count belongs to one platform: `p` has just sent to the same peer, yet the single push
  // that `small` allows is still free.
  ASSERT_TRUE(small->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""}));
  auto refused = small->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""});
  ASSERT_FALSE(refused);
  // 90 seconds read as 1m30s in the message.
  EXPECT_NE(refused.error().text.find("(1 push messages in the last 1m30s)"), std::string::npos);
}

TEST_F(PlatformTest, UploadTargetsAndTheirClients) {
  auto p = make();
  // Only an upload parameter: the URL is built on the platform's CDN base.
  api.set_upload_answer([](const Json&) { return Json{{"upload_param", "up/1"}}; });
  ASSERT_TRUE(p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""}));
  ASSERT_EQ(cdn.uploads().size(), 1u);
  // The slash in the parameter has to reach the CDN unchanged.
  EXPECT_EQ(cdn.uploads()[0].param, "up/1");
  // A failed upload URL request names the label.
  api.set_upload_answer([](const Json&) { return Json::object(); });
  // The empty object has neither an upload parameter nor a full URL, so there is no target to
  // upload to.
  auto failed = p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("weixin: SendImage: weixin: getUploadUrl: empty upload_param")) << failed.error().text;
  // Called directly, because SendImage turns down empty data itself with "empty image" and would
  // not get this far.
  EXPECT_EQ(p->uploadToWeixinCDN(context(), "owner@im", "", kUploadImage, "SendImage").error().text,
            "weixin: SendImage: empty payload");
  // A full upload URL with a line break in it is refused unsent.
  const std::string cdn_upload = cdn.base_url() + "/upload?encrypted_query_param=p";
  // The line break would end the header line and let the rest of the URL pass as a header of its
  // own. The address before it is that of the fake CDN, so a request sent in spite of it could
  // show up in the count.
  api.set_upload_answer([&](const Json&) { return Json{{"upload_full_url", cdn_upload + "\r\nX-Injected: 1"}}; });
  auto injected = p->SendImage(context(), reply_to("owner@im", "tok"), core::ImageAttachment{"image/png", "x", ""});
  ASSERT_FALSE(injected);
  EXPECT_NE(injected.error().text.find("invalid control character or space in URL"), std::string::npos) << injected.error().text;
  // Still the one upload from the start of the test.
  EXPECT_EQ(cdn.uploads().size(), 1u);
}

}  // namespace
}  // namespace kivo::phone::weixin
