/*
 * Reduces the "networkPolicy" setting to one flag, which apply_from_settings stores and relaxed()
 * loads.
 */
#include "network_policy.hpp"

#include <atomic>

namespace kivo::network_policy {
namespace {

std::atomic<bool> g_relaxed{true};  // RELAXED

}  // namespace

bool relaxed_from_settings(const Json* settings) {
  if (!settings || !settings->is_object()) return true;
  const Json* policy = json::member(*settings, "networkPolicy");
  if (!policy || !policy->is_object()) return true;
  // A known mode decides alone; another text falls through, so mode "x" with
  // allowInsecureUserEndpoints false gives strict.
  if (auto mode = json::string_member(*policy, "mode")) {
    if (*mode == "relaxed") return true;
    if (*mode == "strict") return false;
  }
  // The older switch; anything but a boolean counts as allowed.
  return json::bool_member(*policy, "allowInsecureUserEndpoints").value_or(true);
}

void apply_from_settings(const Json* settings) {
  // Relaxed ordering is enough because the flag publishes no other data.
  g_relaxed.store(relaxed_from_settings(settings), std::memory_order_relaxed);
}

bool relaxed() { return g_relaxed.load(std::memory_order_relaxed); }

}  // namespace kivo::network_policy
