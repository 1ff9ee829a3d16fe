// The table of built-in tools. A tool joins the pipeline by adding its line here:
//   {"Read", read_tool},                      runs with the state lock released
//   {"ScheduledTaskList", nullptr, list_run}, runs under the state lock
#include <algorithm>
#include <vector>

#include "scheduled/tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/search/search_tools.hpp"
#include "tools/shell/bash_tool.hpp"
#include "tools/tool.hpp"

namespace kivo::tools {
namespace {

ToolsExecuteResult scheduled_task(AppState& state, const ToolsExecuteParams& p) {
  auto out = scheduled::tools::execute(state, {p.session_id, p.tool_call_id, p.tool_name, p.args});
  ToolsExecuteResult r;
  r.tool_call_id = p.tool_call_id;
  r.ok = out.ok;
  if (!out.ok) r.is_error = true;
  r.content = std::move(out.content);
  r.duration_ms = out.duration_ms;
  r.error_code = std::move(out.error_code);
  return r;
}

const std::vector<BuiltinTool>& table() {
  static const std::vector<BuiltinTool> tools{
      {"Read", tool_read},
      {"Write", tool_write},
      {"Edit", tool_edit},
      {"Glob", tool_glob},
      {"Grep", tool_grep},
      {"Bash", shell::bash_tool},
      {"ScheduledTaskList", nullptr, scheduled_task},
      {"ScheduledTaskCreate", nullptr, scheduled_task},
      {"ScheduledTaskUpdate", nullptr, scheduled_task},
      {"ScheduledTaskDelete", nullptr, scheduled_task},
  };
  return tools;
}

}  // namespace

std::span<const BuiltinTool> builtin_tools() { return table(); }

const BuiltinTool* find_builtin_tool(std::string_view name) {
  const auto& t = table();
  auto it = std::find_if(t.begin(), t.end(), [&](const BuiltinTool& b) { return b.name == name; });
  return it == t.end() ? nullptr : &*it;
}

}  // namespace kivo::tools
