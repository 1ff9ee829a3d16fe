#pragma once
// The enable flags of one capability kind, kept in `agent-capabilities/<kind>.json` under the
// data directory.
//
// Each flag is keyed by the compact JSON text of {kind, level, id, project_path}. An entry
// exists only where it differs from what would apply without it: project-level and plain
// global entries hold false, per-project overrides of a global capability hold whatever
// differs from its global flag. A capability with no entry is enabled.
//
// The file is written whole (temporary sibling, sync, rename). A file that could not be read
// at start-up counts as empty, and the first save moves it aside (same folder, a time stamp
// appended) instead of replacing it, so flags the host could not read are never lost.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/levels.hpp"

namespace kivo::capabilities {

class CapabilityState {
 public:
  // Reads `data_dir`/agent-capabilities/`kind`.json; a missing or unreadable file gives an
  // empty state. Never fails, creates nothing.
  static CapabilityState open(const std::filesystem::path& data_dir, std::string_view kind);

  // The key text; a given project path is normalised and kept even when it becomes empty.
  static std::string key(std::string_view kind, CapabilityLevel level, std::string_view id,
                         const std::optional<std::string>& project);

  std::optional<bool> get(std::string_view kind, CapabilityLevel level, std::string_view id,
                          const std::optional<std::string>& project) const;
  // Project level: its own entry. Global level with a project: the project's override, else
  // the global flag.
  bool enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
               const std::optional<std::string>& project) const;
  // Stores or removes the entry as the invariant asks, then saves (always). A failed save
  // keeps the change in memory and throws.
  void set_enabled(std::string_view kind, CapabilityLevel level, std::string_view id,
                   const std::optional<std::string>& project, bool enabled);
  // Ids with a false entry of this kind and level and no project path, in byte order.
  std::vector<std::string> disabled_ids(std::string_view kind, CapabilityLevel level) const;
  // Drops entries of capabilities that are not in `existing` (see the .cpp for which project
  // entries count); saves when something went.
  void prune(std::string_view kind, CapabilityLevel level, const std::optional<std::string>& project,
             const std::set<std::string>& existing);
  // Drops every flag of one capability at its place (a global one with its overrides); saves
  // when something went.
  void forget(std::string_view kind, CapabilityLevel level, std::string_view id,
              const std::optional<std::string>& project);
  // Moves every flag of one capability (overrides included) to a new id at the same place, so
  // a rename keeps what the user switched; saves when something moved.
  void rename(std::string_view kind, CapabilityLevel level, std::string_view old_id,
              const std::optional<std::string>& project, std::string_view new_id);
  void save();

  const std::filesystem::path& path() const { return path_; }
  const std::map<std::string, bool>& values() const { return values_; }

  // The written form: two-space indentation, entries in byte order, no final newline.
  static std::string render(const std::map<std::string, bool>& values);
  // The read form; nullopt when the document is not a state file.
  static std::optional<std::map<std::string, bool>> parse(std::string_view text);

 private:
  std::filesystem::path path_;
  std::map<std::string, bool> values_;
  // The file existed but could not be read: the next save moves it aside first.
  bool set_aside_ = false;
};

// Carries a capability's flags to its new place after a move or copy: forgets the old place,
// then sets the flag at the destination (its project only at the project level).
void set_moved_capability_state(CapabilityState& state, std::string_view kind, CapabilityLevel source_level,
                                std::string_view source_id, const std::optional<std::string>& source_project,
                                CapabilityLevel destination_level,
                                const std::optional<std::string>& destination_project,
                                std::string_view destination_id, bool enabled);

}  // namespace kivo::capabilities
