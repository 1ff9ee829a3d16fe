/*
 * Sends single HTTP requests through libcurl with a body limit, context cancellation and a proxy
 * choice. Client::send checks the URL and headers before any network work, then runs an easy
 * handle inside a multi handle, while on_header and on_body fill a Transfer on its stack.
 * Afterwards it combines what the callbacks recorded, libcurl's result and the context's state
 * into a Response or a Failure naming the stage reached. An answer such as 404 is still a
 * Response. With reuse_connections set, the sends of one client share connections, DNS results and
 * TLS sessions through its Pool.
 */
#include "support/http.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "support/http_length.hpp"
#include "support/text.hpp"

namespace kivo::phone::http {
namespace {

void global_init() {
  // Clients may be constructed on several threads; the flag makes the global set-up run once,
  // before the first handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string method_label(std::string_view method) {
  // "Post", "Get": the way request errors name their method.
  std::string out = text::ascii_lower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

struct ParsedUrl {
  std::string scheme;
  std::string host;  // lower case, without brackets
  std::string port;  // explicit or the scheme's default
};

std::optional<ParsedUrl> parse_url(std::string_view url, std::string* error = nullptr) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::string copy(url);
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) {
    if (error) *error = curl_url_strerror(rc);
    curl_url_cleanup(h);
    return std::nullopt;
  }
  ParsedUrl out;
  auto part = [&](CURLUPart what, std::string& target, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(h, what, &v, flags) == CURLUE_OK && v) {
      target = v;
      curl_free(v);
    }
  };
  part(CURLUPART_SCHEME, out.scheme, 0);
  part(CURLUPART_HOST, out.host, 0);
  part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(h);
  out.scheme = text::ascii_lower(out.scheme);
  out.host = text::ascii_lower(out.host);
  // libcurl returns an IPv6 host in brackets; "[::1]" becomes "::1".
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  return out;
}

std::string getenv_any(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
  if (const char* v = std::getenv(upper); v && *v) return v;
  if (const char* v = std::getenv(lower); v && *v) return v;
  return {};
}

// Addresses are in network byte order; IPv4 fills the first four bytes and leaves the rest unused.
struct Ip {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> parse_ip(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Ip ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool is_loopback(const Ip& ip) {
  if (ip.family == AF_INET) return ip.bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kOne{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.bytes == kOne) return true;
  // IPv4-mapped 127.x.y.z
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(ip.bytes.data(), kMapped, 12) == 0 && ip.bytes[12] == 127;
}

bool same_ip(const Ip& a, const Ip& b) {
  if (a.family != b.family) return false;
  size_t n = a.family == AF_INET ? 4 : 16;
  return std::memcmp(a.bytes.data(), b.bytes.data(), n) == 0;
}

// Expects a "/" in cidr, which exempt checks before calling. A prefix of 0 matches every address
// of the same family.
bool in_cidr(const Ip& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = parse_ip(cidr.substr(0, slash));
  if (!net || net->family != ip.family) return false;
  int bits = 0;
  std::string_view b = cidr.substr(slash + 1);
  // At most three digits keeps bits at 999 or below, so the sum cannot overflow before the range
  // check.
  if (b.empty() || b.size() > 3) return false;
  for (char c : b) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  int max = ip.family == AF_INET ? 32 : 128;
  if (bits > max) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip.bytes[byte] >> bit) & 1) != ((net->bytes[byte] >> bit) & 1)) return false;
  }
  return true;
}

