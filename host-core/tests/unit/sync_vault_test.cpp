// Encrypted objects, content ids, the vault header and the wrapping of the vault key.
#include <gtest/gtest.h>

#include "error_text.hpp"

#include <functional>
#include <string>

#include "mutations.hpp"
#include "support/base64.hpp"
#include "sync/crypto.hpp"
#include "sync/vault.hpp"

namespace kivo::sync {
namespace {

using testing::error_of;

// One vault for the tests that only need some valid header: each creation costs a derivation.
const CreatedVault& shared_vault() {
  // A function-local static is built on the first call and then kept, so the derivation is paid
  // once however many tests ask. Its password "pw" and id "vault_1" are repeated as literals in
  // the header tests below; change them together.
  static const CreatedVault vault = create_vault("pw", "vault_1");
  return vault;
}

// Repeating one byte gives reproducible keys, and two different fills differ in all their bytes.
VaultKey vault_key_of(unsigned char fill) {
  VaultKey k{};
  k.fill(fill);
  return k;
}

TEST(SyncCrypto, ObjectsOpenOnlyUnderTheirKeyLabelAndVault) {
  const VaultKey key = vault_key_of(7);
  const std::string empty = encrypt_with_key(key, "local-base", "v1", "");
  // Sealing adds 28 bytes even to an empty text: 12 that the truncation test below shows must come
  // first, and 16 of authentication tag.
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(decrypt_with_key(key, "local-base", "v1", empty), "");

  const std::string a = encrypt_with_key(key, "local-base", "v1", "payload");
  const std::string b = encrypt_with_key(key, "local-base", "v1", "payload");
  EXPECT_NE(a, b);  // fresh nonces
  EXPECT_EQ(a.size(), 7u + 28u);
  EXPECT_EQ(decrypt_with_key(key, "local-base", "v1", a), "payload");
  EXPECT_EQ(decrypt_with_key(key, "local-base", "v1", b), "payload");

  // A wrong label, vault id or key and a damaged byte all end in this one text, so a caller cannot
  // tell from the message which of them was the cause.
  const std::string auth = "CONFIG_SYNC_CRYPTO: authentication failed";
  EXPECT_EQ(error_of([&] { decrypt_with_key(key, "local-pending", "v1", a); }), auth);
  EXPECT_EQ(error_of([&] { decrypt_with_key(key, "local-base", "v2", a); }), auth);
  EXPECT_EQ(error_of([&] { decrypt_with_key(vault_key_of(8), "local-base", "v1", a); }), auth);
  // The 7-byte payload makes a 35-byte object, so this flips 280 bits one at a time, covering the
  // nonce and the tag as well as the ciphertext. Bit 13, for example, is byte 1 with mask 1 << 5.
  for (size_t bit = 0; bit < a.size() * 8; ++bit) {
    std::string flipped = a;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    ASSERT_EQ(error_of([&] { decrypt_with_key(key, "local-base", "v1", flipped); }), auth) << bit;
  }
  // All these lengths are below the 28-byte minimum, yet they fail at two different places. Up to
  // 12 bytes nothing is left after the nonce, which counts as truncated; from 13 on the object
  // gets as far as authentication and fails there.
  for (size_t n = 0; n <= 27; ++n) {
    const std::string expected = n <= 12 ? "CONFIG_SYNC_CRYPTO: encrypted object is truncated" : auth;
    EXPECT_EQ(error_of([&] { decrypt_with_key(key, "local-base", "v1", std::string(n, 'x')); }), expected) << n;
  }
}

TEST(SyncCrypto, SubkeysHashEachLengthAheadOfItsText) {
  const VaultKey key = vault_key_of(1);
  // Both splits join to "abc". Without a length ahead of each part they would hash the same bytes
  // and share one subkey.
  EXPECT_NE(domain_key(key, "ab", "c"), domain_key(key, "a", "bc"));
  // The derivation has no random part; if it had, an object could not be opened again later.
  EXPECT_EQ(domain_key(key, "head", "v"), domain_key(key, "head", "v"));
  // An object made for one split does not open under the other.
  const std::string o = encrypt_with_key(key, "ab", "c", "x");
  EXPECT_EQ(error_of([&] { decrypt_with_key(key, "a", "bc", o); }), "CONFIG_SYNC_CRYPTO: authentication failed");
}

TEST(SyncCrypto, ContentIdsAreStablePerKey) {
  const VaultKey key = vault_key_of(3);
  const std::string id = object_id(key, "content");
  // 64 lower-case hex digits stand for 32 bytes.
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(object_id(key, "content"), id);
  // The id depends on the key as well as the content, so ids from vaults with different keys
  // cannot be compared.
  EXPECT_NE(object_id(vault_key_of(4), "content"), id);
  EXPECT_NE(object_id(key, "other"), id);
  // Empty content is a valid object and gets an id of full length.
  EXPECT_EQ(object_id(key, "").size(), 64u);
}

TEST(SyncVault, DefaultKdfHasFreshSaltsAndTheDefaultCosts) {
  const KdfParameters a = default_kdf();
  const KdfParameters b = default_kdf();
  EXPECT_NE(a.salt, b.salt);
  for (const auto& k : {a, b}) {
    EXPECT_EQ(k.algorithm, "argon2id");
    EXPECT_EQ(k.memory_kib, 65536u);
    EXPECT_EQ(k.iterations, 3u);
    EXPECT_EQ(k.parallelism, 1u);
    // 16 bytes take six base64 groups of four characters, the last one padded, which gives 24.
    EXPECT_EQ(k.salt.size(), 24u);
    EXPECT_EQ(base64::decode(k.salt)->size(), 16u);
  }
}

TEST(SyncVault, CreateUnlockAndRewrap) {
  const CreatedVault created = create_vault("correct horse", "7d0c9e4a-1b2c-4d5e-8f90-123456789abc");
  const std::string bytes = write_vault_header(created.header);
  // The writer's key order, compact.
  const std::string h = created.header.kdf.salt;
  // Only the start of the text can be compared, because the nonce and wrapped key differ with each
  // creation. The salt is fresh too, so it is spliced in from the header just created.
  EXPECT_TRUE(bytes.starts_with(
      "{\"format\":\"kivo-desktop-config-vault\",\"version\":2,\"vaultId\":\"7d0c9e4a-1b2c-4d5e-8f90-123456789abc\","
      "\"cipher\":\"AES-256-GCM\",\"kdf\":{\"algorithm\":\"argon2id\",\"memoryKib\":65536,\"iterations\":3,"
      "\"parallelism\":1,\"salt\":\"" +
      h + "\"},\"wrapNonce\":\""))
      << bytes;
  // 12 nonce bytes fill four base64 groups exactly, hence 16 characters without padding.
  EXPECT_EQ(created.header.wrap_nonce.size(), 16u);
  // The 32-byte key and its 16-byte tag make 48 bytes, which are 64 base64 characters.
  EXPECT_EQ(created.header.wrapped_key.size(), 64u);
  const auto read = read_vault_header(bytes);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, created.header);
  // The same round trip through the value form, without going through text.
  EXPECT_EQ(*vault_header_from_value(vault_header_value(created.header)), created.header);

