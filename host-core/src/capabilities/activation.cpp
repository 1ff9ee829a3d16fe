/*
 * Builds activation scopes, cleans their project lists, writes them as JSON and describes that
 * JSON to the record reader. Cleaning returns a new scope and leaves the original untouched, while
 * writing and the two factories take paths as they are, so a caller that needs clean paths has to
 * normalise first.
 */
#include "capabilities/activation.hpp"

#include "capabilities/levels.hpp"

namespace kivo::capabilities {

ActivationScope ActivationScope::normalized() const {
  ActivationScope out;
  out.mode = mode;
  for (const auto& raw : projects) {
    std::string path = normalize_project_path(raw);
    if (path.empty()) continue;
    bool seen = false;
    for (const auto& kept : out.projects) {
      // The comparison is between normalised paths, so two spellings that normalise alike count as
      // one and the first stays.
      if (same_path(kept, path)) {
        seen = true;
        break;
      }
    }
    if (!seen) out.projects.push_back(std::move(path));
  }
  return out;
}

Json ActivationScope::to_json() const {
  return Json{{"mode", mode == ActivationMode::global ? "global" : "projects"}, {"projects", projects}};
}

ActivationScope global_scope() { return ActivationScope{}; }

ActivationScope project_scope(std::string normalized_project) {
  return ActivationScope{ActivationMode::projects, {std::move(normalized_project)}};
}

// Both statics are built on the first call and shared afterwards, so callers may hold on to the
// reference.
const record::Record<ActivationScope>& activation_scope_record() {
  static const record::Variants modes{"enum ActivationMode", {"global", "projects"}};
  static const record::Record<ActivationScope> shape(
      "ActivationScope", {
                             record::variant<&ActivationScope::mode>("mode", modes),
                             record::text_list<&ActivationScope::projects>("projects").defaulted(),
                         });
  return shape;
}

}  // namespace kivo::capabilities
