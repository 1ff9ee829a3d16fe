#pragma once
// The request loop: reads requests from standard input, runs each in a request task (at most
// 32 at once; the requests that answer or end a wait are never refused for capacity) and writes
// the answers to standard output, then shuts the host down cleanly.
#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "rpc/dispatcher.hpp"
#include "state.hpp"

namespace kivo::rpc {

inline constexpr size_t kMaxRunningRequests = 32;
// How long no request runs before the loop empties the write-ahead log.
inline constexpr std::chrono::milliseconds kIdleCheckpointAfter{5000};

struct ServeIo {
  int in_fd = 0;
  int out_fd = 1;
  const MethodTable* methods = nullptr;  // the host's own table when unset
  // Runs once on the writer thread right after the first line was written; must return at
  // once (the host starts its start-up catalog step here).
  std::function<void()> after_first_line{};
  // The quiet spell before the write-ahead log is emptied; tests shorten it.
  std::chrono::milliseconds idle_checkpoint_after = kIdleCheckpointAfter;
};

// Returns when input ended and shutdown finished; the error is the host's exit error.
std::expected<void, std::string> serve(StateHandle state, ServeIo io = {});

}  // namespace kivo::rpc
