// scheduled.*: one delegate for the whole family, run under the state lock from the first
// check to the answer, which comes back as the delegate made it.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "scheduled/methods.hpp"

namespace kivo::rpc {
namespace {

Json scheduled_delegate(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  auto result = scheduled::handle(*guard, ctx.method, std::move(ctx.params));
  if (!result) throw RpcFailure(std::move(result.error()));
  return std::move(*result);
}

}  // namespace

void register_scheduled_methods(MethodTable& t) {
  t.add_prefix("scheduled.", scheduled_delegate, scheduled::method_names);
}

}  // namespace kivo::rpc
