// The connector's handlers in-process: messages and their staged media, releases, replies and
// the "media" command, over a real platform talking to the fakes.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "connector.hpp"
#include "fake_bot_api.hpp"
#include "media.hpp"
#include "media_samples.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "temp_dir.hpp"
#include "test_crypto.hpp"

namespace kivo::phone {
namespace {

using namespace std::chrono_literals;
using testing::FakeBotApi;
using testing::FakeCdn;
using testing::Json;
namespace fs = std::filesystem;

// A valid lower-case UUID, used both as the transfer id and as the stem of the file name in
// media_command.
const std::string kTransfer = "0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b";

// Runs a connector whose events go into a pipe that the test reads back as JSON lines. The
// platform is a real one pointed at the fake bot API and the fake CDN, and the media root is a
// temporary folder. Tests call the handlers directly and then look at the events, the files in the
// folder and the requests the fakes recorded.
class ConnectorTest : public ::testing::Test {
 protected:
  ConnectorTest() {
    int fds[2];
    // EXPECT is used because gtest's fatal ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    // The context and the writer must exist before make_connector runs, since it hands both to the
    // connector.
    ctx = Context::with_cancel(Context::background(real_clock()));
    // The callback holds its own reference to the context, so it does not depend on the lifetime
    // of the fixture's member.
    writer = std::make_shared<EventWriter>(write_fd_, [c = ctx] { c->cancel(); });
    connector = make_connector(true);
    api.set_cdn_base(cdn.base_url());
  }
  ~ConnectorTest() override {
    // Cancelling comes before the descriptors are closed, so that work bound to the context is
    // told to stop while its pipe still exists.
    ctx->cancel();
    ::close(read_fd_);
    ::close(write_fd_);
  }

  // Builds a connector for owner@im, without a media folder when with_root is false. It shares the
  // fixture's context and writer, so events of a second connector arrive through the same
  // next_event().
  std::shared_ptr<Connector> make_connector(bool with_root) {
    std::optional<ConfinedDir> root;
    if (with_root) root = std::move(*ConfinedDir::open(media.path().string()));
    auto c = std::make_shared<Connector>(ctx, writer, std::move(root));
    c->owner = "owner@im";
    weixin::Options o{{"token", "t"}, {"base_url", api.base_url()}, {"cdn_base_url", cdn.base_url()}, {"allow_from", "owner@im"}};
    c->platform = *weixin::Platform::New(o);
    return c;
  }

  // The next event line, or null after `timeout`.
  Json next_event(std::chrono::milliseconds timeout = 2s) {
    // One read may bring several events or part of one. Bytes after the first newline stay in
    // buffer_ for the next call, and an incomplete line leads to another poll, each with the full
    // timeout again.
    while (true) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        // The raw line is kept because parsing loses the escapes and the order of the keys, which
        // some tests check.
        last_line = line;
        return Json::parse(line);
      }
      pollfd p{read_fd_, POLLIN, 0};
      // Zero means the time ran out and a negative result means an error; both give a null event.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return Json();
      char buf[65536];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return Json();
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // True when no event arrives within 100 ms. An event that does arrive is consumed, so it cannot
  // be read again afterwards.
  bool quiet() { return next_event(100ms).is_null(); }

  // The defaults describe a direct message that the connector accepts: sender and session both
  // name the owner set in make_connector. The reply context carries a token, since the client
  // refuses to send text without one. Tests spoil one field at a time.
  core::Message message(std::string content = "hello") {
    core::Message m;
    m.UserID = "owner@im";
    m.SessionKey = "weixin:dm:owner@im";
    m.Platform = "weixin";
    m.Content = std::move(content);
    auto rc = std::make_shared<weixin::replyContext>();
    rc->peerUserID = "owner@im";
    rc->contextToken = "tok";
    m.ReplyCtx = rc;
    return m;
  }
  // Takes the message by value and returns it, so calls can be nested to attach several images.
  static core::Message with_image(core::Message m, std::string data, std::string mime = "image/png") {
    m.Images.push_back(core::ImageAttachment{std::move(mime), std::move(data), "ignored.png"});
    return m;
  }

  // Delivers a message and takes the one event expected for it; the result is null if none comes
  // within two seconds.
  Json receive(const core::Message& m) {
    connector->receive(connector->platform, m);
    return next_event();
  }

  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(media.path())) out.push_back(e.path().filename().string());
    return out;
  }

