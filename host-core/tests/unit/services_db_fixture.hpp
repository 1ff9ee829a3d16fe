#pragma once
// A real database file opened the way the host opens its own, with helpers that add the
// session and turn rows that notifications, artifacts and the audit log refer to.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/database.hpp"
#include "host_database.hpp"
#include "support/files.hpp"

namespace kivo::testing {

class ServicesDb : public ::testing::Test {
 protected:
  ServicesDb()
      : dir_(files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-services-db-")),
        db_(open_host_database(dir_ / "kivo.sqlite")),
        conn(db_->conn()) {}
  ~ServicesDb() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void add_session(const std::string& id, const std::string& title) {
    conn.prepare("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 0, 0)")
        .bind_all(id, title)
        .exec();
  }
  void add_turn(const std::string& id, const std::string& session_id, const std::string& status = "completed") {
    conn.prepare("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 0)")
        .bind_all(id, session_id, status)
        .exec();
  }
  void rename_session(const std::string& id, const std::string& title) {
    conn.prepare("UPDATE sessions SET title = ?1 WHERE id = ?2").bind_all(title, id).exec();
  }
  void delete_session(const std::string& id) {
    conn.prepare("DELETE FROM sessions WHERE id = ?1").bind(1, id).exec();
  }
  int64_t count(const std::string& sql) {
    auto st = conn.prepare(sql);
    return st.step() ? st.get_i64(0) : -1;
  }

  std::filesystem::path dir_;
  std::optional<db::Database> db_;
  db::Connection& conn;
};

}  // namespace kivo::testing
