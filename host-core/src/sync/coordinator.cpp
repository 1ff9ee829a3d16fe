#include "sync/coordinator.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <tuple>

#include "state.hpp"
#include "support/error.hpp"
#include "support/logging.hpp"
#include "support/release_later.hpp"
#include "support/rfc3339.hpp"
#include "support/uuid.hpp"
#include "sync/append_only.hpp"
#include "sync/apply.hpp"
#include "sync/approval_methods.hpp"
#include "sync/capture.hpp"
#include "sync/history.hpp"
#include "sync/http.hpp"
#include "sync/local_state.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/merge.hpp"
#include "sync/object_cache.hpp"
#include "sync/public_state.hpp"
#include "sync/remote_checks.hpp"
#include "sync/remote.hpp"
#include "sync/run_state.hpp"

namespace kivo::sync {
namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void report(SyncProgressObserver& observer, SyncPhase phase, uint64_t n = 0) {
  observer.report(SyncProgress{phase, n, n, 0, 0});
}

// What the local phase of a pass hands to the rest of it.
struct LocalPhase {
  StoredConfig config;
  VaultKey key{};
  std::filesystem::path data_dir;
  std::optional<RevisionManifest> base;
  LocalSnapshot local;
  std::string digest;
  // Items wait for the user and nothing changed here since: the pass ends once it has seen that
  // nothing changed in the vault either, without recording a run.
  bool waiting_unchanged = false;
  // The local state the waiting items were weighed against, when items wait.
  std::optional<RevisionManifest> held_before;
  // Without a base: what this device holds as the vault once held it, its base for the merge
  // and the apply (so that the next run still knows it, whatever waits for the user).
  std::optional<RevisionManifest> known;

