/*
 * Keeps recent file snapshots and registers for each session in memory, dropping the oldest when a
 * bound is passed. The public operations take the mutex, which is not recursive, so the private
 * helpers find, session, drop_path and mutate expect it to be held already. Readers go through
 * find and return copies; writers run their change inside mutate, which empties the store for good
 * if the change throws. paths, path_order and text_bytes describe the same data and must change
 * together, because eviction relies on all three.
 */
#include "tools/hashline/store.hpp"

#include <algorithm>
#include <limits>

namespace kivo::tools::hashline {
namespace {

// Only ASCII letters are folded, whatever the locale, so "4f1c" matches "4F1C".
bool tag_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

size_t add_saturating(size_t a, size_t b) {
  return a > std::numeric_limits<size_t>::max() - b ? std::numeric_limits<size_t>::max() : a + b;
}
// Stops at 0, since a wrapped-around text_bytes would look enormous and make record_text evict
// file after file.
size_t sub_saturating(size_t a, size_t b) { return b > a ? 0 : a - b; }

void erase_from(std::deque<std::string>& order, std::string_view key) {
  std::erase_if(order, [&](const std::string& k) { return k == key; });
}

// A template so that it serves both the const lookup and the merge that changes the snapshot. The
// pointer leads into the history, so it may be used only while the lock is held.
template <typename History>
auto* newest_with_text(History& history, std::string_view text) {
  for (auto& snap : history) {
    // A snapshot recorded by tag only has empty text; without the text_kept test it would match an
    // empty file.
    if (snap.text_kept && snap.text == text) return &snap;
  }
  // Both returns must deduce the same pointer type, which a bare nullptr would not. The begin()
  // inside decltype is never evaluated, so an empty history is no problem.
  return static_cast<decltype(&*history.begin())>(nullptr);
}

}  // namespace

template <typename Fn>
void HashlineStore::mutate(Fn&& fn) {
  if (inert_) return;
  try {
    fn();
  } catch (...) {
    // Half-changed bookkeeping is worse than none: forget everything and stay empty.
    inert_ = true;
    sessions_.clear();
  }
}

const HashlineStore::SessionData* HashlineStore::find(std::string_view session_id) const {
  if (inert_) return nullptr;
  auto it = sessions_.find(std::string(session_id));
  return it == sessions_.end() ? nullptr : &it->second;
}

// Creates the session when it is absent, so only the operations that store something use it.
// merge_seen_lines and invalidate_path search instead, and leave no empty session behind.
HashlineStore::SessionData& HashlineStore::session(std::string_view session_id) {
  return sessions_[std::string(session_id)];
}

// Leaves path_order alone: the caller must take the key out of it, or the order would name a path
// without a history.
void HashlineStore::drop_path(SessionData& s, const std::string& key) {
  auto it = s.paths.find(key);
  if (it == s.paths.end()) return;
  for (const auto& snap : it->second) {
    if (snap.text_kept) s.text_bytes = sub_saturating(s.text_bytes, snap.text.size());
  }
  s.paths.erase(it);
}

std::string HashlineStore::record(std::string_view session_id, std::string_view key, std::string_view text,
                                  std::string_view tag, SeenLines seen) {
  return record_text(session_id, key, text, nullptr, tag, std::move(seen));
}

std::string HashlineStore::record_owned(std::string_view session_id, std::string_view key, std::string&& text,
                                        std::string_view tag, SeenLines seen) {
  return record_text(session_id, key, text, &text, tag, std::move(seen));
}

// `owned`, when given, holds `text` and may be taken.
std::string HashlineStore::record_text(std::string_view session_id, std::string_view key, std::string_view text,
                                       std::string* owned, std::string_view tag, SeenLines seen) {
  std::lock_guard lock(mu_);
  mutate([&] {
    SessionData& s = session(session_id);
    const std::string k(key);
    // A path is in the order exactly when it has a history: a new one needs no search of it.
    if (s.paths.contains(k)) erase_from(s.path_order, k);
    // The path moves to the newest end even when only seen lines get added below, so a file read
    // repeatedly is evicted later.
    s.path_order.push_back(k);
    auto& history = s.paths[k];
    for (auto& snap : history) {
      // Text above the keep limit never matches here, because its earlier snapshots hold no text;
      // each such record adds a new snapshot.
      if (snap.tag == tag && snap.text == text) {
        snap.seen.merge(seen);
        // Leaves only the lambda, so the tag is still returned. The bounds need no check, as
        // neither a path nor text was added.
        return;
      }
    }
    Snapshot snap;
    snap.tag = std::string(tag);
    snap.seen = std::move(seen);
    // The size is read before the move because the byte count below still needs it.
    if (const size_t size = text.size(); size <= kMaxKeptTextBytes) {
      snap.text = owned ? std::move(*owned) : std::string(text);  // `text` may be gone now
      snap.text_kept = true;
      s.text_bytes = add_saturating(s.text_bytes, size);
    }
    history.push_front(std::move(snap));
    while (history.size() > kSnapshotsPerPath) {
      if (history.back().text_kept) s.text_bytes = sub_saturating(s.text_bytes, history.back().text.size());
      history.pop_back();
    }
    // Evicts whole files, oldest first. The file just recorded is last in the order and survives:
    // its 4 snapshots of at most 2 MiB come to 8 MiB, which reaches the session limit without
    // exceeding it.
    while (s.paths.size() > kPathsPerSession || s.text_bytes > kSessionTextBytes) {
      if (s.path_order.empty()) break;
      // Moved out before the pop, because drop_path still needs the key.
      const std::string oldest = std::move(s.path_order.front());
      s.path_order.pop_front();
      drop_path(s, oldest);
    }
  });
  return std::string(tag);
}

std::optional<Snapshot> HashlineStore::lookup_tag(std::string_view session_id, std::string_view key,
                                                  std::string_view tag) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  if (!s) return std::nullopt;
  auto it = s->paths.find(std::string(key));
  if (it == s->paths.end()) return std::nullopt;
  for (const auto& snap : it->second) {
    // If two texts share a tag, the newer snapshot wins, as the history runs newest first.
    if (tag_equal_ignoring_case(snap.tag, tag)) return snap;
  }
  return std::nullopt;
}

