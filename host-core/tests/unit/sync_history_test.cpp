// The vault history against the in-memory WebDAV server: walks and listings, cleanup and what
// protects a revision from it, the approvals of a restore, and the restore method's refusals,
// staging and lost head.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "db/settings.hpp"
#include "fake_webdav.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "support/error.hpp"
#include "support/rfc3339.hpp"
#include "support/time.hpp"
#include "sync/append_only.hpp"
#include "sync/coordinator.hpp"
#include "sync/handlers.hpp"
#include "sync/history.hpp"
#include "sync/local_state.hpp"
#include "sync/remote.hpp"
#include "sync/run_state.hpp"
#include "sync/settings.hpp"
#include "error_text.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "sync_state_fixture.hpp"

namespace kivo::sync {
namespace {

using testing::error_of;

// In seconds, the unit of the ages given to put(). It is also the age the cleanup cases turn on: a
// revision an hour old may go, one 59 minutes old stays.
constexpr int64_t kHour = 3600;

// A restored revision's entities without its deletion markers: beside the old content it deletes
// what this device holds (its application preferences here) and the old revision lacks.
std::vector<PortableEntity> live_entities(const RevisionManifest& m) {
  std::vector<PortableEntity> out;
  for (const auto& e : m.entities) {
    if (!e.deleted) out.push_back(e);
  }
  return out;
}

// One configured device on its own vault folder of a fake server.
class HistoryDevice {
 public:
  // Builds a device that is already set up: the configuration in its database, the vault key in
  // its secret store and the collections on the server. Calls through handle() work from what is
  // stored there, while the tests pass transport(), config() and key() straight to the lower
  // functions.
  HistoryDevice(const std::filesystem::path& data, const std::string& endpoint, RemoteMode mode = RemoteMode::strict)
      : shared_(std::make_shared<SharedState>(AppState::open(data))), queue_(std::make_shared<outbox::LineQueue>()),
        sender_(queue_) {
    // A fixed pattern of 11, 14, 17 and so on, so devices built here share one key.
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i * 3 + 11);
    auto g = shared_->lock();
    config_ = testing::test_config("vault-1");
    config_.endpoint = endpoint;
    config_.remote_mode = mode;
    save_config(g->db->conn(), config_);
    // This stored secret is what makes the device unlocked; removing it under the same reference
    // locks the device again.
    g->secrets->set(vault_key_ref("vault-1"), base64::encode(std::string(key_.begin(), key_.end())));
    transport_.emplace(transport_with_password(config_, ""));
    ensure_remote_collections(*transport_, remote_vault(config_));
  }

  SharedState& shared() { return *shared_; }
  const outbox::LineSender& sender() const { return sender_; }
  // The copy held in memory. A sync or restore saves its results to the database, not here, so
  // read stored() for the last revision, the last error or the recovery points. A remote mode
  // changed here reaches just the functions that are handed this object.
  StoredConfig& config() { return config_; }
  StoredConfig stored() {
    auto g = shared_->lock();
    return *load_config(g->db->conn());
  }
  const VaultKey& key() const { return key_; }
  const WebDavTransport& transport() const { return *transport_; }
  RemoteVault vault() const { return remote_vault(config_); }

