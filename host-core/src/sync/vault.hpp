#pragma once
// The vault header and the wrapping of the vault key under the backup password.
//
// A vault has one random 32-byte key for its whole life. The header, kept in the clear on the
// server, names the vault and carries that key wrapped (an encrypted object with the label
// "vault-key") under a key that Argon2id derives from the password. A header read from the
// server is untrusted: its format and its derivation costs are checked before the password is
// used, so a hostile header can demand at most 1 GiB, 12 passes and 8 lanes.
//
// All functions are synchronous and keep no state. Each of create_vault, unlock_vault and
// rewrap_vault runs one Argon2id derivation (64 MiB and three passes with the defaults), which
// takes a noticeable fraction of a second: callers run them without the host's state lock.
// Failures throw kivo::Error with the config-sync texts.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "sync/crypto.hpp"

namespace kivo::sync {

inline constexpr std::string_view kVaultFormat = "kivo-desktop-config-vault";
inline constexpr uint32_t kVaultVersion = 2;
inline constexpr std::string_view kVaultCipher = "AES-256-GCM";
inline constexpr std::string_view kKdfAlgorithm = "argon2id";

// Bounds that a header's derivation costs must lie in before a password is applied.
struct KdfBounds {
  static constexpr uint32_t kMinMemoryKib = 19456;
  static constexpr uint32_t kMaxMemoryKib = 1048576;
  static constexpr uint32_t kMinIterations = 2;
  static constexpr uint32_t kMaxIterations = 12;
  static constexpr uint32_t kMinParallelism = 1;
  static constexpr uint32_t kMaxParallelism = 8;
  static constexpr size_t kMinSaltBytes = 16;
  static constexpr size_t kMaxSaltBytes = 64;
};

struct KdfParameters {
  std::string algorithm;
  uint32_t memory_kib = 0;
  uint32_t iterations = 0;
  uint32_t parallelism = 0;
  std::string salt;  // standard base64
  bool operator==(const KdfParameters&) const = default;
};

struct VaultHeader {
  std::string format;
  uint32_t version = 0;
  std::string vault_id;
  std::string cipher;
  KdfParameters kdf;
  std::string wrap_nonce;   // base64 of 12 bytes
  std::string wrapped_key;  // base64 of 32 bytes of ciphertext and the 16-byte tag
  bool operator==(const VaultHeader&) const = default;
};

struct CreatedVault {
  VaultHeader header;
  VaultKey key;
};

// argon2id, 65536 KiB, 3 passes, 1 lane, a fresh 16-byte salt.
KdfParameters default_kdf();
VaultKey derive_wrapping_key(std::string_view password, const KdfParameters& kdf);
// 1 to 128 ASCII letters, digits, "-" and "_".
void validate_vault_id(std::string_view vault_id);
CreatedVault create_vault(std::string_view password, std::string_view vault_id);
VaultKey unlock_vault(const VaultHeader& header, std::string_view password);
// The same key under a new password with fresh default costs; the old password is not needed
// and the key is not checked against the old header: callers unlock and compare first.
VaultHeader rewrap_vault(const VaultHeader& header, const VaultKey& key, std::string_view new_password);
// The stored form (standard base64 of the 32 bytes) back to the key.
VaultKey vault_key_from_b64(std::string_view text);
std::string vault_key_to_b64(const VaultKey& key);

// Compact bytes with the keys in writer order: format, version, vaultId, cipher, kdf
// (algorithm, memoryKib, iterations, parallelism, salt), wrapNonce, wrappedKey.
std::string write_vault_header(const VaultHeader& header);
// The same record as a JSON value (whose keys sort; for embedding in other records).
Json vault_header_value(const VaultHeader& header);
// Readers: an object with its keys in any order (unknown keys skipped, a repeated key
// refused) or the positional form, an array of the values in writer order. Reading checks
// types only; values are checked when a password is applied.
std::expected<VaultHeader, std::string> read_vault_header(std::string_view bytes);
std::expected<VaultHeader, std::string> vault_header_from_value(const Json& value);

}  // namespace kivo::sync
