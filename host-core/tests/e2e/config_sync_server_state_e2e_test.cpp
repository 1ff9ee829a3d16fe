// What a device remembers of the vault (its cache of verified objects, the collections it has
// met) against what the server holds, through the binary and a scriptable WebDAV server: a
// manifest the server served wrong and then right, one whose payload names a key twice, an object
// the server lost but claims to have, and a vault folder removed while the host runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "sync/crypto.hpp"
#include "sync/progress.hpp"
#include "sync/remote.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kServerStatePassword = "correct horse battery";

// The vault a device set up on the fake server, opened the way another device would.
struct OpenVault {
  sync::RemoteVault remote;
  sync::VaultKey key{};
  std::string dir;  // "/dav/vault/<id>"
};

class ConfigSyncServerState : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  Json setup(const std::string& mode = "strict") const {
    return Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "desk"},
                {"backupPassword", kServerStatePassword}, {"remoteMode", mode}, {"automaticSync", false}};
  }
  OpenVault open_vault() const {
    const auto header_bytes = dav_.object("/dav/header");
    EXPECT_TRUE(header_bytes);
    const sync::VaultHeader header = *sync::read_vault_header(header_bytes.value_or(""));
    OpenVault v;
    v.remote = sync::RemoteVault{header.vault_id, sync::RemoteMode::strict};
    v.key = sync::unlock_vault(header, kServerStatePassword);
    v.dir = "/dav/vault/" + header.vault_id;
    return v;
  }
  sync::WebDavTransport transport() const {
    sync::WebDavConfig c;
    c.endpoint = dav_.base_url() + "/dav";
    c.allow_http = true;
    return sync::WebDavTransport::create(c);
  }
  std::string head_revision(const OpenVault& v) const {
    const auto head = sync::read_remote_head(transport(), v.remote, v.key);
    EXPECT_TRUE(head);
    return head ? head->head.revision_id : "";
  }
  static void expect_success(const Json& state) {
    EXPECT_TRUE(state["lastSuccessAt"].is_string()) << state.dump();
    EXPECT_TRUE(!state.contains("lastError") || state["lastError"].is_null()) << state.dump();
  }
  TempDir dir_;
  FakeWebDav dav_;
};

