#include "sync/manifest_maps.hpp"

#include <set>

namespace kivo::sync {

std::optional<std::string> conflict_base_id(std::string_view id) {
  if (id.ends_with(":local")) return std::string(id.substr(0, id.size() - 6));
  if (id.ends_with(":remote")) return std::string(id.substr(0, id.size() - 7));
  return std::nullopt;
}

EntityKey logical_entity_key(const PortableEntity& e) {
  return {e.domain, conflict_base_id(e.entity_id).value_or(e.entity_id)};
}

std::map<EntityKey, PortableEntity> manifest_map(const RevisionManifest& manifest) {
  std::map<EntityKey, PortableEntity> out;
  for (const auto& e : manifest.entities) out.insert_or_assign(EntityKey{e.domain, e.entity_id}, e);
  return out;
}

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
  const auto left = a ? manifest_index(*a) : ManifestIndex{};
  const auto right = b ? manifest_index(*b) : ManifestIndex{};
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

}  // namespace kivo::sync
