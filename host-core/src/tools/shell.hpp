#pragma once
// The command shells the host knows and which of them it can offer here.
//
// Five ids are known; on this platform only "bash" is offered. The catalogue is computed
// afresh on every call, so a shell installed or removed while the host runs is seen at once.
#include <array>
#include <chrono>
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
// the PATH (absolute entries only).
std::expected<std::filesystem::path, std::string> find_bash();

// What to start for one command.
struct ShellInvocation {
  std::string program;
  std::vector<std::string> args;
};

// For "bash": the resolved program with "-lc" and the command unchanged (a login shell runs
// it). A command holding a NUL is refused before the id is looked at.
std::expected<ShellInvocation, std::string> build_invocation_for_platform(std::string_view id,
                                                                          const std::filesystem::path& resolved,
                                                                          std::string_view command);

// A regular file (after links) with at least one execute bit; nothing else is tested.
bool is_executable_file(const std::filesystem::path& p);

// The file names to try for a program (here: the name itself).
std::vector<std::string> program_names(std::string_view name);

// The program in an absolute entry of the process's PATH, else of the login shell's PATH
// (probed then, once per process); none when neither has it. Relative and empty entries are
// skipped: a command must not be picked up from whatever folder the host runs in.
std::optional<std::filesystem::path> find_user_program(std::string_view name);

// The first executable `name` in the absolute entries of a PATH value.
std::optional<std::filesystem::path> find_in_path(std::string_view path_value, std::string_view name);

// The PATH of the user's login shell, probed once per process (at most 5 s, the shell in a
// process group of its own, killed when the time is up); none when the probe found nothing.
// Concurrent first callers wait for the one probe.
std::optional<std::string> user_login_path();
// The probe itself, uncached: $SHELL when it is an executable file, else the first of
// /bin/zsh, /bin/bash, /bin/sh, run as `-lic 'printf %s "$PATH"'`; the last line of what it
// printed, trimmed, when it exited 0 within `limit` with UTF-8 output.
std::optional<std::string> probe_user_login_path(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace kivo::tools::shell
