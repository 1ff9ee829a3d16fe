#include "sync/portable.hpp"

#include "support/hash.hpp"
#include "sync/canonical_json.hpp"

namespace kivo::sync {
namespace {

void write_text_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    append_canonical_string(out, items[i]);
  }
  out += ']';
}

void write_flag(std::string& out, bool v) { out += v ? "true" : "false"; }

}  // namespace

bool PortableEntity::operator==(const PortableEntity& o) const {
  return domain == o.domain && entity_id == o.entity_id && label == o.label && deleted == o.deleted &&
         requires_approval == o.requires_approval && secret_bearing == o.secret_bearing &&
         mapping_required == o.mapping_required && digest == o.digest && resource_ids == o.resource_ids &&
         portable_equal(payload, o.payload);
}

std::string digest_entity(std::string_view domain, std::string_view entity_id, bool deleted, bool requires_approval,
                          bool secret_bearing, bool mapping_required, const Json& payload,
                          const std::vector<std::string>& resource_ids) {
  // The canonical text of the eight-member object, members in byte order of their names.
  std::string text = "{\"deleted\":";
  write_flag(text, deleted);
  text += ",\"domain\":";
  append_canonical_string(text, domain);
  text += ",\"entityId\":";
  append_canonical_string(text, entity_id);
  text += ",\"mappingRequired\":";
  write_flag(text, mapping_required);
  text += ",\"payload\":";
  append_canonical(text, payload);
  text += ",\"requiresApproval\":";
  write_flag(text, requires_approval);
  text += ",\"resourceIds\":";
  write_text_list(text, resource_ids);
  text += ",\"secretBearing\":";
  write_flag(text, secret_bearing);
  text += '}';
  return hash::sha256_hex(text);
}

std::string recompute_digest(const PortableEntity& e) {
  return digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval, e.secret_bearing, e.mapping_required,
                       e.payload, e.resource_ids);
}

PortableEntity entity(std::string domain, std::string entity_id, std::string label, Json payload,
                      bool requires_approval, bool secret_bearing, bool mapping_required,
                      std::vector<std::string> resource_ids) {
  PortableEntity e;
  e.domain = std::move(domain);
  e.entity_id = std::move(entity_id);
  e.label = std::move(label);
  e.requires_approval = requires_approval;
  e.secret_bearing = secret_bearing;
  e.mapping_required = mapping_required;
  e.payload = std::move(payload);
  e.resource_ids = std::move(resource_ids);
  e.digest = recompute_digest(e);
  return e;
}

std::string snapshot_digest(const LocalSnapshot& snapshot) {
  std::string text = "{\"entities\":[";
  bool first = true;
  for (const auto& e : snapshot.manifest.entities) {
    if (!first) text += ',';
    first = false;
    text += "{\"digest\":";
    append_canonical_string(text, e.digest);
    text += ",\"domain\":";
    append_canonical_string(text, e.domain);
    text += ",\"entityId\":";
    append_canonical_string(text, e.entity_id);
    text += '}';
  }
  text += "],\"resources\":[";
  first = true;
  for (const auto& [id, bytes] : snapshot.resources) {
    if (!first) text += ',';
    first = false;
    append_canonical_string(text, id);
  }
  text += "]}";
  return hash::sha256_hex(text);
}

void write_entity(std::string& out, const PortableEntity& e) {
  out += "{\"domain\":";
  append_canonical_string(out, e.domain);
  out += ",\"entityId\":";
  append_canonical_string(out, e.entity_id);
  out += ",\"label\":";
  append_canonical_string(out, e.label);
  out += ",\"deleted\":";
  write_flag(out, e.deleted);
  out += ",\"requiresApproval\":";
  write_flag(out, e.requires_approval);
  out += ",\"secretBearing\":";
  write_flag(out, e.secret_bearing);
  out += ",\"mappingRequired\":";
  write_flag(out, e.mapping_required);
  out += ",\"digest\":";
  append_canonical_string(out, e.digest);
  out += ",\"payload\":";
  append_canonical(out, e.payload);
  out += ",\"resourceIds\":";
  write_text_list(out, e.resource_ids);
  out += '}';
}

