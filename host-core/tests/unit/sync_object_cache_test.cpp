// The local cache of verified vault objects: copies open only under their own name, vault and
// key; damaged, swapped and foreign files are refused, removed and downloaded again, never
// used; the cache stays within its bound; a run's reads and uploads fill it and skip the
// requests it makes unnecessary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "error_text.hpp"
#include "fake_webdav.hpp"
#include "mutations.hpp"
#include "support/uuid.hpp"
#include "sync/object_cache.hpp"
#include "sync/remote.hpp"
#include "sync_state_fixture.hpp"
#include "test_files.hpp"

namespace kivo::sync {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;

VaultKey key_of(unsigned char seed) {
  VaultKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<unsigned char>(seed + i * 3);
  return k;
}

class SyncObjectCache : public testing::SyncTempRoot {
 protected:
  fs::path folder() const { return root_ / "cache"; }
  fs::path resource_file(const std::string& id) const { return folder() / "objects" / id; }
  fs::path revision_file(const std::string& id) const { return folder() / "revisions" / id; }
  VaultKey key = key_of(1);
};

TEST_F(SyncObjectCache, CopiesOpenOnlyUnderTheirNameVaultAndKey) {
  ObjectCache cache(folder(), key, "vault-1");
  const std::string a = "resource a", b = "resource b";
  const std::string ida = object_id(key, a), idb = object_id(key, b);
  cache.put_resource(ida, a);
  cache.put_resource(idb, b);
  cache.put_revision("rev-1", R"({"manifest":1})");
  EXPECT_EQ(cache.resource(ida), a);
  EXPECT_EQ(cache.revision("rev-1"), R"({"manifest":1})");
  // The server never sees these files, and they hold no plaintext either.
  EXPECT_EQ(slurp(resource_file(ida)).find("resource"), std::string::npos);

  // Bytes that do not carry the id are not kept; ids that are no plain name never become files.
  cache.put_resource(object_id(key, "other"), a);
  EXPECT_FALSE(cache.resource(object_id(key, "other")));
  for (const std::string& id : std::vector<std::string>{"", "..", "../x", "a/b", ".hidden", std::string(129, 'a')}) {
    cache.put_resource(id, a);
    cache.put_revision(id, "x");
    EXPECT_FALSE(cache.revision(id)) << id;
  }
  EXPECT_FALSE(fs::exists(root_ / "x"));

  // A file moved to another name (or role) does not open there, and goes.
  fs::copy_file(resource_file(ida), resource_file(idb), fs::copy_options::overwrite_existing);
  EXPECT_FALSE(cache.resource(idb));
  EXPECT_FALSE(fs::exists(resource_file(idb)));
  fs::copy_file(resource_file(ida), revision_file("rev-2"));
  EXPECT_FALSE(cache.revision("rev-2"));
  EXPECT_FALSE(fs::exists(revision_file("rev-2")));

  // Another vault's or another key's cache in the same folder opens nothing of this one.
  EXPECT_FALSE(ObjectCache(folder(), key, "vault-2").revision("rev-1"));
  EXPECT_FALSE(fs::exists(revision_file("rev-1")));
  EXPECT_FALSE(ObjectCache(folder(), key_of(9), "vault-1").resource(ida));
  EXPECT_FALSE(cache.resource(ida));
}

TEST_F(SyncObjectCache, SeededDamageIsRefusedAndNeverReturned) {
  ObjectCache cache(folder(), key, "vault-1");
  const std::string bytes = "a skill body\nwith two lines\n";
  const std::string id = object_id(key, bytes);
  const std::string manifest = R"({"format":"kivo-desktop-config-revision","version":1})";
  cache.put_resource(id, bytes);
  cache.put_revision("rev-1", manifest);
  const std::string sealed_resource = slurp(resource_file(id));
  const std::string sealed_revision = slurp(revision_file("rev-1"));

  testing::Mutator m(0x5eed0bc);
  size_t refused = 0;
  for (const auto& damaged : m.corpus({sealed_resource, sealed_revision}, 400)) {
    spit(resource_file(id), damaged);
    spit(revision_file("rev-1"), damaged);
    const auto r = cache.resource(id);
    const auto v = cache.revision("rev-1");
    // Only the untouched file opens, and only as what was put in.
    EXPECT_TRUE(!r || (damaged == sealed_resource && *r == bytes));
    EXPECT_TRUE(!v || (damaged == sealed_revision && *v == manifest));
    if (!r) {
      ++refused;
      EXPECT_FALSE(fs::exists(resource_file(id)));
    }
  }
  EXPECT_GT(refused, 350u);
}

TEST_F(SyncObjectCache, BoundedTheLeastRecentlyUsedGoFirst) {
  // Room for about four sealed kilobytes.
  ObjectCache cache(folder(), key, "vault-1", 4200);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string bytes(1000, static_cast<char>('a' + i));
    ids.push_back(object_id(key, bytes));
    cache.put_resource(ids.back(), bytes);
  }
  // The first is read again: the second is now the one used longest ago.
  ASSERT_TRUE(cache.resource(ids[0]));
  for (int i = 4; i < 6; ++i) {
    const std::string bytes(1000, static_cast<char>('a' + i));
    ids.push_back(object_id(key, bytes));
    cache.put_resource(ids.back(), bytes);
  }
  uint64_t total = 0;
  for (const auto& f : fs::directory_iterator(folder() / "objects")) total += f.file_size();
  EXPECT_LE(total, 4200u);
  EXPECT_TRUE(cache.resource(ids[0]));
  EXPECT_FALSE(cache.resource(ids[1]));
  EXPECT_TRUE(cache.resource(ids[5]));
  // A fresh cache on the same folder learns what is there and keeps the bound.
  ObjectCache again(folder(), key, "vault-1", 4200);
  again.put_resource(object_id(key, std::string(1000, 'z')), std::string(1000, 'z'));
  total = 0;
  for (const auto& f : fs::directory_iterator(folder() / "objects")) total += f.file_size();
  EXPECT_LE(total, 4200u);
}

