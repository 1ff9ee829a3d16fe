#pragma once
// The path rules of project folders that need no file system (Part 2.105).
#include <optional>
#include <string>
#include <string_view>

namespace kivo::db {

// Trims Unicode white space, turns "\" into "/", drops a leading "//?/" when a drive follows
// it ("//?/C:/work" -> "C:/work"; any character may stand for the drive letter) and drops
// trailing "/" except the one of "/" or of a drive root ("C:/"). None for a blank path.
std::optional<std::string> normalize_project_path(std::string_view text);

}  // namespace kivo::db