// True when NO_PROXY exempts the host.
bool exempt(std::string_view no_proxy, const ParsedUrl& u) {
  auto host_ip = parse_ip(u.host);
  size_t start = 0;
  while (start <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', start);
    std::string entry = text::ascii_lower(text::trim_space(no_proxy.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    // After the last entry start moves past the end, which stops the loop.
    start = comma == std::string_view::npos ? no_proxy.size() + 1 : comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && in_cidr(*host_ip, entry)) return true;
      continue;
    }
    // An entry may carry a port: "host:port", "[v6]:port".
    std::string ehost = entry, eport;
    // A bare address is tried first so that "::1" is not split at a colon. Otherwise one single
    // colon separates host and port, and a bracketed host keeps its brackets: "[::1]:8080" gives
    // "[::1]" and "8080", and parse_ip strips the brackets later.
    if (!parse_ip(entry)) {
      size_t colon = entry.rfind(':');
      if (colon != std::string::npos && entry.find(':') == colon) {
        ehost = entry.substr(0, colon);
        eport = entry.substr(colon + 1);
      } else if (entry.front() == '[') {
        size_t close = entry.find(']');
        if (close != std::string::npos && close + 1 < entry.size() && entry[close + 1] == ':') {
          ehost = entry.substr(0, close + 1);
          eport = entry.substr(close + 2);
        }
      }
    }
    // Addresses are compared as bytes, so different spellings of one IPv6 address match. An
    // address entry does not go on to the name suffix test.
    if (auto eip = parse_ip(ehost)) {
      if (host_ip && same_ip(*host_ip, *eip) && (eport.empty() || eport == u.port)) return true;
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains alone. Plain "example.com"
    // sets match_host, so it matches the host itself as well. The leading dot keeps
    // "badexample.com" from matching either.
    if (ehost.starts_with("*.")) ehost = ehost.substr(1);
    bool match_host = false;
    if (ehost.front() != '.') {
      match_host = true;
      ehost = "." + ehost;
    }
    if (u.host.ends_with(ehost) || (match_host && u.host == ehost.substr(1))) {
      if (eport.empty() || eport == u.port) return true;
    }
  }
  return false;
}

std::string normalise_proxy(std::string proxy) {
  // A bare "proxy:3128" is taken as an HTTP proxy.
  if (proxy.find("://") == std::string::npos) return "http://" + proxy;
  return proxy;
}

// State shared by send and the two callbacks. It borrows the request, and it must stay in place
// until the easy handle is cleaned up.
struct Transfer {
  const Request* request = nullptr;
  Response response;
  http_length::DeclaredLength length;
  bool head_done = false;
  bool malformed = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->response.body;
  size_t limit = t->request->max_body;
  // Keeps the part that fits: with a limit of 10, 8 bytes held and 5 arriving, 2 are added and
  // over_limit is set. A body of exactly 10 bytes passes. Returning 0 makes libcurl report a write
  // error, which send turns back into a success.
  if (body.size() + len > limit) {
    body.append(data, limit - body.size());
    t->response.over_limit = true;
    return 0;  // stops the transfer
  }
  body.append(data, len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // libcurl passes one header line per call, and a status line opens a new head. Clearing here
  // drops the fields of an interim answer, so a 100 followed by a 200 leaves just the 200's
  // headers and length. "HTTP/1.1 404 Not Found" is stored as "404 Not Found".
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    t->length = {};
    size_t sp = line.find(' ');
    t->response.status_text = sp == std::string_view::npos ? std::string() : std::string(text::trim_space(line.substr(sp + 1)));
    t->head_done = false;
    return len;
  }
  if (line.empty()) {
    // The end of a head: final unless it was an interim 1xx answer.
    if (!t->response.status_text.empty() && t->response.status_text[0] != '1') {
      t->head_done = true;
      // Refused before the body: a length that frames nothing, or one above the limit.
      if (t->length.malformed()) {
        t->malformed = true;
        return 0;
      }
      // With a limit of 500, a declared length of 1000 stops the transfer here, and the caller
      // gets a Response with an empty body and over_limit set.
      if (t->length.value() && *t->length.value() > t->request->max_body) {
        t->response.over_limit = true;
        return 0;
      }
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    // Repeated Content-Length fields are all added to length, which is judged at the blank line
    // once the whole head is known.
    if (text::ascii_lower(text::trim_space(name)) == "content-length") t->length.add(text::trim_space(line.substr(colon + 1)));
    t->response.headers.push_back({std::move(name), std::string(text::trim_space(line.substr(colon + 1)))});
  }
  return len;
}

}  // namespace

bool has_control(std::string_view s) {
  for (char c : s) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and would
    // count as control characters. Tab counts as one too.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Returns the first field of that name; a missing field and an empty one both give an empty
// string.
std::string Response::header(std::string_view name) const {
  std::string want = text::ascii_lower(name);
  for (const auto& h : headers) {
    if (text::ascii_lower(h.name) == want) return h.value;
  }
  return {};
}

std::optional<std::string> proxy_from_environment(std::string_view url) {
  auto u = parse_url(url);
  if (!u) return std::nullopt;
  std::string proxy;
  if (u->scheme == "https") {
    proxy = getenv_any("HTTPS_PROXY", "https_proxy");
  } else if (u->scheme == "http") {
    // Under CGI the HTTP_PROXY name can come from a request header, so it is not trusted there.
    if (const char* m = std::getenv("REQUEST_METHOD"); !(m && *m)) proxy = getenv_any("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;
  // Local targets go direct even when a proxy is set and NO_PROXY does not list them.
  if (u->host == "localhost") return std::nullopt;
  if (auto ip = parse_ip(u->host); ip && is_loopback(*ip)) return std::nullopt;
  if (exempt(getenv_any("NO_PROXY", "no_proxy"), *u)) return std::nullopt;
  return normalise_proxy(std::move(proxy));
}

// Lets concurrent sends share libcurl's caches, with one mutex per kind of shared data. libcurl
// keeps the address of this object for the lock callbacks, so a Pool must not move; Client holds
// it by unique_ptr.
struct Client::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
      static_cast<Pool*>(user)->locks[data].lock();
    });
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
      static_cast<Pool*>(user)->locks[data].unlock();
    });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Runs before the mutexes are destroyed, so the lock callbacks still work during cleanup. Easy
  // handles that use the share must be gone by then, so the client has to outlive its sends.
  ~Pool() { curl_share_cleanup(share); }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  global_init();
  if (options_.reuse_connections) pool_ = std::make_unique<Pool>();
}

