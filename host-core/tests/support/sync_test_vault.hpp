#pragma once
// A vault header of the right shape for tests that store sync settings without creating a
// vault (no key derivation runs).
#include <string>

#include "sync/vault.hpp"

namespace kivo::testing {

inline sync::VaultHeader test_vault_header(const std::string& vault_id) {
  sync::VaultHeader h;
  h.format = "kivo-desktop-config-vault";
  h.version = 2;
  h.vault_id = vault_id;
  h.cipher = "AES-256-GCM";
  h.kdf = sync::KdfParameters{"argon2id", 65536, 3, 1, "c2FsdHNhbHRzYWx0c2FsdA=="};
  h.wrap_nonce = "AAAAAAAAAAAAAAAA";
  h.wrapped_key = "AAAA";
  return h;
}

}  // namespace kivo::testing
