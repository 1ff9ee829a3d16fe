/*
 * Encrypts and authenticates vault objects with AES-256-GCM and names content by a keyed SHA-256
 * digest. Encryption and decryption both turn the vault key into a subkey bound to a label and a
 * vault id, then feed the same two values to the cipher as associated data. An object opened under
 * another label, vault or key therefore fails authentication. The stored layout is nonce,
 * ciphertext, tag, and the reader splits it by length alone. Failures throw Error, and no partial
 * result is returned.
 */
#include "sync/crypto.hpp"

#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "support/error.hpp"
#include "support/hash.hpp"

namespace kivo::sync {
namespace {

// The three context texts. Every device must rebuild exactly what the writer used, so they
// never change.
constexpr std::string_view kSubkeyContext = "kivo-desktop/config-sync/key/1";
constexpr std::string_view kAssociatedContext = "kivo-desktop/sync-data/v";
constexpr std::string_view kContentIdContext = "kivo-desktop/config-sync/object-id/";
// These catch an accidental edit that changes a length; a replacement of equal length still
// passes.
static_assert(kSubkeyContext.size() == 30);
static_assert(kAssociatedContext.size() == 24);
static_assert(kContentIdContext.size() == 35);

// Freeing the context also clears the key schedule it holds, on normal and throwing exits alike.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Big-endian whatever the host's byte order, so devices hash the same bytes: 258 becomes six zero
// bytes, then 1, 2.
void be64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xFF);
    v >>= 8;
  }
}

// Label "a" and vault "b" give "kivo-desktop/sync-data/v2/a/b". This text is not stored in the
// object, so the reader has to rebuild it byte for byte.
std::string associated_data(std::string_view label, std::string_view vault_id) {
  std::string ad;
  ad.reserve(kAssociatedContext.size() + 3 + label.size() + vault_id.size());
  ad += kAssociatedContext;
  ad += "2/";
  ad += label;
  ad += '/';
  ad += vault_id;
  return ad;
}

// Fetched once, as the digest is (support/hash).
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// Sets up AES-256-GCM with a 96-bit nonce and feeds the associated data.
bool gcm_begin(EVP_CIPHER_CTX* ctx, bool encrypt, const VaultKey& subkey, const unsigned char* nonce,
               const std::string& ad) {
  // The nonce length is set between choosing the cipher and loading key and nonce, because the
  // last step reads that many bytes. The null output pointer marks the update as associated data,
  // not text to encrypt. A null context or a failed cipher fetch yields false, which the callers
  // turn into an Error.
  int len = 0;
  return ctx && aes_256_gcm() &&
         EVP_CipherInit_ex(ctx, aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
         EVP_CipherInit_ex(ctx, nullptr, nullptr, subkey.data(), nonce, encrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(ad.data()),
                          static_cast<int>(ad.size())) == 1;
}

Error crypto_error(std::string_view what) { return Error(std::string("CONFIG_SYNC_CRYPTO: ") + std::string(what)); }

}  // namespace

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int, so a larger count is refused before the cast could wrap.
  if (n > static_cast<size_t>(INT_MAX) ||
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    throw Error("secure random source failed");
  }
  return out;
}

VaultKey random_key() {
  VaultKey key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw Error("secure random source failed");
  return key;
}

// OPENSSL_cleanse is not optimized away as a plain memset before the end of a lifetime may be.
// Only this copy of the key is cleared.
void wipe(VaultKey& key) { OPENSSL_cleanse(key.data(), key.size()); }

