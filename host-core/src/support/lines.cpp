/*
 * Cuts text into lines at "\n", counts them and joins them back; the views split_lines returns
 * point into the caller's text, which must outlive them.
 */
#include "support/lines.hpp"

namespace kivo::lines {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  out.reserve(count_lines(text));
  size_t start = 0;
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  size_t n = 0;
  for (char c : text) n += c == '\n';
  // A last piece without "\n" counts as well: "a\nb" has one "\n" and two lines, "a\nb\n" has two
  // and also two lines.
  return text.back() == '\n' ? n : n + 1;
}

std::string join_lines(const std::vector<std::string>& lines, bool final_newline) {
  size_t size = final_newline ? 1 : 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace kivo::lines
