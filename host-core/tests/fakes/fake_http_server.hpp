#pragma once
// A scriptable HTTP/1.1 server on a free 127.0.0.1 port, for peers that a real server will not
// imitate: a handler function answers each request, and may take over the socket to send
// something broken (a slow body, a cut connection).
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first header of that (lower-case) name, or "" when there is none.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // Without a length the body ends when the connection closes.
  bool send_length = true;
  // When set, writes the whole answer itself; the connection is closed afterwards.
  std::function<void(int fd)> raw{};
};

// An answer with a status, a body and any headers.
inline FakeResponse reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

class FakeHttpServer {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // Every request received so far, in arrival order.
  std::vector<FakeRequest> requests() const;
  void clear_requests();

  // Writes all of `bytes`, ignoring a peer that went away.
  static void write_all(int fd, std::string_view bytes);

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::vector<FakeRequest> log_;
};

}  // namespace kivo::testing