  EXPECT_EQ(unlock_vault(*read, "correct horse"), created.key);

  // These costs lie inside the supported bounds but differ from the defaults. The checks after the
  // rewrap can therefore tell a return to the defaults from costs carried over from the given
  // header.
  VaultHeader costly = created.header;
  costly.kdf.memory_kib = 131072;
  costly.kdf.iterations = 4;
  costly.kdf.parallelism = 2;
  // Rewrapping takes the vault key itself, not the old password. The key and vault id stay the
  // same, so objects encrypted before a password change still open after it.
  const VaultHeader rewrapped = rewrap_vault(costly, created.key, "battery staple");
  EXPECT_EQ(rewrapped.vault_id, created.header.vault_id);
  EXPECT_EQ(rewrapped.kdf.memory_kib, 65536u);
  EXPECT_EQ(rewrapped.kdf.iterations, 3u);
  EXPECT_EQ(rewrapped.kdf.parallelism, 1u);
  EXPECT_NE(rewrapped.kdf.salt, created.header.kdf.salt);
  EXPECT_EQ(costly.kdf.memory_kib, 131072u);  // the given header is left alone
  EXPECT_EQ(error_of([&] { unlock_vault(rewrapped, "correct horse"); }),
            "CONFIG_SYNC_CRYPTO: authentication failed");
  EXPECT_EQ(unlock_vault(rewrapped, "battery staple"), created.key);

