#pragma once
// The HTTP client under the WebDAV transport, on libcurl.
//
// One request at a time per call, any number of calls at once: connections, DNS answers and
// TLS sessions are shared between copies of a client through one pool. Redirects are never
// followed, only http and https are spoken, server certificates are verified against the
// system's public roots, and the only proxies are those of the standard environment
// variables (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY and NO_PROXY, upper case first, then lower
// case), read by the host itself for each request.
//
// A response body is read in chunks up to a cap; a declared length above the cap (one beyond
// 64 bits included) stops the transfer before the body is read. A Content-Length that is no
// plain decimal number, or two that differ, make the answer a transport failure.
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::sync {

struct HttpTimeouts {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds total{60000};  // from the start of connecting to the last body byte
};

// A request that got no response: nothing reached the caller but the kind of failure.
class TransportFailure : public std::exception {
 public:
  TransportFailure(bool timed_out, std::string detail) : timed_out_(timed_out), detail_(std::move(detail)) {}
  bool timed_out() const { return timed_out_; }
  // libcurl's text, for diagnostics only.
  const std::string& detail() const { return detail_; }
  const char* what() const noexcept override { return detail_.c_str(); }

 private:
  bool timed_out_;
  std::string detail_;
};

// A request, or the sync run around it, given up because its cancellation flag turned (the
// host is shutting down). Deliberately not a kivo::Error: nothing records it as a failure of
// the server, and handlers that absorb server errors let it pass.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

struct HttpHeader {
  std::string name;  // lower case
  std::string value;  // as sent, without the line break; leading blanks removed
};

struct HttpResponse {
  enum class Body : uint8_t { complete, too_large, failed };

  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response, in the order received
  std::optional<uint64_t> declared_length;
  std::string body;
  Body body_state = Body::complete;
  std::optional<TransportFailure> body_failure;  // set when body_state is failed
};

struct HttpRequest {
  std::string_view method;
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string_view> body;
  // Basic authentication when set; an empty password is still sent.
  std::optional<std::pair<std::string, std::string>> basic_auth;
  // When it turns, the transfer stops within about a second and send throws Cancelled.
  std::stop_token cancel;
};

class HttpClient {
 public:
  HttpClient(HttpTimeouts timeouts, uint64_t body_cap);

  // Throws TransportFailure when no response arrived, Cancelled when the request's
  // cancellation flag turned first. A response whose body could not be
  // read whole comes back with its status and body_state saying why.
  HttpResponse send(const HttpRequest& request) const;

  const HttpTimeouts& timeouts() const { return timeouts_; }

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  HttpTimeouts timeouts_;
  uint64_t body_cap_;
};

// The proxy the environment names for a URL of `scheme`, and the hosts it exempts.
struct ProxyChoice {
  std::string proxy;     // empty for none
  std::string no_proxy;  // curl's list syntax
};
ProxyChoice proxy_from_environment(std::string_view scheme);

}  // namespace kivo::sync