  // Writes the file and describes it truthfully, so the command is consistent until a test changes
  // it. Changing a field or the file afterwards creates exactly the mismatch under test.
  Command media_command(const std::string& id, const std::string& data, std::string mime = "image/png",
                        std::string ext = "png") {
    Command c;
    c.type = "media";
    c.id = id;
    c.transfer = kTransfer;
    c.file = kTransfer + "." + ext;
    c.mime = std::move(mime);
    c.size = static_cast<int64_t>(data.size());
    c.sha256 = testing::sha256_hex(data);
    testing::write_file(media.path() / c.file, data);
    return c;
  }

  // Members are destroyed in reverse order, so the fixture lets go of the connector before the
  // writer, the context, the two fakes and the folder that it uses.
  testing::TempDir media;
  FakeBotApi api;
  FakeCdn cdn;
  ContextPtr ctx;
  std::shared_ptr<EventWriter> writer;
  std::shared_ptr<Connector> connector;
  std::string last_line;

 private:
  int read_fd_ = -1, write_fd_ = -1;
  std::string buffer_;
};

TEST_F(ConnectorTest, OnlyTheOwnersDirectMessagesPass) {
  // Each of these four messages breaks one condition and leaves the others intact.
  auto other = message();
  other.UserID = "someone@im";
  auto wrong_session = message();
  wrong_session.SessionKey = "weixin:dm:someone@im";
  auto channel = message();
  channel.ChannelID = "c";
  auto recalled = message();
  recalled.Recalled = true;
  for (const auto& m : {other, wrong_session, channel, recalled}) connector->receive(connector->platform, m);
  EXPECT_TRUE(quiet());
  // The id is still 1, so the four dropped messages used up no number.
  EXPECT_EQ(receive(message("<hi>")), (Json{{"type", "message"}, {"id", "1"}, {"text", "<hi>"}}));
  // Only the raw line can show that angle brackets are escaped; the parsed comparison above is
  // blind to it.
  EXPECT_EQ(last_line, R"({"type":"message","id":"1","text":"\u003chi\u003e"})");
}

TEST_F(ConnectorTest, TextsTooLongOrWithoutContentAreUnsupported) {
  EXPECT_EQ(receive(message(std::string(16000, 'a')))["text"], std::string(16000, 'a'));
  // One character past the limit of 16000. The text is withheld, but the message still takes an
  // id, as the 2 shows.
  EXPECT_EQ(receive(message(std::string(16001, 'a'))), (Json{{"type", "message"}, {"id", "2"}, {"unsupported", true}}));
  EXPECT_EQ(receive(message(std::string(weixin::kMediaNotice))), (Json{{"type", "message"}, {"id", "3"}, {"unsupported", true}}));
  auto located = message("here");
  // A location makes the whole message unsupported, even though it also has usable text.
  located.Location = core::Location{1, 2, 3, 0, 0, 0};
  EXPECT_EQ(receive(located), (Json{{"type", "message"}, {"id", "4"}, {"unsupported", true}}));
}

TEST_F(ConnectorTest, MediaAreStagedAsPrivateFilesInTheRoot) {
  const std::string png = testing::sample_png();
  Json e = receive(with_image(message("pic"), png));
  ASSERT_EQ(e["attachments"].size(), 1u);
  EXPECT_TRUE(last_line.starts_with("{\"attachments\":[")) << last_line;
  Json a = e["attachments"][0];
  std::string name = a["file"];
  EXPECT_TRUE(name.starts_with("incoming-") && name.ends_with(".png")) << name;
  // The name has 45 characters: 9 for the prefix, 32 in the middle and 4 for the extension.
  // Nothing of the sender's own file name is in it.
  EXPECT_EQ(name.size(), std::string("incoming-").size() + 32 + 4);
  EXPECT_EQ(a["mime"], "image/png");
  EXPECT_EQ(a["size"], png.size());
  EXPECT_EQ(a["sha256"], testing::sha256_hex(png));
  EXPECT_EQ(testing::read_file(media.path() / name), png);
  struct stat st {};
  ASSERT_EQ(::stat((media.path() / name).c_str(), &st), 0);
  // The mask keeps the permission bits only; 0600 lets the owner alone read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another message's media wait until these are released.
  Json blocked = receive(with_image(message("again"), png));
  // The image itself is fine. It is refused because the files of message 1 are still held, and the
  // event then carries no attachments at all.
  EXPECT_EQ(blocked["unsupported"], true);
  EXPECT_FALSE(blocked.contains("attachments"));
  connector->releaseIncoming("1");
  // Releasing deletes the file as well as making room for the next message's media.
  EXPECT_TRUE(staged_files().empty());
  EXPECT_TRUE(quiet());
  EXPECT_EQ(receive(with_image(message("third"), png))["attachments"].size(), 1u);
}

