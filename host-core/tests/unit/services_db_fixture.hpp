#pragma once
// A real SQLite file holding the tables that notifications, artifacts and the audit log work
// on, created with the schema's own DDL, and helpers that add the session and turn rows they
// refer to.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db/sqlite.hpp"
#include "support/files.hpp"

namespace kivo::testing {

inline constexpr const char* kServicesPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;";

inline constexpr const char* kServicesSchema = R"sql(
CREATE TABLE projects (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER NOT NULL
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off'
    CHECK (thinking_level IN ('off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'none', 'ultra', 'omit')),
  permission_mode TEXT NOT NULL DEFAULT 'inherit'
    CHECK (permission_mode IN ('inherit', 'ask', 'accept-edits', 'auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE turns (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  status TEXT NOT NULL DEFAULT 'running',
  provider_id TEXT,
  model_id TEXT,
  error_code TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  usage_json TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX idx_turns_session ON turns(session_id, started_at DESC);
CREATE INDEX idx_turns_ended_at ON turns(ended_at DESC);
CREATE UNIQUE INDEX idx_turns_one_running_session ON turns(session_id) WHERE status = 'running';
CREATE TABLE notifications (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('task.completed', 'task.failed')),
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  session_title TEXT NOT NULL,
  turn_id TEXT NOT NULL UNIQUE,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  read_at INTEGER
);
CREATE INDEX idx_notifications_created ON notifications(created_at DESC);
CREATE INDEX idx_notifications_unread ON notifications(created_at DESC) WHERE read_at IS NULL;
CREATE TABLE artifacts (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  op TEXT NOT NULL,
  turn_id TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, path)
) WITHOUT ROWID;
CREATE INDEX idx_artifacts_time ON artifacts(updated_at DESC);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  session_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX idx_audit_ts ON audit_log(ts);
CREATE INDEX idx_audit_session ON audit_log(session_id, ts) WHERE session_id IS NOT NULL;
)sql";

class ServicesDb : public ::testing::Test {
 protected:
  ServicesDb()
      : dir_(files::make_private_temp_dir(std::filesystem::temp_directory_path(), "kivo-services-db-")),
        conn_(db::Connection::open(dir_ / "kivo.sqlite")),
        conn(*conn_) {
    conn.exec_batch(kServicesPragmas);
    conn.exec_batch(kServicesSchema);
  }
  ~ServicesDb() override {
    conn_.reset();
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
  std::optional<db::Connection> conn_;
  db::Connection& conn;
};

}  // namespace kivo::testing
