#pragma once
// Session reads that fit a byte budget: a window that is too large is retried with half as
// many messages, down to one; a read that cannot fit fails with SessionReadTooLarge. The size
// is measured by writing the compact JSON into a counting sink that refuses the first write
// past the budget, so an oversized result is never written out whole.
#include <cstdint>
#include <optional>
#include <string_view>

#include "db/database.hpp"
#include "sessions/read.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace kivo::session_reads {

inline constexpr uint64_t kWindowBudget = 8388608;     // "messageLimit" given
inline constexpr uint64_t kFullReadBudget = 67108864;  // no "messageLimit"; also the one-message resort

// Recognised by its type; nothing was changed.
class SessionReadTooLarge : public Error {
 public:
  SessionReadTooLarge()
      : Error("Session content exceeds the safe read size; use a smaller history window. No messages were removed.") {}
};

// Counts bytes and refuses the first write that would pass the budget.
class SizeBudget : public json::TextSink {
 public:
  explicit SizeBudget(uint64_t budget) : remaining_(budget) {}
  void write(std::string_view bytes) override;
  bool exceeded() const { return exceeded_; }
  uint64_t remaining() const { return remaining_; }

 private:
  uint64_t remaining_;
  bool exceeded_ = false;
};

// The detail as compact JSON in its declared key order ("null" when absent).
void write_compact(json::TextSink& sink, const std::optional<sessions::SessionDetail>& detail);
bool fits(const std::optional<sessions::SessionDetail>& detail, uint64_t budget);

std::optional<sessions::SessionDetail> read_with_budget(db::Database& db, std::string_view session_id,
                                                        sessions::SessionReadOptions options, uint64_t budget);

}  // namespace kivo::session_reads
