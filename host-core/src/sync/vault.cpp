/*
 * Seals a vault's 32-byte key under a key derived from the password, opens it again, and turns the
 * header that carries it into JSON and back. Creating and rewrapping take the same path: fresh KDF
 * parameters, one derivation, then wrap_into fills the two wrapped fields. Unlocking goes
 * backwards: format and id are checked, the wrapping key is derived with the header's own costs,
 * and nonce and ciphertext are joined again for decryption. The wrapping key lives only inside
 * these calls; the vault key is what callers receive.
 */
#include <cstdlib>
#include "sync/vault.hpp"

#include <argon2.h>

#include <optional>

#include <openssl/crypto.h>

#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "sync/canonical_json.hpp"

namespace kivo::sync {
namespace {

// wrap_into and unlock_vault pass the same label and existing headers were sealed with it, so this
// text is part of the stored format.
constexpr std::string_view kWrapLabel = "vault-key";

// Built on first use and then shared; header_shape nests it. The names must match those written by
// write_vault_header and vault_header_value, or a header written here could not be read back.
const record::Record<KdfParameters>& kdf_shape() {
  static const record::Record<KdfParameters> shape(
      "KdfParameters", {
                           record::text<&KdfParameters::algorithm>("algorithm"),
                           record::uint32<&KdfParameters::memory_kib>("memoryKib"),
                           record::uint32<&KdfParameters::iterations>("iterations"),
                           record::uint32<&KdfParameters::parallelism>("parallelism"),
                           record::text<&KdfParameters::salt>("salt"),
                       });
  return shape;
}

// Field order matters as well as the names, because the positional form lists its values in this
// order. A new or moved field has to change here and in both writers together.
const record::Record<VaultHeader>& header_shape() {
  static const record::Record<VaultHeader> shape(
      "VaultHeader", {
                         record::text<&VaultHeader::format>("format"),
                         record::uint32<&VaultHeader::version>("version"),
                         record::text<&VaultHeader::vault_id>("vaultId"),
                         record::text<&VaultHeader::cipher>("cipher"),
                         record::nested<&VaultHeader::kdf>("kdf", kdf_shape()),
                         record::text<&VaultHeader::wrap_nonce>("wrapNonce"),
                         record::text<&VaultHeader::wrapped_key>("wrappedKey"),
                     });
  return shape;
}

// A base64 field decoded, or the context over the decoder's description.
std::string decode_field(std::string_view text, std::string_view context) {
  auto bytes = base64::decode(text);
  // The decoder's message becomes the cause below the caller's context, so the error tells which
  // field was bad.
  if (!bytes) throw Error(std::string(context), {std::move(bytes.error())});
  return std::move(*bytes);
}

// All three values must match exactly, so version 1 or 3 is refused just like another cipher.
// Callers run this before the derivation, so a foreign header costs no Argon2id work.
void check_format(const VaultHeader& header) {
  if (header.format != kVaultFormat || header.version != kVaultVersion || header.cipher != kVaultCipher) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: unsupported vault format");
  }
}

// The 32 bytes as a key; the text is wiped either way.
std::optional<VaultKey> take_key(std::string& bytes) {
  std::optional<VaultKey> key;
  // Any other length leaves the result empty, and each caller reports that with its own text.
  if (bytes.size() == kKeyBytes) {
    key.emplace();
    std::copy(bytes.begin(), bytes.end(), key->begin());
  }
  // A plain fill could be dropped by the optimiser, since the bytes are not read again;
  // OPENSSL_cleanse is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

// A view without a copy, valid only while the key array lives.
std::string_view key_view(const VaultKey& key) {
  return {reinterpret_cast<const char*>(key.data()), key.size()};
}

// The wrapped key as its two header fields.
void wrap_into(VaultHeader& header, const VaultKey& wrapping_key, const VaultKey& vault_key) {
  // header.vault_id goes into the encryption, so it must be set before this call.
  const std::string object = encrypt_with_key(wrapping_key, kWrapLabel, header.vault_id, key_view(vault_key));
  // The encrypted object starts with its nonce. For a 32-byte key the cut gives 12 bytes here and
  // 48 for wrapped_key (ciphertext and tag); unlock_vault joins them in the same order.
  header.wrap_nonce = base64::encode(std::string_view(object).substr(0, kNonceBytes));
  header.wrapped_key = base64::encode(std::string_view(object).substr(kNonceBytes));
}

}  // namespace

KdfParameters default_kdf() {
  // Test hook: runs that make many vaults and password changes use the lowest costs a header
  // may carry (still within what every reader accepts). Inert unless the variable is "1".
  static const bool minimum = [] {
    // Read once, on the first call; changing the variable later in the process has no effect.
    const char* v = std::getenv("KIVO_TEST_SYNC_KDF_MINIMUM");
    return v && std::string_view(v) == "1";
  }();
  KdfParameters kdf;
  kdf.algorithm = std::string(kKdfAlgorithm);
  // Either choice lies within KdfBounds, so derive_wrapping_key accepts it: 65536 KiB is between
  // 19456 and 1048576, and 3 passes are between 2 and 12.
  kdf.memory_kib = minimum ? KdfBounds::kMinMemoryKib : 65536;
  kdf.iterations = minimum ? KdfBounds::kMinIterations : 3;
  kdf.parallelism = 1;
  // A new salt on each call gives the same password a different wrapping key for each header.
  // Sixteen raw bytes is also the shortest salt that derive_wrapping_key takes.
  kdf.salt = base64::encode(random_bytes(16));
  return kdf;
}

// The same password and parameters give the same key, which is how unlock_vault recovers what
// create_vault used. The parameters may come from a server, so every check stands before the
// Argon2id call that spends memory and time on them.
VaultKey derive_wrapping_key(std::string_view password, const KdfParameters& kdf) {
  using B = KdfBounds;
  if (password.empty()) throw Error("CONFIG_SYNC_INVALID: backup password is required");
  if (kdf.algorithm != kKdfAlgorithm) throw Error("CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id");
  // Both ends are allowed: 19456 KiB passes and 19455 does not.
  if (kdf.memory_kib < B::kMinMemoryKib || kdf.memory_kib > B::kMaxMemoryKib || kdf.iterations < B::kMinIterations ||
      kdf.iterations > B::kMaxIterations || kdf.parallelism < B::kMinParallelism ||
      kdf.parallelism > B::kMaxParallelism) {
    throw Error("CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds");
  }
  std::string salt = decode_field(kdf.salt, "decode vault KDF salt");
  // The limits apply to the decoded bytes, not the text: a 16-byte salt is 24 characters of
  // base64.
  if (salt.size() < B::kMinSaltBytes || salt.size() > B::kMaxSaltBytes) {
    throw Error("CONFIG_SYNC_INVALID: vault KDF salt has an invalid length");
  }
  VaultKey out{};
  // Zero initialisation leaves the optional secret and associated data empty and the allocator
  // callbacks null, so libargon2 uses its own allocator.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  // libargon2 only reads the password; its field is not const.
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(salt.data());
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.t_cost = kdf.iterations;
  ctx.m_cost = kdf.memory_kib;
  // The lane count enters the hash, so changing it yields another key; the thread count only sets
  // how many lanes are computed at once.
  ctx.lanes = kdf.parallelism;
  ctx.threads = kdf.parallelism;
  // The version enters the hash too: with another one, existing headers would no longer open under
  // their password.
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2id_ctx(&ctx);
  if (rc != ARGON2_OK) {
    wipe(out);
    throw Error("derive vault wrapping key: " + std::string(argon2_error_message(rc)));
  }
  return out;
}

// Ids become segments of remote paths such as "vault/<id>/head", so slash, dot and percent sign
// are left out of the allowed set.
void validate_vault_id(std::string_view vault_id) {
  bool ok = !vault_id.empty() && vault_id.size() <= 128;
  for (const char c : vault_id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    ok = ok && allowed;
  }
  if (!ok) throw Error("CONFIG_SYNC_INVALID: vault id is unsafe");
}

CreatedVault create_vault(std::string_view password, std::string_view vault_id) {
  validate_vault_id(vault_id);
  CreatedVault out;
  out.header.kdf = default_kdf();
  VaultKey wrapping = derive_wrapping_key(password, out.header.kdf);
  out.key = random_key();
  out.header.format = std::string(kVaultFormat);
  out.header.version = kVaultVersion;
  out.header.vault_id = std::string(vault_id);
  out.header.cipher = std::string(kVaultCipher);
  // If wrapping fails, the result never reaches the caller, so both keys are wiped here before the
  // exception goes on.
  try {
    wrap_into(out.header, wrapping, out.key);
  } catch (...) {
    wipe(wrapping);
    wipe(out.key);
    throw;
  }
  wipe(wrapping);
  return out;
}

// The checks on format and id come first because the derivation is the slow step.
VaultKey unlock_vault(const VaultHeader& header, std::string_view password) {
  check_format(header);
  validate_vault_id(header.vault_id);
  VaultKey wrapping = derive_wrapping_key(password, header.kdf);
  std::string object;
  try {
    object = decode_field(header.wrap_nonce, "decode vault wrap nonce");
    const std::string wrapped = decode_field(header.wrapped_key, "decode wrapped vault key");
    // Only the nonce has a fixed length here; the ciphertext just has to be present, and
    // decryption and take_key judge the rest.
    if (object.size() != kNonceBytes || wrapped.empty()) throw Error("CONFIG_SYNC_CRYPTO: wrapped vault key is malformed");
    object += wrapped;
  } catch (...) {
    wipe(wrapping);
    throw;
  }
  std::string plain;
  try {
    plain = decrypt_with_key(wrapping, kWrapLabel, header.vault_id, object);
  } catch (const Error&) {
    wipe(wrapping);
    // A wrong password and an altered header look alike; neither detail helps the user.
    throw Error("CONFIG_SYNC_CRYPTO: authentication failed");
  }
  wipe(wrapping);
  // Decryption can succeed on a sealed value of another length, so the size is still checked.
  auto key = take_key(plain);
  if (!key) throw Error("CONFIG_SYNC_CRYPTO: vault key has an invalid length");
  return *key;
}

// Format, id and cipher carry over while salt, costs, nonce and wrapped key are new. The vault key
// stays the same, so data encrypted under it needs no rewriting.
VaultHeader rewrap_vault(const VaultHeader& header, const VaultKey& key, std::string_view new_password) {
  check_format(header);
  validate_vault_id(header.vault_id);
  VaultHeader out;
  out.format = header.format;
  // Equal to header.version at this point, since check_format refused anything else.
  out.version = kVaultVersion;
  out.vault_id = header.vault_id;
  out.cipher = header.cipher;
  out.kdf = default_kdf();
  VaultKey wrapping = derive_wrapping_key(new_password, out.kdf);
  try {
    wrap_into(out, wrapping, key);
  } catch (...) {
    wipe(wrapping);
    throw;
  }
  wipe(wrapping);
  return out;
}

VaultKey vault_key_from_b64(std::string_view text) {
  std::string bytes = decode_field(text, "decode local vault key");
  auto key = take_key(bytes);
  if (!key) throw Error("local vault key has an invalid length");
  return *key;
}

std::string vault_key_to_b64(const VaultKey& key) { return base64::encode(key_view(key)); }

std::string write_vault_header(const VaultHeader& h) {
  std::string out;
  ObjectWriter w(out);
  w.text("format", h.format).number("version", h.version).text("vaultId", h.vault_id).text("cipher", h.cipher);
  // The nested writer is closed before the outer one continues, which keeps "wrapNonce" after the
  // complete "kdf" object.
  ObjectWriter kdf(w.member("kdf"));
  kdf.text("algorithm", h.kdf.algorithm)
      .number("memoryKib", h.kdf.memory_kib)
      .number("iterations", h.kdf.iterations)
      .number("parallelism", h.kdf.parallelism)
      .text("salt", h.kdf.salt)
      .close();
  w.text("wrapNonce", h.wrap_nonce).text("wrappedKey", h.wrapped_key).close();
  return out;
}

Json vault_header_value(const VaultHeader& h) {
  return Json{{"format", h.format},
              {"version", h.version},
              {"vaultId", h.vault_id},
              {"cipher", h.cipher},
              {"kdf",
               {{"algorithm", h.kdf.algorithm},
                {"memoryKib", h.kdf.memory_kib},
                {"iterations", h.kdf.iterations},
                {"parallelism", h.kdf.parallelism},
                {"salt", h.kdf.salt}}},
              {"wrapNonce", h.wrap_nonce},
              {"wrappedKey", h.wrapped_key}};
}

std::expected<VaultHeader, std::string> read_vault_header(std::string_view bytes) {
  return header_shape().from_text(bytes);
}

std::expected<VaultHeader, std::string> vault_header_from_value(const Json& value) {
  return header_shape().from_value(value);
}

}  // namespace kivo::sync
