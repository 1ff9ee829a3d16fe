/*
 * Finds the shell that runs commands and turns a command into a program with arguments. The
 * searches rest on one test for an executable file: the PATH search applies it to absolute
 * entries, and find_bash applies it to an override, or else to fixed locations and then PATH. The
 * catalogue asks the same resolver whether bash is available and keeps no state between calls. A
 * caller first resolves the shell id to a path and then passes both to
 * build_invocation_for_platform.
 */
#include "tools/shell.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/platform.hpp"

namespace kivo::tools::shell {
namespace {

ShellOption posix_bash_option() {
  ShellOption o;
  o.id = "bash";
  o.label = "Bash";
  o.dialect = "posix";
  o.is_default = true;
  o.available = resolve_shell_for_platform("bash").has_value();
  return o;
}

}  // namespace

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<std::filesystem::path> find_in_path(std::string_view path_value, std::string_view name) {
  std::string_view rest = path_value;
  while (true) {
    const size_t colon = rest.find(':');
    // Without a colon this takes the whole rest, so the last entry is tested before the loop ends.
    // For "bin::/usr/bin" and "ls", "bin" and the empty entry are passed over and /usr/bin/ls is
    // tried.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      auto p = std::filesystem::path(dir) / name;
      if (is_executable_file(p)) return p;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<std::string> program_names(std::string_view name) { return {std::string(name)}; }

std::optional<std::filesystem::path> find_user_program(std::string_view name) {
  const auto names = program_names(name);
  if (auto path = platform::env("PATH")) {
    for (const auto& n : names) {
      if (auto found = find_in_path(*path, n)) return found;
    }
  }
  // Reached only when the process's PATH has no match, so the login shell is not probed for
  // programs found there.
  if (auto login = user_login_path()) {
    for (const auto& n : names) {
      if (auto found = find_in_path(*login, n)) return found;
    }
  }
  return std::nullopt;
}

std::expected<ShellInvocation, std::string> build_invocation_for_platform(std::string_view id,
                                                                          const std::filesystem::path& resolved,
                                                                          std::string_view command) {
  // Program arguments end at their first NUL, so the shell would get a cut command. tool_bash
  // looks for "NUL" in this text to answer INVALID_ARGUMENT instead of SHELL_NOT_FOUND, so the
  // word must stay.
  if (command.find('\0') != std::string_view::npos) return std::unexpected("command contains an embedded NUL");
  if (id != "bash") return std::unexpected("command shell '" + std::string(id) + "' is not available on this platform");
  return ShellInvocation{resolved.string(), {"-lc", std::string(command)}};
}

bool is_known_shell_id(std::string_view id) {
  return std::find(kKnownShellIds.begin(), kKnownShellIds.end(), id) != kKnownShellIds.end();
}

Json ShellOption::to_json() const {
  return Json{{"id", id}, {"label", label}, {"dialect", dialect}, {"available", available}, {"isDefault", is_default}};
}

Json ShellCatalog::to_json() const {
  Json list = Json::array();
  for (const auto& c : choices) list.push_back(c.to_json());
  return Json{{"configuredId", configured_id},
              {"effective", effective ? effective->to_json() : Json(nullptr)},
              {"fallback", fallback},
              {"choices", std::move(list)}};
}

bool ShellCatalog::offers(std::string_view id) const {
  return std::any_of(choices.begin(), choices.end(), [&](const ShellOption& o) { return o.id == id; });
}

ShellCatalog catalog(std::optional<std::string_view> configured_id) {
  ShellCatalog c;
  c.configured_id = configured_id && is_known_shell_id(*configured_id) ? std::string(*configured_id) : "bash";
  ShellOption bash = posix_bash_option();
  // Must come before the push_back, which moves bash away.
  if (bash.available) c.effective = bash;
  c.choices.push_back(std::move(bash));
  // With bash usable, a configured "cmd" gives true; an unknown id was already replaced by "bash"
  // above and gives false.
  c.fallback = c.effective && c.effective->id != c.configured_id;
  return c;
}

std::optional<std::string> effective_command_shell_id(std::optional<std::string_view> configured_id) {
  auto c = catalog(configured_id);
  if (!c.effective) return std::nullopt;
  return c.effective->id;
}

std::expected<std::filesystem::path, std::string> resolve_shell_for_platform(std::string_view id) {
  // Separates an id that is not known at all from one such as "cmd", which is known but has no
  // program here.
  if (!is_known_shell_id(id)) return std::unexpected("unknown command shell id '" + std::string(id) + "'");
  if (id == "bash") return find_bash();
  return std::unexpected("command shell '" + std::string(id) + "' is not available on this platform");
}

std::expected<std::filesystem::path, std::string> find_bash() {
  if (auto configured = platform::env("KIVO_DESKTOP_BASH")) {
    std::filesystem::path p(*configured);
    if (is_executable_file(p)) return p;
    // The value is shown as a path; invalid UTF-8 is replaced when the message is written.
    return std::unexpected("KIVO_DESKTOP_BASH points to '" + *configured + "', which is not an executable file");
  }
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash", "/usr/local/bin/bash", "/opt/homebrew/bin/bash"}) {
    if (is_executable_file(candidate)) return std::filesystem::path(candidate);
  }
  if (auto path = platform::env("PATH")) {
    if (auto found = find_in_path(*path, "bash")) return *found;
  }
  return std::unexpected(std::string(kNoUsableShell));
}

}  // namespace kivo::tools::shell
