#include "sync/remote.hpp"

#include <set>

#include "support/error.hpp"
#include "support/record_reader.hpp"
#include "sync/canonical_json.hpp"
#include "sync/domains.hpp"

namespace kivo::sync {
namespace {

const record::Record<RemoteHead>& head_shape() {
  static const record::Record<RemoteHead> shape("RemoteHead", {
                                                                  record::text<&RemoteHead::format>("format"),
                                                                  record::uint32<&RemoteHead::version>("version"),
                                                                  record::text<&RemoteHead::revision_id>("revisionId"),
                                                              });
  return shape;
}

std::string resource_label(std::string_view id) { return "resource/" + std::string(id); }
std::string manifest_label(std::string_view id) { return "manifest/" + std::string(id); }

// Writes an immutable object the way the mode wants, then reads it back and compares.
void write_immutable(const WebDavTransport& t, RemoteMode mode, const std::string& path, const std::string& object,
                     const VaultKey& key, const std::string& label, std::string_view vault_id,
                     std::string_view plaintext, bool check_first, std::string_view missing_text,
                     std::string_view collision_text) {
  if (mode == RemoteMode::strict) {
    t.put_if_none(path, object);  // an object already there stays as it is
  } else if (!check_first || !t.get(path)) {
    t.put_unconditional(path, object);
  }
  const auto back = t.get(path);
  if (!back) throw Error(std::string(missing_text));
  if (decrypt_with_key(key, label, vault_id, back->bytes) != plaintext) throw Error(std::string(collision_text));
}

}  // namespace

std::string_view remote_mode_name(RemoteMode mode) { return mode == RemoteMode::strict ? "strict" : "appendOnly"; }

std::optional<RemoteMode> remote_mode_from_name(std::string_view name) {
  if (name == "strict") return RemoteMode::strict;
  if (name == "appendOnly") return RemoteMode::append_only;
  return std::nullopt;
}

void validate_remote_id(std::string_view id, std::string_view kind) {
  bool ok = !id.empty() && id.size() <= 128 && id.find("..") == std::string_view::npos && id.front() != '.';
  for (const char c : id) {
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == ':' || c == '_');
  }
  if (!ok) throw Error(fmt::format("CONFIG_SYNC_INVALID: unsafe remote {} id", kind));
}

std::string remote_path(const RemoteVault& vault, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return "vault/" + vault.vault_id + "/" + std::string(relative);
}

std::string object_path(const RemoteVault& vault, std::string_view object_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(object_id, "object");
  return remote_path(vault, "objects/" + std::string(object_id));
}

std::string revision_path(const RemoteVault& vault, std::string_view revision_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(revision_id, "revision");
  return remote_path(vault, "revisions/" + std::string(revision_id));
}

std::string compatibility_head_path(const RemoteVault& vault, std::string_view device_id) {
  validate_remote_id(vault.vault_id, "vault");
  validate_remote_id(device_id, "device");
  return remote_path(vault, "heads/" + std::string(device_id));
}

std::string serialize_json(const RemoteHead& head) {
  std::string out;
  ObjectWriter(out).text("format", head.format).number("version", head.version).text("revisionId", head.revision_id).close();
  return out;
}

std::string serialize_json(const RevisionManifest& manifest) { return manifest_json(manifest); }

std::expected<RemoteHead, std::string> read_remote_head_json(std::string_view bytes) {
  return head_shape().from_text(bytes);
}

void ensure_remote_collections(const WebDavTransport& transport, const RemoteVault& vault) {
  validate_remote_id(vault.vault_id, "vault");
  const std::string root = "vault/" + vault.vault_id;
  for (const std::string& path : {std::string("vault"), root, root + "/objects", root + "/revisions", root + "/heads"}) {
    transport.ensure_collection(path);
  }
}

void upload_snapshot(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                     const LocalSnapshot& snapshot, SyncProgressObserver& observer) {
  validate_remote_id(vault.vault_id, "vault");
  const RevisionManifest& m = snapshot.manifest;
  if (m.entities.size() > kMaxEntities || snapshot.resources.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");
  }
  std::set<std::string_view> referenced(m.resource_ids.begin(), m.resource_ids.end());
  bool match = referenced.size() == snapshot.resources.size();
  for (const auto& [id, bytes] : snapshot.resources) match = match && referenced.count(id);
  if (!match) throw Error("CONFIG_SYNC_INVALID: local revision resource references do not match");
  for (const auto& e : m.entities) {
    if (!adapter_for(e.domain) || e.entity_id.size() > kMaxEntityIdBytes || e.label.size() > kMaxLabelBytes ||
        payload_size(e.payload) > kMaxPayloadBytes) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
    }
  }
  // No device could read a resource above the download limit back; refuse it before writing.
  uint64_t bytes_total = 0;
  for (const auto& [id, bytes] : snapshot.resources) {
    if (bytes.size() > kMaxResourceBytes) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: local resource is too large");
    bytes_total = saturating_add(bytes_total, bytes.size());
  }

  SyncProgress progress{SyncPhase::upload, 0, snapshot.resources.size(), 0, bytes_total};
  observer.report(progress);
  for (const auto& [id, bytes] : snapshot.resources) {
    const std::string path = object_path(vault, id);
    const std::string label = resource_label(id);
    const std::string object = encrypt_with_key(key, label, vault.vault_id, bytes);
    write_immutable(transport, vault.remote_mode, path, object, key, label, vault.vault_id, bytes, true,
                    "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload",
                    "CONFIG_SYNC_CRYPTO: immutable resource id collision");
    progress.done = saturating_add(progress.done, 1);
    progress.bytes_done = saturating_add(progress.bytes_done, bytes.size());
    observer.report(progress);
  }

  const std::string plain = serialize_json(m);
  const std::string label = manifest_label(m.revision_id);
  const std::string path = revision_path(vault, m.revision_id);
  const std::string object = encrypt_with_key(key, label, vault.vault_id, plain);
  write_immutable(transport, vault.remote_mode, path, object, key, label, vault.vault_id, plain, false,
                  "CONFIG_SYNC_REMOTE: immutable revision disappeared after upload",
                  "CONFIG_SYNC_CRYPTO: immutable revision id collision");
}

