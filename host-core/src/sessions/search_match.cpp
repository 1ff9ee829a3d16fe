/*
 * Matches text without regard to case and cuts excerpts around the match. Both the SQL function
 * and the helpers lower-case the two sides in full and then compare bytes, so they fold letters
 * alike. Since lower-casing can change byte lengths, match_range maps a hit back to character
 * positions of the original text, and both excerpt functions cut by those positions.
 * register_contains must run on a connection before any SQL there uses the function.
 */
#include "sessions/search_match.hpp"

#include <sqlite3.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <cstring>
#include <vector>

#include "support/error.hpp"
#include "support/unicode.hpp"

namespace kivo::session_search {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Tests the top bit of eight bytes at once, then of the remaining bytes singly. memcpy keeps the
// word read legal at any alignment. Empty text counts as ASCII.
bool is_ascii(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t i = 0;
  const size_t n = s.size();
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return false;
  }
  return true;
}

// One case map a thread, for the root locale (no Turkish or Lithuanian rules).
class CaseMap {
 public:
  CaseMap() {
    UErrorCode st = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &st);
    if (U_FAILURE(st)) throw Error(std::string("open case map: ") + u_errorName(st));
  }
  ~CaseMap() { ucasemap_close(map_); }
  // A copy would close the same ICU handle twice.
  CaseMap(const CaseMap&) = delete;
  CaseMap& operator=(const CaseMap&) = delete;
  const UCaseMap* get() const { return map_; }

 private:
  UCaseMap* map_ = nullptr;
};

const UCaseMap* case_map() {
  // Opened at the thread's first use. If the constructor throws, the variable stays uninitialised
  // and the next call tries again.
  thread_local CaseMap map;
  return map.get();
}

// `s` must be valid UTF-8; `out` is replaced.
void lower_into(std::string_view s, std::string& out) {
  if (is_ascii(s)) {
    out.resize(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    }
    return;
  }
  // A first guess that usually spares a second pass: 10 bytes of input get 31 bytes of room. On
  // overflow ICU still reports the full length needed, and the retry uses exactly that.
  out.resize(s.size() + s.size() / 2 + 16);
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                     static_cast<int32_t>(s.size()), &st);
  if (st == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<size_t>(len));
    // ICU functions return at once when handed a failed status, so it must be cleared before the
    // retry.
    st = U_ZERO_ERROR;
    len = ucasemap_utf8ToLower(case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                               static_cast<int32_t>(s.size()), &st);
  }
  if (U_FAILURE(st)) throw Error(std::string("lower-case text: ") + u_errorName(st));
  out.resize(static_cast<size_t>(len));
}

// UTF-8 length of the lower case of the one character s[0, len).
size_t lowered_char_len(std::string_view ch) {
  // A lone byte keeps its length. Other characters may not: U+0130 takes two bytes but lower-cases
  // to three. An overflow of the buffer is no obstacle, as the returned length is still the full
  // one.
  if (ch.size() == 1) return 1;
  char buf[64];
  UErrorCode st = U_ZERO_ERROR;
  int32_t len = ucasemap_utf8ToLower(case_map(), buf, sizeof buf, ch.data(), static_cast<int32_t>(ch.size()), &st);
  if (U_FAILURE(st) && st != U_BUFFER_OVERFLOW_ERROR) return ch.size();
  return static_cast<size_t>(len);
}

// Byte offset of every character, and the text's length as the last entry.
std::vector<size_t> char_offsets(std::string_view s) {
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    out.push_back(static_cast<size_t>(i));
    UChar32 c;
    U8_NEXT(p, i, n, c);
    (void)c;
  }
  // The extra entry lets chars() take an end equal to the character count. For "aé" the offsets
  // are 0, 1 and 3.
  out.push_back(s.size());
  return out;
}

// Steps through the text just as char_offsets does, so an index means the same character in both.
// An ill-formed sequence becomes one U+FFFD.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// The characters [from, to) of a text whose offsets are `offs`.
std::string_view chars(std::string_view s, const std::vector<size_t>& offs, size_t from, size_t to) {
  return s.substr(offs[from], offs[to] - offs[from]);
}

