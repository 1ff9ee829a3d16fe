#include "sync/merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "support/error.hpp"
#include "sync/canonical_json.hpp"
#include "sync/manifest_maps.hpp"

namespace kivo::sync {
namespace {

using Key = std::pair<std::string, std::string>;

bool strictly_ascending(const std::vector<PortableEntity>& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    if (std::tie(list[i - 1].domain, list[i - 1].entity_id) >= std::tie(list[i].domain, list[i].entity_id))
      return false;
  }
  return true;
}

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

// What one side holds of a key: the plain entity and the copies of an undecided conflict.
struct Group {
  const PortableEntity* plain = nullptr;
  std::vector<const PortableEntity*> copies;  // ascending by id

  bool open() const { return !copies.empty(); }
  bool empty() const { return !plain && copies.empty(); }
  // The versions the side holds, by digest: the copies' when it is open, else the plain one's.
  std::set<std::string> versions() const {
    std::set<std::string> out;
    if (open()) {
      for (const auto* c : copies) out.insert(c->digest);
    } else if (plain) {
      out.insert(plain->digest);
    }
    return out;
  }
  std::vector<const PortableEntity*> members() const {
    if (open()) return copies;
    if (plain) return {plain};
    return {};
  }
  bool any_deleted() const {
    for (const auto* e : members()) {
      if (e->deleted) return true;
    }
    return false;
  }
};

// An open group without the copy of `from`: a device that changed the version it held replaces
// that version among the sides, it does not compete with it.
Group superseded_by_change(const Group& g, const PortableEntity* from) {
  if (!from || !g.open()) return g;
  Group out = g;
  std::erase_if(out.copies, [&](const PortableEntity* c) { return c->digest == from->digest; });
  return out.copies.empty() ? g : out;
}

bool same_group(const Group& x, const Group& y) { return x.open() == y.open() && x.versions() == y.versions(); }
bool same(const PortableEntity* a, const PortableEntity* b) { return a && b && a->digest == b->digest; }

// Groups by logical key. A later entity with the same id replaces an earlier one.
std::map<Key, Group> groups_of(const RevisionManifest* m) {
  std::map<Key, Group> out;
  if (!m) return out;
  std::map<Key, const PortableEntity*> by_id;
  for (const auto& e : m->entities) by_id[{e.domain, e.entity_id}] = &e;
  for (const auto& [id, e] : by_id) {
    if (is_conflict_copy(*e)) {
      out[{e->domain, *conflict_base_id(e->entity_id)}].copies.push_back(e);
    } else {
      out[{e->domain, e->entity_id}].plain = e;
    }
  }
  return out;
}

enum class Mode { device, fold };

class Merger {
 public:
  Merger(const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest* remote, Mode mode,
         const Declined& declined, const RevisionManifest* held = nullptr)
      : b_(groups_of(base)), l_(groups_of(&local)), r_(groups_of(remote)), h_(groups_of(held)), mode_(mode),
        declined_(declined) {
    for (const RevisionManifest* m : {base, &local, remote}) {
      if (!m) continue;
      for (const auto& e : m->entities) {
        if (!is_conflict_copy(e)) taken_.insert({e.domain, e.entity_id});
      }
    }
    for (const auto* groups : {&b_, &l_, &r_}) {
      for (const auto& [key, g] : *groups) keys_.insert(key);
    }
  }

  MergeResult run() {
    for (const auto& key : keys_) visit(key);
    sort_entities(out_.entities);
    out_.asked_again = std::move(asked_again_);
    if (out_.entities.size() > kMaxEntities) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
    }
    return std::move(out_);
  }

 private:
  const Group& group(const std::map<Key, Group>& groups, const Key& key) const {
    static const Group none;
    const auto it = groups.find(key);
    return it == groups.end() ? none : it->second;
  }

