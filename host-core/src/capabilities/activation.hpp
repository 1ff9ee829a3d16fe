#pragma once
// Activation scopes: where a plugin or an agent capability is meant to be active.
//
// A scope is everywhere ("global") or a list of projects ("projects"). The two fields are not
// tied together: a global scope may carry paths and a projects scope may have none. The
// written form always has both keys, `mode` then `projects`.
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/record_reader.hpp"

namespace kivo::capabilities {

enum class ActivationMode { global, projects };

struct ActivationScope {
  ActivationMode mode = ActivationMode::global;
  std::vector<std::string> projects;

  // Mode unchanged; each path normalised (normalize_project_path), empty ones dropped, later
  // ones that are the same path (same_path) as a kept one dropped; first-seen order and the
  // given letter case kept.
  ActivationScope normalized() const;

  Json to_json() const;
  bool operator==(const ActivationScope&) const = default;
};

// The global scope without projects, and the scope of one project's own folder.
ActivationScope global_scope();
ActivationScope project_scope(std::string normalized_project);

// The reader of the JSON form (`mode` required, "global" or "projects"; `projects` optional;
// other keys ignored; a repeated key fails; [mode] or [mode, projects] as an array). For use as
// a nested field of other records, and directly.
const record::Record<ActivationScope>& activation_scope_record();

}  // namespace kivo::capabilities
