/*
 * Moves media to and from the CDN in encrypted form. A download parses the key text, fetches the
 * bounded body, decrypts it and strips the padding. An upload makes a fresh key and file key, asks
 * the API for a target, then encrypts and posts the data; the parameter in the CDN's answer,
 * together with the key, forms the returned reference. Errors carry the caller's label so that the
 * failing medium can be told from the text.
 */
#include "mervo/platform/weixin/cdn.hpp"

#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "mervo/platform/weixin/endpoints.hpp"
#include "mervo/platform/weixin/weixin.hpp"
#include "support/base64.hpp"
#include "support/hash.hpp"
#include "support/random.hpp"
#include "support/text.hpp"

namespace kivo::phone::weixin {
namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// ECB over whole blocks, without OpenSSL's own padding, in place: media are large, and one
// buffer for them is enough.
bool ecb_in_place(std::string& data, std::string_view key, bool encrypt) {
  // The callers have already checked for a 16-byte key, which AES-128 reads from the pointer
  // without knowing its length. ECB takes no IV, hence the null argument.
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> c(EVP_CIPHER_CTX_new());
  if (!c) return false;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, k, nullptr, encrypt ? 1 : 0) != 1) return false;
  // With OpenSSL's padding off, the output is as long as the input, which is what lets one buffer
  // serve for both. Padding is added and removed by the PKCS#7 functions here, and the final call
  // fails if a partial block is left over.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  auto* p = reinterpret_cast<unsigned char*>(data.data());
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(c.get(), p, &len, p, static_cast<int>(data.size())) != 1) return false;
  if (EVP_CipherFinal_ex(c.get(), p + len, &tail) != 1) return false;
  return static_cast<size_t>(len + tail) == data.size();
}