  void visit(const Key& key) {
    const Group& b = group(b_, key);
    const Group& l = group(l_, key);
    const Group& r = group(r_, key);
    if (mode_ == Mode::device && !l.open() && (r.open() || b.open())) return device_open(key, b, l, r);
    if (!b.open() && !l.open() && !r.open()) return plain(key, b.plain, l.plain, r.plain);
    groups(key, b, l, r);
  }

  void emit(const PortableEntity& e) {
    out_.entities.push_back(e);
    taken_.insert({e.domain, e.entity_id});
  }
  void emit(const Group& g) {
    for (const auto* e : g.members()) emit(*e);
  }

  // Keys without conflict copies anywhere.
  void plain(const Key& key, const PortableEntity* b, const PortableEntity* l, const PortableEntity* r) {
    const bool application = key.first == "application";
    if (!b) {
      if (l && !r) {
        emit(*l);
      } else if (!l && r) {
        emit(*r);
      } else if (l && r) {
        if (same(l, r) || kept_here(key, l, r)) {
          emit(*l);
        } else if (application && l->payload.is_object() && l->payload.empty()) {
          PortableEntity empty = *l;
          empty.payload = Json::object();
          if (auto merged = merge_application_fields(empty, *l, *r)) {
            emit(*merged);
          } else {
            conflict(key, Group{l, {}}, Group{r, {}}, kReasonIndependent, l->label);
          }
        } else {
          conflict(key, Group{l, {}}, Group{r, {}}, kReasonIndependent, l->label);
        }
      }
      return;
    }
    if (!l && !r) return emit(tombstone_from(*b, false));
    // A side without the key has no opinion of it: the other side's change stands.
    if (!l) {
      if (!same(r, b)) emit(*r);
      return;
    }
    // A remote deletion is a marker, never a missing key: a remote without the key never met
    // it (a revision of this device written over, a vault made again), and dropping it would
    // leave this device holding what the vault lacks, for good. The local version stands. (A
    // fold of tips keeps the table: there the side is another revision, not a device's state.)
    if (!r) {
      if (mode_ == Mode::device || !same(l, b)) emit(*l);
      return;
    }
    if (same(l, r)) {
      emit(*l);
    } else if (application) {
      if (auto merged = merge_application_fields(*b, *l, *r)) {
        emit(*merged);
      } else {
        conflict(key, Group{l, {}}, Group{r, {}}, kReasonApplicationField, b->label);
      }
    } else if (same(l, b)) {
      emit(*r);
    } else if (same(r, b) || kept_here(key, l, r)) {
      emit(*l);
    } else {
      conflict(key, Group{l, {}}, Group{r, {}}, l->deleted || r->deleted ? kReasonDeleteVersusEdit : kReasonSameUnit,
               b->label);
    }
  }

  // A project or a group stays on a device whatever the vault does with it (its folders are
  // this device's own), and a device that took the vault's deletion publishes it again at its
  // next run. A deletion met by a version this device changed, or holds without a base, is
  // then no question to ask: the device's version stands.
  bool kept_here(const Key& key, const PortableEntity* l, const PortableEntity* r) const {
    return mode_ == Mode::device && key.first == "projects" && r->deleted && !l->deleted;
  }

  // Keys that some side holds as conflict copies, compared by the versions each side holds.
  void groups(const Key& key, const Group& b, const Group& l, const Group& r) {
    if (l.empty() && r.empty()) {
      if (!b.open() && b.plain) emit(tombstone_from(*b.plain, false));
      return;
    }
    if (l.empty()) {
      if (b.empty() || !same_group(r, b)) emit(r);
      return;
    }
    if (r.empty()) {
      if (b.empty() || !same_group(l, b)) emit(l);
      return;
    }
    if (same_group(l, r) || same_group(r, b)) return emit(l);
    if (same_group(l, b)) return emit(r);
    // One side changed the plain version both held; the other holds it as a side of a conflict.
    const bool l_changed = !l.open() && r.open() && !b.open() && b.plain && !same(l.plain, b.plain);
    const bool r_changed = !r.open() && l.open() && !b.open() && b.plain && !same(r.plain, b.plain);
    conflict(key, r_changed ? superseded_by_change(l, b.plain) : l, l_changed ? superseded_by_change(r, b.plain) : r,
             reason_for(key, b, l, r), label_for(b, l));
  }

