/*
 * Turns the "networkProxy" setting into options for curl children. apply_from_settings parses the
 * setting and swaps it into a shared value under a lock; curl_proxy_args copies that value out and
 * translates the copy, so no lock is held while options are built. Validation is a separate path
 * that changes no state and is stricter than parsing, which maps what it cannot use to a default.
 */
#include "network_proxy.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>

#include "support/unicode.hpp"

namespace kivo::network_proxy {
namespace {

constexpr size_t kMaxProxyUrlBytes = 2048;
constexpr std::array<std::string_view, 7> kProxySchemes{"http",   "https",   "socks", "socks4",
                                                        "socks4a", "socks5", "socks5h"};

// Guards g_proxy, whose strings cannot be read while another thread replaces them.
std::shared_mutex g_mutex;
ProxyMode g_proxy;  // MARKET_PROXY

// A missing or non-text mode counts as "system", for parsing and validation alike. The view points
// into the JSON, which must outlive it.
std::string_view mode_of(const Json& proxy) {
  const Json* mode = json::member(proxy, "mode");
  return mode && mode->is_string() ? std::string_view(mode->get_ref<const std::string&>()) : "system";
}

std::string_view string_or_empty(const Json& object, std::string_view key) {
  const Json* v = json::member(object, key);
  return v && v->is_string() ? std::string_view(v->get_ref<const std::string&>()) : std::string_view();
}

// The authority of a URL-like text: after the first "://" (or from the start without one) up
// to the first "/", "?" or "#".
std::string_view authority_of(std::string_view url) {
  size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

ProxyMode proxy_from_settings(const Json* settings) {
  if (!settings || !settings->is_object()) return ProxyMode::system();
  const Json* proxy = json::member(*settings, "networkProxy");
  if (!proxy || !proxy->is_object()) return ProxyMode::system();
  std::string_view mode = mode_of(*proxy);
  if (mode == "direct") return ProxyMode::direct();
  // An unknown mode falls back to System here, while validate_network_proxy refuses it.
  if (mode != "custom") return ProxyMode::system();
  std::string url(unicode::trim_whitespace(string_or_empty(*proxy, "url")));
  std::string_view bypass = unicode::trim_whitespace(string_or_empty(*proxy, "bypass"));
  if (bypass.empty()) bypass = kDefaultBypass;
  // Custom with a blank URL means Direct, not System, so the bypass list no longer matters.
  if (url.empty()) return ProxyMode::direct();
  return ProxyMode::custom(std::move(url), std::string(bypass));
}

void apply_from_settings(const Json* settings) {
  // Parsed before locking, so readers wait only for the move.
  ProxyMode next = proxy_from_settings(settings);
  std::unique_lock lock(g_mutex);
  g_proxy = std::move(next);
}

// Returns a copy made under the shared lock; a reference would let a later apply change the
// strings under the reader.
ProxyMode current() {
  std::shared_lock lock(g_mutex);
  return g_proxy;
}

std::expected<void, std::string> validate_network_proxy(const Json& settings) {
  const Json* proxy = json::member(settings, "networkProxy");
  // An absent or null setting is accepted, and proxy_from_settings reads both as System.
  if (!proxy || proxy->is_null()) return {};
  if (!proxy->is_object()) return std::unexpected(std::string("networkProxy must be an object"));
  std::string_view mode = mode_of(*proxy);
  if (mode == "system" || mode == "direct") return {};
  if (mode == "custom") {
    // Only the error is used; the trimmed URL is dropped, since proxy_from_settings trims for
    // itself.
    auto parsed = parse_proxy_url(string_or_empty(*proxy, "url"));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    return {};
  }
  return std::unexpected("unknown networkProxy.mode '" + std::string(mode) + "'");
}

std::expected<std::string, std::string> parse_proxy_url(std::string_view text) {
  std::string_view url = unicode::trim_whitespace(text);
  if (url.empty()) return std::unexpected(std::string("proxy URL is required"));
  if (url.size() > kMaxProxyUrlBytes) return std::unexpected(std::string("proxy URL is too long"));
  // The search returns the text's size when it finds nothing, so any other result is whitespace
  // inside the URL.
  if (unicode::find_whitespace(url) != url.size()) {
    return std::unexpected(std::string("proxy URL must not contain whitespace"));
  }
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(std::string("proxy URL must include a scheme"));
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (std::find(kProxySchemes.begin(), kProxySchemes.end(), scheme) == kProxySchemes.end()) {
    return std::unexpected(std::string("proxy scheme must be http, https, or socks5"));
  }
  std::string_view authority = authority_of(url);
  // The last "@" ends the credentials, so "u:p@q@h:1" leaves "h:1" as the host part.
  size_t at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  if (host.empty() || host.front() == ':') return std::unexpected(std::string("proxy URL must include a host"));
  return std::string(url);
}

std::string clean_bypass_list(std::string_view bypass) {
  std::string out;
  while (true) {
    size_t comma = bypass.find(',');
    // Without a further comma the count is npos, so the last piece runs to the end. "a,
    // <local>,,b" becomes "a,b".
    std::string_view piece = unicode::trim_whitespace(bypass.substr(0, comma));
    if (!piece.empty() && piece != "<local>") {
      if (!out.empty()) out += ',';
      out += piece;
    }
    if (comma == std::string_view::npos) break;
    bypass.remove_prefix(comma + 1);
  }
  return out;
}

curl::Options curl_proxy_args_for(const ProxyMode& mode) {
  curl::Options out;
  switch (mode.kind) {
    case ProxyMode::Kind::System:
      // With no options, curl follows its own defaults, including the proxy environment variables.
      break;
    case ProxyMode::Kind::Direct:
      // "*" matches every host, which also overrides a proxy from the environment.
      out.push_back({"noproxy", "*"});
      break;
    case ProxyMode::Kind::Custom: {
      out.push_back({"proxy", mode.url});
      std::string cleaned = clean_bypass_list(mode.bypass);
      if (!cleaned.empty()) out.push_back({"noproxy", std::move(cleaned)});
      break;
    }
  }
  return out;
}

curl::Options curl_proxy_args() { return curl_proxy_args_for(current()); }

}  // namespace kivo::network_proxy
