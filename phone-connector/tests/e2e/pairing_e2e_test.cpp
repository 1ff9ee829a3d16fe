// The real binary against the fake bot API and CDN: pairing, owner messages with their media,
// replies in chunks and media sent back.
#include <gtest/gtest.h>

#include <filesystem>

#include "connector_process.hpp"
#include "fake_bot_api.hpp"
#include "media_samples.hpp"
#include "qr_decode.hpp"
#include "support/base64.hpp"
#include "temp_dir.hpp"
#include "test_crypto.hpp"

namespace kivo::phone::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kOwner = "owner@im.wechat";
// Sixteen characters used directly as key bytes; the image message carries them in hex.
const std::string kKey = "0123456789abcdef";

// The status answer that completes a pairing. The user id is a parameter so that a test can offer
// an owner the connector must refuse.
Json confirmed(std::string user = kOwner) {
  return Json{{"status", "confirmed"}, {"bot_token", "bot-token"}, {"ilink_bot_id", "bot@im.bot"},
              {"baseurl", ""},         {"ilink_user_id", user}};
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `id` also forms the context token, so a reply to message 1 can be recognised by "ctx-1". The
// default time is evaluated at each call, which keeps messages recent unless a test passes an
// older one.
Json text_message(const std::string& from, const std::string& text, int64_t id, int64_t time_ms = now_ms()) {
  return Json{{"seq", id},
              {"message_id", id},
              {"from_user_id", from},
              {"create_time_ms", time_ms},
              {"message_type", 1},
              {"context_token", "ctx-" + std::to_string(id)},
              {"item_list", Json::array({Json{{"type", 1}, {"text_item", Json{{"text", text}}}}})}};
}

class PairedConnector : public ::testing::Test {
 protected:
  // The fakes are scripted before "pair" is sent, since the connector may ask for the status at
  // once. The confirmed answer is last in the script and therefore repeats.
  void start(bool with_media_root = true) {
    api.set_cdn_base(cdn.base_url());
    api.script_status({Json{{"status", "scaned"}}, confirmed()});
    Env env{{"KIVO_PHONE_API_BASE_URL", api.base_url()}, {"KIVO_PHONE_CDN_BASE_URL", cdn.base_url()}};
    // Leaving the variable out is what makes the connector report itself online without media.
    if (with_media_root) env["KIVO_PHONE_MEDIA_ROOT"] = media.path().string();
    connector = std::make_unique<ConnectorProcess>(env);
    connector->send(Json{{"type", "pair"}});
  }

  FakeBotApi api;
  FakeCdn cdn;
  TempDir media;
  // Declared last so that it is destroyed first, while the fakes and the media directory it was
  // given still exist.
  std::unique_ptr<ConnectorProcess> connector;
};

TEST_F(PairedConnector, PairsAndRelaysBothWays) {
  start();
  ConnectorProcess& c = *connector;

  // Pairing: the code, the scan, the start of the platform and its first poll.
  Json qr = c.next_event();
  ASSERT_EQ(qr["type"], "qr");
  std::string url = qr["qr"];
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(url.starts_with(prefix));
  auto png = base64::decode(std::string_view(url).substr(prefix.size()));
  ASSERT_TRUE(png);
  // The picture must hold the image text of the QR answer, not its "qrcode" key.
  EXPECT_EQ(decode_qr_png(*png), "https://login.example/qr?key=qr-key-1");
  EXPECT_EQ(c.next_event(), (Json{{"type", "scanned"}}));
  EXPECT_EQ(c.next_event(), (Json{{"type", "connecting"}}));
  EXPECT_EQ(c.next_event(), (Json{{"type", "online"}, {"media", true}}));
  // Reading index 0 right after "online" relies on the first poll having reached the fake before
  // that event; at() throws otherwise.
  auto poll = api.requests(FakeBotApi::kUpdatesPath).at(0);
  EXPECT_EQ(poll.header("authorization"), "Bearer bot-token");

  // Owner messages pass the filters: a stranger, an old message and a repeat do not.
  Json old = text_message(kOwner, "from before the start", 3, now_ms() - 3600 * 1000);
  Json first = text_message(kOwner, "hello <bot>", 1);
  // Three messages go in and one event is expected. The "1" it carries is numbered by the
  // connector, as the later image with platform id 4 shows by arriving as "2".
  api.push_messages(Json::array({first, text_message("stranger@im", "hi", 2), old}));
  Json hello = c.next_event();
  EXPECT_EQ(hello, (Json{{"type", "message"}, {"id", "1"}, {"text", "hello <bot>"}}));
  EXPECT_EQ(c.last_line(), R"({"type":"message","id":"1","text":"hello \u003cbot\u003e"})");
  // Nothing is awaited here. If the repeat were relayed, it would show up as the next event and
  // the image checks would fail.
  api.push_messages(Json::array({first}));

  // An image, encrypted on the CDN, arrives staged and decrypted.
  const std::string image = sample_png();
  // The CDN holds only ciphertext; the message supplies the download parameter and the key.
  std::string param = cdn.put(encrypt(image, kKey));
  Json with_image = text_message(kOwner, "a picture", 4);
  with_image["item_list"].push_back(
      Json{{"type", 2}, {"image_item", Json{{"aeskey", hex(kKey)}, {"media", Json{{"encrypt_query_param", param}}}}}});
  api.push_messages(Json::array({with_image}));
  Json pic = c.next_event();
  ASSERT_EQ(pic["id"], "2") << pic.dump();  // the repeat got no id
  ASSERT_EQ(pic["attachments"].size(), 1u) << pic.dump();
  // Checked on the raw line, as nlohmann::json sorts object keys and loses the order that was
  // written.
  EXPECT_TRUE(c.last_line().starts_with("{\"attachments\":"));
  std::string staged = pic["attachments"][0]["file"];
  // The event's file name is relative to the media root.
  EXPECT_EQ(read_file(media.path() / staged), image);
  EXPECT_EQ(pic["attachments"][0]["sha256"], sha256_hex(image));
  EXPECT_EQ(pic["attachments"][0]["mime"], "image/png");

  // A long reply goes out in chunks; the second fails, so the owner is told.
  ServedResponse ok, failing;
  failing.status = 500;
  api.script_send({ok, failing});
  // 7601 bytes would make chunks of 3800, 3800 and 1. After the second is answered with 500, the
  // last one is not sent.
  c.send(Json{{"type", "reply"}, {"id", "1"}, {"text", std::string(3800 * 2 + 1, 'r')}});
  EXPECT_EQ(c.next_event(), (Json{{"type", "reply_failed"}}));
  auto sent = api.sent();
  // The three requests are the first chunk, the refused second chunk and the notice to the owner,
  // which gets the fake's default answer.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["msg"]["item_list"][0]["text_item"]["text"], std::string(3800, 'r'));
  EXPECT_EQ(sent[0]["msg"]["context_token"], "ctx-1");
  EXPECT_EQ(sent[2]["msg"]["item_list"][0]["text_item"]["text"], "⚠️ 消息发送不完整，请在终端查看完整结果。");

  // An image and a video go back through the CDN, encrypted.
  struct Outbound {
    std::string data, mime, ext;
    // Messages and upload requests number the kinds differently: the image is 2 in a message and 1
    // in an upload request, the video 5 and 2.
    int item_type, media_type;
  } outbound[] = {{sample_png(), "image/png", "png", 2, 1}, {sample_mp4(), "video/mp4", "mp4", 5, 2}};
  for (size_t i = 0; i < std::size(outbound); ++i) {
    const auto& o = outbound[i];
    std::string transfer = i == 0 ? "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b" : "1f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";
    // The file must be in place before the command names it, with a size and digest that match its
    // contents.
    write_file(media.path() / (transfer + "." + o.ext), o.data);
    c.send(Json{{"type", "media"}, {"id", "2"}, {"transfer", transfer}, {"file", transfer + "." + o.ext},
                {"mime", o.mime}, {"size", o.data.size()}, {"sha256", sha256_hex(o.data)}});
    EXPECT_EQ(c.next_event(), (Json{{"type", "media_sent"}, {"transfer", transfer}}));
    // Index i fits because each round waits for "media_sent" before the next upload starts.
    Json upload_req = Json::parse(api.requests(FakeBotApi::kUploadUrlPath).at(i).body);
    EXPECT_EQ(upload_req["media_type"], o.media_type);
    std::string key_hex = upload_req["aeskey"];
    std::string key = from_hex(key_hex);
    // The connector picks the key and sends it as 32 hex digits, which decode to the 16 bytes used
    // for the body.
    ASSERT_EQ(key.size(), 16u);
    auto upload = cdn.uploads().at(i);
    EXPECT_EQ(decrypt(upload.cipher, key), o.data);
    Json item = api.sent().back()["msg"]["item_list"][0];
    EXPECT_EQ(item["type"], o.item_type);
    Json item_media = o.item_type == 2 ? item["image_item"]["media"] : item["video_item"]["media"];
    EXPECT_EQ(item_media["encrypt_query_param"], upload.answered);
    // The message carries base64 of the hex text, not of the raw key: 32 characters become 44.
    EXPECT_EQ(item_media["aes_key"], base64::encode(key_hex));
  }

  // A media command with a bad digest fails with its transfer.
  c.send(Json{{"type", "media"}, {"id", "2"}, {"transfer", "2f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}});
  // The command held no file, size or digest, yet the failure must name the transfer so that the
  // sender can match it.
  EXPECT_EQ(c.next_event(), (Json{{"type", "media_failed"}, {"transfer", "2f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b"}}));

  // Releasing deletes the staged file; the final reply forgets the message.
  c.send(Json{{"type", "release_incoming"}, {"id", "2"}});
  c.send(Json{{"type", "reply"}, {"id", "2"}, {"text", "bye"}, {"final", true}});
  // Six sends in all: two chunks and the notice, two media messages, and "bye". The file check
  // after it relies on the release, sent earlier, being handled before this reply.
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kSendPath, 6));
  EXPECT_FALSE(fs::exists(media.path() / staged));
  EXPECT_EQ(c.finish(), 0);
}

TEST_F(PairedConnector, OnlineWithoutMediaWhenThereIsNoMediaRoot) {
  start(false);
  ConnectorProcess& c = *connector;
  // Comparing the whole object also proves that the "media" key is absent, not merely false.
  EXPECT_EQ(c.next_event_of("online", {"qr", "scanned", "connecting"}), (Json{{"type", "online"}}));
  Json with_image = text_message(kOwner, "", 1);
  // Replaces the text item, so the message holds nothing but an image that cannot be staged.
  with_image["item_list"] = Json::array(
      {Json{{"type", 2}, {"image_item", Json{{"media", Json{{"encrypt_query_param", cdn.put(sample_jpeg())}}}}}}});
  api.push_messages(Json::array({with_image}));
  EXPECT_EQ(c.next_event(), (Json{{"type", "message"}, {"id", "1"}, {"unsupported", true}}));
  EXPECT_EQ(c.finish(), 0);
}

TEST_F(PairedConnector, RefusedBindingFailsThePairingForGood) {
  // start() is not used, as it would script the accepted owner. This id contains a comma and must
  // be refused as a binding.
  api.script_status({confirmed("owner,everyone")});
  connector = std::make_unique<ConnectorProcess>(Env{{"KIVO_PHONE_API_BASE_URL", api.base_url()}});
  ConnectorProcess& c = *connector;
  c.send(Json{{"type", "pair"}});
  EXPECT_EQ(c.next_event()["type"], "qr");
  EXPECT_EQ(c.next_event(), (Json{{"type", "pairing_failed"}}));
  c.send(Json{{"type", "pair"}});
  // A failed pairing cannot be retried in the same process: the second "pair" is refused and the
  // connector exits by itself, hence wait_exit() below.
  EXPECT_EQ(c.next_event(), (Json{{"type", "protocol_error"}}));
  EXPECT_EQ(c.wait_exit(), 0);
  EXPECT_TRUE(api.requests(FakeBotApi::kUpdatesPath).empty());
}

TEST_F(PairedConnector, ATokenWithLineBreaksFailsThePairing) {
  for (const char* token : {"tok\r\nX-Injected: 1", "tok\nX-Injected: 1"}) {
    SCOPED_TRACE(token);
    // Each token gets its own fake and process, so one round's request log cannot affect the
    // other's checks.
    FakeBotApi peer;
    Json answer = confirmed();
    answer["bot_token"] = token;
    peer.script_status({answer});
    ConnectorProcess c(Env{{"KIVO_PHONE_API_BASE_URL", peer.base_url()}});
    c.send(Json{{"type", "pair"}});
    EXPECT_EQ(c.next_event()["type"], "qr");
    EXPECT_EQ(c.next_event(), (Json{{"type", "pairing_failed"}}));
    EXPECT_EQ(c.finish(), 0);
    // No bot API request was made with it.
    EXPECT_TRUE(peer.requests(FakeBotApi::kUpdatesPath).empty());
    // Together with the check above, this covers both the polling and the configuration endpoint.
    EXPECT_TRUE(peer.requests(FakeBotApi::kConfigPath).empty());
  }
}

}  // namespace
}  // namespace kivo::phone::testing