  // An undecided conflict the remote or the base holds, met by this device's plain version.
  void device_open(const Key& key, const Group& b, const Group& l, const Group& r) {
    const Group& open = r.open() ? r : b;
    const std::set<std::string> versions = open.versions();
    const PortableEntity* mine = l.plain;
    // A side this device held at its last run and removed since is its deletion: it joins the
    // conflict as one more side like any other edit, and meets a vault that settled the
    // conflict meanwhile as an edit does.
    std::optional<PortableEntity> removed;
    if (!mine && b.open() && (r.open() || r.plain)) {
      const PortableEntity* held = group(h_, key).plain;
      if (held && !held->deleted && open.versions().count(held->digest)) {
        removed = tombstone_from(*held, true);
        mine = &*removed;
      }
    }
    auto declined = [&](const std::string& digest) { return declined_ && declined_(key.first, key.second, digest); };
    // Whether `v` is the one version of `among` this device has not declined: its decision.
    auto sole_kept = [&](const std::set<std::string>& among, const PortableEntity* v) {
      if (!v || !among.count(v->digest) || declined(v->digest)) return false;
      return std::ranges::count_if(among, [&](const std::string& d) { return !declined(d); }) == 1;
    };
    // Whether `v` is a version of `among` this device kept while declining another of them.
    auto kept_over_declined = [&](const std::set<std::string>& among, const PortableEntity* v) {
      if (!v || !among.count(v->digest) || declined(v->digest)) return false;
      return std::ranges::any_of(among, [&](const std::string& d) { return d != v->digest && declined(d); });
    };
    // The base holds the conflict: this device took part in it and has not published a decision.
    const bool taking_part = b.open();
    // Every other version declined, and this device holds the one it kept.
    const bool decided = taking_part && sole_kept(versions, mine);
    // A version none of the copies hold and that is not what this device held before the
    // conflict: the user changed the unit since.
    // A side this device took part with that the vault dropped since (another device decided
    // against it, or edited over it) is no change either; nor, while the conflict waits here,
    // is the version this device held at its last run: that run took it for no change (it
    // would be a side otherwise), and the base it stored holds only the vault's sides.
    const bool changed = mine && !versions.count(mine->digest) && !(b.plain && same(b.plain, mine)) &&
                         !(taking_part && b.versions().count(mine->digest)) &&
                         !(taking_part && same(group(h_, key).plain, mine));
    if (r.open()) {
      if (!taking_part) {
        // A conflict new to this device: it joins with its own change, or takes the copies.
        asked_again_[key].insert(versions.begin(), versions.end());
        if (changed) {
          asked_again_[key].insert(mine->digest);
          return conflict(key, l, superseded_by_change(r, b.plain), reason_for(key, b, l, r), label_for(b, l));
        }
        return emit(r);
      }
      if (mine && decided) return emit(*mine);
      if (mine && changed) {
        // An edit over the version this device had decided for is its decision still. Any
        // other edit is one more side, in place of the version it was made over: the conflict
        // stays open until a device decides it.
        if (sole_kept(versions, b.plain)) return emit(*mine);
        // The version it was made over: the one this device held at its last run when that is
        // a side, else the one it held before the conflict.
        const PortableEntity* before = group(h_, key).plain;
        if (!before || !versions.count(before->digest)) before = b.plain;
        const Group own{mine, {}};
        return conflict(key, own, superseded_by_change(r, before), reason_for(key, b, own, r), label_for(b, own));
      }
      // The version this device decided for is no side any more (another device edited over it
      // or decided against it): the conflict is a new question here, and its declines of these
      // versions no longer stand. A side that joined after the decision is not declined, so the
      // decision shows as the kept version beside a declined one. The declined one may stand
      // among the vault's sides only (it came back as another device's side): it was this
      // device's decision still.
      std::set<std::string> met = b.versions();
      met.insert(versions.begin(), versions.end());
      if (b.plain && kept_over_declined(met, b.plain) && !versions.count(b.plain->digest)) {
        asked_again_[key].insert(versions.begin(), versions.end());
      }
      return emit(r);
    }
    // The remote settled the conflict (or dropped it): its version stands, unless this device
    // changed the unit since or decided it otherwise: it kept its own version, one of the
    // sides, and declined the one the remote settled on (it may not have declined every side:
    // one that joined after its decision still waits here).
    const bool decided_otherwise = taking_part && mine && r.plain && !same(r.plain, mine) &&
                                   versions.count(mine->digest) && !declined(mine->digest) &&
                                   declined(r.plain->digest);
    if (changed || decided_otherwise || (decided && r.plain && !same(r.plain, mine))) {
      if (!r.plain || same(r.plain, mine)) return emit(*mine);
      asked_again_[key] = {mine->digest, r.plain->digest};
      const Group own{mine, {}};
      return conflict(key, own, r, mine->deleted || r.plain->deleted ? kReasonDeleteVersusEdit : kReasonSameUnit,
                      label_for(b, own));
    }
    if (r.plain) return emit(*r.plain);
    if (decided) emit(*mine);
  }

