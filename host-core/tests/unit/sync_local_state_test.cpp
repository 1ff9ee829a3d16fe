// The encrypted local files of config sync, the recovery points and the secret accessors.
#include <gtest/gtest.h>

#include "mutations.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "sync/local_state.hpp"
#include "error_text.hpp"
#include "sync_state_fixture.hpp"
#include "test_files.hpp"

namespace kivo::sync {
namespace {

using testing::slurp;
using testing::spit;

// Each test gets its own temporary root and a device built on it. The tests call the local state
// functions with the device's state and key, then look at the files in the config-sync folder to
// see what a call wrote, kept or removed. Most tests must call configure first, because sealed
// files are tied to the vault id in the stored settings; some leave it out to see which check
// answers first.
class SyncLocalState : public testing::SyncTempRoot {
 protected:
  testing::SyncDevice device{root_};
  AppState& state() { return device.state(); }
  std::filesystem::path dir() { return root_ / "data" / "config-sync"; }
};

using testing::error_of;
using testing::kNoError;

// Everything but the revision id is fixed, so the tests tell one stored manifest from another by
// that id alone.
RevisionManifest manifest_with(const char* id) {
  RevisionManifest m;
  m.revision_id = id;
  m.created_at = "2026-01-01T00:00:00+00:00";
  m.entities = {entity("application", "application", "Application preferences", Json{{"theme", "dark"}}, false,
                       false, false, {})};
  return m;
}

TEST_F(SyncLocalState, FilesAreBoundToTheVaultOfTheStoredSettings) {
  const auto& key = device.key();
  // No settings: nothing stored can be read, but an absent file is simply none.
  EXPECT_FALSE(load_base(state(), key));
  EXPECT_FALSE(load_pending(state(), key));
  EXPECT_NO_THROW(clear_pending(state()));
  EXPECT_FALSE(std::filesystem::exists(dir()));
  // Reading an absent file needs no settings, but writing does: the vault id has to be known
  // before anything can be sealed.
  EXPECT_EQ(error_of([&] { store_base(state(), key, manifest_with("r")); }), "CONFIG_SYNC_LOCKED: sync is not configured");

  device.configure("vault-1");
  // A revision id long enough that random sealed bytes never hold it by chance.
  const std::string revision = "revision-held-only-sealed";
  store_base(state(), key, manifest_with(revision.c_str()));
  EXPECT_EQ(load_base(state(), key)->revision_id, revision);
  // Only the target and no temporary file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator{}), 1);
  const std::string bytes = slurp(dir() / "base.bin");
  EXPECT_EQ(bytes.find(revision), std::string::npos);

  // The same file under the settings of another vault does not open, and stays as it was.
  device.configure("vault-2");
  // Key and bytes are unchanged here, so the vault id alone makes authentication fail.
  EXPECT_EQ(error_of([&] { load_base(state(), key); }), "CONFIG_SYNC_CRYPTO: authentication failed");
  EXPECT_EQ(slurp(dir() / "base.bin"), bytes);
  // Nor under its own vault with another key, or as another file.
  device.configure("vault-1");
  VaultKey other = key;
  // One flipped bit is the smallest possible difference between two keys, and it must already be
  // enough to refuse the file.
  other[0] ^= 1;
  EXPECT_EQ(error_of([&] { load_base(state(), other); }), "CONFIG_SYNC_CRYPTO: authentication failed");
  // Key and vault are both right for this copy; only the kind of file differs. A base can
  // therefore not be passed off as a pending bundle.
  std::filesystem::copy_file(dir() / "base.bin", dir() / "pending.bin");
  EXPECT_EQ(error_of([&] { load_pending(state(), key); }), "CONFIG_SYNC_CRYPTO: authentication failed");
  // Five bytes are too few for a sealed object, which is reported as truncation and not as failed
  // authentication.
  spit(dir() / "pending.bin", "short");
  EXPECT_EQ(error_of([&] { load_pending(state(), key); }), "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  // Clearing works on a file that cannot be opened, so a damaged pending bundle can still be
  // removed.
  clear_pending(state());
  EXPECT_FALSE(std::filesystem::exists(dir() / "pending.bin"));
}


TEST_F(SyncLocalState, APreparedBaseReplacesTheOldOnlyWhenCommitted) {
  const auto& key = device.key();
  device.configure("vault-1");
  store_base(state(), key, manifest_with("r1"));
  // Counts everything in the folder, temporary files included. The folder must exist, since the
  // iterator throws otherwise.
  auto entries = [&] {
    return std::distance(std::filesystem::directory_iterator(dir()), std::filesystem::directory_iterator{});
  };
  {
    // Prepared, then dropped: the old base stays and the temporary file goes.
    PreparedWrite dropped = prepare_base(base_path(state()), key, "vault-1", manifest_with("r2"));
    // The two entries are base.bin and the prepared temporary file. Reads still see r1 because the
    // target is untouched until commit.
    EXPECT_EQ(entries(), 2);
    EXPECT_EQ(load_base(state(), key)->revision_id, "r1");
  }
  EXPECT_EQ(entries(), 1);
  EXPECT_EQ(load_base(state(), key)->revision_id, "r1");

  PreparedWrite kept = prepare_base(base_path(state()), key, "vault-1", manifest_with("r3"));
  // A move hands the file over; the moved-from write removes nothing.
  PreparedWrite moved = std::move(kept);
  // Assigning over the moved-from object makes it let go of whatever it still holds. If the move
  // had left the path behind, the temporary file would vanish here and the count would be 1.
  kept = PreparedWrite({}, {});
  EXPECT_EQ(entries(), 2);
  moved.commit();
  EXPECT_EQ(load_base(state(), key)->revision_id, "r3");
  EXPECT_EQ(entries(), 1);

  // A rename that fails (a folder where the file goes) is reported and leaves no temporary file.
  const auto target = dir() / "blocked.bin";
  // The inner folder makes the target a non-empty directory, which a file cannot be renamed over.
  std::filesystem::create_directories(target / "inside");
  PreparedWrite blocked = prepare_write(target, "bytes");
  EXPECT_NE(error_of([&] { blocked.commit(); }).find("replace "), std::string::npos);
  // The blocked write is still in scope, so the failed commit itself removed the temporary file,
  // not the destructor.
  EXPECT_EQ(entries(), 2);  // base.bin and the folder
}
TEST_F(SyncLocalState, SizeLimitComesBeforeTheSettings) {
  std::filesystem::create_directories(dir());
  // One byte over the limit, with no settings stored: the size error shows that the length is
  // checked first.
  spit(dir() / "base.bin", std::string(kMaxLocalStateBytes + 1, 'x'));
  EXPECT_EQ(error_of([&] { load_base(state(), device.key()); }),
            "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  // Exactly the limit is allowed, so the read gets past the size check and stops at the missing
  // settings.
  std::filesystem::resize_file(dir() / "base.bin", kMaxLocalStateBytes);
  EXPECT_EQ(error_of([&] { load_base(state(), device.key()); }), "CONFIG_SYNC_LOCKED: sync is not configured");
}

TEST_F(SyncLocalState, BundleDefaultsAndRoundTrip) {
  device.configure();
  const std::string manifest = manifest_json(manifest_with("r"));
  // Only the fields without a default are given; the checks below show what the reader fills in
  // for the rest.
  auto minimal = read_pending_bundle(R"({"manifest":)" + manifest + R"(,"approvals":[{"approvalId":"a","entity":)" +
                                     "{\"domain\":\"mcp\",\"entityId\":\"m\",\"label\":\"l\",\"deleted\":false,"
                                     "\"requiresApproval\":true,\"secretBearing\":false,\"mappingRequired\":false,"
                                     "\"digest\":\"d\",\"payload\":{}}" +
                                     R"(,"reason":"newDevice"}],"remoteRevisionId":"r"})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->journal_state, "staged");
  EXPECT_FALSE(minimal->local_before);
  EXPECT_TRUE(minimal->resources.empty() && minimal->conflicts.empty());
  EXPECT_FALSE(minimal->approvals[0].approved);
  auto missing = read_pending_bundle(R"({"manifest":)" + manifest + R"(,"approvals":[]})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `remoteRevisionId`")) << missing.error();
  // Both copies hold the same value, yet the bundle is refused: a repeated name is enough.
  auto twice = read_pending_bundle(R"({"manifest":)" + manifest +
                                   R"(,"approvals":[],"remoteRevisionId":"r","remoteRevisionId":"r"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `remoteRevisionId`"));

  PendingBundle b = *minimal;
  // The explicit length 3 is needed because the first byte is zero and would end a C string at
  // once. The bytes are not valid UTF-8 either, so resources must survive the JSON text as raw
  // binary.
  b.resources["res"] = std::string("\x00\xff\x01", 3);
  b.journal_state = "applying";
  // An empty optional is written as an explicit null, while the reader also accepts the field
  // being absent.
  EXPECT_NE(pending_bundle_json(*minimal).find(R"("localBefore":null)"), std::string::npos);
  store_pending(state(), device.key(), b);
  EXPECT_EQ(*load_pending(state(), device.key()), b);
  EXPECT_TRUE(load_pending(state(), device.key())->applying());

  // A file whose plaintext does not decode is reported, never removed.
  std::filesystem::create_directories(dir());
  // Sealed with the right key, label and vault id, so decryption succeeds and the error can only
  // come from decoding the plaintext.
  spit(dir() / "base.bin", encrypt_with_key(device.key(), kBaseLabel, "vault-1", "{\"format\":1}"));
  EXPECT_EQ(error_of([&] { load_base(state(), device.key()); }), "decode local sync state");
  EXPECT_TRUE(std::filesystem::exists(dir() / "base.bin"));
}

TEST_F(SyncLocalState, RecoveryNamesAndPruning) {
  // The flag tells whether the name is accepted. The prefix and suffix are required and case
  // matters, the middle may be empty, and separators or two dots in a row are refused.
  const std::pair<const char*, bool> names[] = {
      {"recovery-.bin", true},           {"recovery-abc.bin", true},  {"recovery-abc.tmp", false},
      {"recovery-a/b.bin", false},       {"recovery-a\\b.bin", false}, {"recovery-a..b.bin", false},
      {"Recovery-abc.bin", false},       {"recover-abc.bin", false},  {"recovery", false},
  };
  for (const auto& [name, ok] : names) {
    EXPECT_EQ(error_of([&] { recovery_path(state(), name); }) == kNoError, ok) << name;
  }
  EXPECT_EQ(error_of([&] { recovery_path(state(), "x"); }), "CONFIG_SYNC_INVALID: local recovery filename is unsafe");

  StoredConfig config = device.configure();
  LocalSnapshot snap;
  snap.manifest = manifest_with("s");
  snap.resources["r"] = "bytes";
  // Each call appends a name to the list in config, oldest first. Thirty is the most that is kept,
  // so nothing is pruned yet.
  for (int i = 0; i < 30; ++i) create_recovery_point(state(), config, device.key(), std::nullopt, snap);
  ASSERT_EQ(config.recovery_points.size(), 30u);
  // A copy, because pruning later takes this entry out of the list.
  const std::string oldest = config.recovery_points.front();
  auto point = load_recovery_point(state(), device.key(), recovery_path(state(), oldest));
  ASSERT_TRUE(point);
  EXPECT_EQ(point->snapshot, snap);
  EXPECT_FALSE(point->base);
  // The 31st removes the oldest file; an already missing oldest file is dropped silently.
  std::filesystem::remove(recovery_path(state(), config.recovery_points[1]));
  // This leaves 30 names but 29 files, as the file removed by hand is still listed and is now the
  // oldest name.
  create_recovery_point(state(), config, device.key(), manifest_with("b"), snap);
  EXPECT_EQ(config.recovery_points.size(), 30u);
  EXPECT_FALSE(std::filesystem::exists(recovery_path(state(), oldest)));
  // A list that already held 35 names ends with 30, unsafe names dropped without work.
  for (int i = 0; i < 5; ++i) config.recovery_points.insert(config.recovery_points.begin(), "../evil");
  // The list grows to 36, so six names go from the front: the five unsafe ones and the one whose
  // file is missing. The new point brings the files back to 30, matching the names.
  create_recovery_point(state(), config, device.key(), std::nullopt, snap);
  EXPECT_EQ(config.recovery_points.size(), 30u);
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir())) files += e.path().filename().string().starts_with("recovery-");
  EXPECT_EQ(files, 30u);
}

TEST_F(SyncLocalState, SecretsAndTransport) {
  StoredConfig config = device.configure();
  EXPECT_EQ(*local_vault_key(*state().secrets, config), device.key());
  // One byte either side of 32. The base64 is valid, so it is the decoded length that is refused.
  for (size_t n : {31u, 33u}) {
    state().secrets->set(vault_key_ref(config.vault_id), base64::encode(std::string(n, 'k')));
    EXPECT_EQ(error_of([&] { local_vault_key(*state().secrets, config); }), "local vault key has an invalid length");
  }
  state().secrets->set(vault_key_ref(config.vault_id), "not base64!");
  EXPECT_EQ(error_of([&] { local_vault_key(*state().secrets, config); }), "decode local vault key");
  state().secrets->remove(vault_key_ref(config.vault_id));
  // A key that is absent gives an empty result, while one that is present but damaged is an error.
  EXPECT_FALSE(local_vault_key(*state().secrets, config));

  state().secrets->set(kWebdavPasswordRef, "app-pass");
  // Without a user name the stored password is not handed out; the result is empty and no error.
  EXPECT_EQ(webdav_password(*state().secrets, config), "");
  config.username = "me";
  EXPECT_EQ(webdav_password(*state().secrets, config), "app-pass");
  state().secrets->remove(kWebdavPasswordRef);
  // Once a user name is set, a missing password is an error, unlike a missing vault key.
  EXPECT_EQ(error_of([&] { webdav_password(*state().secrets, config); }),
            "CONFIG_SYNC_LOCKED: WebDAV app password is not available");
  EXPECT_NO_THROW(transport_with_password(config, "p"));
}

TEST(SyncLocalStateReaders, MutatedRecordsAreAnsweredOrRefused) {
  PendingBundle b;
  b.manifest = manifest_with("r");
  // The optional manifests and the lists are filled so that the mutations also reach the code that
  // reads them.
  b.local_before = manifest_with("l");
  b.resources["id"] = "abc";
  b.approvals.push_back({"a1", b.manifest.entities[0], "mapping", true});
  b.conflicts.push_back({"mcp", "x", "X", "d1", "d2", "same-merge-unit-changed-on-both-devices"});
  b.remote_revision_id = "r";
  RecoveryPoint p;
  p.created_at = "t";
  p.base = manifest_with("b");
  p.snapshot.manifest = manifest_with("s");
  const std::string bundle = pending_bundle_json(b);
  const std::string point = recovery_point_json(p);
  // Both texts must be readable as they stand, so that the mutations start from accepted input and
  // get past the first checks.
  ASSERT_EQ(*read_pending_bundle(bundle), b);
  ASSERT_TRUE(read_recovery_point(point));
  testing::Mutator m(2707);
  // The results are ignored since a mutated text may be valid or not. What counts is that the
  // readers return: an exception that escapes fails the test.
  for (const auto& text : m.corpus({bundle, point}, 3000)) {
    (void)read_pending_bundle(text);
    (void)read_recovery_point(text);
  }
}

}  // namespace
}  // namespace kivo::sync
