#pragma once
// The host's current workspace: the folder the user has open, with its display name.
#include <filesystem>
#include <optional>
#include <string>

#include "support/json.hpp"

namespace kivo {

// The workspace as returned to the interface: {"name", "path"}.
struct ProjectWorkspace {
  std::string path;  // canonical when the folder existed when it was set
  std::string name;
  Json to_json() const;
};

// Empty at start; set only when both values are present.
class WorkspaceState {
 public:
  // Canonicalises the folder (kept as given when that fails) and names it after its last
  // component ("workspace" when there is none or it is not UTF-8). Never fails.
  ProjectWorkspace set(const std::filesystem::path& folder);
  std::optional<ProjectWorkspace> get() const;
  void clear();

 private:
  std::optional<std::string> path_;
  std::optional<std::string> name_;
};

}  // namespace kivo
