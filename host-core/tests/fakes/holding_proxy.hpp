#pragma once
// An HTTP/1.1 forwarding proxy on a free 127.0.0.1 port that makes races between hosts certain.
//
// A test points each host's WebDAV endpoint at it; every request is forwarded byte for byte to
// the upstream server on 127.0.0.1 and its answer relayed back. A client connection gets its own
// upstream connection, so requests from two hosts reach the server on two connections, as they
// would without the proxy. An upstream connection the server closed while idle is opened again
// for the next request, and so is one that the server closed as the request went out on it;
// an answer that ends its connection ends the client's too.
//
// A hold rule keeps the first `count` matching requests back until all of them have arrived,
// from any connections, and then lets them go at the same moment. With a body delay it sends
// their heads first and their bodies only after the delay, so that a server which checks the
// preconditions before it reads a body has checked every held request's before any write.
//
// A request is read whole (Content-Length or chunked body) before it goes on, so a client that
// sends "Expect: 100-continue" waits out its own pause first; the host's client never does.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kivo::testing {

struct HoldOptions {
  // Between the released requests' heads and their bodies.
  int body_delay_ms = 0;
  // From the first matching request: the rule then lets go what it holds, and records that.
  int timeout_ms = 10000;
};

// One armed rule. It fires once: after its release, matching requests pass.
class HoldRule {
 public:
  HoldRule(std::string method, const std::string& path_regex, size_t count, HoldOptions options);

  // Matching requests held so far, or let go by the release.
  size_t arrived() const;
  bool released() const;
  // True when the timeout released the rule before `count` requests arrived.
  bool timed_out() const;
  // False when `within` passed first.
  bool wait_arrived(size_t n, std::chrono::milliseconds within) const;
  bool wait_released(std::chrono::milliseconds within) const;

 private:
  friend class HoldingProxy;
  using Clock = std::chrono::steady_clock;

  // Takes a request when it matches and the rule has not fired.
  bool take(const std::string& method, const std::string& path);
  // Blocks a taken request until the release; returns its moment. Nullopt when cancelled.
  std::optional<Clock::time_point> wait_for_release();
  void cancel();

  const std::string method_;
  const std::regex path_;
  const size_t count_;
  const HoldOptions options_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t arrived_ = 0;
  bool released_ = false;
  bool timed_out_ = false;
  bool cancelled_ = false;
  Clock::time_point deadline_{};
  Clock::time_point release_at_{};
};

struct ProxiedRequest {
  std::string method;
  std::string path;  // the URL path as sent, without the query
  int status = 0;    // the upstream's final status; 0 while unanswered or when none came
  bool held = false;
};

class HoldingProxy {
 public:
  explicit HoldingProxy(uint16_t upstream_port);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  // Arms a rule for requests of exactly `method` whose URL path (as sent, not decoded) the
  // ECMAScript `path_regex` is found in.
  // A request is taken by the first armed rule that matches and has not fired.
  std::shared_ptr<HoldRule> hold(std::string method, const std::string& path_regex, size_t count,
                                 HoldOptions options = {});

  // Every request read so far, in the order they arrived whole.
  std::vector<ProxiedRequest> requests() const;
  void clear();
  // Client connections accepted so far.
  size_t connections() const;

 private:
  void accept_loop();
  void serve(int client_fd);
  int connect_upstream();
  void forget_fd(int fd);
  void log_status(uint64_t id, int status);
  // Sleeps until `until`, or less when the proxy stops; false when it stopped.
  bool pause_until(std::chrono::steady_clock::time_point until);

  const uint16_t upstream_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<std::shared_ptr<HoldRule>> rules_;
  struct Entry {
    uint64_t id;
    ProxiedRequest request;
  };
  std::vector<Entry> log_;
  uint64_t next_id_ = 1;
  size_t connections_ = 0;
};

}  // namespace kivo::testing