std::optional<Snapshot> HashlineStore::latest_matching_text(std::string_view session_id, std::string_view key,
                                                            std::string_view text) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  if (!s) return std::nullopt;
  auto it = s->paths.find(std::string(key));
  if (it == s->paths.end()) return std::nullopt;
  if (const auto* snap = newest_with_text(it->second, text)) return *snap;
  return std::nullopt;
}

void HashlineStore::merge_seen_lines(std::string_view session_id, std::string_view key, std::string_view text,
                                     const SeenLines& lines) {
  std::lock_guard lock(mu_);
  mutate([&] {
    auto sit = sessions_.find(std::string(session_id));
    if (sit == sessions_.end()) return;
    auto it = sit->second.paths.find(std::string(key));
    if (it == sit->second.paths.end()) return;
    // Neither the history nor path_order is reordered, so merging lines does not protect a file
    // from eviction.
    if (auto* snap = newest_with_text(it->second, text)) snap->seen.insert(lines.begin(), lines.end());
  });
}

std::optional<std::vector<std::string>> HashlineStore::get_register(std::string_view session_id,
                                                                    std::string_view name) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  if (!s) return std::nullopt;
  auto it = s->registers.find(std::string(name));
  if (it == s->registers.end()) return std::nullopt;
  // Reading leaves register_order as it is: a register ages from when it was stored, not from its
  // last paste.
  return it->second;
}

void HashlineStore::put_register(std::string_view session_id, std::string_view name, std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  mutate([&] {
    SessionData& s = session(session_id);
    const std::string n(name);
    // A name may stand in the order only once; a stale earlier entry would get a freshly replaced
    // register evicted too soon.
    erase_from(s.register_order, n);
    s.register_order.push_back(n);
    s.registers[n] = std::move(lines);
    while (s.registers.size() > kRegistersPerSession && !s.register_order.empty()) {
      // The map entry goes first, since front() supplies its key. Storing a 17th name drops the
      // oldest one.
      s.registers.erase(s.register_order.front());
      s.register_order.pop_front();
    }
  });
}

void HashlineStore::invalidate_path(std::string_view session_id, std::string_view key) {
  std::lock_guard lock(mu_);
  mutate([&] {
    auto sit = sessions_.find(std::string(session_id));
    if (sit == sessions_.end()) return;
    const std::string k(key);
    if (!sit->second.paths.contains(k)) return;
    drop_path(sit->second, k);
    erase_from(sit->second.path_order, k);
  });
}

void HashlineStore::drop_session(std::string_view session_id) {
  std::lock_guard lock(mu_);
  // The session's registers go with its snapshots, unlike in invalidate_path.
  mutate([&] { sessions_.erase(std::string(session_id)); });
}

void HashlineStore::drop_all() {
  std::lock_guard lock(mu_);
  // This does not revive an inert store: mutate returns early, and later records are still
  // ignored.
  mutate([&] { sessions_.clear(); });
}

// Gives the running counter that eviction compares with its limit, not a fresh sum over the
// snapshots.
size_t HashlineStore::text_bytes(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  return s ? s->text_bytes : 0;
}

size_t HashlineStore::path_count(std::string_view session_id) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  return s ? s->paths.size() : 0;
}

size_t HashlineStore::snapshot_count(std::string_view session_id, std::string_view key) const {
  std::lock_guard lock(mu_);
  const SessionData* s = find(session_id);
  if (!s) return 0;
  auto it = s->paths.find(std::string(key));
  return it == s->paths.end() ? 0 : it->second.size();
}

}  // namespace kivo::tools::hashline