TEST_F(SyncObjectCache, QueuedCopiesReadAtOnceAndAreOnDiskOnceTheCacheIsDropped) {
  std::vector<std::string> ids;
  {
    ObjectCache cache(folder(), key, "vault-1");
    for (int i = 0; i < 20; ++i) {
      const std::string bytes = "queued " + std::to_string(i);
      ids.push_back(object_id(key, bytes));
      cache.put_resource_later(ids.back(), bytes);
      EXPECT_EQ(cache.resource(ids.back()), bytes);
    }
    cache.put_revision_later("rev-q", R"({"q":1})");
    EXPECT_EQ(cache.revision("rev-q"), R"({"q":1})");
    // Bytes that do not carry the id are not queued either.
    cache.put_resource_later(object_id(key, "other"), "queued 0");
    EXPECT_FALSE(cache.resource(object_id(key, "other")));
    // A queued manifest the caller drops is not kept.
    cache.put_revision_later("rev-gone", "{}");
    cache.forget_revision("rev-gone");
    EXPECT_FALSE(cache.revision("rev-gone"));
  }
  for (const auto& id : ids) EXPECT_TRUE(fs::exists(resource_file(id))) << id;
  ObjectCache later(folder(), key, "vault-1");
  EXPECT_EQ(later.resource(ids[7]), "queued 7");
  EXPECT_EQ(later.revision("rev-q"), R"({"q":1})");
  EXPECT_FALSE(later.revision("rev-gone"));
}

// ---- A run's reads and uploads against a WebDAV server ------------------------------------

class SyncObjectCacheRemote : public SyncObjectCache {
 protected:
  SyncObjectCacheRemote() {
    WebDavConfig c;
    c.endpoint = dav_.base_url() + "/dav";
    c.allow_http = true;
    t_.emplace(WebDavTransport::create(c));
    vault_.vault_id = "vault-" + uuid::new_v4().substr(0, 8);
  }
  size_t count(std::string_view method, std::string_view part = "") {
    size_t n = 0;
    for (const auto& r : dav_.server().requests()) n += r.method == method && r.target.find(part) != std::string::npos;
    return n;
  }
  LocalSnapshot revision(int n) {
    LocalSnapshot s;
    s.manifest.revision_id = uuid::new_v4();
    s.manifest.created_at = "2026-12-15T10:00:00+00:00";
    for (int i = 0; i < n; ++i) {
      const std::string body = "body of skill " + std::to_string(i);
      const std::string id = object_id(key, body);
      s.resources[id] = body;
      s.manifest.entities.push_back(entity("skills", "skill:" + std::to_string(100 + i), "Skill", Json{{"n", i}},
                                           true, false, false, {id}));
    }
    for (const auto& [id, _] : s.resources) s.manifest.resource_ids.push_back(id);
    return s;
  }
  testing::FakeWebDav dav_;
  std::optional<WebDavTransport> t_;
  RemoteVault vault_;
  NoSyncProgress quiet_;
};

