/*
 * Builds portable entities, hashes their canonical text, and converts entities, manifests and
 * snapshots to and from JSON. An entity is filled first and digested afterwards, either at once or
 * in a batch, and a snapshot's digest is then built from the digests its entities already carry.
 * The writers append to one string the caller owns, so nested records go straight into the
 * enclosing text. The readers share one set of options and a chain of record descriptions,
 * snapshot to manifest to entity, whose key names must match those the writers use.
 */
#include "sync/portable.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "support/hash.hpp"
#include "sync/canonical_json.hpp"

namespace kivo::sync {

// The payload is compared last, so its walk is reached only when the nine other fields agree. The
// label counts here but not in the digest, so two entities with equal digests can still be
// unequal.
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
  std::string text;
  // The order of these calls decides the hashed text, so a new member belongs at its sorted place:
  // "requiresApproval" precedes "resourceIds" because 'q' sorts before 's'. Adding, renaming or
  // moving one changes the digest of entities whose content stayed the same.
  ObjectWriter(text)
      .flag("deleted", deleted)
      .text("domain", domain)
      .text("entityId", entity_id)
      .flag("mappingRequired", mapping_required)
      .value("payload", payload)
      .flag("requiresApproval", requires_approval)
      .texts("resourceIds", resource_ids)
      .flag("secretBearing", secret_bearing)
      .close();
  return hash::sha256_hex(text);
}

// The stored digest is not an input, so a stale one does not affect the result.
std::string recompute_digest(const PortableEntity& e) {
  return digest_entity(e.domain, e.entity_id, e.deleted, e.requires_approval, e.secret_bearing, e.mapping_required,
                       e.payload, e.resource_ids);
}

PortableEntity entity(std::string domain, std::string entity_id, std::string label, Json payload,
                      bool requires_approval, bool secret_bearing, bool mapping_required,
                      std::vector<std::string> resource_ids) {
  PortableEntity e = undigested_entity(std::move(domain), std::move(entity_id), std::move(label), std::move(payload),
                                       requires_approval, secret_bearing, mapping_required, std::move(resource_ids));
  // Computed last, because it hashes the fields as they stand in the finished entity.
  e.digest = recompute_digest(e);
  return e;
}

// An entity that already has a digest is skipped, even if its fields changed since; clear the
// digest first or call recompute_digest for it.
void digest_entities(std::vector<PortableEntity>& entities) {
  // A thread pays for itself from a few hundred entities on (each digest takes microseconds).
  constexpr size_t kPerThread = 128;
  // Rounds down: 255 entities give 1 and stay on the calling thread, 256 give 2, 384 give 3, and
  // 512 or more give 4.
  const size_t threads = std::min<size_t>(4, entities.size() / kPerThread);
  if (threads <= 1) {
    for (auto& e : entities) {
      if (e.digest.empty()) e.digest = recompute_digest(e);
    }
    return;
  }
  // The shared counter hands each index to exactly one thread, so no two threads touch the same
  // entity. The vector must not be resized meanwhile.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < entities.size(); i = next.fetch_add(1)) {
      if (entities[i].digest.empty()) entities[i].digest = recompute_digest(entities[i]);
    }
  };
  // Declared after the counter and the lambda, so it is destroyed before them: the jthread
  // destructors join the helpers while what they refer to still exists. All digests are therefore
  // done when the function returns.
  std::vector<std::jthread> helpers;
  // Starts at 1 because the calling thread is a worker too: 4 threads mean 3 helpers.
  for (size_t k = 1; k < threads; ++k) helpers.emplace_back(work);
  work();
}

PortableEntity undigested_entity(std::string domain, std::string entity_id, std::string label, Json payload,
                                 bool requires_approval, bool secret_bearing, bool mapping_required,
                                 std::vector<std::string> resource_ids) {
  // The digest stays empty, which is the mark digest_entities looks for, and deleted keeps its
  // default of false.
  PortableEntity e;
  e.domain = std::move(domain);
  e.entity_id = std::move(entity_id);
  e.label = std::move(label);
  e.requires_approval = requires_approval;
  e.secret_bearing = secret_bearing;
  e.mapping_required = mapping_required;
  e.payload = std::move(payload);
  e.resource_ids = std::move(resource_ids);
  return e;
}

