/*
 * Turns an edit script into a list of typed operations, or reports the first fault met. parse_ops
 * splits the text into lines, takes an optional section header from the first, then reads one
 * operation header at a time; a PUT also moves the shared line index past its body rows. Locators,
 * registers and line numbers have their own readers, whose errors are handed up unchanged. While
 * parsing, lines and tokens are views into the caller's text, but the result holds its own
 * strings.
 */
#include "tools/hashline/parse.hpp"

#include <fmt/format.h>

#include "support/unicode.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

constexpr std::string_view kParseFailed = "EDIT_PARSE_FAILED";

std::unexpected<ParseError> fail(std::string message, std::string_view code = kParseFailed) {
  return std::unexpected(ParseError{std::string(code), std::move(message)});
}

bool register_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whitespace-separated tokens (Unicode white space).
std::vector<std::string_view> tokens_of(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    s = unicode::trim_start_whitespace(s);
    if (s.empty()) return out;
    // The remove_prefix below needs an end inside the view, so for a last token this has to be the
    // remaining length, not npos.
    const size_t end = unicode::find_whitespace(s);
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
}

// The lines of the text; a final "\n" ends the last line rather than starting an empty one.
std::vector<std::string_view> script_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // Empty text still gives one empty line, which lets parse_ops call front() on the result
      // without a check.
      if (start < text.size() || out.empty()) out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
    if (start == text.size()) return out;
  }
}

bool starts_body(std::string_view line) { return !line.empty() && line.front() == '+'; }

// A body row: the text after "+", less one carriage return a CRLF script leaves at its end
// (written back into a CRLF file it would become "\r\r\n").
std::string body_row(std::string_view line) {
  // Callers test starts_body first; remove_prefix on an empty view would be undefined. Only one
  // "+" goes, so "++x" becomes the row "+x".
  line.remove_prefix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::expected<uint32_t, ParseError> parse_line(std::string_view text) {
  // A leading zero is refused, which rules out both "0" and "007"; empty text fails here too.
  bool digits = !text.empty() && text.front() != '0';
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (!digits) return fail(fmt::format("line number must be a positive integer, got {}", text));
  uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing however long the text is:
    // 4294967295 passes, and 4294967296 fails on its last digit.
    if (value > UINT32_MAX) return fail(fmt::format("line number out of range: {}", text));
  }
  return static_cast<uint32_t>(value);
}

std::expected<Locator, ParseError> parse_locator(std::string_view token) {
  using K = Locator::Kind;
  auto single = [](K kind, std::string_view digits) -> std::expected<Locator, ParseError> {
    auto n = parse_line(digits);
    if (!n) return std::unexpected(n.error());
    return Locator{kind, *n, 0};
  };
  // Must come before the general ">" case, which would hand "$" to parse_line and fail.
  if (token == ">$") return Locator{K::End, 0, 0};
  if (token.starts_with('<')) return single(K::Before, token.substr(1));
  if (token.starts_with('>')) {
    // For ">12*" the size is 4, so substr(1, 2) leaves "12". This test must precede the plain ">"
    // case, where "12*" is no number.
    if (token.size() > 1 && token.ends_with('*')) return single(K::AfterBlock, token.substr(1, token.size() - 2));
    return single(K::After, token.substr(1));
  }
  if (token.ends_with('*')) return single(K::Block, token.substr(0, token.size() - 1));
  // A single line has to be written as a range: "5.=5" is accepted, while a bare "5" has no
  // separator and is refused.
  const size_t sep = token.find(".=");
  if (sep == std::string_view::npos) {
    return fail(fmt::format("invalid locator {}; expected N.=M, N*, <N, >N, >$, or >N*", token));
  }
  auto a = parse_line(token.substr(0, sep));
  if (!a) return std::unexpected(a.error());
  auto b = parse_line(token.substr(sep + 2));
  if (!b) return std::unexpected(b.error());
  if (*b < *a) return fail(fmt::format("reversed range {}.={}", *a, *b), "EDIT_RANGE_INVALID");
  return Locator{K::Range, *a, *b};
}

std::expected<std::string, ParseError> parse_register(std::string_view token) {
  if (!token.starts_with('@')) return fail(fmt::format("register must start with @, got {}", token));
  const std::string_view name = token.substr(1);
  // A name has 1 to 32 characters, without the "@", from ASCII letters, digits, "-" and "_".
  bool ok = !name.empty() && name.size() <= 32;
  for (char c : name) ok = ok && register_char(c);
  if (!ok) return fail(fmt::format("invalid register name {}", token));
  return std::string(name);
}

namespace {

// The "<locator> [@register]" that follows PUT and CUT.
struct OpHeader {
  Locator locator;
  std::optional<std::string> register_name;
};

std::expected<OpHeader, ParseError> op_header(const std::vector<std::string_view>& tokens, std::string_view op,
                                              std::string_view raw) {
  // tokens[0] is the operation itself, so the locator is tokens[1] and the register, if given,
  // tokens[2].
  if (tokens.size() < 2) return fail(fmt::format("{} requires a locator", op));
  auto locator = parse_locator(tokens[1]);
  if (!locator) return std::unexpected(locator.error());
  OpHeader out{*locator, std::nullopt};
  if (tokens.size() > 2) {
    auto r = parse_register(tokens[2]);
    if (!r) return std::unexpected(r.error());
    out.register_name = std::move(*r);
  }
  if (tokens.size() > 3) return fail(fmt::format("unexpected token in {} header: {}", op, raw));
  return out;
}

}  // namespace

