// The sync run against the in-memory WebDAV server: two devices on one vault, the decision to
// upload, early ends, lost publishes, the recording of failures and the progress order.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "capabilities/skills.hpp"

#include "db/kv.hpp"
#include "db/settings.hpp"
#include "fake_webdav.hpp"
#include "providers/records.hpp"
#include "providers/repository.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"
#include "sync/coordinator.hpp"
#include "sync/local_state.hpp"
#include "sync/public_state.hpp"
#include "sync/remote.hpp"
#include "sync/settings.hpp"
#include "sync/vault.hpp"
#include "error_text.hpp"
#include "scoped_env.hpp"
#include "sync_state_fixture.hpp"
#include "test_files.hpp"

namespace kivo::sync {
namespace {

using testing::error_of;

using Peer = testing::SyncPeer;

class RunRecorder final : public SyncProgressObserver {
 public:
  void report(const SyncProgress& p) override { phases.push_back(std::string(phase_name(p.phase))); }
  std::vector<std::string> phases;
};

size_t count(const testing::FakeWebDav& dav, std::string_view method) {
  size_t n = 0;
  for (const auto& r : const_cast<testing::FakeWebDav&>(dav).server().requests()) n += r.method == method;
  return n;
}

VaultKey testing_key(Peer& p) {
  auto g = p.shared().lock();
  return *local_vault_key(*g->secrets, *load_config(g->db->conn()));
}

class SyncRun : public testing::SyncTempRoot {
 protected:
  SyncRun() : home_("HOME", (root_ / "home").c_str()), agents_("KIVO_DESKTOP_AGENTS_DIR", (root_ / "agents").c_str()) {
    std::filesystem::create_directories(root_ / "home");
  }
  // The folder holds the vault's header, as configuring leaves it.
  void SetUp() override { dav_.put_object("/dav/header", write_vault_header(testing::test_vault_header("vault-1"))); }
  std::string endpoint() const { return dav_.base_url() + "/dav"; }
  testing::ScopedEnv home_;
  testing::ScopedEnv agents_;
  testing::FakeWebDav dav_;
  NoSyncProgress quiet_;
};

TEST_F(SyncRun, TwoDevicesConvergeAndAnIdleRunUploadsNothing) {
  Peer a(root_ / "a", endpoint());
  Peer b(root_ / "b", endpoint());
  a.set_theme("dark");
  {
    auto g = a.shared().lock();
    providers::create_provider(g->db->conn(), *g->secrets, *providers::read_create_input(Json{{"name", "Shared"}}));
  }
  RunRecorder progress;
  const Json returned = sync_now_with(a.shared(), a.sender(), progress);
  const StoredConfig after_a = a.config();
  ASSERT_TRUE(after_a.last_revision_id);
  EXPECT_TRUE(after_a.last_success_at && after_a.last_run_at);
  // The first notification shows the run under way, the last its outcome, which is also what
  // the run answers.
  const auto states = a.changed_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["status"], "syncing");
  EXPECT_EQ(states[1]["status"], "upToDate");
  EXPECT_EQ(states[1], returned);
  EXPECT_EQ(a.notifications(), (std::vector<std::string>{"configSync.changed", "configSync.changed"}));
  // The empty vault: no download, one merge report pair, then upload and apply.
  ASSERT_GE(progress.phases.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(progress.phases.begin(), progress.phases.begin() + 4),
            (std::vector<std::string>{"capture", "capture", "merge", "merge"}));
  EXPECT_EQ(std::vector<std::string>(progress.phases.end() - 3, progress.phases.end()),
            (std::vector<std::string>{"apply", "apply", "cleanup"}));
  const auto head = dav_.object("/dav/vault/vault-1/head");
  ASSERT_TRUE(head);

  sync_once(b.shared(), b.sender(), quiet_);
  EXPECT_EQ(b.theme(), "dark");
  {
    auto g = b.shared().lock();
    bool found = false;
    for (const auto& p : providers::list_providers(g->db->conn(), *g->secrets, true)) found |= p.name == "Shared";
    EXPECT_TRUE(found);
  }
  // B took A's revision as it stands: a copy of it would tell no device anything.
  EXPECT_EQ(*b.config().last_revision_id, *after_a.last_revision_id);
  EXPECT_EQ(*dav_.object("/dav/vault/vault-1/head"), *head);