VaultKey domain_key(const VaultKey& key, std::string_view label, std::string_view vault_id) {
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  unsigned char len[8];
  VaultKey out{};
  unsigned int out_len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), hash::sha256_method(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), kSubkeyContext.data(), kSubkeyContext.size()) == 1;
  // The length prefixes keep the fields apart: label "ab" with vault "c" and label "a" with vault
  // "bc" would otherwise hash the same bytes. Field order and prefixes are part of the format;
  // changing them makes existing objects unreadable.
  be64(len, label.size());
  ok = ok && EVP_DigestUpdate(ctx.get(), len, sizeof len) == 1 &&
       EVP_DigestUpdate(ctx.get(), label.data(), label.size()) == 1;
  be64(len, vault_id.size());
  ok = ok && EVP_DigestUpdate(ctx.get(), len, sizeof len) == 1 &&
       EVP_DigestUpdate(ctx.get(), vault_id.data(), vault_id.size()) == 1 &&
       EVP_DigestUpdate(ctx.get(), key.data(), key.size()) == 1 &&
       EVP_DigestFinal_ex(ctx.get(), out.data(), &out_len) == 1;
  // SHA-256 over memory does not fail short of the allocator; a failure is a broken library.
  if (!ok || out_len != out.size()) throw Error("failed to derive a vault subkey");
  return out;
}

std::string encrypt_with_key(const VaultKey& key, std::string_view label, std::string_view vault_id,
                             std::string_view plaintext) {
  if (plaintext.size() > static_cast<size_t>(INT_MAX) - kNonceBytes - kTagBytes) throw crypto_error("encryption failed");
  VaultKey subkey = domain_key(key, label, vault_id);
  const std::string ad = associated_data(label, vault_id);
  // A fresh nonce for each call matters because the subkey repeats for the same key, label and
  // vault, and GCM breaks when a nonce is reused under one key. It also makes equal plaintexts
  // encrypt to different objects.
  std::string object = random_bytes(kNonceBytes);
  object.resize(kNonceBytes + plaintext.size() + kTagBytes);
  auto* out = reinterpret_cast<unsigned char*>(object.data());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  bool ok = gcm_begin(ctx.get(), true, subkey, out, ad);
  // GCM ciphertext is as long as the plaintext, so empty input skips the update and leaves just
  // nonce and tag.
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                           static_cast<int>(plaintext.size())) == 1;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + plaintext.size(), &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                           out + kNonceBytes + plaintext.size()) == 1;
  // Comes before the check so that a cipher failure clears the subkey too.
  wipe(subkey);
  if (!ok) throw crypto_error("encryption failed");
  return object;
}

std::string decrypt_with_key(const VaultKey& key, std::string_view label, std::string_view vault_id,
                             std::string_view object) {
  // With the 12-byte nonce, 12 bytes or fewer count as truncated; from 13 bytes up to one short of
  // nonce plus tag, the error is the authentication one. The second check also keeps the
  // subtraction for ct_len from wrapping.
  if (object.size() < kNonceBytes + 1) throw crypto_error("encrypted object is truncated");
  if (object.size() < kNonceBytes + kTagBytes || object.size() > static_cast<size_t>(INT_MAX)) {
    throw crypto_error("authentication failed");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(object.data());
  const size_t ct_len = object.size() - kNonceBytes - kTagBytes;
  VaultKey subkey = domain_key(key, label, vault_id);
  const std::string ad = associated_data(label, vault_id);
  std::string plain(ct_len, '\0');
  unsigned char tag[kTagBytes];
  // The tag is copied out because the control call takes a non-const pointer.
  std::copy(bytes + kNonceBytes + ct_len, bytes + object.size(), tag);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int tail = 0;
  bool ok = gcm_begin(ctx.get(), false, subkey, bytes, ad);
  if (ok && ct_len > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, bytes + kNonceBytes,
                           static_cast<int>(ct_len)) == 1;
  }
  // The tag must be set before the final call, which compares it. Until that succeeds, plain holds
  // unverified bytes.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + ct_len, &tail) == 1;
  wipe(subkey);
  if (!ok) {
    // Nothing of an object that does not authenticate leaves this function.
    OPENSSL_cleanse(plain.data(), plain.size());
    throw crypto_error("authentication failed");
  }
  return plain;
}

// Deterministic, unlike encryption: equal content under one key gives the same id, and another key
// gives a different one. Context and key have fixed lengths, so content needs no length prefix.
std::string object_id(const VaultKey& key, std::string_view content) {
  hash::Sha256 h;
  h.update(kContentIdContext);
  h.update(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  h.update(content);
  return h.finish_hex();
}

}  // namespace kivo::sync
