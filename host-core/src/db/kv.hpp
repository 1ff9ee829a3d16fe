#pragma once
// The key-value store: small JSON documents in the `kv` table, one per namespace and key.
//
// Values are written compact with object keys in ascending byte order and read back whole.
// None of these opens a transaction: each is one statement, and a caller that changes several
// rows together opens its own. The caller holds the state lock.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"
#include "support/json.hpp"

namespace kivo::db {

// The stored value, or none when no row exists. A stored text that is not one JSON value
// fails with the parser's message; the row is left as it is.
std::optional<Json> kv_get(Connection& conn, std::string_view ns, std::string_view key);

// Every row of the namespace as its stored text, by key: one query for a caller that reads many
// rows. kv_value_of reads a text as kv_get reads it.
std::map<std::string, std::string, std::less<>> kv_texts(Connection& conn, std::string_view ns);
Json kv_value_of(std::string_view text);

// Stores the value, replacing an earlier one in place, stamped with the current time.
void kv_set(Connection& conn, std::string_view ns, std::string_view key, const Json& value);

// Removes the row if there is one.
void kv_delete(Connection& conn, std::string_view ns, std::string_view key);

}  // namespace kivo::db
