#pragma once
// The descriptors of the six built-in tools, as the interface hands them to the model: name,
// usage text, risk and a JSON Schema of the arguments. The numbers in the texts are the
// limits the tools enforce.
#include "support/json.hpp"

namespace kivo::tools {

inline constexpr int kReadDefaultLimit = 2000;
inline constexpr int kReadMaxLimit = 4000;
inline constexpr int kReadBudgetBytes = 131072;
inline constexpr int kRowCutChars = 16384;
inline constexpr int kGlobDefaultLimit = 100;
inline constexpr int kGlobMaxLimit = 1000;
inline constexpr int kGrepDefaultHeadLimit = 200;
inline constexpr int kGrepBudgetBytes = 131072;
inline constexpr int kBashOutputBytes = 98304;
inline constexpr int kBashOutputLines = 4000;

// Read, Glob, Grep, Write, Edit, Bash, in that order; built afresh on every call.
Json builtin_tool_defs();

}  // namespace kivo::tools
