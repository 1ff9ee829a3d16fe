// The three-way merge: its decision table, the application field merge, tombstones, conflict
// copies and the fold over append-only tips.
#include <gtest/gtest.h>

#include "error_text.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "sync/merge.hpp"

#include <set>

namespace kivo::sync {
namespace {

PortableEntity unit(std::string domain, std::string id, Json payload, std::string label = "L") {
  return entity(std::move(domain), std::move(id), std::move(label), std::move(payload), true, false, false, {"res"});
}
PortableEntity prov(std::string id, Json payload, std::string label = "L") {
  return unit("providers", std::move(id), std::move(payload), std::move(label));
}
PortableEntity app(Json payload, std::string label = "Application preferences") {
  return unit("application", "application", std::move(payload), std::move(label));
}
PortableEntity tomb(PortableEntity e) {
  e.deleted = true;
  e.digest = recompute_digest(e);
  return e;
}

// One side of a conflict as an earlier merge on another device left it.
PortableEntity side_copy(PortableEntity e, std::string_view suffix) {
  e.entity_id += suffix;
  e.label += suffix == ":local" ? " (local)" : " (remote)";
  return e;
}

RevisionManifest rev(std::vector<PortableEntity> entities) {
  RevisionManifest m;
  m.revision_id = "r";
  m.entities = std::move(entities);
  return m;
}

using testing::error_of;

// One row of the decision table: what each side holds for key (providers, "p"), and the ids and
// digests the merge must give, with the conflict reason if any.
struct Row {
  const char* name;
  std::optional<PortableEntity> b, l, r;
  std::vector<std::pair<std::string, std::string>> merged;  // id, digest
  std::string reason;  // "" for no conflict
  std::string error;   // "" for success
};

TEST(SyncMerge, DecisionTable) {
  const auto v0 = prov("p", {{"v", 0}});
  const auto v1 = prov("p", {{"v", 1}});
  const auto v2 = prov("p", {{"v", 2}});
  const auto v1_relabelled = prov("p", {{"v", 1}}, "Other");
  const auto gone = tomb(v0);
  const std::vector<Row> rows = {
      {"new locally", std::nullopt, v1, std::nullopt, {{"p", v1.digest}}, "", ""},
      {"new remotely", std::nullopt, std::nullopt, v1, {{"p", v1.digest}}, "", ""},
      {"new on both, same digest", std::nullopt, v1, v1_relabelled, {{"p", v1.digest}}, "", ""},
      {"new on both, different", std::nullopt, v1, v2, {{"p:local", v1.digest}, {"p:remote", v2.digest}},
       "independent-initial-identities", ""},
      {"gone on both sides", v0, std::nullopt, std::nullopt, {{"p", recompute_digest(tomb([&] {
                                                                PortableEntity t = v0;
                                                                t.requires_approval = false;
                                                                t.resource_ids.clear();
                                                                return t;
                                                              }()))}},
       "", ""},
      {"local gone, remote unchanged", v0, std::nullopt, v0, {}, "", ""},
      // A side without the key has no opinion of it: the other side's change stands; a remote
      // without it keeps the local version even unchanged (a remote deletion is a marker).
      {"local gone, remote changed", v0, std::nullopt, v1, {{"p", v1.digest}}, "", ""},
      {"remote gone, local unchanged", v0, v0, std::nullopt, {{"p", v0.digest}}, "", ""},
      {"remote gone, local changed", v0, v1, std::nullopt, {{"p", v1.digest}}, "", ""},
      {"same change on both", v0, v1, v1_relabelled, {{"p", v1.digest}}, "", ""},
      {"changed locally", v0, v1, v0, {{"p", v1.digest}}, "", ""},
      {"changed remotely", v0, v0, v2, {{"p", v2.digest}}, "", ""},
      {"deleted locally, edited remotely", v0, gone, v2, {{"p:local", gone.digest}, {"p:remote", v2.digest}},
       "delete-versus-edit", ""},
      {"edited locally, deleted remotely", v0, v1, gone, {{"p:local", v1.digest}, {"p:remote", gone.digest}},
       "delete-versus-edit", ""},
      {"changed differently", v0, v1, v2, {{"p:local", v1.digest}, {"p:remote", v2.digest}},
       "same-merge-unit-changed-on-both-devices", ""},
  };
  for (const auto& row : rows) {
    // A neighbour key on every side checks that other keys pass through.
    const auto other = prov("q", {{"k", 1}});
    auto side = [&](const std::optional<PortableEntity>& e) {
      std::vector<PortableEntity> list{other};
      if (e) list.push_back(*e);
      return rev(list);
    };
    const RevisionManifest b = side(row.b), l = side(row.l), r = side(row.r);
    if (!row.error.empty()) {
      EXPECT_EQ(error_of([&] { three_way(&b, l, &r); }), row.error) << row.name;
      continue;
    }
    const MergeResult m = three_way(&b, l, &r);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : m.entities) {
      if (e.entity_id != "q") got.emplace_back(e.entity_id, e.digest);
    }
    EXPECT_EQ(got, row.merged) << row.name;
    if (row.reason.empty()) {
      EXPECT_TRUE(m.conflicts.empty()) << row.name;
    } else {
      ASSERT_EQ(m.conflicts.size(), 1u) << row.name;
      EXPECT_EQ(m.conflicts[0].reason, row.reason) << row.name;
      EXPECT_EQ(m.conflicts[0].entity_id, "p");
      EXPECT_EQ(m.conflicts[0].local_digest, row.l->digest);
      EXPECT_EQ(m.conflicts[0].remote_digest, row.r->digest);
    }
  }
}

TEST(SyncMerge, ConflictCopiesAndRecords) {
  const auto b = prov("x", {{"v", 0}}, "Base");
  const auto l = prov("x", {{"v", 1}}, "Mine");
  const auto r = prov("x", {{"v", 2}}, "Theirs");
  const RevisionManifest base = rev({b}), local = rev({l}), remote = rev({r});
  const MergeResult m = three_way(&base, local, &remote);
  ASSERT_EQ(m.entities.size(), 2u);
  EXPECT_EQ(m.entities[0].entity_id, "x:local");
  EXPECT_EQ(m.entities[0].label, "Mine (local)");
  EXPECT_EQ(m.entities[0].digest, l.digest);  // the digest of the version it copies
  EXPECT_EQ(m.entities[1].entity_id, "x:remote");
  EXPECT_EQ(m.entities[1].label, "Theirs (remote)");
  EXPECT_EQ(m.entities[1].digest, r.digest);
  ASSERT_EQ(m.conflicts.size(), 1u);
  EXPECT_EQ(m.conflicts[0], (MergeConflict{"providers", "x", "Base", l.digest, r.digest,
                                           "same-merge-unit-changed-on-both-devices"}));

  // Without a base the label comes from the local side.
  const RevisionManifest l_only = rev({l}), r_only = rev({r});
  EXPECT_EQ(three_way(nullptr, l_only, &r_only).conflicts[0].label, "Mine");

  // choose_conflict on its own.
  const auto [lc, rc] = choose_conflict(l, r);
  EXPECT_EQ(lc.entity_id, "x:local");
  EXPECT_EQ(rc.label, "Theirs (remote)");

  // The record's JSON form.
  std::string text;
  write_merge_conflict(text, m.conflicts[0]);
  EXPECT_EQ(text, R"({"domain":"providers","entityId":"x","label":"Base","localDigest":")" + l.digest +
                      R"(","remoteDigest":")" + r.digest + R"(","reason":"same-merge-unit-changed-on-both-devices"})");
  EXPECT_EQ(*read_merge_conflict(text), m.conflicts[0]);
  EXPECT_FALSE(read_merge_conflict(R"({"domain":"d","entityId":"e","label":"l","localDigest":"a","remoteDigest":"b"})"));
  EXPECT_FALSE(read_merge_conflict(text.substr(0, text.size() - 1) + R"(,"reason":"again"})"));
  EXPECT_FALSE(read_merge_conflict(R"({"domain":1,"entityId":"e","label":"l","localDigest":"a","remoteDigest":"b","reason":"r"})"));
}

