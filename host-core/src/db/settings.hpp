#pragma once
// The app settings object and the other entries of the namespace "app".
//
// The settings object lives under ("app", "app"). Its retired member
// "planApprovalPermissionMode" never enters or leaves the store: it is removed on write and
// hidden on read (the row itself is not rewritten by a read).
#include <optional>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

inline constexpr std::string_view kAppNamespace = "app";
inline constexpr std::string_view kAppSettingsKey = "app";

std::optional<Json> get_setting(Connection& conn, std::string_view key);
void set_setting(Connection& conn, std::string_view key, const Json& value);

}  // namespace kivo::db
