#pragma once
// The one host state value and its lock.
//
// Everything the host knows lives in `AppState`, reached only through the state lock. Handlers
// take it in short windows and never hold it while they wait for the interface, a child, the
// network or a timer. The few values that must be used without the lock sit behind shared
// handles that are copied out under it.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "capabilities/registries.hpp"
#include "db/database.hpp"
#include "market/turns.hpp"
#include "plugins/manager.hpp"
#include "secrets.hpp"
#include "support/cancel.hpp"
#include "support/rate_window.hpp"
#include "support/ticket_lock.hpp"
#include "tool_budget.hpp"
#include "tools/call_state.hpp"
#include "workspace.hpp"

namespace kivo {

namespace review {
class ChangeReview;
}
namespace tools::hashline {
class HashlineStore;
}

// A mutex that serves its waiters in arrival order, so a burst of requests cannot starve an
// earlier one. A ticket lock; each waiter sleeps on the slot of its ticket, so an unlock wakes
// the next in line rather than every waiter.
class FairMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_ticket_++;
    if (serving_ == ticket) return;
    auto& cv = slots_[ticket % kSlots];
    cv.wait(lk, [&] { return serving_ == ticket; });
  }
  // Takes the lock only when it is free and nobody waits for it.
  bool try_lock() {
    std::lock_guard lk(mu_);
    if (serving_ != next_ticket_) return false;
    ++next_ticket_;
    return true;
  }
  void unlock() {
    uint64_t next;
    bool waiting;
    {
      std::lock_guard lk(mu_);
      next = ++serving_;
      waiting = next_ticket_ != next;
    }
    // Tickets that share a slot are woken together; each checks its own turn.
    if (waiting) slots_[next % kSlots].notify_all();
  }

 private:
  static constexpr size_t kSlots = 64;
  std::mutex mu_;
  std::array<std::condition_variable, kSlots> slots_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

struct AppState {
  AppState(std::filesystem::path data_dir, db::Database db)
      : data_dir(std::move(data_dir)), db(std::move(db)) {}

  std::filesystem::path data_dir;
  // Always present once open() returns.
  std::optional<db::Database> db;
  // Opened by AppState::open; always present afterwards.
  std::optional<SecretStore> secrets;
  WorkspaceState workspace;
  // The plugin tree and registry; present once open() returns.
  std::optional<plugins::PluginManager> plugins;
  // The marketplace's own lock (refreshes, installs, update checks and runs take turns), used
  // without the state lock; made with the state and never replaced.
  std::shared_ptr<market::MarketTurns> market_turns = std::make_shared<market::MarketTurns>();
  // Skills, sub-agents and MCP servers with their enable states; present once open() returns.
  std::optional<capabilities::CapabilityRegistries> capabilities;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<ToolBudget> tool_budget;
  // Pending prompts, session grants, cancellation tokens and plugin tool waits.
  tools::ToolCallState tool_calls;
  // The line-tag store of the file tools (usable without the state lock); null until the
  // file tools install one.
  std::shared_ptr<tools::hashline::HashlineStore> hashlines;
  // Snapshots before Write and Edit; null until change review installs one.
  std::shared_ptr<review::ChangeReview> change_review;
  // Plugin session writes per plugin id: imports, batch imports, deletions.
  RateWindow plugin_import_rate;
  RateWindow plugin_import_batch_rate;
  RateWindow plugin_delete_rate;
  // The sync run lock and the sync-running flag (sync/run_state.hpp); copy the handles under
  // the state lock, use them without it.
  std::shared_ptr<TicketLock> sync_run_lock = std::make_shared<TicketLock>();
  std::shared_ptr<std::atomic<bool>> sync_running = std::make_shared<std::atomic<bool>>(false);
  // Turns once, at shutdown; every wait of a request joins it so nothing outlives the host.
  CancelSource shutdown_signal;
  // Atomic so the dispatcher's gate can read them without the lock for the methods that must
  // not wait for it (market.install, market.cancelInstall), and the marketplace's network work
  // can stop at shutdown; written under the lock.
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> shutting_down{false};

  // Builds the state in its fixed order; a failure of a step that must succeed is thrown.
  static std::unique_ptr<AppState> open(const std::filesystem::path& data_dir);
  // Stops everything that waits on the state. Called once, under the lock, after input ended.
  void shutdown();
};

// What a deleted session leaves outside the database and its files: its grants, prompts and
// running calls, its review snapshots, its line-tag records. Called with the state lock held, after the row is gone.
void drop_session_side_data(AppState& state, std::string_view session_id);

// The one deletion of a session, for every method that deletes one whole (session.delete, a
// plugin's purge): the row with what cascades from it, the transcript files and the scratch
// folder, then the side data above. False, touching nothing, when no session has the id.
// Called with the state lock held.
bool delete_session(AppState& state, std::string_view session_id);

// The state behind its lock, shared by the request loop and every request task.
class SharedState {
 public:
  explicit SharedState(std::unique_ptr<AppState> state) : state_(std::move(state)) {}

  class Guard {
   public:
    explicit Guard(SharedState& s) : lock_(s.mu_), state_(*s.state_) {}
    Guard(SharedState& s, std::try_to_lock_t) : lock_(s.mu_, std::try_to_lock), state_(*s.state_) {}
    AppState& operator*() { return state_; }
    AppState* operator->() { return &state_; }
    bool owns_lock() const { return lock_.owns_lock(); }

   private:
    std::unique_lock<FairMutex> lock_;
    AppState& state_;
  };

  Guard lock() { return Guard(*this); }
  // The lock when it is free and nobody waits for it, else nothing.
  std::optional<Guard> try_lock() {
    Guard g(*this, std::try_to_lock);
    if (!g.owns_lock()) return std::nullopt;
    return g;
  }
  // The state without its lock: only for reading its atomic members.
  const AppState& unlocked() const { return *state_; }

 private:
  FairMutex mu_;
  std::unique_ptr<AppState> state_;
};

using StateHandle = std::shared_ptr<SharedState>;

}  // namespace kivo