  static std::string_view reason_for(const Key& key, const Group& b, const Group& l, const Group& r) {
    if (b.empty()) return kReasonIndependent;
    if (key.first == "application") return kReasonApplicationField;
    if (l.any_deleted() || r.any_deleted()) return kReasonDeleteVersusEdit;
    return kReasonSameUnit;
  }

  static std::string label_for(const Group& b, const Group& l) {
    if (b.plain) return b.plain->label;
    if (!b.empty()) return std::string(without_side_label(b.members().front()->label));
    if (l.plain) return l.plain->label;
    return std::string(without_side_label(l.members().front()->label));
  }

  // A free id for a copy of `key` on that side: key + side, else key + "~N" + side for the
  // smallest N from 2. A copy never replaces another entity.
  std::string free_copy_id(const Key& key, std::string_view side) {
    std::string id = key.second + std::string(side);
    for (int n = 2; taken_.count({key.first, id}); ++n) id = key.second + "~" + std::to_string(n) + std::string(side);
    return id;
  }

  static PortableEntity copy_of(const PortableEntity& e, std::string id, std::string_view label_side) {
    PortableEntity c = e;
    c.entity_id = std::move(id);
    c.label += label_side;
    return c;
  }

  // The versions of both sides as copies: the local side's, then each remote version the local
  // side lacks. Copies made before keep their id (other devices know them by it) unless the
  // result uses it already; a plain version gets the first free id of its side.
  void conflict(const Key& key, const Group& l, const Group& r, std::string_view reason, std::string label) {
    std::vector<std::pair<const PortableEntity*, bool>> versions;  // entity, from the local side
    std::set<std::string> have;
    std::string local_digest, remote_digest;
    for (const auto* side : {&l, &r}) {
      for (const auto* e : side->members()) {
        if (!have.insert(e->digest).second) continue;
        const bool local = side == &l;
        versions.emplace_back(e, local);
        std::string& first = local ? local_digest : remote_digest;
        if (first.empty()) first = e->digest;
      }
    }
    // Every remote version was among the local ones: nothing new conflicts.
    if (remote_digest.empty()) return emit(l);
    for (const auto& [e, local] : versions) {
      if (is_conflict_copy(*e) && !taken_.count({e->domain, e->entity_id})) emit(*e);
    }
    for (const auto& [e, local] : versions) {
      if (is_conflict_copy(*e)) {
        if (taken_.count({e->domain, e->entity_id}) && !emitted(*e)) {
          PortableEntity c = *e;
          c.entity_id = free_copy_id(key, e->entity_id.ends_with(kLocalSide) ? kLocalSide : kRemoteSide);
          emit(c);
        }
        continue;
      }
      emit(copy_of(*e, free_copy_id(key, local ? kLocalSide : kRemoteSide), local ? kLocalLabel : kRemoteLabel));
    }
    out_.conflicts.push_back({key.first, key.second, std::move(label), local_digest, remote_digest, std::string(reason)});
  }

