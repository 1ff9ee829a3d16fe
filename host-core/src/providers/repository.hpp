#pragma once
// Reads and writes of the `providers` table.
#include <string_view>

#include "db/sqlite.hpp"

namespace kivo::providers {

// Whether a provider row with this id exists.
bool provider_exists(db::Connection& conn, std::string_view id);

}  // namespace kivo::providers
