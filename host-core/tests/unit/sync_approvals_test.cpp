// The approval and project mapping methods: deciding items of a pending bundle (the other side
// of a conflict, stale digests, declined digests), the folder rules of a mapping, and the
// methods on a real host state with its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "db/settings.hpp"
#include "state.hpp"
#include "support/base64.hpp"
#include "sync/approval_methods.hpp"
#include "sync/handlers.hpp"
#include "sync/local_state.hpp"
#include "sync/portable.hpp"
#include "sync/vault.hpp"
#include "error_text.hpp"
#include "mutations.hpp"
#include "scoped_env.hpp"
#include "sync_state_fixture.hpp"
#include "test_files.hpp"

namespace kivo::sync {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::kNoError;

// A side of a conflict, as the merge makes it, when the id ends in a side: its label says so too.
PendingApproval item(const std::string& id, const std::string& domain, const std::string& entity_id,
                     const std::string& v = "1") {
  std::string label = entity_id;
  for (const std::string side : {"local", "remote"}) {
    // "skill:x:local" becomes "skill:x (local)"; the extra 1 in the length drops the colon before
    // the side.
    if (entity_id.ends_with(":" + side)) label = entity_id.substr(0, entity_id.size() - side.size() - 1) + " (" + side + ")";
  }
  // `v` goes into the entity's value, so the same entity with another `v` has another digest. The
  // tests use this to make stale digests.
  return PendingApproval{id, entity(domain, entity_id, label, Json{{"v", v}}, true, false, false, {}), "conflict",
                         false};
}

// Keeps the order of the bundle, so comparisons also check that the remaining items were not
// rearranged.
std::vector<std::string> ids(const PendingBundle& b) {
  std::vector<std::string> out;
  for (const auto& a : b.approvals) out.push_back(a.approval_id);
  return out;
}

TEST(SyncApprovalItems, ApprovingOneSideDeclinesTheOtherSideOfTheSameDomain) {
  PendingBundle b;
  // Only "l" shares both domain and base id with "r". Each of the others differs in one respect,
  // the domain, the missing side or the base, and must survive.
  b.approvals = {item("l", "skills", "skill:x:local"), item("r", "skills", "skill:x:remote"),
                 item("other-domain", "mcp", "skill:x:local"), item("plain", "skills", "skill:x"),
                 item("other-base", "skills", "skill:y:local")};
  StoredConfig c;
  approve_item(b, c, "r", b.approvals[1].entity.digest);
  EXPECT_EQ(ids(b), (std::vector<std::string>{"r", "other-domain", "plain", "other-base"}));
  // "l" has left the list, so "r" now stands at index 0.
  EXPECT_TRUE(b.approvals[0].approved);
  EXPECT_FALSE(b.approvals[1].approved);
  EXPECT_EQ(b.journal_state, "applying");
  // A declined item is remembered under its domain and entity id together with its digest. The
  // expected digest is built with an empty approval id, because that id is not part of what is
  // hashed.
  EXPECT_EQ(c.dismissed, (std::map<std::string, std::string>{{"skills:skill:x:local", item("", "skills", "skill:x:local").entity.digest}}));

  // An item approved already may be approved again; a plain id declines nothing.
  PendingBundle plain;
  // "provider:1" has no side of its own, so the item ending in ":local" is not its opposite and
  // stays.
  plain.approvals = {item("a", "providers", "provider:1"), item("b", "providers", "provider:1:local")};
  StoredConfig none;
  approve_item(plain, none, "a", plain.approvals[0].entity.digest);
  approve_item(plain, none, "a", plain.approvals[0].entity.digest);
  EXPECT_EQ(ids(plain), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(none.dismissed.empty());

  // Sub-agents named "local" and "remote" are no sides: their labels are their own.
  PendingBundle named;
  for (const std::string name : {"local", "remote"}) {
    PendingApproval a = item(name, "subagents", "subagent:" + name);
    // item() would have labelled these "subagent (local)" and "subagent (remote)", since the ids
    // do end that way. With plain labels the ids alone must not make them two sides of one
    // conflict.
    a.entity.label = name;
    named.approvals.push_back(a);
  }
  approve_item(named, none, "local", named.approvals[0].entity.digest);
  EXPECT_EQ(ids(named), (std::vector<std::string>{"local", "remote"}));
  EXPECT_TRUE(none.dismissed.empty());
}

TEST(SyncApprovalItems, RefusalsChangeNothing) {
  PendingBundle b;
  b.approvals = {item("a", "skills", "skill:x:local"), item("b", "skills", "skill:x:remote")};
  // A full copy, so that the checks cover every field of the bundle and not just the list of
  // items.
  const PendingBundle before = b;
  StoredConfig c;
  const std::string stale = item("", "skills", "skill:x:local", "old").entity.digest;
  struct Case {
    const char* id;
    std::string digest;
    const char* error;
  };
  // The first case has the right id with an old digest, the other two a good digest with an id
  // that doesn't match; "A" shows that case counts.
  const Case cases[] = {{"a", stale, "CONFIG_SYNC_CONFLICT: approval digest is stale"},
                        {"zz", b.approvals[0].entity.digest, "CONFIG_SYNC_INVALID: approval is not pending"},
                        {"A", b.approvals[0].entity.digest, "CONFIG_SYNC_INVALID: approval is not pending"}};
  // Both calls work on the same bundle in turn, which is sound because a refusal must leave it as
  // it was.
  for (const auto& k : cases) {
    EXPECT_EQ(error_of([&] { approve_item(b, c, k.id, k.digest); }), k.error) << k.id;
    EXPECT_EQ(error_of([&] { reject_item(b, c, k.id, k.digest); }), k.error) << k.id;
    EXPECT_EQ(b, before);
    EXPECT_TRUE(c.dismissed.empty());
  }
  // Rejecting one side leaves the other for the user to decide.
  reject_item(b, c, "a", b.approvals[0].entity.digest);
  EXPECT_EQ(ids(b), std::vector<std::string>{"b"});
  // Read from the copy, as the item is no longer in the bundle.
  EXPECT_EQ(c.dismissed.at("skills:skill:x:local"), before.approvals[0].entity.digest);
  // Rejecting leaves the journal state alone, whereas approving sets it to "applying".
  EXPECT_EQ(b.journal_state, before.journal_state);
}

class SyncMappingPaths : public testing::SyncTempRoot {};

TEST_F(SyncMappingPaths, RequestedPathsAndTheirCount) {
  // Entries of `paths` come first, trimmed, with non-strings and blanks skipped, and `path` is
  // added last. The repeated "/a" stays, because repeats are dropped only after the folders are
  // resolved.
  EXPECT_EQ(requested_mapping_paths(Json{{"paths", {" /a ", 5, "", "  ", nullptr, "/b"}}, {"path", "/a"}}),
            (std::vector<std::string>{"/a", "/b", "/a"}));
  EXPECT_EQ(requested_mapping_paths(Json{{"path", " /c\t"}, {"paths", "not a list"}}), std::vector<std::string>{"/c"});
  Json many = Json::array();
  for (int i = 0; i < 32; ++i) many.push_back("/p");
  EXPECT_EQ(requested_mapping_paths(Json{{"paths", many}}).size(), 32u);
  many.push_back("/p");
  // In order: 33 paths, entries that all fall away, no fields, an array in place of an object, and
  // a number as the path. Each one leaves a count outside 1 to 32.
  for (const Json& params : {Json{{"paths", many}}, Json{{"paths", {" ", 1, false}}, {"path", ""}}, Json::object(),
                             Json::array({"/a"}), Json{{"path", 3}}}) {
    EXPECT_EQ(error_of([&] { requested_mapping_paths(params); }),
              "CONFIG_SYNC_INVALID: one to thirty-two mapping paths are required")
        << params.dump();
  }
}

TEST_F(SyncMappingPaths, FoldersResolveLinksAreRefused) {
  // The expected results compare with this path as written, so root_ must not itself lie behind a
  // symbolic link.
  const fs::path real = root_ / "real";
  fs::create_directories(real / "inner");
  fs::create_directory_symlink(real, root_ / "link");
  testing::spit(root_ / "file.txt", "x");
  const std::string r = real.string();
  struct Case {
    std::string path;
    std::string result;  // or the error
  };
  // The link is also tried with a trailing slash, since the system then looks through the link to
  // its folder; the check has to see the link all the same.
  const Case cases[] = {
      {r, r},
      {r + "/", r},
      {(root_ / "link" / "inner").string(), r + "/inner"},  // a link in a parent is resolved
      {(real / "inner" / "..").string(), r},
      {(root_ / "link").string(), "CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings"},
      {(root_ / "link").string() + "/", "CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings"},
      {(root_ / "file.txt").string(), "CONFIG_SYNC_MAPPING_REQUIRED: mapped path is not a folder"},
      {(root_ / "missing").string(), "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string err = error_of([&] { got = resolve_mapping_path(c.path); });
    // One column serves both outcomes: the resolved path when nothing was thrown, the error text
    // otherwise.
    EXPECT_EQ(err == kNoError ? got : err, c.result) << c.path;
  }
  // A relative path is stored as the absolute folder it names.
  const fs::path cwd = fs::current_path();
  // error_of catches the error of a failed call, so the line that restores the working folder
  // still runs.
  fs::current_path(root_);
  EXPECT_EQ(error_of([&] { EXPECT_EQ(resolve_mapping_path("real/inner/.."), r); }), kNoError);
  fs::current_path(cwd);
}

TEST(SyncMappings, GroupAndSingleMappingsReplaceEachOther) {
  StoredConfig c;
  // An id is held in one of the two maps at a time. Two folders go to the group map; the single
  // folder set next moves "project:1" to the plain map and clears the group entry.
  set_project_mapping(c, "project:1", {"/a", "/b"});
  EXPECT_EQ(c.project_group_mappings.at("project:1"), (std::vector<std::string>{"/a", "/b"}));
  set_project_mapping(c, "project:1", {"/c"});
  EXPECT_FALSE(c.project_group_mappings.count("project:1"));
  EXPECT_EQ(c.project_mappings.at("project:1"), "/c");
  // An id that starts with "project-group:" stays in the group map even with one folder.
  set_project_mapping(c, "project-group:2", {"/d"});
  EXPECT_EQ(c.project_group_mappings.at("project-group:2"), std::vector<std::string>{"/d"});
  EXPECT_FALSE(c.project_mappings.count("project-group:2"));
}

// The methods on a real host state: settings, key and a staged bundle on disk.
class SyncMethodsOnState : public testing::SyncTempRoot {
 protected:
  // The environment members are set before the body opens the state, so the state starts with HOME
  // and the agents folder already pointing below the temporary root.
  SyncMethodsOnState()
      : home_("HOME", (root_ / "home").c_str()), agents_("KIVO_DESKTOP_AGENTS_DIR", (root_ / "agents").c_str()) {
    fs::create_directories(root_ / "home");
    shared_ = std::make_shared<SharedState>(AppState::open(root_ / "data"));
    auto g = shared_->lock();
    save_config(g->db->conn(), testing::test_config("vault-1"));
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<unsigned char>(i + 9);
    // The key is stored where the methods look it up, and the same bytes stay in key_, so the
    // tests can seal and open bundles without going through a method.
    g->secrets->set(vault_key_ref("vault-1"), base64::encode(std::string(key_.begin(), key_.end())));
    // Starting from "dark" makes an applied "light" visible.
    db::set_setting(g->db->conn(), db::kAppSettingsKey, Json{{"theme", "dark"}});
  }
  // Goes through the dispatcher by method name, so the tests cover parameter reading, storage and
  // notification together.
  Json call(std::string_view method, const Json& params) { return handle(method, params, *shared_, sender_); }
  std::string call_error(std::string_view method, const Json& params) {
    return error_of([&] { call(method, params); });
  }
  // Entities are copied into the manifest before the items are moved into the approvals; the other
  // way round the manifest would be empty. The helpers from here to theme() take the state lock
  // themselves, so a test ends its own guard's scope before calling them.
  void stage(std::vector<PendingApproval> items) {
    PendingBundle b;
    b.manifest.revision_id = "rev-remote";
    for (const auto& a : items) b.manifest.entities.push_back(a.entity);
    b.approvals = std::move(items);
    b.remote_revision_id = "rev-remote";
    auto g = shared_->lock();
    store_pending(*g, key_, b);
  }
  // Opens the bundle from disk with key_, and gives nullopt when none is stored.
  std::optional<PendingBundle> pending() {
    auto g = shared_->lock();
    return load_pending(*g, key_);
  }
  // Needs a configured state: after a disconnect load_config gives nothing and there would be no
  // value to dereference.
  StoredConfig config() {
    auto g = shared_->lock();
    return *load_config(g->db->conn());
  }
  std::string theme() {
    auto g = shared_->lock();
    return db::get_setting(g->db->conn(), db::kAppSettingsKey)->value("theme", "");
  }
  // Counts and clears in one step, so each check sees just the lines sent since the previous one.
  size_t changed_lines() {
    std::lock_guard lk(queue_->mu);
    const size_t n = queue_->lines.size();
    queue_->lines.clear();
    return n;
  }
  static PendingApproval app_item(const std::string& id, const std::string& theme) {
    return PendingApproval{id,
                           entity("application", "application", "Application preferences", Json{{"theme", theme}},
                                  true, false, false, {}),
                           "securityChange", false};
  }

  // Declared before shared_, so these members are built first and destroyed last, and the
  // overrides outlast the open state.
  testing::ScopedEnv home_;
  testing::ScopedEnv agents_;
  std::shared_ptr<SharedState> shared_;
  std::shared_ptr<outbox::LineQueue> queue_ = std::make_shared<outbox::LineQueue>();
  // Built from queue_, which therefore has to be declared above it.
  outbox::LineSender sender_{queue_};
  VaultKey key_{};
};

TEST_F(SyncMethodsOnState, ApproveAppliesAtOnceRejectDeclines) {
  const PendingApproval light = app_item("a1", "light");
  const PendingApproval skill = item("s1", "skills", "skill:x:remote");
  // Two items, so that the bundle outlives the first approval and its remaining content can be
  // checked.
  stage({light, skill});
  Json state = call("configSync.approve", Json{{"approvalId", "a1"}, {"digest", light.entity.digest}});
  EXPECT_EQ(theme(), "light");
  EXPECT_EQ(changed_lines(), 1u);
  ASSERT_EQ(state["pendingApprovals"].size(), 1u) << state.dump();
  EXPECT_EQ(state["pendingApprovals"][0]["id"], "s1");
  // approve_item sets "applying", so once the change has been applied and one item is left, the
  // state must be back to "staged".
  EXPECT_EQ(pending()->journal_state, "staged");
  // "not pending" means the bundle is there without this item; once the bundle is gone the answer
  // changes to "no longer pending", as further down.
  EXPECT_EQ(call_error("configSync.approve", Json{{"approvalId", "a1"}, {"digest", light.entity.digest}}),
            "CONFIG_SYNC_INVALID: approval is not pending");

  // A stale digest changes nothing and sends nothing.
  const auto before = pending();
  // The digest of the other item serves as a digest that doesn't fit "s1".
  EXPECT_EQ(call_error("configSync.reject", Json{{"approvalId", "s1"}, {"digest", light.entity.digest}}),
            "CONFIG_SYNC_CONFLICT: approval digest is stale");
  EXPECT_EQ(pending(), before);
  EXPECT_EQ(changed_lines(), 0u);

  // Rejecting the last item removes the bundle and declines that digest.
  state = call("configSync.reject", Json{{"approvalId", "s1"}, {"digest", skill.entity.digest}});
  EXPECT_EQ(changed_lines(), 1u);
  EXPECT_EQ(state["pendingApprovals"], Json::array());
  EXPECT_FALSE(pending());
  EXPECT_FALSE(fs::exists(root_ / "data" / "config-sync" / "pending.bin"));
  // The digest is kept, not just the id, so the record names exactly which content was declined.
  EXPECT_EQ(config().dismissed.at("skills:skill:x:remote"), skill.entity.digest);
  EXPECT_EQ(call_error("configSync.reject", Json{{"approvalId", "s1"}, {"digest", skill.entity.digest}}),
            "CONFIG_SYNC_INVALID: approval is no longer pending");

  // Approving the only item leaves no bundle.
  const PendingApproval dark = app_item("a2", "dark");
  stage({dark});
  call("configSync.approve", Json{{"approvalId", "a2"}, {"digest", dark.entity.digest}});
  EXPECT_EQ(theme(), "dark");
  EXPECT_FALSE(pending());
  EXPECT_EQ(call_error("configSync.approve", Json{{"approvalId", "a2"}, {"digest", dark.entity.digest}}),
            "CONFIG_SYNC_INVALID: approval is no longer pending");
}

TEST_F(SyncMethodsOnState, ParameterAndStateRefusals) {
  // With a bundle in place, the refusals below can't come from there being nothing to approve.
  stage({app_item("a1", "light")});
  struct Case {
    Json params;
    const char* error;
  };
  // approvalId is checked before the digest, so empty parameters report the id. An array has no
  // named fields and counts as empty.
  const Case cases[] = {{Json::object(), "CONFIG_SYNC_INVALID: approvalId is required"},
                        {Json{{"approvalId", 1}, {"digest", "d"}}, "CONFIG_SYNC_INVALID: approvalId is required"},
                        {Json{{"approvalId", "a1"}}, "CONFIG_SYNC_INVALID: approval digest is required"},
                        {Json{{"approvalId", "a1"}, {"digest", nullptr}}, "CONFIG_SYNC_INVALID: approval digest is required"},
                        {Json::array({"a1", "d"}), "CONFIG_SYNC_INVALID: approvalId is required"}};
  for (const auto& c : cases) {
    EXPECT_EQ(call_error("configSync.approve", c.params), c.error) << c.params.dump();
    EXPECT_EQ(call_error("configSync.reject", c.params), c.error) << c.params.dump();
  }
  // The digest is wrong on purpose: the errors below show that the key and the configuration are
  // checked before it is compared.
  const Json good{{"approvalId", "a1"}, {"digest", "d"}};
  {
    auto g = shared_->lock();
    g->secrets->remove(vault_key_ref("vault-1"));
  }
  EXPECT_EQ(call_error("configSync.approve", good), "CONFIG_SYNC_LOCKED: backup vault is locked");
  EXPECT_EQ(call_error("configSync.reject", good), "CONFIG_SYNC_LOCKED: backup vault is locked");
  call("configSync.disconnect", Json::object());
  // The key is gone by now too, yet the answer is "not configured", so the configuration is looked
  // at before the key.
  for (const char* m : {"configSync.approve", "configSync.reject"}) {
    EXPECT_EQ(call_error(m, good), "CONFIG_SYNC_INVALID: sync is not configured");
  }
  EXPECT_EQ(call_error("configSync.mapProject", Json{{"logicalId", "p"}, {"path", root_.string()}}),
            "CONFIG_SYNC_INVALID: sync is not configured");
}

TEST_F(SyncMethodsOnState, MapProjectStoresResolvedFolders) {
  const fs::path one = root_ / "one";
  const fs::path two = root_ / "two";
  fs::create_directories(one);
  fs::create_directories(two);
  // The logical id is trimmed. "one/" resolves to the same folder as "one" and is dropped as a
  // repeat, which leaves two folders in the order given.
  Json state = call("configSync.mapProject",
                    Json{{"logicalId", " project:abc "}, {"paths", {one.string(), two.string()}}, {"path", one.string() + "/"}});
  EXPECT_EQ(state["mappings"], Json::array({Json{{"logicalId", "project:abc"}, {"paths", {one.string(), two.string()}}}}));
  // A single folder replaces the pair, and the answer then carries `path` as a string in place of
  // the `paths` list.
  state = call("configSync.mapProject", Json{{"logicalId", "project:abc"}, {"path", two.string()}});
  EXPECT_EQ(state["mappings"], Json::array({Json{{"logicalId", "project:abc"}, {"path", two.string()}}}));
  EXPECT_FALSE(config().project_group_mappings.count("project:abc"));
  // Storing a mapping sends no line, unlike approving or rejecting an item.
  EXPECT_EQ(changed_lines(), 0u);

  // Nothing is saved unless every path passes.
  const StoredConfig before = config();
  // The last case pairs a good folder with a missing one: the good one must not be saved on its
  // own.
  const std::pair<Json, const char*> refusals[] = {
      {Json{{"path", one.string()}}, "CONFIG_SYNC_INVALID: mapping logicalId is required"},
      {Json{{"logicalId", "   "}, {"path", one.string()}}, "CONFIG_SYNC_INVALID: mapping logicalId is required"},
      {Json{{"logicalId", std::string(257, 'x')}, {"path", one.string()}}, "CONFIG_SYNC_INVALID: mapping logicalId is required"},
      {Json{{"logicalId", "a/b"}, {"path", one.string()}}, "CONFIG_SYNC_INVALID: mapping logicalId is unsafe"},
      {Json{{"logicalId", "a\\b"}, {"path", one.string()}}, "CONFIG_SYNC_INVALID: mapping logicalId is unsafe"},
      {Json{{"logicalId", "p"}}, "CONFIG_SYNC_INVALID: one to thirty-two mapping paths are required"},
      {Json{{"logicalId", "p"}, {"paths", {one.string(), (root_ / "gone").string()}}},
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
  };
  for (const auto& [params, error] : refusals) {
    EXPECT_EQ(call_error("configSync.mapProject", params), error) << params.dump();
  }
  // 256 characters is the longest id accepted, one less than the refused case above. The count of
  // 2 is this entry plus "project:abc".
  EXPECT_EQ(call("configSync.mapProject", Json{{"logicalId", std::string(256, 'x')}, {"path", one.string()}})["mappings"].size(), 2u);
  StoredConfig after = config();
  // With the one accepted entry taken out, the settings must equal the earlier copy, which proves
  // that none of the refused calls saved anything.
  after.project_mappings.erase(std::string(256, 'x'));
  EXPECT_EQ(after, before);
}

TEST_F(SyncMethodsOnState, DisconnectRemovesTheKeyAndWhatIsSealedUnderIt) {
  stage({app_item("a1", "light")});
  std::string recovery;
  {
    auto g = shared_->lock();
    StoredConfig c = *load_config(g->db->conn());
    store_base(*g, key_, RevisionManifest{});
    // Adds the name of the new file to c.recovery_points, so the settings have to be saved after
    // this call for the stored list to know it.
    create_recovery_point(*g, c, key_, std::nullopt, LocalSnapshot{});
    save_config(g->db->conn(), c);
    recovery = c.recovery_points.at(0);
    g->secrets->set(std::string(kWebdavPasswordRef), "app");
  }
  const fs::path dir = root_ / "data" / "config-sync";
  // Named like a recovery point but absent from the list in the settings, so a removal that went
  // by name pattern would be caught.
  testing::spit(dir / "recovery-other.bin", "not ours");
  ASSERT_TRUE(fs::exists(dir / recovery));
  const Json state = call("configSync.disconnect", Json::object());
  EXPECT_EQ(state["configured"], false);
  for (const char* name : {"base.bin", "pending.bin"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  // Recovery points sealed under the discarded key go with it; other files stay.
  EXPECT_FALSE(fs::exists(dir / recovery));
  EXPECT_TRUE(fs::exists(dir / "recovery-other.bin"));
  auto g = shared_->lock();
  EXPECT_FALSE(g->secrets->get(vault_key_ref("vault-1")));
  EXPECT_FALSE(g->secrets->get(std::string(kWebdavPasswordRef)));
  EXPECT_FALSE(load_config(g->db->conn()));
}

TEST_F(SyncMethodsOnState, UnlockPutsTheKeyBackWithThePasswordExactlyAsSent) {
  const CreatedVault vault = create_vault("correct horse battery", "vault-1");
  {
    auto g = shared_->lock();
    StoredConfig c = *load_config(g->db->conn());
    // The header is what unlocking works from: it goes into the settings while the key is removed
    // from the secrets, which leaves the vault locked.
    c.vault_header = vault.header;
    save_config(g->db->conn(), c);
    g->secrets->remove(vault_key_ref("vault-1"));
  }
  EXPECT_EQ(call("configSync.getState", Json::object())["locked"], true);
  // The second entry differs from the right password by one leading space, so a password that was
  // trimmed first would be accepted here.
  for (const char* wrong : {"wrong horse battery", " correct horse battery"}) {
    EXPECT_EQ(call_error("configSync.unlock", Json{{"backupPassword", wrong}}), "CONFIG_SYNC_CRYPTO: authentication failed")
        << wrong;
  }
  // No vault has an empty password: the key derivation refuses it before it runs.
  EXPECT_EQ(call_error("configSync.unlock", Json{{"backupPassword", ""}}), "CONFIG_SYNC_INVALID: backup password is required");
  const StoredConfig before = config();
  const Json state = call("configSync.unlock", Json{{"backupPassword", "correct horse battery"}});
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(config(), before);  // the settings stay as they were
  auto g = shared_->lock();
  // Compares with the key create_vault returned, so the password and the stored header must have
  // given back that very key.
  EXPECT_EQ(local_vault_key(*g->secrets, before), vault.key);
}

TEST_F(SyncMethodsOnState, MutatedParametersAreAnsweredOrRefused) {
  const PendingApproval light = app_item("a1", "light");
  const fs::path folder = root_ / "one";
  fs::create_directories(folder);
  // The seeds are well-formed parameters for the methods below, so small mutations can get past
  // the first checks.
  const std::vector<std::string> seeds = {
      Json{{"approvalId", "a1"}, {"digest", light.entity.digest}}.dump(),
      Json{{"logicalId", "project-group:x"}, {"paths", {folder.string(), folder.string() + "/"}}, {"path", " "}}.dump(),
  };
  testing::Mutator m(2813);
  size_t answered = 0;
  for (const std::string& text : m.corpus(seeds, 300)) {
    // Parses without exceptions; mutated text that is no longer JSON is marked as discarded and
    // skipped.
    const Json params = Json::parse(text, nullptr, false);
    if (params.is_discarded()) continue;
    for (const char* method : {"configSync.approve", "configSync.reject", "configSync.mapProject"}) {
      // Staged afresh for each call, because an earlier approve or reject may have used up the
      // bundle.
      stage({light});
      try {
        call(method, params);
        ++answered;
      } catch (const Error&) {
        // A refusal counts as an answer, but only when it is the program's own Error; another kind
        // of exception escapes the loop and fails the test.
        ++answered;
      }
    }
  }
  // Guards against a corpus in which nothing parses, where the loop would pass without a single
  // call.
  EXPECT_GT(answered, 0u);
}

}  // namespace
}  // namespace kivo::sync
