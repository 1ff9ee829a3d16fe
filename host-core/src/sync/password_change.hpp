#pragma once
// "configSync.changePassword": the vault key stays, only its wrapping changes. The key is
// wrapped anew under the new password, the header on the server is replaced with a write that
// cannot overwrite a concurrent change (ETag-guarded in strict mode, read back in both modes),
// and only then is the new header kept in the local settings. Devices that hold the key go on
// syncing; a device that joins later needs the new password.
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
