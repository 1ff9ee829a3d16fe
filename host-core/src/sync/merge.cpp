#include "sync/merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "support/error.hpp"
#include "sync/canonical_json.hpp"

namespace kivo::sync {
namespace {

using Key = std::pair<std::string, std::string>;
using Index = std::map<Key, const PortableEntity*>;

constexpr std::string_view kLocalSuffix = ":local";
constexpr std::string_view kRemoteSuffix = ":remote";

// A later entity with the same key replaces an earlier one.
Index index_of(const RevisionManifest* m) {
  Index out;
  if (!m) return out;
  for (const auto& e : m->entities) out[{e.domain, e.entity_id}] = &e;
  return out;
}

bool strictly_ascending(const std::vector<PortableEntity>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (std::tie(list[i - 1].domain, list[i - 1].entity_id) >= std::tie(list[i].domain, list[i].entity_id))
      return false;
  }
  return true;
}

bool same(const PortableEntity* a, const PortableEntity* b) { return a && b && a->digest == b->digest; }

void sort_entities(std::vector<PortableEntity>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PortableEntity& a, const PortableEntity& b) {
    if (a.domain != b.domain) return a.domain < b.domain;
    return a.entity_id < b.entity_id;
  });
}

PortableEntity tombstone_from(const PortableEntity& b, bool keep_approval) {
  PortableEntity t = b;
  t.deleted = true;
  if (!keep_approval) t.requires_approval = false;
  t.resource_ids.clear();
  // A tombstone gets the digest of its own fields, so it differs from the live unit and every
  // reader that compares digests sees the deletion.
  t.digest = recompute_digest(t);
  return t;
}

// True when `id` is a conflict copy of `base_id`: base_id, an optional "~N", then ":local" or
// ":remote".
bool is_copy_of(std::string_view id, std::string_view base_id) {
  if (!id.starts_with(base_id)) return false;
  std::string_view rest = id.substr(base_id.size());
  if (rest.starts_with('~')) {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return false;
    rest.remove_prefix(n);
  }
  return rest == kLocalSuffix || rest == kRemoteSuffix;
}

std::string_view strip_label_side(std::string_view label) {
  for (std::string_view side : {" (local)", " (remote)"}) {
    if (label.ends_with(side)) return label.substr(0, label.size() - side.size());
  }
  return label;
}

class Merger {
 public:
  Merger(const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest* remote, bool carry)
      : b_(index_of(base)), l_(index_of(&local)), r_(index_of(remote)), carry_(carry) {
    for (const Index* ix : {&b_, &l_, &r_}) {
      for (const auto& [key, e] : *ix) keys_.insert(key);
    }
    taken_ = keys_;
  }

