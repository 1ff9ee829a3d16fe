/*
 * Both functions rest on one stack-based walk over parent links, which the merge-base search
 * repeats from common revisions to rule out those behind them.
 */
#include "sync/ancestry.hpp"

namespace kivo::sync {

std::set<std::string> ancestry(const RevisionHistory& history, const std::string& id) {
  std::set<std::string> seen{id};
  std::vector<std::string> todo{id};
  while (!todo.empty()) {
    const std::string next = std::move(todo.back());
    todo.pop_back();
    const auto it = history.find(next);
    if (it == history.end()) continue;
    for (const auto& parent : it->second.parents) {
      // Queuing only first sightings ends the walk even on shared parents or a cycle.
      if (seen.insert(parent).second) todo.push_back(parent);
    }
  }
  return seen;
}

std::vector<std::string> merge_bases(const RevisionHistory& history, const std::set<std::string>& left,
                                     const std::set<std::string>& right) {
  std::set<std::string> common;
  for (const auto& id : left) {
    // An ancestry can name parents without a manifest, hence the history check.
    if (right.count(id) && history.count(id)) common.insert(id);
  }
  // A common ancestor that another one descends from is farther away.
  std::set<std::string> farther;
  for (const auto& id : common) {
    // Its ancestors are already marked: if 1 descends from 2 and 2 from 3, walking 1 marks both.
    if (farther.count(id)) continue;
    for (const auto& older : ancestry(history, id)) {
      if (older != id) farther.insert(older);
    }
  }
  std::vector<std::string> out;
  for (const auto& id : common) {
    if (!farther.count(id)) out.push_back(id);
  }
  return out;
}

}  // namespace kivo::sync
