/*
 * Turns bytes into lower-case hex digests through OpenSSL's EVP interface, either in one call or
 * piece by piece. The one-shot functions and the incremental class get their algorithms from
 * process-wide cached objects and share one hex encoder. A streaming object owns a context that is
 * ready from construction and made ready again after each finish, so updates need no start call.
 * OpenSSL failures surface as thrown errors.
 */
#include "support/hash.hpp"

#include <utility>

#include <openssl/evp.h>

#include "support/error.hpp"

namespace kivo::hash {
namespace {

std::string digest_hex(const EVP_MD* md, std::string_view bytes, const char* name) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    throw Error::format("failed to compute {} digest", name);
  }
  return hex_lower({reinterpret_cast<const char*>(out), len});
}

// Fetched once: EVP_sha256() makes every init look the implementation up again, which costs
// about as much as hashing a short text.
const EVP_MD* fetched(const char* name) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) throw Error::format("no {} digest", name);
  return md;
}

const EVP_MD* md5_method() {
  static const EVP_MD* md = fetched("MD5");
  return md;
}

void init_sha256(EVP_MD_CTX* ctx) {
  if (EVP_DigestInit_ex(ctx, sha256_method(), nullptr) != 1) {
    throw Error("failed to initialise sha256 digest");
  }
}

}  // namespace

const evp_md_st* sha256_method() {
  static const EVP_MD* md = fetched("SHA256");
  return md;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    // High nibble first: byte 0x4F gives 4 and then 15, so "4f". The unsigned cast keeps bytes
    // from 0x80 up from giving a negative index.
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0F];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return digest_hex(sha256_method(), bytes, "sha256"); }

std::string md5_hex(std::string_view bytes) { return digest_hex(md5_method(), bytes, "md5"); }

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw Error("failed to allocate sha256 context");
  try {
    init_sha256(ctx_);
  } catch (...) {
    // The destructor does not run when a constructor throws, so the context has to be freed here.
    EVP_MD_CTX_free(ctx_);
    throw;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    // The self check matters: without it this would free the very context being kept.
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256& Sha256::update(std::string_view bytes) {
  if (ctx_ == nullptr) throw Error("sha256 context was moved from");
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    throw Error("failed to update sha256 digest");
  }
  return *this;
}

std::string Sha256::finish_hex() {
  if (ctx_ == nullptr) throw Error("sha256 context was moved from");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out, &len) != 1) throw Error("failed to finish sha256 digest");
  // A finalised context takes no more data until it is initialised again.
  init_sha256(ctx_);
  return hex_lower({reinterpret_cast<const char*>(out), len});
}

}  // namespace kivo::hash
