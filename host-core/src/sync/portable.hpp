#pragma once
// Portable entities, revision manifests and snapshots: what config sync carries between
// devices, with their JSON forms and the two content digests.
//
// An entity is one synced unit of configuration (a provider, a scheduled task, the
// application settings) within one domain; its key is (domain, entityId), and its digest covers
// everything but the label. A manifest describes one immutable revision; a snapshot is a
// manifest with the bytes of its resources. The records are written compactly with their keys
// in declaration order and texts and numbers in canonical form, so equal records give equal
// bytes on every device.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::sync {

inline constexpr std::string_view kRevisionFormat = "kivo-desktop-config-revision";
inline constexpr uint32_t kRevisionVersion = 1;

// Limits of one revision; enforced where the vault is read and written.
inline constexpr size_t kMaxEntities = 4096;
inline constexpr size_t kMaxResources = 4096;
inline constexpr size_t kMaxEntityIdBytes = 256;
inline constexpr size_t kMaxLabelBytes = 512;
inline constexpr size_t kMaxPayloadBytes = 524288;
inline constexpr size_t kMaxResourceBytes = 2097152;
// Arrays and objects a record read from text may nest, the outermost counting as one.
inline constexpr size_t kMaxReadDepth = 127;

struct PortableEntity {
  std::string domain;
  std::string entity_id;
  std::string label;  // shown to the user; outside the digest
  bool deleted = false;
  bool requires_approval = false;
  bool secret_bearing = false;
  bool mapping_required = false;
  std::string digest;
  Json payload;
  std::vector<std::string> resource_ids;

  // All ten fields; payloads with portable_equal (1 and 1.0 differ).
  bool operator==(const PortableEntity& other) const;
};

struct RevisionManifest {
  std::string format{kRevisionFormat};
  uint32_t version = kRevisionVersion;
  std::string revision_id;
  std::vector<std::string> parents;
  std::string created_at;
  std::vector<PortableEntity> entities;
  std::vector<std::string> resource_ids;

  bool operator==(const RevisionManifest&) const = default;
};

struct LocalSnapshot {
  RevisionManifest manifest;
  std::map<std::string, std::string> resources;  // resource id to bytes, ascending ids

  bool operator==(const LocalSnapshot&) const = default;
};

// A live entity: the fields given, deleted false, the digest computed.
PortableEntity entity(std::string domain, std::string entity_id, std::string label, Json payload,
                      bool requires_approval, bool secret_bearing, bool mapping_required,
                      std::vector<std::string> resource_ids);
// entity without the digest, for a caller that computes many at once (digest_entities).
PortableEntity undigested_entity(std::string domain, std::string entity_id, std::string label, Json payload,
                                 bool requires_approval, bool secret_bearing, bool mapping_required,
                                 std::vector<std::string> resource_ids);
// recompute_digest of every entity that has no digest yet, on several threads for a long list.
void digest_entities(std::vector<PortableEntity>& entities);

std::string digest_entity(std::string_view domain, std::string_view entity_id, bool deleted,
                          bool requires_approval, bool secret_bearing, bool mapping_required,
                          const Json& payload, const std::vector<std::string>& resource_ids);
// digest_entity of the entity's own fields; for code that changed one of them.
std::string recompute_digest(const PortableEntity& e);
std::string snapshot_digest(const LocalSnapshot& snapshot);

// Compact JSON in declaration order, appended to `out` (for records that embed them).
void write_entity(std::string& out, const PortableEntity& e);
void write_manifest(std::string& out, const RevisionManifest& m);
// An absent manifest is written as null.
void write_optional_manifest(std::string& out, const RevisionManifest* m);
void write_snapshot(std::string& out, const LocalSnapshot& s);
// Resource id to bytes, each value an array of byte numbers.
void write_byte_map(std::string& out, const std::map<std::string, std::string>& resources);
std::string manifest_json(const RevisionManifest& m);
std::string snapshot_json(const LocalSnapshot& s);
// The compact JSON of a payload, as the size limits count it.
size_t payload_size(const Json& payload);

// Readers. Keys match exactly; unknown keys are skipped; every key is required except an
// entity's `resourceIds` and a manifest's `parents`; a key named twice (anywhere, inside a
// payload too; a snapshot's resource id given twice keeps its last bytes), a value of the wrong
// kind or nesting past 127 levels refuses the whole record. The error text carries the line
// and column of the fault.
std::expected<RevisionManifest, std::string> read_manifest(std::string_view bytes);
std::expected<PortableEntity, std::string> read_entity(std::string_view bytes);
std::expected<LocalSnapshot, std::string> read_snapshot(std::string_view bytes);

// The readers' record descriptions, for records of their own that nest these.
const record::Record<PortableEntity>& entity_record();
const record::Record<RevisionManifest>& manifest_record();
const record::Record<LocalSnapshot>& snapshot_record();
// How text holding these records must be read (depth and number rules of the readers).
record::ReadOptions portable_read_options();

}  // namespace kivo::sync
