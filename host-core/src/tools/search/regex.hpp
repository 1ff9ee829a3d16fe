#pragma once
// A compiled PCRE2 pattern with the host's match limits, for the search tools.
//
// Patterns come from the model, so every match runs under a match, depth and heap limit: a
// pattern that backtracks without end stops with Match::limit instead of holding the thread.
// A Regex is used from one thread at a time (it owns its match data).
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kivo::tools::search {

class Regex {
 public:
  struct Options {
    bool caseless = false;
    bool utf = true;        // UTF-8 with Unicode properties; invalid sequences never match
    bool multiline = false; // ^ and $ at every line break (LF, CR or CRLF)
    bool anchored = false;  // the whole subject must match
  };

  // The engine's description of a compile error ("missing closing parenthesis at offset 3").
  static std::expected<Regex, std::string> compile(std::string_view pattern, Options options);

  enum class Match { no, yes, limit };
  // Searches the subject from `start`; on a match, its start and end offsets.
  Match find(std::string_view subject, size_t start, size_t* begin = nullptr, size_t* end = nullptr) const;
  bool matches(std::string_view subject) const { return find(subject, 0) == Match::yes; }

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kivo::tools::search
