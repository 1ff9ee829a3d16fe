#pragma once
// The workspace security denylist: private keys, ".env" files, credential bundles and git's
// object store are never exposed to a tool. Read, Write and Edit refuse such a path with
// WORKSPACE_PATH_DENIED (denied_error); Glob and Grep leave such files out of their results.
// Nothing lifts it. Pure functions.
#include <array>
#include <filesystem>
#include <string_view>

#include "tools/records.hpp"

namespace kivo::tools {

// The exact names, and the extensions of key and certificate bundles (in the order of the
// search tools' rg globs). The key names are ssh-keygen's defaults for its usual key types.
inline constexpr std::array<std::string_view, 8> SENSITIVE_FILE_NAMES{
    "id_rsa", "id_ed25519", "credentials.json", ".env", "id_dsa", "id_ecdsa", "id_ecdsa_sk", "id_ed25519_sk"};
inline constexpr std::array<std::string_view, 4> SENSITIVE_EXTENSIONS{".pem", ".key", ".p12", ".pfx"};

// After ASCII lower-casing: the exact names above; ".env.*" except *.example, *.sample and
// *.template; and names of 5 or more characters ending in ".pem", ".key", ".p12" or ".pfx".
bool is_sensitive_file_name(std::string_view name);

// The last component is a sensitive name (when it is valid UTF-8), or a ".git" component is
// directly followed by "objects".
bool is_sensitive_path(const std::filesystem::path& path);
// The same on a path's native text.
bool is_sensitive_path_text(std::string_view path);

// WORKSPACE_PATH_DENIED "<path> is blocked by the workspace security denylist (...)".
ToolError denied_error(std::string_view display_path);

}  // namespace kivo::tools