  // A revision `age` seconds old whose one entity uses the given objects.
  RevisionManifest put(const std::string& id, std::vector<std::string> parents, int64_t age = 2 * kHour,
                       std::vector<std::string> objects = {}, std::optional<std::string> created = std::nullopt) {
    LocalSnapshot s;
    s.manifest.revision_id = id;
    s.manifest.parents = std::move(parents);
    // An explicit text wins and is used as it stands, even if it is no time. Otherwise the age in
    // seconds becomes milliseconds and the result nanoseconds. A negative age gives a time in the
    // future: -3600 is an hour from now.
    s.manifest.created_at =
        created ? *created : rfc3339_utc_from_ns((time::now_ms() - age * 1000) * int64_t{1'000'000});
    // Without objects the revision has no entity at all, so its manifest is empty apart from its
    // id, parents and time.
    if (!objects.empty()) {
      PortableEntity e;
      e.domain = "application";
      e.entity_id = "application:" + id;
      e.digest = "d-" + id;
      e.payload = Json::object();
      e.resource_ids = objects;
      s.manifest.entities.push_back(e);
    }
    // Each object the manifest names gets bytes of its own, so the snapshot is complete when it is
    // uploaded.
    for (const auto& o : objects) s.resources[o] = "bytes of " + o;
    s.manifest.resource_ids.assign(objects.begin(), objects.end());
    std::sort(s.manifest.resource_ids.begin(), s.manifest.resource_ids.end());
    upload_snapshot(*transport_, vault(), key_, s, quiet_);
    return s.manifest;
  }
  void set_head(const std::string& id) {
    // The head is replaced on the condition of the etag just read, or created when there is none
    // yet.
    const auto now = read_remote_head(*transport_, vault(), key_);
    RemoteHead h;
    h.revision_id = id;
    // A failed ASSERT here leaves this helper, not the test that called it.
    ASSERT_TRUE(publish_head(*transport_, vault(), key_, h, now ? std::optional(now->etag) : std::nullopt));
  }
  // r00 (oldest) to r<n-1>, each the parent of the next; the newest is the head.
  void linear(size_t n, int64_t oldest_age = 2 * kHour, std::optional<std::string> oldest_created = std::nullopt) {
    // For n = 31 this makes r000 without a parent up to r030 as the head, with ages of 7200
    // seconds for r000 by default, 7199 for r001 and 7170 for r030. The special age or time
    // applies to r000 alone. n must be at least 1, since name(n - 1) becomes the head.
    for (size_t i = 0; i < n; ++i) {
      std::vector<std::string> parents;
      if (i > 0) parents.push_back(name(i - 1));
      // All revisions share one object and the oldest has one of its own, so a cleanup test can
      // tell an object still in use from one that lost its last user.
      std::vector<std::string> objects = {"obj-shared"};
      if (i == 0) objects.push_back("obj-old");
      // A second newer each: revisions made in one millisecond are listed by id.
      put(name(i), parents, i == 0 ? oldest_age : 2 * kHour - static_cast<int64_t>(i), objects,
          i == 0 ? oldest_created : std::nullopt);
    }
    set_head(name(n - 1));
  }
  void edit_theme(const std::string& theme) {
    auto g = shared_->lock();
    // Starts from the stored settings, so the other preferences keep their values and the theme is
    // the one local change.
    Json s = db::get_setting(g->db->conn(), db::kAppSettingsKey).value_or(Json::object());
    s["theme"] = theme;
    db::set_setting(g->db->conn(), db::kAppSettingsKey, s);
  }
  // Three digits keep the order of the names equal to the order of the revisions up to r999, which
  // matters where equal times are listed by id.
  static std::string name(size_t i) { return fmt::format("r{:03}", i); }
  std::vector<std::string> listed_ids() {
    std::vector<std::string> out;
    for (const auto& e : list_history(*transport_, config_, key_)) out.push_back(e["revisionId"].get<std::string>());
    return out;
  }

 private:
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<outbox::LineQueue> queue_;
  // Built from queue_, so it has to be declared after it: members are initialized in the order of
  // declaration.
  outbox::LineSender sender_;
  StoredConfig config_;
  VaultKey key_{};
  // Optional because it is made in the constructor's body, once the configuration has its endpoint
  // and mode.
  std::optional<WebDavTransport> transport_;
  NoSyncProgress quiet_;
};

class SyncHistory : public testing::SyncTempRoot {
 protected:
  // HOME and the agents folder point into the temporary root, so a sync run or restore does not
  // pick up the configuration of the machine the tests run on.
  SyncHistory()
      : home_("HOME", (root_ / "home").c_str()), agents_("KIVO_DESKTOP_AGENTS_DIR", (root_ / "agents").c_str()) {
    std::filesystem::create_directories(root_ / "home");
  }
  std::string endpoint(const testing::FakeWebDav& dav) const { return dav.base_url() + "/dav"; }
  // The path as the server stores it, without the base URL. Tests use it to look at an object,
  // replace it or remove it behind the client's back.
  static std::string revision_url(const std::string& id) { return "/dav/vault/vault-1/revisions/" + id; }
  static std::string object_url(const std::string& id) { return "/dav/vault/vault-1/objects/" + id; }
  testing::ScopedEnv home_;
  testing::ScopedEnv agents_;
  NoSyncProgress quiet_;
};

TEST_F(SyncHistory, WalksListNewestFirstAndEndALineAtAMissingParent) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  // No head: an empty list after one request.
  dav.server().clear_requests();
  EXPECT_EQ(list_history(d.transport(), d.config(), d.key()), Json::array());
  EXPECT_EQ(dav.server().requests().size(), 1u);

  // A merge of two lines that meet again in their root: first parent's line first, the
  // shared root once.
  // Ages a second apart: revisions made in one millisecond are listed by id.
  d.put("c", {}, 2 * kHour + 2);
  d.put("a", {"c"}, 2 * kHour + 1);
  d.put("b", {"c"});
  const RevisionManifest m = d.put("m", {"a", "b"}, 60, {"obj-1"});
  d.set_head("m");
  // By age: m is 60 seconds old, b 7200, a 7201 and c 7202. So b stands before a although a is the
  // first parent, and c appears once although both lines lead to it.
  EXPECT_EQ(d.listed_ids(), (std::vector<std::string>{"m", "b", "a", "c"}));
  const Json listed = list_history(d.transport(), d.config(), d.key());
  // Compares the whole record, so an added or missing key fails too. Both counts are 1 because
  // put() makes one entity for the one object.
  EXPECT_EQ(listed[0], (Json{{"revisionId", "m"},
                             {"createdAt", m.created_at},
                             {"parentRevisionIds", {"a", "b"}},
                             {"entityCount", 1},
                             {"resourceCount", 1},
                             {"current", true}}));
  EXPECT_EQ(listed[1]["current"], false);

