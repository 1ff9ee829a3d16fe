#pragma once
// The edit engine behind the Edit tool. Given a file's current bytes, the tag the model copied
// from its last view of the file and an operations script (tools/hashline/parse.hpp), it
// checks the tag and every operation, lowers them to a plan of deleted lines and inserted rows,
// checks that every line the plan leans on was shown to the model (tools/hashline/store.hpp),
// and returns the new text or a ToolError that tells the model what to do next.
//
// It touches no file. Its only effects are on the session's store: registers written by
// CUT (kept even when the edit is then refused) and, after an EDIT_LINES_UNSEEN refusal that
// showed the unseen lines in full, those lines counted as seen, so the same call retried
// unchanged passes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/records.hpp"
#include "tools/tool.hpp"

namespace kivo::tools::hashline {

inline constexpr size_t kCutCaptureLines = 4096;
inline constexpr size_t kCutCaptureBytes = 1048576;
inline constexpr uint64_t kLoweringLimit = 100000;
inline constexpr size_t kRevealLines = 40;
inline constexpr size_t kRevealChars = 512;

struct EditSuccess {
  std::string text;  // the new LF text; for REM the current one
  bool crlf = false;
  bool bom = false;
  std::string tag;  // of the new text; for REM the tag given
  std::vector<std::string> warnings;
  std::vector<std::string> ops;         // one echo per operation: "PUT 3.=4:", "CUT 7.=9:", "REM", "MV b.txt"
  std::optional<std::string> moved_to;  // the MV destination as written
  bool removed = false;                 // the script holds REM
};

// `display_path` is the path as shown to the model (messages, the script's header);
// `store_key` is canonical_key of the file's path; `tag` is as the model gave it. The file's
// bytes are taken over: a plain LF file becomes its own text without a copy.
std::expected<EditSuccess, ToolError> apply_edit(std::string_view display_path, std::string_view store_key,
                                                 std::string_view tag, std::string_view ops_text, std::string bytes,
                                                 const std::optional<HashlineContext>& context);

}  // namespace kivo::tools::hashline
