#include "db_fixtures.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace kivo::testing {
namespace {

// A run of whitespace is only remembered, and written as one space when the next other character
// arrives. Leading and trailing runs therefore vanish: " a \n b " becomes "a b". Whitespace inside
// quoted SQL literals is collapsed too.
std::string collapse_space(std::string_view s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Keeps an SQL NULL, such as the default of a column that declares none, apart from an empty text.
std::string col(db::Statement& st, int i) { return st.is_null(i) ? "NULL" : st.get_text(i); }

}  // namespace

std::filesystem::path db_fixture_path(int version) {
  return std::filesystem::path(KIVO_DB_FIXTURES_DIR) / fmt::format("v{}.sql", version);
}

void load_db_fixture(const std::filesystem::path& db, int version) {
  std::ifstream in(db_fixture_path(version), std::ios::binary);
  // Checked before the connection is opened, so a missing fixture does not leave a new database
  // file behind.
  if (!in) throw std::runtime_error("missing fixture " + db_fixture_path(version).string());
  std::stringstream ss;
  ss << in.rdbuf();
  auto conn = db::Connection::open(db);
  // Run ahead of the fixture because SQLite cannot switch to WAL inside a transaction. The mode is
  // stored in the file, so later connections find it.
  conn.exec_batch("PRAGMA journal_mode = WAL;");
  conn.exec_batch(ss.str());
}

void exec_sql(const std::filesystem::path& db, std::string_view sql) {
  auto conn = db::Connection::open(db);
  conn.exec_batch(sql);
}

std::vector<std::string> schema_shape(db::Connection& conn) {
  std::vector<std::string> lines;
  std::vector<std::pair<std::string, std::string>> objects;  // (type, name)
  {
    auto st = conn.prepare(
        "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
    while (st.step()) {
      std::string type = st.get_text(0), name = st.get_text(1), sql = st.get_opt_text(2).value_or("");
      if (type == "trigger" || (type == "table" && sql.find("VIRTUAL TABLE") != std::string::npos)) {
        lines.push_back(type + " " + name + ": " + collapse_space(sql));
      }
      objects.emplace_back(type, name);
    }
  }
  for (const auto& [type, name] : objects) {
    if (type != "table") continue;
    {
      auto st = conn.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1) ORDER BY name");
      st.bind(1, name);
      while (st.step()) {
        lines.push_back(fmt::format("column {}.{} {} notnull={} default={} pk={}", name, st.get_text(0),
                                    st.get_text(1), st.get_i64(2), col(st, 3), st.get_i64(4)));
      }
    }
    {
      auto st = conn.prepare(
          "SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?1) ORDER BY \"from\"");
      st.bind(1, name);
      while (st.step()) {
        // The target column is NULL when the foreign key names just the parent table and so means
        // its primary key.
        lines.push_back(fmt::format("fk {}.{} -> {}({}) update={} delete={}", name, st.get_text(1), st.get_text(0),
                                    col(st, 2), st.get_text(3), st.get_text(4)));
      }
    }
    std::vector<std::pair<std::string, std::string>> indexes;
    {
      auto st = conn.prepare("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?1) ORDER BY name");
      st.bind(1, name);
      while (st.step()) {
        indexes.emplace_back(st.get_text(0), fmt::format("unique={} origin={} partial={}", st.get_i64(1),
                                                         st.get_text(2), st.get_i64(3)));
      }
    }
    for (const auto& [index, flags] : indexes) {
      std::string cols;
      // key = 1 leaves out the trailing columns SQLite adds to reach the row, such as the rowid.
      // Order matters in an index, so seqno is kept: (a, b DESC) gives "a,b DESC". An expression
      // has no column name and shows as NULL; the SQL added below tells such indexes apart.
      auto st = conn.prepare("SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno");
      st.bind(1, index);
      while (st.step()) cols += (cols.empty() ? "" : ",") + col(st, 0) + (st.get_i64(1) ? " DESC" : "");
      std::string sql;
      // Automatic indexes come from UNIQUE or PRIMARY KEY constraints and have no SQL text in
      // sqlite_master.
      if (!index.starts_with("sqlite_autoindex_")) {
        auto q = conn.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
        q.bind(1, index);
        if (q.step()) sql = " sql=" + collapse_space(q.get_text(0));
      }
      lines.push_back(fmt::format("index {} on {}({}) {}{}", index, name, cols, flags, sql));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Both lists must be sorted, as schema_shape() returns them, or set_difference has undefined
// behaviour. With got {a, b} and want {b, c} the result is "+ a" and then "- c", each ending in a
// newline.
std::string shape_difference(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  std::vector<std::string> extra, missing;
  std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
  std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
  std::string out;
  for (const auto& l : extra) out += "+ " + l + "\n";
  for (const auto& l : missing) out += "- " + l + "\n";
  return out;
}

std::map<std::string, int64_t> row_counts(db::Connection& conn) {
  std::vector<std::string> tables;
  {
    // The pattern needs at least one character after "messages_fts", so a table of exactly that
    // name is still counted.
    auto st = conn.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'messages_fts_%' ORDER BY name");
    while (st.step()) tables.push_back(st.get_text(0));
  }
  std::map<std::string, int64_t> out;
  for (const auto& t : tables) out[t] = count_rows(conn, t);
  return out;
}

int64_t count_rows(db::Connection& conn, std::string_view table, std::string_view where) {
  std::string sql = fmt::format("SELECT COUNT(*) FROM \"{}\"", table);
  // The condition goes in as raw SQL without its keyword: table "t" and where "x > 1" give SELECT
  // COUNT(*) FROM "t" WHERE x > 1.
  if (!where.empty()) sql += fmt::format(" WHERE {}", where);
  return conn.query_i64(sql).value_or(-1);
}

std::string query_text(db::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st.step() || st.is_null(0)) return "";
  return st.get_text(0);
}

// -1 stands for no value, so a query that can really yield -1 cannot be told apart from it.
int64_t query_int(db::Connection& conn, std::string_view sql) { return conn.query_i64(sql).value_or(-1); }

// Reads the one file named. For a database in WAL mode, committed changes may still sit in the
// "-wal" file beside it until a checkpoint.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace kivo::testing
