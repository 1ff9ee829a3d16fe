#pragma once
// The one host state value and its lock.
//
// Everything the host knows lives in `AppState`, reached only through the state lock. Handlers
// take it in short windows and never hold it while they wait for the interface, a child, the
// network or a timer. The few values that must be used without the lock sit behind shared
// handles that are copied out under it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "secrets.hpp"
#include "tool_budget.hpp"
#include "workspace.hpp"

namespace kivo {

// A mutex that serves its waiters in arrival order, so a burst of requests cannot starve an
// earlier one.
class FairMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    const uint64_t ticket = next_ticket_++;
    cv_.wait(lk, [&] { return serving_ == ticket; });
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      ++serving_;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ticket_ = 0;
  uint64_t serving_ = 0;
};

struct AppState {
  std::filesystem::path data_dir;
  // Opened by AppState::open; always present afterwards.
  std::optional<SecretStore> secrets;
  WorkspaceState workspace;
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<ToolBudget> tool_budget;
  bool handshake_done = false;
  bool shutting_down = false;

  // Builds the state in its fixed order; a failure of a step that must succeed is thrown.
  static std::unique_ptr<AppState> open(const std::filesystem::path& data_dir);
  // Stops everything that waits on the state. Called once, under the lock, after input ended.
  void shutdown();
};

// The state behind its lock, shared by the request loop and every request task.
class SharedState {
 public:
  explicit SharedState(std::unique_ptr<AppState> state) : state_(std::move(state)) {}

  class Guard {
   public:
    explicit Guard(SharedState& s) : lock_(s.mu_), state_(*s.state_) {}
    AppState& operator*() { return state_; }
    AppState* operator->() { return &state_; }

   private:
    std::unique_lock<FairMutex> lock_;
    AppState& state_;
  };

  Guard lock() { return Guard(*this); }

 private:
  FairMutex mu_;
  std::unique_ptr<AppState> state_;
};

using StateHandle = std::shared_ptr<SharedState>;

}  // namespace kivo
