#pragma once
// What a sync run checks of the vault before it publishes: that the folder still holds this
// vault's header (and whether another device changed it since), and, in strict mode, that the head still leads back to the revision this
// device last published or applied.
//
// Called without the host's state lock; failures throw kivo::Error.
#include <optional>
#include <string>

#include "sync/ancestry.hpp"
#include "sync/remote.hpp"
#include "sync/settings.hpp"
#include "sync/vault.hpp"

namespace kivo::sync {

inline constexpr std::string_view kHeaderObject = "header";

inline constexpr std::string_view kHeaderChangedText =
    "CONFIG_SYNC_CONFLICT: remote vault header changed while changing password";
inline constexpr std::string_view kHeaderUnprovenText =
    "CONFIG_SYNC_LOCKED: the backup password was changed on another device; enter the new backup password";

// A header of this vault on the server other than the one the settings hold: the device keeps
// it (so the password that opens it is the one this device accepts from now on), and the run
// fails with `failure` when there is one.
struct HeaderTaken {
  VaultHeader header;
  std::optional<std::string> failure;
};

// What a header of this vault read from the server (other than the held one, `held_bytes`)
// means for this device: kept and no failure when its proofs lead back to the held header or
// the held header is none of this device's changes; kept with kHeaderChangedText when this
// device's change was written over; kept with kHeaderUnprovenText without a proof that verifies.
HeaderTaken judge_remote_header(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                const StoredConfig& config, std::string_view held_bytes, const VaultHeader& remote,
                                std::string_view remote_bytes);

// The folder's "header", read once, must name this vault. Missing: strict mode writes the
// stored header create-only (a header another device wrote meanwhile is read and checked
// instead); append-only mode fails, as configuring would. Undecodable: "decode remote vault
// header". Another vault's header: "CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to
// another vault". The held header (the same bytes, or the same value): none. Another header of
// this vault: what judge_remote_header makes of it.
std::optional<HeaderTaken> check_vault_header(const WebDavTransport& transport, const RemoteVault& vault,
                                              const VaultKey& key, const StoredConfig& config);

// A strict head that does not lead back to `last` (the revision this device last published or
// applied): `last` was overwritten by a writer whose conditional write the server let through
// beside this device's. Its id, with the history read to find that out (the head's line and
// `last`'s, for their common ancestors); none when the head leads back to it, when it is the
// head, or when the server no longer has it (history cleanup removes only revisions the head
// led back to; the server is asked, not this device's cache). Parents the server no longer has
// end their line. Nothing counts as overwritten unless the head's whole line was read within the
// history bound: a line cut short may lead back to `last`. Cleanup keeps every revision of the
// head's line on a line the head reaches, so one the server holds that the whole line does not
// reach is one no head took. When cleanup removed the revisions the two lines shared, `base` is
// the state `last` was made on (its parents, folded, as this device can still read them; none
// for a root): none of this when this device cannot read them.
struct Overwritten {
  std::string revision_id;
  RevisionHistory history;
  std::optional<RevisionManifest> base;
};
std::optional<Overwritten> overwritten_revision(const WebDavTransport& transport, const RemoteVault& vault,
                                                const VaultKey& key, const RevisionManifest& head_revision,
                                                const std::optional<std::string>& last);

// Whether `revision` is `descendant` or one of its ancestors, looking at most `limit` revisions
// back.
bool leads_back_to(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                   const std::string& descendant, const std::string& revision, size_t limit);

}  // namespace kivo::sync
