#pragma once
// The host's one connection to kivo.sqlite.
//
// Interim form: it opens the file with the connection settings and creates the tables the
// settings code works on. Migrations and boot maintenance belong here too.
#include <filesystem>

#include "db/sqlite.hpp"

namespace kivo::db {

class Database {
 public:
  // Creates the parent folder when missing, opens the file and makes sure the tables exist.
  static Database open(const std::filesystem::path& path);

  Connection& conn() { return conn_; }

 private:
  explicit Database(Connection conn) : conn_(std::move(conn)) {}
  Connection conn_;
};

}  // namespace kivo::db
