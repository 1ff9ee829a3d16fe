/*
 * Builds the SQL text that creates the tables, indexes and triggers of the database; it hands out
 * text and runs nothing. Most definitions are Objects, which create() renders either plainly for
 * the main batch or with IF NOT EXISTS for the create_if_missing functions, so both forms come
 * from one text. The tables sessions and turn_queue are put together by functions because their
 * columns or checks vary. Plan approvals and collaboration are separate fixed batches whose
 * foreign keys name sessions and, for collaboration, turns.
 */
#include "db/schema.hpp"

#include <array>

namespace kivo::db::schema {
namespace {

// One object of the main batch: "CREATE {kind} {definition};", where the definition starts
// with the object's name, so the same text can be created with IF NOT EXISTS.
struct Object {
  std::string_view kind;  // "TABLE", "INDEX", "UNIQUE INDEX", "VIRTUAL TABLE", "TRIGGER"
  std::string_view definition;
};

// Each result ends with a semicolon and a line feed, so results can be joined into one batch:
// kIdxTurnsEndedAt with false gives "CREATE INDEX idx_turns_ended_at ON turns(ended_at DESC);".
std::string create(const Object& o, bool if_not_exists) {
  std::string out = "CREATE ";
  out += o.kind;
  out += if_not_exists ? " IF NOT EXISTS " : " ";
  out += o.definition;
  out += ";\n";
  return out;
}

// Becomes the CHECK on sessions.thinking_level in the main batch: the database refuses a level
// that is not listed here.
constexpr std::array<std::string_view, 10> kThinkingLevels = {
    "off", "minimal", "low", "medium", "high", "xhigh", "max", "none", "ultra", "omit"};
// Lacks "none" and "ultra", so a sessions table built from this list refuses both.
constexpr std::array<std::string_view, 8> kThinkingLevelsV19 = {
    "off", "minimal", "low", "medium", "high", "xhigh", "max", "omit"};

// (ns, key) is the whole identity of a row. WITHOUT ROWID stores the rows in that order, so one
// namespace is read as one range without a second index.
constexpr Object kKv{"TABLE", R"(kv (
  ns TEXT NOT NULL,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (ns, key)
) WITHOUT ROWID)"};

// The upsert in projects.cpp depends on UNIQUE here: ON CONFLICT(path) is an error without a
// unique constraint on that column.
constexpr Object kProjects{"TABLE", R"(projects (
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  pinned INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_opened_at INTEGER NOT NULL
))"};

// Only name and the two times are NOT NULL without a default; an insert that leaves out the other
// such columns gets an enabled, openai_compatible provider with an empty JSON object as config.
constexpr Object kProviders{"TABLE", R"(providers (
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
))"};
// Partial: rows without an owner are not in it. A query can use it only if its condition rules out
// NULL, as "owner_plugin_id = ?" does.
constexpr Object kIdxProvidersOwner{
    "INDEX", "idx_providers_owner ON providers(owner_plugin_id) WHERE owner_plugin_id IS NOT NULL"};

// Models are deleted with their provider, provided the connection has foreign keys switched on,
// which SQLite treats as a setting of each connection. With provider_id first in the key, the
// models of one provider lie together.
constexpr Object kModels{"TABLE", R"(models (
  provider_id TEXT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'user',
  capabilities_json TEXT NOT NULL DEFAULT '[]',
  context_window INTEGER,
  max_output_tokens INTEGER,
  deprecated INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (provider_id, model_id)
) WITHOUT ROWID)"};

constexpr Object kIdxSessionsUpdated{"INDEX", "idx_sessions_updated ON sessions(updated_at DESC)"};
// Serves the joins from a project to its sessions; sessions without a project are left out.
constexpr Object kIdxSessionsProject{
    "INDEX", "idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL"};
constexpr Object kIdxSessionsDeleted{
    "INDEX", "idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL"};

