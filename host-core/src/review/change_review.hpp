#pragma once
// Where the tool-call pipeline hands a Write or Edit to change review.
//
// Before the tool runs the pipeline asks for a pending change (the before copy of the
// target); after it, it finalizes the change when the result is ok and puts the returned
// review record under "review" in the result's content (when that is an object), or discards
// it. A failed preparation or finalization is logged by the pipeline and costs only the
// snapshot, never the call; only a target found swapped for a link fails the call. All three run with the state lock released.
//
// SnapshotReview (review/snapshots.hpp) implements this and start-up installs it as
// AppState::change_review; without one, no call gets a snapshot.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace kivo::review {

// Thrown by prepare_change when a file the call changes is no longer what workspace resolution
// saw (a link, or a folder on the way swapped for one, put there since): nothing is read
// through it, and the call fails with this message under "TOOL_FAILED" without running the
// tool, as the tool fails on a link in that place.
class ChangeTargetMoved : public Error {
 public:
  using Error::Error;
};

// What preparation is told about the call.
struct ChangeReviewInput {
  const std::filesystem::path& data_dir;
  std::string_view session_id;
  std::string_view tool_call_id;  // the id the change is filed under
  const std::optional<std::filesystem::path>& workspace_root;
  const std::optional<std::filesystem::path>& scratch_dir;
  std::string_view tool_name;  // "Write" or "Edit"
  // The paths the call names, as given: the file, then the destination of an Edit that moves
  // it. The first is the one changed; none: the call gets no snapshot.
  const std::vector<std::string>& paths;
};

// A prepared change: owned by the pipeline from preparation to finalize or discard.
class PendingChange {
 public:
  virtual ~PendingChange() = default;
};

class ChangeReview {
 public:
  virtual ~ChangeReview() = default;
  // The pending change for the call, or null when it gets none. Throws ChangeTargetMoved, or
  // kivo::Error for any other failure.
  virtual std::unique_ptr<PendingChange> prepare_change(const ChangeReviewInput& input) = 0;
  // After the tool succeeded: the review record as it goes into the result ("review").
  // Throws kivo::Error.
  virtual Json finalize_change(PendingChange& change) = 0;
  // After the tool failed, or finalization did: removes what preparation left. Never throws.
  virtual void discard_change(PendingChange& change) noexcept = 0;
};

}  // namespace kivo::review
