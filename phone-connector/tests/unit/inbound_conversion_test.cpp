// Inbound messages of the WeChat platform: filters, text, media and the message handed on.
#include "media_samples.hpp"
#include "platform_fixture.hpp"
#include "support/base64.hpp"
#include "test_crypto.hpp"

namespace kivo::phone::weixin {
namespace {

// Sixteen bytes, the size of an AES-128 key. The tests encrypt with these raw bytes and hand the
// key over as hex or base64, depending on the field.
const std::string kInboundKey = "fedcba9876543210";

messageItem text_item(std::string t) {
  messageItem i;
  i.type = kItemText;
  i.text_item = textItem{std::move(t)};
  return i;
}

// Without a quoted item and without a title the reference is still set but empty, which is a case
// of its own in the table below. The quoted item is held by pointer because a messageItem can
// itself contain another messageItem.
messageItem quoting(messageItem outer, std::optional<messageItem> quoted, std::string title = "") {
  refMessage ref;
  if (quoted) ref.message_item = std::make_shared<messageItem>(std::move(*quoted));
  ref.title = std::move(title);
  outer.ref_msg = std::move(ref);
  return outer;
}

// A voice item can carry a transcript, a download or both. Which of them is present decides later
// whether it is treated as text or as a medium.
messageItem voice_item(std::string transcript, std::optional<cdnMedia> media = std::nullopt) {
  messageItem i;
  i.type = kItemVoice;
  i.voice_item = voiceItem{std::move(media), std::move(transcript), 0};
  return i;
}

// An image has two places for its key: hex_key goes to the image itself and media_key to its
// download record. With both left empty the image counts as unencrypted.
messageItem image_item(std::string param, std::string hex_key = "", std::string media_key = "") {
  messageItem i;
  i.type = kItemImage;
  imageItem img;
  img.media = cdnMedia{std::move(param), std::move(media_key), 1};
  img.aeskey = std::move(hex_key);
  i.image_item = std::move(img);
  return i;
}

TEST(ItemText, Table) {
  // Only the type is set and there is no image record, so the type alone has to mark the item as a
  // medium.
  messageItem image;
  image.type = kItemImage;
  // The first item with usable text wins and is trimmed; a blank text or transcript passes the
  // turn on. A text that quotes a medium ends the search even when it is empty, so the item after
  // it is never reached. A quoted text is put in front: title "t" and text "hi" before "ok" give
  // "[引用: t | hi]" and then "ok" on a new line.
  struct Case {
    std::vector<messageItem> items;
    std::string text;
  } cases[] = {
      {{text_item("  hi  ")}, "hi"},
      {{text_item("  "), text_item("second")}, "second"},
      {{voice_item(" spoken "), text_item("later")}, "spoken"},
      {{voice_item(" "), text_item("later")}, "later"},
      {{quoting(text_item("ok"), image)}, "ok"},
      {{quoting(text_item(""), image), text_item("never reached")}, ""},
      {{quoting(text_item("ok"), text_item("hi"), "t")}, "[引用: t | hi]\nok"},
      {{quoting(text_item("ok"), std::nullopt, "only title")}, "[引用: only title]\nok"},
      {{quoting(text_item("ok"), voice_item("said"))}, "ok"},  // a quoted voice counts as a medium
      {{quoting(text_item("ok"), std::nullopt)}, "ok"},
      {{image}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bodyFromItemList(c.items), c.text);
}

TEST(ItemText, MediaOnly) {
  messageItem image, file, video;
  image.type = kItemImage;
  file.type = kItemFile;
  video.type = kItemVideo;
  messageItem bare_voice;
  bare_voice.type = kItemVoice;
  EXPECT_TRUE(mediaOnlyItems({image}));
  // One medium is enough, even beside a text with words, so the function does not test that there
  // is nothing but media.
  EXPECT_TRUE(mediaOnlyItems({text_item("x"), file}));
  EXPECT_TRUE(mediaOnlyItems({video}));
  EXPECT_TRUE(mediaOnlyItems({bare_voice}));
  // A blank transcript counts the same as a missing voice record. Only real words turn a voice
  // item into text.
  EXPECT_TRUE(mediaOnlyItems({voice_item(" ")}));
  EXPECT_FALSE(mediaOnlyItems({voice_item("words")}));
  EXPECT_FALSE(mediaOnlyItems({text_item("x")}));
}

TEST_F(PlatformTest, FiltersByKindSenderAgeAndDuplicates) {
  auto p = make();
  Recorder r;
  auto deliver = [&](weixinMessage m) { p->dispatchInbound(context(), m, r.handler()); };
  // The age filter compares against the start of the process, so the test needs that moment in the
  // same unit as create_time_ms.
  const auto start_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::process_start_time().time_since_epoch()).count();

  auto kind2 = text_message("owner@im", "bot echo", 1);
  // The sender is on the allow list, so the message type alone is the reason this one is dropped.
  kind2.message_type = 2;
  deliver(kind2);
  deliver(text_message("stranger@im", "hello", 2));
  deliver(text_message("  ", "no sender", 3));
  auto old = text_message("owner@im", "old", 4);
  // 3000ms before the start is too old, while 1000ms before it is still accepted further down, so
  // the allowance lies between the two.
  old.create_time_ms = start_ms - 3000;
  deliver(old);
  EXPECT_TRUE(r.messages().empty());

  auto recent = text_message("OWNER@IM", "recent", 5);  // the allow list ignores case
  recent.create_time_ms = start_ms - 1000;
  deliver(recent);
  deliver(recent);  // the same message again within the window
  auto undated = text_message("owner@im", "undated", 6);
  // Zero means that no time was given. Read as a real time it would be 1970, and the message would
  // be dropped as old.
  undated.create_time_ms = 0;
  deliver(undated);
  auto messages = r.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Content, "recent");
  // Case is ignored only when matching the allow list. The user ID and the session key keep the
  // spelling the sender came with.
  EXPECT_EQ(messages[0].UserID, "OWNER@IM");
  EXPECT_EQ(messages[0].SessionKey, "weixin:dm:OWNER@IM");
  EXPECT_EQ(messages[0].Platform, "weixin");
  EXPECT_EQ(messages[0].MessageID, "5");
  EXPECT_EQ(messages[1].Content, "undated");
}

TEST_F(PlatformTest, ContextTokensAreRememberedPerSender) {
  auto p = make();
  Recorder r;
  // The token is stored without the surrounding blanks.
  auto with_token = text_message("owner@im", "first", 1);
  with_token.context_token = " tok-1 ";
  p->dispatchInbound(context(), with_token, r.handler());
  EXPECT_EQ(p->getContextToken("owner@im"), "tok-1");
  // The typing ticket is refreshed in the background, once.
  EXPECT_TRUE(api.wait_requests(FakeBotApi::kConfigPath, 1));
  auto without = text_message("owner@im", "second", 2);
  without.context_token.clear();
  p->dispatchInbound(context(), without, r.handler());
  // A message without a token leaves the remembered one in place.
  EXPECT_EQ(p->getContextToken("owner@im"), "tok-1");
  auto messages = r.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<replyContext>(messages[0].ReplyCtx)->contextToken, "tok-1");
  // The reply context holds just what its own message brought, not the token remembered for the
  // sender, so the two can differ.
  EXPECT_EQ(std::dynamic_pointer_cast<replyContext>(messages[1].ReplyCtx)->contextToken, "");
  // The refresh runs in the background, so a wrong second request could arrive late. The pause
  // gives it time to show up before the count is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api.requests(FakeBotApi::kConfigPath).size(), 1u);
}

