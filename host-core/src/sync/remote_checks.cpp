#include "sync/remote_checks.hpp"

#include <deque>

#include "support/error.hpp"
#include "sync/append_only.hpp"
#include "sync/header_proof.hpp"
#include "sync/merge.hpp"
#include "sync/vault.hpp"

namespace kivo::sync {
namespace {

VaultHeader same_vault_header(std::string_view bytes, const StoredConfig& config) {
  auto header = read_vault_header(bytes);
  if (!header) throw Error("decode remote vault header", {header.error()});
  if (header->vault_id != config.vault_id) {
    throw Error("CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault");
  }
  return std::move(*header);
}

std::optional<HeaderTaken> compare_with_held(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key, const StoredConfig& config,
                                             std::string_view bytes) {
  VaultHeader remote = same_vault_header(bytes, config);
  const std::string held = write_vault_header(config.vault_header);
  // Another writer's spelling of the same header is the same header.
  if (bytes == held || remote == config.vault_header) return std::nullopt;
  return judge_remote_header(transport, vault, key, config, held, remote, bytes);
}

enum class Walk { met, ended, bounded };

// Reads the revisions `from` leads back to into `history`, breadth-first, until `wanted` is met
// or the history holds `limit` revisions. `bounded` when the limit stopped it with lines still to
// read; `ended` when every line ended (at a root or at a parent the server no longer has).
Walk walk(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key, RevisionHistory& history,
          const RevisionManifest& from, const std::string& wanted, size_t limit = kMaxHistoryRevisions) {
  std::deque<std::string> queue(from.parents.begin(), from.parents.end());
  history.try_emplace(from.revision_id, from);
  while (!queue.empty()) {
    if (history.size() >= limit) return Walk::bounded;
    const std::string id = std::move(queue.front());
    queue.pop_front();
    if (id == wanted) return Walk::met;
    if (history.count(id)) continue;
    auto m = read_remote_manifest_if_there(transport, vault, key, id);
    if (!m) continue;
    for (const auto& parent : m->parents) queue.push_back(parent);
    history.emplace(id, std::move(*m));
  }
  return Walk::ended;
}

}  // namespace

HeaderTaken judge_remote_header(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                const StoredConfig& config, std::string_view held_bytes, const VaultHeader& remote,
                                std::string_view remote_bytes) {
  HeaderTaken out{remote, std::nullopt};
  switch (judge_header_change(transport, vault, key, held_bytes, remote_bytes, config.device_id)) {
    case HeaderChange::follows:
    case HeaderChange::elsewhere: break;
    case HeaderChange::overwrote_mine: out.failure = std::string(kHeaderChangedText); break;
    case HeaderChange::unproven: out.failure = std::string(kHeaderUnprovenText); break;
  }
  return out;
}

std::optional<HeaderTaken> check_vault_header(const WebDavTransport& transport, const RemoteVault& vault,
                                              const VaultKey& key, const StoredConfig& config) {
  if (auto found = transport.get(kHeaderObject)) return compare_with_held(transport, vault, key, config, found->bytes);
  if (config.remote_mode == RemoteMode::append_only) {
    throw Error(
        "CONFIG_SYNC_CONFLICT: remote vault header is missing; compatibility mode will not reinitialize an existing "
        "vault");
  }
  if (transport.put_if_none(kHeaderObject, write_vault_header(config.vault_header))) return std::nullopt;
  auto again = transport.get(kHeaderObject);
  if (!again) throw Error("CONFIG_SYNC_REMOTE: vault header disappeared during initialization");
  return compare_with_held(transport, vault, key, config, again->bytes);
}

std::optional<Overwritten> overwritten_revision(const WebDavTransport& transport, const RemoteVault& vault,
                                                const VaultKey& key, const RevisionManifest& head_revision,
                                                const std::optional<std::string>& last) {
  if (!last || *last == head_revision.revision_id) return std::nullopt;
  try {
    validate_remote_id(*last, "revision");
  } catch (const Error&) {
    return std::nullopt;  // a stored id of no revision a vault can hold
  }
  Overwritten out;
  // A walk its bound stopped may still have reached `last` further back.
  if (walk(transport, vault, key, out.history, head_revision, *last) != Walk::ended) return std::nullopt;
  // Only the server can say it still has `last`: this device's cache keeps the revisions it
  // wrote or read after history cleanup has removed them.
  RemoteVault server = vault;
  server.cache = nullptr;
  auto lost = read_remote_manifest_if_there(transport, server, key, *last);
  if (!lost) return std::nullopt;
  // Its own line too, for the ancestors it shares with the head.
  walk(transport, vault, key, out.history, *lost, head_revision.revision_id);
  out.revision_id = *last;
  if (!merge_bases(out.history, ancestry(out.history, head_revision.revision_id), ancestry(out.history, *last))
           .empty()) {
    return out;
  }
  // Cleanup removed the ancestors the two lines shared (it keeps every revision of the head's
  // line on one the head reaches, so `last` is on none). They merge against the state `last`
  // was made on, as this device read it (the walk of its line read its parents, from the cache
  // when the server has them no more): its changes stay changes. A root was made on nothing.
  const std::vector<std::string>& parents = lost->parents;
  RevisionHistory before;
  for (const auto& p : parents) {
    const auto it = out.history.find(p);
    if (it == out.history.end()) return std::nullopt;  // nothing to tell its changes from the head's by
    before.emplace(p, it->second);
  }
  RevisionManifest base;
  if (!parents.empty()) {
    base.revision_id = parents.front();
    base.entities = merge_tips(parents, before).entities;
  }
  out.base = std::move(base);
  return out;
}

bool leads_back_to(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                   const std::string& descendant, const std::string& revision, size_t limit) {
  if (descendant == revision) return true;
  const auto from = read_remote_manifest_if_there(transport, vault, key, descendant);
  RevisionHistory history;
  return from && walk(transport, vault, key, history, *from, revision, limit) == Walk::met;
}

}  // namespace kivo::sync
