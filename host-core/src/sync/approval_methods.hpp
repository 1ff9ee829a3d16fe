#pragma once
// "configSync.approve", "configSync.reject" and "configSync.mapProject": the user's answers to
// the incoming changes that wait in the pending bundle. Approve applies the bundle's approved
// items at once (and declines the other side of a conflict it decides); reject declines one
// item, so the same content is not asked for again; mapProject names the local folders of a
// logical project or project group. All three hold the sync run lock throughout and take the
// state lock only in short scopes; the folder checks run without it. Failures throw
// kivo::Error with a "CODE: message" text.
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "outbox/line_queue.hpp"
#include "support/json.hpp"
#include "sync/local_state.hpp"
#include "sync/portable.hpp"
#include "sync/settings.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

inline constexpr size_t kMaxMappingPaths = 32;
inline constexpr size_t kMaxLogicalIdBytes = 256;

Json approve(SharedState& shared, const outbox::LineSender& sender, const Json& params);
Json reject(SharedState& shared, const outbox::LineSender& sender, const Json& params);
Json map_project(SharedState& shared, const Json& params);

// The bundle and settings after approving `approval_id` with `digest`: the item approved, the
// other side of its conflict removed and declined, the journal "applying"; the item's entity.
// A side of a conflict is an item whose id and label both end in a side (is_conflict_copy).
// Throws the "not pending" and "stale digest" errors.
PortableEntity approve_item(PendingBundle& bundle, StoredConfig& config, const std::string& approval_id,
                  const std::string& digest);
// The bundle and settings after rejecting the item; the item is removed and its digest declined,
// and the settings record a decision the next run publishes.
void reject_item(PendingBundle& bundle, StoredConfig& config, const std::string& approval_id,
                 const std::string& digest);

// The requested mapping paths: `paths` members that are non-blank strings, then `path`, each
// trimmed. Throws the one-to-thirty-two error for none or too many.
std::vector<std::string> requested_mapping_paths(const Json& params);
// A requested path as a mapping: not a symbolic link, resolved to its canonical absolute form,
// a folder. The text is normalised like every project path.
std::string resolve_mapping_path(const std::string& requested);
// Stores the folders for the logical id: a group mapping for a "project-group:" id or more than
// one folder, else a single project mapping; either replaces the other.
void set_project_mapping(StoredConfig& config, const std::string& logical_id, std::vector<std::string> paths);

// A device back in a vault it knew publishes its projects and groups under the logical ids the
// vault knows them by, never as second copies. While a folder is mapped, capture names it by
// the mapping; without one, by the folder's own stored identity. A disconnect removes the
// mappings with the settings, so before it does, every mapped folder takes its mapped id as
// its own identity (keep_mapped_identities). The first run with a vault (no base) then maps
// again every local project (outside a group) and stored group whose captured logical id names
// a live project entity of the vault's revision that no mapping names yet, as mapProject would
// (map_folders_the_vault_knows; true when it added one, and the caller saves the settings).
// Both run under the state lock.
void keep_mapped_identities(db::Connection& conn, const StoredConfig& config);
bool map_folders_the_vault_knows(db::Connection& conn, StoredConfig& config, const RevisionManifest& remote);

}  // namespace kivo::sync
