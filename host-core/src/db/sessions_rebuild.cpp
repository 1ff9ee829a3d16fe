#include "db/sessions_rebuild.hpp"

#include <fmt/format.h>

#include "db/migration_backup.hpp"
#include "db/schema.hpp"

namespace kivo::db {
namespace {

constexpr std::string_view kColumns =
    "id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, source, deleted_at, "
    "pinned, last_seq, created_at, updated_at";

// Switches foreign keys back on when the rebuild ends, however it ends.
struct ForeignKeysBackOn {
  Connection& conn;
  ~ForeignKeysBackOn() {
    try {
      conn.exec_batch("PRAGMA foreign_keys = ON;");
    } catch (...) {
      // Ignored, as the Part says: the connection stays usable either way.
    }
  }
};

}  // namespace

void rebuild_sessions(Connection& conn, const std::filesystem::path& db_path, const SessionsRebuild& spec) {
  const int64_t to = spec.from_version + 1;
  const auto backup = create_migration_backup(conn, db_path, spec.from_version);

  // A pragma that cannot change inside a transaction: switched before it begins.
  conn.exec_batch("PRAGMA foreign_keys = OFF;");
  ForeignKeysBackOn restore{conn};

  Transaction tx(conn);
  std::string batch = schema::sessions_table(spec.new_table, spec.levels);
  batch += fmt::format("INSERT INTO {0} ({1}) SELECT {1} FROM sessions;\n", spec.new_table, kColumns);
  batch += "DROP TABLE sessions;\n";
  batch += fmt::format("ALTER TABLE {} RENAME TO sessions;\n", spec.new_table);
  batch += schema::sessions_indexes();
  conn.exec_batch(batch);
  conn.set_user_version(static_cast<int>(to));
  with_context(fmt::format("commit schema v{} to v{} migration; backup {} remains", spec.from_version, to,
                           backup.string()),
               [&] { tx.commit(); });
}

}  // namespace kivo::db
