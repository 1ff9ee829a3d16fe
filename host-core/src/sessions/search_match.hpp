#pragma once
// Whether a text holds a query, where, and the piece of a long text shown around it.
//
// Text is compared by its full Unicode lower case (ICU, root locale: a character may become
// several, a capital sigma at the end of a word becomes a final sigma), so the SQL test and
// the highlighting of an excerpt agree on what a match is. Lengths and positions count
// characters (Unicode scalar values), never bytes.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"

namespace kivo::session_search {

// Characters [first, second) of the searched text itself (not of its lower-cased copy).
using MatchRange = std::pair<size_t, size_t>;

// The full lower case of a whole UTF-8 string.
std::string to_lower(std::string_view text);

// Lower-case containment; an empty needle is in every text.
bool contains(std::string_view text, std::string_view needle);

// Registers `kivo_search_contains(text, needle)` on the connection: 1 when the lower-cased
// needle occurs in the lower-cased text, else 0. A NULL text counts as empty; a text of any
// other type, text that is not UTF-8, or a needle that is not text makes the statement fail.
void register_contains(db::Connection& conn);

// The first match of the trimmed, lower-cased query in the text; none for a blank query.
std::optional<MatchRange> match_range(std::string_view text, std::string_view query);

// At most `max` characters around the first match (a third of them before it; the window
// stretches to hold a longer match), with "…" where text was cut off. Without a match, the
// start of the text.
std::string excerpt(std::string_view text, std::string_view query, size_t max);

// The trimmed sentence that holds the match, or excerpt() of it when it is longer than `max`;
// excerpt() of the text when nothing matches.
std::string sentence_excerpt(std::string_view text, std::string_view query, size_t max);

}  // namespace kivo::session_search
