#include "sync/append_only.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include "support/error.hpp"

namespace kivo::sync {
namespace {

std::string head_label(std::string_view device_id) { return "append-head/" + std::string(device_id); }

// The revision an opened head names, after its format test.
std::string named_revision(std::string_view plain, std::string_view decode_context, std::string_view format_text) {
  auto head = read_remote_head_json(plain);
  if (!head) throw Error(std::string(decode_context), {std::move(head.error())});
  if (head->format != kHeadFormat || head->version != kHeadVersion) throw Error(std::string(format_text));
  validate_remote_id(head->revision_id, "revision");
  return std::move(head->revision_id);
}

// Every revision reachable from `from` through parents (not `from` itself, unless a cycle
// leads back to it).
std::set<std::string> reachable(const std::map<std::string, std::vector<std::string>>& parents,
                                const std::string& from) {
  std::set<std::string> seen;
  std::vector<const std::string*> todo{&from};
  while (!todo.empty()) {
    const std::string* id = todo.back();
    todo.pop_back();
    const auto it = parents.find(*id);
    if (it == parents.end()) continue;
    for (const auto& parent : it->second) {
      if (seen.insert(parent).second) todo.push_back(&parent);
    }
  }
  return seen;
}

}  // namespace

std::optional<AppendOnlyRemote> read_append_only_remote(const WebDavTransport& transport, const RemoteVault& vault,
                                                        const VaultKey& key, SyncProgressObserver& observer) {
  validate_remote_id(vault.vault_id, "vault");
  std::set<std::string> named;
  // The listing needs the collection, which the vault's setup made; a process meets it once,
  // and makes it again when the server has lost it since.
  std::vector<std::string> names;
  in_collection(transport, vault, "heads", [&] { names = transport.list_children(remote_path(vault, "heads")); });
  std::optional<std::string> rewrite_own_head;
  for (const auto& name : names) {
    const std::string path = compatibility_head_path(vault, name);
    const auto object = transport.get(path);
    if (!object) throw Error("CONFIG_SYNC_REMOTE: compatibility head disappeared");
    std::string plain;
    try {
      plain = decrypt_with_key(key, head_label(name), vault.vault_id, object->bytes);
    } catch (const Error&) {
      if (name != vault.device_id) throw Error(damaged_object_text("heads/" + name));
      // This device's own head, cut short as it was written (a server keeps what arrived when
      // the writer dies). It named the revision this device last applied, or one that revision
      // descends from: that revision stands in for it, and the head is written anew, since no
      // other device can read past it until then.
      if (vault.last_revision_id) {
        validate_remote_id(*vault.last_revision_id, "revision");
        named.insert(*vault.last_revision_id);
        rewrite_own_head = vault.last_revision_id;
      }
      continue;
    }
    named.insert(named_revision(plain, "decode compatibility head",
                                "CONFIG_SYNC_UNSUPPORTED: compatibility head format is not supported"));
  }
  if (rewrite_own_head) publish_append_only_head(transport, vault, key, vault.device_id, *rewrite_own_head);
  if (const auto legacy = transport.get(remote_path(vault, "head"))) {
    named.insert(named_revision(open_stored_object(key, "head", vault, "head", legacy->bytes), "decode legacy head",
                                "CONFIG_SYNC_UNSUPPORTED: legacy head format is not supported"));
  }
  if (named.empty()) return std::nullopt;

  // Walk the history the heads reach breadth-first, so the newest revisions of every head are
  // read before older ones; the first 256 are kept whole for the merge. Append-only vaults are
  // never cleaned, and a device idle for long names a revision far back: past that bound the
  // walk goes on with parents only, while a named revision may still be another's ancestor.
  // Each revision carries the named revisions it was reached from; one reached from another is
  // no tip, and one that every revision still to read is an ancestor of can be reached from none.
  std::map<std::string, RevisionManifest> history;
  std::map<std::string, std::vector<std::string>> parents;
  std::map<std::string, std::set<std::string>> reached_from;
  std::set<std::string> open(named.begin(), named.end());  // named, not yet known to be no tip
  std::deque<std::string> queue(named.begin(), named.end());
  for (const auto& id : named) reached_from[id].insert(id);
  const auto settled = [&] {
    for (const auto& t : open) {
      for (const auto& id : queue) {
        if (!reached_from[id].count(t)) return false;
      }
    }
    return true;
  };
  size_t steps = 0;
  while (!queue.empty()) {
    if (history.size() >= kMaxHistoryRevisions && (++steps % 64 == 0 || open.size() <= 1) && settled()) break;
    const std::string id = std::move(queue.front());
    queue.pop_front();
    auto known = parents.find(id);
    if (known == parents.end()) {
      RevisionManifest m = read_remote_manifest(transport, vault, key, id);
      known = parents.emplace(id, m.parents).first;
      if (history.size() < kMaxHistoryRevisions) history.emplace(id, std::move(m));
    }
    const std::set<std::string> from = reached_from[id];
    for (const auto& parent : known->second) {
      auto& to = reached_from[parent];
      const size_t before = to.size();
      to.insert(from.begin(), from.end());
      if (to.size() == before) continue;
      if (named.count(parent) && to.size() > 1) open.erase(parent);
      queue.push_back(parent);
    }
  }

  // A named revision is a tip unless another named revision descends from it. One that
  // descends from itself has a corrupt history: dropping it (or every revision, when all of
  // them reach each other) would silently lose its configuration.
  AppendOnlyRemote out;
  for (const auto& t : named) {
    if (reachable(parents, t).count(t)) throw Error("CONFIG_SYNC_INVALID: revision history has a cycle");
    const auto& from = reached_from[t];
    if (std::none_of(from.begin(), from.end(), [&](const std::string& u) { return u != t; })) out.tips.push_back(t);
  }

  const uint64_t k = out.tips.size();
  NoSyncProgress quiet;
  for (uint64_t i = 0; i < k; ++i) {
    observer.report({SyncPhase::download, i, k, 0, 0});
    LocalSnapshot snapshot = read_remote_revision(transport, vault, key, out.tips[i], quiet);
    for (auto& [id, bytes] : snapshot.resources) {
      const auto [it, inserted] = out.resources.emplace(id, bytes);
      if (!inserted && it->second != bytes) throw Error("CONFIG_SYNC_CRYPTO: compatibility resource id collision");
    }
    out.manifests.push_back(std::move(snapshot.manifest));
  }
  for (size_t i = 0; i < out.tips.size(); ++i) history.try_emplace(out.tips[i], out.manifests[i]);
  out.history = std::move(history);
  observer.report({SyncPhase::download, k, k, 0, 0});
  if (out.resources.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: compatibility revision references too many resources");
  }
  return out;
}

bool has_compatibility_heads(const WebDavTransport& transport, const RemoteVault& vault) {
  validate_remote_id(vault.vault_id, "vault");
  std::vector<std::string> names;
  try {
    in_collection(transport, vault, "heads", [&] { names = transport.list_children(remote_path(vault, "heads")); });
  } catch (const Error& e) {
    if (e.message().starts_with("CONFIG_SYNC_UNSUPPORTED: WebDAV directory listing")) return false;
    throw;
  }
  return !names.empty();
}

void publish_append_only_head(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                              std::string_view device_id, std::string_view revision_id) {
  const std::string path = compatibility_head_path(vault, device_id);
  validate_remote_id(revision_id, "revision");
  RemoteHead head;
  head.revision_id = std::string(revision_id);
  const std::string label = head_label(device_id);
  const std::string object = encrypt_with_key(key, label, vault.vault_id, serialize_json(head));
  in_collection(transport, vault, "heads", [&] { transport.put_unconditional(path, object); });
  const auto back = transport.get(path);
  if (!back) throw Error("CONFIG_SYNC_REMOTE: compatibility head disappeared after upload");
  auto read =
      read_remote_head_json(open_stored_object(key, label, vault, "heads/" + std::string(device_id), back->bytes));
  if (!read) throw Error(std::move(read.error()));
  if (read->revision_id != revision_id) {
    throw Error("CONFIG_SYNC_CONFLICT: compatibility head was changed during publication");
  }
}

}  // namespace kivo::sync
