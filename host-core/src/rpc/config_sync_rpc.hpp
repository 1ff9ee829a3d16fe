#pragma once
// The "configSync." method family and its error mapper.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"

namespace kivo::rpc {

// The code token before the first colon (trimmed; "INTERNAL" without a colon) picks the number.
JsonRpcError config_sync_rpc_err(const Error& e);
void register_config_sync_methods(MethodTable& table);

}  // namespace kivo::rpc
