// The secret store on a real folder: machine key, blob format, modes, and every read error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "secrets.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"

namespace kivo {
namespace {

namespace fs = std::filesystem;

// Runs a real SecretStore on a fresh temporary folder per test and checks both what the store
// returns and the bytes and modes it leaves on disk. A test opens the store, sets a value, then
// finds the blob by hashing the reference itself, so it can read, damage or replace the file
// behind the store's back. Later gets must then return the value or throw the expected Error. A
// second open on the same folder stands for a restart: the key and the blobs on disk are what
// carries over.
class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-secrets-test-"); }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path secrets() const { return dir_ / "secrets"; }
  fs::path blob_path(std::string_view ref) const { return secrets() / (hash::sha256_hex(ref) + ".bin"); }
  static void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  // The mask drops the file type but keeps setuid, setgid and sticky along with the permission
  // bits, so a stray special bit fails a comparison with 0600 or 0700 too.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The error text of a get, or "" when it succeeded.
  static std::string get_error(const SecretStore& store, std::string_view ref) {
    try {
      store.get(ref);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }
  // nonce || AES-256-GCM(key, plaintext) || tag, as an independent writer would build it.
  static std::string seal(const std::string& key, const std::string& plain) {
    // GCM ciphertext is as long as its plaintext, so the size is known up front: "ok" gives 12 + 2
    // + 16 = 30 bytes.
    std::string out(12 + plain.size() + 16, '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(RAND_bytes(p, 12), 1);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // No call sets the nonce length because 12 bytes is the default for GCM in OpenSSL.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), p);
    EVP_EncryptUpdate(ctx, p + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    // GCM writes no further bytes here, but the tag can be fetched only after this call has
    // finished the encryption.
    EVP_EncryptFinal_ex(ctx, p + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, p + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
  }
  fs::path dir_;
};

TEST_F(Secrets, FirstOpenCreatesAPrivateFolderAndKeyThatLaterOpensReuse) {
  // Under umask 022 the usual creation modes would come out as 0755 and 0644, so the exact 0700
  // and 0600 below cannot be owed to a strict umask in the test's environment. The umask belongs
  // to the whole process and is put back afterwards.
  const mode_t old_umask = ::umask(022);
  {
    auto store = SecretStore::open(dir_);
    EXPECT_EQ(mode_of(secrets()), 0700u);
    EXPECT_EQ(mode_of(secrets() / ".machine-key"), 0600u);
    EXPECT_EQ(fs::file_size(secrets() / ".machine-key"), 32u);
    EXPECT_FALSE(fs::exists(secrets() / ".machine-key.tmp"));
    store.set("secret:provider:p1:api_key", "sk-one");
  }
  ::umask(old_umask);
  const std::string key = files::read_file(secrets() / ".machine-key");
  auto again = SecretStore::open(dir_);
  EXPECT_EQ(files::read_file(secrets() / ".machine-key"), key);
  EXPECT_EQ(again.get("secret:provider:p1:api_key"), "sk-one");
}

TEST_F(Secrets, AKeyFileOfAnyOtherLengthStopsTheOpen) {
  fs::create_directories(secrets());
  // The lengths sit on both sides of the valid 32, plus the empty file. An empty key file is
  // refused like the others, not taken as a missing key to be created.
  for (size_t n : {0u, 31u, 33u}) {
    put(secrets() / ".machine-key", std::string(n, 'k'));
    try {
      SecretStore::open(dir_);
      ADD_FAILURE() << n;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "invalid machine key length") << n;
    }
  }
}

TEST_F(Secrets, ACrashBeforeTheKeyWasLinkedLeavesNoShortKey) {
  // What an interrupted first start leaves behind: a partial temporary file, no key.
  fs::create_directories(secrets());
  put(secrets() / ".machine-key.tmp", "short");
  auto store = SecretStore::open(dir_);
  EXPECT_EQ(fs::file_size(secrets() / ".machine-key"), 32u);
  EXPECT_FALSE(fs::exists(secrets() / ".machine-key.tmp"));
  store.set("r", "v");
  // The second store reads its key from disk, so this passes only if the key file holds the same
  // key that the first store encrypted with.
  EXPECT_EQ(SecretStore::open(dir_).get("r"), "v");
}

TEST_F(Secrets, ASecretsPathThatIsNotAFolderStopsTheOpen) {
  put(secrets(), "not a folder");
  EXPECT_THROW(SecretStore::open(dir_), Error);
}

TEST_F(Secrets, RoundTripsAndTheFileFormat) {
  auto store = SecretStore::open(dir_);
  EXPECT_EQ(store.get("never"), std::nullopt);
  EXPECT_FALSE(store.has("never"));
  EXPECT_NO_THROW(store.remove("never"));

  // The values are 0, 5, 13 and 100000 bytes long. The lengths differ, so the references built
  // from them name four separate blobs.
  const std::string values[] = {"", "plain", "\u043a\u043b\u044e\u0447 \U0001F511", std::string(100'000, 'x')};
  for (const auto& value : values) {
    SCOPED_TRACE(value.size());
    const std::string ref = "ref-" + std::to_string(value.size());
    EXPECT_EQ(store.set(ref, value), "file_fallback");
    EXPECT_TRUE(store.has(ref));
    EXPECT_EQ(store.get(ref), value);

    const fs::path path = blob_path(ref);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(mode_of(path), 0600u);
    const std::string text = files::read_file(path);
    auto blob = base64::decode(text);
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->size(), 12 + value.size() + 16);
    EXPECT_EQ(base64::encode(*blob), text);  // padded standard base64, no newline
    // Searching for an empty string succeeds at position 0, so the check that no plaintext shows
    // would fail for the empty value.
    if (!value.empty()) {
      EXPECT_EQ(text.find(value), std::string::npos);
      EXPECT_EQ(blob->find(value), std::string::npos);
    }
    // A new nonce on every set.
    store.set(ref, value);
    EXPECT_NE(files::read_file(path), text);
    EXPECT_EQ(store.get(ref), value);
  }
  // An empty value still stores nonce and tag, 28 bytes, which base64 turns into ten groups of
  // four characters.
  EXPECT_EQ(files::read_file(blob_path("ref-0")).size(), 40u);

  // References are taken byte for byte.
  store.set("Secret:X", "upper");
  store.set("secret:x", "lower");
  EXPECT_NE(blob_path("Secret:X"), blob_path("secret:x"));
  EXPECT_EQ(store.get("Secret:X"), "upper");
  EXPECT_EQ(store.get("secret:x"), "lower");
  store.set("", "empty reference");
  EXPECT_EQ(store.get(""), "empty reference");

  store.remove("secret:x");
  EXPECT_FALSE(store.has("secret:x"));
  EXPECT_EQ(store.get("secret:x"), std::nullopt);
  EXPECT_FALSE(fs::exists(blob_path("secret:x")));
  EXPECT_EQ(store.get("Secret:X"), "upper");
}

TEST_F(Secrets, DamagedFilesGiveTheirErrors) {
  auto store = SecretStore::open(dir_);
  store.set("good", "value");
  const std::string good = files::read_file(blob_path("good"));

  // White space around the base64 text is ignored on reading, as when a file was edited by hand
  // and gained a line ending.
  put(blob_path("spaced"), " \n\t" + good + "\r\n ");
  EXPECT_EQ(store.get("spaced"), "value");

  std::string flipped = *base64::decode(good);
  // Bytes 0 to 11 are the nonce and 12 to 16 the five bytes of "value", so index 14 hits
  // ciphertext. The other copy changes the last byte of the tag. Authentication must reject both.
  flipped[14] = static_cast<char>(flipped[14] ^ 0x01);  // after the nonce
  std::string flipped_tag = *base64::decode(good);
  flipped_tag.back() = static_cast<char>(flipped_tag.back() ^ 0x80);
  struct Case {
    std::string content;
    std::string error_prefix;
  };
  // A blob of 12 bytes or fewer is too short, while 20 and 27 bytes get as far as decryption and
  // fail there, although nonce and tag alone take 28. The truncated case has 44 - 3 = 41
  // characters, which leaves one over after the groups of four.
  const Case cases[] = {
      {base64::encode(std::string(12, 'n')), "secret blob too short"},
      {base64::encode(std::string(5, 'n')), "secret blob too short"},
      {"", "secret blob too short"},
      {base64::encode(std::string(20, 'n')), "decrypt failed: "},
      {base64::encode(std::string(27, 'n')), "decrypt failed: "},
      {base64::encode(flipped), "decrypt failed: "},
      {base64::encode(flipped_tag), "decrypt failed: "},
      {good.substr(0, good.size() - 3), "decode secret blob"},  // truncated mid-group
      {"not base64!!", "decode secret blob"},
      {"QR==", "decode secret blob"},  // non-canonical trailing bits
      {"QQ=", "decode secret blob"},   // padding missing
      {"\xff\xfe", "secret file is not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    put(blob_path("bad"), c.content);
    const std::string err = get_error(store, "bad");
    EXPECT_EQ(err.substr(0, c.error_prefix.size()), c.error_prefix) << c.content << " -> " << err;
    // The file's presence is enough for has, even when get cannot read the value.
    EXPECT_TRUE(store.has("bad"));
  }
  try {
    put(blob_path("bad"), "not base64!!");
    store.get("bad");
  } catch (const Error& e) {
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_FALSE(e.causes()[0].empty());
  }
  // A blob that decrypts under the machine key to bytes that are not UTF-8 is refused.
  put(blob_path("binary"), base64::encode(seal(files::read_file(secrets() / ".machine-key"), "\xc3\x28")));
  EXPECT_EQ(get_error(store, "binary"), "secret value is not valid UTF-8");
  put(blob_path("text"), base64::encode(seal(files::read_file(secrets() / ".machine-key"), "ok")));
  EXPECT_EQ(store.get("text"), "ok");
}

TEST_F(Secrets, AnotherMachineKeyMakesOldSecretsUnreadableButNewOnesWork) {
  {
    auto store = SecretStore::open(dir_);
    store.set("old", "before");
  }
  // The replacement has the valid length, so the open succeeds and the mismatch shows only when an
  // old blob is decrypted.
  put(secrets() / ".machine-key", std::string(32, 'Z'));
  auto store = SecretStore::open(dir_);
  EXPECT_EQ(get_error(store, "old").substr(0, 16), "decrypt failed: ");
  store.set("new", "after");
  EXPECT_EQ(store.get("new"), "after");
}

TEST_F(Secrets, AFailedWriteKeepsThePreviousValue) {
  auto store = SecretStore::open(dir_);
  store.set("ref", "first");
  // The temporary sibling cannot be created: the write fails before the old file is touched.
  fs::path tmp = blob_path("ref");
  tmp += ".tmp";
  // A directory in the way blocks the write even when the tests run as root, where permission bits
  // would not.
  fs::create_directory(tmp);
  EXPECT_THROW(store.set("ref", "second"), Error);
  EXPECT_EQ(store.get("ref"), "first");
}

}  // namespace
}  // namespace kivo
