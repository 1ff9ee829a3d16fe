// The vault history through the binary against a real WebDAV server (Apache): listing, restore
// with a recovery point reaching a second device, and cleanup of old revisions that leaves the
// history listable.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "apache_dav_suite.hpp"
#include "host_client.hpp"
#include "support/rfc3339.hpp"
#include "support/time.hpp"
#include "sync/progress.hpp"
#include "sync/remote.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHistoryPassword = "correct horse battery";

class ConfigSyncHistory : public ApacheDavSuite {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  fs::path data(const std::string& name) const { return dir_.path() / name / "data"; }
  Json setup(const std::string& directory) const {
    return Json{{"endpoint", apache()->base_url() + "/"},
                {"directory", directory},
                {"deviceLabel", "desk"},
                {"backupPassword", kHistoryPassword}};
  }
  static std::vector<std::string> ids(const Json& history) {
    std::vector<std::string> out;
    for (const auto& e : history) out.push_back(e["revisionId"].get<std::string>());
    return out;
  }
  static std::string theme(HostProcess& host) {
    const Json s = host.call("settings.get");
    return s.contains("theme") ? s["theme"].get<std::string>() : "";
  }
  TempDir dir_;
};

TEST_F(ConfigSyncHistory, ListAndRestoreWithARecoveryPoint) {
  auto a = start("a");
  a->call("configSync.configure", setup("restore"));
  EXPECT_EQ(a->call("configSync.listHistory"), Json::array());  // an empty vault

  a->call("settings.set", Json{{"theme", "dark"}});
  const std::string first = a->call("configSync.syncNow")["lastRevisionId"];
  a->call("settings.set", Json{{"theme", "light"}});
  const std::string second = a->call("configSync.syncNow")["lastRevisionId"];
  const Json history = a->call("configSync.listHistory");
  ASSERT_EQ(ids(history), (std::vector<std::string>{second, first})) << history.dump();
  EXPECT_EQ(history[0]["current"], true);
  EXPECT_EQ(history[0]["parentRevisionIds"], Json::array({first}));
  EXPECT_EQ(history[1]["current"], false);
  EXPECT_EQ(history[1]["parentRevisionIds"], Json::array());
  EXPECT_GE(history[1]["entityCount"].get<int>(), 1);

  // The user must have been told that a restore reaches every device.
  Json refused = a->call_error("configSync.restore", Json{{"revisionId", first}});
  EXPECT_EQ(refused["code"], 1002);
  EXPECT_EQ(refused["message"], "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged");
  EXPECT_EQ(a->call_error("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", "no-such"}})["code"],
            1000);

  const Json state = a->call("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", first}});
  a->wait_notification("configSync.changed");
  EXPECT_EQ(theme(*a), "dark");
  const Json after = a->call("configSync.listHistory");
  ASSERT_EQ(after.size(), 3u) << after.dump();
  EXPECT_EQ(after[0]["revisionId"], state["lastRevisionId"]);
  EXPECT_EQ(after[0]["current"], true);
  EXPECT_EQ(after[0]["parentRevisionIds"], Json::array({second}));
  EXPECT_EQ(after[0]["entityCount"], history[1]["entityCount"]);
  // The state before the restore was kept as a recovery point.
  size_t recovery = 0;
  for (const auto& f : fs::directory_iterator(data("a") / "config-sync")) {
    recovery += f.path().filename().string().starts_with("recovery-");
  }
  EXPECT_EQ(recovery, 1u);
  EXPECT_FALSE(fs::exists(data("a") / "config-sync" / "pending.bin"));

  // Another device receives the restored content as an ordinary change.
  auto b = start("b");
  b->call("configSync.configure", setup("restore"));
  b->call("configSync.syncNow");
  EXPECT_EQ(theme(*b), "dark");
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncHistory, CleanupKeepsTheHistoryListable) {
  auto a = start("a");
  a->call("configSync.configure", setup("cleanup"));

  // Another writer left 31 revisions, two hours old, before this device's first sync.
  std::ifstream in(apache()->root() / "cleanup" / "header", std::ios::binary);
  std::stringstream header_bytes;
  header_bytes << in.rdbuf();
  const sync::VaultHeader header = *sync::read_vault_header(header_bytes.str());
  const sync::VaultKey key = sync::unlock_vault(header, kHistoryPassword);
  sync::WebDavConfig wc;
  wc.endpoint = apache()->base_url() + "/";
  wc.directory = "cleanup";
  wc.allow_http = true;
  const sync::WebDavTransport t = sync::WebDavTransport::create(wc);
  const sync::RemoteVault vault{header.vault_id, sync::RemoteMode::strict};
  sync::NoSyncProgress quiet;
  const int64_t old_ms = time::now_ms() - 7'200'000;
  for (int i = 0; i <= 30; ++i) {
    sync::LocalSnapshot s;
    s.manifest.revision_id = fmt::format("old-{:02}", i);
    if (i > 0) s.manifest.parents = {fmt::format("old-{:02}", i - 1)};
    // A second apart, as a writer makes them: the listing is newest first by this time.
    s.manifest.created_at = rfc3339_utc_from_ns((old_ms + i * 1000) * int64_t{1'000'000});
    sync::upload_snapshot(t, vault, key, s, quiet);
  }
  sync::RemoteHead head;
  head.revision_id = "old-30";
  ASSERT_TRUE(sync::publish_head(t, vault, key, head, std::nullopt));
  const fs::path revisions = apache()->root() / "cleanup" / "vault" / header.vault_id / "revisions";

  // The sync adds one revision: the two oldest fall out of the newest 30 and are deleted.
  a->call("settings.set", Json{{"theme", "dark"}});
  a->call("configSync.syncNow");
  EXPECT_FALSE(fs::exists(revisions / "old-00"));
  EXPECT_FALSE(fs::exists(revisions / "old-01"));
  EXPECT_TRUE(fs::exists(revisions / "old-02"));
  Json listed = a->call("configSync.listHistory");
  ASSERT_EQ(listed.size(), 30u);
  EXPECT_EQ(listed[29]["revisionId"], "old-02");

  // The next cleanup walks the shortened history and goes on.
  a->call("settings.set", Json{{"theme", "light"}});
  a->call("configSync.syncNow");
  EXPECT_FALSE(fs::exists(revisions / "old-02"));
  listed = a->call("configSync.listHistory");
  ASSERT_EQ(listed.size(), 30u);
  EXPECT_EQ(listed[29]["revisionId"], "old-03");
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
