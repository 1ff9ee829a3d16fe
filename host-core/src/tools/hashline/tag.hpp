#pragma once
// The text layer of line-tagged edits: file bytes become LF text (and back in the file's own
// style), every text gets a four-character tag, binary content is recognised, and the
// "[path#TAG]" section header that names a snapshot is formatted and parsed. Pure functions.
//
// A file's tag is tag_of_lf_text(normalize_file(bytes).text): it does not depend on the line
// endings, a byte-order mark or blanks at line ends.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/lines.hpp"

namespace kivo::tools::hashline {

// File bytes as the tools work on them.
struct NormalizedFile {
  std::string text;   // UTF-8, every line break a single "\n"
  bool crlf = false;  // written back with "\r\n" line ends
  bool bom = false;   // written back with the UTF-8 byte-order mark in front
};

// Drops a leading byte-order mark, decodes UTF-8 lossily (U+FFFD), turns CR LF and then every
// lone CR into LF. CRLF style when CR LF ends outnumber bare LF ends (a tie is LF style).
NormalizedFile normalize_file(std::string_view bytes);
// The same, taking the bytes over: valid UTF-8 without a carriage return is moved, not copied.
NormalizedFile normalize_owned_file(std::string bytes);
// The bytes of an LF text in the given style.
std::string encode_bytes(std::string_view text, bool crlf, bool bom);

// The line helpers of support/lines.hpp, which the tags and edits are built on.
using lines::count_lines;
using lines::join_lines;
using lines::split_lines;

// Four upper-case hex digits: the last 16 bits of SHA-256 of the text with spaces, tabs and
// carriage returns removed from the end of every line.
std::string tag_of_lf_text(std::string_view text);
// True for four ASCII hex digits of either case.
bool is_tag_form(std::string_view tag);

// A NUL byte, or more than 30 % control bytes (below 0x09, or 0x0E to 0x1F), among the first
// 4096 bytes.
bool looks_binary_bytes(std::string_view bytes);

// "[path#TAG]".
std::string section_header(std::string_view display_path, std::string_view tag);

struct SectionHeader {
  std::string path;  // everything before the last "#", possibly empty
  std::string tag;   // the four hex digits as written
};
// The header of one line (trailing CR and LF ignored), or nothing.
std::optional<SectionHeader> parse_section_header(std::string_view line);

// Content pasted from a Read result, cleaned: when its first line is a section header, that
// line goes and "N:" row prefixes are removed. Other content comes back unchanged.
std::string strip_write_markup(std::string_view content);

}  // namespace kivo::tools::hashline
