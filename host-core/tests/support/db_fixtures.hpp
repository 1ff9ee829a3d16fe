#pragma once
// Test helpers for kivo.sqlite: the hand-built fixtures of older schema versions, and views of
// a database that tests compare (its schema, its row counts, its bytes).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"

namespace kivo::testing {

// tests/fixtures/db/v{version}.sql.
std::filesystem::path db_fixture_path(int version);
// Creates the database at `db` (in WAL mode, as the host of that version left it) from the
// fixture of `version`.
void load_db_fixture(const std::filesystem::path& db, int version);
// Runs SQL on a database file through a connection of its own.
void exec_sql(const std::filesystem::path& db, std::string_view sql);

// One line per schema fact, sorted: each table's columns (name, type, not null, default,
// primary key position) in name order, its foreign keys, its indexes with their key columns
// (and the SQL of the explicit ones), each trigger and virtual table. Column order is left
// out: migrated tables have their later columns at the end.
std::vector<std::string> schema_shape(db::Connection& conn);
// The lines only `got` has ("+ ...") and those only `want` has ("- ..."); empty when equal.
std::string shape_difference(const std::vector<std::string>& got, const std::vector<std::string>& want);
// Every table of the schema that holds rows of its own (no FTS shadow tables), by name.
std::map<std::string, int64_t> row_counts(db::Connection& conn);
int64_t count_rows(db::Connection& conn, std::string_view table, std::string_view where = {});
// The first column of the first row, as text ("" for NULL or no row).
std::string query_text(db::Connection& conn, std::string_view sql);
int64_t query_int(db::Connection& conn, std::string_view sql);

std::string file_bytes(const std::filesystem::path& path);

}  // namespace kivo::testing
