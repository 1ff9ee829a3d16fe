#pragma once
// Indexes and comparisons of revision manifests shared by the sync run, the bundle apply and
// the approval methods. The two sides of a merge conflict carry ids ending in ":local" and
// ":remote" and labels ending in " (local)" and " (remote)"; their logical key is the id without
// that ending, so both sides and the plain entity meet on one key. An entity whose own id only
// happens to end so (a sub-agent named "local") is its own key.
#include <functional>
#include <map>
#include <set>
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
// (domain, id), the id without its side for a conflict copy (is_conflict_copy).
EntityKey logical_entity_key(const PortableEntity& entity);
inline constexpr std::string_view kLocalSide = ":local";
inline constexpr std::string_view kRemoteSide = ":remote";
inline constexpr std::string_view kLocalLabel = " (local)";
inline constexpr std::string_view kRemoteLabel = " (remote)";

// The id without ":local" (tested first) or ":remote", and without the "~N" a third copy of one
// key carries ("x~2:remote" is a copy of "x"); none for any other id.
std::optional<std::string> conflict_base_id(std::string_view entity_id);
// One side of an undecided conflict as a merge made it: its id ends in a side and its label in
// the matching " (local)" or " (remote)". An entity whose own id merely ends so is no copy.
bool is_conflict_copy(const PortableEntity& entity);
// The label without " (local)" or " (remote)".
std::string_view without_side_label(std::string_view label);
// A conflict copy as the plain entity its side holds: the logical id, the label without its
// side, and the digest of those fields.
PortableEntity plain_of_copy(const PortableEntity& copy);
// Both hold equal entities under every key whose domain the selection keeps.
bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b, const CategorySelection& selection);
// The same, leaving out every entity of either side for which `skip` is true.
bool selected_manifests_equal(const RevisionManifest* a, const RevisionManifest* b, const CategorySelection& selection,
                              const std::function<bool(const PortableEntity&)>& skip);
// The logical keys the manifest holds as conflict copies.
std::set<EntityKey> conflicted_keys(const RevisionManifest& manifest);

}  // namespace kivo::sync
