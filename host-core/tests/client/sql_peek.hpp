#pragma once
// A second connection to a host's database, for checks and for rows no method writes yet.
#include <filesystem>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace kivo::testing {

// Every row of a query, columns joined by "|", NULL as "<null>".
inline std::vector<std::string> query_rows(db::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto st = conn.prepare(sql);
  while (st.step()) {
    std::string row;
    for (int i = 0; i < st.column_count(); ++i) {
      if (i) row += '|';
      row += st.is_null(i) ? "<null>" : st.get_text(i);
    }
    out.push_back(row);
  }
  return out;
}

class Sql {
 public:
  explicit Sql(const std::filesystem::path& data_dir) : conn_(db::Connection::open(data_dir / "kivo.sqlite")) {
    conn_.exec_batch("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
  }
  void exec(const std::string& sql) { conn_.exec_batch(sql); }
  int64_t count(const std::string& sql) {
    auto st = conn_.prepare(sql);
    st.step();
    return st.get_i64(0);
  }
  // The first column of every row, NULL as "<null>".
  std::vector<std::string> texts(const std::string& sql) {
    std::vector<std::string> out;
    auto st = conn_.prepare(sql);
    while (st.step()) out.push_back(st.is_null(0) ? "<null>" : st.get_text(0));
    return out;
  }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(conn_, sql); }
  db::Connection& conn() { return conn_; }

 private:
  db::Connection conn_;
};

}  // namespace kivo::testing