  // A parent that cleanup removed ends its line; the other line goes on.
  dav.remove_object(revision_url("a"));
  // c is still listed, because b leads to it as well.
  EXPECT_EQ(d.listed_ids(), (std::vector<std::string>{"m", "b", "c"}));
  // The revision a walk starts from must exist.
  dav.remove_object(revision_url("m"));
  EXPECT_EQ(error_of([&] { list_history(d.transport(), d.config(), d.key()); }),
            "CONFIG_SYNC_REMOTE: referenced revision is missing");
}

// Both modes list by the instant a revision names, not by walk or server order: a merge's
// second line is not listed after the first revision, and one list is the same at every call.
TEST_F(SyncHistory, ListingsAreNewestFirstByInstantWithTiesByIdInBothModes) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  d.put("r", {}, 0, {}, "2026-03-01T10:00:00+00:00");
  d.put("a", {"r"}, 0, {}, "2026-03-01T12:00:00+01:00");  // 11:00 UTC: older than b, whose text sorts first
  d.put("b", {"r"}, 0, {}, "2026-03-01T11:30:00Z");
  d.put("t-2", {"a"}, 0, {}, "2026-03-01T11:45:00.000+00:00");
  d.put("t-1", {"b"}, 0, {}, "2026-03-01T11:45:00Z");  // the same instant: by id
  d.put("x", {"r"}, 0, {}, "not a time");
  // The fraction counts: half a second past noon is the newest instant here.
  d.put("m", {"t-2", "t-1", "x"}, 0, {}, "2026-03-01T12:00:00.5+00:00");
  d.set_head("m");
  // In UTC: m 12:00:00.5, t-1 and t-2 11:45, b 11:30, a 11:00, r 10:00. x has no readable time and
  // goes last, even behind its own parent r.
  const std::vector<std::string> newest_first{"m", "t-1", "t-2", "b", "a", "r", "x"};
  EXPECT_EQ(d.listed_ids(), newest_first);
  EXPECT_EQ(d.listed_ids(), newest_first);

  // The t-2 head lies on m's own line, since t-2 is a parent of m. The same revisions are then
  // reached through device heads, so the expected order is unchanged.
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-x", "t-2");
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-y", "m");
  d.config().remote_mode = RemoteMode::append_only;
  EXPECT_EQ(d.listed_ids(), newest_first);
  const Json listed = list_history(d.transport(), d.config(), d.key());
  std::vector<std::string> current;
  for (const auto& e : listed) {
    if (e["current"] == true) current.push_back(e["revisionId"]);
  }
  EXPECT_EQ(current, std::vector<std::string>{"m"});  // a head another tip leads back to is no tip
}

// A missing parent ends a line quietly, as cleanup leaves it. A parent that is there but cannot be
// read must throw, or damage would look like a history that had been cleaned.
TEST_F(SyncHistory, ADamagedParentFailsTheWalkInsteadOfEndingIt) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  d.put("p", {}, 60, {"obj-1"});
  d.put("q", {"p"});
  d.set_head("q");
  const std::string good = *dav.object(revision_url("p"));
  const std::string other = *dav.object(revision_url("q"));
  testing::Mutator mutator(28108);
  // The seeds include q's bytes, a properly sealed manifest but of another revision, so material
  // from the wrong name is tried under p too.
  for (const auto& bytes : mutator.corpus({good, other}, 200)) {
    // A mutation can give back the original bytes, which of course still read.
    if (bytes == good) continue;
    dav.put_object(revision_url("p"), bytes);
    EXPECT_THROW(list_history(d.transport(), d.config(), d.key()), Error);
  }
}

TEST_F(SyncHistory, ListingALockedDeviceAsksNoServer) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  {
    // The block ends the lock before handle() is called with the same shared state.
    auto g = d.shared().lock();
    g->secrets->remove(vault_key_ref("vault-1"));
  }
  dav.server().clear_requests();
  EXPECT_EQ(error_of([&] { handle("configSync.listHistory", Json::object(), d.shared(), d.sender()); }),
            "CONFIG_SYNC_LOCKED: backup vault is locked");
  // The key is checked before the network is used, so a locked device fails at once even when the
  // server is out of reach.
  EXPECT_TRUE(dav.server().requests().empty());
}