TEST_F(PlatformTest, IdsAndNamesOfTheMessage) {
  // With an empty allow list this unknown sender gets through.
  auto p = make({{"allow_from", ""}});
  Recorder r;
  std::string long_id(40, 'u');
  // A message ID of 0 counts as missing, so an ID of 16 lower-case hex digits is made up in its
  // place.
  p->dispatchInbound(context(), text_message(long_id, "x", 0), r.handler());
  auto m = r.messages().at(0);
  EXPECT_EQ(m.MessageID.size(), 16u);
  EXPECT_EQ(m.MessageID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The 40 characters of the name are cut to 32 and an ellipsis is added, while the user ID stays
  // whole.
  EXPECT_EQ(m.UserName, std::string(32, 'u') + "…");
  EXPECT_EQ(m.UserID, long_id);
}

TEST_F(PlatformTest, MediaAreFetchedDecryptedAndDeduplicated) {
  auto p = make();
  Recorder r;
  const std::string png = phone::testing::sample_png();
  std::string image_param = cdn.put(phone::testing::encrypt(png, kInboundKey));
  std::string plain_param = cdn.put(phone::testing::sample_jpeg());
  std::string voice_param = cdn.put(phone::testing::encrypt(phone::testing::sample_silk(), kInboundKey));
  std::string voice2_param = cdn.put(phone::testing::encrypt("second voice", kInboundKey));
  std::string file_param = cdn.put(phone::testing::encrypt("clip", kInboundKey));
  std::string video_param = cdn.put(phone::testing::encrypt(phone::testing::sample_mp4(), kInboundKey));
  const std::string b64 = base64::encode(kInboundKey);

  auto m = text_message("owner@im", "look", 1);
  m.item_list.push_back(image_item(image_param, phone::testing::hex(kInboundKey)));
  // The key comes in the other field and in base64, yet the image is dropped as a repeat, so the
  // download parameter is what identifies a medium and not the whole item.
  m.item_list.push_back(image_item(image_param, "", b64));  // the same download again
  m.item_list.push_back(image_item(plain_param));            // no key: taken as it is
  m.item_list.push_back(voice_item("", cdnMedia{voice_param, b64, 1}));
  m.item_list.push_back(voice_item("", cdnMedia{voice2_param, b64, 1}));
  // A voice with a transcript needs no audio, so its parameter is never asked for.
  m.item_list.push_back(voice_item("has words", cdnMedia{"never-fetched", b64, 1}));
  messageItem file;
  file.type = kItemFile;
  // The content is just "clip", so the video/mp4 type expected below has to come from the name,
  // whose ending is matched without regard to case. The blanks around the name are removed.
  file.file_item = fileItem{cdnMedia{file_param, b64, 1}, " Holiday.MP4 ", "4"};
  m.item_list.push_back(file);
  messageItem video;
  video.type = kItemVideo;
  video.video_item = videoItem{cdnMedia{video_param, b64, 1}, std::nullopt, 0};
  m.item_list.push_back(video);
  messageItem keyless_video;
  keyless_video.type = kItemVideo;
  // The changed parameter keeps this video from being taken for a repeat of the one before, so the
  // missing key is what excludes it. An image without a key is accepted as plain data, a video is
  // not.
  keyless_video.video_item = videoItem{cdnMedia{video_param + "x", "", 1}, std::nullopt, 0};
  m.item_list.push_back(keyless_video);

  p->dispatchInbound(context(), m, r.handler());
  auto got = r.messages().at(0);
  EXPECT_EQ(got.Content, "look");
  ASSERT_EQ(got.Images.size(), 2u);
  EXPECT_EQ(got.Images[0].MimeType, "image/png");
  EXPECT_EQ(got.Images[0].Data, png);
  EXPECT_EQ(got.Images[1].MimeType, "image/jpeg");
  // A message has room for one voice: the first becomes the audio, and the next is handed on as a
  // file named voice_1.silk.
  ASSERT_TRUE(got.Audio);
  EXPECT_EQ(got.Audio->MimeType, "audio/silk");
  EXPECT_EQ(got.Audio->Format, "silk");
  EXPECT_EQ(got.Audio->Data, phone::testing::sample_silk());
  ASSERT_EQ(got.Files.size(), 3u);
  EXPECT_EQ(got.Files[0].FileName, "voice_1.silk");
  EXPECT_EQ(got.Files[0].Data, "second voice");
  EXPECT_EQ(got.Files[1].FileName, "Holiday.MP4");
  EXPECT_EQ(got.Files[1].MimeType, "video/mp4");
  EXPECT_EQ(got.Files[2].FileName, "video.mp4");
  EXPECT_EQ(got.Files[2].MimeType, "video/mp4");
  // Two images, two voices, one file and one video make six. The repeated image, the voice with
  // words and the video without a key cause no download.
  EXPECT_EQ(cdn.downloads(), 6u);
}

TEST_F(PlatformTest, FailedMediaLeaveTheNotice) {
  auto p = make();
  Recorder r;
  weixinMessage m;
  m.from_user_id = "owner@im";
  m.message_id = 3;
  // Nothing was stored under "absent", so the download fails. The message has no text either, and
  // only the notice is left to deliver.
  m.item_list.push_back(image_item("absent", phone::testing::hex(kInboundKey)));
  p->dispatchInbound(context(), m, r.handler());
  ASSERT_EQ(r.messages().size(), 1u);
  EXPECT_EQ(r.messages()[0].Content, kMediaNotice);
  EXPECT_TRUE(r.messages()[0].Images.empty());

  // Text that is blank and nothing that could be media: nothing is delivered.
  weixinMessage empty;
  empty.from_user_id = "owner@im";
  empty.message_id = 4;
  // The image is quoted by the text item and is not an item of the message itself, so it doesn't
  // count as a medium here and no notice is sent.
  empty.item_list.push_back(quoting(text_item(" "), image_item("x")));
  p->dispatchInbound(context(), empty, r.handler());
  EXPECT_EQ(r.messages().size(), 1u);
}

}  // namespace
}  // namespace kivo::phone::weixin
