/*
 * Passes settings through to the key-value store, stripping one retired member from the settings
 * object in both directions.
 */
#include "db/settings.hpp"

#include "db/kv.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kRetiredMember = "planApprovalPermissionMode";

}  // namespace

std::optional<Json> get_setting(Connection& conn, std::string_view key) {
  auto value = kv_get(conn, kAppNamespace, key);
  if (value && key == kAppSettingsKey && value->is_object()) value->erase(std::string(kRetiredMember));
  return value;
}

void set_setting(Connection& conn, std::string_view key, const Json& value) {
  if (key == kAppSettingsKey && value.is_object() && value.contains(kRetiredMember)) {
    // The caller's value is const, so the member is erased from a copy, made only when it is
    // present.
    Json copy = value;
    copy.erase(std::string(kRetiredMember));
    kv_set(conn, kAppNamespace, key, copy);
    return;
  }
  kv_set(conn, kAppNamespace, key, value);
}

}  // namespace kivo::db
