/*
 * Turns a list of options into config text for curl, checking each name and escaping each value;
 * the first that cannot be written ends the work and no partial text is returned.
 */
#include "support/curl_config.hpp"

#include <fmt/format.h>

namespace kivo::curl {
namespace {

// Option names come from the program; anything else could read as a comment or a value.
bool plain_name(std::string_view name) {
  // Names come without their dashes, so a leading one is refused; "proxy-user" passes, "Proxy" and
  // "url=x" do not.
  if (name.empty() || name.front() == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

std::optional<std::string> quote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out += '"';
  for (const char c : value) {
    switch (c) {
      case '\0': return std::nullopt;
      // Unescaped, a backslash at the end of a value would escape the closing quote.
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\v': out += "\\v"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::expected<std::string, std::string> config_text(const Options& options) {
  std::string text;
  for (const auto& [name, value] : options) {
    if (!plain_name(name)) return std::unexpected(fmt::format("curl has no option named '{}'", name));
    auto quoted = quote(value);
    // The message names the option but not its value, which may hold credentials.
    if (!quoted) return std::unexpected(fmt::format("curl cannot take a NUL byte in its {} option", name));
    text += name;
    text += " = ";
    text += *quoted;
    text += '\n';
  }
  return text;
}

}  // namespace kivo::curl
