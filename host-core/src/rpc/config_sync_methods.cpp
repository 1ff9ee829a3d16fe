/*
 * Routes the configSync methods to sync::handle through a single handler and translates its
 * failures into RPC errors. An Error passes through config_sync_rpc_err, which picks the code from
 * the start of the text; a cancellation is answered as a host shutdown.
 */
#include "rpc/config_sync_rpc.hpp"
#include "support/unicode.hpp"
#include "sync/handlers.hpp"
#include "sync/http.hpp"

namespace kivo::rpc {
namespace {

Json config_sync_handle(RequestContext& ctx) {
  try {
    return map_errors([&] { return sync::handle(ctx.method, ctx.params, *ctx.state, ctx.notify); }, config_sync_rpc_err);
  } catch (const sync::Cancelled&) {
    throw RpcFailure(1001, "host is shutting down", "HOST_SHUTTING_DOWN");
  }
}

}  // namespace

JsonRpcError config_sync_rpc_err(const Error& e) {
  const std::string& text = e.message();
  const size_t colon = text.find(':');
  // "CONFIG_SYNC_CONFLICT: x" gives that token and code 1008, with the full text kept as the
  // message. A token not listed below keeps code 1000 but is still sent as it stands.
  const std::string token =
      colon == std::string::npos ? "INTERNAL" : std::string(unicode::trim_whitespace(std::string_view(text).substr(0, colon)));
  int64_t code = 1000;
  if (token == "CONFIG_SYNC_LOCKED") {
    code = 1001;
  } else if (token == "CONFIG_SYNC_INVALID" || token == "CONFIG_SYNC_CRYPTO" || token == "CONFIG_SYNC_UNSUPPORTED" ||
             token == "CONFIG_SYNC_LIMIT_EXCEEDED" || token == "CONFIG_SYNC_MAPPING_REQUIRED" ||
             token == "CONFIG_SYNC_DEPENDENCY") {
    code = 1002;
  } else if (token == "CONFIG_SYNC_SECURITY") {
    code = 1003;
  } else if (token == "CONFIG_SYNC_CONFLICT") {
    code = 1008;
  }
  return rpc_err(code, text, token);
}

void register_config_sync_methods(MethodTable& t) {
  t.add_prefix("configSync.", config_sync_handle, sync::method_names);
}

}  // namespace kivo::rpc
