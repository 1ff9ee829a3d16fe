#include "sync/history.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "state.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/uuid.hpp"
#include "sync/apply.hpp"
#include "sync/append_only.hpp"
#include "sync/domains.hpp"
#include "sync/manifest_maps.hpp"
#include "sync/progress.hpp"
#include "sync/remote.hpp"

namespace kivo::sync {
namespace {

// What local files still need: revisions and objects cleanup must not touch.
struct Protected {
  std::set<std::string> revisions;
  std::set<std::string> objects;
};

Protected local_needs(AppState& state, const StoredConfig& config, const VaultKey& key) {
  Protected p;
  if (auto base = load_base(state, key)) p.revisions.insert(base->revision_id);
  if (auto pending = load_pending(state, key)) {
    p.revisions.insert(pending->manifest.revision_id);
    p.revisions.insert(pending->remote_revision_id);
    p.objects.insert(pending->manifest.resource_ids.begin(), pending->manifest.resource_ids.end());
  }
  for (const auto& name : config.recovery_points) {
    const auto path = recovery_path(state, name);
    auto point = load_recovery_point(state, key, path);
    if (point && point->base) {
      p.revisions.insert(point->base->revision_id);
      p.objects.insert(point->base->resource_ids.begin(), point->base->resource_ids.end());
    }
  }
  return p;
}

// True when the head's walk surely reaches no more than `kept` revisions, judged without a
// request: from the links of manifests this process has verified or the cache holds. A revision
// that cleanup removed since may still be counted, so the count is never below what the walk of
// the server finds; a revision known to neither answers false.
bool reaches_at_most(const WebDavTransport& transport, const RemoteVault& vault, const std::string& head_id,
                     size_t kept) {
  std::vector<std::string> stack{head_id};
  std::set<std::string> seen;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (seen.contains(id)) continue;
    std::optional<std::vector<std::string>> parents = known_parents(transport, vault, id);
    if (!parents) {
      if (auto m = cached_manifest(transport, vault, id)) parents = std::move(m->parents);
    }
    if (!parents) return false;
    seen.insert(std::move(id));
    if (seen.size() > kept) return false;
    for (auto& parent : *parents) stack.push_back(std::move(parent));
  }
  return true;
}

// Newest first by the instant `createdAt` names (texts with other fraction lengths or offsets
// compare as instants, not as text), equal instants in ascending revision id order, and a time
// that does not parse after every one that does. A walk's own order puts a merge's second line
// after the first line's root, and the tips' order is the server's.
void sort_newest_first(std::vector<const RevisionManifest*>& order) {
  using Key = std::optional<std::pair<int64_t, int64_t>>;
  auto key_of = [](const RevisionManifest* m) -> Key {
    const auto t = time::parse_rfc3339(m->created_at);
    if (!t) return std::nullopt;
    return std::pair{t->seconds, t->nanos};
  };
  std::vector<std::pair<Key, const RevisionManifest*>> keyed;
  keyed.reserve(order.size());
  for (const auto* m : order) keyed.emplace_back(key_of(m), m);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      if (!a.first || !b.first) return a.first.has_value();
      return *a.first > *b.first;
    }
    return a.second->revision_id < b.second->revision_id;
  });
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
}

std::optional<uint64_t> test_setting(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end) return std::nullopt;
  return n;
}

size_t kept_revisions() {
  static const size_t kept = std::max<uint64_t>(1, test_setting(kCleanupKeepEnv).value_or(kHistoryKeptRevisions));
  return kept;
}

int64_t min_age_ms() {
  static const int64_t age =
      static_cast<int64_t>(test_setting(kCleanupMinAgeEnv).value_or(static_cast<uint64_t>(kHistoryMinAgeSeconds) * 1000));
  return age;
}

bool old_enough(const std::string& created_at, int64_t now_ms) {
  const auto created = time::parse_rfc3339_ms(created_at);
  if (!created) return false;
  const int64_t age_ms = now_ms - *created;
  return age_ms >= 0 && age_ms >= min_age_ms();
}

}  // namespace