TEST_F(SyncHistory, AHistoryOverTheWalkLimitListsTruncated) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  // The loop runs to the limit inclusive, which makes one revision more than a walk may take.
  for (size_t i = 0; i <= kHistoryWalkLimit; ++i) {
    d.put(HistoryDevice::name(i), i ? std::vector<std::string>{HistoryDevice::name(i - 1)} : std::vector<std::string>{},
          2 * kHour - static_cast<int64_t>(i));
  }
  d.set_head(HistoryDevice::name(kHistoryWalkLimit));
  // From the newest, the walk takes as many manifests as the limit allows and ends at r001. r000
  // is left over, and that sets truncated.
  const HistoryWalk all = history_chain(d.transport(), d.config(), d.key(), HistoryDevice::name(kHistoryWalkLimit));
  EXPECT_TRUE(all.truncated);
  EXPECT_EQ(all.manifests.size(), kHistoryWalkLimit);
  EXPECT_EQ(all.manifests.back().revision_id, HistoryDevice::name(1));
  // One revision lower there are exactly as many as the limit, and the walk reaches the root: a
  // full walk is not a truncated one.
  const HistoryWalk exact = history_chain(d.transport(), d.config(), d.key(), HistoryDevice::name(kHistoryWalkLimit - 1));
  EXPECT_FALSE(exact.truncated);
  EXPECT_EQ(exact.manifests.size(), kHistoryWalkLimit);
  EXPECT_EQ(list_history(d.transport(), d.config(), d.key()).size(), kHistoryWalkLimit);

  // The same history read through device heads: the append-only walk stops too, nothing fails.
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-x", HistoryDevice::name(kHistoryWalkLimit));
  // Changes the copy in memory, which is what list_history gets here; the stored configuration
  // stays strict.
  d.config().remote_mode = RemoteMode::append_only;
  const Json listed = list_history(d.transport(), d.config(), d.key());
  ASSERT_EQ(listed.size(), kHistoryWalkLimit);
  EXPECT_EQ(listed[0]["revisionId"], HistoryDevice::name(kHistoryWalkLimit));
  EXPECT_EQ(listed[0]["current"], true);
}

// Each device has its own head here, so several revisions can be current at once: x1 and y1 are
// tips, while root is an ancestor of both. The ages of 1, 2 and 3 hours give the order.
TEST_F(SyncHistory, AppendOnlyListingMergesTheTipsNewestFirst) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav), RemoteMode::append_only);
  d.put("root", {}, 3 * kHour);
  d.put("x1", {"root"}, 2 * kHour);
  d.put("y1", {"root"}, 1 * kHour);
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-x", "x1");
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-y", "y1");
  const Json listed = list_history(d.transport(), d.config(), d.key());
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& e : listed) got.emplace_back(e["revisionId"], e["current"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"y1", true}, {"x1", true}, {"root", false}}));

  // Append-only vaults are never cleaned.
  dav.server().clear_requests();
  cleanup_history(d.shared(), d.transport(), d.config(), d.key());
  EXPECT_TRUE(dav.server().requests().empty());
}