// Copies never take an id that another entity or an earlier copy already has.
TEST(SyncMerge, ConflictCopyIdsDoNotCollide) {
  const auto b = prov("x", {{"v", 0}});
  const auto l = prov("x", {{"v", 1}});
  const auto r = prov("x", {{"v", 2}});
  const auto squatter = prov("x:remote", {{"other", true}});  // an entity whose own id ends so
  const RevisionManifest base = rev({b}), local = rev({l}), remote = rev({r, squatter});
  const MergeResult m = three_way(&base, local, &remote);
  std::vector<std::string> ids;
  for (const auto& e : m.entities) ids.push_back(e.entity_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"x:local", "x:remote", "x~2:remote"}));
  EXPECT_EQ(m.entities[1].digest, squatter.digest);
  EXPECT_EQ(m.entities[2].digest, r.digest);
}

TEST(SyncMerge, ApplicationSettingsMergeFieldByField) {
  const auto b = app({{"theme", "light"}, {"fontScale", 1}, {"language", "en"}});
  struct Case {
    const char* name;
    Json local, remote;
    std::optional<Json> merged;  // none: a conflict
  };
  const std::vector<Case> cases = {
      {"different members", {{"theme", "dark"}, {"fontScale", 1}, {"language", "en"}},
       {{"theme", "light"}, {"fontScale", 2}, {"language", "en"}},
       Json{{"theme", "dark"}, {"fontScale", 2}, {"language", "en"}}},
      {"same member, different values", {{"theme", "dark"}, {"fontScale", 1}, {"language", "en"}},
       {{"theme", "blue"}, {"fontScale", 1}, {"language", "en"}}, std::nullopt},
      {"removed on one side, untouched on the other", {{"theme", "light"}, {"fontScale", 1}},
       {{"theme", "light"}, {"fontScale", 1}, {"language", "en"}, {"enterToSend", true}},
       Json{{"theme", "light"}, {"fontScale", 1}, {"enterToSend", true}}},
      {"removed on one side, changed on the other", {{"theme", "light"}, {"fontScale", 1}},
       {{"theme", "light"}, {"fontScale", 1}, {"language", "de"}}, std::nullopt},
      {"integer against double", {{"theme", "light"}, {"fontScale", 1.0}, {"language", "en"}},
       {{"theme", "light"}, {"fontScale", 1}, {"language", "fr"}},
       Json{{"theme", "light"}, {"fontScale", 1.0}, {"language", "fr"}}},
  };
  for (const auto& c : cases) {
    const RevisionManifest base = rev({b}), local = rev({app(c.local, "Local label")}), remote = rev({app(c.remote)});
    const MergeResult m = three_way(&base, local, &remote);
    if (c.merged) {
      ASSERT_EQ(m.entities.size(), 1u) << c.name;
      EXPECT_TRUE(m.conflicts.empty()) << c.name;
      EXPECT_EQ(m.entities[0].payload.dump(), c.merged->dump()) << c.name;
      EXPECT_EQ(m.entities[0].entity_id, "application");
      EXPECT_EQ(m.entities[0].label, "Local label");
      EXPECT_EQ(m.entities[0].digest, recompute_digest(m.entities[0])) << c.name;
    } else {
      ASSERT_EQ(m.conflicts.size(), 1u) << c.name;
      EXPECT_EQ(m.conflicts[0].reason, "same-application-field-changed-on-both-devices");
      EXPECT_EQ(m.entities.size(), 2u);
    }
  }

  // No base: an empty local object takes the remote members and keeps the local identity.
  const RevisionManifest empty_local = rev({app(Json::object(), "Mine")});
  const RevisionManifest remote = rev({app({{"theme", "dark"}})});
  const MergeResult first = three_way(nullptr, empty_local, &remote);
  ASSERT_EQ(first.entities.size(), 1u);
  EXPECT_EQ(first.entities[0].label, "Mine");
  EXPECT_EQ(first.entities[0].payload, Json({{"theme", "dark"}}));
  // Two different non-empty settings without a base conflict.
  const RevisionManifest local = rev({app({{"theme", "light"}})});
  EXPECT_EQ(three_way(nullptr, local, &remote).conflicts.at(0).reason, "independent-initial-identities");
  // A deleted application entity cannot merge by field.
  const RevisionManifest base = rev({b}), del_local = rev({tomb(b)}), changed = rev({app({{"theme", "x"}})});
  EXPECT_EQ(three_way(&base, del_local, &changed).conflicts.at(0).reason,
            "same-application-field-changed-on-both-devices");
}

