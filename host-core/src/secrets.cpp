/*
 * Keeps secret values in files encrypted with AES-256-GCM under a machine key that lies in the
 * same "secrets" folder. open() prepares the folder, loads the key or creates it on first use, and
 * returns a store holding only the folder path and the key. set() encrypts a value, encodes it as
 * base64 and writes it to a file named after the hash of its reference; get() takes the same steps
 * backwards. sealed() and restore_sealed() carry the encrypted text out and back without opening
 * it. Key copies are wiped once they are no longer needed.
 */
#include "secrets.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/platform.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackend = "file_fallback";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Lets the context be freed on every path out of encrypt() and decrypt(), the throwing ones
// included.
struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// The text of the newest OpenSSL error, or `fallback` when the queue is empty (a failed GCM
// tag check, for one, queues nothing).
std::string cipher_error(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // Empties the queue, so that a later failure does not report an error left over from this one.
  ERR_clear_error();
  return buf;
}

void random_bytes(unsigned char* out, size_t n, std::string_view what) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    throw Error(fmt::format("failed to draw {}: {}", what, cipher_error("random source failed")));
  }
}

// write() may take fewer bytes than asked, so this loops until all are written and retries after a
// signal. On false, errno still holds the cause, and the caller must save it before its next
// system call.
bool write_all(int fd, const unsigned char* p, size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// The secrets folder and its missing parents, private.
void make_secrets_dir(const fs::path& dir) {
  // mkdir() below creates one level only, so the parents have to exist first.
  if (dir.has_parent_path()) {
    if (auto ec = files::create_private_dirs(dir.parent_path())) {
      throw os_error(ec.value(), fmt::format("failed to create {}", dir.parent_path().native()));
    }
  }
  if (::mkdir(dir.c_str(), kDirMode) == 0) {
    // The creation mask may have narrowed the mode; the folder must be exactly private.
    if (::chmod(dir.c_str(), kDirMode) != 0) {
      throw os_error(errno, fmt::format("failed to set permissions of {}", dir.native()));
    }
    return;
  }
  // Saved at once, because the stat() below can overwrite errno.
  int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  // The name is taken by something that is not a folder; "not a directory" tells more than "file
  // exists".
  if (err == EEXIST) err = ENOTDIR;
  throw os_error(err, fmt::format("failed to create {}", dir.native()));
}

// Writes a new key to a synced temporary file and links it into place, so the key file
// appears whole or not at all, and an existing key is never replaced.
void create_machine_key(const fs::path& dir, const fs::path& key_path,
                        std::array<unsigned char, SecretStore::kKeyBytes>& key) {
  random_bytes(key.data(), key.size(), "machine key");
  // The temporary file sits beside the key, since neither link() nor rename() works across file
  // systems.
  fs::path tmp = key_path;
  tmp += ".tmp";
  // A temporary file left by a crash is ours to overwrite; O_NOFOLLOW keeps a planted link
  // from redirecting the key elsewhere.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode);
  if (fd < 0) throw os_error(errno, fmt::format("failed to create {}", tmp.native()));
  // Takes the error number as an argument because close() and unlink() may change errno; callers
  // save it before closing.
  auto fail = [&](int err, std::string_view op) {
    ::unlink(tmp.c_str());
    return os_error(err, fmt::format("failed to {} {}", op, tmp.native()));
  };
  // The mode given to open() applies only to a file it creates and is narrowed by the creation
  // mask; a leftover file keeps its old mode until this call.
  if (::fchmod(fd, kFileMode) != 0) {
    const int err = errno;
    ::close(fd);
    throw fail(err, "set permissions of");
  }
  if (!write_all(fd, key.data(), key.size())) {
    const int err = errno;
    ::close(fd);
    throw fail(err, "write");
  }
  // The contents must be on disk before the key gets its final name, or a power loss could leave
  // that name on an incomplete key.
  if (const int err = platform::full_sync(fd); err != 0) {
    ::close(fd);
    throw fail(err, "sync");
  }
  if (::close(fd) != 0) throw fail(errno, "close");

  // link() fails with EEXIST when the key file is already there. That is not one of the codes that
  // allow the rename below, so it ends in an error and the existing key stays.
  if (::link(tmp.c_str(), key_path.c_str()) != 0) {
    const int err = errno;
    // File systems without hard links: a rename is as crash-safe, only not exclusive.
    const bool no_links = err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK;
    if (!no_links || ::rename(tmp.c_str(), key_path.c_str()) != 0) {
      // Reports the step that failed last: the rename if it was tried, otherwise the link. It is
      // read before unlink() can change errno.
      const int final_err = no_links ? errno : err;
      ::unlink(tmp.c_str());
      throw os_error(final_err, fmt::format("failed to create {}", key_path.native()));
    }
  } else {
    ::unlink(tmp.c_str());
  }
  // The new name is an entry in the folder, which needs a sync of its own besides the file's.
  files::fsync_dir(dir);
}

// Returns nonce, ciphertext and tag in one string, the layout decrypt() expects. GCM ciphertext is
// as long as its plaintext, so a 5-byte value gives kNonceBytes + 5 + kTagBytes.
std::string encrypt(const std::array<unsigned char, SecretStore::kKeyBytes>& key, std::string_view plaintext) {
  // OpenSSL takes lengths as int, so a larger size would not survive the cast below.
  if (plaintext.size() > static_cast<size_t>(INT_MAX)) throw Error("encrypt failed: value too large");
  std::string blob(SecretStore::kNonceBytes + plaintext.size() + SecretStore::kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // Each encryption needs a new nonce: using one twice under the same key breaks GCM's secrecy and
  // its tag.
  random_bytes(out, SecretStore::kNonceBytes, "nonce");

  auto fail = [](std::string_view fallback) { return Error("encrypt failed: " + cipher_error(fallback)); };
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw fail("cannot allocate cipher context");
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out) != 1) throw fail("cipher init failed");
  int len = 0;
  unsigned char* ct = out + SecretStore::kNonceBytes;
  // An empty value skips this step and leaves len at 0; it still gets a tag.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(ctx.get(), ct, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    throw fail("encryption failed");
  }
  int tail = 0;
  // Adds no bytes in GCM mode but completes the tag, which can be read only afterwards.
  if (EVP_EncryptFinal_ex(ctx.get(), ct + len, &tail) != 1) throw fail("encryption failed");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, SecretStore::kTagBytes, ct + plaintext.size()) != 1) {
    throw fail("cannot read the authentication tag");
  }
  return blob;
}

