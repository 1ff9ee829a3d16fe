#pragma once
// Encrypted objects and content ids.
//
// Every vault object is nonce[12] || AES-256-GCM ciphertext || tag[16], sealed under a subkey
// that is SHA-256 over a fixed context, the length-prefixed label, the length-prefixed vault id
// and the key; the label and vault id also go in as associated data. So an object copied to
// another name, role or vault no longer opens. A content id names a resource by a keyed hash
// of its bytes: stable inside one vault, meaningless without its key.
//
// Pure functions without state; any thread may call them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::sync {

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;

// A 32-byte key: the vault key, or the wrapping key derived from a password.
using VaultKey = std::array<unsigned char, kKeyBytes>;

// `n` bytes from the operating system's secure generator. Throws kivo::Error when it fails.
std::string random_bytes(size_t n);
VaultKey random_key();

VaultKey domain_key(const VaultKey& key, std::string_view label, std::string_view vault_id);

// Throws "CONFIG_SYNC_CRYPTO: encryption failed" when the cipher refuses.
std::string encrypt_with_key(const VaultKey& key, std::string_view label, std::string_view vault_id,
                             std::string_view plaintext);

// Throws "CONFIG_SYNC_CRYPTO: encrypted object is truncated" below 13 bytes and
// "CONFIG_SYNC_CRYPTO: authentication failed" for anything that does not open.
std::string decrypt_with_key(const VaultKey& key, std::string_view label, std::string_view vault_id,
                             std::string_view object);

// 64 lower-case hex digits.
std::string object_id(const VaultKey& key, std::string_view content);

// Overwrites the key's bytes; for keys that go out of scope.
void wipe(VaultKey& key);

}  // namespace kivo::sync