std::string valid(std::string_view s) { return unicode::to_valid_utf8(s); }

// NULL text is searched as empty text, so a missing project name gives 0 for a non-empty needle
// rather than NULL. Other non-text values and invalid UTF-8 end the statement with an error.
void contains_fn(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view text;
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      break;
    case SQLITE_TEXT:
      text = {reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
              static_cast<size_t>(sqlite3_value_bytes(argv[0]))};
      if (!unicode::is_valid_utf8(text)) {
        sqlite3_result_error(ctx, "kivo_search_contains: text is not valid UTF-8", -1);
        return;
      }
      break;
    default:
      sqlite3_result_error(ctx, "kivo_search_contains: text must be text or NULL", -1);
      return;
  }
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "kivo_search_contains: needle must be text", -1);
    return;
  }
  // No exception may pass through SQLite's C frames, so failures are turned into SQL errors here.
  try {
    // The needle is the same for every row of a statement: lower-case it once.
    const std::string* needle = static_cast<const std::string*>(sqlite3_get_auxdata(ctx, 1));
    std::string local;
    if (!needle) {
      local = to_lower({reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                        static_cast<size_t>(sqlite3_value_bytes(argv[1]))});
      // SQLite may free the auxiliary data at once, even before this call returns. It therefore
      // gets its own copy, and this row goes on with the local string.
      sqlite3_set_auxdata(ctx, 1, new std::string(local), [](void* p) { delete static_cast<std::string*>(p); });
      needle = &local;
    }
    if (needle->empty()) {
      sqlite3_result_int(ctx, 1);
      return;
    }
    // The buffer keeps its capacity between rows, which saves an allocation for each message
    // scanned.
    thread_local std::string lowered;
    lower_into(text, lowered);
    const bool found = memmem(lowered.data(), lowered.size(), needle->data(), needle->size()) != nullptr;
    sqlite3_result_int(ctx, found ? 1 : 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(ctx, e.what(), -1);
  }
}

}  // namespace

std::string to_lower(std::string_view text) {
  std::string out;
  if (unicode::is_valid_utf8(text)) {
    lower_into(text, out);
  } else {
    // lower_into needs valid UTF-8, so broken input is repaired first.
    lower_into(valid(text), out);
  }
  return out;
}

// An empty needle matches, as in the SQL function, but invalid text is repaired here instead of
// being refused.
bool contains(std::string_view text, std::string_view needle) {
  const std::string n = to_lower(needle);
  if (n.empty()) return true;
  const std::string t = to_lower(text);
  return t.find(n) != std::string::npos;
}