TEST_F(SyncHistory, CleanupDeletesOnlyOldUnprotectedRevisionsAndTheirOwnObjects) {
  // What on this device still refers to the oldest revision: the stored base, the remote revision
  // of a pending bundle, or a recovery point. missing_recovery keeps the recovery point's name in
  // the configuration but removes its file.
  enum class Guard { none, base, pending, recovery, missing_recovery };
  struct Case {
    const char* what;
    size_t revisions;
    int64_t oldest_age;
    std::optional<std::string> oldest_created;
    Guard guard;
    bool deleted;
  };
  // A negative age, which put() turns into a time one hour ahead.
  const int64_t future = -kHour;
  const std::vector<Case> cases = {
      {"thirty revisions", 30, 2 * kHour, std::nullopt, Guard::none, false},
      {"the 31st, two hours old", 31, 2 * kHour, std::nullopt, Guard::none, true},
      {"the 31st, exactly an hour old", 31, kHour, std::nullopt, Guard::none, true},
      {"the 31st, 59 minutes old", 31, kHour - 60, std::nullopt, Guard::none, false},
      {"the 31st in the future", 31, future, std::nullopt, Guard::none, false},
      {"the 31st with an unreadable time", 31, 0, "yesterday", Guard::none, false},
      {"the 31st is the base", 31, 2 * kHour, std::nullopt, Guard::base, false},
      {"the 31st is what a pending bundle came from", 31, 2 * kHour, std::nullopt, Guard::pending, false},
      {"the 31st is a recovery point's base", 31, 2 * kHour, std::nullopt, Guard::recovery, false},
      {"a recovery point whose file is gone", 31, 2 * kHour, std::nullopt, Guard::missing_recovery, true},
      // What leads to a kept revision stays, or it would hang on no line the head reaches.
      {"the 33rd is the base", 33, 2 * kHour, std::nullopt, Guard::base, false},
      {"the 33rd in the future", 33, future, std::nullopt, Guard::none, false},
  };
  // Gives each case its own data folder, so no base, bundle or recovery point carries over to the
  // next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeWebDav dav;
    HistoryDevice d(root_ / fmt::format("case-{}", n++), endpoint(dav));
    // r000 is the oldest, thus the 31st of 31 or the 33rd of 33 counted from the head. In the
    // cases with 33, r001 and r002 are past the newest 30 as well and stay because they lead to
    // r000.
    d.linear(c.revisions, c.oldest_age, c.oldest_created);
    RevisionManifest oldest;
    oldest.revision_id = HistoryDevice::name(0);
    oldest.resource_ids = {"obj-old", "obj-shared"};
    {
      auto g = d.shared().lock();
      if (c.guard == Guard::base) store_base(*g, d.key(), oldest);
      if (c.guard == Guard::pending) {
        PendingBundle b;
        // The bundle's own revision has another id, so remote_revision_id alone can protect r000.
        b.manifest.revision_id = "elsewhere";
        b.remote_revision_id = oldest.revision_id;
        store_pending(*g, d.key(), b);
      }
      if (c.guard == Guard::recovery || c.guard == Guard::missing_recovery) {
        create_recovery_point(*g, d.config(), d.key(), oldest, LocalSnapshot{});
        save_config(g->db->conn(), d.config());
        // The name alone no longer tells which revision the recovery point needs. Cleanup must
        // neither fail on it nor keep r000 for it.
        if (c.guard == Guard::missing_recovery) std::filesystem::remove(recovery_path(*g, d.config().recovery_points[0]));
      }
    }
    // Called after the block above has released the state lock, as it is given the shared state
    // itself.
    cleanup_history(d.shared(), d.transport(), d.config(), d.key());
    EXPECT_EQ(!dav.object(revision_url(HistoryDevice::name(0))), c.deleted);
    // An object a kept revision still uses stays; one only the deleted revision used goes.
    EXPECT_TRUE(dav.object(object_url("obj-shared")));
    // obj-old shares the fate of r000, the one revision that uses it.
    EXPECT_EQ(!dav.object(object_url("obj-old")), c.deleted);
    EXPECT_TRUE(dav.object(revision_url(HistoryDevice::name(1))));

    // The kept revisions stay listable, and a later cleanup finds nothing more to do.
    const size_t listed = d.listed_ids().size();
    // Deleting r000 leaves 30 of 31; in the other cases the whole chain is still there.
    EXPECT_EQ(listed, c.deleted ? 30u : c.revisions);
    dav.server().clear_requests();
    cleanup_history(d.shared(), d.transport(), d.config(), d.key());
    // A second cleanup may read, but it must not delete: the result of the first is stable.
    for (const auto& r : dav.server().requests()) EXPECT_NE(r.method, "DELETE") << r.target;
  }
}

TEST_F(SyncHistory, CleanupWalksTheServerUnlessKnownLinksShowAHistoryWithinWhatIsKept) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  d.linear(30);
  // Thirty revisions this process wrote: the head is read, nothing else.
  dav.server().clear_requests();
  // Links of revisions written by this process are remembered. From the head they show no more
  // than the 30 revisions that are kept, so there is nothing to delete and no manifest to fetch.
  cleanup_history(d.shared(), d.transport(), d.config(), d.key());
  ASSERT_EQ(dav.server().requests().size(), 1u);
  EXPECT_EQ(dav.server().requests()[0].method, "GET");
  EXPECT_TRUE(dav.server().requests()[0].target.ends_with("/vault/vault-1/head"));

  // Another device puts a 31st on top: its links are unknown here, so the server is walked and
  // the oldest goes.
  RevisionManifest next;
  next.revision_id = "r030";
  next.parents = {HistoryDevice::name(29)};
  next.created_at = rfc3339_utc_from_ns(time::now_ms() * int64_t{1'000'000});
  // Written straight to the server and not through put(), so this process learns no links for
  // r030. The name "manifest/r030" and the vault id are sealed in with the bytes and must match
  // what a reader expects, or the manifest would not open.
  dav.put_object(revision_url("r030"), encrypt_with_key(d.key(), "manifest/r030", "vault-1", manifest_json(next)));
  d.set_head("r030");
  cleanup_history(d.shared(), d.transport(), d.config(), d.key());
  // With r030 on top there are 31 revisions, and r000 is two hours old, so it is due.
  EXPECT_FALSE(dav.object(revision_url(HistoryDevice::name(0))));
  EXPECT_TRUE(dav.object(revision_url(HistoryDevice::name(1))));
}

