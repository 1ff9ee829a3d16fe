// Seeded damage to every reader of outside input: command lines and bot API answers. Each
// mutated input is decoded or refused; nothing crashes, hangs or grows without bound.
#include <gtest/gtest.h>

#include <chrono>

#include "login.hpp"
#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/records.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "mutations.hpp"
#include "protocol.hpp"

namespace kivo::phone {
namespace {

using kivo::testing::Mutator;

// The count asked of the mutator in each run, and the number that the accepted inputs have to stay
// below.
constexpr int kRounds = 4000;

// JSON structure and values that readers treat specially.
const std::vector<std::string> kJsonTokens = {"{", "}", "[", "]", "\"", ":", ",", "\\", "\\u", "\\ud800",
                                              "null", "true", "1e999", "-0", "1.5", "99999999999999999999",
                                              "\x80", "\xff", "\n", std::string(1, '\0')};

// The check returns whether its reader accepted the input and makes its own expectations about the
// result. Some inputs must pass, or the damage would be too heavy to reach the code behind the
// parser; some must fail, or the refusals would go untested.
template <typename Fn>
void run_mutations(uint64_t seed, const std::vector<std::string>& seeds, Fn&& check) {
  // The seed is fixed, so a failing run meets the same inputs again when it is repeated.
  Mutator m(seed);
  std::vector<std::string> inputs = m.corpus(seeds, kRounds);
  for (std::string& input : inputs) {
    // About half of the damaged inputs get a JSON token on top, so the readers see both plain
    // damage and damage to the structure.
    if (m.pick(2) == 0) input = m.insert(input, kJsonTokens);
  }
  // All inputs are ready by now, so the time measured is that of the readers and not of the
  // mutator.
  auto start = std::chrono::steady_clock::now();
  int accepted = 0;
  for (const std::string& input : inputs) {
    if (check(input)) ++accepted;
  }
  // Both outcomes occur, and the whole run stays quick.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, kRounds);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(Mutation, CommandReader) {
  const std::vector<std::string> corpus = {
      R"({"type":"pair"})",
      R"({"type":"reply","id":"12","text":"hello <world> \u00e9\ud83d\ude00","final":true})",
      R"({"type":"media","id":"3","transfer":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b","file":"0f8e2c1a-3b4d-4e5f-8a9b-0c1d2e3f4a5b.png","mime":"image/png","size":2048,"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})",
      R"({"type":"release_incoming","id":"9","ignored":[1,{"a":null},"x",true,-0.5e3]})",
  };
  run_mutations(20240611, corpus, [](const std::string& line) {
    auto c = decode_command(line);
    // A refusal is a normal outcome. The bound on the text applies to accepted commands only, and
    // its factor of 3 leaves room for a stray byte that turns into U+FFFD, which takes three bytes
    // in UTF-8.
    if (!c) return false;
    // Decoding never makes text out of nothing.
    EXPECT_LE(c->text.size(), line.size() * 3);
    return true;
  });
}

TEST(Mutation, UpdatesAnswer) {
  const std::vector<std::string> corpus = {
      R"({"ret":0,"msgs":[{"seq":1,"message_id":77,"from_user_id":"owner@im","to_user_id":"bot","client_id":"c1","create_time_ms":1718000000000,"message_type":1,"message_state":2,"context_token":"tok","item_list":[{"type":1,"text_item":{"text":"hi"}},{"type":2,"image_item":{"aeskey":"00112233445566778899aabbccddeeff","media":{"encrypt_query_param":"p1","aes_key":"MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmY="}}}]}],"get_updates_buf":"cur-2","longpolling_timeout_ms":35000})",
      R"({"ret":-1,"errcode":-14,"errmsg":"session timeout","msgs":null})",
      R"({"msgs":[{"from_user_id":"u","item_list":[{"type":1,"text_item":{"text":"ok"},"ref_msg":{"title":"t","message_item":{"type":1,"text_item":{"text":"quoted"},"ref_msg":{"message_item":{"type":3,"voice_item":{"text":"voice"}}}}}},{"type":4,"file_item":{"file_name":"a.mp4","len":"12","media":{"encrypt_query_param":"f","aes_key":"k"}}},{"type":5,"video_item":{"video_size":9,"media":{}}}]}]})",
  };
  // The answers include quotes within quotes and both kinds of image key, so that damage reaches
  // the nested readers as well.
  run_mutations(7, corpus, [](const std::string& body) {
    weixin::getUpdatesResp r;
    if (!json::parse_into(body, r)) return false;
    // What the platform does next with an answer must hold up as well.
    for (const auto& m : r.msgs) {
      // The text can outgrow its source a little because a quotation adds its own label and
      // brackets, but it has to stay in proportion to the answer.
      std::string text = weixin::bodyFromItemList(m.item_list);
      EXPECT_LE(text.size(), body.size() * 4);
      (void)weixin::mediaOnlyItems(m.item_list);
      // The key lookup is tried on every item, whatever its type, so it also meets items without
      // an image. A key is parsed only when one was found, and whether it is valid doesn't matter
      // here.
      for (const auto& item : m.item_list) {
        if (auto material = weixin::imageDecryptMaterial(item.image_item); material && material->key_found) {
          (void)weixin::parseAesKey(material->key_text, "mutation");
        }
      }
    }
    return true;
  });
}

TEST(Mutation, SendUploadAndConfigAnswers) {
  const std::vector<std::string> corpus = {
      R"({"ret":0,"errcode":0,"errmsg":""})",
      R"({"ret":-2,"errcode":0,"errmsg":"rate limited"})",
      R"({"upload_param":"abc","thumb_upload_param":"","upload_full_url":"https://x.cdn.weixin.qq.com/c2c/upload?a=1"})",
      R"({"ret":0,"errcode":0,"typing_ticket":"  t  "})",
  };
  run_mutations(99, corpus, [](const std::string& body) {
    weixin::sendMessageResp s;
    weixin::getUploadURLResponse u;
    weixin::getConfigResp c;
    // The operator |= doesn't stop at the first success, so all three readers see every input,
    // including answers meant for another one.
    bool any = false;
    any |= static_cast<bool>(json::parse_into(body, s));
    any |= static_cast<bool>(json::parse_into(body, u));
    any |= static_cast<bool>(json::parse_into(body, c));
    // The input counts as accepted when at least one reader takes it.
    return any;
  });
}

TEST(Mutation, LoginAnswers) {
  const std::vector<std::string> corpus = {
      R"({"qrcode":"key-1","qrcode_img_content":"https://login.example/qr?key=key-1"})",
      R"({"status":"confirmed","bot_token":"tok","ilink_bot_id":"bot@im.bot","baseurl":"","ilink_user_id":"owner@im.wechat"})",
      R"({"status":"scaned"})",
  };
  run_mutations(3, corpus, [](const std::string& body) {
    qrAnswer q;
    loginResult r;
    // Both readers get each body, since a damaged answer may still parse as the other kind.
    bool any = static_cast<bool>(json::parse_into(body, q));
    // Parsing says nothing about the values, so a damaged binding goes on to the validity check.
    // Either verdict is fine, as long as the check returns.
    if (json::parse_into(body, r)) {
      any = true;
      (void)validLogin(r, "https://api.example");
    }
    return any;
  });
}

}  // namespace
}  // namespace kivo::phone