TEST_F(ConnectorTest, WhatStagingRefuses) {
  auto voice = [](std::string data, std::string mime = "audio/silk", std::string format = "silk") {
    return core::AudioAttachment{std::move(mime), std::move(data), std::move(format), 0};
  };
  // The empty text makes the voice the sole content, so the case shows that a message needs no
  // text to be staged.
  auto voice_only = message("");
  voice_only.Audio = voice(testing::sample_silk());
  auto voice_and_image = with_image(message(""), testing::sample_png());
  voice_and_image.Audio = voice(testing::sample_silk());
  auto wrong_format = message("");
  // The bytes and the MIME type are still silk; the format label alone disagrees.
  wrong_format.Audio = voice(testing::sample_silk(), "audio/silk", "amr");
  auto eleven = message("many");
  // All eleven images are valid, so their number is the only reason for a refusal.
  for (int i = 0; i < 11; ++i) eleven = with_image(eleven, testing::sample_png());
  auto file_not_video = message("doc");
  file_not_video.Files.push_back(core::FileAttachment{"application/pdf", "%PDF-1.7", "a.pdf"});
  auto video_unknown_brand = message("clip");
  // Neither the major brand "qt  " nor the compatible brands "abcd" and "wxyz" are accepted. In
  // the next video the second compatible brand, "mp42", is enough.
  video_unknown_brand.Files.push_back(core::FileAttachment{"video/mp4", testing::sample_mp4("qt  ", "abcdwxyz"), "v.mp4"});
  auto video_ok = message("clip");
  video_ok.Files.push_back(core::FileAttachment{"video/mp4", testing::sample_mp4("qt  ", "abcdmp42"), "v.mp4"});

  struct Case {
    const char* name;
    core::Message m;
    bool staged;
  } cases[] = {
      {"a voice alone", voice_only, true},
      {"a voice with an image", voice_and_image, false},
      {"a voice of another format", wrong_format, false},
      {"eleven images", eleven, false},
      {"a GIF image", with_image(message("gif"), testing::sample_gif(), "image/gif"), false},
      {"a GIF labelled as PNG", with_image(message("gif"), testing::sample_gif()), false},
      {"an empty image", with_image(message("empty"), ""), false},
      {"a JPEG without its end marker", with_image(message("jpeg"), "\xFF\xD8\xFF\xE0 no end"), false},
      {"a file that is not a video", file_not_video, false},
      {"an MP4 of no known brand", video_unknown_brand, false},
      {"an MP4 with a known compatible brand", video_ok, true},
      {"a JPEG and a WebP", with_image(with_image(message("two"), testing::sample_jpeg(), "image/jpeg"), testing::sample_webp(), "image/webp"), true},
  };
  for (auto& c : cases) {
    Json e = receive(c.m);
    EXPECT_EQ(e.contains("attachments"), c.staged) << c.name << ": " << e.dump();
    // The field is absent when it does not apply, so the lookup needs a default of false.
    EXPECT_EQ(e.value("unsupported", false), !c.staged) << c.name;
    if (c.staged) {
      EXPECT_FALSE(e.contains("unsupported"));
      // Without this release the held files would block the media of later cases, which would then
      // be refused for the wrong reason.
      connector->releaseIncoming(e["id"]);
    }
    // Holds for refused cases too: a refusal must leave no file behind.
    EXPECT_TRUE(staged_files().empty()) << c.name;
  }
}

