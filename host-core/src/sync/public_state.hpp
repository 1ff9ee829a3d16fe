#pragma once
// The face config sync shows the interface: the public state object (the result of most
// configSync methods and the params of "configSync.changed"), and the throttled
// "configSync.progress" notifications of a sync run.
#include <atomic>
#include <cstdint>
#include <optional>

#include "outbox/line_queue.hpp"
#include "support/json.hpp"
#include "sync/portable.hpp"
#include "sync/progress.hpp"

namespace kivo {
struct AppState;
}

namespace kivo::sync {

// Under the state lock. Finishes an interrupted apply first when the sync run lock is free
// at once and no run is under way; a failed recovery lands in lastError, not in the result.
// `capture`, when given, carries a capture of the configuration as it is now (under the stored
// settings) across one hold of the lock: a filled slot is used instead of capturing again, an
// empty one is filled when the call captures.
Json public_state(AppState& state, std::optional<LocalSnapshot>* capture = nullptr);

// Finishes a bundle left "applying" by a crash (as public_state does), for start-up. Never
// throws: a failure is recorded on the settings, or logged when even that fails.
void finish_interrupted_apply(AppState& state);

// One "configSync.changed" line with the public state; nothing when the state cannot be built
// or the queue is closed. The state sent, when it could be built.
std::optional<Json> send_state_notification(const outbox::LineSender& sender, AppState& state,
                                            std::optional<LocalSnapshot>* capture = nullptr);

// "configSync.progress" lines: the first report and every change of phase at once, then at
// most one line per 200 ms within a phase.
class ProgressNotifier final : public SyncProgressObserver {
 public:
  explicit ProgressNotifier(outbox::LineSender sender) : sender_(std::move(sender)) {}
  void report(const SyncProgress& progress) override;
  // Whole milliseconds of a monotonic clock since its first use in this process.
  static uint64_t now_ms();
  // report with an explicit clock reading, for tests.
  void report_at(const SyncProgress& progress, uint64_t now);

 private:
  outbox::LineSender sender_;
  std::atomic<uint64_t> last_sent_{UINT64_MAX};
  std::atomic<uint8_t> last_phase_{0xFF};
};

inline constexpr uint64_t kProgressIntervalMs = 200;

}  // namespace kivo::sync
