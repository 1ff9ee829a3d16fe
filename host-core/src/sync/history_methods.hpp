#pragma once
// "configSync.listHistory" and "configSync.restore". Listing only reads the vault and takes
// no sync run lock; a restore holds it throughout, publishes the old revision's content as a
// new revision on top of the current heads (so every device receives it as an ordinary
// change), takes a recovery point of the local state and stages the content here like an
// incoming change. Failures throw kivo::Error with a "CODE: message" text.
#include "outbox/line_queue.hpp"
#include "support/json.hpp"

namespace kivo {
class SharedState;
}

namespace kivo::sync {

Json list_history_method(SharedState& shared);
Json restore(SharedState& shared, const outbox::LineSender& sender, const Json& params);

}  // namespace kivo::sync
