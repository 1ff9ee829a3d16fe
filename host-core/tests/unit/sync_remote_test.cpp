// The vault on a WebDAV server: revisions, strict heads and the append-only mode, against a real
// Apache and, for what it will not do, the scriptable fake.
#include <gtest/gtest.h>

#include "error_text.hpp"

#include <algorithm>
#include <functional>

#include "apache_dav_suite.hpp"
#include "fake_webdav.hpp"
#include "test_files.hpp"
#include "support/uuid.hpp"
#include "sync/append_only.hpp"
#include "sync/remote.hpp"

namespace kivo::sync {
namespace {

using testing::FakeDavOptions;
using testing::FakeRequest;
using testing::FakeResponse;

using testing::error_of;

// Runs the vault's remote operations against two WebDAV servers: a real Apache for ordinary work
// and races, and a scriptable fake for damaged files, limits and odd answers. snapshot builds a
// revision, and RemoteFixture gives a strict and an append-only view of one vault under one key,
// so a test can write in one mode and read in the other. Data goes up through upload_snapshot, a
// head then names the revision, and readers go from the head to manifests and resources. error_of
// turns a failure into text, which the tests compare word for word. Recorder keeps progress
// reports in the order they arrive.
struct Recorder : SyncProgressObserver {
  std::vector<SyncProgress> got;
  void report(const SyncProgress& p) override { got.push_back(p); }
};

// A revision whose skill entities each carry one resource with the given content.
LocalSnapshot snapshot(const VaultKey& key, std::string revision_id, std::vector<std::string> contents,
                       std::vector<std::string> parents = {}) {
  LocalSnapshot s;
  s.manifest.revision_id = std::move(revision_id);
  s.manifest.parents = std::move(parents);
  s.manifest.created_at = "2026-12-15T10:00:00+00:00";
  for (size_t i = 0; i < contents.size(); ++i) {
    // The id comes from the key and the content, so equal contents share one resource while each
    // entity still refers to it: "one", "two", "one" gives three skill entities and two resources.
    const std::string id = object_id(key, contents[i]);
    s.resources[id] = contents[i];
    s.manifest.entities.push_back(
        entity("skills", "skill:" + std::to_string(i), "Skill", Json{{"n", i}}, true, false, false, {id}));
  }
  // Taking the ids from the map lists each of them once, however many entities refer to it.
  for (const auto& [id, bytes] : s.resources) s.manifest.resource_ids.push_back(id);
  s.manifest.entities.push_back(
      entity("application", "application", "Application preferences", Json{{"theme", "dark"}}, false, false, false, {}));
  // Sorting by domain and then by entity id puts the application entity first. Tests that edit
  // entities[0] therefore edit that entity, and with empty contents it is the only one.
  std::sort(s.manifest.entities.begin(), s.manifest.entities.end(),
            [](const auto& a, const auto& b) { return std::tie(a.domain, a.entity_id) < std::tie(b.domain, b.entity_id); });
  return s;
}

class RemoteFixture {
 protected:
  // A new key for each test. A second random_key() thus stands for another vault's key.
  VaultKey key = random_key();
  // The random part of the name gives every test a directory of its own, so tests that use the
  // same server don't see each other's heads.
  RemoteVault strict{"vault-" + uuid::new_v4().substr(0, 8), RemoteMode::strict};
  // It takes its id from strict and so must be declared after it. Both views name the same files;
  // only the mode differs.
  RemoteVault append{strict.vault_id, RemoteMode::append_only};
  NoSyncProgress quiet;
};

// ---- Apache ---------------------------------------------------------------------------

class SyncRemoteApache : public testing::ApacheDavSuite, public RemoteFixture {
 protected:
  void SetUp() override {
    testing::ApacheDavSuite::SetUp();
    // A fatal failure in the base SetUp returns only from that function. Without this test the
    // code below would go on without a working server.
    if (HasFatalFailure()) return;
    t.emplace(client());
    ensure_remote_collections(*t, strict);
  }
  // A client of its own, as another device would have.
  WebDavTransport client() const {
    // The server speaks plain HTTP, which has to be allowed explicitly. The directory "sync" is
    // also part of the disk path that vault_dir builds, so the two must change together.
    WebDavConfig c;
    c.endpoint = apache()->base_url() + "/";
    c.directory = "sync";
    c.allow_http = true;
    return WebDavTransport::create(c);
  }
  std::filesystem::path vault_dir() const { return apache()->root() / "sync" / "vault" / strict.vault_id; }

