#pragma once
// Change review: a snapshot of every file a Write or Edit changes, kept under
// <data dir>/review-changes/<session id>/<snapshot id>/ as the before copy ("before", files of
// at most 16 MiB) and "meta.json"; the review record of the change; rollback to the before
// state while the file still holds what the change left; and the removal of a session's
// snapshots.
//
// Every file a change touches is read (hashed, copied, diffed) from a descriptor opened without
// following a final link and checked to be a regular file where resolution found it, so a link
// swapped in during the call never shows what it leads to.
//
// Folders are created 0700 and copies 0600: they hold the user's file contents. Nothing here
// keeps state in memory or takes a lock; callers order the calls (rpc review.rollback holds
// the state lock and the session's mutation slot).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "support/json.hpp"
#include "review/change_review.hpp"

namespace kivo::review {

inline constexpr uint64_t kBeforeCopyBytes = 16777216;
inline constexpr std::string_view kStoreFolder = "review-changes";

enum class Operation { Write, Edit, Delete };
enum class State { Active, RolledBack };

struct SnapshotMeta {
  uint64_t version = 1;
  std::string session_id;
  std::string message_id;
  std::string path;
  Operation operation = Operation::Write;
  bool before_exists = false;
  std::optional<std::string> before_hash;
  bool after_exists = false;
  std::optional<std::string> after_hash;
  bool reversible = false;
  State state = State::Active;
};

// "meta.json": two-space indentation, keys in a fixed order, absent hashes left out, no final
// newline.
std::string meta_text(const SnapshotMeta& meta);
// Throws kivo::Error with the reader's text.
SnapshotMeta parse_meta(std::string_view text);
// Writes <path minus extension>.json.tmp and renames it over `path`. Throws kivo::Error.
void write_meta(const std::filesystem::path& path, const SnapshotMeta& meta);

// SHA-256 of the file's content, lower-case hex; a link is not followed. Throws kivo::Error.
std::string hash_file(const std::filesystem::path& path);
// The path relative to the root ("/" separated), the root's real path tried first; the whole
// path when it lies under neither form.
std::string relative_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Throw "invalid session id" / "invalid snapshot id" for names that are not letters, digits,
// "-" and "_" (the snapshot id is checked first).
std::filesystem::path session_review_dir(const std::filesystem::path& data_dir, std::string_view session_id);
std::filesystem::path snapshot_dir(const std::filesystem::path& data_dir, std::string_view session_id,
                                   std::string_view snapshot_id);

// One file a call changes. An Edit that moves its file changes two: the source and the
// destination, each with a snapshot of its own.
struct FileChange {
  std::filesystem::path folder;
  std::filesystem::path target;
  std::string snapshot_id;
  std::string relative;
  std::optional<std::string> before_hash;
  bool before_exists = false;
  bool before_copied = false;
};

struct SnapshotChange : PendingChange {
  std::string session_id;
  std::string message_id;
  Operation operation = Operation::Write;
  FileChange file;
  std::optional<FileChange> destination;
};

// Throws ChangeTargetMoved for a target swapped for a link since it was resolved.
std::unique_ptr<SnapshotChange> prepare_change(const ChangeReviewInput& input);
// The ReviewChange of the file; a moved file's record carries the destination's under
// "destination". Throws kivo::Error, also when a link has taken the file's place.
Json finalize_change(SnapshotChange& change);
void discard_change(SnapshotChange& change) noexcept;

struct RollbackOutcome {
  std::string status;  // "rolledBack", "alreadyRolledBack", "conflict", "unavailable"
  std::string snapshot_id;
  std::string message_id;
  std::string path;
  Json to_json() const;
};

// Throws kivo::Error: an invalid id, "review snapshot not found: <id>", a meta.json the reader
// refuses, "review snapshot does not belong to this session", or a failed restore.
RollbackOutcome rollback_change(const std::filesystem::path& data_dir, std::string_view session_id,
                                std::string_view snapshot_id, const std::optional<std::filesystem::path>& workspace_root);
// Puts the before copy back through a flushed sibling renamed over the target (its mode kept),
// creating missing parent folders. Throws kivo::Error.
void restore_before(const std::filesystem::path& target, const std::filesystem::path& before_copy);

// Never fail.
void remove_session(const std::filesystem::path& data_dir, std::string_view session_id) noexcept;
void sweep(const std::filesystem::path& data_dir, const std::unordered_set<std::string>& live_session_ids) noexcept;

// What the tool-call pipeline calls around a Write or Edit.
class SnapshotReview final : public ChangeReview {
 public:
  std::unique_ptr<PendingChange> prepare_change(const ChangeReviewInput& input) override;
  Json finalize_change(PendingChange& change) override;
  void discard_change(PendingChange& change) noexcept override;
};

}  // namespace kivo::review
