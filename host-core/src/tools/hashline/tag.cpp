/*
 * Converts file bytes to LF text and back, and derives the short tag that identifies a version of
 * that text. On the way in, the normalizers strip the byte-order mark and carriage returns and
 * record both as flags; passing those flags to encode_bytes restores the file's style. The tag is
 * computed from the normalized text and travels in a bracketed header, which the parser reads back
 * and which also tells strip_write_markup that content carries row numbers. No state is kept
 * between calls.
 */
#include "tools/hashline/tag.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "support/hash.hpp"
#include "support/unicode.hpp"

namespace kivo::tools::hashline {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view trim_trailing_blanks(std::string_view piece) {
  while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t' || piece.back() == '\r')) piece.remove_suffix(1);
  return piece;
}

}  // namespace

NormalizedFile normalize_file(std::string_view bytes) {
  NormalizedFile out;
  if (bytes.starts_with(kBom)) {
    bytes.remove_prefix(kBom.size());
    out.bom = true;
  }
  // Declared outside the branch because bytes is pointed at it and read until the function
  // returns.
  std::string decoded;
  if (!unicode::is_valid_utf8(bytes)) {
    decoded = unicode::to_valid_utf8(bytes);
    bytes = decoded;
  }
  size_t crlf = 0;
  size_t lf = 0;
  out.text.reserve(bytes.size());
  // Copied a run at a time between carriage returns: most files have none, or one a line.
  size_t i = 0;
  while (i < bytes.size()) {
    // With no carriage return left, find gives npos and min turns it into the size, so the last
    // run reaches the end.
    const size_t cr = std::min(bytes.find('\r', i), bytes.size());
    const std::string_view run = bytes.substr(i, cr - i);
    lf += static_cast<size_t>(std::count(run.begin(), run.end(), '\n'));
    out.text.append(run);
    if (cr == bytes.size()) break;
    if (cr + 1 < bytes.size() && bytes[cr + 1] == '\n') {
      ++crlf;
      ++lf;
      i = cr + 2;
    } else {
      i = cr + 1;
    }
    out.text.push_back('\n');
  }
  // lf also counts the breaks of CR LF pairs, so they are taken out first. "a\r\nb\rc\n" gives
  // crlf 1 and lf 2, so bare is 1 and the tie leaves LF style; the lone CR counts for neither.
  const size_t bare = lf > crlf ? lf - crlf : 0;
  out.crlf = crlf > bare;
  return out;
}

NormalizedFile normalize_owned_file(std::string bytes) {
  std::string_view body = bytes;
  const bool bom = body.starts_with(kBom);
  if (bom) body.remove_prefix(kBom.size());
  // The slow path gets bytes with the mark still on, because normalize_file strips and records it
  // itself. Past this line there is no carriage return, so crlf rightly stays false.
  if (body.find('\r') != std::string_view::npos || !unicode::is_valid_utf8(body)) return normalize_file(bytes);
  NormalizedFile out;
  out.bom = bom;
  if (bom) bytes.erase(0, kBom.size());
  out.text = std::move(bytes);
  return out;
}

// Expects text with bare "\n" breaks: with crlf set, a "\r\n" already in the text would come out
// as "\r\r\n".
std::string encode_bytes(std::string_view text, bool crlf, bool bom) {
  std::string out;
  out.reserve(text.size() + (bom ? 3 : 0) + (crlf ? count_lines(text) : 0));
  if (bom) out.append(kBom);
  if (!crlf) {
    out.append(text);
    return out;
  }
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, nl - start));
    out.append("\r\n");
    start = nl + 1;
  }
}

