#pragma once
// The order the user gave the providers: the key-value entry ("app", "providers.order"), a JSON
// array of provider ids, first shown first. It may name deleted providers and lack new ones;
// every reorder that moves something replaces it with the whole current list.
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "providers/records.hpp"
#include "secrets.hpp"

namespace kivo::providers {

inline constexpr std::string_view kOrderKey = "providers.order";

// Sorts a list that is in creation order by the saved order, stably; providers the entry does
// not name follow in creation order. A damaged entry is logged and read as absent, so it never
// breaks a list; the next reorder replaces it.
void apply_saved_order(db::Connection& conn, std::vector<ProviderPublic>& providers);

// Moves "id" before or after "targetId" and saves the new order. False when either id names no
// provider (nothing is written); true otherwise, also when the provider is already there.
bool reorder_providers(db::Connection& conn, const SecretStore& secrets, const ProviderReorderInput& input);

}  // namespace kivo::providers
