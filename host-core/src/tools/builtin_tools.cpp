// The table of built-in tools. A tool joins the pipeline by adding its line here:
//   {"Read", read_tool},                      runs with the state lock released
//   {"ScheduledTaskList", nullptr, list_run}, runs under the state lock
#include <algorithm>
#include <vector>

#include "tools/file_tools.hpp"
#include "tools/tool.hpp"

namespace kivo::tools {
namespace {

const std::vector<BuiltinTool>& table() {
  static const std::vector<BuiltinTool> tools{
      {"Read", tool_read},
      {"Write", tool_write},
      {"Edit", tool_edit},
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
