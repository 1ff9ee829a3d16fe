// The CDN cipher, key forms, URLs and transfers.
#include <gtest/gtest.h>

#include "fake_bot_api.hpp"
#include "mervo/platform/weixin/cdn.hpp"
#include "mervo/platform/weixin/endpoints.hpp"
#include "scoped_env.hpp"
#include "support/base64.hpp"
#include "test_crypto.hpp"

namespace kivo::phone::weixin {
namespace {

using namespace std::chrono_literals;
using phone::testing::FakeCdn;
using phone::testing::ServedResponse;

// Sixteen characters, so the text itself serves as a raw AES-128 key and its hex form has 32
// digits.
const std::string kKey = "0123456789abcdef";

ContextPtr background() { return Context::with_cancel(Context::background(real_clock())); }

TEST(CdnCipher, SizesAndTheStandardPadding) {
  // The sizes sit around the block edge. Padding is added even to whole blocks, so 0 and 15 bytes
  // give 16, 16 and 17 give 32, and 1000 gives 1008.
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 1000u}) {
    std::string plain(n, 'p');
    auto c = encryptAESECB(plain, kKey);
    ASSERT_TRUE(c);
    EXPECT_EQ(static_cast<int64_t>(c->size()), cipherSize(static_cast<int64_t>(n))) << n;
    // Interoperates with a standard implementation both ways.
    EXPECT_EQ(*c, phone::testing::encrypt(plain, kKey));
    EXPECT_EQ(*decryptAESECB(*c, kKey), plain);
  }
  EXPECT_EQ(cipherSize(0), 16);
  EXPECT_EQ(cipherSize(16), 32);
  EXPECT_EQ(cipherSize(1000), 1008);
}

TEST(CdnCipher, Refusals) {
  EXPECT_EQ(encryptAESECB("x", "short").error().text, "aes key must be 16 bytes, got 5");
  EXPECT_EQ(decryptAESECB(std::string(15, 'c'), kKey).error().text, "ciphertext length 15 not aligned to block");
  EXPECT_EQ(pkcs7Unpad("", 16).error().text, "invalid padded length 0");
  // 0x11 is 17, more than a block can hold as padding. A count of zero is refused too, and so is
  // "\x01\x02", where the last byte claims two padding bytes but the one before it differs.
  EXPECT_EQ(pkcs7Unpad(std::string(16, '\x11'), 16).error().text, "invalid pkcs7 padding");
  EXPECT_EQ(pkcs7Unpad(std::string(16, '\0'), 16).error().text, "invalid pkcs7 padding");
  EXPECT_EQ(pkcs7Unpad(std::string(14, 'a') + "\x01\x02", 16).error().text, "invalid pkcs7 padding");
  EXPECT_EQ(*pkcs7Unpad(std::string(14, 'a') + "\x02\x02", 16), std::string(14, 'a'));
  // A block whose decrypted last byte is 0x11.
  std::string raw(16, '\x11');
  // The 16 bytes encrypt to two blocks, the second being padding alone. ECB blocks stand on their
  // own, so the first still decrypts after the cut, and its last byte is then read as a padding
  // count of 17.
  auto cipher = phone::testing::encrypt(raw, kKey).substr(0, 16);
  EXPECT_EQ(decryptAESECB(cipher, kKey).error().text, "invalid pkcs7 padding");
}

TEST(CdnKeys, TheTwoBase64FormsGiveOneKey) {
  std::string hex = phone::testing::hex(kKey);
  // The decoded length tells the forms apart: 32 bytes are read as hex digits, 16 as the key
  // itself. The second call also shows that white space around the base64 text is ignored.
  auto from_hex = parseAesKey(base64::encode(hex), "L");
  auto from_raw = parseAesKey(" " + base64::encode(kKey) + "\n", "L");
  ASSERT_TRUE(from_hex);
  ASSERT_TRUE(from_raw);
  EXPECT_EQ(*from_hex, kKey);
  EXPECT_EQ(*from_raw, kKey);
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(*parseAesKey(base64::encode(upper), "L"), kKey);
  // 24 bytes fit neither form. The 32 letters below have the length of the hex form but are not
  // hex digits, and get the same message with their own count.
  EXPECT_EQ(parseAesKey(base64::encode(std::string(24, 'x')), "L").error().text,
            "L: aes_key must be 16 raw bytes or 32-char hex (base64-wrapped), got 24 bytes after base64");
  EXPECT_EQ(parseAesKey(base64::encode(std::string(32, 'z')), "L").error().text,
            "L: aes_key must be 16 raw bytes or 32-char hex (base64-wrapped), got 32 bytes after base64");
  EXPECT_TRUE(parseAesKey("!!!", "L").error().text.starts_with("L: aes_key base64: "));
  EXPECT_EQ(formatAesKeyForAPI(kKey), base64::encode(hex));
  // The 32 hex digits, not the 16 raw bytes, are wrapped: 32 bytes make 11 groups of 4 base64
  // characters.
  EXPECT_EQ(formatAesKeyForAPI(kKey).size(), 44u);
}