TEST_F(ConnectorTest, NoMediaRootMakesMediaUnsupported) {
  connector = make_connector(false);
  EXPECT_EQ(receive(with_image(message("pic"), testing::sample_png())),
            (Json{{"type", "message"}, {"id", "1"}, {"unsupported", true}}));
  // Text does not depend on the media folder and still passes.
  EXPECT_EQ(receive(message("plain text"))["text"], "plain text");
}

TEST_F(ConnectorTest, SixtyFourOpenMessagesAtMost) {
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(receive(message("m"))["id"], std::to_string(i));
  // The 65th message is turned away and gets no id, which is why the next accepted one below is
  // 65.
  EXPECT_EQ(receive(message("m")), (Json{{"type", "unavailable"}}));
  Command final_reply;
  final_reply.type = "reply";
  final_reply.id = "10";
  final_reply.text = "done";
  // A final reply closes its message and so frees one of the 64 places.
  final_reply.final = true;
  connector->reply(final_reply);
  // The freed number 10 is not used again; ids keep counting up.
  EXPECT_EQ(receive(message("m"))["id"], "65");
}

TEST_F(ConnectorTest, ReleaseThatCannotDeleteReportsButForgetsTheFiles) {
  Json e = receive(with_image(message("pic"), testing::sample_png()));
  std::string name = e["attachments"][0]["file"];
  // Put a non-empty folder where the file was: it cannot be removed as a file.
  fs::remove(media.path() / name);
  fs::create_directory(media.path() / name);
  testing::write_file(media.path() / name / "inside", "x");
  connector->releaseIncoming("1");
  EXPECT_EQ(next_event(), (Json{{"type", "protocol_error"}}));
  // The entry goes even though the deletion failed. If it stayed, it would block the media of
  // later messages.
  EXPECT_FALSE(connector->incoming.contains("1"));
  // The run goes on, and later messages may stage their media again.
  EXPECT_EQ(receive(with_image(message("next"), testing::sample_png()))["attachments"].size(), 1u);
  connector->releaseIncoming("1");
  // A second release of the same id finds nothing to delete and reports nothing.
  EXPECT_TRUE(quiet());
}

TEST_F(ConnectorTest, RepliesAreDeliveredOrIgnoredByTheRules) {
  // Opens message 1 with a staged file, so that the final reply below has something to release.
  receive(with_image(message("pic"), testing::sample_png()));
  auto reply = [&](std::string text, bool final) {
    Command c;
    c.type = "reply";
    c.id = "1";
    c.text = std::move(text);
    c.final = final;
    connector->reply(c);
  };
  reply(std::string(32000, 'a'), false);
  reply(std::string(32001, 'a'), false);
  reply(" \n", false);
  // The nine requests all come from the first reply; the one of 32001 bytes and the blank one add
  // none. Eight chunks of 4000 bytes would also hold 32000, so the chunks are smaller than that.
  EXPECT_EQ(api.requests(FakeBotApi::kSendPath).size(), 9u);  // 32000 bytes: nine chunks
  reply("last", true);
  EXPECT_TRUE(staged_files().empty());  // the final reply released the files first
  EXPECT_EQ(api.requests(FakeBotApi::kSendPath).size(), 10u);
  // The final reply closed message 1, so a later reply to it is dropped.
  reply("after the end", false);
  EXPECT_EQ(api.requests(FakeBotApi::kSendPath).size(), 10u);
  // Replies that are ignored leave no trace in the events either.
  EXPECT_TRUE(quiet());

  receive(message("second"));
  // The lambda is called on the spot to build a single answer with status 500 for the next send.
  api.script_send({[] {
    testing::ServedResponse r;
    r.status = 500;
    return r;
  }()});
  Command c;
  c.type = "reply";
  c.id = "2";
  c.text = "fails";
  connector->reply(c);
  // Unlike a reply that is ignored, one that the server refuses is reported.
  EXPECT_EQ(next_event(), (Json{{"type", "reply_failed"}}));
}