// Two rules are kept here: a plugin's source can record an external id once, and a session has at
// most one origin. Deleting the session removes its origin, after which the same external id can
// be recorded again.
constexpr Object kSessionImportOrigins{"TABLE", R"(session_import_origins (
  plugin_id TEXT NOT NULL,
  source_id TEXT NOT NULL,
  external_id TEXT NOT NULL,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  source_label TEXT,
  origin_json TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (plugin_id, source_id, external_id)
))"};
// The UNIQUE above finds one external id; this index gives the rows of a source newest first.
constexpr Object kIdxSessionImportOriginsPlugin{
    "INDEX", "idx_session_import_origins_plugin ON session_import_origins(plugin_id, source_id, created_at DESC)"};

// 'running' is the one status the schema itself relies on: it is the default and the word that
// idx_turns_one_running_session tests.
constexpr Object kTurns{"TABLE", R"(turns (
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
))"};
constexpr Object kIdxTurnsSession{"INDEX", "idx_turns_session ON turns(session_id, started_at DESC)"};
constexpr Object kIdxTurnsEndedAt{"INDEX", "idx_turns_ended_at ON turns(ended_at DESC)"};
// Allows one running turn per session: a second insert fails until the first turn's status
// changes. Turns with another status are outside the index, so a session can have many of them.
constexpr Object kIdxTurnsOneRunningSession{
    "UNIQUE INDEX", "idx_turns_one_running_session ON turns(session_id) WHERE status = 'running'"};

// turn_queue, column by column: the migration 14 to 15 creates it without the two late ones.
struct Column {
  std::string_view definition;
  bool late;  // added by a later version (16: session_message_id, 18: priority)
};
// Keep a late column nullable or give it a default: ALTER TABLE ADD COLUMN refuses a bare NOT
// NULL. It also appends, so a table extended that way has the column last and not in the place
// shown here; queries should name their columns.
constexpr std::array<Column, 12> kTurnQueueColumns = {{
    {"id TEXT PRIMARY KEY", false},
    {"session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE", false},
    {"principal TEXT NOT NULL", false},
    {"idempotency_key TEXT", false},
    {"input_hash TEXT NOT NULL", false},
    {"content TEXT NOT NULL", false},
    {"attachments_json TEXT", false},
    {"session_message_id TEXT", true},
    {"permission_mode TEXT NOT NULL", false},
    {"position INTEGER NOT NULL", false},
    {"priority INTEGER", true},
    {"created_at INTEGER NOT NULL", false},
}};
constexpr Object kIdxTurnQueueSession{"INDEX", "idx_turn_queue_session ON turn_queue(session_id, position)"};
// Refuses a key repeated by the same principal in the same session. Rows without a key are outside
// the index and may repeat.
constexpr Object kIdxTurnQueueIdempotency{
    "UNIQUE INDEX",
    "idx_turn_queue_idempotency ON turn_queue(session_id, principal, idempotency_key) "
    "WHERE idempotency_key IS NOT NULL"};

// The separator depends on whether a column has been written, not on its index, so a skipped
// column leaves no stray comma. Without the late columns, 10 of the 12 are written.
std::string turn_queue_table(bool with_late_columns, bool if_not_exists) {
  std::string out = if_not_exists ? "CREATE TABLE IF NOT EXISTS turn_queue (" : "CREATE TABLE turn_queue (";
  bool first = true;
  for (const auto& c : kTurnQueueColumns) {
    if (c.late && !with_late_columns) continue;
    out += first ? "\n  " : ",\n  ";
    out += c.definition;
    first = false;
  }
  out += "\n);\n";
  return out;
}

// UNIQUE on turn_id allows one notification per turn. That column has no foreign key, so deleting
// a turn leaves its notification; deleting the session removes it.
constexpr Object kNotifications{"TABLE", R"(notifications (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('task.completed', 'task.failed')),
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  session_title TEXT NOT NULL,
  turn_id TEXT NOT NULL UNIQUE,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  read_at INTEGER
))"};
constexpr Object kIdxNotificationsCreated{"INDEX", "idx_notifications_created ON notifications(created_at DESC)"};
// Setting read_at takes a row out of this index, so it holds the unread ones alone.
constexpr Object kIdxNotificationsUnread{
    "INDEX", "idx_notifications_unread ON notifications(created_at DESC) WHERE read_at IS NULL"};