  // Optional because the transport needs the server's address, which is known only once SetUp has
  // run.
  std::optional<WebDavTransport> t;
};

TEST_F(SyncRemoteApache, RevisionsUploadAndReadBack) {
  for (const char* sub : {"objects", "revisions", "heads"}) EXPECT_TRUE(std::filesystem::is_directory(vault_dir() / sub));
  ensure_remote_collections(*t, strict);  // again: nothing to do, no error

  // Three contents with one repeated: the upload has two resources to send, and the counts below
  // are for resources, not for entities.
  const LocalSnapshot s = snapshot(key, uuid::new_v4(), {"body one", "body two", "body one"});
  Recorder up;
  upload_snapshot(*t, strict, key, s, up);
  uint64_t total_bytes = 0;
  for (const auto& [id, bytes] : s.resources) total_bytes += bytes.size();
  // One report comes before the first resource and one after each, so two resources give three. An
  // upload knows its total bytes from the start.
  ASSERT_EQ(up.got.size(), 3u);
  EXPECT_EQ(up.got[0], (SyncProgress{SyncPhase::upload, 0, 2, 0, total_bytes}));
  EXPECT_EQ(up.got[2], (SyncProgress{SyncPhase::upload, 2, 2, total_bytes, total_bytes}));
  // The server holds only ciphertext.
  const std::string stored = testing::slurp(vault_dir() / "objects" / s.manifest.resource_ids[0]);
  EXPECT_EQ(stored.find("body"), std::string::npos);

  Recorder down;
  const LocalSnapshot back = read_remote_revision(*t, strict, key, s.manifest.revision_id, down);
  EXPECT_TRUE(back == s);
  ASSERT_EQ(down.got.size(), 3u);
  // A download starts with a byte total of 0: unlike an upload, it doesn't know the sizes
  // beforehand.
  EXPECT_EQ(down.got[0], (SyncProgress{SyncPhase::download, 0, 2, 0, 0}));
  EXPECT_EQ(down.got[2].done, 2u);
  EXPECT_EQ(down.got[2].bytes_done, total_bytes);

  // An empty revision uploads only its manifest, with one report of zeros.
  LocalSnapshot empty;
  empty.manifest.revision_id = uuid::new_v4();
  Recorder none;
  upload_snapshot(*t, strict, key, empty, none);
  EXPECT_EQ(none.got, (std::vector<SyncProgress>{{SyncPhase::upload, 0, 0, 0, 0}}));
  EXPECT_TRUE(read_remote_manifest(*t, strict, key, empty.manifest.revision_id) == empty.manifest);
  // An absent revision and one that can't be opened give different texts, so a caller can tell a
  // missing file from a damaged one.
  EXPECT_EQ(error_of([&] { read_remote_manifest(*t, strict, key, uuid::new_v4()); }),
            "CONFIG_SYNC_REMOTE: referenced revision is missing");
  // Another vault's key does not open it: to that vault it is a damaged file.
  EXPECT_EQ(error_of([&] { read_remote_manifest(*t, strict, random_key(), empty.manifest.revision_id); }),
            "CONFIG_SYNC_REMOTE: stored object revisions/" + empty.manifest.revision_id + " is damaged");
}

TEST_F(SyncRemoteApache, ImmutableObjectsAreNeverOverwritten) {
  const LocalSnapshot s = snapshot(key, uuid::new_v4(), {"content"});
  const std::string id = s.manifest.resource_ids[0];
  for (const RemoteVault& mode : {strict, append}) {
    // Already there with the same plaintext: accepted and counted like a new one.
    Recorder r;
    // Two revisions with new ids carry the same content, so the second upload at least finds the
    // resource in place. It must still report it as done, or the progress would stop short of its
    // total.
    upload_snapshot(*t, mode, key, snapshot(key, uuid::new_v4(), {"content"}), r);
    upload_snapshot(*t, mode, key, snapshot(key, uuid::new_v4(), {"content"}), r);
    EXPECT_EQ(r.got.back().done, 1u);
  }
  // Other plaintext under the resource's name: a collision, and the file keeps its content.
  const std::string path = object_path(strict, id);
  // The squatter is sealed with the right key, name and vault, so it opens properly and only its
  // plaintext differs. That makes it a collision; a file that didn't open would count as damage
  // and be written over.
  t->put_unconditional(path, encrypt_with_key(key, "resource/" + id, strict.vault_id, "squatter"));
  const std::string before = t->get(path)->bytes;
  for (const RemoteVault& mode : {strict, append}) {
    EXPECT_EQ(error_of([&] { upload_snapshot(*t, mode, key, snapshot(key, uuid::new_v4(), {"content"}), quiet); }),
              "CONFIG_SYNC_CRYPTO: immutable resource id collision");
    EXPECT_EQ(t->get(path)->bytes, before);
  }

  // A revision id that already holds another manifest: strict refuses, append-only replaces.
  const std::string rev = uuid::new_v4();
  upload_snapshot(*t, strict, key, snapshot(key, rev, {}), quiet);
  // The revision id stays the same, but one more skill entity and its resource make the manifest's
  // plaintext different.
  LocalSnapshot other = snapshot(key, rev, {"x"});
  EXPECT_EQ(error_of([&] { upload_snapshot(*t, strict, key, other, quiet); }),
            "CONFIG_SYNC_CRYPTO: immutable revision id collision");
  upload_snapshot(*t, append, key, other, quiet);
  // Read through the strict view, which shows that both modes use the same manifest file.
  EXPECT_TRUE(read_remote_manifest(*t, strict, key, rev) == other.manifest);
}

TEST_F(SyncRemoteApache, StrictHeadIsPublishedWithIfMatch) {
  EXPECT_FALSE(read_remote_head(*t, strict, key));
  RemoteHead first;
  first.revision_id = uuid::new_v4();
  // No ETag means that no head may exist yet. A lost race is reported by returning false and not
  // by an error, so the caller has to look at the result.
  EXPECT_TRUE(publish_head(*t, strict, key, first, std::nullopt));
  EXPECT_FALSE(publish_head(*t, strict, key, first, std::nullopt));  // a head exists now
  const auto read = read_remote_head(*t, strict, key);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->head, first);

  RemoteHead second;
  second.revision_id = uuid::new_v4();
  EXPECT_TRUE(publish_head(*t, strict, key, second, read->etag));
  RemoteHead third;
  third.revision_id = uuid::new_v4();
  // This ETag was read before the second head was published, so it no longer matches the file and
  // the server refuses the write.
  EXPECT_FALSE(publish_head(*t, strict, key, third, read->etag));  // stale ETag
  EXPECT_EQ(read_remote_head(*t, strict, key)->head, second);      // unchanged

