/*
 * Derives the keys under which manifest entities are compared and builds maps, indexes and sets
 * from them. Plain keys use the id as it stands; logical keys first ask is_conflict_copy and then
 * strip the side, so the versions of one conflict fall together. The functions keep no state and
 * leave the manifests unchanged.
 */
#include "sync/manifest_maps.hpp"

namespace kivo::sync {

namespace {

// The id without its side and without the "~N" (N from 2) that keeps a third copy's id free.
std::string_view without_copy_number(std::string_view stem) {
  // Only the last "~" counts: "x~2~3" gives "x~2". "x~", "x~1" and "x~02" are no copy numbers and
  // stay whole.
  const size_t tilde = stem.rfind('~');
  if (tilde == std::string_view::npos || tilde + 1 == stem.size()) return stem;
  const std::string_view n = stem.substr(tilde + 1);
  if (n.find_first_not_of("0123456789") != std::string_view::npos || n == "0" || n == "1" || n.front() == '0') {
    return stem;
  }
  return stem.substr(0, tilde);
}

}  // namespace

// Judges by the id alone, so it also answers for an entity that is no copy; is_conflict_copy looks
// at the label too.
std::optional<std::string> conflict_base_id(std::string_view id) {
  if (id.ends_with(kLocalSide)) return std::string(without_copy_number(id.substr(0, id.size() - kLocalSide.size())));
  if (id.ends_with(kRemoteSide)) return std::string(without_copy_number(id.substr(0, id.size() - kRemoteSide.size())));
  return std::nullopt;
}

bool is_conflict_copy(const PortableEntity& e) {
  if (e.entity_id.ends_with(kLocalSide)) return e.label.ends_with(kLocalLabel);
  if (e.entity_id.ends_with(kRemoteSide)) return e.label.ends_with(kRemoteLabel);
  return false;
}

// Takes off one ending at most: "A (remote) (local)" becomes "A (remote)".
std::string_view without_side_label(std::string_view label) {
  for (std::string_view side : {kLocalLabel, kRemoteLabel}) {
    if (label.ends_with(side)) return label.substr(0, label.size() - side.size());
  }
  return label;
}

PortableEntity plain_of_copy(const PortableEntity& copy) {
  PortableEntity plain = copy;
  // The id must end in a side, else this dereferences an empty optional.
  plain.entity_id = *conflict_base_id(copy.entity_id);
  plain.label = std::string(without_side_label(copy.label));
  // Comes last, because the digest must reflect the new id and label.
  plain.digest = recompute_digest(plain);
  return plain;
}

EntityKey logical_entity_key(const PortableEntity& e) {
  if (!is_conflict_copy(e)) return {e.domain, e.entity_id};
  return {e.domain, *conflict_base_id(e.entity_id)};
}

std::map<EntityKey, PortableEntity> manifest_map(const RevisionManifest& manifest) {
  std::map<EntityKey, PortableEntity> out;
  for (const auto& e : manifest.entities) out.insert_or_assign(EntityKey{e.domain, e.entity_id}, e);
  return out;
}

// One entity is left per logical key: of "x", "x:local" and "x:remote" in that order, "x:remote"
// stays.
std::map<EntityKey, PortableEntity> logical_manifest_map(const RevisionManifest& manifest) {
  std::map<EntityKey, PortableEntity> out;
  for (const auto& e : manifest.entities) out.insert_or_assign(logical_entity_key(e), e);
  return out;
}

ManifestIndex manifest_index(const RevisionManifest& manifest) {
  ManifestIndex out;
  for (const auto& e : manifest.entities) out.insert_or_assign(EntityKey{e.domain, e.entity_id}, &e);
  return out;
}

ManifestIndex logical_manifest_index(const RevisionManifest& manifest) {
  ManifestIndex out;
  for (const auto& e : manifest.entities) out.insert_or_assign(logical_entity_key(e), &e);
  return out;
}

bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b, const CategorySelection& selection) {
  return selected_manifests_equal(a, b, selection, {});
}

// A null manifest counts as an empty one. Keys are the plain ids, so an open conflict differs from
// its settled entity.
bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b, const CategorySelection& selection,
                              const std::function<bool(const PortableEntity&)>& skip) {
  auto index = [&](const RevisionManifest* m) {
    ManifestIndex out;
    if (!m) return out;
    for (const auto& e : m->entities) {
      // Skipped before indexing, so a skipped entity does not replace an earlier one of the same
      // key.
      if (!skip || !skip(e)) out.insert_or_assign(EntityKey{e.domain, e.entity_id}, &e);
    }
    return out;
  };
  const auto left = index(a);
  const auto right = index(b);
  // The union of both sides, so an entity found on one side alone counts as a difference.
  std::set<EntityKey> keys;
  for (const auto& [k, _] : left) keys.insert(k);
  for (const auto& [k, _] : right) keys.insert(k);
  for (const auto& key : keys) {
    if (!selection.is_selected(key.first)) continue;
    const auto l = left.find(key);
    const auto r = right.find(key);
    if (l == left.end() || r == right.end() || !(*l->second == *r->second)) return false;
  }
  return true;
}

std::set<EntityKey> conflicted_keys(const RevisionManifest& manifest) {
  std::set<EntityKey> out;
  for (const auto& e : manifest.entities) {
    if (is_conflict_copy(e)) out.insert(logical_entity_key(e));
  }
  return out;
}

}  // namespace kivo::sync
