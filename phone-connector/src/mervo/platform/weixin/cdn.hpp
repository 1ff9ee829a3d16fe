#pragma once
// The media CDN: AES-128-ECB with PKCS#7 padding under a random key per medium, the key's
// text forms, the CDN URLs, bounded downloads and the encrypted upload with its retries.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mervo/platform/weixin/records.hpp"
#include "support/context.hpp"
#include "support/errors.hpp"
#include "support/http.hpp"

namespace kivo::phone::weixin {

inline constexpr size_t kMaxCdnBody = 104857600;
inline constexpr int kUploadAttempts = 3;
inline constexpr std::chrono::seconds kCdnTimeout{60};

Result<std::string> encryptAESECB(std::string_view plain, std::string_view key);
Result<std::string> decryptAESECB(std::string_view cipher, std::string_view key);
std::string pkcs7Pad(std::string_view data, size_t block);
Result<std::string> pkcs7Unpad(std::string_view data, size_t block);

// The cipher size of `n` plain bytes: PKCS#7 always adds 1 to 16 bytes.
inline int64_t cipherSize(int64_t n) { return (n + 16) / 16 * 16; }

// 16 key bytes from base64 of the raw key or base64 of its 32 hex digits.
Result<std::string> parseAesKey(std::string_view key_text, std::string_view label);
// The standard base64 of the key's lower-case hex text.
std::string formatAesKeyForAPI(std::string_view key);

std::string buildCdnDownloadURL(std::string_view param, std::string_view cdn_base);
std::string buildCdnUploadURL(std::string_view cdn_base, std::string_view upload_param, std::string_view file_key);

Result<std::string> fetchCdnBytes(const ContextPtr& ctx, const http::Client* client, const std::string& url,
                                  std::string_view label);
Result<std::string> downloadAndDecryptCDN(const ContextPtr& ctx, const http::Client* client, std::string_view cdn_base,
                                          std::string_view param, std::string_view key_text, std::string_view label);
Result<std::string> downloadPlainCDN(const ContextPtr& ctx, const http::Client* client, std::string_view cdn_base,
                                     std::string_view param, std::string_view label);

// Encrypts and POSTs `plain`; the CDN's download parameter ("x-encrypted-param").
Result<std::string> uploadBufferToCDN(const ContextPtr& ctx, const http::Client* client, const std::string& url,
                                      std::string_view plain, std::string_view key, std::string_view label);

std::string md5Hex(std::string_view data);
std::string detectImageMime(std::string_view data);

struct ImageMaterial {
  std::string param;
  std::string key_text;
  bool key_found = false;
};
// The download parameter and key of an image item; none without a parameter.
std::optional<ImageMaterial> imageDecryptMaterial(const std::optional<imageItem>& item);

// The process's default client for a fetch that names none.
const http::Client& default_http_client();

}  // namespace kivo::phone::weixin