  // Two devices read the same head; the first to publish wins, the other loses the race and
  // leaves the server as the winner left it.
  const WebDavTransport device_a = client();
  const WebDavTransport device_b = client();
  const auto seen_a = read_remote_head(device_a, strict, key);
  const auto seen_b = read_remote_head(device_b, strict, key);
  // Both devices must hold the same ETag, otherwise the refusal of the second one would say
  // nothing about a race.
  ASSERT_EQ(seen_a->etag, seen_b->etag);
  RemoteHead from_a, from_b;
  from_a.revision_id = uuid::new_v4();
  from_b.revision_id = uuid::new_v4();
  EXPECT_TRUE(publish_head(device_a, strict, key, from_a, seen_a->etag));
  EXPECT_FALSE(publish_head(device_b, strict, key, from_b, seen_b->etag));
  EXPECT_EQ(read_remote_head(device_b, strict, key)->head, from_a);
}

TEST_F(SyncRemoteApache, AppendOnlyHeadsHistoryAndTips) {
  // A vault without any head gives no value instead of an error.
  EXPECT_FALSE(read_append_only_remote(*t, append, key, quiet));

  // r1 <- r2 <- r3, and r4 <- r1 on another branch.
  const std::string r1 = "r1-" + uuid::new_v4(), r2 = "r2-" + uuid::new_v4(), r3 = "r3-" + uuid::new_v4(),
                    r4 = "r4-" + uuid::new_v4();
  // The third skill-content argument lists and the parents build the tree: r3 and r4 both hold
  // "one" again, which is the resource they will share.
  upload_snapshot(*t, append, key, snapshot(key, r1, {"one"}), quiet);
  upload_snapshot(*t, append, key, snapshot(key, r2, {"two"}, {r1}), quiet);
  upload_snapshot(*t, append, key, snapshot(key, r3, {"three", "one"}, {r2}), quiet);
  upload_snapshot(*t, append, key, snapshot(key, r4, {"four", "one"}, {r1}), quiet);

  // Only a legacy head: one tip.
  RemoteHead legacy;
  legacy.revision_id = r1;
  // This head is written through the strict view, yet the append-only read below takes it into
  // account next to the device heads.
  ASSERT_TRUE(publish_head(*t, strict, key, legacy, std::nullopt));
  auto only_legacy = read_append_only_remote(*t, append, key, quiet);
  ASSERT_TRUE(only_legacy);
  EXPECT_EQ(only_legacy->tips, (std::vector<std::string>{r1}));

  // Device A names r3, device B its ancestor r2: r3 is the only tip.
  const WebDavTransport device_b = client();
  publish_append_only_head(*t, append, key, "device-a", r3);
  publish_append_only_head(device_b, append, key, "device-b", r2);
  Recorder progress;
  auto remote = read_append_only_remote(*t, append, key, progress);
  ASSERT_TRUE(remote);
  // Three heads are now in the vault: the strict one on r1 and the devices' on r3 and r2. Since r2
  // and r1 are ancestors of r3, they are no tips.
  EXPECT_EQ(remote->tips, (std::vector<std::string>{r3}));
  ASSERT_EQ(remote->manifests.size(), 1u);
  EXPECT_EQ(remote->manifests[0].revision_id, r3);
  EXPECT_EQ(remote->resources.size(), 2u);
  // The progress of this read counts tips and not resources: one tip gives a start and an end
  // report, although two resources were read.
  EXPECT_EQ(progress.got, (std::vector<SyncProgress>{{SyncPhase::download, 0, 1, 0, 0}, {SyncPhase::download, 1, 1, 0, 0}}));

  // B moves to the other branch: two tips in byte order, sharing one resource.
  publish_append_only_head(device_b, append, key, "device-b", r4);
  remote = read_append_only_remote(*t, append, key, quiet);
  EXPECT_EQ(remote->tips, (std::vector<std::string>{r3, r4}));
  // The tips hold "three" and "one", and "four" and "one"; the shared resource is kept once, so
  // four references give three resources.
  EXPECT_EQ(remote->resources.size(), 3u);
  // The tips' skill:0 differs (other resources), the rest agrees.
  const MergeResult merged = merge_tips(remote->tips, remote->history);
  ASSERT_EQ(merged.conflicts.size(), 1u);
  EXPECT_EQ(merged.conflicts[0].entity_id, "skill:0");
  EXPECT_EQ(merged.entities.size(), 4u);

  // Two devices naming one revision give one tip.
  publish_append_only_head(device_b, append, key, "device-b", r3);
  EXPECT_EQ(read_append_only_remote(*t, append, key, quiet)->tips, (std::vector<std::string>{r3}));

  // Publishing again rewrites the head under a new nonce.
  const std::string head_path = compatibility_head_path(append, "device-a");
  // The name and the revision of the rewritten head are the same as before, so any difference in
  // the bytes comes from the encryption.
  const std::string before = t->get(head_path)->bytes;
  publish_append_only_head(*t, append, key, "device-a", r3);
  EXPECT_NE(t->get(head_path)->bytes, before);

  // A listed name that is no safe device id fails the whole read.
  t->put_unconditional(remote_path(append, "heads/dev ice"), "x");
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_INVALID: unsafe remote device id");
}

TEST_F(SyncRemoteApache, RefusalsBeforeAnyRequest) {
  // 129 characters are one more than the longest id accepted.
  EXPECT_EQ(error_of([&] { publish_append_only_head(*t, append, key, std::string(129, 'd'), "r"); }),
            "CONFIG_SYNC_INVALID: unsafe remote device id");
  EXPECT_EQ(error_of([&] { publish_append_only_head(*t, append, key, "dev", "a..b"); }),
            "CONFIG_SYNC_INVALID: unsafe remote revision id");
  EXPECT_EQ(error_of([&] { ensure_remote_collections(*t, RemoteVault{"../x", RemoteMode::strict}); }),
            "CONFIG_SYNC_INVALID: unsafe remote vault id");
}

// ---- Rules without a server ------------------------------------------------------------

TEST(SyncRemoteRules, IdsPathsAndHeads) {
  // 128 characters are the longest id, and letters, digits, dot, colon, underscore and hyphen may
  // stand in it.
  for (const std::string& ok : std::vector<std::string>{std::string(128, 'a'), "a.b", "dev:1", "x_y-z"}) {
    EXPECT_EQ(error_of([&] { validate_remote_id(ok, "object"); }), "(no error)") << ok;
  }
  // Besides separators, spaces and non-ASCII bytes, a leading dot and two dots in a row are
  // refused, though "a.b" is fine. The percent sign is refused as well, so an id can't carry an
  // escaped character into a URL.
  for (const std::string& bad : std::vector<std::string>{"", std::string(129, 'a'), "a..b", "a/b", "a\\b", "a b",
                                                         "caf\xC3\xA9", ".", ".hidden", "a%20b"}) {
    EXPECT_EQ(error_of([&] { validate_remote_id(bad, "revision"); }), "CONFIG_SYNC_INVALID: unsafe remote revision id")
        << bad;
  }
  const RemoteVault v{"V", RemoteMode::strict};
  EXPECT_EQ(remote_path(v, "objects/x"), "vault/V/objects/x");
  // Leading slashes are dropped, so the result has no empty path segment.
  EXPECT_EQ(remote_path(v, "//objects/x"), "vault/V/objects/x");
  EXPECT_EQ(object_path(v, "x"), "vault/V/objects/x");
  EXPECT_EQ(revision_path(v, "r"), "vault/V/revisions/r");
  EXPECT_EQ(compatibility_head_path(v, "d"), "vault/V/heads/d");
  // The path builders check the vault id too, not just the id that they add.
  EXPECT_EQ(error_of([&] { object_path(RemoteVault{"a/b", RemoteMode::strict}, "x"); }),
            "CONFIG_SYNC_INVALID: unsafe remote vault id");
  EXPECT_EQ(remote_mode_name(RemoteMode::append_only), "appendOnly");
  EXPECT_EQ(remote_mode_from_name("strict"), RemoteMode::strict);
  // The mode names are case-sensitive, and an unknown name gives no value instead of a default.
  EXPECT_FALSE(remote_mode_from_name("Strict"));

  RemoteHead h;
  h.revision_id = "r-1";
  EXPECT_EQ(serialize_json(h), R"({"format":"kivo-desktop-config-sync","version":1,"revisionId":"r-1"})");
  // A head is also read from an array of its three values in member order. As an object it may
  // have its members in any order and unknown ones among them.
  EXPECT_EQ(*read_remote_head_json(R"(["kivo-desktop-config-sync",1,"r-1"])"), h);
  EXPECT_EQ(*read_remote_head_json(R"({"revisionId":"r-1","x":[1],"version":1,"format":"kivo-desktop-config-sync"})"), h);
  // The array needs exactly three values. A negative version, a version written as 1.0, a repeated
  // member and text after the value are each refused.
  for (const char* bad : {R"(["kivo-desktop-config-sync",1])", R"(["kivo-desktop-config-sync",1,"r",4])",
                          R"({"format":"f","version":-1,"revisionId":"r"})", R"({"format":"f","version":1.0,"revisionId":"r"})",
                          R"({"format":"f","format":"f","version":1,"revisionId":"r"})", R"({"format":"f","version":1,"revisionId":"r"} x)"}) {
    EXPECT_FALSE(read_remote_head_json(bad)) << bad;
  }
}

TEST(SyncRemoteRules, UploadLimitsAreCheckedBeforeAnyRequest) {
  testing::FakeWebDav dav;
  WebDavConfig c;
  c.endpoint = dav.base_url() + "/dav";
  c.allow_http = true;
  const auto t = WebDavTransport::create(c);
  const VaultKey key = random_key();
  const RemoteVault v{"V", RemoteMode::strict};
  NoSyncProgress quiet;
  // Empties the server's log, tries the upload and checks that nothing reached the server. It
  // returns the error text for the caller to compare.
  auto refused = [&](const LocalSnapshot& s) {
    dav.server().clear_requests();
    const std::string e = error_of([&] { upload_snapshot(t, v, key, s, quiet); });
    EXPECT_TRUE(dav.server().requests().empty()) << e;
    return e;
  };

  LocalSnapshot many;
  many.manifest.revision_id = "r";
  for (int i = 0; i < 4096; ++i) many.manifest.entities.push_back(entity("skills", "s" + std::to_string(i), "", {}, false, false, false, {}));
  // The other message shows that 4096 entities passed the count test. One more entity, added
  // below, makes 4097, and the count test refuses the revision before the unknown domain is looked
  // at.
  many.manifest.entities.back().domain = "unknown";  // passes the count test, fails the next one
  EXPECT_EQ(refused(many), "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
  many.manifest.entities.push_back(many.manifest.entities.front());
  EXPECT_EQ(refused(many), "CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");

  LocalSnapshot resources;
  resources.manifest.revision_id = "r";
  // 4097 resources that the manifest doesn't list break two rules; the expected text shows that
  // the count is tested before the references.
  for (int i = 0; i < 4097; ++i) resources.resources["o" + std::to_string(i)] = "";
  EXPECT_EQ(refused(resources), "CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");

  LocalSnapshot mismatch = snapshot(key, "r", {"a", "b"});
  mismatch.manifest.resource_ids.pop_back();
  EXPECT_EQ(refused(mismatch), "CONFIG_SYNC_INVALID: local revision resource references do not match");
  LocalSnapshot repeated = snapshot(key, "r", {"a"});
  // The references are compared as a set, so a repeat makes no mismatch. This snapshot is uploaded
  // at the end of the test.
  repeated.manifest.resource_ids.push_back(repeated.manifest.resource_ids[0]);  // a repeated id is fine

  // Each edit goes one over a limit: 256 bytes for the id, 512 for the label and 524288 for the
  // payload's text. The payload string of 524287 letters gets two quotes and so comes to 524289
  // bytes.
  for (auto edit : std::vector<std::function<void(PortableEntity&)>>{
           [](PortableEntity& e) { e.entity_id.assign(257, 'i'); }, [](PortableEntity& e) { e.label.assign(513, 'l'); },
           [](PortableEntity& e) { e.payload = std::string(524287, 'p'); }}) {
    LocalSnapshot s = snapshot(key, "r", {});
    edit(s.manifest.entities[0]);
    EXPECT_EQ(refused(s), "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
  }
  // A resource no device could download again.
  EXPECT_EQ(refused(snapshot(key, "r", {std::string(2097153, 'x')})),
            "CONFIG_SYNC_LIMIT_EXCEEDED: local resource is too large");

  // The limits themselves pass.
  LocalSnapshot at_limits = snapshot(key, "r", {std::string(2097152, 'x')});
  at_limits.manifest.entities[0].entity_id.assign(256, 'i');
  at_limits.manifest.entities[0].label.assign(512, 'l');
  // With its two quotes this payload is exactly 524288 bytes long.
  at_limits.manifest.entities[0].payload = std::string(524286, 'p');
  // This test has no fixture that creates the vault's collections, so it makes the two that the
  // uploads write to.
  t.ensure_collection("vault/V/objects");
  t.ensure_collection("vault/V/revisions");
  upload_snapshot(t, v, key, at_limits, quiet);
  // The repeated snapshot needs a new revision id: "r" now holds the manifest from the upload
  // above, and strict mode would refuse another one under that id as a collision.
  upload_snapshot(t, v, key, [&] {
    LocalSnapshot r = repeated;
    r.manifest.revision_id = "r2";
    return r;
  }(), quiet);
}

// ---- Against the fake -------------------------------------------------------------------

class SyncRemoteFake : public ::testing::Test, public RemoteFixture {
 protected:
  void SetUp() override {
    WebDavConfig c;
    c.endpoint = dav.base_url() + "/dav";
    c.allow_http = true;
    t.emplace(WebDavTransport::create(c));
    ensure_remote_collections(*t, strict);
  }
  // The fake stores its objects under the URL path, so the "/dav" of the endpoint has to stand
  // before the vault's own path.
  std::string url_path(const std::string& remote) const { return "/dav/" + remote; }
  // A manifest stored under revision `id` as its plaintext JSON `text`.
  void put_manifest(const std::string& id, const std::string& text) {
    // The label "manifest/" plus the id and the vault id go into the encryption. They must be the
    // same as those the reader uses, or the manifest reads as damaged before any of its JSON is
    // looked at.
    dav.put_object(url_path(revision_path(strict, id)),
                   encrypt_with_key(key, "manifest/" + id, strict.vault_id, text));
  }
  void put_manifest(const RevisionManifest& m) { put_manifest(m.revision_id, manifest_json(m)); }
  void put_resource(const std::string& id, const std::string& bytes) {
    // A resource has its own label, "resource/" plus its id, so the bytes open under this one name
    // only.
    dav.put_object(url_path(object_path(strict, id)), encrypt_with_key(key, "resource/" + id, strict.vault_id, bytes));
  }
  void put_device_head(const std::string& device, const std::string& revision) {
    RemoteHead h;
    h.revision_id = revision;
    // The device's name is part of the label, which ties a head to the device it was written for.
    dav.put_object(url_path(compatibility_head_path(strict, device)),
                   encrypt_with_key(key, "append-head/" + device, strict.vault_id, serialize_json(h)));
  }

  // Declared before the transport, so it is started before the transport is made and is destroyed
  // after it.
  testing::FakeWebDav dav;
  std::optional<WebDavTransport> t;
};

TEST_F(SyncRemoteFake, ManifestChecks) {
  RevisionManifest good = snapshot(key, "good", {"a"}).manifest;
  put_manifest(good);
  EXPECT_TRUE(read_remote_manifest(*t, strict, key, "good") == good);

  struct Case {
    const char* name;
    std::function<void(RevisionManifest&)> edit;
    std::string error;
  };
  const std::string invalid = "CONFIG_SYNC_UNSUPPORTED: remote revision is invalid";
  // Each edit breaks a single rule of a manifest that is otherwise good. An empty error text means
  // that the manifest must be read: a repeated reference is still the same set.
  const std::vector<Case> cases = {
      {"format", [](RevisionManifest& m) { m.format = "other"; }, invalid},
      {"version", [](RevisionManifest& m) { m.version = 2; }, invalid},
      {"another id", [](RevisionManifest& m) { m.revision_id = "other"; }, invalid},
      {"domain", [](RevisionManifest& m) { m.entities[0].domain = "credentials"; },
       "CONFIG_SYNC_UNSUPPORTED: remote domain credentials is not supported"},
      {"long id", [](RevisionManifest& m) { m.entities[0].entity_id.assign(257, 'x'); },
       "CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large"},
      {"unsafe parent", [](RevisionManifest& m) { m.parents = {"a..b"}; }, "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {"unsafe resource", [](RevisionManifest& m) { m.entities[0].resource_ids = {"../x"}; },
       "CONFIG_SYNC_INVALID: unsafe remote object id"},
      {"references", [](RevisionManifest& m) { m.resource_ids.push_back("extra"); },
       "CONFIG_SYNC_INVALID: remote revision resource references do not match"},
      {"repeated reference", [](RevisionManifest& m) { m.resource_ids.push_back(m.resource_ids[0]); }, ""},
  };
  for (const auto& c : cases) {
    RevisionManifest m = good;
    // The id is set before the edit, so that the row "another id" can change it again and store a
    // manifest whose own id differs from its name.
    m.revision_id = "case";
    c.edit(m);
    put_manifest("case", manifest_json(m));
    EXPECT_EQ(error_of([&] { read_remote_manifest(*t, strict, key, "case"); }), c.error.empty() ? "(no error)" : c.error)
        << c.name;
  }
  // The text is cut but properly sealed, so it opens and fails only as JSON. That is a decoding
  // error and not a damaged file.
  put_manifest("case", "{\"format\":");
  // The exception is caught here because the test also looks at the causes, where the parser's
  // position stands; error_of gives just the text of the failure.
  try {
    read_remote_manifest(*t, strict, key, "case");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "decode remote revision");
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("line 1"), std::string::npos);
  }
}

TEST_F(SyncRemoteFake, ResourcesOfARevision) {
  // Exactly 2 MiB, the largest resource a read accepts. The file stored next under the same id has
  // one byte more and is refused for its size.
  LocalSnapshot s = snapshot(key, "big", {std::string(2097152, 'x')});
  put_manifest(s.manifest);
  put_resource(s.manifest.resource_ids[0], std::string(2097152, 'x'));
  EXPECT_EQ(read_remote_revision(*t, strict, key, "big", quiet).resources.begin()->second.size(), 2097152u);
  put_resource(s.manifest.resource_ids[0], std::string(2097153, 'x'));
  EXPECT_EQ(error_of([&] { read_remote_revision(*t, strict, key, "big", quiet); }),
            "CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large");
  dav.remove_object(url_path(object_path(strict, s.manifest.resource_ids[0])));
  EXPECT_EQ(error_of([&] { read_remote_revision(*t, strict, key, "big", quiet); }),
            "CONFIG_SYNC_REMOTE: referenced resource is missing");
  // A resource copied under another name does not open.
  put_resource("other", "x");
  // The bytes are a valid object, but they were sealed with the label of "other". Under this name
  // the label doesn't match, so they count as damaged.
  dav.put_object(url_path(object_path(strict, s.manifest.resource_ids[0])), *dav.object(url_path(object_path(strict, "other"))));
  EXPECT_EQ(error_of([&] { read_remote_revision(*t, strict, key, "big", quiet); }),
            "CONFIG_SYNC_REMOTE: stored object objects/" + s.manifest.resource_ids[0] + " is damaged");
}

// What a server keeps of an upload whose writer died (the first bytes of the object, or none),
// or a file that opens only under another vault: no object of this vault. A read of one says it
// is damaged; an upload of that name writes it over, in both modes, the manifest's name too.
TEST_F(SyncRemoteFake, AFileThatDoesNotOpenUnderAnObjectsNameReadsAsDamagedAndIsWrittenOver) {
  for (const RemoteVault& mode : {strict, append}) {
    // The sizes stand for nothing stored at all and for beginnings of 12 and 40 bytes; npos takes
    // the whole object but seals it for another vault.
    for (const size_t kept : {size_t{0}, size_t{12}, size_t{40}, std::string::npos}) {
      SCOPED_TRACE(std::string(remote_mode_name(mode.remote_mode)) + " keeping " + std::to_string(kept));
      // The content has a random part, so every round gets a new object id and finds nothing left
      // behind by the round before it.
      const LocalSnapshot s = snapshot(key, uuid::new_v4(), {"content " + uuid::new_v4()});
      const std::string id = s.manifest.resource_ids[0];
      const std::string& content = s.resources.at(id);
      const std::string resource = url_path(object_path(strict, id));
      const std::string manifest = url_path(revision_path(strict, s.manifest.revision_id));
      // kept == npos: the whole object, sealed for another vault.
      const std::string sealed = kept == std::string::npos
                                     ? encrypt_with_key(key, "resource/" + id, "another-vault", content)
                                     : encrypt_with_key(key, "resource/" + id, strict.vault_id, content).substr(0, kept);
      dav.put_object(resource, sealed);
      put_manifest(s.manifest);
      EXPECT_EQ(error_of([&] { read_remote_revision(*t, mode, key, s.manifest.revision_id, quiet); }),
                "CONFIG_SYNC_REMOTE: stored object objects/" + id + " is damaged");
      // One byte added at the end is enough to make a complete manifest fail to open.
      dav.put_object(manifest, *dav.object(manifest) + "x");
      EXPECT_EQ(error_of([&] { read_remote_manifest(*t, mode, key, s.manifest.revision_id); }),
                "CONFIG_SYNC_REMOTE: stored object revisions/" + s.manifest.revision_id + " is damaged");

      // Now neither the resource's name nor the manifest's holds something that opens, so the
      // upload must replace both files before the revision can be read back.
      dav.put_object(manifest, sealed);
      Recorder r;
      upload_snapshot(*t, mode, key, s, r);
      EXPECT_EQ(r.got.back().done, 1u);
      EXPECT_TRUE(read_remote_revision(*t, mode, key, s.manifest.revision_id, quiet) == s);
    }
  }
  // A server that keeps cutting what it is sent: the upload fails with the damaged text.
  const LocalSnapshot s = snapshot(key, uuid::new_v4(), {"cut every time"});
  const std::string id = s.manifest.resource_ids[0];
  dav.put_object(url_path(object_path(strict, id)), "cut");
  FakeDavOptions cutting;
  // The path is copied into the function because it is a temporary made for the capture; dav and
  // strict are members and are reached by reference.
  cutting.intercept = [&, path = url_path(object_path(strict, id))](const FakeRequest& r) -> std::optional<FakeResponse> {
    if (r.method != "PUT" || r.target != path) return std::nullopt;
    // Stores the first half of the body itself and answers 201. To the client the write succeeded,
    // so the cut can be found only by reading the object back.
    dav.put_object(path, r.body.substr(0, r.body.size() / 2));
    return FakeResponse{201, {}, ""};
  };
  dav.set_options(cutting);
  for (const RemoteVault& mode : {strict, append}) {
    EXPECT_EQ(error_of([&] { upload_snapshot(*t, mode, key, s, quiet); }),
              "CONFIG_SYNC_REMOTE: stored object objects/" + id + " is damaged");
  }
}

TEST_F(SyncRemoteFake, ManyResourcesAreEachWrittenThenReadBackAndTheFirstBadOneStopsTheUpload) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 12; ++i) bodies.push_back("body " + std::to_string(i));
  auto object_requests = [&](std::string_view method) {
    std::vector<std::string> out;
    for (const auto& r : dav.server().requests()) {
      if (r.method == method && r.target.find("/objects/") != std::string::npos) out.push_back(r.target);
    }
    return out;
  };
  // Looks for a PUT and not for any request, as reading the manifest's name wouldn't mean that it
  // was written.
  auto manifest_written = [&](const std::string& rev) {
    for (const auto& r : dav.server().requests()) {
      if (r.method == "PUT" && r.target.ends_with("/revisions/" + rev)) return true;
    }
    return false;
  };
  // Every resource: one write, then one read-back after it; the manifest after all of them.
  dav.server().clear_requests();
  upload_snapshot(*t, strict, key, snapshot(key, "whole", bodies), quiet);
  const auto& all = dav.server().requests();
  std::map<std::string, size_t> written_at;
  size_t last_object = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].target.find("/objects/") == std::string::npos) continue;
    // Remembers the last request for an object, whatever its method, to compare its place with the
    // manifest's below.
    last_object = i;
    if (all[i].method == "PUT") written_at[all[i].target] = i;
    if (all[i].method == "GET") {
      // The resources may be sent in any order among themselves. What counts is that each name is
      // read after it was written.
      ASSERT_TRUE(written_at.contains(all[i].target)) << "read before its write: " << all[i].target;
    }
  }
  EXPECT_EQ(object_requests("PUT").size(), 12u);
  EXPECT_EQ(object_requests("GET").size(), 12u);
  EXPECT_TRUE(all.back().target.ends_with("/revisions/whole"));
  // The bound leaves room for two requests after the last object. With 24 object requests and 2
  // for the manifest, last_object would be 23 and the bound 24.
  EXPECT_LT(last_object, all.size() - 2);

  // Other content under one of the names, or one that is gone when read back: the upload fails
  // with that text, the squatter keeps its content, and no manifest is written.
  const LocalSnapshot again = snapshot(key, "again", bodies);
  const std::string victim = again.manifest.resource_ids[5];
  // Sealed under the right name, so it opens and is a collision. A damaged file would have been
  // written over.
  put_resource(victim, "squatter");
  const std::string squatted = *dav.object(url_path(object_path(strict, victim)));
  dav.server().clear_requests();
  EXPECT_EQ(error_of([&] { upload_snapshot(*t, strict, key, again, quiet); }),
            "CONFIG_SYNC_CRYPTO: immutable resource id collision");
  EXPECT_EQ(*dav.object(url_path(object_path(strict, victim))), squatted);
  EXPECT_FALSE(manifest_written("again"));

  // New contents, so that none of these resources is on the server yet.
  const LocalSnapshot third = snapshot(key, "third", {"new 1", "new 2", "new 3", "new 4", "new 5", "new 6"});
  const std::string lost = url_path(object_path(strict, third.manifest.resource_ids[3]));
  testing::FakeDavOptions o;
  o.intercept = [lost](const FakeRequest& r) -> std::optional<FakeResponse> {
    // The PUT gets through and only the read-back is answered with 404, as if the object had gone
    // in between.
    if (r.method == "GET" && r.target == lost) return FakeResponse{404, {}, ""};
    return std::nullopt;
  };
  dav.set_options(o);
  dav.server().clear_requests();
  EXPECT_EQ(error_of([&] { upload_snapshot(*t, strict, key, third, quiet); }),
            "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload");
  // A manifest must not exist before all its resources are confirmed, or other devices could
  // follow it to a resource that isn't there.
  EXPECT_FALSE(manifest_written("third"));
}