  const RevisionManifest* merge_base() const { return base ? &*base : known ? &*known : nullptr; }
};

// Under the state lock. None when sync is paused. `captured` is a capture made
// earlier in the same hold of the lock, if any.
std::optional<LocalPhase> local_phase(AppState& state, SyncProgressObserver& observer,
                                      std::optional<LocalSnapshot>& captured) {
  auto& conn = state.db->conn();
  auto config = load_config(conn);
  if (!config) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
  if (config->paused) return std::nullopt;
  auto key = local_vault_key(*state.secrets, *config);
  if (!key) throw Error("CONFIG_SYNC_LOCKED: backup vault is locked");
  if (auto pending = load_pending(state, *key); pending && pending->applying()) {
    recover_import_journal(state, *config, *key, *pending);
    captured.reset();
  }
  const auto pending = load_pending(state, *key);
  const bool approvals_pending = pending && !pending->approvals.empty();
  LocalPhase out{*config, *key, state.data_dir, load_base(state, *key), {}, {}, false, {}, {}};
  if (pending) out.held_before = pending->local_before;

  report(observer, SyncPhase::capture);
  out.local = captured ? std::move(*captured)
                       : capture(state, *key, selection(out.config), out.config.include_secrets,
                                 out.config.plugin_intents, identity_overrides(out.config));
  captured.reset();
  out.digest = snapshot_digest(out.local);
  report(observer, SyncPhase::capture, out.local.manifest.entities.size());
  out.waiting_unchanged = approvals_pending && out.config.last_local_digest == out.digest;

  snapshot_with_tombstones(out.base ? &*out.base : nullptr, out.local.manifest, selection(out.config));
  if (!out.waiting_unchanged) {
    out.config.last_run_at = sync_now_text();
    save_config(conn, out.config);
  }
  return out;
}

// The view of the vault a pass merges against.
struct RemoteView {
  std::optional<LocalSnapshot> snapshot;
  std::vector<std::string> parents;
  std::optional<std::string> etag;
  std::vector<MergeConflict> tip_conflicts;
  // The revisions read to make the view; a device without a base reads the head's line for it.
  RevisionHistory history;
  // The header the folder holds, when it is another one of this vault than the settings hold.
  std::optional<HeaderTaken> header;
  // Whether the vault's collections had been made again when the header was read.
  bool remade_before_header = false;
};

// A device without a base (it disconnected, or never synced here) still knows which versions
// it holds are ones the vault once held: it did not change those, so each stands as its own
// base and the vault's later change, deletion included, is taken. A version the vault never
// held is this device's change. None when it holds no version the vault knew.
std::optional<RevisionManifest> base_from_history(const RevisionManifest& local, const RevisionHistory& history) {
  std::set<std::tuple<std::string, std::string, std::string>> known;  // domain, logical id, digest
  for (const auto& [id, m] : history) {
    for (const auto& e : m.entities) {
      const EntityKey key = logical_entity_key(e);
      known.emplace(key.first, key.second, e.digest);
    }
  }
  RevisionManifest base;
  for (const auto& e : local.entities) {
    if (!e.deleted && !is_conflict_copy(e) && known.contains({e.domain, e.entity_id, e.digest})) {
      base.entities.push_back(e);
    }
  }
  if (base.entities.empty()) return std::nullopt;
  base.revision_id = std::string(kSyntheticRemoteId);
  return base;
}

// Several revisions joined into one remote view: folded against their common ancestors, named
// by the first, with all of them as parents.
RemoteView joined(const std::vector<std::string>& tips, const RevisionHistory& history,
                  std::map<std::string, std::string> resources, const RevisionManifest* fallback_base = nullptr) {
  MergeResult folded = merge_tips(tips, history, fallback_base);
  LocalSnapshot s;
  s.manifest.revision_id = tips.empty() ? std::string(kSyntheticRemoteId) : tips.front();
  s.manifest.parents = tips;
  s.manifest.created_at = sync_now_text();
  s.manifest.entities = std::move(folded.entities);
  for (const auto& [id, bytes] : resources) s.manifest.resource_ids.push_back(id);
  s.resources = std::move(resources);
  RemoteView view;
  view.snapshot = std::move(s);
  view.parents = tips;
  view.tip_conflicts = std::move(folded.conflicts);
  return view;
}

// The folder's header, read once a pass. The folder may have been emptied or removed since
// this device last wrote to it (the vault's collections were made again before this), and
// another device may have changed the backup password since this device last looked.
void read_header(const WebDavTransport& transport, const RemoteVault& vault, const LocalPhase& pass,
                 RemoteView& view) {
  view.remade_before_header = vault.recovery && vault.recovery->remade;
  view.header = check_vault_header(transport, vault, pass.key, pass.config);
}

// A header that ends the pass: nothing more is read or published.
bool header_ends_pass(const RemoteView& view) { return view.header && view.header->failure; }

// Whether `local` holds a version of a key other than the one `head` holds: only then does a
// device without a base need the vault's history to tell its changes from the vault's.
bool holds_other_versions(const RevisionManifest& local, const RevisionManifest& head) {
  std::map<EntityKey, std::set<std::string>> there;
  for (const auto& e : head.entities) there[logical_entity_key(e)].insert(e.digest);
  return std::ranges::any_of(local.entities, [&](const PortableEntity& e) {
    const auto it = there.find({e.domain, e.entity_id});
    return it != there.end() && !it->second.contains(e.digest);
  });
}

RemoteView read_remote(const WebDavTransport& transport, const RemoteVault& vault, const LocalPhase& pass,
                       SyncProgressObserver& observer) {
  RemoteView view;
  if (pass.config.remote_mode == RemoteMode::strict) {
    // A device in compatibility mode writes heads this mode never reads: its changes and this
    // device's would pass each other by.
    if (has_compatibility_heads(transport, vault)) throw Error(std::string(kCompatibilityHeadsFound));
    auto head = read_remote_head(transport, vault, pass.key);
    if (!head) {
      // No head: the folder may have been emptied; its collections are made again before the
      // header is read (and, when it is gone, written back).
      remake_vault_collections(transport, vault);
      read_header(transport, vault, pass, view);
      return view;
    }
    read_header(transport, vault, pass, view);
    if (header_ends_pass(view)) return view;
    LocalSnapshot current = read_remote_revision(transport, vault, pass.key, head->head.revision_id, observer);
    if (!pass.base && holds_other_versions(pass.local.manifest, current.manifest)) {
      for (auto& m : history_chain(transport, pass.config, pass.key, head->head.revision_id, vault.cache).manifests) {
        const std::string id = m.revision_id;
        view.history.insert_or_assign(id, std::move(m));
      }
    }
    auto lost = overwritten_revision(transport, vault, pass.key, current.manifest, pass.config.last_revision_id);
    if (!lost) {
      view.snapshot = std::move(current);
      view.parents = {head->head.revision_id};
      view.etag = head->etag;
      return view;
    }
    // Another device's write replaced the head over this device's last revision, which no head
    // names now: it joins the head as a second tip, so neither is lost. Without history in
    // common (cleanup removed it) the two are merged against the state that revision was made
    // on: what it changed stays a change. A revision that adds nothing to the head is not joined.
    LocalSnapshot other = read_remote_revision(transport, vault, pass.key, lost->revision_id, observer);
    RevisionHistory history = std::move(lost->history);
    history.insert_or_assign(current.manifest.revision_id, current.manifest);
    history.insert_or_assign(other.manifest.revision_id, other.manifest);
    std::map<std::string, std::string> resources = current.resources;
    resources.merge(other.resources);  // named by content: one id, one content
    const RevisionManifest* fallback = lost->base ? &*lost->base : pass.base ? &*pass.base : nullptr;
    RemoteView both = joined({head->head.revision_id, lost->revision_id}, history, std::move(resources), fallback);
    if (both.tip_conflicts.empty() && both.snapshot->manifest.entities == current.manifest.entities) {
      view.snapshot = std::move(current);
      view.parents = {head->head.revision_id};
      view.etag = head->etag;
      return view;
    }
    both.etag = head->etag;
    both.history = std::move(view.history);
    both.header = std::move(view.header);
    both.remade_before_header = view.remade_before_header;
    return both;
  }
  auto remote = read_append_only_remote(transport, vault, pass.key, observer);
  read_header(transport, vault, pass, view);
  if (!remote || header_ends_pass(view)) return view;
  RemoteView out = joined(remote->tips, remote->history, std::move(remote->resources));
  out.history = std::move(remote->history);
  out.header = std::move(view.header);
  out.remade_before_header = view.remade_before_header;
  return out;
}

// Keeps a header of this vault that another device wrote, in the settings (read again: the
// background schedule may have saved meanwhile) and in the pass's copy, which the apply saves;
// then fails the pass when the header says so.
void take_header(SharedState& shared, LocalPhase& pass, const std::optional<HeaderTaken>& taken) {
  if (!taken) return;
  {
    auto guard = shared.lock();
    auto latest = load_config(guard->db->conn());
    if (!latest) throw Error("CONFIG_SYNC_INVALID: sync is not configured");
    latest->vault_header = taken->header;
    save_config(guard->db->conn(), *latest);
  }
  pass.config.vault_header = taken->header;
  if (taken->failure) throw Error(*taken->failure);
}

// The vault holds what this pass would upload: local state and base already agree with it, or
// only this device needs to catch up.
bool vault_needs_nothing(const RemoteView& remote, const MergeResult& merged) {
  if (!remote.snapshot || remote.parents.empty() || !merged.conflicts.empty()) return false;
  return merged.entities == remote.snapshot->manifest.entities;
}

// Base and local state already hold what the vault holds: no apply is needed either. An
// undecided conflict the vault holds as copies is compared by its copies; this device's own
// version beside them is its local state.
bool device_holds_remote(const LocalPhase& pass, const RemoteView& remote) {
  const RevisionManifest& r = remote.snapshot->manifest;
  const CategorySelection sel = selection(pass.config);
  const std::set<EntityKey> open_in_base = pass.base ? conflicted_keys(*pass.base) : std::set<EntityKey>{};
  const std::set<EntityKey> open_in_remote = conflicted_keys(r);
  const bool base_same = selected_manifests_equal(pass.base ? &*pass.base : nullptr, &r, sel, [&](const PortableEntity& e) {
    return !is_conflict_copy(e) && open_in_base.contains(logical_entity_key(e));
  });
  return base_same && selected_manifests_equal(&pass.local.manifest, &r, sel, [&](const PortableEntity& e) {
           return open_in_remote.contains(logical_entity_key(e));
         });
}

void sleep_after_lost_publish(int pass, std::stop_token cancel) {
  const int ms = 50 * (pass + 1) + random_jitter_byte() % 31;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait_for(lk, cancel, std::chrono::milliseconds(ms), [] { return false; });
  if (cancel.stop_requested()) throw Cancelled();
}

enum class PassEnd { done, lost_publish };

struct PassOutcome {
  PassEnd end = PassEnd::done;
  std::optional<Json> state;  // the public state of the run's last notification
};

// The last notification of a run shows its outcome, not a run in progress.
std::optional<Json> announce_outcome(const outbox::LineSender& sender, AppState& state, std::atomic<bool>& running,
                                     std::optional<LocalSnapshot>* captured = nullptr) {
  running.store(false, std::memory_order_relaxed);
  return send_state_notification(sender, state, captured);
}

// The bundle of a pass and its journal text, dropped if the revision is not published.
struct Staged {
  PendingBundle bundle;
  std::string journal;
};

Staged stage(const LocalPhase& pass, const RemoteView& remote, const MergeResult& merged,
             std::string_view revision_id, std::map<std::string, std::string> resources) {
  const RevisionManifest* base = pass.base ? &*pass.base : nullptr;
  const RevisionManifest* remote_manifest = remote.snapshot ? &remote.snapshot->manifest : nullptr;
  Staged s{build_pending(pass.config, base, pass.local.manifest, remote_manifest, merged, revision_id,
                         std::move(resources)),
           {}};
  s.bundle.journal_state = std::string(kJournalApplying);
  s.journal = pending_bundle_json(s.bundle);
  return s;
}

// Applies `manifest` (the revision the vault now holds for this device) with the staged bundle's
// approvals and conflicts; the public state of the run's last notification.
std::optional<Json> apply_revision(SharedState& shared, const outbox::LineSender& sender,
                                   SyncProgressObserver& observer, LocalPhase& pass, Staged staged,
                                   RevisionManifest manifest, bool then_cleanup, std::atomic<bool>& running) {
  const size_t entity_count = manifest.entities.size();
  PendingBundle to_apply = std::move(staged.bundle);
  to_apply.manifest = std::move(manifest);
  report(observer, SyncPhase::apply);
  std::optional<Json> outcome;
  {
    auto guard = shared.lock();
    // The journal reaches the disk while the apply compares; the apply waits for it before its
    // first change, and a failed store ends the run before any.
    PendingStore journal(*guard, pass.key, std::move(staged.journal));
    std::optional<LocalSnapshot> after;
    apply_bundle_locked(*guard, pass.config, pass.key, pass.merge_base(), pass.local.manifest,
                        to_apply, &after, [&] { journal.wait(); });
    journal.wait();
    report(observer, SyncPhase::apply, entity_count);
    if (then_cleanup) report(observer, SyncPhase::cleanup);
    // The outcome is known once the apply is done (a failed cleanup is only logged): the last
    // notification goes out in the apply's hold of the lock, with the capture it ended on.
    outcome = announce_outcome(sender, *guard, running, &after);
  }
  release::later(std::move(to_apply));
  return outcome;
}

// The first pass announces the run in the same hold of the lock as its local phase, which then
// takes the capture the announcement made instead of capturing the same state again.
PassOutcome run_pass(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer,
                     int pass_index, std::stop_token cancel, std::atomic<bool>& running) {
  if (cancel.stop_requested()) throw Cancelled();
  std::optional<LocalPhase> found;
  {
    auto guard = shared.lock();
    std::optional<LocalSnapshot> captured;
    if (pass_index == 0) send_state_notification(sender, *guard, &captured);
    found = local_phase(*guard, observer, captured);
  }
  // Only a paused run ends here; its one notification already shows it paused.
  if (!found) return {};
  LocalPhase& pass = *found;

  std::string password;
  {
    auto guard = shared.lock();
    password = webdav_password(*guard->secrets, pass.config);
  }
  // Every request of the pass stops when the host shuts down; what was saved so far stays
  // consistent (nothing is published without a finished upload, and the local files change
  // only in the apply below, which runs under the state lock and is not interrupted).
  const WebDavTransport transport = transport_with_password(pass.config, std::move(password)).with_cancel(cancel);
  // Objects read or written before need no download: they never change once on the server.
  // Collections are made only when a write goes into one this process has not met, and made
  // again at most once a pass when the server has lost them.
  ObjectCache cache(ObjectCache::folder_of(pass.data_dir), pass.key, pass.config.vault_id);
  CollectionRecovery recovery;
  RemoteVault vault = remote_vault(pass.config);
  vault.cache = &cache;
  vault.recovery = &recovery;
  RemoteView remote = read_remote(transport, vault, pass, observer);
  take_header(shared, pass, remote.header);
  if (pass.waiting_unchanged) {
    // The items still wait on the revision they came with: nothing to merge again, and a new
    // bundle would only give them new ids. A vault that moved on is merged as any other.
    auto guard = shared.lock();
    if (remote.parents.size() == 1 && remote.parents.front() == pass.config.last_revision_id) {
      std::optional<Json> state = announce_outcome(sender, *guard, running);
      release::later(std::move(*found), std::move(remote));
      return {PassEnd::done, std::move(state)};
    }
    pass.config.last_run_at = sync_now_text();
    save_config(guard->db->conn(), pass.config);
  }

  if (!pass.base && remote.snapshot) {
    // A device back in a vault it knew: its folders the vault names by their ids are mapped
    // again, so that what the vault changed in them applies here as before.
    auto guard = shared.lock();
    if (map_folders_the_vault_knows(guard->db->conn(), pass.config, remote.snapshot->manifest)) {
      save_config(guard->db->conn(), pass.config);
    }
  }

  report(observer, SyncPhase::merge);
  if (!pass.base && remote.snapshot) pass.known = base_from_history(pass.local.manifest, remote.history);
  const RevisionManifest* base = pass.merge_base();
  const RevisionManifest* remote_manifest = remote.snapshot ? &remote.snapshot->manifest : nullptr;
  if (base) forget_settled_side_declines(pass.config, *base);
  const Declined declined = [&pass](std::string_view domain, std::string_view id, std::string_view digest) {
    return declined_version(pass.config, domain, id, digest);
  };
  MergeResult merged = three_way(base, pass.local.manifest, remote_manifest, declined,
                                 pass.held_before ? &*pass.held_before : nullptr);
  forget_declines(pass.config, merged.asked_again);
  merged.conflicts.insert(merged.conflicts.begin(), remote.tip_conflicts.begin(), remote.tip_conflicts.end());

  if (remote.parents.size() < 2) {
    report(observer, SyncPhase::merge, merged.entities.size());
    if (vault_needs_nothing(remote, merged)) {
      if (device_holds_remote(pass, remote)) {
        auto guard = shared.lock();
        pass.config.last_success_at = sync_now_text();
        pass.config.last_revision_id = remote.parents.front();
        pass.config.last_local_digest = pass.digest;
        pass.config.local_change_seen_at.reset();
        clear_error(pass.config);
        save_config(guard->db->conn(), pass.config);
        std::optional<Json> state = announce_outcome(sender, *guard, running);
        release::later(std::move(*found), std::move(remote), std::move(merged));
        return {PassEnd::done, std::move(state)};
      }
      // Only this device is behind: it takes the vault's revision as it stands, and uploading a
      // copy of it would tell no device anything.
      Staged staged = stage(pass, remote, merged, remote.parents.front(), std::move(remote.snapshot->resources));
      std::optional<Json> outcome = apply_revision(shared, sender, observer, pass, std::move(staged),
                                                   std::move(remote.snapshot->manifest), false, running);
      release::later(std::move(*found), std::move(remote), std::move(merged));
      return {PassEnd::done, std::move(outcome)};
    }
  }

  // The new revision: local resources, the remote's bytes winning for an id both hold, and of
  // those only the ones its entities name. A resource only the replaced version of an entity
  // named would make the revision one that every reader refuses (its resource ids must be
  // exactly those its entities name).
  std::set<std::string_view> named;
  for (const auto& e : merged.entities) named.insert(e.resource_ids.begin(), e.resource_ids.end());
  LocalSnapshot next;
  for (const auto& [id, bytes] : pass.local.resources) {
    if (named.contains(id)) next.resources.emplace(id, bytes);
  }
  if (remote.snapshot) {
    for (const auto& [id, bytes] : remote.snapshot->resources) {
      if (named.contains(id)) next.resources.insert_or_assign(id, bytes);
    }
  }
  next.manifest.revision_id = uuid::new_v4();
  next.manifest.parents = remote.parents;
  next.manifest.created_at = sync_now_text();
  next.manifest.entities = merged.entities;
  for (const auto& [id, bytes] : next.resources) next.manifest.resource_ids.push_back(id);

  // The bundle needs nothing the server says: it is made while the upload waits on it. It keeps
  // its own copy of the revision id: on a busy machine the thread may start only after the
  // manifest has been moved into the apply below, which left the bundle naming no revision.
  auto staging = std::async(std::launch::async,
                            [&, revision_id = next.manifest.revision_id, resources = next.resources]() mutable {
                              return stage(pass, remote, merged, revision_id, std::move(resources));
                            });
  upload_snapshot(transport, vault, pass.key, next, observer);
  // Collections made again during the upload, after the header was read: the folder may be
  // another one now. Nothing is published into a folder that does not hold this vault's header.
  if (recovery.remade && !remote.remade_before_header) {
    take_header(shared, pass, check_vault_header(transport, vault, pass.key, pass.config));
  }

  const bool strict = pass.config.remote_mode == RemoteMode::strict;
  if (!strict) {
    publish_append_only_head(transport, vault, pass.key, pass.config.device_id, next.manifest.revision_id);
  } else {
    RemoteHead head;
    head.revision_id = next.manifest.revision_id;
    bool won = publish_head(transport, vault, pass.key, head, remote.etag);
    if (won) {
      // A server may let two conditional writes through at once; the head read back tells
      // which one it kept. A head that already leads back to this revision kept it.
      const auto now = read_remote_head(transport, vault, pass.key);
      won = now && leads_back_to(transport, vault, pass.key, now->head.revision_id, head.revision_id, 16);
    }
    if (!won) {
      sleep_after_lost_publish(pass_index, cancel);
      return {PassEnd::lost_publish, std::nullopt};
    }
  }

  Staged staged = staging.get();
  std::optional<Json> outcome =
      apply_revision(shared, sender, observer, pass, std::move(staged), std::move(next.manifest), strict, running);
  if (strict) {
    try {
      cleanup_history(shared, transport, pass.config, pass.key, &cache);
    } catch (const Error& e) {
      log::warn("config_sync", "config sync history cleanup failed after sync", {{"error", e.message()}});
    }
  }
  // The run's lists (the capture, the remote revision, the merge, the revision applied: each of
  // every entity) are freed after the answer, which otherwise waits for their teardown.
  release::later(std::move(*found), std::move(remote), std::move(merged), std::move(next));
  return {PassEnd::done, std::move(outcome)};
}

// The run; the public state of its last notification when it sent one.
std::optional<Json> run_sync(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer) {
  SyncRunState run;
  CancelToken cancel;
  {
    auto guard = shared.lock();
    run = sync_run_state(*guard);
    cancel = guard->shutdown_signal.token();
  }
  std::lock_guard run_lock(*run.lock);
  run.running->store(true, std::memory_order_relaxed);
  struct ClearRunning {
    std::atomic<bool>& flag;
    ~ClearRunning() { flag.store(false, std::memory_order_relaxed); }
  } clear{*run.running};
  for (int pass = 0; pass < kSyncPasses; ++pass) {
    PassOutcome outcome = run_pass(shared, sender, observer, pass, cancel.stop_token(), *run.running);
    if (outcome.end == PassEnd::done) return std::move(outcome.state);
  }
  throw Error("CONFIG_SYNC_CONFLICT: remote head changed while publishing");
}

}  // namespace

