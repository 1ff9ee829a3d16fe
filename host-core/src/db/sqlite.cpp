/*
 * Runs SQL over one SQLite handle and turns most failures into exceptions. A Connection owns the
 * handle and a small cache of prepared statements; a Statement is bound, stepped and read, and
 * borrows its Connection, so it must not outlive it. Errors are read from the connection straight
 * after the failing call, since a later call may replace them. Transaction scopes share a depth
 * and a savepoint counter on the Connection and must end in the reverse order of their opening.
 */
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace kivo::db {
namespace {

constexpr size_t kStatementCacheSize = 16;

}  // namespace

Statement::Statement(Connection& conn, std::string_view sql) : conn_(conn) {
  const char* tail = nullptr;
  // Compiles just the first statement of the text; several statements go through exec_batch.
  int rc = sqlite3_prepare_v2(conn.raw(), sql.data(), static_cast<int>(sql.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    // A constructor that throws gets no destructor call, so the handle is released here.
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    throw conn.last_error();
  }
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw conn_.last_error();
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) throw conn_.last_error();
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go
  // away before step(). A view whose data pointer is null binds NULL, not an empty string.
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    throw conn_.last_error();
  }
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw conn_.last_error();
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
    throw conn_.last_error();
  }
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is copied before the reset, which is itself a call on this connection. The reset
  // leaves the statement ready to run again.
  SqliteError e = conn_.last_error();
  sqlite3_reset(stmt_);
  throw e;
}

int64_t Statement::exec() {
  while (step()) {
  }
  // SQLite keeps this count from the latest INSERT, UPDATE or DELETE, so it has no meaning after
  // other kinds of statement.
  return sqlite3_changes64(conn_.raw());
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // sqlite3_reset keeps the bound values; without this a cached statement would carry them into
  // its next use.
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::get_i64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::get_double(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::get_text(int col) const {
  // The text is fetched before its length because the fetch may convert the value to UTF-8, and
  // the byte count must be that of the converted form. NULL reads as an empty string; get_opt_text
  // keeps the two apart.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

std::optional<std::string> Statement::get_opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_text(col);
}

std::optional<int64_t> Statement::get_opt_i64(int col) const {
  if (is_null(col)) return std::nullopt;
  return get_i64(col);
}

// The cast works because the enumerators carry SQLite's own type codes, 1 to 5.
ColumnType Statement::column_type(int col) const { return static_cast<ColumnType>(sqlite3_column_type(stmt_, col)); }

const char* Statement::column_name(int col) const {
  const char* name = sqlite3_column_name(stmt_, col);
  return name ? name : "";
}

namespace {

const char* type_name(ColumnType t) {
  switch (t) {
    case ColumnType::integer: return "integer";
    case ColumnType::floating: return "real";
    case ColumnType::text: return "text";
    case ColumnType::blob: return "blob";
    case ColumnType::null: return "null";
  }
  return "unknown";
}

}  // namespace

// Checks the stored type before any read, because sqlite3_column_text would convert it. An integer
// in column 2 named title gives "invalid column type integer at index 2, name title".
std::string Statement::text_strict(int col) const {
  const ColumnType t = column_type(col);
  if (t != ColumnType::text) {
    throw Error(fmt::format("invalid column type {} at index {}, name {}", type_name(t), col, column_name(col)));
  }
  return get_text(col);
}

std::optional<std::string> Statement::opt_text_strict(int col) const {
  if (is_null(col)) return std::nullopt;
  return text_strict(col);
}

int64_t Statement::i64_strict(int col) const {
  const ColumnType t = column_type(col);
  if (t != ColumnType::integer) {
    throw Error(fmt::format("invalid column type {} at index {}, name {}", type_name(t), col, column_name(col)));
  }
  return get_i64(col);
}

std::optional<int64_t> Statement::opt_i64_strict(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64_strict(col);
}

std::string Statement::get_blob(int col) const {
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both become an
  // empty string here.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(p, static_cast<size_t>(n)) : std::string();
}

void Statement::wrong_type(int col) const {
  // SQLite's type codes start at 1, so slot 0 is a filler. These names are capitalised, unlike
  // those of the _strict reads.
  static constexpr const char* kTypes[] = {"", "Integer", "Real", "Text", "Blob", "Null"};
  const int type = sqlite3_column_type(stmt_, col);
  const char* name = sqlite3_column_name(stmt_, col);
  throw Error(fmt::format("invalid column type {} at index {}, name {}", type >= 1 && type <= 5 ? kTypes[type] : "?",
                          col, name ? name : "?"));
}

std::string Statement::text_at(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) wrong_type(col);
  return get_text(col);
}

std::optional<std::string> Statement::opt_text_at(int col) const {
  if (is_null(col)) return std::nullopt;
  return text_at(col);
}

int64_t Statement::i64_at(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) wrong_type(col);
  return get_i64(col);
}