// A head write cut short by a dying host leaves a file that does not open. Another device's reads
// as damaged; this device's own stands for the revision it last applied and is written again,
// so that no device stays stuck on it; without one, it names nothing until the next publish.
TEST_F(SyncRemoteFake, AHeadOfThisDeviceThatDoesNotOpenIsWrittenAgain) {
  // "theirs" is a child of "mine". The two answers below can thus be told apart: a head on
  // "theirs" hides "mine", and without one "mine" is the tip.
  upload_snapshot(*t, append, key, snapshot(key, "mine", {"a"}), quiet);
  upload_snapshot(*t, append, key, snapshot(key, "theirs", {"b"}, {"mine"}), quiet);
  put_device_head("other", "mine");
  const std::string own = url_path(compatibility_head_path(strict, "dev"));
  // Two views of one vault that differ in the device they speak for. The read decides by device_id
  // whether a damaged head is its own.
  RemoteVault someone = append;
  someone.device_id = "someone";
  RemoteVault me = append;
  me.device_id = "dev";
  me.last_revision_id = "theirs";
  // An empty file and one with a few bytes must be treated alike.
  for (const std::string& cut : {std::string(), std::string("cut short")}) {
    dav.put_object(own, cut);
    // This read has to come first: the read by the head's own device, just below, repairs the
    // file.
    EXPECT_EQ(error_of([&] { read_append_only_remote(*t, someone, key, quiet); }),
              "CONFIG_SYNC_REMOTE: stored object heads/dev is damaged");
    const auto mine = read_append_only_remote(*t, me, key, quiet);
    ASSERT_TRUE(mine);
    EXPECT_EQ(mine->tips, std::vector<std::string>{"theirs"});
    // The other device can read the head again, which shows that the repair was written to the
    // server and not just used for one answer.
    const auto seen = read_append_only_remote(*t, someone, key, quiet);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->tips, std::vector<std::string>{"theirs"});
  }
  me.last_revision_id.reset();
  dav.put_object(own, "cut");
  const auto alone = read_append_only_remote(*t, me, key, quiet);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->tips, std::vector<std::string>{"mine"});
  // Without a last revision there is nothing to write, so the damaged file stays as it was.
  EXPECT_EQ(*dav.object(own), "cut");
}

