/*
 * Construction makes the folder and opens the database in it; destruction closes the database and
 * then deletes the folder. The add functions write through the same connection that conn() hands
 * out, with times of 0 and only a few columns set, so tests can mix them with their own SQL.
 */
#pragma once
// A real database file in a private temporary folder, opened the way the host opens its own,
// with helpers that put rows into the tables the settings code reads.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "db/database.hpp"
#include "host_database.hpp"
#include "support/files.hpp"

namespace kivo::testing {

class TempDatabase {
 public:
  TempDatabase()
      : dir_(files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-db-test-")) {
    db_.emplace(open_host_database(dir_ / "kivo.sqlite"));
  }
  ~TempDatabase() {
    // Closes the database first, since Windows will not delete an open file.
    db_.reset();
    std::error_code ec;
    // The error_code form keeps a failed cleanup from throwing out of the destructor, which would
    // end the process.
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would delete the same folder a second time.
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  db::Connection& conn() { return db_->conn(); }
  db::Database& database() { return *db_; }
  const std::filesystem::path& dir() const { return dir_; }

  void add_provider(const std::string& id) {
    conn()
        .prepare("INSERT INTO providers (id, name, created_at, updated_at) VALUES (?1, ?1, 0, 0)")
        .bind(1, id)
        .exec();
  }
  void delete_provider(const std::string& id) {
    conn().prepare("DELETE FROM providers WHERE id = ?1").bind(1, id).exec();
  }
  void add_session(const std::string& id) {
    conn().prepare("INSERT INTO sessions (id, created_at, updated_at) VALUES (?1, 0, 0)").bind(1, id).exec();
  }
  void add_turn(const std::string& id, const std::string& session_id, const std::string& status) {
    conn()
        .prepare("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 0)")
        .bind_all(id, session_id, status)
        .exec();
  }
  // The id also serves as the tool call id, and the turn is always 't'.
  void add_plan_approval(const std::string& id, const std::string& session_id, const std::string& status,
                         const std::optional<std::string>& execution_state) {
    conn()
        .prepare(
            "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, "
            "created_at, updated_at, execution_state) VALUES (?1, ?2, 't', ?1, '{}', ?3, 0, 0, ?4)")
        .bind_all(id, session_id, status, execution_state)
        .exec();
  }

 private:
  std::filesystem::path dir_;
  // Optional so that the destructor can close it early.
  std::optional<db::Database> db_;
};

}  // namespace kivo::testing
