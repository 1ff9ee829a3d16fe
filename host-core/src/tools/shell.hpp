#pragma once
// The command shells the host knows and which of them it can offer here.
//
// Five ids are known; on this platform only "bash" is offered. The catalogue is computed
// afresh on every call, so a shell installed or removed while the host runs is seen at once.
#include <array>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"

namespace kivo::tools::shell {

inline constexpr std::array<std::string_view, 5> kKnownShellIds{
    "bash", "git-bash", "cmd", "windows-pwsh", "windows-powershell"};

inline constexpr std::string_view kNoUsableShell =
    "No usable command shell was found. Install or enable a supported shell and try again.";

// Exactly the five known ids, compared byte for byte.
bool is_known_shell_id(std::string_view id);

struct ShellOption {
  std::string id;
  std::string label;
  std::string dialect;
  bool available = false;
  bool is_default = false;

  Json to_json() const;
};

struct ShellCatalog {
  // The configured id when it is a known one, else "bash".
  std::string configured_id;
  // The shell Bash calls run in; none when no usable shell exists.
  std::optional<ShellOption> effective;
  // An effective shell exists and it is not the configured one.
  bool fallback = false;
  // The shells this platform offers, in order.
  std::vector<ShellOption> choices;

  // Every key present; "effective" is null when there is none.
  Json to_json() const;
  // Whether the platform offers this id at all (usable right now or not).
  bool offers(std::string_view id) const;
};

ShellCatalog catalog(std::optional<std::string_view> configured_id);

// The id of the shell in effect for a configured id (none configured: the platform default);
// none when no usable shell exists.
std::optional<std::string> effective_command_shell_id(std::optional<std::string_view> configured_id);

// The program of a shell id on this platform, or the reason it has none.
std::expected<std::filesystem::path, std::string> resolve_shell_for_platform(std::string_view id);

// A usable bash: KIVO_DESKTOP_BASH when set (and nothing else), else the usual places, else
// the PATH.
std::expected<std::filesystem::path, std::string> find_bash();

}  // namespace kivo::tools::shell