TEST(SyncMerge, TombstonesForEntitiesGoneLocally) {
  auto mcp = unit("mcp", "mcp:a", {{"x", 1}});
  auto memory = unit("memory", "memory:a", {{"m", 1}});
  auto skill = unit("skills", "skill:a", {{"s", 1}});
  auto old_tomb = tomb(unit("subagents", "subagent:a", {{"g", 1}}));
  const RevisionManifest base = rev({mcp, memory, skill, old_tomb});
  RevisionManifest local = rev({unit("providers", "provider:z", {{"p", 1}}), unit("application", "application", {})});
  CategorySelection selection;
  selection.categories = {{"memory", false}, {"skills", true}};
  snapshot_with_tombstones(&base, local, selection);
  std::vector<std::string> ids;
  for (const auto& e : local.entities) ids.push_back(e.domain + "/" + e.entity_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"application/application", "mcp/mcp:a", "memory/memory:a",
                                           "providers/provider:z", "skills/skill:a", "subagents/subagent:a"}));
  const auto& mcp_t = local.entities[1];
  EXPECT_TRUE(mcp_t.deleted);  // a category the selection does not hold counts as selected
  EXPECT_TRUE(mcp_t.requires_approval);
  EXPECT_TRUE(mcp_t.resource_ids.empty());
  EXPECT_EQ(mcp_t.payload, mcp.payload);
  EXPECT_EQ(mcp_t.digest, recompute_digest(mcp_t));
  EXPECT_TRUE(local.entities[2] == memory);  // unselected: carried over unchanged
  EXPECT_TRUE(local.entities[4].deleted);
  EXPECT_TRUE(local.entities[5] == old_tomb);

  RevisionManifest unsorted = rev({prov("b", {}), prov("a", {})});
  snapshot_with_tombstones(nullptr, unsorted, selection);
  EXPECT_EQ(unsorted.entities[0].entity_id, "b");
}

