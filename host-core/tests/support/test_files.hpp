#pragma once
// Whole files in and out, as bytes, for tests that build or inspect stored files.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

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

// Lines `first` to `last`, each "<prefix><number>\n".
inline std::string numbered_lines(int first, int last, std::string_view prefix = "l") {
  std::string out;
  for (int i = first; i <= last; ++i) out += std::string(prefix) + std::to_string(i) + "\n";
  return out;
}

}  // namespace kivo::testing
