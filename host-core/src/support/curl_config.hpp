#pragma once
// The config a `curl` child reads from its standard input ("--config -").
//
// A command line is readable by every local user while the child runs (/proc/<pid>/cmdline,
// ps), so whatever names what curl fetches, and how, travels here instead: URLs with their
// user information and query, headers, the proxy with its credentials, file paths. The
// command line keeps only options fixed in the program.
#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivo::curl {

// One long option without its leading dashes ("url", "header", "proxy") and its value.
struct Option {
  std::string name;
  std::string value;
  bool operator==(const Option&) const = default;
};
using Options = std::vector<Option>;

// The arguments that make curl read its config from standard input.
inline constexpr std::array<std::string_view, 2> kConfigFromStdin{"--config", "-"};

// The value between double quotes as curl's config reads it back byte for byte: "\" and '"'
// escaped, tab, line feed, carriage return and vertical tab written as their escapes, so that
// no value can close its quotes or end its line and start another option. Every other byte
// stands as it is. Nothing for a value with a NUL byte, which curl cannot take.
std::optional<std::string> quote(std::string_view value);

// One `name = "value"` line per option, in order. The error, when a value cannot be written
// or a name is not a plain option name: "curl cannot take a NUL byte in its proxy option".
std::expected<std::string, std::string> config_text(const Options& options);

}  // namespace kivo::curl