  // A changed vault id or one changed byte of the wrapped key does not open with the right
  // password.
  VaultHeader renamed = created.header;
  // The new last character must differ from the old one and still be allowed in an id, or the id
  // check would answer first. Here the id ends in 'c', so it becomes 'd'.
  renamed.vault_id.back() = renamed.vault_id.back() == 'c' ? 'd' : 'c';
  VaultHeader tampered = created.header;
  std::string wrapped = *base64::decode(tampered.wrapped_key);
  // The flip is made on the decoded bytes, which are then encoded again. The text stays valid
  // base64 of the right length, so the failure comes from authentication and not from the decoding
  // or length checks.
  wrapped[5] = static_cast<char>(wrapped[5] ^ 0x20);
  tampered.wrapped_key = base64::encode(wrapped);
  for (const auto& h2 : {renamed, tampered}) {
    EXPECT_EQ(error_of([&] { unlock_vault(h2, "correct horse"); }),
              "CONFIG_SYNC_CRYPTO: authentication failed");
  }
}

// Each hostile or damaged header is refused with the text of the first failing check, before
// any key is derived from a cost outside the bounds.
TEST(SyncVault, HeaderChecksInTheirOrder) {
  const CreatedVault& created = shared_vault();
  const VaultHeader good = created.header;
  using Edit = std::function<void(VaultHeader&, std::string&)>;
  // An edit receives a header and password that would unlock, and spoils one or both; the error is
  // compared in full, not by its start.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;
  };
  const std::string bounds = "CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds";
  const std::string format = "CONFIG_SYNC_UNSUPPORTED: unsupported vault format";
  const std::string malformed = "CONFIG_SYNC_CRYPTO: wrapped vault key is malformed";
  // Numeric rows sit one step outside their limits: 19455 is refused where 19456 passes, and
  // 1048577 where 1048576 passes. A 16-byte salt ends in two padding characters, so dropping two
  // characters leaves its data whole and only the padding missing.
  const std::vector<Case> cases = {
      {"version 3", [](VaultHeader& h, std::string&) { h.version = 3; }, format},
      {"other cipher", [](VaultHeader& h, std::string&) { h.cipher = "AES-128-GCM"; }, format},
      {"other format", [](VaultHeader& h, std::string&) { h.format = "kivo-desktop-config-vault "; }, format},
      {"format before password",
       [](VaultHeader& h, std::string& pw) {
         // Two faults at once: the version error must win over the empty password, which fixes the
         // order of those two checks. A table row with a single fault cannot show order.
         h.version = 3;
         pw.clear();
       },
       format},
      {"unsafe id", [](VaultHeader& h, std::string&) { h.vault_id = "a/b"; }, "CONFIG_SYNC_INVALID: vault id is unsafe"},
      {"empty password", [](VaultHeader&, std::string& pw) { pw.clear(); }, "CONFIG_SYNC_INVALID: backup password is required"},
      {"capital algorithm", [](VaultHeader& h, std::string&) { h.kdf.algorithm = "Argon2id"; },
       "CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id"},
      {"memory low", [](VaultHeader& h, std::string&) { h.kdf.memory_kib = 19455; }, bounds},
      {"memory high", [](VaultHeader& h, std::string&) { h.kdf.memory_kib = 1048577; }, bounds},
      {"memory far above", [](VaultHeader& h, std::string&) { h.kdf.memory_kib = 4294967295u; }, bounds},
      {"one pass", [](VaultHeader& h, std::string&) { h.kdf.iterations = 1; }, bounds},
      {"13 passes", [](VaultHeader& h, std::string&) { h.kdf.iterations = 13; }, bounds},
      {"no lanes", [](VaultHeader& h, std::string&) { h.kdf.parallelism = 0; }, bounds},
      {"9 lanes", [](VaultHeader& h, std::string&) { h.kdf.parallelism = 9; }, bounds},
      {"salt unpadded", [](VaultHeader& h, std::string&) { h.kdf.salt.pop_back(); h.kdf.salt.pop_back(); },
       "decode vault KDF salt"},
      {"salt url alphabet", [](VaultHeader& h, std::string&) { h.kdf.salt = "-_-_-_-_-_-_-_-_-_-_-_=="; },
       "decode vault KDF salt"},
      {"salt 15 bytes", [](VaultHeader& h, std::string&) { h.kdf.salt = base64::encode(std::string(15, 's')); },
       "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length"},
      {"salt 65 bytes", [](VaultHeader& h, std::string&) { h.kdf.salt = base64::encode(std::string(65, 's')); },
       "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length"},
      {"nonce not base64", [](VaultHeader& h, std::string&) { h.wrap_nonce = "not base64!"; }, "decode vault wrap nonce"},
      {"key not base64", [](VaultHeader& h, std::string&) { h.wrapped_key = "a b="; }, "decode wrapped vault key"},
      {"nonce 11 bytes", [](VaultHeader& h, std::string&) { h.wrap_nonce = base64::encode(std::string(11, 'n')); }, malformed},
      {"nonce 13 bytes", [](VaultHeader& h, std::string&) { h.wrap_nonce = base64::encode(std::string(13, 'n')); }, malformed},
      {"empty wrapped key", [](VaultHeader& h, std::string&) { h.wrapped_key = ""; }, malformed},
  };
  for (const auto& c : cases) {
    // The header and password are copied anew for each row, so one edit cannot leak into the next.
    VaultHeader h = good;
    std::string pw = "pw";
    c.edit(h, pw);
    EXPECT_EQ(error_of([&] { unlock_vault(h, pw); }), c.error) << c.name;
  }

