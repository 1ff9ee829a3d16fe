/*
 * Maps WebDAV requests to small results or coded errors. WebDavTransport::create checks and
 * normalises the configuration once; after that an operation resolves its path with url, sends
 * through send_url, which adds credentials and refuses redirects, and interprets the remaining
 * status itself. A 412 on a conditional write is an ordinary false, not an error. The write
 * methods do not create parent collections, so ensure_collection has to come first where they may
 * be absent. CollectionSet is the one mutable object meant for sharing, and its mutex guards it.
 */
#include "sync/webdav.hpp"

#include "support/unicode.hpp"

namespace kivo::sync {
namespace {

Error invalid(std::string_view what) { return Error(std::string("CONFIG_SYNC_INVALID: ") + std::string(what)); }

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Independent of the locale: only A to Z change, and the bytes of non-ASCII characters stay as
// they are.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A path made only of slashes becomes empty, so create turns both "/dav//" and "/" into a path
// with exactly one final slash.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Returns the directory without outer whitespace and slashes: " /a/b/ " gives "a/b", and "/" gives
// an empty string, which means the endpoint itself. Inner slashes are not collapsed, so "a//b" is
// refused for its empty segment.
std::string normalize_directory(std::string_view raw) {
  std::string_view d = unicode::trim_whitespace(raw);
  while (!d.empty() && d.front() == '/') d.remove_prefix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  if (d.empty()) return {};
  size_t start = 0;
  // The index runs one past the end so that the end of the text closes the last segment: "a/b"
  // closes segments at 1 and 3.
  for (size_t i = 0; i <= d.size(); ++i) {
    if (i != d.size() && d[i] != '/') continue;
    const std::string_view seg = d.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) {
      throw invalid("remote directory contains an unsafe path segment");
    }
    // The limit of 128 bytes holds for each segment, not for the whole directory. The character
    // set matters because url checks only the remote path and puts this directory in front
    // unchecked; "?", "#" and "%" must stop here.
    bool supported = seg.size() <= 128;
    for (const char c : seg) {
      supported = supported && (is_ascii_alnum(c) || c == ' ' || c == '-' || c == '.' || c == '_');
    }
    if (!supported) throw invalid("remote directory contains an unsupported character");
  }
  return std::string(d);
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::optional<std::array<int, 4>> dotted_ipv4(std::string_view s) {
  std::array<int, 4> out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
    int v = 0;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Stopping at a fourth digit or above 255 also keeps v small, so a long run of digits cannot
      // overflow it.
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    out[part++] = v;
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // Text after the fourth part disqualifies the host: "10.0.0.1.example" is a name, not a private
  // address.
  if (i != s.size()) return std::nullopt;
  return out;
}

}  // namespace

// Judges the text alone and looks no name up, so a public-looking name that resolves to a private
// address is not local. Brackets, final dots and case are removed first: "LOCALHOST." and "[::1]"
// both count.
bool is_local_host(std::string_view serialized_host) {
  std::string_view h = unicode::trim_whitespace(serialized_host);
  while (!h.empty() && h.front() == '[') h.remove_prefix(1);
  while (!h.empty() && h.back() == ']') h.remove_suffix(1);
  while (!h.empty() && h.back() == '.') h.remove_suffix(1);
  const std::string host = lower_ascii(h);
  if (host == "localhost" || host == "localhost.localdomain") return true;
  // The dot is part of the match: "nas.local" passes, "mylocal" does not.
  if (host.ends_with(".local")) return true;
  if (auto v4 = dotted_ipv4(host)) {
    const auto& a = *v4;
    return a[0] == 10 || a[0] == 127 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168) ||
           (a[0] == 169 && a[1] == 254);
  }
  if (auto v6 = url::parse_ipv6_address(host)) {
    const auto& a = *v6;
    // The masks keep the top 7 and top 10 bits: 0xFD12 & 0xFE00 is 0xFC00, a unique local address,
    // and 0xFE80 to 0xFEBF all reduce to 0xFE80, link-local. The only other local address is the
    // loopback ::1.
    if ((a[0] & 0xFE00) == 0xFC00 || (a[0] & 0xFFC0) == 0xFE80) return true;
    return a == std::array<uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

WebDavTransport WebDavTransport::create(const WebDavConfig& config) {
  auto parsed = url::parse(unicode::trim_whitespace(config.endpoint));
  if (!parsed) throw Error("parse WebDAV endpoint", {std::move(parsed.error())});
  url::Url endpoint = std::move(*parsed);
  const bool http = endpoint.scheme == "http";
  if (endpoint.opaque || (endpoint.scheme != "https" && !http)) throw invalid("WebDAV endpoint must use HTTPS");
  if (http && !config.allow_http) throw invalid("HTTP requires the relaxed network policy");
  if (endpoint.host.empty() || !endpoint.username.empty() || !endpoint.password.empty()) {
    throw invalid("endpoint must not contain userinfo");
  }
  // The policy flag alone is not enough: Basic credentials are readable on plain HTTP, so the host
  // must be local as well.
  if (http && !is_local_host(endpoint.host)) {
    throw invalid("HTTP is limited to localhost, .local, or private LAN addresses");
  }
  endpoint.query.reset();
  endpoint.fragment.reset();
  // Resolving a relative reference drops whatever follows the last slash of the base. Without this
  // final slash, "/dav/files" and "vault/x" would give "/dav/vault/x" instead of
  // "/dav/files/vault/x".
  endpoint.path = std::string(trim_trailing_slashes(endpoint.path)) + "/";

  WebDavTransport t;
  t.directory_ = normalize_directory(config.directory);
  t.endpoint_ = std::move(endpoint);
  t.client_.emplace(config.timeouts, kWebDavBodyCap);
  // The user name is trimmed but the password is kept exactly, since spaces at its ends may belong
  // to it.
  t.username_ = std::string(unicode::trim_whitespace(config.username));
  t.password_ = config.password;
  // 0 stands for "no extra status"; get tests for it before comparing.
  t.missing_object_status_ =
      config.missing_object_status && *config.missing_object_status == 502 ? uint16_t{502} : uint16_t{0};
  return t;
}

// Replaces the setting rather than adding to it: nullopt, like any status but 502, leaves 404 as
// the only sign of a missing object.
WebDavTransport WebDavTransport::with_missing_object_status(std::optional<uint16_t> status) const {
  WebDavTransport copy = *this;
  copy.missing_object_status_ = status && *status == 502 ? uint16_t{502} : uint16_t{0};
  return copy;
}

WebDavTransport WebDavTransport::with_cancel(std::stop_token cancel) const {
  WebDavTransport copy = *this;
  copy.cancel_ = std::move(cancel);
  return copy;
}

url::Url WebDavTransport::url(std::string_view remote_path) const {
  // ".." is refused anywhere, even inside a name such as "a..b", which is stricter than refusing
  // only whole segments.
  bool unsafe = remote_path.empty() || remote_path.front() == '/' || remote_path.find("..") != std::string_view::npos;
  for (const char c : remote_path) {
    const auto b = static_cast<unsigned char>(c);
    // A query, a fragment, an escape or a control would change what the path names.
    if (c == '?' || c == '#' || c == '%' || c == '\\' || b < 0x20 || b == 0x7F) unsafe = true;
  }
  size_t start = 0;
  // A dot is refused only as a whole segment, so names such as ".probe/x" still pass.
  for (size_t i = 0; i <= remote_path.size() && !unsafe; ++i) {
    if (i != remote_path.size() && remote_path[i] != '/') continue;
    if (remote_path.substr(start, i - start) == ".") unsafe = true;
    start = i + 1;
  }
  if (unsafe) throw invalid("unsafe remote object path");
  std::string reference = directory_.empty() ? std::string(remote_path) : directory_ + "/" + std::string(remote_path);
  // With the endpoint path "/dav/", the directory "sync" and the remote path "vault/a/head", the
  // result has the path "/dav/sync/vault/a/head".
  auto resolved = url::parse(reference, &endpoint_);
  if (!resolved) throw Error("resolve WebDAV object URL", {std::move(resolved.error())});
  return std::move(*resolved);
}

HttpResponse WebDavTransport::send(std::string_view method, std::string_view remote_path,
                                   std::vector<std::pair<std::string, std::string>> headers,
                                   std::optional<std::string_view> body) const {
  return send_url(method, url(remote_path), std::move(headers), body);
}

HttpResponse WebDavTransport::send_url(std::string_view method, const url::Url& target,
                                       std::vector<std::pair<std::string, std::string>> headers,
                                       std::optional<std::string_view> body) const {
  const std::string text = target.serialize();
  HttpRequest request;
  request.method = method;
  request.url = text;
  request.headers = std::move(headers);
  request.body = body;
  // The user name decides: a password without one is never sent.
  if (!username_.empty()) request.basic_auth.emplace(username_, password_);
  request.cancel = cancel_;
  HttpResponse response;
  try {
    response = client_->send(request);
  } catch (const TransportFailure& f) {
    throw request_error(f);
  }
  // Checked here so that no operation has to handle redirects itself; 304 falls into the range
  // too.
  if (response.status >= 300 && response.status <= 399) {
    throw Error("CONFIG_SYNC_REDIRECT: use the direct WebDAV endpoint; redirects are not followed");
  }
  return response;
}

// Size is judged before read failures, so a body declared too large reports the limit even if
// reading it also failed. The body is moved out, so response.body must not be used afterwards.
std::string limited_bytes(HttpResponse& response) {
  if ((response.declared_length && *response.declared_length > kWebDavBodyCap) ||
      response.body_state == HttpResponse::Body::too_large) {
    throw Error("CONFIG_SYNC_LIMIT_EXCEEDED: remote object is too large");
  }
  if (response.body_state == HttpResponse::Body::failed) {
    throw request_error(response.body_failure.value_or(TransportFailure(false, "body read failed")));
  }
  return std::move(response.body);
}

// Header names are compared in lower case only. The first ETag decides alone: if it is unusable
// the result is empty, even when another one follows.
std::optional<std::string> strong_etag(const std::vector<HttpHeader>& headers) {
  for (const auto& h : headers) {
    if (h.name != "etag") continue;
    for (const char c : h.value) {
      const auto b = static_cast<unsigned char>(c);
      if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return std::nullopt;
    }
    std::string_view v = unicode::trim_whitespace(h.value);
    if (v.empty()) return std::nullopt;
    if (v.size() == 1) return std::string(v);
    // If-Match uses strong comparison, under which a weak tag never matches, so a weak tag would
    // be useless to put_if_match.
    if (v.starts_with("W/")) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

// Without the extra status, a 502 ends as a SERVER error instead of a missing object. An object
// without a strong tag still comes back, with an empty etag, and then gives nothing to pass to
// put_if_match.
std::optional<RemoteObject> WebDavTransport::get(std::string_view remote_path) const {
  HttpResponse response = send("GET", remote_path);
  if (response.status == 404 || (missing_object_status_ != 0 && response.status == missing_object_status_)) {
    return std::nullopt;
  }
  if (!is_2xx(response.status)) throw status_error("GET", response.status);
  RemoteObject out;
  out.etag = strong_etag(response.headers);
  out.bytes = limited_bytes(response);
  return out;
}

// "If-None-Match: *" lets the server test and write in one step, so a client needs no separate
// existence check. The answer is only as good as the server's support: one that ignores the header
// overwrites and also returns 2xx.
bool WebDavTransport::put_if_none(std::string_view remote_path, std::string_view body) const {
  const HttpResponse response = send("PUT", remote_path, {{"If-None-Match", "*"}}, body);
  if (response.status == 412) return false;
  if (is_2xx(response.status)) return true;
  throw status_error("create", response.status);
}

bool WebDavTransport::put_if_match(std::string_view remote_path, std::string_view body, std::string_view etag) const {
  for (const char c : etag) {
    const auto b = static_cast<unsigned char>(c);
    // A CR or LF in the value would end the header line early. Tab is the one control character
    // that header values may contain.
    if ((b < 0x20 && b != '\t') || b == 0x7F) throw Error("invalid WebDAV ETag", {"failed to parse header value"});
  }
  // The tag goes out exactly as given, so it must keep the quotes that strong_etag left on it.
  const HttpResponse response = send("PUT", remote_path, {{"If-Match", std::string(etag)}}, body);
  if (response.status == 412) return false;
  if (is_2xx(response.status)) return true;
  throw status_error("conditional write", response.status);
}

// Overwrites whatever is there; a change made by another client in the meantime goes unnoticed.
void WebDavTransport::put_unconditional(std::string_view remote_path, std::string_view body) const {
  const HttpResponse response = send("PUT", remote_path, {}, body);
  if (!is_2xx(response.status)) throw status_error("unconditional write", response.status);
}

void WebDavTransport::remove(std::string_view remote_path) const {
  const HttpResponse response = send("DELETE", remote_path);
  // Only 404 counts as already gone; the extra status that get honours is not applied, so a 502
  // throws here.
  if (is_2xx(response.status) || response.status == 404) return;
  throw status_error("delete", response.status);
}

void WebDavTransport::ensure_collection(std::string_view remote_path) const {
  // Starting from an empty set sends an MKCOL for every level, and what was learned is discarded
  // afterwards.
  CollectionSet none;
  ensure_collection(remote_path, none);
}

// For the endpoint "/dav/" and the target "/dav/sync/vault", base is "/dav" and rest is
// "/sync/vault", so the requests go to "/dav/sync/" and then "/dav/sync/vault/". Parents come
// first because MKCOL fails with 409 while the parent is missing. The last segment becomes a
// collection too, so pass the path of the collection, not of an object in it.
bool WebDavTransport::ensure_collection(std::string_view remote_path, CollectionSet& known) const {
  const url::Url target = url(remote_path);
  const std::string_view base = trim_trailing_slashes(endpoint_.path);
  const std::string_view tpath = trim_trailing_slashes(target.path);
  if (!tpath.starts_with(base)) throw invalid("collection escaped endpoint");
  std::string current(base);
  std::string_view rest = tpath.substr(base.size());
  size_t start = 0;
  bool sent = false;
  for (size_t i = 0; i <= rest.size(); ++i) {
    if (i != rest.size() && rest[i] != '/') continue;
    const std::string_view seg = rest.substr(start, i - start);
    start = i + 1;
    if (seg.empty()) continue;
    current += '/';
    current += seg;
    url::Url collection = endpoint_;
    // A collection's own URL ends in "/"; some servers refuse MKCOL of the path without it.
    collection.path = current + "/";
    // The key is the full URL, so one set can serve several endpoints without mixing up equal
    // paths.
    std::string key = collection.serialize();
    if (known.contains(key)) continue;
    sent = true;
    const HttpResponse response = send_url("MKCOL", collection);
    // 405 is WebDAV's answer to MKCOL on a path that already exists; 412 is taken the same way.
    if (!is_2xx(response.status) && response.status != 405 && response.status != 412) {
      throw status_error("collection create", response.status);
    }
    // Added only after success, so a failed level is tried again next time. Two threads may both
    // miss the key and both send the MKCOL; the later one then normally gets 405, which is
    // accepted.
    known.insert(std::move(key));
  }
  return sent;
}

bool CollectionSet::contains(const std::string& url) const {
  std::lock_guard lk(mu_);
  return urls_.contains(url);
}

void CollectionSet::insert(std::string url) {
  std::lock_guard lk(mu_);
  urls_.insert(std::move(url));
}

void CollectionSet::insert_all(const CollectionSet& other) {
  // The other set is copied under its own lock, which is released before this one is taken.
  // Holding both could deadlock when two sets merge into each other, and would lock one mutex
  // twice when a set merges into itself.
  std::set<std::string> copy;
  {
    std::lock_guard lk(other.mu_);
    copy = other.urls_;
  }
  std::lock_guard lk(mu_);
  urls_.merge(copy);
}

void CollectionSet::clear() {
  std::lock_guard lk(mu_);
  urls_.clear();
}

// The code in front is what remote_error_is_offline reads. For example, label "create" and status
// 423 give "CONFIG_SYNC_CONFLICT: WebDAV create returned 423 Locked".
Error status_error(std::string_view label, int status) {
  std::string_view code;
  switch (status) {
    case 401: code = "AUTH"; break;
    case 403: code = "PERMISSION"; break;
    case 404: code = "NOT_FOUND"; break;
    case 409:
    case 423: code = "CONFLICT"; break;
    case 413:
    case 507: code = "QUOTA"; break;
    case 429: code = "RATE_LIMIT"; break;
    // 507 was already taken as QUOTA, so SERVER covers the other 5xx statuses; the remaining ones,
    // such as 400, become REMOTE.
    default: code = status >= 500 && status <= 599 ? "SERVER" : "REMOTE";
  }
  return Error(fmt::format("CONFIG_SYNC_{}: WebDAV {} returned {} {}", code, label, status, reason_phrase(status)));
}

// Both texts begin with a prefix that remote_error_is_offline knows, so every transport failure
// counts as offline. The transport's own detail is not passed on.
Error request_error(const TransportFailure& failure) {
  if (failure.timed_out()) return Error("CONFIG_SYNC_TIMEOUT: WebDAV request timed out");
  return Error("CONFIG_SYNC_NETWORK: WebDAV connection failed; check the network and TLS certificate");
}

// Works on the message text alone, so rewording an error can change the outcome. A 503 counts as
// offline through its SERVER prefix, while a 401 or 507 does not.
bool remote_error_is_offline(const Error& error) {
  const std::string m = lower_ascii(error.message());
  for (const char* prefix : {"config_sync_network:", "config_sync_timeout:", "config_sync_server:", "config_sync_rate_limit:"}) {
    if (m.starts_with(prefix)) return true;
  }
  // A looser search anywhere in the message, for errors that carry none of the prefixes above.
  for (const char* part : {"request failed", "timed out", "dns", "connect"}) {
    if (m.find(part) != std::string::npos) return true;
  }
  return false;
}

// The phrase comes from the number, not from the server's status line, so messages read the same
// for every server. The returned views point to literals and stay valid.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

}  // namespace kivo::sync