  MergeResult run() {
    for (const auto& key : keys_) visit(key);
    sort_entities(out_.entities);
    if (out_.entities.size() > kMaxEntities) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
    }
    return std::move(out_);
  }

 private:
  const PortableEntity* find(const Index& ix, const Key& key) const {
    const auto it = ix.find(key);
    return it == ix.end() ? nullptr : it->second;
  }

  void visit(const Key& key) {
    const PortableEntity* b = find(b_, key);
    const PortableEntity* l = find(l_, key);
    const PortableEntity* r = find(r_, key);
    const bool application = key.first == "application";
    if (!b) {
      if (l && !r) {
        out_.entities.push_back(*l);
      } else if (!l && r) {
        if (carried(key)) {
          further_conflict(key, nullptr, *r);
        } else {
          out_.entities.push_back(*r);
        }
      } else if (l && r) {
        if (same(l, r)) {
          out_.entities.push_back(*l);
        } else if (application && l->payload.is_object() && l->payload.empty()) {
          PortableEntity empty = *l;
          empty.payload = Json::object();
          if (auto merged = merge_application_fields(empty, *l, *r)) {
            out_.entities.push_back(std::move(*merged));
          } else {
            conflict(key, *l, *r, kReasonIndependent, l->label);
          }
        } else {
          conflict(key, *l, *r, kReasonIndependent, l->label);
        }
      }
      return;
    }
    if (!l && !r) {
      // A key that survives as conflict copies is not deleted by a side that lacks it.
      if (!carried(key)) out_.entities.push_back(tombstone_from(*b, false));
      return;
    }
    if (!l) {
      if (same(r, b)) return;
      if (carried(key)) {
        further_conflict(key, b, *r);
        return;
      }
      throw Error("local merge state missing");
    }
    if (!r) {
      if (same(l, b)) return;
      throw Error("remote merge state missing");
    }
    if (same(l, r)) {
      out_.entities.push_back(*l);
    } else if (application) {
      if (auto merged = merge_application_fields(*b, *l, *r)) {
        out_.entities.push_back(std::move(*merged));
      } else {
        conflict(key, *l, *r, kReasonApplicationField, b->label);
      }
    } else if (same(l, b)) {
      out_.entities.push_back(*r);
    } else if (same(r, b)) {
      out_.entities.push_back(*l);
    } else if (l->deleted || r->deleted) {
      conflict(key, *l, *r, kReasonDeleteVersusEdit, b->label);
    } else {
      conflict(key, *l, *r, kReasonSameUnit, b->label);
    }
  }

  // The ids of a conflict's two copies: key + ":local" and key + ":remote", or, when an entity
  // of the inputs or an earlier copy already uses one of them, key + "~N" + the suffixes for the
  // smallest N from 2 that frees both. A copy never replaces another entity.
  std::pair<std::string, std::string> copy_ids(const Key& key, bool need_local) {
    auto free = [&](const std::string& id) { return !taken_.count({key.first, id}); };
    std::string stem = key.second;
    for (int n = 2; !((!need_local || free(stem + std::string(kLocalSuffix))) && free(stem + std::string(kRemoteSuffix)));
         ++n) {
      stem = key.second + "~" + std::to_string(n);
    }
    std::pair<std::string, std::string> ids{stem + std::string(kLocalSuffix), stem + std::string(kRemoteSuffix)};
    if (need_local) taken_.insert({key.first, ids.first});
    taken_.insert({key.first, ids.second});
    return ids;
  }

  static PortableEntity copy_of(const PortableEntity& e, std::string id, std::string_view label_side) {
    PortableEntity c = e;
    c.entity_id = std::move(id);
    c.label += label_side;
    return c;
  }

  void conflict(const Key& key, const PortableEntity& l, const PortableEntity& r, std::string_view reason,
                std::string_view label) {
    auto [local_id, remote_id] = copy_ids(key, true);
    out_.entities.push_back(copy_of(l, std::move(local_id), " (local)"));
    out_.entities.push_back(copy_of(r, std::move(remote_id), " (remote)"));
    out_.conflicts.push_back({key.first, key.second, std::string(label), l.digest, r.digest, std::string(reason)});
  }

  // The local side's conflict copies of `key`, when the fold carries conflicts.
  std::vector<const PortableEntity*> copies_in_local(const Key& key) const {
    std::vector<const PortableEntity*> out;
    for (auto it = l_.lower_bound({key.first, key.second}); it != l_.end(); ++it) {
      if (it->first.first != key.first || !it->first.second.starts_with(key.second)) break;
      if (is_copy_of(it->first.second, key.second)) out.push_back(it->second);
    }
    return out;
  }

  bool carried(const Key& key) const { return carry_ && !copies_in_local(key).empty(); }

  void further_conflict(const Key& key, const PortableEntity* b, const PortableEntity& r) {
    const auto copies = copies_in_local(key);
    for (const auto* c : copies) {
      if (c->digest == r.digest) return;  // that version is already one of the copies
    }
    const PortableEntity* local = copies.front();
    for (const auto* c : copies) {
      if (c->entity_id.ends_with(kLocalSuffix)) {
        local = c;
        break;
      }
    }
    std::string_view reason = kReasonSameUnit;
    if (!b) {
      reason = kReasonIndependent;
    } else if (key.first == "application") {
      reason = kReasonApplicationField;
    } else if (local->deleted || r.deleted) {
      reason = kReasonDeleteVersusEdit;
    }
    const std::string label = b ? b->label : std::string(strip_label_side(local->label));
    out_.entities.push_back(copy_of(r, copy_ids(key, false).second, " (remote)"));
    out_.conflicts.push_back({key.first, key.second, label, local->digest, r.digest, std::string(reason)});
  }

  Index b_, l_, r_;
  bool carry_;
  std::set<Key> keys_;
  std::set<Key> taken_;
  MergeResult out_;
};

}  // namespace