TEST_F(ConnectorTest, MediaCommandSendsCheckedFiles) {
  // Opens message 1, since a media command must name an open message.
  receive(message("send me a picture"));
  const std::string png = testing::sample_png();
  connector->media(media_command("1", png));
  EXPECT_EQ(next_event(), (Json{{"type", "media_sent"}, {"transfer", kTransfer}}));
  ASSERT_EQ(api.sent().size(), 1u);
  EXPECT_EQ(api.sent()[0]["msg"]["item_list"][0]["type"], 2);
  EXPECT_TRUE(fs::exists(media.path() / (kTransfer + ".png")));  // the connector only reads it

  connector->media(media_command("1", testing::sample_mp4(), "video/mp4", "mp4"));
  EXPECT_EQ(next_event()["type"], "media_sent");
  EXPECT_EQ(api.sent()[1]["msg"]["item_list"][0]["type"], 5);
  // Index 1 is the video's upload request, after the image's at 0. Uploads number their types
  // differently from message items: the video is 2 here but 5 in the item list.
  EXPECT_EQ(Json::parse(api.requests(FakeBotApi::kUploadUrlPath)[1].body)["media_type"], 2);
}

TEST_F(ConnectorTest, MediaCommandRefusals) {
  // With message 1 open, just the first case fails because of its id.
  receive(message("m"));
  const std::string png = testing::sample_png();
  struct Case {
    const char* name;
    // Building is put off until the loop has emptied the folder, because making a command also
    // writes its file.
    std::function<Command()> make;
  } cases[] = {
      {"unknown id", [&] { return media_command("99", png); }},
      {"upper-case transfer", [&] {
         Command c = media_command("1", png);
         c.transfer = "0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B";
         // The file is renamed to match and written, so the upper-case letters are the only thing
         // wrong.
         c.file = c.transfer + ".png";
         testing::write_file(media.path() / c.file, png);
         return c;
       }},
      {"file named otherwise", [&] {
         Command c = media_command("1", png);
         c.file = "other.png";
         return c;
       }},
      {"a type not sent", [&] { return media_command("1", testing::sample_gif(), "image/gif", "gif"); }},
      {"a silk voice", [&] { return media_command("1", testing::sample_silk(), "audio/silk", "silk"); }},
      {"size zero", [&] {
         Command c = media_command("1", png);
         c.size = 0;
         return c;
       }},
      {"size over the limit", [&] {
         Command c = media_command("1", png);
         // One more than 20 * 1024 * 1024. Only the declared size is large; the file stays small.
         c.size = 20971521;
         return c;
       }},
      {"digest not hex", [&] {
         Command c = media_command("1", png);
         c.sha256 = "zz";
         return c;
       }},
      {"digest of other bytes", [&] {
         Command c = media_command("1", png);
         c.sha256 = testing::sha256_hex("other");
         return c;
       }},
      {"content of another type", [&] {
         // Size and digest fit the JPEG bytes, but the command calls them image/png, so the
         // signature check has to catch it.
         Command c = media_command("1", testing::sample_jpeg());
         return c;
       }},
      {"file grew after the digest", [&] {
         Command c = media_command("1", png);
         // The declared size and digest still describe the shorter content.
         testing::write_file(media.path() / c.file, png + "more");
         return c;
       }},
      {"file is a symbolic link", [&] {
         Command c = media_command("1", png);
         fs::rename(media.path() / c.file, media.path() / "real.png");
         // The link leads to the right bytes inside the same folder and is refused all the same.
         fs::create_symlink(media.path() / "real.png", media.path() / c.file);
         return c;
       }},
      {"file is missing", [&] {
         Command c = media_command("1", png);
         fs::remove(media.path() / c.file);
         return c;
       }},
  };
  for (auto& c : cases) {
    for (const auto& e : fs::directory_iterator(media.path())) fs::remove(e.path());
    Command command = c.make();
    connector->media(command);
    Json e = next_event();
    // The transfer is echoed as it was sent, even where its form was the reason for the refusal.
    EXPECT_EQ(e, (Json{{"type", "media_failed"}, {"transfer", command.transfer}})) << c.name;
  }
  // Checked after all the cases: every refusal came before anything was uploaded or sent.
  EXPECT_TRUE(api.sent().empty());
  EXPECT_TRUE(cdn.uploads().empty());
}

TEST_F(ConnectorTest, MediaWithoutARootOrPlatformFails) {
  auto bare = make_connector(false);
  // This connector counts its own messages, so the first one gets the id 1 that the commands below
  // use.
  bare->receive(bare->platform, message("m"));
  next_event();
  bare->media(media_command("1", testing::sample_png()));
  EXPECT_EQ(next_event()["type"], "media_failed");
  bare->platform.reset();
  bare->media(media_command("1", testing::sample_png()));
  EXPECT_EQ(next_event()["type"], "media_failed");
}