TEST(CdnKeys, ImageMaterialPrefersTheHexKey) {
  imageItem item;
  // Without media there is nothing to fetch. With a parameter but no key the result still exists,
  // with key_found false.
  EXPECT_FALSE(imageDecryptMaterial(item));
  item.media = cdnMedia{"  p  ", "", 0};
  auto plain = imageDecryptMaterial(item);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->param, "p");
  EXPECT_FALSE(plain->key_found);
  item.media->aes_key = " media-key ";
  item.aeskey = std::string(31, 'a');  // not 16 bytes of hex: falls back
  EXPECT_EQ(imageDecryptMaterial(item)->key_text, "media-key");
  // A valid hex key wins over the media key, and its raw bytes are wrapped in base64 so that
  // key_text has one form whatever the source.
  item.aeskey = " " + phone::testing::hex(kKey) + " ";
  auto hexed = imageDecryptMaterial(item);
  EXPECT_EQ(hexed->key_text, base64::encode(kKey));
  // A blank parameter leaves nothing to download, even though both keys are present.
  item.media->encrypt_query_param = " ";
  EXPECT_FALSE(imageDecryptMaterial(item));
}

TEST(CdnUrls, EscapedParametersUnderTheBase) {
  // The slashes at the end of the base are dropped. A literal plus must become %2B, because a bare
  // plus in a query stands for the space.
  EXPECT_EQ(buildCdnDownloadURL("a/b+c d", "https://cdn.example/c2c//"),
            "https://cdn.example/c2c/download?encrypted_query_param=a%2Fb%2Bc+d");
  EXPECT_EQ(buildCdnUploadURL("https://cdn.example/c2c", "u=1&2", "fk"),
            "https://cdn.example/c2c/upload?encrypted_query_param=u%3D1%262&filekey=fk");
}

TEST(CdnHosts, TheCdnDomainsAndAnOverriddenBase) {
  // The first checks need the override absent, or a base set in the surrounding environment could
  // change the answers.
  kivo::testing::ScopedEnv unset("KIVO_PHONE_CDN_BASE_URL", nullptr);
  EXPECT_TRUE(isWeixinCDNHost("https://novac2c.cdn.weixin.qq.com/c2c/upload"));
  EXPECT_TRUE(isWeixinCDNHost("https://X.QPIC.CN:443/a"));
  // The known domain has to end the host name; here it is only a part in the middle. The case of
  // the letters and the port, as in the line above, do not matter.
  EXPECT_FALSE(isWeixinCDNHost("https://cdn.weixin.qq.com.evil.example/"));
  EXPECT_FALSE(isWeixinCDNHost("https://qpic.cn/"));  // the domain itself is not under it
  EXPECT_FALSE(isWeixinCDNHost("::"));
  EXPECT_FALSE(isWeixinCDNHost("http://127.0.0.1:9/"));
  kivo::testing::ScopedEnv set("KIVO_PHONE_CDN_BASE_URL", "http://127.0.0.1:5555/c2c/");
  // Passes although the override names port 5555: only the host counts. The same URL was refused
  // before the override was set.
  EXPECT_TRUE(isWeixinCDNHost("http://127.0.0.1:9/"));
  EXPECT_EQ(builtin_cdn_base(), "http://127.0.0.1:5555/c2c");
}

TEST(CdnDownload, DecryptsAndReportsFailuresByLabel) {
  FakeCdn cdn;
  http::Client client(http::client_options(5s, http::ProxyMode::Direct));
  // The stored bytes come from the OpenSSL helper, so the download is checked against a cipher
  // other than the connector's own.
  std::string param = cdn.put(phone::testing::encrypt("image bytes", kKey));
  auto got = downloadAndDecryptCDN(background(), &client, cdn.base_url(), param, base64::encode(kKey), "weixin inbound image");
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, "image bytes");

  cdn.script_download("missing", [] {
    ServedResponse r;
    r.status = 404;
    // Longer than an error message quotes: the text expected below holds 256 of the 300 bytes and
    // an ellipsis.
    r.body = std::string(300, 'n');
    return r;
  }());
  auto missing = downloadPlainCDN(background(), &client, cdn.base_url(), "missing", "weixin inbound image");
  EXPECT_EQ(missing.error().text, "weixin inbound image: CDN http 404: " + std::string(256, 'n') + "…");

  // 17 bytes are not whole blocks, so the transfer itself succeeds and the error comes from the
  // decrypt step.
  std::string garbage = cdn.put(std::string(17, 'g'));
  auto undecryptable = downloadAndDecryptCDN(background(), &client, cdn.base_url(), garbage, base64::encode(kKey), "V");
  EXPECT_EQ(undecryptable.error().text, "V: decrypt: ciphertext length 17 not aligned to block");

  // Relies on nothing listening on this loopback port, so that the request fails before any HTTP
  // status exists.
  auto transport = fetchCdnBytes(background(), &client, "http://127.0.0.1:9/x", "F");
  EXPECT_TRUE(transport.error().text.starts_with("F: get: ")) << transport.error().text;

  // Lengths that frame nothing, or more than any download may hold, are refused at the head;
  // the body that follows is never taken as the medium.
  const std::vector<std::string> lengths = {"Content-Length: 10\r\nContent-Length: 5000\r\n",
                                            "Content-Length: 5000\r\nContent-Length: 10\r\n",
                                            "Content-Length: 18446744073709551616\r\n"};
  for (size_t i = 0; i < lengths.size(); ++i) {
    const std::string& length = lengths[i];
    ServedResponse r;
    // The raw field is needed because the server's normal reply adds a Content-Length of its own.
    // The body is properly encrypted under the right key, so nothing but the head gives cause for
    // a refusal.
    r.raw = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + phone::testing::encrypt(std::string(4000, 'i'), kKey);
    const std::string param = "framed-" + std::to_string(i);
    cdn.script_download(param, r);
    auto got = downloadAndDecryptCDN(background(), &client, cdn.base_url(), param, base64::encode(kKey), "L");
    ASSERT_FALSE(got) << length;
    // The last length is one more than 64 bits can hold and is reported as over the size limit;
    // two lengths that disagree are reported as a malformed head.
    if (length.find("18446744073709551616") != std::string::npos) {
      EXPECT_EQ(got.error().text, "L: CDN body exceeds 104857600 bytes");
    } else {
      EXPECT_TRUE(got.error().text.starts_with("L: get: ")) << got.error().text;
      EXPECT_NE(got.error().text.find("malformed Content-Length"), std::string::npos) << got.error().text;
    }
  }
}

