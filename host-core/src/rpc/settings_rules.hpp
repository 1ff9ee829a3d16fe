#pragma once
// The rules of the app settings object: the checks a change must pass, the merge of a change
// into the stored object, the normalisation applied on every read and write, the pruning of
// image bindings whose provider is gone, and the idle rule for the default command shell.
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::rpc {

// What settings.get starts from when nothing is stored.
Json default_settings();

// The checks of settings.set, in their fixed order; the first failure is thrown as an
// RpcFailure (1002). Params that are not an object are refused.
void validate_settings_params(const Json& params);

// Why a "promptEnhancementUserTemplate" value is refused, or none when it is acceptable.
std::optional<std::string> prompt_enhancement_template_error(const Json& value);

// The params' top-level members replace those of the stored object (an empty object when
// the stored value is missing or not an object). Nested objects are replaced whole.
Json merge_settings_value(const Json* stored, const Json& params);

// Values that are not objects come back unchanged.
Json normalize_settings_value(Json value);

// Sets "imageGeneration" to null and drops "imageGenerationModels" entries whose provider
// does not exist. Returns whether anything changed; database failures are thrown.
bool prune_unresolvable_image_bindings(Json& value, db::Connection& conn);

// Refuses (1008 PLAN_CONFIGURATION_BLOCKED) while a turn runs or a plan approval or plan
// execution is open. Runs under the state lock, so nothing can start between the check and
// the store.
void gate_default_command_shell_setting(db::Connection& conn);

}  // namespace kivo::rpc