TEST_F(SyncHistory, CleanupFailuresStopAtTheFirstAndLeaveTheRest) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  // Two revisions lie past the newest 30: r000 and r001.
  d.linear(32);
  // Ancestors go first, so what a failure leaves stays on the head's line. The second revision
  // to delete cannot be removed: the first stays deleted, no object goes.
  testing::FakeDavOptions o;
  o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    if (r.method == "DELETE" && r.target.ends_with("/revisions/r001")) return testing::FakeResponse{500, {}, ""};
    return std::nullopt;
  };
  dav.set_options(o);
  // The first 19 characters are the token with its colon; the rest of the message is left open.
  EXPECT_EQ(error_of([&] { cleanup_history(d.shared(), d.transport(), d.config(), d.key()); }).substr(0, 19),
            "CONFIG_SYNC_SERVER:");
  EXPECT_FALSE(dav.object(revision_url("r000")));
  EXPECT_TRUE(dav.object(revision_url("r001")));
  // r000, its one user, is already gone. Objects are deleted after the revisions, so a failure
  // among the revisions leaves the object behind and not a revision that lacks it.
  EXPECT_TRUE(dav.object(object_url("obj-old")));
  dav.set_options({});
  // Of 32 revisions one was deleted, and the 31 left still form one line from the head.
  EXPECT_EQ(d.listed_ids().size(), 31u);
  // An unsafe recovery file name in the settings fails before anything is deleted.
  testing::FakeWebDav dav2;
  HistoryDevice e(root_ / "b", endpoint(dav2));
  e.linear(31);
  // With 31 revisions r000 would be due, so its survival shows that the names are checked before
  // the first DELETE.
  e.config().recovery_points = {"../recovery-x.bin"};
  EXPECT_EQ(error_of([&] { cleanup_history(e.shared(), e.transport(), e.config(), e.key()); }),
            "CONFIG_SYNC_INVALID: local recovery filename is unsafe");
  EXPECT_TRUE(dav2.object(revision_url("r000")));
}

TEST_F(SyncHistory, AStrictSyncRunCleansUpAndSurvivesAFailedCleanup) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  d.linear(31);
  // The run adds a revision on top: r001 and r000 fall out of the newest 30.
  sync_once(d.shared(), d.sender(), quiet_);
  EXPECT_FALSE(dav.object(revision_url("r000")));
  EXPECT_FALSE(dav.object(revision_url("r001")));
  EXPECT_TRUE(dav.object(revision_url("r002")));
  EXPECT_EQ(d.listed_ids().size(), 30u);

  // Cleanup cannot delete: the run still succeeds and sends its last notification.
  testing::FakeDavOptions o;
  o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    // Refuses each DELETE and nothing else, so the run can upload and publish as usual.
    if (r.method == "DELETE") return testing::FakeResponse{403, {}, ""};
    return std::nullopt;
  };
  dav.set_options(o);
  // Gives the next run something to publish. Its revision pushes r002 out of the newest 30, which
  // makes cleanup try a DELETE and fail.
  d.edit_theme("dark");
  sync_once(d.shared(), d.sender(), quiet_);
  EXPECT_TRUE(dav.object(revision_url("r002")));
  // The failed cleanup is not recorded as an error of the run either.
  EXPECT_EQ(d.stored().last_error, std::nullopt);
}

// An item is made when a selected entity needs approval or a mapping, differs from what this
// device holds, and has no item yet. The reason is "mapping" where a mapping is required and
// "securityChange" otherwise.
TEST_F(SyncHistory, RestoreApprovalsCoverWhatNeedsConsentAndChangesSomething) {
  // The digest decides whether something changes: "same" has d1 on both sides, while "changed"
  // goes from old to new. The payload plays no part, as it is empty throughout.
  auto entity = [](std::string domain, std::string id, std::string digest, bool approval, bool mapping) {
    PortableEntity e;
    e.domain = std::move(domain);
    e.entity_id = std::move(id);
    e.digest = std::move(digest);
    e.requires_approval = approval;
    e.mapping_required = mapping;
    e.payload = Json::object();
    return e;
  };
  // A deletion marker needs either a mapping or an approval here, never both and never neither.
  auto gone = [&](std::string domain, std::string id, bool mapping) {
    PortableEntity e = entity(std::move(domain), std::move(id), "deleted", !mapping, mapping);
    e.deleted = true;
    return e;
  };
  StoredConfig config = testing::test_config();
  config.categories["skills"] = false;
  LocalSnapshot local;
  local.manifest.entities = {entity("mcp", "same", "d1", true, false), entity("mcp", "changed", "old", true, false),
                             entity("mcp", "held", "d2", true, false)};
  LocalSnapshot restored;
  restored.manifest.entities = {
      entity("mcp", "same", "d1", true, false),          // nothing changes: no item
      entity("mcp", "changed", "new", true, false),      // securityChange
      entity("projects", "p", "d", false, true),         // mapping
      entity("skills", "excluded", "d", true, false),    // category not selected
      entity("mcp", "waiting", "d", true, false),        // already has an item
      entity("application", "plain", "d", false, false),  // needs no consent
      entity("mcp", "missing-here", "d", true, false),   // securityChange
      gone("mcp", "held", false),                         // a deletion of what is here: securityChange
      gone("projects", "never-here", true),               // a deletion of what is not here: no item
  };
  PendingBundle bundle;
  // An item already approved for another reason. It must stay the first in the list, and "waiting"
  // must not get a second one.
  bundle.approvals.push_back(PendingApproval{"earlier", entity("mcp", "waiting", "x", true, false), "conflict", true});
  add_restore_approvals(config, local, restored, bundle);
  // The earlier item and four new ones; asserted so that the loop below works on the expected
  // number.
  ASSERT_EQ(bundle.approvals.size(), 5u);
  std::vector<std::pair<std::string, std::string>> got;
  std::set<std::string> ids;
  for (size_t i = 1; i < bundle.approvals.size(); ++i) {
    const auto& a = bundle.approvals[i];
    got.emplace_back(a.entity.entity_id, a.reason);
    EXPECT_FALSE(a.approved);
    // The length of a UUID in text form. The set below shows that each item got its own.
    EXPECT_EQ(a.approval_id.size(), 36u);
    ids.insert(a.approval_id);
  }
  EXPECT_EQ(ids.size(), 4u);
  // The items come in the order of the restored entities, so the deletion of "held" is last.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"changed", "securityChange"},
                                                                   {"p", "mapping"},
                                                                   {"missing-here", "securityChange"},
                                                                   {"held", "securityChange"}}));
}