  // Whether this very version went out under its own id in this key's conflict.
  bool emitted(const PortableEntity& e) const {
    return std::any_of(out_.entities.begin(), out_.entities.end(), [&](const PortableEntity& o) {
      return o.domain == e.domain && o.entity_id == e.entity_id && o.digest == e.digest;
    });
  }

  std::map<Key, Group> b_, l_, r_, h_;
  Mode mode_;
  const Declined& declined_;
  std::set<Key> keys_;
  std::set<Key> taken_;
  std::map<Key, std::set<std::string>> asked_again_;
  MergeResult out_;
};

// The fold of `tips`; `depth` bounds the merges of several nearest ancestors into one.
MergeResult fold_tips(const std::vector<std::string>& tips, const RevisionHistory& history, int depth,
                      const RevisionManifest* fallback_base = nullptr);

// What a step of the fold merges against: its one nearest ancestor, or several merged into one
// (past the depth bound, the first of them).
std::optional<RevisionManifest> base_of(const std::vector<std::string>& bases, const RevisionHistory& history,
                                        int depth) {
  if (bases.empty()) return std::nullopt;
  if (bases.size() == 1 || depth >= 3) return history.at(bases.front());
  RevisionManifest virtual_base = history.at(bases.front());
  virtual_base.entities = fold_tips(bases, history, depth + 1).entities;
  return virtual_base;
}

MergeResult fold_tips(const std::vector<std::string>& tips, const RevisionHistory& history, int depth,
                      const RevisionManifest* fallback_base) {
  MergeResult out;
  if (tips.empty()) return out;
  static const Declined none;
  RevisionManifest acc = history.at(tips.front());
  std::set<std::string> seen = ancestry(history, tips.front());
  for (size_t j = 1; j < tips.size(); ++j) {
    const RevisionManifest& next = history.at(tips[j]);
    std::set<std::string> next_seen = ancestry(history, tips[j]);
    const auto base = base_of(merge_bases(history, seen, next_seen), history, depth);
    MergeResult step = Merger(base ? &*base : fallback_base, acc, &next, Mode::fold, none).run();
    acc.entities = std::move(step.entities);
    for (auto& c : step.conflicts) out.conflicts.push_back(std::move(c));
    seen.merge(next_seen);
  }
  out.entities = std::move(acc.entities);
  return out;
}

}  // namespace

void snapshot_with_tombstones(const RevisionManifest* base, RevisionManifest& local, const CategorySelection& selection) {
  if (!base) return;
  std::set<Key> present;
  for (const auto& e : local.entities) present.insert({e.domain, e.entity_id});
  std::vector<PortableEntity> added;
  for (const auto& e : base->entities) {
    if (present.count({e.domain, e.entity_id})) continue;
    if (is_conflict_copy(e)) continue;  // the vault's undecided conflict, not this device's state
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

MergeResult three_way(const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest* remote,
                      const Declined& declined, const RevisionManifest* held) {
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
    return MergeResult{local.entities, {}, {}};
  }
  return Merger(base, local, remote, Mode::device, declined, held).run();
}

MergeResult merge_tips(const std::vector<std::string>& tips, const RevisionHistory& history,
                       const RevisionManifest* fallback_base) {
  return fold_tips(tips, history, 0, fallback_base);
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
  lc.entity_id += kLocalSide;
  lc.label += kLocalLabel;
  PortableEntity rc = r;
  rc.entity_id += kRemoteSide;
  rc.label += kRemoteLabel;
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
