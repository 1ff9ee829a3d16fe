#pragma once
// A small HTTP/1.1 server on a free 127.0.0.1 port, answering every request through one
// handler. Handlers may block (a long poll); connections are kept open between requests.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kivo::phone::testing {

struct ServedRequest {
  std::string method;
  std::string target;  // as sent: "/path?query" or an absolute URL through a proxy
  std::string path;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;
  uint64_t connection = 0;  // which connection carried it, numbered from 1

  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The decoded value of a query parameter, or empty text.
  std::string query_param(std::string_view name) const;
};

struct ServedResponse {
  int status = 200;
  std::string reason;  // the standard one when empty
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Close the connection without an answer.
  bool drop = false;
  // When not empty, written as the whole answer in place of the fields above; the connection
  // is then held open until the client closes it.
  std::string raw;

  static ServedResponse dropped() {
    ServedResponse r;
    r.drop = true;
    return r;
  }
};

class HttpServer {
 public:
  using Handler = std::function<ServedResponse(const ServedRequest&)>;

  explicit HttpServer(Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Stops accepting, closes every connection and waits for the connection threads.
  void stop();

 private:
  void accept_loop();
  void serve(int fd, uint64_t connection);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  uint64_t connections_ = 0;
};

}  // namespace kivo::phone::testing
