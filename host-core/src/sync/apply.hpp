#pragma once
// Apply: incoming portable entities written back through the operations of each domain's
// owner (settings, projects and groups, memory, providers, the capability registries,
// scheduled tasks, instruction files); plugin entities only become install intents in the
// sync settings. Incoming payloads never choose a local path: every folder comes from the
// user's project mappings.
//
// The bundle apply runs a staged bundle in apply order under the state lock, skips what the
// user has not approved or declined and what changed locally since the comparison manifest,
// and turns an entity that cannot be applied now into an approval item instead of failing the
// whole bundle; it then stores the new base, keeps the waiting items staged and records the
// success. A bundle stored "applying" before the apply is finished by recover_import_journal
// after a crash.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "sync/crypto.hpp"
#include "sync/local_state.hpp"
#include "sync/merge.hpp"
#include "sync/portable.hpp"
#include "sync/settings.hpp"

namespace kivo {
struct AppState;
class SharedState;
}  // namespace kivo

namespace kivo::sync {

// What an entity's apply may consult beyond the bundle: the vault key (to recognise a local
// resource file by its content id) and the base manifest (the version this device last
// applied).
struct ApplyContext {
  const VaultKey* key = nullptr;
  const RevisionManifest* base = nullptr;
};

int apply_priority(std::string_view domain);
// None when the payload names no logical id; else the mapped folders, or
// "CONFIG_SYNC_MAPPING_REQUIRED: ..." errors.
std::optional<std::vector<std::string>> mapped_project_paths(const StoredConfig& config, const Json& payload);
std::optional<std::string> mapped_project_path(const StoredConfig& config, const Json& payload);
std::string required_resource(const std::map<std::string, std::string>& resources, const PortableEntity& entity);
void require_provider_reference(AppState& state, const Json& value, std::string_view field);

void apply_entity(AppState& state, StoredConfig& config, const PendingBundle& bundle, const PortableEntity& entity,
                  const ApplyContext& context = {});

// Whether the entity waits for a folder mapping here: it needs one and no mapping this device
// holds gives it one. A mapping the user made holds for every later version of the project.
bool needs_mapping(const StoredConfig& config, const PortableEntity& entity);
// Whether the user declined the version with that digest of the key (domain, id), the id
// without a conflict side: under the entity's own id or under that of any copy of it.
bool declined_version(const StoredConfig& config, std::string_view domain, std::string_view id,
                      std::string_view digest);
// Drops the declines of those versions of each key (domain, id without a side), under any id
// of the key: the device meets them in a conflict new to it and is asked again.
void forget_declines(StoredConfig& config,
                     const std::map<std::pair<std::string, std::string>, std::set<std::string>>& keys);
// Drops the declines of conflict sides whose key the base holds settled: the decision they were
// part of is published, and a later one the vault takes is a change like any other here.
void forget_settled_side_declines(StoredConfig& config, const RevisionManifest& base);

// The approval items of a merge result; reads the settings only. Conflict copies are asked
// about until decided; a version once declined is not asked again.
PendingBundle build_pending(const StoredConfig& config, const RevisionManifest* base, const RevisionManifest& local,
                            const RevisionManifest* remote, const MergeResult& merged, std::string_view revision_id,
                            std::map<std::string, std::string> resources);

inline constexpr std::string_view kDependencyCode = "CONFIG_SYNC_DEPENDENCY";
// The local digest recorded by a decision (an approval's apply, a reject): no capture has it, so
// the next run does not take the device for unchanged while items wait, and publishes what was
// decided.
inline constexpr std::string_view kUnpublishedDecisionDigest = "";

// The error of every entity an apply could not apply now and turned into a waiting item, by
// (domain, entity id).
using Deferred = std::map<std::pair<std::string, std::string>, std::string>;

// An approved item is applied over whatever this device holds of its entity now; every other
// entity that waits for no item only where this device still holds what `comparison` held. A
// bundle that holds an approved item is a decision, whose apply records the unpublished-decision
// digest.
// `after`, when given, receives the capture the recorded local digest was computed from: the
// configuration as the apply left it. `before_change`, when given, runs once before the apply
// changes anything (an entity, a local file): a journal still being written is waited for there,
// and its error ends the apply before any change.
void apply_bundle_locked(AppState& state, StoredConfig& config, const VaultKey& key, const RevisionManifest* base,
                         const RevisionManifest& comparison, const PendingBundle& bundle,
                         std::optional<LocalSnapshot>* after = nullptr,
                         const std::function<void()>& before_change = {}, Deferred* deferred = nullptr);
// Takes the state lock for the whole apply; what it deferred.
Deferred apply_bundle(SharedState& shared, StoredConfig config, const VaultKey& key,
                      const RevisionManifest& comparison, const PendingBundle& bundle,
                      const std::optional<RevisionManifest>& base);
// The local state a stored bundle is weighed against: the one it was made from (`localBefore`),
// else the base, else nothing.
RevisionManifest journal_comparison(const PendingBundle& bundle, const RevisionManifest* base);
void recover_import_journal(AppState& state, StoredConfig& config, const VaultKey& key, const PendingBundle& bundle);

// Pauses an apply after this many entities were applied when the environment variable
// KIVO_TEST_SYNC_APPLY_PAUSE_AFTER names a number: a test hook for crash tests, inert otherwise.
inline constexpr std::string_view kApplyPauseEnv = "KIVO_TEST_SYNC_APPLY_PAUSE_AFTER";

}  // namespace kivo::sync