TEST_F(ConfigSyncServerState, AManifestServedWrongThenRightIsReadAgain) {
  auto a = start("a");
  a->call("configSync.configure", setup());
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
  expect_success(a->call("configSync.syncNow"));
  const OpenVault v = open_vault();
  const std::string revision = head_revision(v);
  const std::string path = v.dir + "/revisions/" + revision;
  const std::string real = *dav_.object(path);

  // The server serves another manifest under the revision's name, one that names an object it
  // does not have: a second device's run fails, rightly.
  sync::RevisionManifest forged = sync::read_remote_manifest(transport(), v.remote, v.key, revision);
  ASSERT_FALSE(forged.entities.empty());
  forged.entities.front().resource_ids.push_back("object-the-server-never-had");
  forged.resource_ids.push_back("object-the-server-never-had");
  dav_.put_object(path, sync::encrypt_with_key(v.key, "manifest/" + revision, v.remote.vault_id,
                                               sync::serialize_json(forged)));
  auto b = start("b");
  b->call("configSync.configure", setup());
  for (int run = 0; run < 2; ++run) {
    const Json failed = b->call_error("configSync.syncNow");
    EXPECT_EQ(failed["message"], "CONFIG_SYNC_REMOTE: referenced resource is missing") << failed.dump();
  }

  // Healed, the server's manifest is the one read: what the failed runs saw is not kept.
  dav_.put_object(path, real);
  const Json state = b->call("configSync.syncNow");
  expect_success(state);
  bool skill_waits = false;
  for (const auto& item : state["pendingApprovals"]) skill_waits |= item["domain"] == "skills";
  EXPECT_TRUE(skill_waits) << state.dump();
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// A faulty device sealed a manifest whose payload names one key twice: which value counts would
// be the reader's accident, so the manifest is refused like any other malformed one, nothing of
// it is cached, and the revision reads once the server serves it whole.
TEST_F(ConfigSyncServerState, AManifestWhosePayloadGivesAKeyTwiceIsRefusedAndNotCached) {
  auto a = start("a");
  a->call("configSync.configure", setup());
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
  expect_success(a->call("configSync.syncNow"));
  const OpenVault v = open_vault();
  const std::string revision = head_revision(v);
  const std::string path = v.dir + "/revisions/" + revision;
  const std::string real = *dav_.object(path);

  std::string text = sync::serialize_json(sync::read_remote_manifest(transport(), v.remote, v.key, revision));
  const size_t payload = text.find(R"("payload":{)");
  ASSERT_NE(payload, std::string::npos) << text;
  const size_t inside = payload + std::string_view(R"("payload":{)").size();
  text.insert(inside, text[inside] == '}' ? R"("twice":1,"twice":2)" : R"("twice":1,"twice":2,)");
  dav_.put_object(path, sync::encrypt_with_key(v.key, "manifest/" + revision, v.remote.vault_id, text));

  auto b = start("b");
  b->call("configSync.configure", setup());
  for (const char* method : {"configSync.syncNow", "configSync.listHistory", "configSync.syncNow"}) {
    SCOPED_TRACE(method);
    const Json refused = b->call_error(method);
    EXPECT_EQ(refused["code"], 1000) << refused.dump();
    EXPECT_EQ(refused["message"], "decode remote revision") << refused.dump();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "b" / "data" / "config-sync" / "cache" / "revisions" / revision));

  dav_.put_object(path, real);
  expect_success(b->call("configSync.syncNow"));
  const Json history = b->call("configSync.listHistory");
  EXPECT_FALSE(history.empty());
  EXPECT_EQ(history, a->call("configSync.listHistory"));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncServerState, AnObjectTheServerLostButClaimsIsReadBackAndNoHeadNamesIt) {
  auto a = start("a");
  a->call("configSync.configure", setup());
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
  expect_success(a->call("configSync.syncNow"));
  const OpenVault v = open_vault();
  const std::string first = head_revision(v);

  // The server loses every object, yet refuses their create-only writes as if it held them.
  const std::vector<std::string> objects = dav_.objects_under(v.dir + "/objects");
  ASSERT_FALSE(objects.empty());
  for (const auto& o : objects) dav_.remove_object(o);
  FakeDavOptions claims;
  claims.intercept = [&](const FakeRequest& req) -> std::optional<FakeResponse> {
    if (req.method == "PUT" && req.header("if-none-match") == "*" && req.target.find("/objects/") != std::string::npos) {
      FakeResponse r;
      r.status = 412;
      return r;
    }
    return std::nullopt;
  };
  dav_.set_options(claims);

  // The next revision holds the same objects; each is read back, found missing, and the head
  // keeps naming the complete revision.
  a->call("settings.set", Json{{"theme", "dark"}});
  const Json failed = a->call_error("configSync.syncNow");
  EXPECT_EQ(failed["message"], "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload") << failed.dump();
  EXPECT_EQ(head_revision(v), first);

  // An honest server again: the objects are written anew, and a new device reads the vault whole.
  dav_.set_options({});
  expect_success(a->call("configSync.syncNow"));
  EXPECT_NE(head_revision(v), first);
  for (const auto& o : objects) EXPECT_TRUE(dav_.object(o)) << o;
  auto b = start("b");
  b->call("configSync.configure", setup());
  expect_success(b->call("configSync.syncNow"));
  EXPECT_EQ(b->call("settings.get")["theme"], "dark");
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncServerState, AVaultFolderRemovedWhileTheHostRunsIsMadeAgainInBothModes) {
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    dav_.remove_tree("/dav/vault");
    dav_.remove_object("/dav/header");
    auto a = start("a-" + mode);
    a->call("configSync.configure", setup(mode));
    a->call("settings.set", Json{{"theme", "dark"}});
    expect_success(a->call("configSync.syncNow"));
    const OpenVault v = open_vault();

    // The user clears the vault's folder on the server; the host has met its collections.
    dav_.remove_tree(v.dir);
    a->call("settings.set", Json{{"theme", "light"}});
    expect_success(a->call("configSync.syncNow"));
    EXPECT_TRUE(dav_.has_collection(v.dir + "/heads"));
    if (mode == "strict") {
      EXPECT_TRUE(dav_.object(v.dir + "/head"));
    } else {
      EXPECT_EQ(dav_.objects_under(v.dir + "/heads").size(), 1u);
    }
    EXPECT_EQ(a->call("configSync.listHistory").size(), 1u);

    // Once more, between two runs that find nothing to do.
    dav_.remove_tree(v.dir);
    expect_success(a->call("configSync.syncNow"));
    expect_success(a->call("configSync.syncNow"));

    auto b = start("b-" + mode);
    b->call("configSync.configure", setup(mode));
    expect_success(b->call("configSync.syncNow"));
    EXPECT_EQ(b->call("settings.get")["theme"], "light");
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