TEST_F(SyncRemoteFake, StrictHeadNeedsAStrongEtag) {
  RemoteHead h;
  h.revision_id = "r";
  // Published while the fake still gives strong ETags, so that what the read below refuses is the
  // ETag and not the head.
  ASSERT_TRUE(publish_head(*t, strict, key, h, std::nullopt));
  dav.set_options([] {
    FakeDavOptions o;
    o.etag = FakeDavOptions::Etag::weak;
    return o;
  }());
  EXPECT_EQ(error_of([&] { read_remote_head(*t, strict, key); }),
            "CONFIG_SYNC_UNSUPPORTED: WebDAV head does not expose a strong ETag");
  dav.set_options({});
  // The head opens and decodes, and only its version is unknown. The "[1]" stored after it opens
  // too but is no head, so it fails earlier, at decoding.
  h.version = 2;
  dav.put_object(url_path(remote_path(strict, "head")), encrypt_with_key(key, "head", strict.vault_id, serialize_json(h)));
  EXPECT_EQ(error_of([&] { read_remote_head(*t, strict, key); }), "CONFIG_SYNC_UNSUPPORTED: remote head format is not supported");
  dav.put_object(url_path(remote_path(strict, "head")), encrypt_with_key(key, "head", strict.vault_id, "[1]"));
  EXPECT_EQ(error_of([&] { read_remote_head(*t, strict, key); }), "decode remote head");
}