RevisionManifest read_remote_manifest(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                      std::string_view revision_id) {
  const std::string path = revision_path(vault, revision_id);
  const auto object = transport.get(path);
  if (!object) throw Error("CONFIG_SYNC_REMOTE: referenced revision is missing");
  const std::string plain = decrypt_with_key(key, manifest_label(revision_id), vault.vault_id, object->bytes);
  auto read = read_manifest(plain);
  if (!read) throw Error("decode remote revision", {std::move(read.error())});
  RevisionManifest m = std::move(*read);
  if (m.format != kRevisionFormat || m.version != kRevisionVersion || m.revision_id != revision_id ||
      m.entities.size() > kMaxEntities || m.resource_ids.size() > kMaxResources) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: remote revision is invalid");
  }
  for (const auto& parent : m.parents) validate_remote_id(parent, "revision");
  for (const auto& e : m.entities) {
    if (!adapter_for(e.domain)) throw Error(fmt::format("CONFIG_SYNC_UNSUPPORTED: remote domain {} is not supported", e.domain));
    if (e.entity_id.size() > kMaxEntityIdBytes || e.label.size() > kMaxLabelBytes ||
        payload_size(e.payload) > kMaxPayloadBytes) {
      throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large");
    }
  }
  std::set<std::string> used;
  for (const auto& e : m.entities) {
    for (const auto& id : e.resource_ids) {
      validate_remote_id(id, "object");
      used.insert(id);
    }
  }
  std::set<std::string> listed;
  for (const auto& id : m.resource_ids) {
    validate_remote_id(id, "object");
    listed.insert(id);
  }
  if (used.size() > kMaxResources) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote revision references too many resources");
  if (listed != used) throw Error("CONFIG_SYNC_INVALID: remote revision resource references do not match");
  return m;
}

LocalSnapshot read_remote_revision(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                                   std::string_view revision_id, SyncProgressObserver& observer) {
  LocalSnapshot snapshot;
  snapshot.manifest = read_remote_manifest(transport, vault, key, revision_id);
  std::set<std::string> ids;
  for (const auto& e : snapshot.manifest.entities) ids.insert(e.resource_ids.begin(), e.resource_ids.end());
  if (ids.size() > kMaxResources) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote revision references too many resources");
  SyncProgress progress{SyncPhase::download, 0, ids.size(), 0, 0};
  observer.report(progress);
  for (const auto& id : ids) {
    const auto object = transport.get(object_path(vault, id));
    if (!object) throw Error("CONFIG_SYNC_REMOTE: referenced resource is missing");
    std::string plain = decrypt_with_key(key, resource_label(id), vault.vault_id, object->bytes);
    if (plain.size() > kMaxResourceBytes) throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large");
    progress.done = saturating_add(progress.done, 1);
    progress.bytes_done = saturating_add(progress.bytes_done, plain.size());
    snapshot.resources.emplace(id, std::move(plain));
    observer.report(progress);
  }
  return snapshot;
}

std::optional<HeadWithEtag> read_remote_head(const WebDavTransport& transport, const RemoteVault& vault,
                                             const VaultKey& key) {
  validate_remote_id(vault.vault_id, "vault");
  const auto object = transport.get(remote_path(vault, "head"));
  if (!object) return std::nullopt;
  if (!object->etag) throw Error("CONFIG_SYNC_UNSUPPORTED: WebDAV head does not expose a strong ETag");
  const std::string plain = decrypt_with_key(key, "head", vault.vault_id, object->bytes);
  auto head = read_remote_head_json(plain);
  if (!head) throw Error("decode remote head", {std::move(head.error())});
  if (head->format != kHeadFormat || head->version != kHeadVersion) {
    throw Error("CONFIG_SYNC_UNSUPPORTED: remote head format is not supported");
  }
  validate_remote_id(head->revision_id, "revision");
  return HeadWithEtag{std::move(*head), *object->etag};
}

bool publish_head(const WebDavTransport& transport, const RemoteVault& vault, const VaultKey& key,
                  const RemoteHead& head, const std::optional<std::string>& expected_etag) {
  validate_remote_id(vault.vault_id, "vault");
  const std::string object = encrypt_with_key(key, "head", vault.vault_id, serialize_json(head));
  const std::string path = remote_path(vault, "head");
  if (expected_etag) return transport.put_if_match(path, object, *expected_etag);
  return transport.put_if_none(path, object);
}

}  // namespace kivo::sync
