#pragma once
// The part of a vault's revision graph a run has read, and the nearest common ancestors that
// several revisions are merged against.
//
// Revisions name their parents; a parent the history lacks (never read, or removed by history
// cleanup) ends its line. Pure functions of their arguments.
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sync/portable.hpp"

namespace kivo::sync {

// Manifests by revision id.
using RevisionHistory = std::map<std::string, RevisionManifest>;

// `id` and every revision the history reaches from it through parents.
std::set<std::string> ancestry(const RevisionHistory& history, const std::string& id);

// The nearest common ancestors of two sets of revisions, each given with its whole ancestry:
// the common ancestors that no other common ancestor descends from, ascending by id. Empty when
// the two share no revision the history holds.
std::vector<std::string> merge_bases(const RevisionHistory& history, const std::set<std::string>& left,
                                     const std::set<std::string>& right);

}  // namespace kivo::sync