Client::~Client() = default;

std::expected<Response, Failure> Client::send(const Context& ctx, const Request& request) const {
  const std::string label = fmt::format("{} {}", method_label(request.method), text::quote(request.url));
  // Nothing of a header value or the URL may add a line to the request: a control character
  // in either (a token or a URL taken from a peer's answer, say) refuses the request unsent.
  if (has_control(request.url) || request.url.find(' ') != std::string::npos) {
    return std::unexpected(
        Failure{Stage::NewRequest, Err(fmt::format("parse {}: invalid control character or space in URL", text::quote(request.url)))});
  }
  for (const auto& h : request.headers) {
    if (has_control(h.value) || has_control(h.name) || h.name.find(':') != std::string::npos) {
      return std::unexpected(
          Failure{Stage::NewRequest, Err(fmt::format("{}: invalid header field value for {}", label, text::quote(h.name)))});
    }
  }
  std::string parse_error;
  auto url = parse_url(request.url, &parse_error);
  if (!url) {
    return std::unexpected(Failure{Stage::NewRequest, Err(fmt::format("parse {}: {}", text::quote(request.url), parse_error))});
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(
        Failure{Stage::Transport, Err(fmt::format("{}: unsupported protocol scheme {}", label, text::quote(url->scheme)))});
  }
  if (auto e = ctx.err()) return std::unexpected(Failure{Stage::Transport, e->rewrap(label + ": " + e->text)});

  // The request's time: the client's timeout, cut to what is left of the context's.
  auto timeout = options_.timeout;
  bool deadline_binds = false;
  if (auto d = ctx.deadline()) {
    // The cast cuts to whole milliseconds, so 0.9 ms left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - ctx.clock().mono());
    if (left.count() <= 0) {
      Err e = context_error(ErrKind::DeadlineExceeded);
      return std::unexpected(Failure{Stage::Transport, e.rewrap(label + ": " + e.text)});
    }
    // With a 30 s client timeout and 5 s left on the context, the transfer gets 5 s, and a timeout
    // is later reported as the context's deadline instead of the client's own.
    if (left < timeout) {
      timeout = left;
      deadline_binds = true;
    }
  }

  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary string may go away.
  for (const auto& h : request.headers) headers = curl_slist_append(headers, (h.name + ": " + h.value).c_str());
  // An empty Expect removes the header libcurl may add to larger uploads, which would make it wait
  // for a 100 answer before sending the body.
  headers = curl_slist_append(headers, "Expect:");

  Transfer transfer;
  transfer.request = &request;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; a 3xx answer goes back to the caller as it is.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // Keeps a proxy's answer to CONNECT away from on_header, where its 200 would set head_done
  // before the real server has answered.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // At least 1, because libcurl reads 0 as no timeout at all.
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, timeout.count())));
  if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // CUSTOMREQUEST changes just the method word; the request is still sent the way a POST is,
    // body included. A GET ignores request.body.
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so the request must stay unchanged until the handle is
    // cleaned up. The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  std::string proxy;
  if (options_.proxy == ProxyMode::Environment) {
    proxy = proxy_from_environment(request.url).value_or("");
  } else if (options_.proxy == ProxyMode::Fixed) {
    proxy = options_.proxy_url;
  }
  // An empty proxy also keeps libcurl from reading the environment on its own.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  if (pool_) {
    curl_easy_setopt(easy, CURLOPT_SHARE, pool_->share);
  } else {
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
  }

  curl_multi_add_handle(multi, easy);
  // curl_multi_wakeup may be called from another thread, so a cancel can interrupt the poll below.
  // If the context is already cancelled, the hook runs at once.
  uint64_t hook = ctx.on_cancel([multi] { curl_multi_wakeup(multi); });
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  while (true) {
    int running = 0;
    curl_multi_perform(multi, &running);
    // Tested before the context, so a transfer that has finished keeps its result even if a cancel
    // arrives at the same moment.
    if (running == 0) break;
    if (ctx.done()) {
      cancelled = true;
      break;
    }
    // A passed deadline runs no hooks, so the one-second limit makes sure the context is checked
    // again regularly.
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (ctx.done()) {
      cancelled = true;
      break;
    }
  }
  // Must come before curl_multi_cleanup, because the hook holds the raw multi pointer.
  ctx.remove_on_cancel(hook);
  if (!cancelled) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) result = msg->data.result;
    }
  }
  long status = 0;
  // Read before the cleanup frees the handle. The easy handle then leaves the multi handle before
  // either is freed, and the header list goes last because the easy handle refers to it.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  // Once a final head has arrived, a failure counts as a body failure and carries the status;
  // before that the status is 0.
  const Stage failed_stage = transfer.head_done ? Stage::ReadBody : Stage::Transport;
  const long failed_status = transfer.head_done ? status : 0;
  if (cancelled) {
    Err e = ctx.err().value_or(context_error(ErrKind::Canceled));
    return std::unexpected(Failure{failed_stage, e.rewrap(label + ": " + e.text), failed_status});
  }
  // Tested ahead of the libcurl result, which would otherwise show this stop as a plain write
  // error.
  if (transfer.malformed) {
    return std::unexpected(Failure{Stage::Transport, Err(fmt::format("{}: malformed Content-Length in the answer", label))});
  }
  if (result == CURLE_WRITE_ERROR && transfer.response.over_limit) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    if (result == CURLE_OPERATION_TIMEDOUT) {
      // When the context's deadline set the time, running out of it is that deadline.
      if (deadline_binds) {
        // libcurl's timer can fire just before the context's clock reaches the deadline, since the
        // time left was cut to milliseconds. err() may then still be empty, and the fallback
        // supplies the deadline error.
        Err e = ctx.err().value_or(context_error(ErrKind::DeadlineExceeded));
        return std::unexpected(Failure{failed_stage, e.rewrap(label + ": " + e.text), failed_status});
      }
      // The client's own timeout was the shorter one, but a context that has ended by now still
      // takes precedence as the reason.
      if (auto e = ctx.err()) return std::unexpected(Failure{failed_stage, e->rewrap(label + ": " + e->text), failed_status});
      return std::unexpected(Failure{failed_stage,
                                     Err(fmt::format("{}: {} (Client.Timeout exceeded)", label, detail), ErrKind::Timeout),
                                     failed_status});
    }
    return std::unexpected(Failure{failed_stage, Err(fmt::format("{}: {}", label, detail)), failed_status});
  }
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace kivo::phone::http
