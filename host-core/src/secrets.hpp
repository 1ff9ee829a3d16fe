#pragma once
// The encrypted secret store: one AES-256-GCM file per secret under "secrets" in the data
// directory, under a random machine key kept beside them.
//
// A secret is addressed by a reference chosen by the caller ("secret:provider:<id>:api_key");
// the reference is never stored, only the SHA-256 hex of it as the file name. A file holds
// base64(nonce[12] || ciphertext || tag[16]) with no additional data. The folder is 0700 and
// every file in it 0600; files are replaced through a synced ".tmp" sibling, so a crash or a
// full disk leaves the previous value readable.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kivo {

class SecretStore {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kNonceBytes = 12;
  static constexpr size_t kTagBytes = 16;

  // Creates the folder and, on first use, the machine key. Throws kivo::Error: the system's
  // error, or "invalid machine key length" for a key file that is not exactly 32 bytes.
  static SecretStore open(const std::filesystem::path& data_dir);

  SecretStore(SecretStore&& other) noexcept;
  SecretStore& operator=(SecretStore&& other) noexcept;
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;
  ~SecretStore();

  // The file of a reference: <dir>/<sha256hex(reference)>.bin.
  static std::filesystem::path path_for(const std::filesystem::path& secrets_dir, std::string_view reference);

  // nullopt when nothing is stored. Throws kivo::Error: the read error, "decode secret blob"
  // over the decoder's error, "secret blob too short", "decrypt failed: ...", or a value that
  // is not UTF-8.
  std::optional<std::string> get(std::string_view reference) const;
  bool has(std::string_view reference) const;
  // Encrypts with a fresh nonce and replaces any earlier value; returns the backend name
  // "file_fallback". Throws kivo::Error.
  std::string set(std::string_view reference, std::string_view value) const;
  // No error when nothing is stored.
  void remove(std::string_view reference) const;

  // The stored file of a reference exactly as it is (still sealed), or nullopt when there is
  // none: what a change that may fail later takes first, to put back with restore_sealed.
  std::optional<std::string> sealed(std::string_view reference) const;
  // Puts back what sealed() returned: those bytes, or no file when there was none.
  void restore_sealed(std::string_view reference, const std::optional<std::string>& sealed) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  SecretStore(std::filesystem::path dir, const std::array<unsigned char, kKeyBytes>& key);

  std::filesystem::path dir_;
  std::array<unsigned char, kKeyBytes> key_{};
};

}  // namespace kivo