void register_contains(db::Connection& conn) {
  const int rc = sqlite3_create_function_v2(conn.raw(), "kivo_search_contains", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            contains_fn, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw conn.last_error("register kivo_search_contains");
}

std::optional<MatchRange> match_range(std::string_view text_in, std::string_view query) {
  const std::string q = to_lower(unicode::trim_whitespace(query));
  if (q.empty()) return std::nullopt;
  // A copy is made only for invalid text. The returned positions then count the characters of the
  // repaired text.
  const std::string owned = unicode::is_valid_utf8(text_in) ? std::string() : valid(text_in);
  const std::string_view text = owned.empty() ? text_in : std::string_view(owned);
  const std::string lowered = to_lower(text);
  const size_t at = lowered.find(q);
  if (at == std::string::npos) return std::nullopt;
  const size_t stop = at + q.size();

  // Walk the text's own characters, summing the byte lengths of their lower cases, until the
  // running total passes the start and then reaches the end of the occurrence.
  const bool ascii = is_ascii(text);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  int32_t i = 0;
  size_t index = 0, total = 0;
  std::optional<size_t> start;
  while (i < n) {
    const int32_t begin = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    (void)c;
    total += ascii ? 1 : lowered_char_len(text.substr(static_cast<size_t>(begin), static_cast<size_t>(i - begin)));
    // For U+0130 followed by "stanbul" and the query "stan", the match lies at lowered bytes 3 to
    // 7. The first character brings the total to 3, "s" to 4, which sets the start to 1, and "n"
    // to 7, which returns 1 to 5. A match that begins or ends inside one character's lower case
    // takes in that whole character.
    if (!start && total > at) start = index;
    if (start && total >= stop) return MatchRange{*start, index + 1};
    ++index;
  }
  return std::nullopt;
}

std::string excerpt(std::string_view text_in, std::string_view query, size_t max) {
  const std::string text = valid(text_in);
  const auto range = match_range(text, query);
  const size_t start = range ? range->first : 0;
  const auto offs = char_offsets(text);
  const size_t total = offs.size() - 1;
  const size_t lead = max / 3;
  const size_t from = start < lead ? 0 : start - lead;
  // A third of the room goes before the match. With max 180 and a match at 100 to 105, the cut
  // runs from 40 to 220. A match longer than the room extends the end, so the result can exceed
  // max, and the ellipses come on top of it.
  const size_t to = range ? std::max(from + max, range->second) : max;
  const size_t last = std::min(to, total);
  std::string out;
  if (from > 0) out += kEllipsis;
  if (from < last) out += chars(text, offs, from, last);
  if (to < total) out += kEllipsis;
  return out;
}

namespace {

bool is_line_break(char32_t c) { return c == 0x0A || c == 0x0D || c == 0x2028 || c == 0x2029; }
// These end a sentence whatever follows them, unlike the ASCII full stop.
bool is_strong_terminator(char32_t c) {
  return c == 0x21 || c == 0x3F || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}
// Further terminators, closing quotes and brackets stay with the sentence they follow, so ?!" is
// not split.
bool is_closing(char32_t c) {
  switch (c) {
    case 0x21: case 0x22: case 0x27: case 0x29: case 0x2E: case 0x3F: case 0x2019: case 0x201D:
    case 0x3002: case 0x300D: case 0x300F: case 0xFF01: case 0xFF09: case 0xFF1F:
      return true;
    default:
      return false;
  }
}
// What may follow a full stop that ends a sentence, besides white space.
bool ends_full_stop(char32_t c) {
  // A digit or letter after the stop does not count, so "3.14" stays whole. Nor does another stop,
  // so a run of dots can break only at its last one.
  switch (c) {
    case 0x22: case 0x27: case 0x29: case 0x2019: case 0x201D: case 0x300D: case 0x300F: case 0xFF09:
      return true;
    default:
      return unicode::is_whitespace(c);
  }
}

}  // namespace

std::string sentence_excerpt(std::string_view text_in, std::string_view query, size_t max) {
  const std::string text = valid(text_in);
  const auto range = match_range(text, query);
  if (!range) return excerpt(text, query, max);
  const auto [start, end] = *range;
  const auto cps = code_points(text);
  const size_t n = cps.size();

  // s is the last boundary at or before the match, sentence_end the first at or after its end.
  // Without such boundaries they remain the start and end of the text.
  size_t s = 0, sentence_end = n;
  size_t i = 0;
  while (i < n) {
    const char32_t c = cps[i];
    std::optional<size_t> boundary;
    auto after_closing = [&](size_t j) {
      while (j < n && is_closing(cps[j])) ++j;
      return j;
    };
    if (is_line_break(c)) {
      boundary = i + 1;
    } else if (is_strong_terminator(c)) {
      boundary = after_closing(i + 1);
    } else if (c == U'.' && (i + 1 == n || ends_full_stop(cps[i + 1]))) {
      boundary = after_closing(i + 1);
    }
    if (!boundary) {
      ++i;
      continue;
    }
    const size_t b = *boundary;
    // In "One. Two cats! Three." the match "cats" is 9 to 13. Boundary 4 moves s, boundary 14 ends
    // the search, and trimming leaves "Two cats!". A boundary inside the match changes neither, so
    // a match across sentences stays whole.
    if (b <= start) {
      s = b;
    } else if (b >= end) {
      sentence_end = b;
      break;
    }
    i = b;
  }
  const auto offs = char_offsets(text);
  const std::string_view sentence = unicode::trim_whitespace(chars(text, offs, s, sentence_end));
  // The length is taken after trimming. A sentence that is too long is searched again and cut
  // around the match within it.
  if (unicode::char_count(sentence) > max) return excerpt(sentence, query, max);
  return std::string(sentence);
}

}  // namespace kivo::session_search