TEST_F(SyncObjectCacheRemote, WhatARunVerifiedIsNotDownloadedAgainDamageIs) {
  const LocalSnapshot s = revision(12);
  {
    // The first upload makes the collections it writes into; the cache takes each verified object.
    ObjectCache cache(folder(), key, vault_.vault_id);
    RemoteVault v = vault_;
    v.cache = &cache;
    upload_snapshot(*t_, v, key, s, quiet_);
  }
  EXPECT_EQ(count("MKCOL", "/objects"), 1u);
  EXPECT_EQ(count("MKCOL", "/revisions"), 1u);

  // Read with the cache: no request at all.
  dav_.server().clear_requests();
  ObjectCache cache(folder(), key, vault_.vault_id);
  RemoteVault v = vault_;
  v.cache = &cache;
  EXPECT_TRUE(read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_) == s);
  EXPECT_EQ(dav_.server().requests().size(), 0u);

  // Damaged, swapped and truncated copies: each is downloaded again, the revision read is the
  // server's, and the damaged files are gone or replaced by good ones.
  testing::Mutator m(0xcac4e);
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(folder() / "objects")) names.push_back(f.path().filename().string());
  ASSERT_EQ(names.size(), 12u);
  std::sort(names.begin(), names.end());
  const std::string good = slurp(folder() / "objects" / names[0]);
  spit(folder() / "objects" / names[0], m.mutate(good, good) + "x");
  fs::copy_file(folder() / "objects" / names[2], folder() / "objects" / names[1], fs::copy_options::overwrite_existing);
  spit(folder() / "objects" / names[3], "");
  spit(revision_file(s.manifest.revision_id), slurp(folder() / "objects" / names[4]));
  dav_.server().clear_requests();
  EXPECT_TRUE(read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_) == s);
  EXPECT_EQ(count("GET", "/objects/"), 3u);
  EXPECT_EQ(count("GET", "/revisions/"), 1u);
  dav_.server().clear_requests();
  EXPECT_TRUE(read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_) == s);
  EXPECT_EQ(dav_.server().requests().size(), 0u);

  // An upload of a revision whose resources the server has and the cache holds: one
  // create-only PUT each, refused, and each object read back all the same (only the server can
  // say it still holds it).
  dav_.server().clear_requests();
  LocalSnapshot next = s;
  next.manifest.revision_id = uuid::new_v4();
  upload_snapshot(*t_, v, key, next, quiet_);
  EXPECT_EQ(count("PUT", "/objects/"), 12u);
  EXPECT_EQ(count("GET", "/objects/"), 12u);
  EXPECT_EQ(count("GET", "/revisions/"), 1u);
  EXPECT_EQ(count("MKCOL"), 0u);
}

