/*
 * One thread accepts connections and gives each its own worker thread, which cuts requests out of
 * the byte stream, calls the handler and writes the reply. A worker keeps its connection until the
 * peer closes it, a write fails, the handler asks for a drop or sends a raw answer, or stop()
 * runs. The acceptor, the workers and stop() share the lists of open sockets and threads under
 * mu_. Because workers of different connections run side by side, the handler can be called from
 * several threads at once.
 */
#include "http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kivo::phone::testing {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Turns '+' into a space and %XX into one byte, so "a%2Fb+c" gives "a/b c". A '%' with fewer than
// two characters after it is copied as it stands.
std::string url_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send() may take only part of the data, so the loop drops what was sent and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t w = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

}  // namespace

std::string ServedRequest::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

bool ServedRequest::has_header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return true;
  }
  return false;
}

// Walks the parts between '&' signs and returns the first match. Names are compared undecoded. In
// "a=1&b" the part "b" has no '=', so it gives empty text, just as an absent name does; only the
// value is decoded.
std::string ServedRequest::query_param(std::string_view name) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view part = std::string_view(query).substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    size_t eq = part.find('=');
    if (part.substr(0, eq) == name) return eq == std::string_view::npos ? std::string() : url_decode(part.substr(eq + 1));
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return {};
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below for port() and
  // base_url().
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("fake server: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() { stop(); }

void HttpServer::stop() {
  // Only the first caller does the teardown, so the destructor may follow an explicit stop().
  if (stopping_.exchange(true)) return;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor must be joined before the lists are taken: after that no new socket or worker can
  // be added. The lock is not held here because the acceptor takes it to register a connection.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Shutting down wakes workers blocked in recv(), but the close is left to the worker that owns
    // the descriptor. A handler that is blocking is not woken, so the join below lasts until it
    // returns.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  // Joined without the lock, since each worker needs mu_ to take its socket off the list before it
  // ends.
  for (auto& t : workers) t.join();
}

void HttpServer::accept_loop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    uint64_t id = ++connections_;
    workers_.emplace_back([this, fd, id] { serve(fd, id); });
  }
}

void HttpServer::serve(int fd, uint64_t connection) {
  // Kept across requests: bytes that arrive beyond the end of one request are the start of the
  // next one.
  std::string buf;
  char chunk[65536];
  auto fill = [&]() {
    ssize_t r = ::recv(fd, chunk, sizeof chunk, 0);
    if (r <= 0) return false;
    buf.append(chunk, static_cast<size_t>(r));
    return true;
  };
  while (!stopping_) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) goto done;
    }
    {
      ServedRequest req;
      req.connection = connection;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
      req.method = first.substr(0, sp1);
      req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string target = req.target;
      if (size_t scheme = target.find("://"); scheme != std::string::npos) {
        size_t slash = target.find('/', scheme + 3);
        target = slash == std::string::npos ? "/" : target.substr(slash);
      }
      size_t q = target.find('?');
      req.path = target.substr(0, q);
      if (q != std::string::npos) req.query = target.substr(q + 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          // Names are stored in lower case because header() and has_header() lower only the name
          // they are asked for.
          req.headers.emplace_back(lower(line.substr(0, colon)), value);
        }
        pos = e + 2;
      }
      // Without a Content-Length the body is taken as empty.
      size_t length = 0;
      if (req.has_header("content-length")) length = std::stoull(req.header("content-length"));
      while (buf.size() < length) {
        if (!fill()) goto done;
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);

      ServedResponse resp = handler_(req);
      if (resp.drop) goto done;
      if (!resp.raw.empty()) {
        write_all(fd, resp.raw);
        char c;
        // Discards input until the client closes or stop() shuts the socket down, so a client
        // given a short or odd raw answer does not see an early end of stream.
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        goto done;
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                        (resp.reason.empty() ? reason_for(resp.status) : resp.reason) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      // Sent even for an empty body, so the client knows where the reply ends and can use the
      // connection again.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      out += resp.body;
      if (!write_all(fd, out)) goto done;
    }
  }
done:
  std::lock_guard lock(mu_);
  // Removed before the close and under the lock: the kernel may reuse a closed number at once, and
  // stop() would then shut down a stranger's socket.
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace kivo::phone::testing
