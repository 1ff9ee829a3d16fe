#pragma once
// The "active" list of a project: its enabled global capabilities and its own, where a project
// capability (enabled or not) hides the global ones that share its id or its name.
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/capability_files.hpp"
#include "support/unicode.hpp"

namespace kivo::capabilities {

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

}  // namespace kivo::capabilities
