#pragma once
// The built-in file tools, Read, Write and Edit, as the tool-call pipeline calls them
// (tools/tool.hpp). Each resolves its "path" inside the workspace, the session's scratch folder
// or, when the permission stage allowed it, outside both; refuses the security denylist
// (tools/sensitive_paths.hpp); and keeps the session's line-tag store in step
// (tools/hashline/recording.hpp).
//
// Read shows a numbered window "[path#TAG]\n1:..." and records which lines were shown whole.
// Write replaces a file whole (pasted Read markup is stripped) and returns the new tag. Edit
// applies a line-tagged script (tools/hashline/apply.hpp) and writes the file back in its own
// line-ending style and byte-order mark, deletes it (REM) or moves it (MV). Neither writes a
// file in place (file_access.hpp).
#include "tools/tool.hpp"

namespace kivo::tools {

ToolOutcome tool_read(const ToolContext& ctx);
ToolOutcome tool_write(const ToolContext& ctx);
ToolOutcome tool_edit(const ToolContext& ctx);

}  // namespace kivo::tools