TEST_F(SyncRemoteFake, HistoryLimitsAndCycles) {
  // A chain of 256 revisions reads; beyond that the walk stops short of the oldest.
  std::string parent;
  // Makes c0 to c256, 257 manifests, each with the one before it as its parent. c0 has none.
  for (int i = 0; i < 257; ++i) {
    RevisionManifest m;
    m.revision_id = "c" + std::to_string(i);
    if (!parent.empty()) m.parents = {parent};
    put_manifest(m);
    parent = m.revision_id;
  }
  // From c255 down to c0 there are 256 revisions, just as many as the walk reads.
  put_device_head("dev", "c255");
  auto remote = read_append_only_remote(*t, append, key, quiet);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->tips, (std::vector<std::string>{"c255"}));
  put_device_head("dev", "c256");
  // Empties the log so that it holds only the requests of the walk from c256.
  dav.server().clear_requests();
  remote = read_append_only_remote(*t, append, key, quiet);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->tips, (std::vector<std::string>{"c256"}));
  // From c256 the 256 revisions end at c1, so c0 must not be requested. No other id contains "c0",
  // as the numbers have no leading zeros. Stopping early is no error, and the tip is still found.
  for (const auto& r : dav.server().requests()) EXPECT_EQ(r.target.find("revisions/c0"), std::string::npos) << r.target;

  // Revisions that name each other as parents: an error, never an empty remote.
  RevisionManifest a, b;
  a.revision_id = "a";
  a.parents = {"b"};
  b.revision_id = "b";
  b.parents = {"a"};
  put_manifest(a);
  put_manifest(b);
  // Each of the two is an ancestor of the other, so dropping ancestors would leave no tip and the
  // vault would look empty.
  put_device_head("dev", "a");
  put_device_head("dev2", "b");
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_INVALID: revision history has a cycle");
  // A cycle beside a sound tip would drop the cycle's configuration: refused as well.
  RevisionManifest sound;
  // A revision without parents and outside the cycle. It would remain as the only tip, so a check
  // for "no tip left" wouldn't notice the cycle beside it.
  sound.revision_id = "sound";
  put_manifest(sound);
  put_device_head("dev3", "sound");
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_INVALID: revision history has a cycle");
}

