#pragma once
// The user's skills: Markdown instruction documents at the global level or in a project's
// `.agents/skills` folder, as a single file (`review.md`) or as a package folder holding
// `SKILL.md` and resource files. The host lists, edits, imports and moves them; it never
// interprets their text. Every operation reads the folders again: files edited by hand show
// at the next call.
//
// For config sync: capture a level with scan_level (with its bodies) and package_files; apply
// with update (create when it answers none), then write_package_files; delete with remove.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capabilities/activation.hpp"
#include "capabilities/enable_state.hpp"
#include "capabilities/levels.hpp"
#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::capabilities {

inline constexpr size_t kSkillDocumentLimit = 131072;
inline constexpr size_t kSkillIdMax = 64;
inline constexpr size_t kSkillNameMax = 120;
inline constexpr size_t kSkillDescriptionMax = 400;
inline constexpr size_t kSkillsPerLevel = 128;

struct UserSkillRecord {
  std::string id;
  std::string name;
  CapabilityLevel level = CapabilityLevel::global;
  std::optional<std::string> project_path;  // project level only, normalised
  std::optional<std::string> description;
  bool enabled = true;
  ActivationScope scope;
  std::string path;  // the document path as text
  uint64_t size_bytes = 0;
  std::string created_at;  // also updatedAt

  // Not sent: the document itself and whether it is a package's SKILL.md.
  std::filesystem::path file;
  bool package = false;

  Json to_json() const;
};

// The input of create, update and import. Every key is optional; null is absence.
struct UserSkillInput {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> level;
  std::optional<std::string> project_path;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<bool> enabled;
  std::optional<ActivationScope> scope;  // read and ignored
  std::optional<std::string> mode;
  std::optional<std::string> shape;
};
const record::Record<UserSkillInput>& user_skill_input_record();

// A package's resource file: its path relative to the package folder ("/"-separated) and bytes.
struct SkillPackageFile {
  std::string path;
  std::string bytes;
  bool operator==(const SkillPackageFile&) const = default;
};

// The level of a create or import (global by default) and its project, normalised; the project
// is kept at the global level too, where it is the project whose flag `enabled` sets.
std::pair<CapabilityLevel, std::optional<std::string>> level_and_project(const UserSkillInput& input);

// A package's "SKILL.md" in the folder named after the id, else "<id>.md" in the skills folder.
std::filesystem::path skill_document_path(const std::filesystem::path& skills_folder, std::string_view id,
                                          bool package);

// The document forms the host writes.
std::string render_skill_document(std::string_view name, const std::optional<std::string>& description,
                                  std::string_view body);
// Sets the front matter's name, keeping every other line; adds a front matter when there is none.
std::string rewrite_document_name(std::string_view document, std::string_view name);
std::string with_fresh_frontmatter(std::string_view prefix, std::string_view document, std::string_view name);

// What a scan makes of a document at `path`: its name, id and description, or nullopt when the
// scan would skip it (empty body, no usable name).
struct SkillIdentity {
  std::string name;
  std::string id;
  std::optional<std::string> description;
};
std::optional<SkillIdentity> identify_skill(std::string_view text, const std::filesystem::path& path);
// The same for a document whose front matter is already parsed.
struct FrontMatter;
std::optional<SkillIdentity> identify_skill(const FrontMatter& fm, const std::filesystem::path& path);

class UserSkillRegistry {
 public:
  explicit UserSkillRegistry(CapabilityState state) : state_(std::move(state)) {}