std::expected<ParsedOps, ParseError> parse_ops(std::string_view text) {
  // Checked before any splitting, so an oversized script costs no further work.
  if (text.size() > kMaxOpsBytes) {
    return fail(fmt::format("ops payload exceeds {} bytes", kMaxOpsBytes), "INVALID_ARGUMENT");
  }
  const std::vector<std::string_view> lines = script_lines(text);
  ParsedOps out;
  size_t i = 0;
  // Only the first line can be a section header; a bracketed line further down is read as an
  // operation and refused as unknown.
  if (auto header = parse_section_header(lines.front())) {
    out.header_path = std::move(header->path);
    for (char& c : header->tag) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    out.header_tag = std::move(header->tag);
    i = 1;
  }

  while (i < lines.size()) {
    const std::string_view raw = lines[i];
    const size_t line_no = i + 1;
    ++i;
    if (unicode::is_blank(raw)) continue;
    // A PUT consumes its own rows below, so a "+" row that arrives here has no header. A blank
    // line ends a body: in "+a", blank, "+b" the last row fails here. An empty content line must
    // be written as a lone "+".
    if (raw.front() == '-' || raw.front() == '+') {
      return fail(fmt::format("body or context row without a header at op line {}: {}", line_no, raw));
    }

    std::string_view header = raw;
    while (header.ends_with('\r')) header.remove_suffix(1);
    bool colon = false;
    // The colon must be the last character once carriage returns are gone. In "PUT 3.=4: " the
    // trailing space leaves it in the token, and parse_line then refuses "4:".
    if (header.ends_with(':')) {
      header.remove_suffix(1);
      colon = true;
    }
    header = unicode::trim_end_whitespace(header);
    const auto tokens = tokens_of(header);
    // A line holding only ":" ends up here.
    if (tokens.empty()) return fail("empty operation header");
    const std::string_view op = tokens[0];

    if (op == "MV") {
      // This also refuses an unquoted path that ends in a colon; in quotes such a path passes,
      // since the line then ends with the quote.
      if (colon) return fail("MV takes no body; drop the colon");
      // Cut from the header instead of taken from the tokens, so that spaces inside the path
      // survive, as in "MV my file.txt".
      std::string_view dest = header.starts_with("MV") ? unicode::trim_whitespace(header.substr(2)) : std::string_view{};
      if (dest.empty()) return fail("MV requires a dest path");
      // Quotes are removed only as a matching pair; a quote at one end alone stays part of the
      // path.
      if ((dest.front() == '\'' || dest.front() == '"') && dest.back() == dest.front()) {
        // A lone quote is no path either.
        dest = dest.size() >= 2 ? dest.substr(1, dest.size() - 2) : std::string_view{};
        if (dest.empty()) return fail("MV dest is empty");
      }
      out.ops.emplace_back(MvOp{std::string(dest)});
    } else if (op == "PUT") {
      auto head = op_header(tokens, "PUT", raw);
      if (!head) return std::unexpected(std::move(head.error()));
      PutOp put{{}, std::move(head->register_name), head->locator};
      if (colon) {
        if (put.register_name) return fail("a register paste takes no body rows; drop the trailing colon");
        while (i < lines.size() && starts_body(lines[i])) put.rows.push_back(body_row(lines[i++]));
        if (put.rows.empty()) return fail("PUT with a colon requires at least one + body row; use CUT to delete");
      } else if (!put.register_name) {
        // This look-ahead only picks the more helpful of two errors, so it uses its own index and
        // leaves i alone.
        size_t next = i;
        while (next < lines.size() && unicode::is_blank(lines[next])) ++next;
        if (next < lines.size() && starts_body(lines[next])) {
          return fail(fmt::format("PUT header `{0}` is missing a trailing `:` before + body rows; use `{0}:`", raw));
        }
        return fail("PUT without a body must paste a register (`PUT <1 @name`)");
      }
      out.ops.emplace_back(std::move(put));
    } else if (op == "CUT") {
      if (colon) return fail("CUT takes no body; drop the colon");
      auto head = op_header(tokens, "CUT", raw);
      if (!head) return std::unexpected(std::move(head.error()));
      out.ops.emplace_back(CutOp{std::move(head->register_name), head->locator});
    } else if (op == "REM") {
      if (colon) return fail("REM takes no body; drop the colon");
      if (tokens.size() > 1) return fail("REM takes no arguments");
      out.ops.emplace_back(RemOp{});
    } else {
      return fail(fmt::format("unknown operation {}; expected PUT, CUT, REM, or MV", op));
    }
  }

  // Reached by a script that is blank or holds nothing but a section header.
  if (out.ops.empty()) return fail("ops is empty; supply at least one PUT, CUT, REM, or MV");
  if (out.ops.size() > kMaxOps) return fail(fmt::format("ops exceeds {} operations", kMaxOps), "INVALID_ARGUMENT");
  return out;
}

// One fault anywhere in the script gives nothing, even if a valid MV came before it. parse_ops
// accepts several MV operations; the first one's destination is returned.
std::optional<std::string> move_destination(std::string_view ops_text) {
  auto parsed = parse_ops(ops_text);
  if (!parsed) return std::nullopt;
  for (auto& op : parsed->ops) {
    if (auto* mv = std::get_if<MvOp>(&op)) return std::move(mv->dest);
  }
  return std::nullopt;
}

}  // namespace kivo::tools::hashline