// Entities must have their digests before this runs, as payloads enter only through them. Labels,
// the revision id, the parents and the creation time are left out, so the same content under
// another revision gives the same digest. Entities count in manifest order: reordering them
// changes the result.
std::string snapshot_digest(const LocalSnapshot& snapshot) {
  std::string text;
  ObjectWriter top(text);
  std::string& entities = top.member("entities");
  entities += '[';
  bool first = true;
  for (const auto& e : snapshot.manifest.entities) {
    if (!first) entities += ',';
    first = false;
    ObjectWriter(entities).text("digest", e.digest).text("domain", e.domain).text("entityId", e.entity_id).close();
  }
  entities += ']';
  std::vector<std::string> ids;
  ids.reserve(snapshot.resources.size());
  // Only the ids are hashed, not the bytes. The map yields them in ascending order, whatever the
  // order of insertion.
  for (const auto& [id, bytes] : snapshot.resources) ids.push_back(id);
  top.texts("resources", ids).close();
  return hash::sha256_hex(text);
}

// Unlike the text digest_entity hashes, this one carries the label and the digest and follows
// declaration order. The key names must stay equal to those in entity_record, or the entity cannot
// be read back.
void write_entity(std::string& out, const PortableEntity& e) {
  ObjectWriter(out)
      .text("domain", e.domain)
      .text("entityId", e.entity_id)
      .text("label", e.label)
      .flag("deleted", e.deleted)
      .flag("requiresApproval", e.requires_approval)
      .flag("secretBearing", e.secret_bearing)
      .flag("mappingRequired", e.mapping_required)
      .text("digest", e.digest)
      .value("payload", e.payload)
      .texts("resourceIds", e.resource_ids)
      .close();
}

void write_manifest(std::string& out, const RevisionManifest& m) {
  ObjectWriter w(out);
  w.text("format", m.format)
      .number("version", m.version)
      .text("revisionId", m.revision_id)
      .texts("parents", m.parents)
      .text("createdAt", m.created_at);
  // The array is written by hand into the string the writer exposes, so its brackets and commas
  // must be complete before the next member is added.
  std::string& entities = w.member("entities");
  entities += '[';
  for (size_t i = 0; i < m.entities.size(); ++i) {
    if (i) entities += ',';
    write_entity(entities, m.entities[i]);
  }
  entities += ']';
  w.texts("resourceIds", m.resource_ids).close();
}

void write_optional_manifest(std::string& out, const RevisionManifest* m) {
  if (!m) {
    out += "null";
    return;
  }
  write_manifest(out, *m);
}

void write_byte_map(std::string& out, const std::map<std::string, std::string>& resources) {
  // Every byte becomes a number: the texts of all 256 are made once.
  static const std::array<std::string, 256> numbers = [] {
    std::array<std::string, 256> t;
    for (size_t i = 0; i < t.size(); ++i) t[i] = std::to_string(i);
    return t;
  }();
  ObjectWriter w(out);
  for (const auto& [id, bytes] : resources) {
    std::string& list = w.member(id);
    // Upper bound per byte: three digits and a comma, plus two brackets. The bytes 255 and 0
    // reserve 10 characters and take 7, as [255,0].
    list.reserve(list.size() + bytes.size() * 4 + 2);
    list += '[';
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i) list += ',';
      // Where char is signed, a byte from 128 up is negative; without the cast it would index far
      // outside the table.
      list += numbers[static_cast<unsigned char>(bytes[i])];
    }
    list += ']';
  }
  w.close();
}

void write_snapshot(std::string& out, const LocalSnapshot& s) {
  ObjectWriter w(out);
  write_manifest(w.member("manifest"), s.manifest);
  write_byte_map(w.member("resources"), s.resources);
  w.close();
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

// Writes the whole canonical text just to measure it, so the cost grows with the payload; the
// result is in bytes, not characters.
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

// Nests entity_record, so an entity inside a manifest is read by the same rules as one read alone.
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
  // An integer has no negative zero: read as one, -0 would lose its sign.
  options.negative_zero_is_float = true;
  // Which of two values a payload's repeated key holds would be each reader's accident.
  options.refuse_repeated_keys_in_values = true;
  return options;
}

// The description covers keys and kinds of value; nothing here compares the format, the version or
// the entity digests with what they should be, so that is left to the caller.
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