uint8_t random_jitter_byte() {
  const std::string id = uuid::new_v4();
  return static_cast<uint8_t>(std::stoul(id.substr(0, 2), nullptr, 16));
}

void record_failure(StoredConfig& config, std::string_view message, int64_t now, uint8_t jitter) {
  mark_error(config, message);
  config.retry_count = std::min<uint32_t>(kMaxRetryCount, config.retry_count == UINT32_MAX ? UINT32_MAX
                                                                                            : config.retry_count + 1);
  const int64_t seconds = (int64_t{1} << config.retry_count) + jitter % 7;
  config.next_retry_at = rfc3339_utc_from_ns(now + seconds * 1'000'000'000);
}

void sync_once(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer) {
  run_sync(shared, sender, observer);
}

Json sync_now_with(SharedState& shared, const outbox::LineSender& sender, SyncProgressObserver& observer) {
  std::optional<Json> last;
  try {
    last = run_sync(shared, sender, observer);
  } catch (const Error& e) {
    auto guard = shared.lock();
    auto& conn = guard->db->conn();
    auto config = load_config(conn);
    if (!config) {
      send_state_notification(sender, *guard);
      throw;
    }
    record_failure(*config, e.message(), now_ns(), random_jitter_byte());
    save_config(conn, *config);
    send_state_notification(sender, *guard);
    throw;
  }
  // The state the run's last notification showed, built under the lock once the run was done.
  if (last) return std::move(*last);
  auto guard = shared.lock();
  return public_state(*guard);
}

Json sync_now(SharedState& shared, const outbox::LineSender& sender) {
  ProgressNotifier notifier(sender);
  return sync_now_with(shared, sender, notifier);
}

}  // namespace kivo::sync