TEST(SyncMerge, EdgesOfTheWholeRevision) {
  // First sync of a new vault: the local entities, sorted.
  const RevisionManifest local = rev({prov("b", {{"v", 1}}), unit("application", "application", {})});
  const MergeResult first = three_way(nullptr, local, nullptr);
  ASSERT_EQ(first.entities.size(), 2u);
  EXPECT_EQ(first.entities[0].domain, "application");
  EXPECT_TRUE(first.conflicts.empty());

  // No remote revision but a base: nothing remote changed, and nothing local is dropped. (An
  // entity removed locally goes; the sync run marks it with a tombstone before merging.)
  const RevisionManifest base = rev({prov("same", {{"v", 0}}), prov("edited", {{"v", 0}}), prov("removed", {{"v", 0}})});
  const RevisionManifest changed = rev({prov("same", {{"v", 0}}), prov("edited", {{"v", 1}})});
  const MergeResult m = three_way(&base, changed, nullptr);
  std::vector<std::string> ids;
  for (const auto& e : m.entities) ids.push_back(e.entity_id + (e.deleted ? "(deleted)" : ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"edited", "same"}));
  EXPECT_EQ(m.entities[0].payload, Json({{"v", 1}}));

  // Two entities with one key: the later one takes part.
  const RevisionManifest dup = rev({prov("d", {{"v", 1}}), prov("d", {{"v", 2}})});
  const MergeResult d = three_way(nullptr, dup, nullptr);
  ASSERT_EQ(d.entities.size(), 1u);
  EXPECT_EQ(d.entities[0].payload, Json({{"v", 2}}));

  // 4096 merged entities pass, 4097 fail.
  std::vector<PortableEntity> many;
  for (int i = 0; i < 4097; ++i) many.push_back(prov("e" + std::to_string(i), {}));
  const RevisionManifest too_many = rev(many);
  many.pop_back();
  const RevisionManifest at_limit = rev(many);
  EXPECT_EQ(three_way(nullptr, at_limit, nullptr).entities.size(), 4096u);
  EXPECT_EQ(error_of([&] { three_way(nullptr, too_many, nullptr); }),
            "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");

  // A first sync whose list is already in key order gives that list, as a list in another
  // order gives it sorted; the limit holds for both.
  std::vector<PortableEntity> in_order;
  for (int i = 0; i < 4097; ++i) in_order.push_back(prov("e" + std::string(4 - std::to_string(i).size(), '0') +
                                                             std::to_string(i), {{"v", i}}));
  in_order.push_back(unit("application", "application", {}));
  std::rotate(in_order.begin(), in_order.end() - 1, in_order.end());
  EXPECT_EQ(error_of([&] { three_way(nullptr, rev(in_order), nullptr); }),
            "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
  in_order.resize(4096);
  std::vector<PortableEntity> reversed(in_order.rbegin(), in_order.rend());
  EXPECT_EQ(three_way(nullptr, rev(in_order), nullptr).entities, in_order);
  EXPECT_EQ(three_way(nullptr, rev(reversed), nullptr).entities, in_order);
}

