#include "state.hpp"

#include "db/settings.hpp"
#include "db/storage_fault.hpp"
#include "host_database.hpp"
#include "network_policy.hpp"
#include "network_proxy.hpp"
#include "plugin_sessions/import.hpp"
#include "plugins/providers.hpp"
#include "review/snapshots.hpp"
#include "scheduled/automation.hpp"
#include "sessions/history.hpp"
#include "sessions/inflight.hpp"
#include "sessions/manage.hpp"
#include "sessions/orphans.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "tools/hashline/store.hpp"

namespace kivo {
namespace {
constexpr std::string_view kLogTarget = "kivo_desktop_host_core::state";

// The database: pragmas, schema or migrations, boot maintenance, collaboration recovery. A
// failure that comes from the data directory's file system (full, read-only, not this user's
// to write) says so and names the folder, on one line; SQLite's own text for it does neither.
db::Database open_database(const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / "kivo.sqlite";
  try {
    return open_host_database(path);
  } catch (const db::SqliteError& e) {
    const auto fault = db::storage_fault(e, path);
    if (!fault) throw;
    throw Error::format("cannot open the database in the data directory {}: {} ({})",
                        data_dir.empty() ? std::string(".") : data_dir.string(), db::describe(*fault), e.sqlite_text());
  }
}

}  // namespace

std::unique_ptr<AppState> AppState::open(const std::filesystem::path& data_dir) {
  auto state = std::make_unique<AppState>(data_dir, open_database(data_dir));

  // Runs missed while the host was down are skipped, not caught up: every task with a schedule
  // gets its next run after now. A failure here ends start-up.
  with_context("scheduled task recovery failed", [&] { scheduled::automation::recover(state->db->conn()); });

  // A rewrite cut off between its transcript and its index: rebuild the index from the file.
  try {
    sessions::recover_interrupted_rewrites(*state->db);
  } catch (const Error& e) {
    log::warn(kLogTarget, "recovery of interrupted transcript rewrites failed", {{"error", e.chain_text()}});
  }

  // Imports cut off between their transcript and its rename: published or removed, before the
  // orphan sweep looks at the transcripts.
  try {
    plugin_sessions::settle_staged_imports(*state->db);
  } catch (const Error& e) {
    log::warn(kLogTarget, "settling interrupted imports failed", {{"error", e.chain_text()}});
  }

  // Transcripts whose session row is missing get their row back; a failure costs only the
  // orphans, never the start.
  try {
    const uint64_t restored = sessions::recover_orphaned_sessions(*state->db);
    if (restored > 0)
      log::info(kLogTarget, "restored orphaned session rows from transcripts", {{"count", restored}});
  } catch (const Error& e) {
    log::warn(kLogTarget, "orphaned session sweep failed", {{"error", e.chain_text()}});
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "orphaned session sweep failed", {{"error", e.what()}});
  }

  // Replies cut off by a crash; a turn recorded as completed keeps its checkpoint for the
  // interface's own recovery.
  try {
    auto recovered = sessions::recover_inflight_messages(*state->db, false);
    if (!recovered.empty()) log::info(kLogTarget, "recovered in-flight replies", {{"count", recovered.size()}});
  } catch (const Error& e) {
    log::warn(kLogTarget, "in-flight reply sweep failed", {{"error", e.chain_text()}});
  }

  // An unusable secret store ends start-up, after the sessions have been recovered.
  state->secrets.emplace(SecretStore::open(data_dir));

  // Unreadable settings count as none: start-up goes on with the network defaults.
  std::optional<Json> settings;
  try {
    settings = db::get_setting(state->db->conn(), db::kAppSettingsKey);
  } catch (const Error&) {
  }
  const Json* settings_ptr = settings ? &*settings : nullptr;
  network_proxy::apply_from_settings(settings_ptr);
  network_policy::apply_from_settings(settings_ptr);
  // The plugin manager after the network settings; its provider rows follow its registry.
  state->plugins.emplace(data_dir, plugins::market_channel_from_settings(settings_ptr));
  // A first start's catalog step runs once the host answers requests (market/host.hpp).
  try {
    const size_t total = plugins::reconcile_all(state->db->conn(), *state->secrets, *state->plugins);
    if (total > 0) log::info(kLogTarget, "reconciled plugin provider rows", {{"count", total}});
  } catch (const Error& e) {
    log::warn(kLogTarget, "plugin provider reconciliation failed", {{"error", e.chain_text()}});
  }
  // The enable states of skills, sub-agents and MCP servers; an unreadable one starts empty.
  state->capabilities.emplace(capabilities::CapabilityRegistries::open(data_dir));
  state->started_at = std::chrono::steady_clock::now();
  state->tool_budget = std::make_shared<ToolBudget>();
  state->hashlines = std::make_shared<tools::hashline::HashlineStore>();
  state->change_review = std::make_shared<review::SnapshotReview>();
  return state;
}

void drop_session_side_data(AppState& state, std::string_view session_id) {
  // A later session under the same id inherits no grant, prompt, abort, snapshot or seen line
  // of this one.
  state.tool_calls.forget_session(session_id);
  review::remove_session(state.data_dir, session_id);
  if (state.hashlines) state.hashlines->drop_session(session_id);
}

bool delete_session(AppState& state, std::string_view session_id) {
  if (!sessions::delete_session(*state.db, session_id)) return false;
  drop_session_side_data(state, session_id);
  return true;
}

void AppState::shutdown() {
  shutting_down = true;
  shutdown_signal.cancel();
  tool_calls.shutdown();
}

}  // namespace kivo