void snapshot_with_tombstones(const RevisionManifest* base, RevisionManifest& local, const CategorySelection& selection) {
  if (!base) return;
  std::set<Key> present;
  for (const auto& e : local.entities) present.insert({e.domain, e.entity_id});
  std::vector<PortableEntity> added;
  for (const auto& e : base->entities) {
    if (present.count({e.domain, e.entity_id})) continue;
    if (e.deleted) {
      added.push_back(e);
    } else if (!selection.is_selected(e.domain)) {
      added.push_back(e);  // outside the sync: keeps its last synced state
    } else {
      added.push_back(tombstone_from(e, true));
    }
  }
  for (auto& e : added) local.entities.push_back(std::move(e));
  sort_entities(local.entities);
}

MergeResult three_way(const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest* remote) {
  // Without a remote revision nothing changed remotely since the base; treating it as empty
  // would drop every unchanged local entity.
  if (!remote && base) remote = base;
  // Only local entities (a first sync): the merge keeps each, in key order. A list already in
  // that order without a repeated key is its result as it stands, without indexing every entity
  // and copying it twice.
  if (!base && !remote && strictly_ascending(local.entities)) {
    if (local.entities.size() > kMaxEntities) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
    }
    return MergeResult{local.entities, {}};
  }
  return Merger(base, local, remote, false).run();
}

MergeResult merge_append_only_tips(const RevisionManifest* base, const std::vector<RevisionManifest>& manifests) {
  MergeResult out;
  if (manifests.empty()) return out;
  RevisionManifest acc = manifests.front();
  for (size_t j = 1; j < manifests.size(); ++j) {
    MergeResult step = Merger(base, acc, &manifests[j], true).run();
    acc.entities = std::move(step.entities);
    for (auto& c : step.conflicts) out.conflicts.push_back(std::move(c));
  }
  out.entities = std::move(acc.entities);
  return out;
}

std::optional<PortableEntity> merge_application_fields(const PortableEntity& b, const PortableEntity& l,
                                                       const PortableEntity& r) {
  if (b.deleted || l.deleted || r.deleted) return std::nullopt;
  if (!b.payload.is_object() || !l.payload.is_object() || !r.payload.is_object()) return std::nullopt;
  std::set<std::string> names;
  for (const Json* p : {&b.payload, &l.payload, &r.payload}) {
    for (const auto& [name, value] : p->items()) names.insert(name);
  }
  auto value_of = [](const Json& obj, const std::string& name) -> const Json* {
    const auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
  };
  auto equal = [](const Json* x, const Json* y) {
    if (!x || !y) return x == y;
    return portable_equal(*x, *y);
  };
  Json merged = Json::object();
  for (const auto& name : names) {
    const Json* vb = value_of(b.payload, name);
    const Json* vl = value_of(l.payload, name);
    const Json* vr = value_of(r.payload, name);
    const Json* taken;
    if (equal(vl, vr) || equal(vr, vb)) {
      taken = vl;
    } else if (equal(vl, vb)) {
      taken = vr;
    } else {
      return std::nullopt;
    }
    if (taken) merged[name] = *taken;
  }
  PortableEntity out = l;
  out.payload = std::move(merged);
  out.digest = recompute_digest(out);
  return out;
}

std::pair<PortableEntity, PortableEntity> choose_conflict(const PortableEntity& l, const PortableEntity& r) {
  PortableEntity lc = l;
  lc.entity_id += kLocalSuffix;
  lc.label += " (local)";
  PortableEntity rc = r;
  rc.entity_id += kRemoteSuffix;
  rc.label += " (remote)";
  return {std::move(lc), std::move(rc)};
}

void write_merge_conflict(std::string& out, const MergeConflict& c) {
  ObjectWriter(out)
      .text("domain", c.domain)
      .text("entityId", c.entity_id)
      .text("label", c.label)
      .text("localDigest", c.local_digest)
      .text("remoteDigest", c.remote_digest)
      .text("reason", c.reason)
      .close();
}

const record::Record<MergeConflict>& merge_conflict_record() {
  static const record::Record<MergeConflict> shape(
      "MergeConflict", {
                           record::text<&MergeConflict::domain>("domain"),
                           record::text<&MergeConflict::entity_id>("entityId"),
                           record::text<&MergeConflict::label>("label"),
                           record::text<&MergeConflict::local_digest>("localDigest"),
                           record::text<&MergeConflict::remote_digest>("remoteDigest"),
                           record::text<&MergeConflict::reason>("reason"),
                       });
  return shape;
}

std::expected<MergeConflict, std::string> read_merge_conflict(std::string_view bytes) {
  return merge_conflict_record().from_text(bytes);
}

}  // namespace kivo::sync