TEST_F(SyncHistory, RestoreRefusesBadParametersWithoutWaitingForARun) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  SyncRunState run;
  {
    auto g = d.shared().lock();
    // The run state is fetched under the state lock, which is released before the table runs; just
    // the run lock stays held.
    run = sync_run_state(*g);
  }
  std::lock_guard held(*run.lock);  // a sync "runs" for the whole table
  // The acknowledgement must be the JSON value true; the text "true" and the number 1 do not
  // count. It is checked before the revision id, so an empty object is refused for the missing
  // acknowledgement.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged"},
      {Json{{"acknowledgePropagation", "true"}, {"revisionId", "r1"}},
       "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged"},
      {Json{{"acknowledgePropagation", 1}, {"revisionId", "r1"}},
       "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged"},
      {Json{{"acknowledgePropagation", false}, {"revisionId", "r1"}},
       "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged"},
      {Json{{"acknowledgePropagation", true}}, "CONFIG_SYNC_INVALID: revisionId is required"},
      {Json{{"acknowledgePropagation", true}, {"revisionId", 7}}, "CONFIG_SYNC_INVALID: revisionId is required"},
      {Json{{"acknowledgePropagation", true}, {"revisionId", "a/b"}}, "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {Json{{"acknowledgePropagation", true}, {"revisionId", ".."}}, "CONFIG_SYNC_INVALID: unsafe remote revision id"},
  };
  for (const auto& [params, text] : cases) {
    // Runs on another thread because this one holds the run lock. A call that waited for the lock
    // would never finish, and the time limit below turns that into a failure.
    auto call = std::async(std::launch::async, [&] {
      return error_of([&] { handle("configSync.restore", params, d.shared(), d.sender()); });
    });
    ASSERT_EQ(call.wait_for(std::chrono::seconds(10)), std::future_status::ready) << params.dump();
    EXPECT_EQ(call.get(), text) << params.dump();
  }
}

