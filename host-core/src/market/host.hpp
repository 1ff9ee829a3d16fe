#pragma once
// The marketplace on the running host: its windows on the state lock, the marketplace's turn,
// and the start-up catalog step on a thread of its own.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "market/access.hpp"
#include "market/turns.hpp"
#include "state.hpp"

namespace kivo::market {

// One marketplace operation of a request: windows that each take the state lock, stopped by
// the host's shutdown, and the marketplace's turn, held for the operation's life.
struct HostMarketOp {
  MarketAccess access;
  std::shared_ptr<MarketTurns> turns;
  MarketTurns::Turn turn;
};

// The windows alone, without a turn.
MarketAccess host_access(const StateHandle& state);

// Waits for the marketplace's turn without the state lock; nullopt when `give_up` answers true
// or the host shuts down first.
std::optional<HostMarketOp> begin_market_op(const StateHandle& state, const std::function<bool()>& give_up = {});

// The start-up catalog step (bootstrap_catalog) on its own thread, so that no request waits
// for it; until it ends, the views show what the cache gives without a catalog.json (the
// built-in catalog). It takes the marketplace's turn like any other marketplace operation.
class CatalogBootstrap {
 public:
  explicit CatalogBootstrap(StateHandle state);
  CatalogBootstrap(const CatalogBootstrap&) = delete;
  CatalogBootstrap& operator=(const CatalogBootstrap&) = delete;

  // Starts the thread; later calls do nothing. Returns at once.
  void start();
  // Waits at most `limit` for the thread to end. The host's shutdown has stopped its curl by
  // then; a step still busy past the limit (a plain HTTP read) ends by itself, holding what it
  // uses.
  void finish(std::chrono::milliseconds limit);

 private:
  struct Progress {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool done = false;
  };
  StateHandle state_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

}  // namespace kivo::market
