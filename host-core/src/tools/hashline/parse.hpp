#pragma once
// The Edit tool's operations language: PUT (replace or insert lines, or paste a register), CUT
// (delete lines, optionally into a register), REM (delete the file) and MV (rename it after
// the other operations). New content comes as "+" body rows under a "PUT <locator>:" header;
// there are no context rows. This reader checks form only: it knows nothing of the file.
//
//   [src/a.txt#4F1C]        optional header naming the snapshot
//   PUT 3.=4:               replace lines 3 to 4 with the rows below
//   +first new line
//   +second
//   PUT >$:                 insert after the last line
//   +tail
//   CUT 7.=9 @moved         delete lines 7 to 9, keeping them in register "moved"
//   PUT <1 @moved           paste the register before line 1
//   MV docs/b.txt
//
// Locators: N.=M (lines N to M), N* (block at N), <N (gap before N), >N (gap after N),
// >$ (the end), >N* (after the block at N). Line numbers are 1 to 4294967295.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kivo::tools::hashline {

inline constexpr size_t kMaxOpsBytes = 262144;
inline constexpr size_t kMaxOps = 200;

struct Locator {
  enum class Kind { Range, Block, Before, After, End, AfterBlock };
  Kind kind = Kind::Range;
  uint32_t a = 0;  // first line (unused by End)
  uint32_t b = 0;  // last line (Range only)
  bool operator==(const Locator&) const = default;
};

struct PutOp {
  std::vector<std::string> rows;  // empty for a register paste
  std::optional<std::string> register_name;
  Locator locator;
};
struct CutOp {
  std::optional<std::string> register_name;
  Locator locator;
};
struct RemOp {};
struct MvOp {
  std::string dest;  // as written, quotes removed
};
using ParsedOp = std::variant<PutOp, CutOp, RemOp, MvOp>;

struct ParsedOps {
  std::vector<ParsedOp> ops;  // 1 to 200, in script order
  std::optional<std::string> header_path;
  std::optional<std::string> header_tag;  // upper case
};

// The first fault of a script: EDIT_PARSE_FAILED, EDIT_RANGE_INVALID or INVALID_ARGUMENT.
struct ParseError {
  std::string code;
  std::string message;
};

std::expected<ParsedOps, ParseError> parse_ops(std::string_view text);
std::expected<Locator, ParseError> parse_locator(std::string_view token);
// The name without its "@".
std::expected<std::string, ParseError> parse_register(std::string_view token);
std::expected<uint32_t, ParseError> parse_line(std::string_view text);

// The MV destination of a script that parses, else nothing. The tool-call pipeline asks this
// to treat the destination as a second path of the call.
std::optional<std::string> move_destination(std::string_view ops_text);

}  // namespace kivo::tools::hashline