// mid is the rowid under a name of its own, and the search index refers to messages by it. An
// INTEGER PRIMARY KEY keeps its values through VACUUM, which an undeclared rowid need not.
// Deleting a turn keeps its messages and clears their turn_id.
constexpr Object kMessages{"TABLE", R"(messages (
  mid INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT REFERENCES turns(id) ON DELETE SET NULL,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  tool_name TEXT,
  is_error INTEGER NOT NULL DEFAULT 0,
  text TEXT,
  created_at INTEGER NOT NULL,
  UNIQUE (session_id, seq)
))"};
// An external-content index: it holds the terms but reads the text from messages by mid, so it
// stays in step only through the three triggers below. The trigram tokenizer finds substrings, but
// a MATCH term of fewer than three characters finds nothing.
constexpr Object kMessagesFts{
    "VIRTUAL TABLE",
    "messages_fts USING fts5(text, content='messages', content_rowid='mid', tokenize='trigram')"};
// Has the same NULL test as the delete trigger, so an entry is removed exactly where one was
// added.
constexpr Object kMessagesAi{"TRIGGER", R"(messages_ai AFTER INSERT ON messages WHEN new.text IS NOT NULL BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.mid, new.text);
END)"};
// The FTS5 'delete' command works out the terms to remove from the text it is given, so this must
// be the text that was indexed; another text would leave the index inconsistent.
constexpr Object kMessagesAd{"TRIGGER", R"(messages_ad AFTER DELETE ON messages WHEN old.text IS NOT NULL BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.mid, old.text);
END)"};
// Each statement has its own test because text may change to or from NULL: from NULL only the
// insert acts, to NULL only the delete. The old entry goes first, as both use the same rowid.
// Updates that do not set text leave the index alone.
constexpr Object kMessagesAu{"TRIGGER", R"(messages_au AFTER UPDATE OF text ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) SELECT 'delete', old.mid, old.text WHERE old.text IS NOT NULL;
  INSERT INTO messages_fts(rowid, text) SELECT new.mid, new.text WHERE new.text IS NOT NULL;
END)"};

// One row per path in a session, so a later operation on the same path has to replace or update
// the row instead of adding one.
constexpr Object kArtifacts{"TABLE", R"(artifacts (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  op TEXT NOT NULL,
  turn_id TEXT,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (session_id, path)
) WITHOUT ROWID)"};
constexpr Object kIdxArtifactsTime{"INDEX", "idx_artifacts_time ON artifacts(updated_at DESC)"};

// A revision number can be used once per session and root_user_id. The latter has no foreign key,
// so deleting a message does not touch these rows; deleting the session does.
constexpr Object kMessageRevisions{"TABLE", R"(message_revisions (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  root_user_id TEXT NOT NULL,
  revision_index INTEGER NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0,
  message_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  UNIQUE (session_id, root_user_id, revision_index)
))"};
constexpr Object kIdxMessageRevisionsRoot{
    "INDEX", "idx_message_revisions_root ON message_revisions(session_id, root_user_id, revision_index)"};

// SET NULL keeps a task whose project is deleted; it goes on without a folder.
constexpr Object kScheduledTasks{"TABLE", R"(scheduled_tasks (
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
))"};

// A run is deleted with its task but outlives its session, with session_id then NULL.
constexpr Object kTaskRuns{"TABLE", R"(task_runs (
  id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL REFERENCES scheduled_tasks(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  status TEXT NOT NULL DEFAULT 'running',
  error_code TEXT,
  started_at INTEGER NOT NULL,
  ended_at INTEGER
))"};
constexpr Object kIdxTaskRuns{"INDEX", "idx_task_runs ON task_runs(task_id, started_at DESC)"};

// No foreign key links this to providers.secret_ref, so deleting a provider does not remove the
// row here.
constexpr Object kSecretsMeta{"TABLE", R"(secrets_meta (
  secret_ref TEXT PRIMARY KEY,
  owner_kind TEXT NOT NULL DEFAULT 'provider',
  owner_id TEXT,
  kind TEXT NOT NULL DEFAULT 'api_key',
  backend TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) WITHOUT ROWID)"};

