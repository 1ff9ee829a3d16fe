#pragma once
// Text as lines: the pieces between "\n", their count, and the way back.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::lines {

// The pieces between "\n", without the empty piece after a final "\n"; "" has no lines.
std::vector<std::string_view> split_lines(std::string_view text);
// Number of lines as split_lines counts them, without building the list.
size_t count_lines(std::string_view text);
// The lines joined with "\n", one more "\n" when `final_newline`.
std::string join_lines(const std::vector<std::string>& lines, bool final_newline);

}  // namespace kivo::lines