TEST_F(SyncHistory, RestoreStagesApprovalsOrLosesTheHeadRace) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  const Json go{{"acknowledgePropagation", true}, {"revisionId", "old"}};
  // The vault has no head yet, and that is refused whatever revision is named.
  EXPECT_EQ(error_of([&] { handle("configSync.restore", go, d.shared(), d.sender()); }),
            "CONFIG_SYNC_REMOTE: cannot restore from an empty vault");

  // The old revision carries an MCP server, which needs the user's consent here.
  LocalSnapshot old;
  old.manifest.revision_id = "old";
  old.manifest.created_at = "2026-01-01T00:00:00+00:00";
  PortableEntity mcp;
  mcp.domain = "mcp";
  mcp.entity_id = "mcp:global:tool";
  mcp.digest = "dd";
  mcp.requires_approval = true;
  mcp.payload = Json{{"name", "tool"}};
  old.manifest.entities.push_back(mcp);
  NoSyncProgress quiet;
  upload_snapshot(d.transport(), d.vault(), d.key(), old, quiet);
  d.put("now", {"old"});
  d.set_head("now");

  // The restore makes a new revision and records it here. Its MCP entity is not on this device and
  // needs approval, so the bundle is staged with an open item instead of being applied.
  const Json state = handle("configSync.restore", go, d.shared(), d.sender());
  const StoredConfig after = d.stored();
  ASSERT_TRUE(after.last_revision_id);
  EXPECT_EQ(state["lastRevisionId"], *after.last_revision_id);
  EXPECT_EQ(after.recovery_points.size(), 1u);
  EXPECT_FALSE(after.last_error);
  {
    // The block also ends the lock before the second restore below is called.
    auto g = d.shared().lock();
    const auto pending = load_pending(*g, d.key());
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->journal_state, "staged");
    EXPECT_EQ(pending->manifest.revision_id, *after.last_revision_id);
    ASSERT_FALSE(pending->approvals.empty());
    EXPECT_EQ(pending->approvals.front().entity.entity_id, "mcp:global:tool");
  }
  // Published on top of the head, with the old revision's content.
  const auto head = read_remote_head(d.transport(), d.vault(), d.key());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->head.revision_id, *after.last_revision_id);
  const RevisionManifest restored = read_remote_manifest(d.transport(), d.vault(), d.key(), head->head.revision_id);
  // The head is not moved back to "old": the new revision has the former head as its parent, so
  // devices that follow the head see the restore as an ordinary next revision.
  EXPECT_EQ(restored.parents, std::vector<std::string>{"now"});
  // The deletion markers are left out because this device's own preferences, which "old" lacks,
  // are deleted by the restore.
  EXPECT_EQ(live_entities(restored), old.manifest.entities);
  EXPECT_EQ(d.listed_ids().front(), head->head.revision_id);

  // Another device replaces the head between the read and the publish.
  testing::FakeDavOptions o;
  o.intercept = [](const testing::FakeRequest& r) -> std::optional<testing::FakeResponse> {
    // Status 412 is what a conditional PUT gets when its etag no longer matches. Only the write of
    // the head is refused; the uploads before it go through.
    if (r.method == "PUT" && r.target.ends_with("/vault/vault-1/head")) return testing::FakeResponse{412, {}, ""};
    return std::nullopt;
  };
  dav.set_options(o);
  EXPECT_EQ(error_of([&] { handle("configSync.restore", go, d.shared(), d.sender()); }),
            "CONFIG_SYNC_CONFLICT: remote head changed while restoring");
}

TEST_F(SyncHistory, RestoringTheHeadReplacesAnEarlierBundle) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav));
  // Neither revision has entities, so the restore brings nothing that would need approval.
  d.put("base", {}, 2 * kHour + 1);
  d.put("head", {"base"});
  d.set_head("head");
  {
    // Approvals of an earlier sync wait.
    auto g = d.shared().lock();
    // Refers to "head" both as its own revision and as the one it came from, the same revision the
    // restore is about to name.
    PendingBundle earlier;
    earlier.manifest.revision_id = "head";
    earlier.remote_revision_id = "head";
    PortableEntity e;
    e.domain = "mcp";
    e.entity_id = "mcp:global:earlier";
    e.payload = Json::object();
    earlier.approvals.push_back(PendingApproval{"earlier", e, "securityChange", false});
    store_pending(*g, d.key(), earlier);
  }
  const Json state =
      handle("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", "head"}}, d.shared(), d.sender());
  const std::string id = state["lastRevisionId"];
  const RevisionManifest restored = read_remote_manifest(d.transport(), d.vault(), d.key(), id);
  // Even restoring the current head makes a new revision on top of it.
  EXPECT_EQ(restored.parents, std::vector<std::string>{"head"});
  EXPECT_EQ(live_entities(restored), read_remote_manifest(d.transport(), d.vault(), d.key(), "head").entities);
  EXPECT_EQ(d.listed_ids(), (std::vector<std::string>{id, "head", "base"}));
  // The restore's own bundle needed nothing: applied, and the earlier items are gone with it.
  auto g = d.shared().lock();
  EXPECT_FALSE(load_pending(*g, d.key()));
}

TEST_F(SyncHistory, AppendOnlyRestoreSitsOnEveryTip) {
  testing::FakeWebDav dav;
  HistoryDevice d(root_ / "a", endpoint(dav), RemoteMode::append_only);
  // root is on both lines, so restoring it has to override x1 as well as y1.
  d.put("root", {}, 3 * kHour);
  d.put("x1", {"root"});
  d.put("y1", {"root"});
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-x", "x1");
  publish_append_only_head(d.transport(), d.vault(), d.key(), "device-y", "y1");
  handle("configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", "root"}}, d.shared(), d.sender());
  NoSyncProgress quiet;
  const auto remote = read_append_only_remote(d.transport(), d.vault(), d.key(), quiet);
  ASSERT_TRUE(remote);
  // With both former tips as parents, the new revision is the one tip left, although the heads of
  // device-x and device-y were not rewritten by this test.
  ASSERT_EQ(remote->tips.size(), 1u);
  EXPECT_EQ(remote->manifests.front().parents, (std::vector<std::string>{"x1", "y1"}));
  // Nothing waited for approval: applied at once, no pending bundle left.
  auto g = d.shared().lock();
  EXPECT_FALSE(load_pending(*g, d.key()));
  // The device records the revision it published as its last one, the same that the remote now
  // shows as its tip.
  EXPECT_EQ(load_config(g->db->conn())->last_revision_id, remote->tips.front());
}

}  // namespace
}  // namespace kivo::sync