// session_id has no foreign key on purpose of the table's shape: entries remain, with their id,
// after the session is deleted.
constexpr Object kAuditLog{"TABLE", R"(audit_log (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  kind TEXT NOT NULL,
  session_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}'
))"};
constexpr Object kIdxAuditTs{"INDEX", "idx_audit_ts ON audit_log(ts)"};
// Gives one session's entries in time order; entries without a session are found through
// idx_audit_ts.
constexpr Object kIdxAuditSession{
    "INDEX", "idx_audit_session ON audit_log(session_id, ts) WHERE session_id IS NOT NULL"};

// An index or trigger can be created only once its table exists, so each is added after the table
// it belongs to. A new Object has no effect on a new database until it is added here.
std::string build_main_batch() {
  std::string out;
  // Without IF NOT EXISTS, an object that already exists makes the batch fail instead of being
  // passed over.
  auto add = [&](const Object& o) { out += create(o, false); };
  add(kKv);
  add(kProjects);
  add(kProviders);
  add(kIdxProvidersOwner);
  add(kModels);
  out += sessions_table("sessions", kThinkingLevels);
  out += sessions_indexes();
  add(kSessionImportOrigins);
  add(kIdxSessionImportOriginsPlugin);
  add(kTurns);
  add(kIdxTurnsSession);
  add(kIdxTurnsEndedAt);
  add(kIdxTurnsOneRunningSession);
  out += turn_queue_table(true, false);
  add(kIdxTurnQueueSession);
  add(kIdxTurnQueueIdempotency);
  add(kNotifications);
  add(kIdxNotificationsCreated);
  add(kIdxNotificationsUnread);
  add(kMessages);
  add(kMessagesFts);
  add(kMessagesAi);
  add(kMessagesAd);
  add(kMessagesAu);
  add(kArtifacts);
  add(kIdxArtifactsTime);
  add(kMessageRevisions);
  add(kIdxMessageRevisionsRoot);
  add(kScheduledTasks);
  add(kTaskRuns);
  add(kIdxTaskRuns);
  add(kSecretsMeta);
  add(kAuditLog);
  add(kIdxAuditTs);
  add(kIdxAuditSession);
  return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference may be held. C++
// guards this initialisation against concurrent first calls.
const std::string& main_batch() {
  static const std::string batch = build_main_batch();
  return batch;
}

// A session can have one pending approval at a time, through the partial unique index. A CHECK
// passes on NULL, so action, target_permission_mode and execution_state may stay empty until they
// are known; likewise NULLs do not collide under UNIQUE, so many rows may lack an execution_id.
// Running the batch again is harmless, but it adds no column to a table that exists.
const std::string_view kPlanApprovalBatch = R"(CREATE TABLE IF NOT EXISTS plan_approvals (
  request_id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  turn_id TEXT NOT NULL,
  tool_call_id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL DEFAULT 'plan' CHECK (kind IN ('plan', 'goal')),
  plan_json TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  question TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL CHECK (status IN ('pending', 'approved', 'changes_requested', 'rejected', 'expired', 'interrupted')),
  action TEXT CHECK (action IN ('approve', 'request_changes', 'reject')),
  target_permission_mode TEXT CHECK (target_permission_mode IN ('ask', 'accept-edits', 'auto')),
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
  execution_state TEXT CHECK (execution_state IN ('queued', 'running', 'completed', 'interrupted'))
);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_session ON plan_approvals(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_plan_approvals_pending ON plan_approvals(status, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_plan_approvals_one_pending_session ON plan_approvals(session_id) WHERE status = 'pending';
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_queue ON plan_approvals(execution_state, created_at DESC) WHERE execution_state IN ('queued', 'running');
CREATE INDEX IF NOT EXISTS idx_plan_approvals_execution_id ON plan_approvals(execution_id) WHERE execution_id IS NOT NULL;
)";

// A session has at most one link, to the session that created it. Messages go with their target
// session, while the source is a plain id that may outlive its session. The unique rules allow one
// message per idempotency key of a plugin and source session, one message per turn, and one
// 'completion' per message replied to.
const std::string_view kCollaborationBatch = R"(CREATE TABLE IF NOT EXISTS session_collaboration_links (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  created_by_session_id TEXT NOT NULL,
  plugin_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_creator ON session_collaboration_links(created_by_session_id);
CREATE TABLE IF NOT EXISTS session_collaboration_messages (
  id TEXT PRIMARY KEY,
  plugin_id TEXT NOT NULL,
  source_session_id TEXT NOT NULL,
  source_title TEXT NOT NULL,
  target_session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  target_title TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('task', 'message', 'completion')),
  content TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('queued', 'running', 'completed', 'failed', 'cancelled', 'interrupted')),
  notify_on_completion INTEGER NOT NULL DEFAULT 0,
  turn_id TEXT REFERENCES turns(id) ON DELETE SET NULL,
  reply_to_message_id TEXT,
  idempotency_key TEXT NOT NULL,
  remaining_hops INTEGER NOT NULL,
  permission_ceiling TEXT NOT NULL CHECK (permission_ceiling IN ('ask', 'accept-edits', 'auto')),
  result TEXT,
  error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (plugin_id, source_session_id, idempotency_key)
);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_target ON session_collaboration_messages(target_session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_session_collaboration_source ON session_collaboration_messages(source_session_id, created_at DESC);
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_turn ON session_collaboration_messages(turn_id) WHERE turn_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_session_collaboration_receipt ON session_collaboration_messages(reply_to_message_id) WHERE kind = 'completion';
)";

