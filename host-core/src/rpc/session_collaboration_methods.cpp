// Every "session.collaboration." method, served whole under the state lock by the
// collaboration module; its errors go through the collaboration mapper.
#include "rpc/dispatcher.hpp"
#include "rpc/errors.hpp"
#include "session_collaboration/operations.hpp"
#include "state.hpp"

namespace kivo::rpc {
namespace {

Json session_collaboration(RequestContext& ctx) {
  auto guard = ctx.state->lock();
  return map_errors([&] { return session_collaboration::handle(*guard->db, ctx.method, ctx.params); },
                    session_collaboration_rpc_err);
}

}  // namespace

void register_session_collaboration_methods(MethodTable& t) {
  t.add_prefix(session_collaboration::kMethodPrefix, session_collaboration, session_collaboration::method_names);
}

}  // namespace kivo::rpc
