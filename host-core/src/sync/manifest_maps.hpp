#pragma once
// Indexes and comparisons of revision manifests shared by the sync run, the bundle apply and
// the approval methods. The two sides of a merge conflict carry ids ending in ":local" and
// ":remote"; their logical key is the id without that ending, so both sides and the plain
// entity meet on one key.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "sync/domains.hpp"
#include "sync/portable.hpp"

namespace kivo::sync {

using EntityKey = std::pair<std::string, std::string>;  // (domain, entity id)

// Later entities of the list replace earlier ones of the same key.
std::map<EntityKey, PortableEntity> manifest_map(const RevisionManifest& manifest);
std::map<EntityKey, PortableEntity> logical_manifest_map(const RevisionManifest& manifest);
// The same without copies: pointers into the manifest, valid while it lives unchanged.
using ManifestIndex = std::map<EntityKey, const PortableEntity*>;
ManifestIndex manifest_index(const RevisionManifest& manifest);
ManifestIndex logical_manifest_index(const RevisionManifest& manifest);
EntityKey logical_entity_key(const PortableEntity& entity);
// The id without ":local" (tested first) or ":remote"; none for any other id.
std::optional<std::string> conflict_base_id(std::string_view entity_id);
// Both hold equal entities under every key whose domain the selection keeps.
bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b, const CategorySelection& selection);

}  // namespace kivo::sync
