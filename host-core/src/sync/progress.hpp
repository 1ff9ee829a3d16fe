#pragma once
// The progress sink of a sync run.
#include <cstdint>
#include <string_view>

namespace kivo::sync {

enum class SyncPhase : uint8_t { capture, download, merge, upload, apply, cleanup };

// "capture", "download", "merge", "upload", "apply", "cleanup".
std::string_view phase_name(SyncPhase phase);

struct SyncProgress {
  SyncPhase phase = SyncPhase::capture;
  uint64_t done = 0;
  uint64_t total = 0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  bool operator==(const SyncProgress&) const = default;
};

class SyncProgressObserver {
 public:
  virtual ~SyncProgressObserver() = default;
  // Must not throw.
  virtual void report(const SyncProgress& progress) = 0;
};

// Reports nothing.
class NoSyncProgress final : public SyncProgressObserver {
 public:
  void report(const SyncProgress&) override {}
};

// a + b, held at the largest value instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace kivo::sync