// Both spans point at constant arrays of static storage, so callers may keep them.
std::span<const std::string_view> thinking_levels() { return kThinkingLevels; }
std::span<const std::string_view> thinking_levels_v19() { return kThinkingLevelsV19; }

// The name is a parameter, so the same columns can be created under another name. Levels are put
// between quotes without escaping and must contain none themselves; {"off", "low"} becomes 'off',
// 'low' inside IN (). The list needs "off", the column's default, or an insert that names no level
// fails the CHECK.
std::string sessions_table(std::string_view table_name, std::span<const std::string_view> levels) {
  std::string level_list;
  for (auto l : levels) {
    if (!level_list.empty()) level_list += ", ";
    level_list += "'";
    level_list += l;
    level_list += "'";
  }
  std::string out = "CREATE TABLE ";
  out += table_name;
  out += R"( (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off' CHECK (thinking_level IN ()";
  out += level_list;
  out += R"()),
  permission_mode TEXT NOT NULL DEFAULT 'inherit' CHECK (permission_mode IN ('inherit', 'ask', 'accept-edits', 'auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
)";
  return out;
}

// These are on the table called sessions, whatever name sessions_table was given. Dropping a table
// drops its indexes, so a rebuilt sessions table needs them created again.
std::string sessions_indexes() {
  return create(kIdxSessionsUpdated, false) + create(kIdxSessionsProject, false) + create(kIdxSessionsDeleted, false);
}

// IF NOT EXISTS compares names alone: an index of this name with another definition is left as it
// is.
std::string create_if_missing_idx_sessions_deleted() { return create(kIdxSessionsDeleted, true); }

std::string create_if_missing_session_import_origins() {
  return create(kSessionImportOrigins, true) + create(kIdxSessionImportOriginsPlugin, true);
}

// Creation fails while a session has two running turns, so such rows must be settled first.
std::string create_if_missing_idx_turns_one_running_session() { return create(kIdxTurnsOneRunningSession, true); }

// The column owner_plugin_id must already be in providers when this runs.
std::string create_if_missing_idx_providers_owner() { return create(kIdxProvidersOwner, true); }

// Neither index uses a late column, so both fit either form of the table. A turn_queue that exists
// keeps its columns, whatever the argument says.
std::string create_if_missing_turn_queue(bool with_late_columns) {
  return turn_queue_table(with_late_columns, true) + create(kIdxTurnQueueSession, true) +
         create(kIdxTurnQueueIdempotency, true);
}

}  // namespace kivo::db::schema