TEST_F(SyncRemoteFake, AppendOnlyHeadFaults) {
  RevisionManifest m;
  m.revision_id = "r";
  put_manifest(m);
  put_device_head("dev", "r");
  // The vault reads without error at first, so each failure below comes from the change made just
  // before it.
  ASSERT_TRUE(read_append_only_remote(*t, append, key, quiet));

  // A head with another format, or not a head at all.
  RemoteHead odd;
  odd.revision_id = "r";
  odd.format = "other";
  dav.put_object(url_path(compatibility_head_path(strict, "dev")),
                 encrypt_with_key(key, "append-head/dev", strict.vault_id, serialize_json(odd)));
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_UNSUPPORTED: compatibility head format is not supported");
  // An empty object opens and is valid JSON, but it lacks the members of a head, so it fails at
  // decoding and not as damaged.
  dav.put_object(url_path(compatibility_head_path(strict, "dev")),
                 encrypt_with_key(key, "append-head/dev", strict.vault_id, "{}"));
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }), "decode compatibility head");
  // A head copied to another device's name does not open.
  put_device_head("dev", "r");
  dav.put_object(url_path(compatibility_head_path(strict, "dev2")), *dav.object(url_path(compatibility_head_path(strict, "dev"))));
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_REMOTE: stored object heads/dev2 is damaged");
  // Removed because the damaged head would make every later read fail before it came to its own
  // case.
  dav.remove_object(url_path(compatibility_head_path(strict, "dev2")));

  // Listed but gone when read.
  dav.set_options([&] {
    FakeDavOptions o;
    // The listing still names the head and only its GET gives 404, as when it is deleted between
    // the two requests.
    o.intercept = [](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.method == "GET" && r.target.ends_with("/heads/dev")) return FakeResponse{404, {}, "", true, {}};
      return std::nullopt;
    };
    return o;
  }());
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_REMOTE: compatibility head disappeared");

  // Two tips that hold different bytes under one resource id.
  LocalSnapshot x = snapshot(key, "x", {"same"});
  LocalSnapshot y = snapshot(key, "y", {"same"});
  put_manifest(x.manifest);
  put_manifest(y.manifest);
  put_resource(x.manifest.resource_ids[0], "same");
  int reads = 0;
  // Sealed with the label of the true resource, so that it opens. Otherwise the read would stop
  // with the text for a damaged object and never compare the bytes.
  const std::string other = encrypt_with_key(key, "resource/" + x.manifest.resource_ids[0], strict.vault_id, "changed");
  dav.set_options([&] {
    FakeDavOptions o;
    o.intercept = [&](const FakeRequest& r) -> std::optional<FakeResponse> {
      // The counter stands last in the condition, so it counts GETs of objects alone. The first
      // tip gets the stored "same" and the second one "changed".
      if (r.method == "GET" && r.target.find("/objects/") != std::string::npos && ++reads == 2) {
        return FakeResponse{200, {}, other, true, {}};
      }
      return std::nullopt;
    };
    return o;
  }());
  put_device_head("dev", "x");
  put_device_head("dev2", "y");
  EXPECT_EQ(error_of([&] { read_append_only_remote(*t, append, key, quiet); }),
            "CONFIG_SYNC_CRYPTO: compatibility resource id collision");
  dav.set_options({});

  // The read-back of a published head that another writer changed at once.
  dav.set_options([&] {
    FakeDavOptions o;
    // The write itself goes through, but every read of this head gives another revision, sealed
    // properly. Publishing reads its head back and must report the conflict instead of success.
    o.intercept = [&](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.method == "GET" && r.target.ends_with("/heads/dev")) {
        RemoteHead h;
        h.revision_id = "someone-else";
        return FakeResponse{200, {}, encrypt_with_key(key, "append-head/dev", strict.vault_id, serialize_json(h)), true, {}};
      }
      return std::nullopt;
    };
    return o;
  }());
  EXPECT_EQ(error_of([&] { publish_append_only_head(*t, append, key, "dev", "r"); }),
            "CONFIG_SYNC_CONFLICT: compatibility head was changed during publication");
}

}  // namespace
}  // namespace kivo::sync
