#pragma once
// A small RAII layer over the one SQLite connection.
//
// Every value is bound; SQL text is never built from input. Transactions nest: a scope opened
// inside another becomes a SAVEPOINT, because operations that run in their own transaction are
// also called from inside another's.
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::db {

class Connection;

// A failure SQLite reported, with its extended result code and the errno of the system call
// that failed under it (0 when none), so that a caller can tell a full or read-only disk from
// other faults. Its text is SQLite's, under any context added where it was thrown.
class SqliteError : public Error {
 public:
  SqliteError(Error error, std::string sqlite_text, int code, int sys_errno)
      : Error(std::move(error)), sqlite_text_(std::move(sqlite_text)), code_(code), sys_errno_(sys_errno) {}

  // SQLite's own text ("disk I/O error").
  const std::string& sqlite_text() const noexcept { return sqlite_text_; }
  // The extended result code (SQLITE_IOERR_SHMSIZE, SQLITE_READONLY_DIRECTORY, ...).
  int code() const noexcept { return code_; }
  int sys_errno() const noexcept { return sys_errno_; }

 private:
  std::string sqlite_text_;
  int code_;
  int sys_errno_;
};

// The storage class of a value in a result row, as SQLite reports it.
enum class ColumnType { integer = 1, floating = 2, text = 3, blob = 4, null = 5 };

class Statement {
 public:
  Statement(Connection& conn, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept : conn_(o.conn_), stmt_(std::exchange(o.stmt_, nullptr)) {}

  // Parameters count from 1.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind_blob(int index, std::string_view bytes);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (value) return bind(index, *value);
    return bind(index, nullptr);
  }
  // Binds each argument in order from parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // True while a row is available.
  bool step();
  // Runs to completion; returns the number of rows changed.
  int64_t exec();
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  int64_t get_i64(int col) const;
  double get_double(int col) const;
  std::string get_text(int col) const;
  std::optional<std::string> get_opt_text(int col) const;
  std::optional<int64_t> get_opt_i64(int col) const;
  std::string get_blob(int col) const;
  ColumnType column_type(int col) const;
  const char* column_name(int col) const;

  // Strict reads: a value of another storage class is refused with
  // "invalid column type {type} at index {col}, name {name}" instead of being converted.
  std::string text_strict(int col) const;
  std::optional<std::string> opt_text_strict(int col) const;
  int64_t i64_strict(int col) const;
  std::optional<int64_t> opt_i64_strict(int col) const;

  // Strict reads for record mappers: the column must hold that storage class, and only the
  // optional forms take NULL. Anything else fails with
  // "invalid column type <Type> at index <col>, name <name>".
  std::string text_at(int col) const;
  std::optional<std::string> opt_text_at(int col) const;
  int64_t i64_at(int col) const;
  std::optional<int64_t> opt_i64_at(int col) const;

 private:
  [[noreturn]] void wrong_type(int col) const;
  Connection& conn_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement from the connection's cache; reset and cleared when the handle goes away.
class CachedStatement {
 public:
  explicit CachedStatement(std::shared_ptr<Statement> st) : st_(std::move(st)) {}
  ~CachedStatement();
  CachedStatement(CachedStatement&&) = default;
  Statement* operator->() { return st_.get(); }
  Statement& operator*() { return *st_; }

 private:
  std::shared_ptr<Statement> st_;
};

class Connection {
 public:
  // Opens read-write, creating the file; URI names allowed; no per-connection mutex (the
  // state lock serialises every use).
  static Connection open(const std::filesystem::path& path);
  ~Connection();
  // The cache does not follow a move: its statements refer to the connection they came from.
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  Connection(const Connection&) = delete;

  void exec_batch(std::string_view sql);
  Statement prepare(std::string_view sql) { return Statement(*this, sql); }
  // A prepared statement kept in a cache of the 16 most recently used.
  CachedStatement cached(std::string_view sql);

  int64_t last_insert_rowid() const;
  int64_t changes() const;
  int user_version();
  void set_user_version(int version);
  bool in_transaction() const;
  // The first column of the first row of a query (a pragma read, a COUNT); nullopt when the
  // query gives no row or a NULL.
  std::optional<int64_t> query_i64(std::string_view sql);
  // Closing will not checkpoint the write-ahead log into the database file, so a file that the
  // host refuses to touch keeps its bytes (its "-wal" file keeps the frames it had).
  void skip_checkpoint_on_close();
  // A TRUNCATE checkpoint of the write-ahead log that does not wait on the busy timeout for
  // another connection's readers or writer; false when it could not finish (the log stays).
  // Never throws: it is maintenance, and its callers have nothing to undo.
  bool checkpoint_truncate_nowait() noexcept;

  sqlite3* raw() const { return db_; }
  // The connection's last error, with its codes.
  SqliteError last_error(std::string_view context = {}) const;

 private:
  friend class Transaction;
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
  struct CacheEntry {
    std::string sql;
    std::shared_ptr<Statement> stmt;
  };
  std::list<CacheEntry> cache_;
  int tx_depth_ = 0;
  uint64_t savepoint_seq_ = 0;
};

// BEGIN IMMEDIATE at the outermost level, a SAVEPOINT inside another transaction. Rolled back
// when the scope ends without commit().
class Transaction {
 public:
  explicit Transaction(Connection& conn);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& conn_;
  std::string savepoint_;  // empty at the outermost level
  bool done_ = false;
};

// Runs fn inside a transaction scope and commits when it returns normally.
template <typename Fn>
auto in_transaction(Connection& conn, Fn&& fn) -> decltype(fn()) {
  Transaction tx(conn);
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    tx.commit();
  } else {
    auto result = fn();
    tx.commit();
    return result;
  }
}

}  // namespace kivo::db