TEST_F(ConnectorTest, OnlineSaysWhetherMediaCanBeSent) {
  connector->OnPlatformReady(connector->platform);
  EXPECT_EQ(next_event(), (Json{{"type", "online"}, {"media", true}}));
  auto bare = make_connector(false);
  bare->OnPlatformReady(bare->platform);
  // Without a media root the field is left out, not sent as false.
  EXPECT_EQ(next_event(), (Json{{"type", "online"}}));
}

TEST_F(ConnectorTest, CancelledPairingReportsNothing) {
  ::setenv("KIVO_PHONE_API_BASE_URL", api.base_url().c_str(), 1);
  auto c = make_connector(true);
  // The thread holds its own reference to the connector and runs pair() while the test reads
  // events.
  std::thread pairing([c] { c->pair(); });
  EXPECT_EQ(next_event()["type"], "qr");
  // Waiting for the first status request makes sure the cancel arrives while pairing is under way,
  // not before it has begun.
  ASSERT_TRUE(api.wait_requests(FakeBotApi::kStatusPath, 1));
  ctx->cancel();
  // The join comes before the environment is changed again, since the thread might still read it,
  // and before the check for silence, so that a late event would be noticed.
  pairing.join();
  ::unsetenv("KIVO_PHONE_API_BASE_URL");
  EXPECT_TRUE(quiet());
}

TEST(MediaSignatures, Table) {
  using testing::sample_mp4;
  // The two checks differ in both directions. Incoming video needs a known brand, which
  // mediaSignature does not ask for, while silk passes only as incoming. A silk marker of 9 bytes,
  // with or without the leading 0x02, needs at least one more byte after it.
  struct Case {
    // The literals with zero bytes are given explicit lengths, as a plain C string would end at
    // the first zero. A box of 0x10 = 16 bytes has no room for compatible brands; one of 0x1004 =
    // 4100 bytes claims more than the 32 present.
    std::string data;
    const char* mime;
    bool media;     // mediaSignature
    bool incoming;  // incomingSignature
  } cases[] = {
      {testing::sample_png(), "image/png", true, true},
      {testing::sample_png().substr(0, 23), "image/png", false, false},
      {testing::sample_jpeg(), "image/jpeg", true, true},
      {"\xFF\xD8\xFF\xD9", "image/jpeg", true, true},
      {testing::sample_webp(), "image/webp", true, true},
      {testing::sample_gif(), "image/gif", false, false},
      {sample_mp4(), "video/mp4", true, true},
      {sample_mp4("qt  ", "xxxxM4V "), "video/mp4", true, true},
      {sample_mp4("qt  ", "xxxxyyyy"), "video/mp4", true, false},
      {std::string("\x00\x00\x00\x10" "ftypisom", 12) + std::string(20, 'x'), "video/mp4", true, false},  // box of 16
      {std::string("\x00\x00\x10\x04" "ftypisom", 12) + std::string(20, 'x'), "video/mp4", true, false},  // box too long
      {std::string("#!SILK_V3x", 10), "audio/silk", false, true},
      {std::string("#!SILK_V3", 9), "audio/silk", false, false},
      {std::string("\x02#!SILK_V3", 10), "audio/silk", false, false},
      {std::string("\x02#!SILK_V3x", 11), "audio/silk", false, true},
      {"anything", "application/pdf", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mediaSignature(c.data, c.mime), c.media) << c.mime << " " << c.data.size();
    EXPECT_EQ(incomingSignature(c.data, c.mime), c.incoming) << c.mime << " " << c.data.size();
  }
  EXPECT_TRUE(is_lower_uuid(kTransfer));
  EXPECT_FALSE(is_lower_uuid("0F8E2C1A-3B4D-4E5F-8A9B-0C1D2E3F4A5B"));
  // One digit short, 35 characters instead of 36.
  EXPECT_FALSE(is_lower_uuid("0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5"));
  // The length is right, but an underscore stands where the first hyphen belongs.
  EXPECT_FALSE(is_lower_uuid("0f8e2c1a_3b4d-4e5f-8a9b-0c1d2e3f4a5b"));
}

}  // namespace
}  // namespace kivo::phone