std::optional<int64_t> Statement::opt_i64_at(int col) const {
  if (is_null(col)) return std::nullopt;
  return i64_at(col);
}

CachedStatement::~CachedStatement() {
  // A moved-from handle holds no statement. Resetting ends the statement's run, so a half-read
  // query does not keep its read transaction open.
  if (st_) st_->reset();
}

Connection Connection::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message and codes must be
    // read before the close below, which that handle still needs.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    const int err = db ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    throw SqliteError(Error(msg), msg, code, err);
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& o) noexcept : tx_depth_(o.tx_depth_), savepoint_seq_(o.savepoint_seq_) {
  // The cached statements are finalised while their own connection is still open.
  o.cache_.clear();
  db_ = std::exchange(o.db_, nullptr);
}

Connection::~Connection() {
  // Finalises the cached statements first; sqlite3_close_v2 puts off the real close while any
  // statement remains.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::exec_batch(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise. Statements that
  // ran before a failing one keep their effect unless a transaction encloses the batch.
  std::string text(sql);
  char* err = nullptr;
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    throw SqliteError(Error(msg), msg, sqlite3_extended_errcode(db_), sqlite3_system_errno(db_));
  }
}

// Keeps the list in order of use, newest first. Two live handles for the same SQL share one
// statement, so one must be finished before the next is asked for.
CachedStatement Connection::cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql) {
      cache_.splice(cache_.begin(), cache_, it);
      return CachedStatement(cache_.front().stmt);
    }
  }
  auto st = std::make_shared<Statement>(*this, sql);
  cache_.push_front({std::string(sql), st});
  // A 17th text drops the least recently used entry; a handle still holding that statement keeps
  // it alive through the shared pointer.
  if (cache_.size() > kStatementCacheSize) cache_.pop_back();
  return CachedStatement(std::move(st));
}

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int Connection::user_version() {
  Statement st(*this, "PRAGMA user_version");
  return st.step() ? static_cast<int>(st.get_i64(0)) : 0;
}

void Connection::set_user_version(int version) {
  // A pragma takes no parameters; the value is an integer we produce, never input.
  exec_batch(fmt::format("PRAGMA user_version = {}", version));
}

std::optional<int64_t> Connection::query_i64(std::string_view sql) {
  Statement st(*this, sql);
  if (!st.step() || st.is_null(0)) return std::nullopt;
  return st.get_i64(0);
}

void Connection::skip_checkpoint_on_close() {
  sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

bool Connection::checkpoint_truncate_nowait() noexcept {
  int busy_ms = 0;
  try {
    busy_ms = static_cast<int>(query_i64("PRAGMA busy_timeout").value_or(0));
  } catch (...) {
    return false;
  }
  // With a timeout of 0 a busy database is reported at once. The former value, say 5000, is put
  // back after the checkpoint whatever its result.
  sqlite3_busy_timeout(db_, 0);
  const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db_, busy_ms);
  return rc == SQLITE_OK;
}

// SQLite turns autocommit off while a transaction is open, including one begun by plain SQL.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

SqliteError Connection::last_error(std::string_view context) const {
  std::string msg = sqlite3_errmsg(db_);
  const int code = sqlite3_extended_errcode(db_);
  const int err = sqlite3_system_errno(db_);
  if (context.empty()) return SqliteError(Error(msg), msg, code, err);
  return SqliteError(Error(std::string(context), {msg}), msg, code, err);
}

Transaction::Transaction(Connection& conn) : conn_(conn) {
  // A transaction begun outside this class also leads to a savepoint, since SQLite refuses a BEGIN
  // inside another. The counter does not go back, so scopes nested in one BEGIN get kivo_sp_1,
  // then kivo_sp_2.
  if (conn_.tx_depth_ == 0 && !conn_.in_transaction()) {
    conn_.exec_batch("BEGIN IMMEDIATE");
  } else {
    savepoint_ = fmt::format("kivo_sp_{}", ++conn_.savepoint_seq_);
    conn_.exec_batch("SAVEPOINT " + savepoint_);
  }
  // Raised after the SQL succeeded: if it throws, no destructor runs to lower the depth again.
  ++conn_.tx_depth_;
}

Transaction::~Transaction() {
  if (done_) return;
  --conn_.tx_depth_;
  try {
    if (savepoint_.empty()) {
      conn_.exec_batch("ROLLBACK");
    } else {
      // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow to
      // remove it.
      conn_.exec_batch("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
    }
  } catch (...) {
    // A failed rollback leaves nothing better to do here; SQLite has rolled back already.
  }
}

void Transaction::commit() {
  if (savepoint_.empty()) {
    conn_.exec_batch("COMMIT");
  } else {
    conn_.exec_batch("RELEASE " + savepoint_);
  }
  // Reached only when the SQL succeeded. If COMMIT throws, for instance on a busy database, done_
  // stays false and the destructor rolls back and lowers the depth.
  done_ = true;
  --conn_.tx_depth_;
}

}  // namespace kivo::db
