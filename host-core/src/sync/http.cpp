/*
 * Sends single HTTP requests through pooled libcurl handles and sorts the outcome into a response,
 * a transport failure or a cancellation. For each call, send configures a handle, points the
 * header and body callbacks at a Transfer on its own stack, and runs the transfer to its end. A
 * callback stops libcurl by returning a count other than the one it was given; the flags it leaves
 * in Transfer then explain the stop better than libcurl's result code, so send reads them first.
 * Copies of a client share one pool, whose mutexes allow concurrent calls.
 */
#include "sync/http.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>

#include "support/http_length.hpp"
#include "support/unicode.hpp"

namespace kivo::sync {
namespace {

// Runs from the pool's constructor, so libcurl is initialised before a handle is taken; the once
// flag covers several clients being built on different threads.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A variable that is set but blank counts as unset: with the upper-case name holding only spaces,
// the lower-case one is still consulted. Empty when neither has text.
std::string env_value(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name)) {
      std::string_view t = unicode::trim_whitespace(v);
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

// What the callbacks learn during one transfer. headers_done separates a request that got an
// answer, whose status is returned even if the body fails, from one that must throw.
struct Transfer {
  HttpResponse response;
  http_length::DeclaredLength length;
  uint64_t cap = 0;
  bool headers_done = false;
  bool too_large = false;
  bool malformed = false;
};

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// libcurl passes one header line per call, without a terminating zero, hence the view built from
// the length. Returning 0 for a non-empty line aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) answer before it is forgotten.
    t->response.headers.clear();
    t->response.declared_length.reset();
    t->length = {};
    t->headers_done = false;
    t->response.status = 0;
    // For "HTTP/1.1 200 OK" the space is at 8 and the digits at 9 to 11. A line too short for
    // three digits leaves status 0, so the blank line after it never sets headers_done and send
    // throws.
    const size_t sp = line.find(' ');
    if (sp != std::string_view::npos && sp + 4 <= line.size()) {
      int status = 0;
      for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
      }
      t->response.status = status;
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a header block. After a 100 nothing is concluded, and the 200 that
    // follows starts afresh with its own status line.
    if (t->response.status >= 200 || (t->response.status > 0 && t->response.status < 100)) {
      t->headers_done = true;
      // A length that is no plain number, or two that disagree: the answer cannot be framed.
      if (t->length.malformed()) {
        t->malformed = true;
        return 0;
      }
      t->response.declared_length = t->length.value();
      // A length equal to the cap is still read. Since headers_done is already set, the caller
      // gets the status with too_large rather than an exception.
      if (t->response.declared_length && *t->response.declared_length > t->cap) {
        t->too_large = true;
        return 0;  // stop before the body
      }
    }
    return n;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  const size_t colon = line.find(':');
  // A line without a colon is skipped, not treated as an error.
  if (colon == std::string_view::npos) return n;
  HttpHeader h;
  h.name.reserve(colon);
  for (const char c : line.substr(0, colon)) h.name += lower_ascii(c);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  h.value = std::string(value);
  if (h.name == "content-length") t->length.add(value);
  t->response.headers.push_back(std::move(h));
  return n;
}

// Enforces the cap on the bytes that really arrive, which also covers answers that declare no
// length. With a cap of 10 and 8 bytes held, a chunk of 2 fits and a chunk of 3 stops the
// transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->response.body.size() + n > t->cap) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

bool is_timeout(CURLcode rc) { return rc == CURLE_OPERATION_TIMEDOUT; }

// libcurl calls this at least once a second, also while it waits for a silent server.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero result makes libcurl abort; send then finds the token turned and throws Cancelled
  // instead of reporting the abort.
  return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

}  // namespace

// The pool of connections, DNS answers and TLS sessions that every copy of a client uses, and
// the handles of finished requests: a handle used again keeps the wake-up socket pair and
// transfer state libcurl makes for each new one.
struct HttpClient::Shared {
  // Stays null if libcurl cannot create it; requests then run without sharing.
  CURLSH* share = nullptr;
  // One mutex for each kind of shared data, so a DNS lookup does not block access to the
  // connections.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURL*> idle;
  // Bounds the handles kept for reuse, not the number of requests running at once.
  static constexpr size_t kMaxIdle = 16;