  // Both hold what the vault holds and upload nothing.
  sync_once(a.shared(), a.sender(), quiet_);
  for (Peer* p : {&a, &b}) {
    dav_.server().clear_requests();
    p->notifications();
    sync_once(p->shared(), p->sender(), quiet_);
    EXPECT_EQ(count(dav_, "PUT"), 0u);
    // Nothing changed: the device heads are listed (none may be there), the head and the
    // folder's header read (another device may have changed the password), and nothing else,
    // not even a collection made.
    std::vector<std::string> asked;
    for (const auto& r : dav_.server().requests()) asked.push_back(r.method + " " + r.target);
    EXPECT_EQ(asked, (std::vector<std::string>{"PROPFIND /dav/vault/vault-1/heads", "GET /dav/vault/vault-1/head",
                                               "GET /dav/header"}));
    EXPECT_EQ(p->changed_states().back()["status"], "upToDate");
  }
  EXPECT_EQ(a.config().last_revision_id, b.config().last_revision_id);

  // A change on B reaches A.
  b.set_theme("light");
  sync_once(b.shared(), b.sender(), quiet_);
  sync_once(a.shared(), a.sender(), quiet_);
  EXPECT_EQ(a.theme(), "light");
}

TEST_F(SyncRun, ARevisionNamesOnlyTheResourcesItsEntitiesUse) {
  Peer a(root_ / "a", endpoint());
  auto skill = [&](const std::string& body) {
    auto g = a.shared().lock();
    auto& skills = g->capabilities->skills;
    const Json input{{"id", "review"}, {"name", "Review"}, {"body", body}};
    if (!skills.update("review", *capabilities::user_skill_input_record().from_value(input))) {
      skills.create(*capabilities::user_skill_input_record().from_value(input));
    }
  };
  skill("First body.");
  sync_once(a.shared(), a.sender(), quiet_);
  // The body changes: the old body's resource is named by no entity of the next revision, which
  // every device must still be able to read.
  skill("Second body.");
  sync_once(a.shared(), a.sender(), quiet_);
  const StoredConfig c = a.config();
  WebDavConfig wc;
  wc.endpoint = endpoint();
  wc.allow_http = true;
  const LocalSnapshot head =
      read_remote_revision(WebDavTransport::create(wc), remote_vault(c), testing_key(a), *c.last_revision_id, quiet_);
  std::set<std::string> used;
  for (const auto& e : head.manifest.entities) used.insert(e.resource_ids.begin(), e.resource_ids.end());
  EXPECT_EQ(std::set<std::string>(head.manifest.resource_ids.begin(), head.manifest.resource_ids.end()), used);
  bool second = false;
  for (const auto& [id, bytes] : head.resources) second |= bytes.find("Second body.") != std::string::npos;
  EXPECT_TRUE(second);
}

TEST_F(SyncRun, EarlyEndsTouchNeitherServerNorSettings) {
  Peer a(root_ / "a", endpoint());
  a.edit([](StoredConfig& c) { c.paused = true; });
  const StoredConfig before = a.config();
  dav_.server().clear_requests();
  sync_once(a.shared(), a.sender(), quiet_);
  EXPECT_TRUE(dav_.server().requests().empty());
  EXPECT_EQ(a.config(), before);
  EXPECT_EQ(a.notifications(), std::vector<std::string>{"configSync.changed"});

  // Disabled and manual settings still run when asked.
  a.edit([](StoredConfig& c) {
    c.paused = false;
    c.enabled = false;
    c.automatic_sync = false;
  });
  sync_once(a.shared(), a.sender(), quiet_);
  EXPECT_FALSE(dav_.server().requests().empty());
}

TEST_F(SyncRun, OpenApprovalsWithoutALocalChangeEndBeforeTheServer) {
  Peer a(root_ / "a", endpoint());
  a.set_theme("dark");
  sync_once(a.shared(), a.sender(), quiet_);
  {
    auto g = a.shared().lock();
    const VaultKey key = *local_vault_key(*g->secrets, *load_config(g->db->conn()));
    PendingBundle waiting;
    waiting.approvals.push_back(PendingApproval{
        "item-1", entity("application", "application", "A", Json{{"theme", "x"}}, true, false, false, {}),
        "securityChange", false});
    store_pending(*g, key, waiting);
  }
  const StoredConfig before = a.config();
  a.notifications();
  dav_.server().clear_requests();
  const Json returned = sync_now_with(a.shared(), a.sender(), quiet_);
  // The vault is read as far as its head (and its header), and the head still names the
  // revision the items came with: nothing is merged again, uploaded or recorded.
  std::vector<std::string> asked;
  for (const auto& r : dav_.server().requests()) asked.push_back(r.method + " " + r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"PROPFIND /dav/vault/vault-1/heads", "GET /dav/vault/vault-1/head",
                                             "GET /dav/header"}));
  EXPECT_EQ(a.config(), before);  // not even lastRunAt
  // The run's last notification shows what it ended on, not a run under way.
  const auto states = a.changed_states();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["status"], "syncing");
  EXPECT_EQ(states[1]["status"], "awaitingActivation");
  EXPECT_EQ(states[1], returned);

  // A local change goes to the server and merges again.
  a.set_theme("light");
  sync_once(a.shared(), a.sender(), quiet_);
  EXPECT_GT(count(dav_, "PUT"), 0u);
  EXPECT_NE(a.config().last_run_at, before.last_run_at);

  // So does a vault that moved on while items wait here.
  {
    auto g = a.shared().lock();
    const VaultKey key = *local_vault_key(*g->secrets, *load_config(g->db->conn()));
    PendingBundle waiting;
    waiting.approvals.push_back(PendingApproval{
        "item-2", entity("application", "application", "A", Json{{"theme", "y"}}, true, false, false, {}),
        "securityChange", false});
    store_pending(*g, key, waiting);
  }
  Peer b(root_ / "b", endpoint());
  b.set_theme("blue");
  sync_once(b.shared(), b.sender(), quiet_);
  const StoredConfig waiting = a.config();
  sync_once(a.shared(), a.sender(), quiet_);
  EXPECT_NE(a.config().last_run_at, waiting.last_run_at);
  EXPECT_EQ(a.config().last_revision_id, b.config().last_revision_id);
}