HistoryWalk history_chain(const WebDavTransport& transport, const StoredConfig& config, const VaultKey& key,
                          std::string_view head_revision_id, ObjectCache* start_cache, size_t limit) {
  const RemoteVault vault = remote_vault(config);
  RemoteVault start = vault;
  start.cache = start_cache;
  HistoryWalk walk;
  std::vector<std::string> stack{std::string(head_revision_id)};
  std::set<std::string> seen;
  while (!stack.empty()) {
    std::string id = std::move(stack.back());
    stack.pop_back();
    if (seen.contains(id)) continue;
    if (seen.size() >= limit) {
      walk.truncated = true;
      break;
    }
    seen.insert(id);
    std::optional<RevisionManifest> m;
    if (walk.manifests.empty()) {
      m = read_remote_manifest(transport, start, key, id);  // the start must exist
    } else {
      m = read_remote_manifest_if_there(transport, vault, key, id);  // cleanup removed it: its line ends
      if (!m) continue;
    }
    for (auto it = m->parents.rbegin(); it != m->parents.rend(); ++it) stack.push_back(*it);
    walk.manifests.push_back(std::move(*m));
  }
  return walk;
}

Json history_entry(const RevisionManifest& m, bool current) {
  return Json{{"revisionId", m.revision_id},
              {"createdAt", m.created_at},
              {"parentRevisionIds", m.parents},
              {"entityCount", m.entities.size()},
              {"resourceCount", m.resource_ids.size()},
              {"current", current}};
}

Json list_history(const WebDavTransport& transport, const StoredConfig& config, const VaultKey& key) {
  Json out = Json::array();
  if (config.remote_mode == RemoteMode::strict) {
    const auto head = read_remote_head(transport, remote_vault(config), key);
    if (!head) return out;
    const std::vector<RevisionManifest> walk = history_chain(transport, config, key, head->head.revision_id).manifests;
    std::vector<const RevisionManifest*> order;
    for (const auto& m : walk) order.push_back(&m);
    sort_newest_first(order);
    for (const auto* m : order) out.push_back(history_entry(*m, m->revision_id == head->head.revision_id));
    return out;
  }
  NoSyncProgress quiet;
  const auto remote = read_append_only_remote(transport, remote_vault(config), key, quiet);
  if (!remote) return out;
  const std::set<std::string> tips(remote->tips.begin(), remote->tips.end());
  std::map<std::string, RevisionManifest> by_id;
  for (const auto& tip : remote->tips) {
    for (auto& m : history_chain(transport, config, key, tip).manifests) by_id.try_emplace(m.revision_id, std::move(m));
  }
  std::vector<const RevisionManifest*> order;
  for (const auto& [id, m] : by_id) order.push_back(&m);
  sort_newest_first(order);
  for (const auto* m : order) out.push_back(history_entry(*m, tips.contains(m->revision_id)));
  return out;
}

void add_restore_approvals(const StoredConfig& config, const LocalSnapshot& local, const LocalSnapshot& restored,
                           PendingBundle& bundle) {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, const PortableEntity*> here;
  for (const auto& e : local.manifest.entities) here[{e.domain, e.entity_id}] = &e;
  std::set<Key> waiting;
  for (const auto& a : bundle.approvals) waiting.insert({a.entity.domain, a.entity.entity_id});
  const CategorySelection sel = selection(config);
  for (const auto& e : restored.manifest.entities) {
    if (!sel.is_selected(e.domain)) continue;
    if (!e.requires_approval && !e.mapping_required) continue;
    const Key k{e.domain, e.entity_id};
    const auto it = here.find(k);
    if (it != here.end() && it->second->digest == e.digest) continue;
    // A deletion of what this device does not hold asks nothing here either.
    if (it == here.end() && e.deleted && !is_conflict_copy(e)) continue;
    if (waiting.contains(k)) continue;
    bundle.approvals.push_back(PendingApproval{uuid::new_v4(), e, needs_mapping(config, e) ? "mapping" : "securityChange",
                                               false});
  }
}

