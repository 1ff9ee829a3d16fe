#pragma once
// The append-only remote mode: one head per device, found by listing, for servers whose
// conditional writes cannot be trusted.
//
// Every device writes only its own head, vault/V/heads/<device>, with a plain write. Reading the
// remote lists every head (and the strict head, as the legacy head), walks the history they
// reach, keeps the tips (named revisions that no other named revision descends from) and
// downloads each tip; the tips fold into one view with the three-way merge.
//
// Called without the host's state lock; failures throw kivo::Error.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/ancestry.hpp"
#include "sync/merge.hpp"
#include "sync/remote.hpp"

namespace kivo::sync {

struct AppendOnlyRemote {
  std::vector<std::string> tips;               // ascending by their bytes
  std::vector<RevisionManifest> manifests;     // one per tip, in the order of `tips`
  std::map<std::string, std::string> resources;  // the union of the tips' resources
  RevisionHistory history;                     // every revision the walk read, the tips among them
};

inline constexpr size_t kMaxHistoryRevisions = 256;
inline constexpr std::string_view kCompatibilityHeadsFound =
    "CONFIG_SYNC_CONFLICT: another device uses this vault in compatibility mode; set remoteMode to appendOnly on this "
    "device to sync with it";

// None when the vault has neither a device head nor a legacy head. Keeps at most 256 revisions
// of history (the newest first); past them it reads only parents, until every head is known to
// be a tip or another head's ancestor. Throws
// "CONFIG_SYNC_INVALID: revision history has a cycle" when the history the heads reach loops
// back on itself.
std::optional<AppendOnlyRemote> read_append_only_remote(const WebDavTransport& transport, const RemoteVault& vault,
                                                        const VaultKey& key, SyncProgressObserver& observer);

// Whether the vault's heads collection names any device: a vault that a device in compatibility
// mode uses. A server that cannot list has none.
bool has_compatibility_heads(const WebDavTransport& transport, const RemoteVault& vault);

// This device's head, written plainly and read back.
void publish_append_only_head(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                              std::string_view device_id, std::string_view revision_id);

}  // namespace kivo::sync