TEST(CdnUpload, RetriesOnlyWhatMayPassOnASecondTry) {
  FakeCdn cdn;
  http::Client client(http::client_options(5s, http::ProxyMode::Direct));
  const std::string url = cdn.base_url() + "/upload?encrypted_query_param=up&filekey=fk";
  auto status = [](int code, std::vector<std::pair<std::string, std::string>> headers = {}) {
    ServedResponse r;
    r.status = code;
    r.headers = std::move(headers);
    return r;
  };

  // Only one answer is scripted and one upload is counted, as a client error is not tried again.
  cdn.script_upload({status(413, {{"x-error-message", "too big"}})});
  EXPECT_EQ(uploadBufferToCDN(background(), &client, url, "data", kKey, "SendImage").error().text,
            "SendImage: CDN upload client error 413: too big");
  EXPECT_EQ(cdn.uploads().size(), 1u);

  // With no x-error-message header, the message falls back to the status and its reason.
  cdn.script_upload({status(400)});
  EXPECT_EQ(uploadBufferToCDN(background(), &client, url, "data", kKey, "SendImage").error().text,
            "SendImage: CDN upload client error 400: 400 Bad Request");

  // Server errors are tried three times in all, and the last one is quoted in the final message.
  cdn.script_upload({status(502), status(502), status(502)});
  EXPECT_EQ(uploadBufferToCDN(background(), &client, url, "data", kKey, "SendFile").error().text,
            "SendFile: CDN upload failed after 3 attempts: SendFile: CDN upload server error: status 502");
  // One upload for the 413, one for the 400 and three for the 502s.
  EXPECT_EQ(cdn.uploads().size(), 5u);

  // A 200 without x-encrypted-param counts as a failed attempt, just as the 503 does, so the value
  // is taken from the third answer.
  cdn.script_upload({status(200), status(503, {{"x-error-message", "busy"}}), status(200, {{"x-encrypted-param", "dl-1"}})});
  auto third = uploadBufferToCDN(background(), &client, url, "data", kKey, "SendImage");
  ASSERT_TRUE(third) << third.error().text;
  EXPECT_EQ(*third, "dl-1");
  // The last attempt must still carry the whole encrypted body and both query parameters, not what
  // an earlier attempt left over.
  auto last = cdn.uploads().back();
  EXPECT_EQ(last.param, "up");
  EXPECT_EQ(last.filekey, "fk");
  EXPECT_EQ(phone::testing::decrypt(last.cipher, kKey), "data");

  // The missing header alone can use up all three attempts.
  cdn.script_upload({status(200), status(200), status(200)});
  EXPECT_EQ(uploadBufferToCDN(background(), &client, url, "data", kKey, "SendImage").error().text,
            "SendImage: CDN upload failed after 3 attempts: SendImage: CDN response missing x-encrypted-param");
}

TEST(CdnMime, DetectsImagesByTheirFirstBytes) {
  struct Case {
    std::string data;
    const char* mime;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {"GIF87a", "image/gif"},
      {"GIF89a...", "image/gif"},
      {"RIFF\0\0\0\0WEBP", "image/jpeg"},  // a NUL ends the literal: too short
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {"ab", "image/jpeg"},
      {"", "image/jpeg"},
  };
  // Data that matches no signature, even empty data, is reported as JPEG. WebP needs twelve bytes
  // to be seen: "RIFF", four bytes of length, then "WEBP".
  for (const auto& c : cases) EXPECT_EQ(detectImageMime(c.data), c.mime) << c.data;
}

}  // namespace
}  // namespace kivo::phone::weixin
