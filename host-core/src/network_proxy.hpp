#pragma once
// The proxy for the host's own curl downloads, from the app setting "networkProxy".
//
// The setting in effect is one process-wide value behind its own reader-writer lock, set at
// start-up and after every settings change, and read by download code that runs without the
// state lock.
#include <expected>
#include <string>
#include <string_view>

#include "support/curl_config.hpp"
#include "support/json.hpp"

namespace kivo::network_proxy {

inline constexpr std::string_view kDefaultBypass =
    "localhost,127.0.0.1,::1,<local>,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16";

struct ProxyMode {
  enum class Kind { System, Direct, Custom };
  Kind kind = Kind::System;
  std::string url;     // Custom only, trimmed
  std::string bypass;  // Custom only, trimmed or the default list

  static ProxyMode system() { return {}; }
  static ProxyMode direct() { return {Kind::Direct, {}, {}}; }
  static ProxyMode custom(std::string url, std::string bypass) {
    return {Kind::Custom, std::move(url), std::move(bypass)};
  }
  bool operator==(const ProxyMode&) const = default;
};

// The proxy a settings object asks for; no settings (nullptr), or nothing usable, is System.
// The URL is not validated here: a stored URL the validator would refuse still reaches curl.
ProxyMode proxy_from_settings(const Json* settings);

// Replaces the process-wide value with proxy_from_settings(settings).
void apply_from_settings(const Json* settings);

// The process-wide value; System until the first apply.
ProxyMode current();

// The check of settings.set: success, or the message to refuse the change with.
std::expected<void, std::string> validate_network_proxy(const Json& settings);

// The trimmed URL when it names a proxy scheme and a host, else the reason it does not.
std::expected<std::string, std::string> parse_proxy_url(std::string_view text);

// The bypass list as curl's --noproxy takes it: pieces trimmed, empty ones and "<local>"
// dropped, joined by ",".
std::string clean_bypass_list(std::string_view bypass);

// The proxy in effect as options of a curl child's config (support/curl_config.hpp): none for
// System; "noproxy" "*" for Direct; "proxy" and the URL, then "noproxy" and the cleaned bypass
// list when it is not empty, for Custom. They go into the config on the child's standard
// input, never onto its command line: a proxy URL may carry the user's credentials.
curl::Options curl_proxy_args_for(const ProxyMode& mode);
// For the process-wide value.
curl::Options curl_proxy_args();

}  // namespace kivo::network_proxy
