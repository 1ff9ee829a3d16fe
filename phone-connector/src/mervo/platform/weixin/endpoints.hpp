#pragma once
// The WeChat service origins. Both bases are settings of this program: the built-in values are
// WeChat's, and KIVO_PHONE_API_BASE_URL and KIVO_PHONE_CDN_BASE_URL replace them (a test points
// them at local fakes).
#include <string>
#include <string_view>

namespace kivo::phone::weixin {

// The bot API base: the login base, the only `baseurl` a login may return, and the platform's
// API base. Without a trailing "/".
std::string builtin_api_base();

// The media CDN base ("…/c2c"), without a trailing "/".
std::string builtin_cdn_base();

// True when the URL's host (without port, in lower case) lies in one of WeChat's two CDN
// domains, or is the host of an overridden CDN base.
bool isWeixinCDNHost(std::string_view url);

}  // namespace kivo::phone::weixin