TEST_F(SyncObjectCacheRemote, TheServerOutranksWhatTheCacheHolds) {
  const LocalSnapshot s = revision(3);
  ObjectCache cache(folder(), key, vault_.vault_id);
  RemoteVault v = vault_;
  v.cache = &cache;
  upload_snapshot(*t_, v, key, s, quiet_);
  const std::string objects = "/dav/vault/" + vault_.vault_id + "/objects/";
  const std::string manifest_path = "/dav/vault/" + vault_.vault_id + "/revisions/" + s.manifest.revision_id;

  // A manifest read alone is kept, but a revision that fails to read over it loses the copy: the
  // server replaces a revision's manifest by one naming an object it lacks, and once it serves
  // the right one again that is read.
  const std::string real = *dav_.object(manifest_path);
  cache.forget_revision(s.manifest.revision_id);
  RevisionManifest wrong = s.manifest;
  wrong.entities[0].resource_ids.push_back("never-there");
  wrong.resource_ids.push_back("never-there");
  dav_.put_object(manifest_path, encrypt_with_key(key, "manifest/" + s.manifest.revision_id, vault_.vault_id,
                                                  serialize_json(wrong)));
  EXPECT_TRUE(read_remote_manifest(*t_, v, key, s.manifest.revision_id) == wrong);
  EXPECT_EQ(testing::error_of([&] { read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_); }),
            "CONFIG_SYNC_REMOTE: referenced resource is missing");
  dav_.put_object(manifest_path, real);
  EXPECT_TRUE(read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_) == s);
  cache.wait_for_writes();  // the files below are changed on disk

  // A cached revision the server has since replaced by one with another object, not cached: the
  // copy fails to read whole, goes, and the server's revision is read.
  LocalSnapshot other = revision(1);
  other.manifest.revision_id = s.manifest.revision_id;
  dav_.put_object(manifest_path, encrypt_with_key(key, "manifest/" + s.manifest.revision_id, vault_.vault_id,
                                                  serialize_json(other.manifest)));
  for (const auto& [id, bytes] : s.resources) {
    if (other.resources.contains(id)) continue;
    dav_.remove_object(objects + id);
    fs::remove(folder() / "objects" / id);
  }
  fs::remove(folder() / "objects" / other.resources.begin()->first);
  dav_.put_object(objects + other.resources.begin()->first,
                  encrypt_with_key(key, "resource/" + other.resources.begin()->first, vault_.vault_id,
                                   other.resources.begin()->second));
  EXPECT_TRUE(read_remote_revision(*t_, v, key, s.manifest.revision_id, quiet_) == other);

  // A create-only write refused (412) over an object the server lost is read back and found
  // missing, whatever the cache holds.
  const std::string lost = s.resources.rbegin()->first;
  dav_.remove_object(objects + lost);
  testing::FakeDavOptions claims;
  claims.intercept = [&](const testing::FakeRequest& req) -> std::optional<testing::FakeResponse> {
    if (req.method != "PUT" || req.target.find("/objects/") == std::string::npos) return std::nullopt;
    testing::FakeResponse r;
    r.status = 412;
    return r;
  };
  dav_.set_options(claims);
  LocalSnapshot next = s;
  next.manifest.revision_id = uuid::new_v4();
  EXPECT_EQ(testing::error_of([&] { upload_snapshot(*t_, v, key, next, quiet_); }),
            "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload");
  EXPECT_FALSE(dav_.object("/dav/vault/" + vault_.vault_id + "/revisions/" + next.manifest.revision_id));
}

TEST_F(SyncObjectCacheRemote, ACollectionGoneSinceItWasMetIsMadeAgain) {
  const LocalSnapshot s = revision(2);
  upload_snapshot(*t_, vault_, key, s, quiet_);
  const std::string vault_path = "/dav/vault/" + vault_.vault_id;
  // The user deletes the vault's folder while this process runs: the process still takes the
  // collections as met, the first write meets a 409, and they are made again.
  dav_.remove_tree(vault_path);
  dav_.server().clear_requests();
  LocalSnapshot again = s;
  again.manifest.revision_id = uuid::new_v4();
  upload_snapshot(*t_, vault_, key, again, quiet_);
  EXPECT_TRUE(dav_.has_collection(vault_path + "/objects"));
  EXPECT_TRUE(dav_.has_collection(vault_path + "/revisions"));
  EXPECT_GE(count("MKCOL"), 2u);
  NoSyncProgress quiet;
  EXPECT_TRUE(read_remote_revision(*t_, vault_, key, again.manifest.revision_id, quiet) == again);
  // A head goes into the vault's own collection the same way.
  dav_.remove_tree(vault_path);
  RemoteHead head;
  head.revision_id = again.manifest.revision_id;
  EXPECT_TRUE(publish_head(*t_, vault_, key, head, std::nullopt));
  EXPECT_TRUE(dav_.object(vault_path + "/head"));
  // The whole remote folder goes, and a new vault is made in it: the parents taken as met are
  // gone too, so the first collection create meets a 409 and the path is made from the root.
  dav_.remove_tree("/dav/vault");
  RemoteVault fresh = vault_;
  fresh.vault_id = "vault-" + uuid::new_v4().substr(0, 8);
  LocalSnapshot other = s;
  other.manifest.revision_id = uuid::new_v4();
  upload_snapshot(*t_, fresh, key, other, quiet_);
  EXPECT_TRUE(dav_.has_collection("/dav/vault/" + fresh.vault_id + "/objects"));
  EXPECT_TRUE(read_remote_revision(*t_, fresh, key, other.manifest.revision_id, quiet) == other);
}

}  // namespace
}  // namespace kivo::sync