// Needs a blob of at least kNonceBytes, or substr() throws std::out_of_range; get() checks this
// first.
std::string decrypt(const std::array<unsigned char, SecretStore::kKeyBytes>& key, std::string_view blob) {
  auto fail = [](std::string_view fallback) { return Error("decrypt failed: " + cipher_error(fallback)); };
  const auto* nonce = reinterpret_cast<const unsigned char*>(blob.data());
  std::string_view sealed = blob.substr(SecretStore::kNonceBytes);
  if (sealed.size() < SecretStore::kTagBytes) {
    // No OpenSSL call has failed here, so old errors are dropped to let the fallback text through.
    ERR_clear_error();
    throw fail("ciphertext shorter than the authentication tag");
  }
  if (sealed.size() > static_cast<size_t>(INT_MAX)) throw fail("ciphertext too large");
  // Cannot wrap below zero, thanks to the size check above.
  const size_t ct_len = sealed.size() - SecretStore::kTagBytes;
  const auto* ct = reinterpret_cast<const unsigned char*>(sealed.data());
  std::string plain(ct_len, '\0');

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw fail("cannot allocate cipher context");
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1) throw fail("cipher init failed");
  int len = 0;
  if (ct_len > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, ct,
                                      static_cast<int>(ct_len)) != 1) {
    throw fail("decryption failed");
  }
  // The tag is only read by the call; OpenSSL's signature wants a mutable pointer.
  unsigned char tag[SecretStore::kTagBytes];
  std::copy(ct + ct_len, ct + ct_len + SecretStore::kTagBytes, tag);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, SecretStore::kTagBytes, tag) != 1) {
    throw fail("cannot set the authentication tag");
  }
  int tail = 0;
  // The tag is compared only here, after the plaintext has been written to the buffer. On a
  // mismatch, from a wrong key or altered bytes, that unverified text is wiped and never returned.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw fail("authentication failed");
  }
  return plain;
}

