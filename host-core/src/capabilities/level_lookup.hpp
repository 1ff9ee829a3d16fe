#pragma once
// Lookups of the registries whose capabilities live at both levels (skills, MCP servers): the
// order of a scanned level, finding one id, switching its flag, and the "active" list of a
// project. Each takes the registry's scan of one level,
// scan(level, folder project, state project).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/capability_files.hpp"
#include "capabilities/enable_state.hpp"
#include "capabilities/levels.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

// The exact id. A level given: that level. No level and a project: the project's level first,
// then the global level with the project's flags. Neither: the global level.
template <class Scan>
auto find_at_levels(std::string_view id, std::optional<CapabilityLevel> level,
                    const std::optional<std::string>& project, Scan&& scan)
    -> std::optional<typename decltype(scan(CapabilityLevel::global, project, project))::value_type> {
  auto pick = [&](auto records) -> std::optional<typename decltype(records)::value_type> {
    for (auto& r : records) {
      if (r.id == id) return std::move(r);
    }
    return std::nullopt;
  };
  const std::optional<std::string> state_project = normalized_project(project);
  if (level) return pick(scan(*level, project, state_project));
  if (project) {
    if (auto r = pick(scan(CapabilityLevel::project, project, state_project))) return r;
    return pick(scan(CapabilityLevel::global, std::nullopt, state_project));
  }
  return pick(scan(CapabilityLevel::global, std::nullopt, std::nullopt));
}

// Switches one capability's flag as seen from `project` (its own project when none is given)
// and answers the record as that project now sees it; none for an unknown id.
template <class Find>
auto set_enabled_at_levels(CapabilityState& state, std::string_view kind, std::string_view id, bool enabled,
                           std::optional<CapabilityLevel> level, const std::optional<std::string>& project, Find&& find)
    -> decltype(find(id, level, project)) {
  auto r = find(id, level, project);
  if (!r) return r;
  const std::optional<std::string> flag_project = project ? project : r->project_path;
  state.set_enabled(kind, r->level, r->id, flag_project, enabled);
  return find(r->id, r->level, flag_project);
}

// `name_of` gives a record's display name; `protected_id` names a record that project records
// neither hide nor replace (the built-in MCP server), or is empty.
template <class Record, class NameOf>
std::vector<Record> merge_active_records(std::vector<Record> global, std::vector<Record> project, NameOf name_of,
                                         std::string_view protected_id = {}) {
  std::vector<Record> merged = std::move(global);
  for (auto& p : project) {
    if (!protected_id.empty() && p.id == protected_id) continue;
    std::erase_if(merged, [&](const Record& r) {
      if (!protected_id.empty() && r.id == protected_id) return false;
      return r.id == p.id || equals_ignore_ascii_case(name_of(r), name_of(p));
    });
    if (p.enabled) merged.push_back(std::move(p));
  }
  std::erase_if(merged, [](const Record& r) { return !r.enabled; });
  std::vector<std::pair<std::string, Record*>> keyed;
  keyed.reserve(merged.size());
  for (auto& r : merged) keyed.emplace_back(unicode::to_lower(name_of(r)), &r);
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Record> out;
  out.reserve(merged.size());
  for (auto& [_, r] : keyed) out.push_back(std::move(*r));
  return out;
}

// The order of a scanned level: lower-cased name, then id, both byte by byte; stable.
template <class Record, class NameOf>
void sort_by_name_then_id(std::vector<Record>& records, NameOf name_of) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) keys.emplace_back(unicode::to_lower(name_of(records[i])), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return records[a.second].id < records[b.second].id;
  });
  std::vector<Record> out;
  out.reserve(records.size());
  for (auto& [_, i] : keys) out.push_back(std::move(records[i]));
  records = std::move(out);
}

// The global capabilities and the project's own, merged as above; no project: global only.
template <class Scan, class NameOf>
auto active_at_levels(const std::optional<std::string>& project, Scan&& scan, NameOf name_of,
                      std::string_view protected_id = {}) {
  const std::optional<std::string> p = normalized_project(project);
  auto global = scan(CapabilityLevel::global, std::nullopt, p);
  decltype(global) own;
  if (p) own = scan(CapabilityLevel::project, p, p);
  return merge_active_records(std::move(global), std::move(own), name_of, protected_id);
}

}  // namespace kivo::capabilities
