/*
 * Ties marketplace operations to the live host state. An operation gets its windows from
 * host_access, waits for its turn in begin_market_op and carries both in the result. The start-up
 * step takes the same way on a detached thread; it shares only a Progress with its owner, so
 * either can outlive the other.
 */
#include "market/host.hpp"

#include <thread>

#include "market/source.hpp"
#include "platform/platform.hpp"
#include "support/logging.hpp"

namespace kivo::market {
namespace {

constexpr std::string_view kTarget = "kivo_desktop_host_core::plugins::marketplace";

}  // namespace

MarketAccess host_access(const StateHandle& state) {
  MarketAccess access;
  access.locked = [state](const std::function<void(plugins::PluginManager&)>& fn) {
    auto guard = state->lock();
    fn(*guard->plugins);
  };
  // Asked without taking the state lock, so a waiting operation can poll it.
  access.stopping = [state] { return state->unlocked().shutting_down.load(); };
  return access;
}

std::optional<HostMarketOp> begin_market_op(const StateHandle& state, const std::function<bool()>& give_up) {
  MarketAccess access = host_access(state);
  std::shared_ptr<MarketTurns> turns = state->unlocked().market_turns;
  auto turn = turns->wait([&] { return access.stop_requested() || (give_up && give_up()); });
  if (!turn) return std::nullopt;
  return HostMarketOp{std::move(access), std::move(turns), std::move(*turn)};
}

CatalogBootstrap::CatalogBootstrap(StateHandle state) : state_(std::move(state)) {}

void CatalogBootstrap::start() {
  {
    std::lock_guard lk(progress_->mu);
    if (progress_->started) return;
    progress_->started = true;
  }
  // Captures handles instead of this, because the detached thread may outlive the object.
  auto run = [state = state_, progress = progress_]() mutable {
    platform::set_current_thread_name("kivo-host-catalog");
    // op ends with this statement. Its access holds further copies of the state handle, which must
    // be gone before the reset below can release the state.
    if (auto op = begin_market_op(state)) bootstrap_catalog(op->access);
    // Let go of the state before saying so: the host closes its database when the last holder
    // is gone, and an exit that came first would leave the log and its index file behind.
    state.reset();
    {
      std::lock_guard lk(progress->mu);
      progress->done = true;
    }
    progress->cv.notify_all();
  };
  try {
    std::thread(std::move(run)).detach();
  } catch (const std::system_error& e) {
    log::warn(kTarget, "start-up catalog step could not start", {{"error", std::string(e.what())}});
    std::lock_guard lk(progress_->mu);
    // With no thread to set it, done is set here so that finish does not wait out its limit.
    progress_->done = true;
  }
}

void CatalogBootstrap::finish(std::chrono::milliseconds limit) {
  std::unique_lock lk(progress_->mu);
  if (!progress_->started) return;
  if (!progress_->cv.wait_for(lk, limit, [&] { return progress_->done; }))
    log::warn(kTarget, "start-up catalog step still running at exit");
}

}  // namespace kivo::market