void write_manifest(std::string& out, const RevisionManifest& m) {
  out += "{\"format\":";
  append_canonical_string(out, m.format);
  out += ",\"version\":";
  out += std::to_string(m.version);
  out += ",\"revisionId\":";
  append_canonical_string(out, m.revision_id);
  out += ",\"parents\":";
  write_text_list(out, m.parents);
  out += ",\"createdAt\":";
  append_canonical_string(out, m.created_at);
  out += ",\"entities\":[";
  for (size_t i = 0; i < m.entities.size(); ++i) {
    if (i) out += ',';
    write_entity(out, m.entities[i]);
  }
  out += "],\"resourceIds\":";
  write_text_list(out, m.resource_ids);
  out += '}';
}

void write_optional_manifest(std::string& out, const RevisionManifest* m) {
  if (!m) {
    out += "null";
    return;
  }
  write_manifest(out, *m);
}

void write_snapshot(std::string& out, const LocalSnapshot& s) {
  out += "{\"manifest\":";
  write_manifest(out, s.manifest);
  out += ",\"resources\":{";
  bool first = true;
  for (const auto& [id, bytes] : s.resources) {
    if (!first) out += ',';
    first = false;
    append_canonical_string(out, id);
    out += ":[";
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) out += ',';
      out += std::to_string(static_cast<unsigned char>(bytes[i]));
    }
    out += ']';
  }
  out += "}}";
}

std::string manifest_json(const RevisionManifest& m) {
  std::string out;
  write_manifest(out, m);
  return out;
}

std::string snapshot_json(const LocalSnapshot& s) {
  std::string out;
  write_snapshot(out, s);
  return out;
}

size_t payload_size(const Json& payload) {
  std::string text;
  append_canonical(text, payload);
  return text.size();
}

const record::Record<PortableEntity>& entity_record() {
  static const record::Record<PortableEntity> shape(
      "PortableEntity", {
                            record::text<&PortableEntity::domain>("domain"),
                            record::text<&PortableEntity::entity_id>("entityId"),
                            record::text<&PortableEntity::label>("label"),
                            record::flag<&PortableEntity::deleted>("deleted"),
                            record::flag<&PortableEntity::requires_approval>("requiresApproval"),
                            record::flag<&PortableEntity::secret_bearing>("secretBearing"),
                            record::flag<&PortableEntity::mapping_required>("mappingRequired"),
                            record::text<&PortableEntity::digest>("digest"),
                            record::any<&PortableEntity::payload>("payload"),
                            record::text_list<&PortableEntity::resource_ids>("resourceIds").defaulted(),
                        });
  return shape;
}

const record::Record<RevisionManifest>& manifest_record() {
  static const record::Record<RevisionManifest> shape(
      "RevisionManifest", {
                              record::text<&RevisionManifest::format>("format"),
                              record::uint32<&RevisionManifest::version>("version"),
                              record::text<&RevisionManifest::revision_id>("revisionId"),
                              record::text_list<&RevisionManifest::parents>("parents").defaulted(),
                              record::text<&RevisionManifest::created_at>("createdAt"),
                              record::list<&RevisionManifest::entities>("entities", entity_record()),
                              record::text_list<&RevisionManifest::resource_ids>("resourceIds"),
                          });
  return shape;
}

const record::Record<LocalSnapshot>& snapshot_record() {
  static const record::Record<LocalSnapshot> shape(
      "LocalSnapshot", {
                           record::nested<&LocalSnapshot::manifest>("manifest", manifest_record()),
                           record::byte_map<&LocalSnapshot::resources>("resources"),
                       });
  return shape;
}

record::ReadOptions portable_read_options() {
  record::ReadOptions options;
  options.max_depth = kMaxReadDepth;
  options.negative_zero_is_float = true;
  return options;
}

std::expected<RevisionManifest, std::string> read_manifest(std::string_view bytes) {
  return manifest_record().from_text(bytes, portable_read_options());
}

std::expected<PortableEntity, std::string> read_entity(std::string_view bytes) {
  return entity_record().from_text(bytes, portable_read_options());
}

std::expected<LocalSnapshot, std::string> read_snapshot(std::string_view bytes) {
  return snapshot_record().from_text(bytes, portable_read_options());
}

}  // namespace kivo::sync
