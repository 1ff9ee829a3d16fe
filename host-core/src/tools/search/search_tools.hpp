#pragma once
// The built-in search tools, as the tool-call pipeline calls them (tools/tool.hpp).
//
// Glob lists the files whose path (or name) matches a glob, newest first. Grep searches file
// contents with a regular expression through the system rg when there is one
// (tools/search/rg_runner.hpp), else in-process, and tags every file of its result in the
// session's line-tag store so that Edit can anchor on the lines it showed. Both honour the
// ignore files and never show a denylisted file (tools/search/ignore_rules.hpp), and both
// stop when the call is aborted or the host shuts down (TOOL_ABORTED).
#include "tools/tool.hpp"

namespace kivo::tools {

ToolOutcome tool_glob(const ToolContext& ctx);
ToolOutcome tool_grep(const ToolContext& ctx);

}  // namespace kivo::tools