void cleanup_history(SharedState& shared, const WebDavTransport& transport, const StoredConfig& config,
                     const VaultKey& key, int64_t now_ms, ObjectCache* cache) {
  if (config.remote_mode == RemoteMode::append_only) return;
  const RemoteVault vault = remote_vault(config);
  const auto head = read_remote_head(transport, vault, key);
  if (!head) return;
  const std::string& head_id = head->head.revision_id;
  RemoteVault known = vault;
  known.cache = cache;
  // Most syncs find a history no longer than what is kept: nothing to delete, and no walk of
  // the server's manifests.
  const size_t kept = kept_revisions();
  if (reaches_at_most(transport, known, head_id, kept)) return;
  const HistoryWalk walk = history_chain(transport, config, key, head_id, cache, kCleanupWalkLimit);
  if (walk.manifests.size() <= kept) return;

  Protected needed;
  {
    auto guard = shared.lock();
    needed = local_needs(*guard, config, key);
  }
  std::map<std::string, const RevisionManifest*> by_id;
  for (const auto& m : walk.manifests) by_id.emplace(m.revision_id, &m);
  std::set<std::string> keep = needed.revisions;
  keep.insert(head_id);
  for (size_t i = 0; i < kept; ++i) keep.insert(walk.manifests[i].revision_id);
  for (const auto& m : walk.manifests) {
    if (!old_enough(m.created_at, now_ms)) keep.insert(m.revision_id);
    // Past the bound, a parent not read may still be on the server.
    if (walk.truncated && std::ranges::any_of(m.parents, [&](const auto& p) { return !by_id.contains(p); })) {
      keep.insert(m.revision_id);
    }
  }
  // A revision that leads to a kept one stays, or the kept one would hang on no line the head
  // reaches, and a device whose last revision it is would take it for a publish no head took.
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& m : walk.manifests) {
    for (const auto& p : m.parents) children[p].push_back(m.revision_id);
  }
  std::vector<std::string> up(keep.begin(), keep.end());
  while (!up.empty()) {
    const std::string id = std::move(up.back());
    up.pop_back();
    for (const auto& child : children[id]) {
      if (keep.insert(child).second) up.push_back(child);
    }
  }

  // Ancestors before their descendants: a cleanup cut short leaves no kept revision off the
  // head's line.
  std::vector<const RevisionManifest*> doomed;
  std::set<std::string> done;
  std::vector<std::pair<const RevisionManifest*, size_t>> stack{{&walk.manifests.front(), 0}};
  done.insert(head_id);
  while (!stack.empty()) {
    auto& [m, next] = stack.back();
    if (next < m->parents.size()) {
      const std::string& p = m->parents[next++];
      const auto it = by_id.find(p);
      if (it != by_id.end() && done.insert(p).second) stack.emplace_back(it->second, 0);
      continue;
    }
    if (!keep.contains(m->revision_id)) doomed.push_back(m);
    stack.pop_back();
  }
  if (doomed.empty()) return;

  // Objects are live while any revision that stays (or a local file) uses them; past the walk's
  // bound some that stay were not read, so nothing is deleted but revisions.
  std::set<std::string> live = needed.objects;
  for (const auto& m : walk.manifests) {
    if (keep.contains(m.revision_id)) live.insert(m.resource_ids.begin(), m.resource_ids.end());
  }
  std::set<std::string> candidates;
  for (const auto* m : doomed) {
    if (!walk.truncated) candidates.insert(m->resource_ids.begin(), m->resource_ids.end());
    validate_remote_id(m->revision_id, "revision");
    transport.remove(revision_path(vault, m->revision_id));
  }
  for (const auto& id : candidates) {
    if (live.contains(id)) continue;
    validate_remote_id(id, "object");
    transport.remove(object_path(vault, id));
  }
}

void cleanup_history(SharedState& shared, const WebDavTransport& transport, const StoredConfig& config,
                     const VaultKey& key, ObjectCache* cache) {
  cleanup_history(shared, transport, config, key, time::now_ms(), cache);
}

}  // namespace kivo::sync
