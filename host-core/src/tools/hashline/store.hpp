#pragma once
// What each chat session has seen of each file through the line-tagged tools, in memory only.
//
// For every session and file (keyed by canonical_key of its path) the store keeps the latest
// snapshots the session was shown (Read, Grep) or produced (Write, Edit): the LF text, its tag
// and the line numbers the session was actually shown whole. Edit relies on it to tell a stale
// tag the session once saw (EDIT_TAG_MISMATCH) from one it never saw (EDIT_TAG_UNKNOWN), and to
// refuse anchors on lines never displayed (EDIT_LINES_UNSEEN). It also keeps the registers
// that CUT fills and PUT pastes.
//
// One store per host process (AppState::hashlines, a shared_ptr); tools use it without the
// state lock. Every operation takes the store's own mutex for its own short work and returns
// copies. The dispatcher calls drop_all / drop_session / invalidate_path while it holds the
// state lock, so the order is always state lock, then store lock.
//
// Bounds per session: 64 files, 4 snapshots a file, 8 MiB of kept text (a text above 2 MiB is
// recorded by tag only), 16 registers. Operations never fail; should one be cut short (an
// allocation failure), the store turns inert and empty rather than keep half-changed state.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kivo::tools::hashline {

// 1-based line numbers, ascending.
using SeenLines = std::set<uint32_t>;

inline constexpr size_t kSnapshotsPerPath = 4;
inline constexpr size_t kMaxKeptTextBytes = 2 * 1024 * 1024;
inline constexpr size_t kPathsPerSession = 64;
inline constexpr size_t kSessionTextBytes = 8 * 1024 * 1024;
inline constexpr size_t kRegistersPerSession = 16;

struct Snapshot {
  SeenLines seen;
  std::string text;        // empty when not kept
  std::string tag;         // as recorded (four upper-case hex digits)
  bool text_kept = false;  // text was at most kMaxKeptTextBytes
};

class HashlineStore {
 public:
  // Records a snapshot at the front of the file's history, or, when the newest-first walk
  // finds one with this tag and this text, only adds `seen` to it. Returns the tag.
  std::string record(std::string_view session_id, std::string_view key, std::string_view text,
                     std::string_view tag, SeenLines seen);
  // The same, keeping `text` itself rather than a copy of it.
  std::string record_owned(std::string_view session_id, std::string_view key, std::string&& text,
                           std::string_view tag, SeenLines seen);
  // The newest snapshot of the file recorded under the tag (ASCII case ignored), kept text or not.
  std::optional<Snapshot> lookup_tag(std::string_view session_id, std::string_view key, std::string_view tag) const;
  // The newest snapshot of the file whose kept text equals `text`.
  std::optional<Snapshot> latest_matching_text(std::string_view session_id, std::string_view key,
                                               std::string_view text) const;
  // Adds lines to the seen set of the snapshot latest_matching_text would give; else nothing.
  void merge_seen_lines(std::string_view session_id, std::string_view key, std::string_view text,
                        const SeenLines& lines);

  std::optional<std::vector<std::string>> get_register(std::string_view session_id, std::string_view name) const;
  // Stores (or replaces) the register and makes it the most recently stored.
  void put_register(std::string_view session_id, std::string_view name, std::vector<std::string> lines);

  // Forgets the file's snapshots in that session (registers stay).
  void invalidate_path(std::string_view session_id, std::string_view key);
  void drop_session(std::string_view session_id);
  void drop_all();

  // For tests and diagnostics: the session's kept-text bytes, file count and the file's
  // snapshot count (0 when absent).
  size_t text_bytes(std::string_view session_id) const;
  size_t path_count(std::string_view session_id) const;
  size_t snapshot_count(std::string_view session_id, std::string_view key) const;

 private:
  struct SessionData {
    std::deque<std::string> path_order;  // least recently recorded first
    std::deque<std::string> register_order;
    std::unordered_map<std::string, std::deque<Snapshot>> paths;  // newest first
    std::unordered_map<std::string, std::vector<std::string>> registers;
    size_t text_bytes = 0;
  };

  const SessionData* find(std::string_view session_id) const;
  SessionData& session(std::string_view session_id);
  static void drop_path(SessionData& s, const std::string& key);
  std::string record_text(std::string_view session_id, std::string_view key, std::string_view text,
                          std::string* owned, std::string_view tag, SeenLines seen);
  // Runs a change; an exception inside empties the store for good.
  template <typename Fn>
  void mutate(Fn&& fn);

  mutable std::mutex mu_;
  bool inert_ = false;
  std::unordered_map<std::string, SessionData> sessions_;
};

}  // namespace kivo::tools::hashline
