#pragma once
// HTTP requests through libcurl. A client has one overall timeout per request, never follows a
// redirect (a 3xx answer comes back as it is), speaks only http and https, and takes its proxy
// from the environment, from a fixed URL, or not at all. A request ends early when its context
// ends, and its timeout never reaches past the context's deadline.
//
// A request whose URL or header values hold a control character is refused unsent. An answer
// whose Content-Length is no plain decimal number, or comes twice with different values, is a
// transport failure; one above the request's body limit (beyond 64 bits included) comes back at
// once as `over_limit`, its body unread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.hpp"
#include "support/errors.hpp"

namespace kivo::phone::http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // At most this many body bytes are kept; the transfer stops once more arrive, or at the
  // head when the declared length is larger (then no body is kept), and the response says so
  // in `over_limit`.
  size_t max_body = 64u << 20;
};

struct Response {
  long status = 0;
  // The status line after the protocol: "413 Payload Too Large".
  std::string status_text;
  std::vector<Header> headers;
  std::string body;
  bool over_limit = false;

  // The first value of a header (names compared without regard to case), or empty text.
  std::string header(std::string_view name) const;
};

enum class Stage {
  NewRequest,  // the request could not be built (a URL that does not parse)
  Transport,   // no answer arrived
  ReadBody,    // the answer's head arrived, its body failed
};

struct Failure {
  Stage stage;
  Err err;
  long status = 0;  // the answer's status when its head arrived
};

enum class ProxyMode {
  Environment,  // HTTPS_PROXY / HTTP_PROXY / NO_PROXY in either case
  Direct,       // no proxy at all, whatever the environment says
  Fixed,        // always `proxy_url`
};

struct ClientOptions {
  std::chrono::milliseconds timeout{15000};
  ProxyMode proxy = ProxyMode::Environment;
  std::string proxy_url;
  // Keep connections open between requests of this client. Off, every request opens its own.
  bool reuse_connections = true;
};

inline ClientOptions client_options(std::chrono::milliseconds timeout, ProxyMode proxy = ProxyMode::Environment,
                                    bool reuse_connections = true) {
  ClientOptions o;
  o.timeout = timeout;
  o.proxy = proxy;
  o.reuse_connections = reuse_connections;
  return o;
}

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::expected<Response, Failure> send(const Context& ctx, const Request& request) const;
  const ClientOptions& options() const { return options_; }

 private:
  struct Pool;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Whether the text holds a control character (a byte below 0x20, or 0x7F), which no header
// value, token or URL may carry.
bool has_control(std::string_view s);

// The proxy the environment names for `url`: HTTPS_PROXY or https_proxy for https, HTTP_PROXY
// or http_proxy for http (upper case first), none for localhost, loopback addresses and hosts
// that NO_PROXY or no_proxy exempts. A proxy without a scheme is taken as http.
std::optional<std::string> proxy_from_environment(std::string_view url);

}  // namespace kivo::phone::http