bool has_metadata(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

SecretStore::SecretStore(fs::path dir, const std::array<unsigned char, kKeyBytes>& key)
    : dir_(std::move(dir)), key_(key) {}

// Moving a std::array copies it, so the source would keep its key unless wiped here.
SecretStore::SecretStore(SecretStore&& other) noexcept : dir_(std::move(other.dir_)), key_(other.key_) {
  OPENSSL_cleanse(other.key_.data(), other.key_.size());
}

SecretStore& SecretStore::operator=(SecretStore&& other) noexcept {
  // Without this test, assigning a store to itself would wipe its own key.
  if (this != &other) {
    dir_ = std::move(other.dir_);
    key_ = other.key_;
    OPENSSL_cleanse(other.key_.data(), other.key_.size());
  }
  return *this;
}

// A plain memset of memory about to be released may be optimized away; OPENSSL_cleanse is not.
SecretStore::~SecretStore() { OPENSSL_cleanse(key_.data(), key_.size()); }

SecretStore SecretStore::open(const fs::path& data_dir) {
  fs::path dir = data_dir / "secrets";
  make_secrets_dir(dir);
  const fs::path key_path = dir / ".machine-key";
  std::array<unsigned char, kKeyBytes> key{};
  if (!has_metadata(key_path)) {
    create_machine_key(dir, key_path, key);
  } else {
    std::string bytes = files::read_file(key_path);
    // Stops instead of making a new key, under which the secrets already stored could not be
    // decrypted.
    if (bytes.size() != kKeyBytes) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      throw Error("invalid machine key length");
    }
    std::copy(bytes.begin(), bytes.end(), key.begin());
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  SecretStore store(std::move(dir), key);
  // The store has its own copy by now, so the local one is wiped.
  OPENSSL_cleanse(key.data(), key.size());
  return store;
}

// The name is always 64 hex digits and ".bin", so a reference may hold any characters, slashes
// included, and be of any length.
fs::path SecretStore::path_for(const fs::path& secrets_dir, std::string_view reference) {
  return secrets_dir / (hash::sha256_hex(reference) + ".bin");
}

// Empty only when no file is found for the reference; a file that cannot be decoded or decrypted
// throws, so damage is not mistaken for absence.
std::optional<std::string> SecretStore::get(std::string_view reference) const {
  const fs::path path = path_for(dir_, reference);
  if (!has_metadata(path)) return std::nullopt;
  const std::string content = files::read_file(path);
  if (!unicode::is_valid_utf8(content)) throw Error("secret file is not valid UTF-8 text");
  auto blob = base64::decode(unicode::trim_whitespace(content));
  if (!blob) throw Error("decode secret blob", {blob.error()});
  // Ensures decrypt() can split off the nonce; whether a whole tag follows is checked there.
  if (blob->size() <= kNonceBytes) throw Error("secret blob too short");
  std::string value = decrypt(key_, *blob);
  if (!unicode::is_valid_utf8(value)) {
    OPENSSL_cleanse(value.data(), value.size());
    throw Error("secret value is not valid UTF-8");
  }
  return value;
}

// Looks only for the file, so it can be true for a secret that get() fails to decrypt.
bool SecretStore::has(std::string_view reference) const { return has_metadata(path_for(dir_, reference)); }

std::string SecretStore::set(std::string_view reference, std::string_view value) const {
  // The random nonce makes the stored text differ each time, even for an unchanged value.
  std::string blob = encrypt(key_, value);
  const std::string text = base64::encode(blob);
  OPENSSL_cleanse(blob.data(), blob.size());
  files::write_atomic(path_for(dir_, reference), text, kFileMode, true);
  return std::string(kBackend);
}

void SecretStore::remove(std::string_view reference) const {
  const fs::path path = path_for(dir_, reference);
  if (!has_metadata(path)) return;
  if (::unlink(path.c_str()) != 0) throw os_error(errno, fmt::format("failed to remove {}", path.native()));
}

// The file's text as stored, neither decoded nor checked, in the form restore_sealed() takes back.
std::optional<std::string> SecretStore::sealed(std::string_view reference) const {
  const fs::path path = path_for(dir_, reference);
  if (!has_metadata(path)) return std::nullopt;
  return files::read_file(path);
}

void SecretStore::restore_sealed(std::string_view reference, const std::optional<std::string>& sealed) const {
  // Nothing was stored when the copy was taken, so restoring that state means removing the file.
  if (!sealed) {
    remove(reference);
    return;
  }
  // Written back without decryption, so it opens again only under the machine key that sealed it.
  files::write_atomic(path_for(dir_, reference), *sealed, kFileMode, true);
}

}  // namespace kivo