  CURL* take() {
    {
      std::lock_guard lk(idle_mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        // Drops the previous request's options, among them its credentials and pointers to a
        // Transfer that no longer exists. Live connections survive the reset.
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    {
      std::lock_guard lk(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(h);
        return;
      }
    }
    // Reached only when the idle list is full, and after its lock is released, so that closing a
    // handle does not hold up other requests.
    curl_easy_cleanup(h);
  }

  Shared() {
    global_init();
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The lock callbacks get this address back, so the object must stay where it is; copying is
    // deleted below for that reason too.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() {
    // Handles go before the share, because libcurl refuses to free a share that handles still use.
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (share) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    // The access kind is ignored: readers lock exclusively too, as the unlock callback is not told
    // which kind it ends. The modulo keeps the index inside the array.
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

HttpClient::HttpClient(HttpTimeouts timeouts, uint64_t body_cap)
    : shared_(std::make_shared<Shared>()), timeouts_(timeouts), body_cap_(body_cap) {}

// The scheme-specific variable wins, and ALL_PROXY is only the fallback. A scheme other than
// "https" takes the HTTP pair.
ProxyChoice proxy_from_environment(std::string_view scheme) {
  ProxyChoice out;
  if (scheme == "https") {
    out.proxy = env_value("HTTPS_PROXY", "https_proxy");
  } else {
    out.proxy = env_value("HTTP_PROXY", "http_proxy");
  }
  if (out.proxy.empty()) out.proxy = env_value("ALL_PROXY", "all_proxy");
  out.no_proxy = env_value("NO_PROXY", "no_proxy");
  return out;
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
  if (request.cancel.stop_requested()) throw Cancelled();
  struct GiveBack {
    Shared& shared;
    void operator()(CURL* h) const { shared.give_back(h); }
  };
  // Returns the handle to the pool on each way out, exceptions included. The deleter holds a plain
  // reference, so the client must outlive the call.
  std::unique_ptr<CURL, GiveBack> handle(shared_->take(), GiveBack{*shared_});
  if (!handle) throw TransportFailure(false, "cannot create an HTTP handle");
  CURL* h = handle.get();
  Transfer t;
  t.cap = body_cap_;
  // The request holds views that need not end in a zero byte, while libcurl expects C strings.
  const std::string url(request.url);
  const std::string method(request.method);
  const std::string_view scheme = std::string_view(url).substr(0, url.find(':'));

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_SHARE, shared_->share);
  // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Sends dot segments in the path as written instead of letting libcurl collapse them.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts_.connect.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts_.total.count()));
  // Without this, a proxy's own 200 reply to CONNECT would reach on_header and pass for the
  // server's final answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy text also keeps libcurl from reading the environment on its own.
  const ProxyChoice proxy = proxy_from_environment(scheme);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());

  // A token without a source can never turn, so such a request skips the progress callback, which
  // libcurl leaves off by default.
  if (request.cancel.stop_possible()) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::stop_token*>(&request.cancel));
  }
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  if (request.basic_auth) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
  }

  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    // libcurl does not copy these bytes: the caller's body must stay valid until the transfer
    // ends. The explicit size above lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // Replaces only the method word. A PUT with a body still runs as a POST transfer, and a PROPFIND
  // without one as a GET.
  if (method != "GET" && method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string lowered;
    for (const char c : name) lowered += lower_ascii(c);
    if (lowered == "content-type") has_content_type = true;
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  // No form content type on a plain body, and no waiting for "100 Continue".
  if (request.body && !has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  // The handle only borrows the list, so it must live past curl_easy_perform.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(h);
  // Checked first, so a stop that arrives during the transfer wins even over a complete response.
  if (request.cancel.stop_requested()) throw Cancelled();
  // Must precede the headers_done test, because on_header sets both flags for such an answer.
  if (t.malformed) throw TransportFailure(false, "malformed Content-Length");
  if (!t.headers_done) {
    if (rc == CURLE_OK) throw TransportFailure(false, "response without headers");
    throw TransportFailure(is_timeout(rc), curl_easy_strerror(rc));
  }
  // Comes before the result code, since the callback's own abort makes that an error as well. The
  // partial body is dropped here, while a failed transfer keeps what it had received.
  if (t.too_large) {
    t.response.body_state = HttpResponse::Body::too_large;
    t.response.body.clear();
  } else if (rc != CURLE_OK) {
    t.response.body_state = HttpResponse::Body::failed;
    t.response.body_failure.emplace(is_timeout(rc), curl_easy_strerror(rc));
  }
  return std::move(t.response);
}

}  // namespace kivo::sync