  // One level, sorted by lower-cased name then id; prunes the flags of vanished skills.
  // `folder_project` chooses the project folder (required at the project level);
  // `state_project` (normalised) is the project whose flags apply.
  // `bodies`, when given, receives the body (front matter removed) of each listed skill as the
  // scan read its document, by the record's file, so that a caller needs no second read.
  std::vector<UserSkillRecord> scan_level(CapabilityLevel level, const std::optional<std::string>& folder_project,
                                          const std::optional<std::string>& state_project,
                                          std::map<std::filesystem::path, std::string>* bodies = nullptr);
  // Exact id. No level: the project's level first (when a project is given), then global.
  std::optional<UserSkillRecord> find(std::string_view id, std::optional<CapabilityLevel> level,
                                      const std::optional<std::string>& project);
  std::vector<UserSkillRecord> list(CapabilityLevel level, const std::optional<std::string>& project);
  // The record and the document's body (front matter removed).
  std::optional<std::pair<UserSkillRecord, std::string>> read(std::string_view id, std::optional<CapabilityLevel> level,
                                                              const std::optional<std::string>& project);
  // Enabled global and project skills merged; a project skill hides global ones of its id or name.
  std::vector<UserSkillRecord> active_for(const std::optional<std::string>& project);
  std::optional<UserSkillRecord> set_enabled(std::string_view id, bool enabled, std::optional<CapabilityLevel> level,
                                             const std::optional<std::string>& project);
  // Skills store no scope: the global record with this id, unchanged.
  std::optional<UserSkillRecord> set_scope(std::string_view id, const ActivationScope& scope);

  UserSkillRecord create(const UserSkillInput& input);
  std::optional<UserSkillRecord> update(std::string_view id, const UserSkillInput& input);
  bool remove(std::string_view id, std::optional<CapabilityLevel> level, const std::optional<std::string>& project);
  UserSkillRecord import(const std::filesystem::path& source, const UserSkillInput& input);
  UserSkillRecord transfer(std::string_view id, const CapabilityTarget& from, const CapabilityTarget& to);

  // A package's resource files, sorted; none for a single-file or unknown skill.
  std::vector<SkillPackageFile> package_files(std::string_view id, CapabilityLevel level,
                                              const std::optional<std::string>& project);
  // The same for a record a scan just gave, without scanning again.
  std::vector<SkillPackageFile> package_files(const UserSkillRecord& record);
  // Writes resource files into a package without following links or leaving its folder; a
  // local file with other bytes is a conflict, never overwritten. An empty list does nothing.
  // All of them are in place or, on a failure, none.
  void write_package_files(std::string_view id, CapabilityLevel level, const std::optional<std::string>& project,
                           const std::vector<SkillPackageFile>& files);
  // A skill as config sync brings it: updated when `input.id` names one (as update), else
  // created (as create), with its package files, all of it checked and staged first and put in
  // place together, so a skill that cannot be written whole leaves nothing of itself. A local
  // package file with other bytes is a conflict unless `replaceable` lets it go.
  UserSkillRecord put_synced(const UserSkillInput& input, const std::vector<SkillPackageFile>& files,
                             const std::function<bool(const SkillPackageFile& local)>& replaceable);

  CapabilityState& state() { return state_; }

 private:
  // A document that create or update would write, with everything checked but not written.
  struct DocumentPlan {
    std::filesystem::path path;
    std::string document;
    CapabilityLevel level = CapabilityLevel::global;
    std::optional<std::string> project;
    std::string old_id;  // update: the id before; create: empty
    std::string id;
  };
  DocumentPlan plan_create(const UserSkillInput& input);
  DocumentPlan plan_update(const UserSkillRecord& record, const UserSkillInput& input);

  CapabilityState state_;
};

// The package folder of a document, or nullopt for a single-file skill. Throws
// "SKILL_INVALID: skill package root must be a real directory" when it is a link.
std::optional<std::filesystem::path> package_root(const std::filesystem::path& document, CapabilityLevel level,
                                                  const std::optional<std::string>& project);

// The checks of a list of package files that need no disk: count and sizes, and paths that
// stay inside the package and do not name its document.
void check_package_entries(const std::vector<SkillPackageFile>& entries);
// Stages each file into the package folder `root`, which is made when missing: a file that
// holds the same bytes already is left alone, one with other bytes is a conflict unless
// `replaceable` lets it go.
class StagedWrites;
void stage_package_files(StagedWrites& staged, const std::filesystem::path& root,
                         const std::vector<SkillPackageFile>& entries,
                         const std::function<bool(const SkillPackageFile& local)>& replaceable);

// Walks a package folder without following links, as a capture does: every regular file but
// the SKILL.md documents, with the limits of a package (256 files, 2 MiB each, 16 MiB in all).
// With `read_bytes` false only the sizes are checked and the entries carry no bytes.
std::vector<SkillPackageFile> collect_package_files(const std::filesystem::path& root, bool read_bytes = true);

}  // namespace kivo::capabilities
