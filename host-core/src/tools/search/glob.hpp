#pragma once
// Glob patterns over "/"-separated relative paths, for Glob's pattern, Grep's include and
// the lines of ignore files.
//
//   *  ?      any run of characters / one character, never "/"
//   **        as a whole component: any number of directories ("**/a", "a/**", "a/**/b");
//             elsewhere the same as "*"
//   [a-z] [!x] [^x]   character classes ("]" first is literal; a negated class never matches "/")
//   {a,b}     alternatives (when enabled); an empty alternative is dropped; no nesting
//   \x        the character x itself
//
// Matching is case-sensitive and covers the whole text.
#include <expected>
#include <string>
#include <string_view>

#include "tools/search/regex.hpp"

namespace kivo::tools::search {

class Glob {
 public:
  // Fails with "error parsing glob '<pattern>': <reason>".
  static std::expected<Glob, std::string> compile(std::string_view pattern, bool braces = true);

  bool matches(std::string_view path) const { return regex_.matches(path); }
  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
  Regex regex_;
};

// The regular expression of a glob (unanchored), or the reason it is malformed.
std::expected<std::string, std::string> glob_to_regex(std::string_view pattern, bool braces);

}  // namespace kivo::tools::search