  // The bounds themselves pass: a salt of the wrong length, tested next, stops the call before
  // anything is derived.
  for (auto edit : std::vector<Edit>{[](VaultHeader& h, std::string&) { h.kdf.memory_kib = 19456; },
                                     [](VaultHeader& h, std::string&) { h.kdf.memory_kib = 1048576; },
                                     [](VaultHeader& h, std::string&) { h.kdf.iterations = 2; },
                                     [](VaultHeader& h, std::string&) { h.kdf.iterations = 12; },
                                     [](VaultHeader& h, std::string&) { h.kdf.parallelism = 1; },
                                     [](VaultHeader& h, std::string&) { h.kdf.parallelism = 8; }}) {
    VaultHeader h = good;
    std::string pw = "pw";
    edit(h, pw);
    // A 15-byte salt is refused after the cost bounds have been checked. Getting the salt error
    // therefore proves that the edited cost was accepted, without paying for a derivation at
    // 1048576 KiB.
    h.kdf.salt = base64::encode(std::string(15, 's'));
    EXPECT_EQ(error_of([&] { unlock_vault(h, pw); }), "CONFIG_SYNC_INVALID: vault KDF salt has an invalid length");
  }
  // A wrong password on a sound header pays one derivation and fails at opening.
  EXPECT_EQ(error_of([&] { unlock_vault(good, "wrong"); }), "CONFIG_SYNC_CRYPTO: authentication failed");

  // The inner lambda is called on the spot and edits a copy, so the good header stays intact for
  // the next check. Rewrapping refuses an older version just as unlocking refuses a newer one.
  EXPECT_EQ(error_of([&] { rewrap_vault([&] { VaultHeader h = good; h.version = 1; return h; }(), created.key, "n"); }),
            format);
  EXPECT_EQ(error_of([&] { rewrap_vault(good, created.key, ""); }), "CONFIG_SYNC_INVALID: backup password is required");
}

TEST(SyncVault, VaultIdsAndStoredKeys) {
  // The accepted set is ASCII letters, digits, '-' and '_', with 128 characters as the longest
  // length.
  for (const std::string& ok : {std::string(128, 'a'), std::string("A-z_0"), std::string("7d0c9e4a-1b2c")}) {
    EXPECT_EQ(error_of([&] { validate_vault_id(ok); }), "(no error)") << ok;
  }
  for (const std::string& bad : {std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
                                std::string("a\\b"), std::string("a b"), std::string("caf\xC3\xA9")}) {
    EXPECT_EQ(error_of([&] { validate_vault_id(bad); }), "CONFIG_SYNC_INVALID: vault id is unsafe") << bad;
    // Creation applies the same rule, so an id that unlocking would refuse cannot get into a new
    // header.
    EXPECT_EQ(error_of([&] { create_vault("pw", bad); }), "CONFIG_SYNC_INVALID: vault id is unsafe") << bad;
  }
  const VaultKey key = vault_key_of(9);
  const std::string stored = vault_key_to_b64(key);
  // 32 bytes leave two over after ten full groups, so the text is 44 characters with one padding
  // character at the end.
  EXPECT_EQ(stored.size(), 44u);
  EXPECT_EQ(vault_key_from_b64(stored), key);
  // Both texts are valid base64, one byte either side of the required 32, so only the length check
  // can refuse them.
  for (const size_t n : {31u, 33u}) {
    EXPECT_EQ(error_of([&] { vault_key_from_b64(base64::encode(std::string(n, 'k'))); }),
              "local vault key has an invalid length");
  }
  // Cutting to 43 characters removes just the padding. The exception is caught by hand because the
  // test looks at its causes as well as its message; FAIL is reached only if nothing was thrown.
  try {
    vault_key_from_b64(stored.substr(0, 43));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "decode local vault key");
    ASSERT_EQ(e.causes().size(), 1u);
  }
}

