#pragma once
// Text rules shared by the connector: UTF-8 decoding where every byte that is not part of a
// valid sequence stands for one U+FFFD, white-space trimming, quoting for error texts, byte
// cuts, query escaping and duration texts.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kivo::phone::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;
  size_t len;  // bytes consumed; 1 for an invalid byte (then cp is U+FFFD)
};

// Decodes the character at s[i] (i < s.size()).
Rune decode_rune(std::string_view s, size_t i);
void append_utf8(std::string& out, char32_t cp);

// Number of characters, an invalid byte counting as one.
size_t rune_count(std::string_view s);

// Trims Unicode white space at both ends (an invalid byte is never white space).
std::string_view trim_space(std::string_view s);
bool is_blank(std::string_view s);

// ASCII lower case.
std::string ascii_lower(std::string_view s);

// The small letter a character folds to under simple case folding, for the Latin, Greek,
// Cyrillic and Armenian letters and the full-width Latin ones; others fold to themselves.
char32_t simple_fold(char32_t c);
// Equal under simple case folding; invalid bytes compare as themselves.
bool equal_fold(std::string_view a, std::string_view b);

// A double-quoted text with escapes, for error messages.
std::string quote(std::string_view s);

// The first `max` bytes followed by `ellipsis` when longer, else the whole text. Cuts by bytes.
std::string cut(std::string_view s, size_t max, std::string_view ellipsis = "…");

// Query escaping: every byte other than ASCII letters, digits, "-", "_", "." and "~" becomes
// %XX with upper-case hex, and a space becomes "+".
std::string query_escape(std::string_view s);

// Lower-case hex and its strict decoding (either case).
std::string hex_encode(std::string_view bytes);
bool hex_decode(std::string_view hex, std::string& out);
bool is_hex_digit(char c);

// A duration as hours, minutes and seconds: "24h0m0s", "1m30s", "5s", "1.5s", "250ms".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace kivo::phone::text
