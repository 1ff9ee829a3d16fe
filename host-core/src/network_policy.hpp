#pragma once
// Whether endpoints the user typed in may use plain HTTP, from the app setting
// "networkPolicy". The flag in effect is one process-wide atomic, set at start-up and after
// every settings change and read by config sync without any lock.
#include "support/json.hpp"

namespace kivo::network_policy {

// The flag a settings object asks for; no settings (nullptr) or no usable policy is relaxed.
bool relaxed_from_settings(const Json* settings);

// Sets the process-wide flag from the settings.
void apply_from_settings(const Json* settings);

// The process-wide flag; true until the first apply.
bool relaxed();

}  // namespace kivo::network_policy
