/*
 * Runs a small HTTP server on loopback whose answers come from a handler given by the test. An
 * accept thread starts one worker thread per connection, and the worker reads a request, logs it,
 * calls the handler and writes the response, over and over until either side ends the connection.
 * One mutex guards the log, the open descriptors and the worker list. Shutdown goes in order: stop
 * accepting, wake the workers by shutting down their sockets, then join them.
 */
#include "fake_http_server.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

#include "sync/webdav.hpp"

namespace kivo::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Names are stored in lower case, so the name asked for must be lower case too. A missing header
// and an empty one both give an empty string; has_header tells them apart.
std::string FakeRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return {};
}

bool FakeRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == name; });
}

FakeHttpServer::FakeHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no worker can be added, so the lists taken below are complete.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out and joined after the lock is released, because each worker needs
    // the mutex to finish.
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
}

std::string FakeHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

void FakeHttpServer::write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void FakeHttpServer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (;;) {
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      FakeRequest req;
      const std::string head = buf.substr(0, end);
      // Bytes after the blank line stay in buf: they are the start of the body or of the next
      // request.
      buf.erase(0, end + 4);
      size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const size_t sp1 = request_line.find(' ');
      const size_t sp2 = request_line.find(' ', sp1 + 1);
      req.method = request_line.substr(0, sp1);
      req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (line_end != std::string::npos) {
        const size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        req.headers.emplace_back(lower(line.substr(0, colon)), value);
      }
      // A client that sent this header may hold its body back until it gets the interim answer.
      if (lower(req.header("expect")) == "100-continue") write_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      const std::string length_text = req.header("content-length");
      const size_t length = length_text.empty() ? 0 : std::stoull(length_text);
      while (buf.size() < length) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      {
        // Logged before the handler runs, so a client that has its answer finds the request in the
        // log. The lock is released first, so a handler may call requests() itself.
        std::lock_guard lock(mutex_);
        log_.push_back(req);
      }
      FakeResponse resp = handler_(req);
      // A raw handler writes to the socket itself, and the connection ends after it.
      if (resp.raw) {
        resp.raw(fd);
        goto done;
      }
      std::string out = fmt::format("HTTP/1.1 {} {}\r\n", resp.status, sync::reason_phrase(resp.status));
      for (const auto& [n, v] : resp.headers) out += n + ": " + v + "\r\n";
      if (resp.send_length) {
        out += fmt::format("Content-Length: {}\r\n", resp.body.size());
      } else {
        out += "Connection: close\r\n";
      }
      out += "\r\n";
      out += resp.body;  // one write: a second small one would wait for a delayed ACK
      write_all(fd, out);
      // Without a Content-Length, only closing the connection marks the end of the body.
      if (!resp.send_length || req.method == "HEAD") goto done;
    }
  }
done:
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has already been reused.
  std::lock_guard lock(mutex_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace kivo::testing
