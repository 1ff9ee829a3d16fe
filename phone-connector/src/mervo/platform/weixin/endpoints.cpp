/*
 * Supplies the API and CDN base addresses and decides whether a URL points at a CDN host. Nothing
 * is cached: each call reads the environment again, and a blank override counts as none.
 */
#include "mervo/platform/weixin/endpoints.hpp"

#include <cstdlib>

#include <curl/curl.h>

#include "support/text.hpp"

namespace kivo::phone::weixin {
namespace {

constexpr std::string_view kApiBase = "https://ilinkai.weixin.qq.com";
constexpr std::string_view kCdnBase = "https://novac2c.cdn.weixin.qq.com/c2c";
constexpr std::string_view kCdnDomains[] = {"cdn.weixin.qq.com", "qpic.cn"};

std::string trimmed_base(std::string_view value) {
  std::string out(text::trim_space(value));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

std::string override_of(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return {};
  return trimmed_base(v);
}

// Lets libcurl parse the URL. A URL it rejects gives an empty host, which isWeixinCDNHost answers
// with false.
std::string host_of(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return {};
  std::string copy(url), host;
  if (curl_url_set(h, CURLUPART_URL, copy.c_str(), 0) == CURLUE_OK) {
    char* v = nullptr;
    if (curl_url_get(h, CURLUPART_HOST, &v, 0) == CURLUE_OK && v) {
      host = v;
      curl_free(v);
    }
  }
  curl_url_cleanup(h);
  host = text::ascii_lower(host);
  // An IPv6 host comes with brackets: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string builtin_api_base() {
  std::string o = override_of("KIVO_PHONE_API_BASE_URL");
  return o.empty() ? std::string(kApiBase) : o;
}

std::string builtin_cdn_base() {
  std::string o = override_of("KIVO_PHONE_CDN_BASE_URL");
  return o.empty() ? std::string(kCdnBase) : o;
}

bool isWeixinCDNHost(std::string_view url) {
  std::string host = host_of(url);
  if (host.empty()) return false;
  for (std::string_view domain : kCdnDomains) {
    // The added dot demands a real subdomain: "a.qpic.cn" matches, while "xqpic.cn" and the bare
    // "qpic.cn" do not.
    if (host.ends_with("." + std::string(domain))) return true;
  }
  std::string o = override_of("KIVO_PHONE_CDN_BASE_URL");
  // An override matches by its exact host, without subdomains; scheme, port and path play no part.
  return !o.empty() && host == host_of(o);
}

}  // namespace kivo::phone::weixin