TEST_F(SyncRun, FailuresAreRecordedWithBackOff) {
  Peer a(root_ / "a", endpoint());
  {
    auto g = a.shared().lock();
    g->secrets->remove(vault_key_ref("vault-1"));
  }
  EXPECT_EQ(error_of([&] { sync_now_with(a.shared(), a.sender(), quiet_); }),
            "CONFIG_SYNC_LOCKED: backup vault is locked");
  StoredConfig c = a.config();
  EXPECT_EQ(c.last_error_code, "LOCKED");
  EXPECT_EQ(c.retry_count, 1u);
  ASSERT_TRUE(c.next_retry_at);
  // The run's start, then the recorded failure.
  EXPECT_EQ(a.notifications(), (std::vector<std::string>{"configSync.changed", "configSync.changed"}));

  // Not configured: the error, one notification, nothing recorded.
  Peer none(root_ / "n", endpoint());
  {
    auto g = none.shared().lock();
    db::kv_delete(g->db->conn(), kSettingsNamespace, kSettingsKey);
  }
  none.notifications();
  EXPECT_EQ(error_of([&] { sync_now_with(none.shared(), none.sender(), quiet_); }),
            "CONFIG_SYNC_INVALID: sync is not configured");
  EXPECT_EQ(none.notifications(), (std::vector<std::string>{"configSync.changed", "configSync.changed"}));
  EXPECT_FALSE(load_config(none.shared().lock()->db->conn()));

  // A user name without its app password.
  Peer user(root_ / "u", endpoint());
  user.edit([](StoredConfig& s) { s.username = "ann"; });
  EXPECT_EQ(error_of([&] { sync_once(user.shared(), user.sender(), quiet_); }),
            "CONFIG_SYNC_LOCKED: WebDAV app password is not available");
}

