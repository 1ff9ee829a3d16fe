#pragma once
// What a sync run checks of the vault before it publishes: that the folder still holds this
// vault's header, and, in strict mode, that the head still leads back to the revision this
// device last published or applied.
//
// Called without the host's state lock; failures throw kivo::Error.
#include <optional>
#include <string>

#include "sync/ancestry.hpp"
#include "sync/remote.hpp"
#include "sync/settings.hpp"

namespace kivo::sync {

inline constexpr std::string_view kHeaderObject = "header";

// The folder's "header" must name this vault. Missing: strict mode writes the stored header
// create-only (a header another device wrote meanwhile is read and checked instead); append-only
// mode fails, as configuring would. Another vault's header:
// "CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault".
void check_vault_header(const WebDavTransport& transport, const StoredConfig& config);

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
