#pragma once
// The sync domains, the category selection, the logical identities of projects and project
// groups, and the sync preview.
//
// Ten domains exist; only their names take part in decisions (an entity of any other domain is
// refused at the vault). A project usually lives under another folder on each device, so
// entities bound to a project are keyed by a logical id that holds no path: a registered
// project or stored group gets a random id on first use, kept in the key-value store
// (namespace "configSyncIdentities"), a folder that is no project gets a hash of its path,
// and a root of a stored group a hash of the group's id and the root's position.
//
// Everything here is a pure function except project_scope and project_group_logical_id, which
// read and extend the two identity entries; their callers hold the host's state lock, which
// alone serialises that read, extend and write.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "db/project_groups.hpp"
#include "db/sqlite.hpp"
#include "support/json.hpp"
#include "sync/portable.hpp"

namespace kivo::sync {

inline constexpr std::string_view kIdentitiesNamespace = "configSyncIdentities";

struct DomainAdapter {
  std::string_view name;
  std::vector<std::string_view> synced_items;
  std::vector<std::string_view> secret_bearing_items;
  std::vector<std::string_view> excluded_items;
  std::string_view identity;
  std::vector<std::string_view> references;
  std::string_view merge_unit;
  std::string_view apply_policy;
  std::string_view journal;
};

// The ten rows, in table order.
const std::vector<DomainAdapter>& domain_adapters();
// The row whose name equals `domain` exactly, or null.
const DomainAdapter* adapter_for(std::string_view domain);

// Category name to selected flag; a category the map does not hold counts as selected.
struct CategorySelection {
  std::map<std::string, bool> categories;
  bool is_selected(std::string_view category) const;
};

// Local folder paths to logical ids, from the user's stored project mappings.
struct ProjectIdentityOverrides {
  std::map<std::string, std::string> projects;
  std::map<std::string, std::string> groups;
};

struct ProjectScope {
  std::string project_logical_id;
  std::optional<std::string> project_group_logical_id;
  std::optional<uint64_t> project_root_position;
};

// prefix ":" and the SHA-256 hex of prefix, one zero byte and the name trimmed of Unicode
// white space and fully lower-cased.
std::string stable_id(std::string_view prefix, std::string_view name);

// Paths compare as exact bytes. May store a new identity for the registered project at the
// path and for its group; a stored identity is never changed. Throws database errors, and
// the reader's type error for an identity entry that is not an object of texts.
ProjectScope project_scope(db::Connection& conn, std::string_view path, const ProjectIdentityOverrides& overrides);
std::string project_group_logical_id(db::Connection& conn, const db::ProjectGroupRecord& group);

// The identity entries and the project groups read once and kept, for a caller that asks for
// many scopes under one hold of the state lock (a capture); new identities are still stored as
// they are made.
class IdentityCache {
 public:
  explicit IdentityCache(db::Connection& conn) : conn_(conn) {}
  // The identity stored under `member` of entry `key`, or a new one made with `prefix` and stored.
  std::string identity(std::string_view key, const std::string& member, std::string_view prefix);
  db::ProjectGroupFinder& groups();
  db::Connection& conn() { return conn_; }
  // The project rows as the caller has just listed them (nothing writes projects meanwhile), so
  // that a scope finds its row without a query.
  void know_projects(const std::vector<db::ProjectRecord>& projects);
  // New identities wait for write_new instead of each rewriting its whole entry (a capture
  // that meets 400 new projects wrote the growing entry 400 times); the caller's transaction
  // makes the wait invisible to others.
  void defer_writes();
  void write_new();
  // The id of the row stored under exactly `path`.
  std::optional<int64_t> project_id_at(std::string_view path);

 private:
  db::Connection& conn_;
  std::optional<std::map<std::string, int64_t, std::less<>>> project_ids_;
  std::map<std::string, Json, std::less<>> entries_;
  std::unique_ptr<db::ProjectGroupFinder> groups_;
  bool deferred_ = false;
  std::set<std::string> unwritten_;
};
ProjectScope project_scope(IdentityCache& ids, std::string_view path, const ProjectIdentityOverrides& overrides);
std::string project_group_logical_id(IdentityCache& ids, const db::ProjectGroupRecord& group);

// Sets the identity under `member` of entry `key` ("projects" or "groups"), whatever it was: a
// folder the user mapped to a vault's logical id keeps that id as its own once the mapping is
// gone.
void store_identity(db::Connection& conn, std::string_view key, const std::string& member, const std::string& id);

struct CategoryPreview {
  std::string category;
  uint64_t supported = 0;
  uint64_t excluded = 0;
  uint64_t secret_bearing = 0;
  uint64_t mapping_required = 0;
  bool operator==(const CategoryPreview&) const = default;
};

struct PreviewCounts {
  uint64_t supported = 0;
  uint64_t excluded = 0;
  uint64_t secret_bearing = 0;
  uint64_t mapping_required = 0;
  uint64_t pending_activation = 0;
  uint64_t conflicts = 0;
  std::vector<CategoryPreview> categories;  // ascending by name
  bool operator==(const PreviewCounts&) const = default;

  Json to_json() const;
};

// Every entity counts, tombstones included.
PreviewCounts preview(const std::vector<PortableEntity>& entities, const CategorySelection& selection);

}  // namespace kivo::sync