TEST_F(SyncRun, AJournalThatCannotBeStoredEndsTheRunBeforeAnyChange) {
  Peer a(root_ / "a", endpoint());
  a.set_theme("dark");
  sync_once(a.shared(), a.sender(), quiet_);
  // B's journal cannot be written: a file stands where its folder goes (which reads as no
  // local state at all).
  Peer b(root_ / "b", endpoint());
  const std::filesystem::path folder = root_ / "b" / std::string(kLocalDirName);
  testing::spit(folder, "not a folder");
  const std::string error = error_of([&] { sync_now_with(b.shared(), b.sender(), quiet_); });
  EXPECT_NE(error, "(no error)");
  // Nothing of the incoming revision was applied, and the failure is what the run recorded.
  EXPECT_EQ(b.theme(), "");
  EXPECT_EQ(b.config().last_error, error);
  EXPECT_FALSE(b.config().last_success_at);
  // Once the journal can be written, the next run applies the revision.
  std::filesystem::remove(folder);
  sync_once(b.shared(), b.sender(), quiet_);
  EXPECT_EQ(b.theme(), "dark");
  EXPECT_TRUE(std::filesystem::exists(folder / std::string(kBaseFile)));
  // No temporary file of the journal or the base is left behind.
  for (const auto& f : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(f.path().filename().string().starts_with(".")) << f.path();
  }
}

TEST(SyncRunBackOff, RetryCountAndDelayTable) {
  struct Case {
    uint32_t before;
    uint8_t jitter;
    uint32_t after;
    int64_t seconds;
  };
  const Case cases[] = {{0, 0, 1, 2}, {0, 6, 1, 8}, {0, 7, 1, 2}, {1, 255, 2, 4 + 3}, {6, 1, 7, 129},
                        {7, 0, 8, 256}, {8, 13, 8, 262}, {UINT32_MAX, 0, 8, 256}};
  for (const auto& c : cases) {
    StoredConfig s;
    s.retry_count = c.before;
    record_failure(s, "CONFIG_SYNC_CONFLICT: remote head changed while publishing", 0, c.jitter);
    EXPECT_EQ(s.retry_count, c.after);
    EXPECT_EQ(s.last_error_code, "CONFLICT");
    EXPECT_EQ(s.next_retry_at, rfc3339_utc_from_ns(c.seconds * 1'000'000'000)) << c.before;
  }
}

TEST_F(SyncRun, ThreeLostPublishesFailWithConflict) {
  Peer a(root_ / "a", endpoint());
  // A head that another device keeps replacing: every conditional write of it loses.
  testing::FakeDavOptions o;
  o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.method == "PUT" && r.target.ends_with("/vault/vault-1/head")) return testing::FakeResponse{412, {}, ""};
    return std::nullopt;
  };
  dav_.set_options(o);
  EXPECT_EQ(error_of([&] { sync_now_with(a.shared(), a.sender(), quiet_); }),
            "CONFIG_SYNC_CONFLICT: remote head changed while publishing");
  size_t manifests = 0;
  for (const auto& r : dav_.server().requests()) manifests += r.method == "PUT" && r.target.find("/revisions/") != std::string::npos;
  EXPECT_EQ(manifests, 3u);
  const StoredConfig c = a.config();
  EXPECT_EQ(c.last_error_code, "CONFLICT");
  EXPECT_TRUE(c.last_run_at);
}

TEST_F(SyncRun, AppendOnlyDevicesMeetThroughTheirHeads) {
  Peer a(root_ / "a", endpoint(), RemoteMode::append_only);
  Peer b(root_ / "b", endpoint(), RemoteMode::append_only);
  a.set_theme("dark");
  sync_once(a.shared(), a.sender(), quiet_);
  sync_once(b.shared(), b.sender(), quiet_);
  EXPECT_EQ(b.theme(), "dark");
  EXPECT_FALSE(dav_.object("/dav/vault/vault-1/head"));

  // Once one head descends from the other, idle devices stop uploading joins.
  sync_once(a.shared(), a.sender(), quiet_);
  for (Peer* p : {&a, &b, &a}) {
    dav_.server().clear_requests();
    sync_once(p->shared(), p->sender(), quiet_);
    EXPECT_EQ(count(dav_, "PUT"), 0u);
  }
  EXPECT_EQ(a.config().last_revision_id, b.config().last_revision_id);
}

}  // namespace
}  // namespace kivo::sync
