/*
 * Thin wrappers over OpenSSL that take and return byte strings. Both cipher directions run through
 * aes_ecb(), and both digests come back as lower-case text through hex().
 */
#pragma once
// AES-128-ECB with the standard PKCS#7 padding of OpenSSL, as the peers would do it: an
// oracle independent of the connector's own cipher code.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace kivo::phone::testing {

// Declared early because the digest helpers call it above its definition.
inline std::string hex(std::string_view bytes);

// The key must hold at least 16 bytes, as only its pointer reaches OpenSSL.
inline std::string aes_ecb(std::string_view in, std::string_view key, bool encrypt) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                    encrypt ? 1 : 0);
  // Padding adds 1 to 16 bytes, so the 32 spare bytes are enough for the output.
  std::string out(in.size() + 32, '\0');
  int len = 0, tail = 0;
  EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len, reinterpret_cast<const unsigned char*>(in.data()),
                   static_cast<int>(in.size()));
  // When encrypting, this writes the padded last block; when decrypting, it checks the padding and
  // fails if that is wrong.
  int ok = EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &tail);
  EVP_CIPHER_CTX_free(c);
  // Thrown only after the context is freed, so a failure does not leak it.
  if (ok != 1) throw std::runtime_error("aes oracle failed");
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

inline std::string encrypt(std::string_view plain, std::string_view key) { return aes_ecb(plain, key, true); }
inline std::string decrypt(std::string_view cipher, std::string_view key) { return aes_ecb(cipher, key, false); }

inline std::string sha256_hex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

inline std::string md5_hex(std::string_view data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d, &len, EVP_md5(), nullptr);
  return hex(std::string_view(reinterpret_cast<const char*>(d), len));
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Reads two digits per byte; an odd digit at the end is ignored.
inline std::string from_hex(std::string_view text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

}  // namespace kivo::phone::testing
