#pragma once
// The three-way merge of config sync.
//
// Two devices start from one agreed revision (the base) and change their configurations on
// their own. Entity by entity, keyed by (domain, entityId) and told apart by digest alone: a
// change on one side is taken, the same change on both sides once, and a unit changed
// differently on both sides becomes a conflict whose two versions both stay in the result as
// copies with ":local" and ":remote" added to their ids. The application settings merge member
// by member of their payload instead.
//
// Pure functions of their arguments. Failures throw kivo::Error.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/ancestry.hpp"
#include "sync/domains.hpp"
#include "sync/portable.hpp"

namespace kivo::sync {

inline constexpr std::string_view kReasonIndependent = "independent-initial-identities";
inline constexpr std::string_view kReasonApplicationField = "same-application-field-changed-on-both-devices";
inline constexpr std::string_view kReasonDeleteVersusEdit = "delete-versus-edit";
inline constexpr std::string_view kReasonSameUnit = "same-merge-unit-changed-on-both-devices";

struct MergeConflict {
  std::string domain;
  std::string entity_id;  // the conflicting key, without any suffix
  std::string label;
  std::string local_digest;
  std::string remote_digest;
  std::string reason;
  bool operator==(const MergeConflict&) const = default;
};

struct MergeResult {
  std::vector<PortableEntity> entities;  // ascending by domain, then entityId
  std::vector<MergeConflict> conflicts;  // ascending by key
  // Keys (domain, id without a side) whose conflict this device now meets as a new one, with
  // the digests of its versions: a decline of one of them made for an earlier conflict no
  // longer stands, so that the device is asked again.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> asked_again;
};

// Adds to `local` a tombstone for every entity of the base that `local` no longer has
// (entities of an unselected category are carried over unchanged instead), then sorts it.
// Conflict copies the base holds are no local state and get no tombstone. Does nothing without
// a base.
void snapshot_with_tombstones(const RevisionManifest* base, RevisionManifest& local, const CategorySelection& selection);

// Whether this device declined the version with that digest of the key (domain, id), the id
// without a conflict side.
using Declined = std::function<bool(std::string_view domain, std::string_view id, std::string_view digest)>;

// A key is a group: the plain entity and the conflict copies of an undecided conflict
// (is_conflict_copy). Keys without copies follow the table of the merge; a side that lacks a
// key the base has counts as having no opinion, so the other side's change is taken and no
// merge state is ever missing; a remote without it keeps the local version, changed or not (a
// remote deletion is a marker, never a missing key). An absent remote with a base present counts as a remote that
// has not changed since the base.
//
// A conflict the remote (or the base) holds as copies stays as those copies until this device
// decides it. The base holds the copies while this device takes part in the conflict (from the
// run that met it until its decision is published). Its decision is the version it kept when
// every other version is declined (approving one side declines the others), or a local edit
// made over that kept version. Then the local version is published under the plain id and the
// copies go. Any other local edit joins the conflict as one more side, in place of the version
// it was made over. A remote that settled the conflict is taken unless this device edited the
// key since, or decided it for another version (it kept its own side and declined the one the
// remote settled on): both conflict anew.
//
// A device that meets an open conflict it took no part in (its base holds the key settled)
// joins it: its own version, when it changed the key since its base and holds none of the
// copies' versions, becomes one more side. The conflict is new to it: its earlier declines of
// those versions no longer stand (`asked_again`).
// `held`, when known, is the local state of this device's last run (the one its waiting items
// were weighed against): it tells which side a local edit was made over.
// Throws "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities".
MergeResult three_way(const RevisionManifest* base, const RevisionManifest& local, const RevisionManifest* remote,
                      const Declined& declined = {}, const RevisionManifest* held = nullptr);

// The revisions `tips` (ids the history holds) folded into one view: the first is the local
// side, each later one is merged in as the remote side against the nearest common ancestor of
// it and the tips before it (several nearest ancestors are first merged into one), found in
// `history`. Without a common ancestor a step merges against `fallback_base` when one is given;
// else versions that differ become conflicts, never deletions. A conflict of two tips unions
// their versions as copies.
MergeResult merge_tips(const std::vector<std::string>& tips, const RevisionHistory& history,
                       const RevisionManifest* fallback_base = nullptr);

// The field merge of one application key; none when it cannot merge member by member.
std::optional<PortableEntity> merge_application_fields(const PortableEntity& b, const PortableEntity& l,
                                                       const PortableEntity& r);
// The two conflict copies, local first.
std::pair<PortableEntity, PortableEntity> choose_conflict(const PortableEntity& l, const PortableEntity& r);

// {"domain","entityId","label","localDigest","remoteDigest","reason"} in that order.
void write_merge_conflict(std::string& out, const MergeConflict& c);
std::expected<MergeConflict, std::string> read_merge_conflict(std::string_view bytes);
const record::Record<MergeConflict>& merge_conflict_record();

}  // namespace kivo::sync