std::string trim_slashes(std::string_view base) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::string pkcs7Pad(std::string_view data, size_t block) {
  // The pad is never zero: 5 bytes with a block of 16 get 11 bytes of value 11, and 16 bytes get a
  // whole extra block of value 16. That keeps the last byte readable as the pad length. The block
  // size must be from 1 to 255 for the length to fit in one byte.
  size_t pad = block - data.size() % block;
  std::string out;
  out.reserve(data.size() + pad);
  out.append(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

namespace {

// The length of the data without its PKCS#7 padding.
Result<size_t> unpadded_size(std::string_view data, size_t block) {
  if (data.empty() || data.size() % block != 0) return fail(fmt::format("invalid padded length {}", data.size()));
  auto pad = static_cast<unsigned char>(data.back());
  // This range check must come before the loop: data holds at least one block, so a pad no larger
  // than the block keeps the start index from wrapping below zero.
  if (pad == 0 || pad > block) return fail("invalid pkcs7 padding");
  for (size_t i = data.size() - pad; i < data.size(); ++i) {
    if (static_cast<unsigned char>(data[i]) != pad) return fail("invalid pkcs7 padding");
  }
  return data.size() - pad;
}

}  // namespace

Result<std::string> pkcs7Unpad(std::string_view data, size_t block) {
  auto size = unpadded_size(data, block);
  if (!size) return fail(size.error());
  return std::string(data.substr(0, *size));
}

Result<std::string> encryptAESECB(std::string_view plain, std::string_view key) {
  if (key.size() != 16) return fail(fmt::format("aes key must be 16 bytes, got {}", key.size()));
  std::string data = pkcs7Pad(plain, 16);
  if (!ecb_in_place(data, key, true)) return fail("aes encryption failed");
  return data;
}

Result<std::string> decryptAESECB(std::string_view cipher, std::string_view key) {
  if (key.size() != 16) return fail(fmt::format("aes key must be 16 bytes, got {}", key.size()));
  // Empty input passes this test but still ends in an error, because unpadded_size refuses empty
  // data.
  if (cipher.size() % 16 != 0) return fail(fmt::format("ciphertext length {} not aligned to block", cipher.size()));
  std::string plain(cipher);
  if (!ecb_in_place(plain, key, false)) return fail("aes decryption failed");
  // A wrong key usually shows up here as invalid padding. ECB carries no authentication, so a
  // successful result doesn't prove that the content is intact.
  auto size = unpadded_size(plain, 16);
  if (!size) return fail(size.error());
  plain.resize(*size);
  return plain;
}

Result<std::string> parseAesKey(std::string_view key_text, std::string_view label) {
  auto raw = base64::decode(text::trim_space(key_text));
  if (!raw) return fail(fmt::format("{}: aes_key base64: {}", label, raw.error()));
  // The decoded length tells the two forms apart: 16 bytes are the key itself, while 32 bytes must
  // be hex digits that decode to 16. For 32 bytes with any other character, control falls through
  // to the length error at the end.
  if (raw->size() == 16) return std::move(*raw);
  if (raw->size() == 32) {
    bool all_hex = true;
    for (char c : *raw) all_hex = all_hex && text::is_hex_digit(c);
    if (all_hex) {
      std::string key;
      if (!text::hex_decode(*raw, key)) return fail(fmt::format("{}: aes_key hex inside base64: invalid hex", label));
      return key;
    }
  }
  return fail(fmt::format("{}: aes_key must be 16 raw bytes or 32-char hex (base64-wrapped), got {} bytes after base64",
                          label, raw->size()));
}

// A 16-byte key becomes 32 hex digits and then 44 base64 characters, a form that parseAesKey reads
// back through its 32-byte branch.
std::string formatAesKeyForAPI(std::string_view key) { return base64::encode(text::hex_encode(key)); }

std::string buildCdnDownloadURL(std::string_view param, std::string_view cdn_base) {
  // Escaping keeps characters such as '&' and '+' in the parameter from being read as query
  // syntax. Trailing slashes are trimmed so that the base and the path join with exactly one.
  return trim_slashes(cdn_base) + "/download?encrypted_query_param=" + text::query_escape(param);
}

std::string buildCdnUploadURL(std::string_view cdn_base, std::string_view upload_param, std::string_view file_key) {
  return trim_slashes(cdn_base) + "/upload?encrypted_query_param=" + text::query_escape(upload_param) +
         "&filekey=" + text::query_escape(file_key);
}

const http::Client& default_http_client() {
  // Built on the first call and shared from then on; C++ makes this initialization happen once
  // even when threads race to it.
  static const http::Client client(http::client_options(std::chrono::hours(24 * 365)));
  return client;
}

Result<std::string> fetchCdnBytes(const ContextPtr& ctx, const http::Client* client, const std::string& url,
                                  std::string_view label) {
  if (!client) client = &default_http_client();
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.max_body = kMaxCdnBody;
  auto resp = client->send(*ctx, req);
  if (!resp) {
    const http::Failure& f = resp.error();
    std::string_view step = f.stage == http::Stage::NewRequest ? "new request" : f.stage == http::Stage::Transport ? "get" : "read";
    return fail(f.err.rewrap(fmt::format("{}: {}: {}", label, step, f.err.text)));
  }
  // The size test precedes the status test, so an oversized error page is reported as too large
  // rather than by its HTTP status.
  if (resp->over_limit) return fail(fmt::format("{}: CDN body exceeds {} bytes", label, kMaxCdnBody));
  if (resp->status != 200) return fail(fmt::format("{}: CDN http {}: {}", label, resp->status, text::cut(resp->body, 256)));
  return std::move(resp->body);
}

Result<std::string> downloadAndDecryptCDN(const ContextPtr& ctx, const http::Client* client, std::string_view cdn_base,
                                          std::string_view param, std::string_view key_text, std::string_view label) {
  // The key is parsed before the fetch, so a malformed key costs no download.
  auto key = parseAesKey(key_text, label);
  if (!key) return fail(key.error());
  auto cipher = fetchCdnBytes(ctx, client, buildCdnDownloadURL(param, cdn_base), label);
  if (!cipher) return fail(cipher.error());
  auto plain = decryptAESECB(*cipher, *key);
  if (!plain) return fail(fmt::format("{}: decrypt: {}", label, plain.error().text));
  return std::move(*plain);
}

Result<std::string> downloadPlainCDN(const ContextPtr& ctx, const http::Client* client, std::string_view cdn_base,
                                     std::string_view param, std::string_view label) {
  return fetchCdnBytes(ctx, client, buildCdnDownloadURL(param, cdn_base), label);
}

Result<std::string> uploadBufferToCDN(const ContextPtr& ctx, const http::Client* client, const std::string& url,
                                      std::string_view plain, std::string_view key, std::string_view label) {
  if (!client) client = &default_http_client();
  // Encryption happens once, outside the loop, so the attempts work from one prepared request.
  auto cipher = encryptAESECB(plain, key);
  if (!cipher) return fail(fmt::format("{}: encrypt: {}", label, cipher.error().text));
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.body = std::move(*cipher);
  req.max_body = 4096;
  Err last;
  for (int attempt = 1; attempt <= kUploadAttempts; ++attempt) {
    auto resp = client->send(*ctx, req);
    if (!resp) {
      // Transport failures, a 200 without the parameter, and statuses other than 200 and 4xx use
      // up an attempt and go straight to the next, without a pause. Each of these paths sets last,
      // which the final error quotes.
      last = resp.error().err;
      continue;
    }
    // A 4xx ends the upload at once, since repeating a request the server rejects as wrong
    // wouldn't help.
    if (resp->status >= 400 && resp->status <= 499) {
      std::string message = resp->header("x-error-message");
      if (message.empty()) message = resp->status_text;
      return fail(fmt::format("{}: CDN upload client error {}: {}", label, resp->status, message));
    }
    if (resp->status == 200) {
      std::string param = resp->header("x-encrypted-param");
      if (!param.empty()) return param;
      last = Err(fmt::format("{}: CDN response missing x-encrypted-param", label));
      continue;
    }
    std::string message = resp->header("x-error-message");
    if (message.empty()) message = fmt::format("status {}", resp->status);
    last = Err(fmt::format("{}: CDN upload server error: {}", label, message));
  }
  return fail(last.rewrap(fmt::format("{}: CDN upload failed after {} attempts: {}", label, kUploadAttempts, last.text)));
}

std::string md5Hex(std::string_view data) { return hash::md5_hex(data); }

std::string detectImageMime(std::string_view d) {
  auto at = [&](size_t off, std::string_view sig) { return d.size() >= off + sig.size() && d.substr(off, sig.size()) == sig; };
  if (at(0, "\xFF\xD8\xFF")) return "image/jpeg";
  if (at(0, std::string_view("\x89PNG\r\n\x1A\n", 8))) return "image/png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its size and vary, so the check skips them.
  if (d.size() >= 12 && at(0, "RIFF") && at(8, "WEBP")) return "image/webp";
  // Unrecognized data is also called JPEG, so this result is a label to send along and not proof
  // of the format.
  return "image/jpeg";
}

std::optional<ImageMaterial> imageDecryptMaterial(const std::optional<imageItem>& item) {
  if (!item || !item->media) return std::nullopt;
  std::string param(text::trim_space(item->media->encrypt_query_param));
  if (param.empty()) return std::nullopt;
  ImageMaterial out{param, {}, false};
  std::string raw;
  std::string_view hex = text::trim_space(item->aeskey);
  // The item's own hex key wins if it decodes to 16 bytes, and is rewrapped in base64 because
  // parseAesKey expects that. Otherwise the media's key text is passed on unchecked, for
  // parseAesKey to judge. With neither, the parameter is still returned and key_found stays false.
  if (text::hex_decode(hex, raw) && raw.size() == 16) {
    out.key_text = base64::encode(raw);
    out.key_found = true;
  } else if (std::string_view k = text::trim_space(item->media->aes_key); !k.empty()) {
    out.key_text = std::string(k);
    out.key_found = true;
  }
  return out;
}

}  // namespace kivo::phone::weixin

namespace kivo::phone::weixin {

Result<cdnUploadedRef> Platform::uploadToWeixinCDN(const ContextPtr& ctx, const std::string& to, std::string_view data,
                                                   int64_t media_type, std::string_view label) {
  if (data.empty()) return fail(fmt::format("weixin: {}: empty payload", label));
  if (text::is_blank(cdnBaseURL_)) return fail("weixin: cdn_base_url is empty");
  auto key = random::bytes(16);
  if (!key) return fail(fmt::format("weixin: {}: aes key: random source failed", label));
  const std::string file_key = randomHex(16);
  const auto raw_size = static_cast<int64_t>(data.size());
  getUploadURLRequest req;
  req.filekey = file_key;
  req.media_type = media_type;
  req.to_user_id = to;
  req.rawsize = raw_size;
  req.rawfilemd5 = md5Hex(data);
  // The API is told the ciphertext length before anything is encrypted, so cipherSize must agree
  // with pkcs7Pad: 100 raw bytes give 112, and 96 also give 112 because of the extra block.
  req.filesize = cipherSize(raw_size);
  req.no_need_thumb = true;
  req.aeskey = text::hex_encode(*key);
  auto target = api_.getUploadURL(ctx, req);
  if (!target) return fail(target.error().rewrap(fmt::format("weixin: {}: {}", label, target.error().text)));

  std::string url;
  const http::Client* client = httpClient_.get();
  // A complete URL from the API takes precedence over one built from the configured base. The
  // dedicated CDN client is chosen just for such a URL on a recognized CDN host; a null client
  // makes uploadBufferToCDN use the process default.
  if (!target->upload_full_url.empty()) {
    url = target->upload_full_url;
    if (isWeixinCDNHost(url)) client = cdnHttpClient_.get();
  } else {
    url = buildCdnUploadURL(cdnBaseURL_, target->upload_param, file_key);
  }
  auto param = uploadBufferToCDN(ctx, client, url, data, *key, label);
  if (!param) return fail(param.error());
  // The key is moved out here, after the upload has finished reading it. The reference holds its
  // raw bytes, not the hex text sent to the API.
  return cdnUploadedRef{std::move(*param), std::move(*key), cipherSize(raw_size), raw_size};
}

}  // namespace kivo::phone::weixin
