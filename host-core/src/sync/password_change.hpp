#pragma once
// "configSync.changePassword": the vault key stays, only its wrapping changes. The server's
// header is opened with the current password (its key must be the one this device holds), the
// key is wrapped anew under the new password, the new header's proof is written (see
// header_proof.hpp), the header is read once more and replaced with a write that cannot pass
// over a concurrent change unnoticed (ETag-guarded in strict mode, read back in both modes),
// and only then is the new header kept in the local settings. A current password that opens
// this device's copy but not the server's header, or a header that changed meanwhile, is a
// change made elsewhere: "CONFIG_SYNC_CONFLICT: remote vault header changed while changing
// password", and the header that stands is kept when its proof verifies. Devices that hold the
// key go on syncing and take the new header at their next run.
//
// Holds the sync run lock throughout; the state lock only around reading and saving the
// settings. Neither the key derivations nor the WebDAV requests run under the state lock.
// Failures throw kivo::Error with a "CODE: message" text.
#include "support/json.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

Json change_password(SharedState& shared, const Json& params);

}  // namespace kivo::sync
