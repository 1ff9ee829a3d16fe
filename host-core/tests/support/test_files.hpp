#pragma once
// Whole files in and out, as bytes, for tests that build or inspect stored files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kivo::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders; replaces the file unless `append`.
inline void spit(const std::filesystem::path& p, const std::string& bytes, bool append = false) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
  out << bytes;
}

}  // namespace kivo::testing