std::string tag_of_lf_text(std::string_view text) {
  // Trimmed into a buffer that is hashed whenever it fills: a few large updates, not two a
  // line, and never the whole trimmed text at once.
  constexpr size_t kChunk = 65536;
  hash::Sha256 sha;
  std::string buf;
  buf.reserve(std::min(text.size() + 1, kChunk + 1));
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    // Only line ends are trimmed, so "a \nb" and "a\nb" share a tag. An unterminated last line
    // gets no "\n" added, so "a" and "a\n" are hashed as different texts.
    buf.append(trim_trailing_blanks(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    if (nl == std::string_view::npos) break;
    buf.push_back('\n');
    if (buf.size() >= kChunk) {
      sha.update(buf);
      buf.clear();
    }
    start = nl + 1;
  }
  sha.update(buf);
  const std::string hex = sha.finish_hex();  // 64 lower-case digits; the last four are bytes 30 and 31
  std::string tag = hex.substr(60);
  for (char& c : tag) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return tag;
}

bool is_tag_form(std::string_view tag) {
  if (tag.size() != 4) return false;
  for (char c : tag) {
    if (!is_hex(c)) return false;
  }
  return true;
}

bool looks_binary_bytes(std::string_view bytes) {
  const size_t n = std::min<size_t>(bytes.size(), 4096);
  if (std::memchr(bytes.data(), 0, n)) return true;
  // Sixteen bytes at a time: it is asked of every file a search shows. A lane of a
  // comparison is all ones (minus one) where it holds.
  typedef unsigned char Bytes __attribute__((vector_size(16)));
  typedef signed char Lanes __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t control = 0;
  size_t i = 0;
  while (i + 16 <= n) {
    // At most 255 blocks between sums, so that no lane overflows.
    Lanes sum{};
    for (size_t blocks = 0; blocks < 255 && i + 16 <= n; ++blocks, i += 16) {
      Bytes b;
      std::memcpy(&b, p + i, sizeof b);
      // The subtraction wraps, so one unsigned comparison tests the whole range: 0x0E becomes 0
      // and 0x1F becomes 0x11, while 0x0D wraps to 0xFF and fails.
      const Bytes shifted = b - static_cast<unsigned char>(0x0E);
      // A matching lane is minus one, so subtracting it adds one to that lane's count.
      sum -= reinterpret_cast<Lanes>((b < static_cast<unsigned char>(0x09)) |
                                     (shifted <= static_cast<unsigned char>(0x11)));
    }
    // Lanes are signed but hold counts up to 255, so each is read back as unsigned. A full 4096
    // bytes is 256 blocks, which takes two rounds of the outer loop.
    for (int lane = 0; lane < 16; ++lane) control += static_cast<unsigned char>(sum[lane]);
  }
  for (; i < n; ++i) {
    const unsigned char b = p[i];
    control += static_cast<size_t>(b < 0x09 || (b >= 0x0E && b <= 0x1F));
  }
  // Integer form of the 30 % test: of 10 bytes, 3 control bytes give 30 > 30 and pass as text, 4
  // give 40 > 30. Empty input is not binary.
  return 10 * control > 3 * n;
}

std::string section_header(std::string_view display_path, std::string_view tag) {
  return fmt::format("[{}#{}]", display_path, tag);
}

std::optional<SectionHeader> parse_section_header(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  // Searching from the right lets the path itself hold "#": "[a#b#1A2B]" splits into "a#b" and
  // "1A2B".
  const size_t hash = inner.rfind('#');
  if (hash == std::string_view::npos) return std::nullopt;
  const std::string_view tag = inner.substr(hash + 1);
  if (!is_tag_form(tag)) return std::nullopt;
  return SectionHeader{std::string(inner.substr(0, hash)), std::string(tag)};
}

std::string strip_write_markup(std::string_view content) {
  const bool final_newline = content.ends_with('\n');
  const auto lines = split_lines(content);
  if (lines.empty() || !parse_section_header(lines.front())) return std::string(content);
  std::string out;
  out.reserve(content.size());
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const size_t colon = line.find(':');
    // Only the first colon counts, and all before it must be digits: "12:foo" becomes "foo" and
    // "3:4:x" becomes "4:x", while ":x" and "a:1" stay whole.
    if (colon != std::string_view::npos && colon >= 1) {
      bool digits = true;
      for (size_t k = 0; k < colon && digits; ++k) digits = line[k] >= '0' && line[k] <= '9';
      if (digits) line.remove_prefix(colon + 1);
    }
    if (i > 1) out.push_back('\n');
    out.append(line);
  }
  // The loop writes breaks only between rows, so the closing one is restored from what the
  // original content had.
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace kivo::tools::hashline