TEST(SyncVault, HeaderReaderForms) {
  const VaultHeader& h = shared_vault().header;
  // The reader also takes a structure as an array with its fields in order and no names; this is
  // the nested part of that form.
  const std::string kdf = "[\"argon2id\",65536,3,1,\"" + h.kdf.salt + "\"]";
  const std::string positional = "[\"kivo-desktop-config-vault\",2,\"vault_1\",\"AES-256-GCM\"," + kdf + ",\"" + h.wrap_nonce +
                                 "\",\"" + h.wrapped_key + "\"]";
  ASSERT_TRUE(read_vault_header(positional)) << read_vault_header(positional).error();
  EXPECT_EQ(*read_vault_header(positional), h);

  const std::string bytes = write_vault_header(h);
  // Dropping the opening brace of the written header lets the unknown field go inside the same
  // object. Unknown fields are skipped, nested values included.
  const std::string extra = "{\"extra\":{\"deep\":[1,2]}," + bytes.substr(1);
  EXPECT_EQ(*read_vault_header(extra), h);
  EXPECT_EQ(*read_vault_header(" \n" + bytes + "\n "), h);

  struct Bad {
    // Only the start of each error is fixed here; the reader may add more after it.
    std::string text;
    std::string error_start;
  };
  std::string without_nonce = bytes;
  // The count covers the comma and quote (2), the name (9), the quote, colon and quote (3), the
  // nonce and its closing quote (1). With a 16-character nonce that is 31 characters, and what
  // remains is still valid JSON.
  without_nonce.erase(without_nonce.find(",\"wrapNonce\""), 2 + 9 + 3 + h.wrap_nonce.size() + 1);
  // The first "2," in the text is the version, so the last three rows replace that number.
  // 4294967296 is 2^32, one more than a u32 can hold. Cutting the array at its last comma drops
  // the wrapped key and leaves six elements.
  const std::vector<Bad> bad = {
      {without_nonce, "missing field `wrapNonce`"},
      {"{\"kdf\":" + kdf + "," + bytes.substr(1), "duplicate field `kdf`"},
      {positional.substr(0, positional.rfind(',')) + "]", "invalid length 6, expected struct VaultHeader with 7 elements"},
      {bytes + "{}", "trailing characters"},
      {bytes.substr(0, bytes.find("2,")) + "-2," + bytes.substr(bytes.find("2,") + 2), "invalid value: integer `-2`, expected u32"},
      {bytes.substr(0, bytes.find("2,")) + "4294967296," + bytes.substr(bytes.find("2,") + 2),
       "invalid value: integer `4294967296`, expected u32"},
      {bytes.substr(0, bytes.find("2,")) + "2.0," + bytes.substr(bytes.find("2,") + 2),
       "invalid type: floating point `2.0`, expected u32"},
  };
  for (const auto& b : bad) {
    const auto r = read_vault_header(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().starts_with(b.error_start)) << r.error();
  }
  // A later version reads, and fails only when a password is applied.
  std::string v3 = bytes;
  // 11 is the length of the text being replaced: nine characters of quoted name, the colon and the
  // digit.
  v3.replace(v3.find("\"version\":2"), 11, "\"version\":3");
  ASSERT_TRUE(read_vault_header(v3));
  EXPECT_EQ(error_of([&] { unlock_vault(*read_vault_header(v3), "pw"); }), "CONFIG_SYNC_UNSUPPORTED: unsupported vault format");
}

TEST(SyncVault, MutatedHeadersAreReadOrRefusedNeverCrash) {
  const CreatedVault& created = shared_vault();
  const std::string bytes = write_vault_header(created.header);
  const std::string positional = "[\"kivo-desktop-config-vault\",2,\"vault_1\",\"AES-256-GCM\",[\"argon2id\",65536,3,1,\"" +
                                 created.header.kdf.salt + "\"],\"" + created.header.wrap_nonce + "\",\"" +
                                 created.header.wrapped_key + "\"]";
  size_t read_ok = 0;
  // Both accepted forms, object and array, are starting texts, so the mutations reach both ways of
  // reading a header.
  for (const auto& input : testing::Mutator(20261215).corpus({bytes, positional}, 4000)) {
    const auto header = read_vault_header(input);
    if (!header) continue;
    ++read_ok;
    // Every check that runs before a derivation: an empty password stops right after them.
    const std::string e = error_of([&] { unlock_vault(*header, ""); });
    // The empty password guarantees an error even for a header that is still sound, so no input in
    // the loop can cost a derivation.
    EXPECT_NE(e, "(no error)");
  }
  // If each mutated text were refused, the unlock checks above would not have run at all; this
  // catches that.
  EXPECT_GT(read_ok, 0u);
}

}  // namespace
}  // namespace kivo::sync
