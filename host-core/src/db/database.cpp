#include "db/database.hpp"

#include <system_error>

namespace kivo::db {
namespace {

constexpr const char* kConnectionSettings =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;"
    "PRAGMA trusted_schema = ON;";

constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS kv (
  ns TEXT NOT NULL,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (ns, key)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS providers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  vendor_key TEXT NOT NULL DEFAULT 'custom',
  type TEXT NOT NULL DEFAULT 'openai_compatible',
  protocol TEXT NOT NULL DEFAULT 'openai_compatible',
  api_style TEXT,
  auth_kind TEXT NOT NULL DEFAULT 'api_key_and_base_url',
  base_url TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  secret_ref TEXT,
  default_model_id TEXT,
  config_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  owner_plugin_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_providers_owner ON providers(owner_plugin_id) WHERE owner_plugin_id IS NOT NULL;
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off'
    CHECK (thinking_level IN ('off','minimal','low','medium','high','xhigh','max','none','ultra','omit')),
  permission_mode TEXT NOT NULL DEFAULT 'inherit'
    CHECK (permission_mode IN ('inherit','ask','accept-edits','auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
CREATE TABLE IF NOT EXISTS turns (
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
CREATE INDEX IF NOT EXISTS idx_turns_session ON turns(session_id, started_at DESC);
CREATE INDEX IF NOT EXISTS idx_turns_ended_at ON turns(ended_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_turns_one_running_session ON turns(session_id) WHERE status = 'running';
CREATE TABLE IF NOT EXISTS plan_approvals (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'plan' CHECK (kind IN ('plan','goal')),
  plan_json TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  question TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL
    CHECK (status IN ('pending','approved','changes_requested','rejected','expired','interrupted')),
  action TEXT CHECK (action IN ('approve','request_changes','reject')),
  target_permission_mode TEXT CHECK (target_permission_mode IN ('ask','accept-edits','auto')),
  feedback TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  expires_at INTEGER,
  resolved_at INTEGER,
  error_code TEXT,
  artifact_relative_path TEXT,
  artifact_sha256 TEXT,
  artifact_size_bytes INTEGER,
  version INTEGER NOT NULL DEFAULT 1,
  execution_id TEXT UNIQUE,
  execution_state TEXT CHECK (execution_state IN ('queued','running','completed','interrupted'))
);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_session ON plan_approvals(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_pending ON plan_approvals(status, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_plan_approvals_one_pending_session
  ON plan_approvals(session_id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_queue
  ON plan_approvals(execution_state, created_at DESC) WHERE execution_state IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_id
  ON plan_approvals(execution_id) WHERE execution_id IS NOT NULL;
)sql";

// Projects, and the scheduled tasks and runs that project removal reads and pauses. Kept apart
// from the list above so the full schema can replace both in one piece.
constexpr const char* kProjectTables = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS scheduled_tasks (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  prompt TEXT NOT NULL,
  cadence TEXT NOT NULL DEFAULT 'manual',
  enabled INTEGER NOT NULL DEFAULT 1,
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  last_run_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'running',
  error_code TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
);
CREATE INDEX IF NOT EXISTS idx_task_runs ON task_runs(task_id, started_at DESC);
)sql";

}  // namespace

Database Database::open(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw os_error(ec.value());
  }
  Connection conn = with_context("open sqlite", [&] { return Connection::open(path); });
  conn.exec_batch(kConnectionSettings);
  in_transaction(conn, [&] {
    conn.exec_batch(kTables);
    conn.exec_batch(kProjectTables);
  });
  return Database(std::move(conn));
}

}  // namespace kivo::db
