#pragma once
// URLs of the web's own rules (the WHATWG URL Standard) for the schemes the host speaks.
//
// http, https, ws and wss URLs are parsed in full: white space and controls around the input
// dropped, tabs and line breaks removed, "\" read as "/", user information, hosts (domain names
// lower-cased and turned to ASCII with IDNA, IPv4 in all its numeric spellings, IPv6),
// ports (the scheme's default dropped), dot segments resolved, and every character outside
// the allowed sets percent-encoded. A relative reference resolves against a base of those
// schemes. Any other scheme is only recognised: its URL keeps the scheme and the rest as an
// opaque text, which is all a caller needs to refuse it.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kivo::url {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::string host;      // serialised: lower-case ASCII domain, dotted IPv4, or "[v6]"
  std::optional<uint16_t> port;  // none for the scheme's default
  std::string path;      // serialised, beginning with "/" for the full schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque = false;   // a scheme this parser does not take apart

  // The explicit port, else the scheme's default (80, 443), else 0.
  uint16_t port_or_default() const;
  std::string serialize() const;
  // scheme://userinfo@host:port, without path, query and fragment.
  std::string origin_and_userinfo() const;
};

// The default port of a scheme parsed in full; none for others.
std::optional<uint16_t> default_port(std::string_view scheme);

// Parses `input`, resolving it against `base` when it is relative. The error is a short
// description ("relative URL without a base", "invalid port number", "empty host",
// "invalid IPv4 address", "invalid IPv6 address", "invalid international domain name",
// "invalid domain character").
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

// The eight pieces of an IPv6 address written without brackets, as hosts are parsed.
std::optional<std::array<uint16_t, 8>> parse_ipv6_address(std::string_view text);

}  // namespace kivo::url