// A revision of a history: its id, parents and entities.
RevisionManifest at(std::string id, std::vector<std::string> parents, std::vector<PortableEntity> entities) {
  RevisionManifest m = rev(std::move(entities));
  m.revision_id = std::move(id);
  m.parents = std::move(parents);
  return m;
}

RevisionHistory history_of(std::vector<RevisionManifest> revisions) {
  RevisionHistory h;
  for (auto& m : revisions) h.emplace(m.revision_id, std::move(m));
  return h;
}

std::vector<std::string> ids_of(const MergeResult& m) {
  std::vector<std::string> out;
  for (const auto& e : m.entities) out.push_back(e.entity_id + (e.deleted ? "(deleted)" : ""));
  return out;
}

TEST(SyncMerge, FoldOverTips) {
  EXPECT_TRUE(merge_tips({}, {}).entities.empty());
  // One tip: its entities unchanged, even unsorted.
  const auto one = history_of({at("t", {}, {prov("b", {}), prov("a", {})})});
  EXPECT_EQ(merge_tips({"t"}, one).entities[0].entity_id, "b");

  const auto v0 = prov("x", {{"v", 0}});
  const auto v1 = prov("x", {{"v", 1}});
  const auto v2 = prov("x", {{"v", 2}});
  const auto v3 = prov("x", {{"v", 3}});
  const auto y0 = prov("y", {{"w", 0}});
  const auto y1 = prov("y", {{"w", 1}});
  auto tips = [&](std::vector<PortableEntity> third) {
    return history_of({at("r0", {}, {v0, y0}), at("t1", {"r0"}, {v1, y1}), at("t2", {"r0"}, {v2, y1}),
                       at("t3", {"r0"}, std::move(third))});
  };

  // A key conflicted by the first two tips stays a conflict when the third changes it again.
  const MergeResult three = merge_tips({"t1", "t2", "t3"}, tips({v3, y1}));
  EXPECT_EQ(ids_of(three), (std::vector<std::string>{"x:local", "x:remote", "x~2:remote", "y"}));
  EXPECT_EQ(three.entities[2].digest, v3.digest);
  EXPECT_EQ(three.entities[2].label, "L (remote)");
  ASSERT_EQ(three.conflicts.size(), 2u);
  EXPECT_EQ(three.conflicts[0].remote_digest, v2.digest);  // the first step's conflicts first
  EXPECT_EQ(three.conflicts[1].local_digest, v1.digest);
  EXPECT_EQ(three.conflicts[1].remote_digest, v3.digest);
  EXPECT_EQ(three.conflicts[1].entity_id, "x");
  EXPECT_EQ(three.conflicts[1].reason, "same-merge-unit-changed-on-both-devices");

  // A third tip that left the key as their common ancestor had it, or holds a version already
  // among the copies, or lacks the key altogether, adds nothing.
  for (const auto& third : std::vector<std::vector<PortableEntity>>{{v0, y1}, {v2, y1}, {y1}}) {
    const MergeResult m = merge_tips({"t1", "t2", "t3"}, tips(third));
    EXPECT_EQ(ids_of(m), (std::vector<std::string>{"x:local", "x:remote", "y"}));
    EXPECT_EQ(m.conflicts.size(), 1u);
  }

  // A tip without a key their common ancestor held, beside a tip that left it as it was: the
  // key is dropped, in either order (the fold weighs two revisions, not a device's own state).
  const auto dropped = history_of({at("r0", {}, {v0, y0}), at("t1", {"r0"}, {v0, y1}), at("t2", {"r0"}, {y1})});
  EXPECT_EQ(ids_of(merge_tips({"t1", "t2"}, dropped)), (std::vector<std::string>{"y"}));
  EXPECT_EQ(ids_of(merge_tips({"t2", "t1"}, dropped)), (std::vector<std::string>{"y"}));

  // A tip that already holds another device's conflict copies meets a tip that changed the key.
  const auto carried = history_of({at("r0", {}, {v0, y0}),
                                   at("t1", {"r0"}, {side_copy(v1, ":local"), side_copy(v2, ":remote"), y1}),
                                   at("t2", {"r0"}, {v3, y1})});
  const MergeResult m = merge_tips({"t1", "t2"}, carried);
  EXPECT_EQ(ids_of(m), (std::vector<std::string>{"x:local", "x:remote", "x~2:remote", "y"}));
  ASSERT_EQ(m.conflicts.size(), 1u);
  EXPECT_EQ(m.conflicts[0].reason, "same-merge-unit-changed-on-both-devices");
  // The tip that settled such a conflict (its device decided) wins over the copies it came from.
  const auto settled = history_of({at("r0", {}, {v0}), at("c", {"r0"}, {side_copy(v1, ":local"), side_copy(v2, ":remote")}),
                                   at("t1", {"c"}, {side_copy(v1, ":local"), side_copy(v2, ":remote"), y1}),
                                   at("t2", {"c"}, {v2})});
  const MergeResult decided = merge_tips({"t1", "t2"}, settled);
  EXPECT_EQ(ids_of(decided), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(decided.entities[0].digest, v2.digest);
  EXPECT_TRUE(decided.conflicts.empty());
}

// Each tip is merged against what it shares with the others, never against one device's own
// base: two devices that each add a unit and change the other's settings keep every change.
TEST(SyncMerge, TipsMergeAgainstTheirCommonAncestor) {
  const auto a0 = app({{"theme", "light"}, {"fontScale", 1}});
  const auto skill_a = unit("skills", "skill:a", {{"s", "a"}});
  const auto skill_b = unit("skills", "skill:b", {{"s", "b"}});
  const auto gone = tomb(prov("old", {{"v", 0}}));
  const auto h = history_of({at("r0", {}, {a0, prov("old", {{"v", 0}})}),
                             at("ta", {"r0"}, {app({{"theme", "dark"}, {"fontScale", 1}}), skill_a, prov("old", {{"v", 0}})}),
                             at("tb", {"r0"}, {app({{"theme", "light"}, {"fontScale", 2}}), skill_b, gone})});
  const MergeResult m = merge_tips({"ta", "tb"}, h);
  EXPECT_EQ(ids_of(m), (std::vector<std::string>{"application", "old(deleted)", "skill:a", "skill:b"}));
  EXPECT_EQ(m.entities[0].payload, Json({{"theme", "dark"}, {"fontScale", 2}}));
  EXPECT_TRUE(m.conflicts.empty());

  // Without their common ancestor nothing is taken as deleted: what differs conflicts.
  RevisionHistory cut = h;
  cut.erase("r0");
  const MergeResult unrelated = merge_tips({"ta", "tb"}, cut);
  EXPECT_EQ(ids_of(unrelated), (std::vector<std::string>{"application:local", "application:remote", "old:local",
                                                         "old:remote(deleted)", "skill:a", "skill:b"}));
  EXPECT_EQ(unrelated.conflicts.size(), 2u);
  // A base given for that case (the device's own, when it joins its lost revision to a vault
  // made anew) stands in: what one tip left as the base had it is no conflict.
  const RevisionManifest fallback = h.at("r0");
  const MergeResult against_fallback = merge_tips({"ta", "tb"}, cut, &fallback);
  EXPECT_TRUE(against_fallback.conflicts.empty());
  EXPECT_EQ(ids_of(against_fallback), ids_of(m));
  EXPECT_EQ(against_fallback.entities[0].payload, Json({{"theme", "dark"}, {"fontScale", 2}}));
  // With the common ancestor in the history, the given base plays no part.
  const RevisionManifest unrelated_base = rev({prov("old", {{"v", 9}})});
  EXPECT_EQ(ids_of(merge_tips({"ta", "tb"}, h, &unrelated_base)), ids_of(m));

  // Criss-cross: two devices joined the same two tips at once, then each changed the theme
  // again or left it. Their nearest ancestors (both earlier tips) merge into one base first, so
  // the later change is taken, not a conflict.
  const auto crossed = history_of({at("r0", {}, {a0}), at("a1", {"r0"}, {app({{"theme", "dark"}, {"fontScale", 1}})}),
                                   at("b1", {"r0"}, {app({{"theme", "light"}, {"fontScale", 2}})}),
                                   at("a2", {"a1", "b1"}, {app({{"theme", "blue"}, {"fontScale", 2}}), skill_a}),
                                   at("b2", {"a1", "b1"}, {app({{"theme", "dark"}, {"fontScale", 2}}), skill_b})});
  const MergeResult later = merge_tips({"a2", "b2"}, crossed);
  EXPECT_TRUE(later.conflicts.empty());
  EXPECT_EQ(later.entities[0].payload, Json({{"theme", "blue"}, {"fontScale", 2}}));
  EXPECT_EQ(ids_of(later), (std::vector<std::string>{"application", "skill:a", "skill:b"}));
}

// What a device does with a conflict the vault holds as copies: keep them until it decides,
// then publish its decision under the plain id. The base holds the copies while this device
// takes part in the conflict, its decision beside them once it chose; a base that holds the key
// settled meets the conflict as a new one, which a changed version joins, as does an edit made
// here while it is open (unless made over this device's decision). A decision published
// by another device for another version at the same time conflicts anew.
TEST(SyncMerge, ConflictCopiesStayUntilThisDeviceDecides) {
  const auto v0 = prov("x", {{"v", 0}}), v1 = prov("x", {{"v", 1}}), v2 = prov("x", {{"v", 2}});
  const auto v3 = prov("x", {{"v", 3}});
  const auto c1 = side_copy(v1, ":local"), c2 = side_copy(v2, ":remote");
  const RevisionManifest open_remote = rev({c1, c2});
  // v1 kept here over a declined v2, v3 joined since; the vault then drops v1 and holds v2 again
  // as another device's side.
  const auto c3 = side_copy(v3, ":remote");
  const RevisionManifest back_remote = rev({side_copy(v2, ":local"), c3});
  std::set<std::string> declined_digests;
  const Declined declined = [&](std::string_view domain, std::string_view id, std::string_view digest) {
    EXPECT_EQ(domain, "providers");
    EXPECT_EQ(id, "x");
    return declined_digests.count(std::string(digest)) > 0;
  };
  struct Case {
    const char* name;
    std::optional<RevisionManifest> base;
    std::optional<PortableEntity> local;
    std::set<std::string> declined;
    RevisionManifest remote;
    std::vector<std::pair<std::string, std::string>> merged;  // id, digest
    size_t conflicts;
    std::set<std::string> asked_again;  // digests whose declines no longer stand
  };
  const std::vector<Case> cases = {
      {"received, undecided", rev({v2}), v2, {}, open_remote, {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0,
       {v1.digest, v2.digest}},
      {"a third device that kept the old version", rev({v0}), v0, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {v1.digest, v2.digest}},
      {"a third device that changed it too", rev({v0}), v3, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}, {"x~2:local", v3.digest}}, 1,
       {v1.digest, v2.digest, v3.digest}},
      {"left open by the device that found it", rev({v0, c1, c2}), v1, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {}},
      // Another device edited over this device's side, v1, with v3: v1 is no edit made here.
      {"left open, its side here edited over elsewhere", rev({v0, c1, c2}), v1, {},
       rev({side_copy(v3, ":local"), c2}), {{"x:local", v3.digest}, {"x:remote", v2.digest}}, 0, {}},
      {"both sides declined", rev({v0, c1, c2}), v1, {v1.digest, v2.digest}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {}},
      {"one side approved", rev({v1, c1, c2}), v1, {v2.digest}, open_remote, {{"x", v1.digest}}, 0, {}},
      {"the other side approved", rev({v2, c1, c2}), v2, {v1.digest}, open_remote, {{"x", v2.digest}}, 0, {}},
      {"approved but not applied here", rev({v0, c1, c2}), v1, {v1.digest}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {}},
      {"decision published, then opened again elsewhere", rev({v1}), v1, {v2.digest}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {v1.digest, v2.digest}},
      {"edited while open", rev({v0, c1, c2}), v3, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}, {"x~2:local", v3.digest}}, 1, {}},
      {"edited after deciding", rev({v1, c1, c2}), v3, {v2.digest}, open_remote, {{"x", v3.digest}}, 0, {}},
      {"decided, then its kept version dropped and a declined one back", rev({v1, c1, c3}), v1, {v2.digest},
       back_remote, {{"x:local", v2.digest}, {"x:remote", v3.digest}}, 0, {v2.digest, v3.digest}},
      {"settled elsewhere", rev({v0, c1, c2}), v1, {}, rev({v2}), {{"x", v2.digest}}, 0, {}},
      {"settled elsewhere as decided here", rev({v2, c1, c2}), v2, {v1.digest}, rev({v2}), {{"x", v2.digest}}, 0, {}},
      {"settled elsewhere, decided otherwise here", rev({v1, c1, c2}), v1, {v2.digest}, rev({v2}),
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 1, {v1.digest, v2.digest}},
      {"settled elsewhere, both declined here", rev({v0, c1, c2}), v1, {v1.digest, v2.digest}, rev({v2}),
       {{"x", v2.digest}}, 0, {}},
      {"settled elsewhere, edited here", rev({v0, c1, c2}), v3, {}, rev({v2}),
       {{"x:local", v3.digest}, {"x:remote", v2.digest}}, 1, {v2.digest, v3.digest}},
      {"a newcomer with its own version", std::nullopt, v3, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}, {"x~2:local", v3.digest}}, 1,
       {v1.digest, v2.digest, v3.digest}},
      {"a newcomer without the unit", std::nullopt, std::nullopt, {}, open_remote,
       {{"x:local", v1.digest}, {"x:remote", v2.digest}}, 0, {v1.digest, v2.digest}},
  };
  for (const auto& c : cases) {
    declined_digests = c.declined;
    const RevisionManifest local = c.local ? rev({*c.local}) : rev({});
    const MergeResult m = three_way(c.base ? &*c.base : nullptr, local, &c.remote, declined);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& e : m.entities) got.emplace_back(e.entity_id, e.digest);
    EXPECT_EQ(got, c.merged) << c.name;
    EXPECT_EQ(m.conflicts.size(), c.conflicts) << c.name;
    std::set<std::string> asked;
    if (auto it = m.asked_again.find({"providers", "x"}); it != m.asked_again.end()) asked = it->second;
    EXPECT_EQ(asked, c.asked_again) << c.name;
    EXPECT_LE(m.asked_again.size(), 1u) << c.name;
  }

  // A side this device held at its last run and removed since (no tombstone: the base holds the
  // key as copies) is one more side while the vault's conflict stays open, and asked again when
  // the vault settled it meanwhile, as an edit is.
  {
    declined_digests.clear();
    const RevisionManifest held = rev({v1});
    const RevisionManifest without = rev({});
    const RevisionManifest vault_v2 = rev({v2});
    const MergeResult m = three_way(&open_remote, without, &vault_v2, declined, &held);
    ASSERT_EQ(m.conflicts.size(), 1u);
    EXPECT_EQ(m.conflicts[0].reason, kReasonDeleteVersusEdit);
    std::vector<std::string> ids;
    bool removal = false;
    for (const auto& e : m.entities) {
      ids.push_back(e.entity_id);
      removal |= e.deleted && e.entity_id == "x:local";
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"x:local", "x:remote"}));
    EXPECT_TRUE(removal);
    EXPECT_EQ(m.asked_again.at({"providers", "x"}).size(), 2u);
  }

  // The base's copies are the vault's, not this device's state: no tombstone is made for them.
  const RevisionManifest base = rev({v0, c1, c2});
  RevisionManifest local = rev({v1});
  snapshot_with_tombstones(&base, local, CategorySelection{});
  EXPECT_EQ(ids_of(MergeResult{local.entities, {}, {}}), (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace kivo::sync
