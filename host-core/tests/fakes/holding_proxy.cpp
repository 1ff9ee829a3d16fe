/*
 * Relays HTTP/1.1 from clients to one loopback port and keeps chosen requests back until enough of
 * them have arrived. An accepted connection gets its own thread in serve, which reads a request
 * whole, offers it to the rules, logs it, waits on the rule that took it, and then forwards it and
 * relays the answer. A HoldRule is shared by the test and these threads under its own mutex; where
 * both are needed, the proxy's mutex is taken first. The destructor wakes blocked threads by
 * shutting down their sockets and cancelling the rules, then joins them.
 */
#include "holding_proxy.hpp"

#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <stdexcept>

#include <fmt/format.h>

namespace kivo::testing {
namespace proxy_wire {
namespace {

// Checked before each read, so the buffer can pass it by one chunk.
constexpr size_t kMaxHead = 64 * 1024;

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into an error; without it SIGPIPE could end the whole test process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The bytes of one side of a connection, read as far as a message needs.
class Reader {
 public:
  // The descriptor is borrowed; serve closes it through forget_fd.
  explicit Reader(int fd) : fd_(fd) {}

  // The head through its blank line; nullopt at the end of the stream or past kMaxHead.
  std::optional<std::string> head() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      // A head that is complete in the buffer is returned even when the bytes behind it exceed the
      // limit.
      if (buf_.size() > kMaxHead || !fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    return out;
  }
  // One line with its CRLF, appended to `out`.
  bool line(std::string& out) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos) {
      if (buf_.size() > kMaxHead || !fill()) return false;
    }
    out.append(buf_, 0, end + 2);
    buf_.erase(0, end + 2);
    return true;
  }
  // Nothing is appended when the stream ends early; the bytes that came stay in the buffer.
  bool exact(uint64_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!fill()) return false;
    }
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  // Bytes read from the stream so far.
  size_t received() const { return received_; }
  // An error ends the body just as a close does, so a cut cannot be told from the proper end.
  void rest(std::string& out) {
    while (fill()) {
    }
    out += buf_;
    buf_.clear();
  }

 private:
  // Blocks for at least one byte. False means the end of the stream or an error, including a
  // shutdown by the destructor.
  bool fill() {
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      received_ += static_cast<size_t>(n);
      buf_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_;
  // Bytes read beyond the last message, such as the start of the next request. One Reader
  // therefore has to serve a connection for its whole life.
  std::string buf_;
  // Grows with what arrives, not with what is handed out, so serve can tell whether any byte of an
  // answer has come.
  size_t received_ = 0;
};

// The cast is needed because tolower is undefined for negative values other than EOF, which a
// plain char may hold.
char lower_char(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

// A parsed head; the bytes themselves are forwarded as they came.
struct Head {
  std::string first_line;
  std::vector<std::pair<std::string, std::string>> fields;

  explicit Head(std::string_view raw) {
    size_t pos = raw.find("\r\n");
    first_line = std::string(raw.substr(0, pos));
    // `pos` stands at the CRLF of the line before. The blank line that ends the head has no colon
    // and is skipped, and then pos + 2 reaches the end.
    while (pos != std::string_view::npos && pos + 2 < raw.size()) {
      const size_t start = pos + 2;
      pos = raw.find("\r\n", start);
      const std::string_view line = raw.substr(start, pos - start);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      fields.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  // The views point into `fields` and last no longer than this Head.
  std::vector<std::string_view> all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields) {
      if (iequals(n, name)) out.emplace_back(v);
    }
    return out;
  }
  // True when a comma-separated field of that name lists `token`.
  bool lists(std::string_view name, std::string_view token) const {
    // Items are compared whole and without case: "keep-alive, Close" lists "close", while "closed"
    // does not match.
    for (std::string_view v : all(name)) {
      while (!v.empty()) {
        const size_t comma = v.find(',');
        std::string_view item = v.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (iequals(item, token)) return true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    return false;
  }
};

enum class Framing { none, length, chunked, until_close, invalid };

struct BodyFrame {
  Framing framing = Framing::none;
  uint64_t length = 0;
};

// The whole text must be digits that fit 64 bits: "", "+5", "12x" and an overflowing number give
// nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Chunked wins over a length; differing lengths make the message unreadable.
BodyFrame frame_of(const Head& head, bool is_response) {
  if (head.lists("transfer-encoding", "chunked")) return {Framing::chunked, 0};
  const auto lengths = head.all("content-length");
  if (!lengths.empty()) {
    const auto n = decimal(lengths.front());
    for (std::string_view l : lengths) {
      // Compared by value, so a repeated "5" is accepted, while "5" with "6" or one unreadable
      // length is not.
      if (!n || decimal(l) != n) return {Framing::invalid, 0};
    }
    return {Framing::length, *n};
  }
  // With neither field a request has no body, but an answer runs until the server closes.
  return {is_response ? Framing::until_close : Framing::none, 0};
}

// Appends the body's bytes, chunk lines and trailers included, to `out`.
bool read_body(Reader& in, BodyFrame frame, std::string& out) {
  switch (frame.framing) {
    case Framing::none: return true;
    case Framing::length: return in.exact(frame.length, out);
    case Framing::until_close: in.rest(out); return true;
    case Framing::invalid: return false;
    case Framing::chunked:
      for (;;) {
        const size_t start = out.size();
        if (!in.line(out)) return false;
        // A view into `out`, parsed before the next append, which may move the string's storage.
        std::string_view size_text = std::string_view(out).substr(start, out.size() - start - 2);
        size_text = size_text.substr(0, size_text.find(';'));
        while (!size_text.empty() && size_text.back() == ' ') size_text.remove_suffix(1);
        uint64_t size = 0;
        const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
        if (size_text.empty() || ec != std::errc() || end != size_text.data() + size_text.size()) return false;
        if (size == 0) {
          for (;;) {
            const size_t trailer = out.size();
            if (!in.line(out)) return false;
            // Two bytes are a bare CRLF, the end of the trailers; longer lines are trailer fields
            // and stay in `out`.
            if (out.size() - trailer == 2) return true;
          }
        }
        if (!in.exact(size + 2, out)) return false;
      }
  }
  return false;
}

// Gives 0 for a line it cannot read. Twelve characters is the length of "HTTP/1.1 204", the
// shortest form with a full code.
int status_of(const std::string& status_line) {
  // "HTTP/1.1 204 No Content"
  if (!status_line.starts_with("HTTP/") || status_line.size() < 12) return 0;
  const size_t sp = status_line.find(' ');
  if (sp == std::string::npos) return 0;
  return static_cast<int>(decimal(std::string_view(status_line).substr(sp + 1, 3)).value_or(0));
}

// True when the upstream connection has nothing to say: a server that closed an idle
// keep-alive connection (or spoke out of turn) makes the next request open another.
bool idle_and_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The zero timeout makes this a look without waiting. Readable data, a close and a poll error
  // all give false.
  return ::poll(&p, 1, 0) == 0;
}

// Without this, Nagle's algorithm may keep a small write back until an earlier one is
// acknowledged, which would disturb the timing of a head and body sent apart.
void no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace
}  // namespace proxy_wire

using namespace proxy_wire;

// ---- Rules ------------------------------------------------------------------------------

HoldRule::HoldRule(std::string method, const std::string& path_regex, size_t count, HoldOptions options)
    : method_(std::move(method)), path_(path_regex), count_(count), options_(options) {}

size_t HoldRule::arrived() const {
  std::lock_guard lock(mu_);
  return arrived_;
}

bool HoldRule::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool HoldRule::timed_out() const {
  std::lock_guard lock(mu_);
  return timed_out_;
}

// Returns at once when enough have already come, and false when `within` runs out first.
bool HoldRule::wait_arrived(size_t n, std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return arrived_ >= n; });
}

bool HoldRule::wait_released(std::chrono::milliseconds within) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, within, [&] { return released_; });
}

// With a count of 2, the first request starts the deadline and the second releases both; a third
// is not taken and passes on. The deadline belongs to the group and is not extended by later
// arrivals. The pattern may match anywhere in the path, so a full match needs anchors.
bool HoldRule::take(const std::string& method, const std::string& path) {
  std::lock_guard lock(mu_);
  if (released_ || cancelled_ || method != method_ || !std::regex_search(path, path_)) return false;
  ++arrived_;
  const auto now = Clock::now();
  if (arrived_ == 1) deadline_ = now + std::chrono::milliseconds(options_.timeout_ms);
  if (arrived_ >= count_) {
    released_ = true;
    release_at_ = now;
  }
  cv_.notify_all();
  return true;
}

// Call it only after take has accepted the request, since take sets the deadline. Requests of one
// rule get the same release time, so their body delays count from one moment.
std::optional<HoldRule::Clock::time_point> HoldRule::wait_for_release() {
  std::unique_lock lock(mu_);
  while (!released_ && !cancelled_) {
    // Checked again after a timeout, because a release or a cancel may have come just as the wait
    // ended. The first thread past the deadline releases the rule for all its waiters.
    if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && !released_ && !cancelled_) {
      released_ = true;
      timed_out_ = true;
      release_at_ = Clock::now();
      cv_.notify_all();
    }
  }
  // A release that came before the cancel still counts.
  if (cancelled_ && !released_) return std::nullopt;
  return release_at_;
}

void HoldRule::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  cv_.notify_all();
}

// ---- Proxy ------------------------------------------------------------------------------

HoldingProxy::HoldingProxy(uint16_t upstream_port) : upstream_port_(upstream_port) {
  // Listening starts before the thread does and fills in port_, so a client can connect as soon as
  // the constructor returns.
  listen_fd_ = listen_on_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HoldingProxy::~HoldingProxy() {
  {
    std::lock_guard lock(mu_);
    // Set first: from here accept_loop and connect_upstream register no more sockets.
    stopping_ = true;
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // After the join workers_ can no longer grow, and the listening descriptor is closed only when
  // no thread uses it.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // Only shut down, which wakes blocked reads and writes; the serving thread still closes its
    // own sockets.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    for (const auto& rule : rules_) rule->cancel();
    workers = std::move(workers_);
  }
  // Joined without the mutex, because ending threads need it in forget_fd.
  for (auto& t : workers) t.join();
}

std::string HoldingProxy::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Rules are asked in the order they were added, and a released one takes nothing more. Two equal
// holds of 2 therefore take requests 1 and 2, then 3 and 4.
std::shared_ptr<HoldRule> HoldingProxy::hold(std::string method, const std::string& path_regex, size_t count,
                                             HoldOptions options) {
  auto rule = std::make_shared<HoldRule>(std::move(method), path_regex, count, options);
  std::lock_guard lock(mu_);
  rules_.push_back(rule);
  return rule;
}

std::vector<ProxiedRequest> HoldingProxy::requests() const {
  std::lock_guard lock(mu_);
  std::vector<ProxiedRequest> out;
  for (const auto& e : log_) out.push_back(e.request);
  return out;
}

// Counts accepted client connections, not those opened to the upstream.
size_t HoldingProxy::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void HoldingProxy::clear() {
  std::lock_guard lock(mu_);
  log_.clear();
}

void HoldingProxy::log_status(uint64_t id, int status) {
  std::lock_guard lock(mu_);
  // Searched from the end, where a request still waiting for its status is likely to be. After
  // clear the entry may be gone, and then nothing happens.
  for (auto it = log_.rbegin(); it != log_.rend(); ++it) {
    if (it->id == id) {
      it->request.status = status;
      return;
    }
  }
}

// True when the time has come, false when the destructor ended the pause early.
bool HoldingProxy::pause_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mu_);
  return !stop_cv_.wait_until(lock, until, [&] { return stopping_; });
}

// Removal and close happen under one lock, so the destructor cannot shut down a descriptor number
// that has since gone to another socket. A negative fd is ignored.
void HoldingProxy::forget_fd(int fd) {
  if (fd < 0) return;
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

int HoldingProxy::connect_upstream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  {
    // Registered before connecting, so that the destructor can cut a connect in progress.
    std::lock_guard lock(mu_);
    // The destructor may already have gone through open_fds_, and a socket added now would not be
    // cut.
    if (stopping_) {
      ::close(fd);
      return -1;
    }
    open_fds_.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(upstream_port_);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    forget_fd(fd);
    return -1;
  }
  no_delay(fd);
  return fd;
}

void HoldingProxy::accept_loop() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that left before being accepted does not stop the loop;
      // other errors do, including the one after the listener's shutdown.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held from the check to the registration, so the destructor either finds this socket and its
    // thread in the lists or they are never added.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    no_delay(fd);
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HoldingProxy::serve(int client_fd) {
  Reader client(client_fd);
  int upstream_fd = -1;
  // Made anew with each upstream connection, so that left-over bytes and the byte count of an old
  // one do not carry over.
  std::optional<Reader> upstream;
  const auto stopping = [&] {
    std::lock_guard lock(mu_);
    return stopping_;
  };
  // Interim answers are relayed as they come; the final one ends the exchange.
  const auto relay_answer = [&](int to, Reader& from, const std::string& method, uint64_t id, bool& close_after) {
    for (;;) {
      const auto answer_head = from.head();
      if (!answer_head) return false;
      const Head answer(*answer_head);
      const int status = status_of(answer.first_line);
      // 101 counts as final, because the connection changes its protocol after it.
      if (status >= 100 && status < 200 && status != 101) {
        if (!send_all(to, *answer_head)) return false;
        continue;
      }
      // Logged before the client gets the answer, so a test that has its answer also finds the
      // status.
      log_status(id, status);
      std::string bytes = *answer_head;
      BodyFrame frame = frame_of(answer, true);
      // These answers have no body even when they carry a Content-Length; waiting for one would
      // block on bytes that never come.
      if (method == "HEAD" || status == 204 || status == 304 || status < 200) frame = {Framing::none, 0};
      const bool read = read_body(from, frame, bytes);
      // A tunnel or a body ended by the close cannot be carried on this connection.
      close_after = close_after || frame.framing == Framing::until_close || status == 101 ||
                    answer.lists("connection", "close");
      // A body that ends short of its length is not passed on: the client sees its connection
      // close without a final answer.
      return read && send_all(to, bytes);
    }
  };
  for (;;) {
    // The request, whole, before anything of it goes on.
    const auto head_bytes = client.head();
    if (!head_bytes) break;
    const Head head(*head_bytes);
    std::string body;
    if (!read_body(client, frame_of(head, false), body)) break;
    const std::string& line = head.first_line;
    const size_t sp1 = line.find(' ');
    // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, giving the method "GET", the target
    // "/a?b" and the path "/a".
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) break;
    ProxiedRequest seen;
    seen.method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    seen.path = target.substr(0, target.find('?'));

    std::shared_ptr<HoldRule> rule;
    uint64_t id = 0;
    {
      // Logged in the step that takes it: a test that saw a hold take a request and then sends
      // another finds the two in that order.
      std::lock_guard lock(mu_);
      for (const auto& r : rules_) {
        // The first rule that takes the request ends the search, so it counts towards one rule at
        // most.
        if (r->take(seen.method, seen.path)) {
          rule = r;
          break;
        }
      }
      seen.held = rule != nullptr;
      id = next_id_++;
      log_.push_back({id, seen});
    }
    auto release_at = std::chrono::steady_clock::now();
    int body_delay_ms = 0;
    if (rule) {
      const auto at = rule->wait_for_release();
      // Cancelled by the destructor: nothing of this request has gone upstream.
      if (!at) break;
      release_at = *at;
      body_delay_ms = rule->options_.body_delay_ms;
    }

    // The poll sees a close only once it arrived: a server can still be closing a kept
    // connection when the next request goes out on it. A kept connection that ends before the
    // first byte of an answer is such a close, and the request goes again on a new one, as an
    // HTTP client does; the log keeps one entry for it.
    bool close_after = head.lists("connection", "close");
    bool answered = false;
    bool may_resend = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (upstream_fd >= 0 && (attempt > 0 || !idle_and_open(upstream_fd))) {
        forget_fd(upstream_fd);
        upstream_fd = -1;
      }
      // Only a kept connection can have been closing unnoticed; a failure on a fresh one is not
      // tried again.
      may_resend = upstream_fd >= 0;
      if (upstream_fd < 0) {
        upstream_fd = connect_upstream();
        if (upstream_fd < 0) break;
        upstream.emplace(upstream_fd);
      }
      const size_t received_before = upstream->received();
      bool sent;
      // The head goes out at the release and the body after the delay, counted from the release
      // and not from the end of sending the head.
      if (body_delay_ms > 0 && !body.empty()) {
        sent = send_all(upstream_fd, *head_bytes) &&
               pause_until(release_at + std::chrono::milliseconds(body_delay_ms)) && send_all(upstream_fd, body);
      } else {
        sent = send_all(upstream_fd, *head_bytes + body);  // one write, as a client sends it
      }
      if (sent) answered = relay_answer(client_fd, *upstream, seen.method, id, close_after);
      // Any byte received means that an answer had begun, so no second send. During shutdown the
      // cut is the destructor's own and is no reason to resend.
      may_resend = may_resend && !answered && upstream->received() == received_before && !stopping();
      if (!may_resend) break;
    }
    // Reached without a connection only when connecting failed, so the client gets an answer in
    // the server's place.
    if (upstream_fd < 0) {
      send_all(client_fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      break;
    }
    if (!answered || close_after) break;
  }
  // May still be -1 here, which forget_fd accepts.
  forget_fd(upstream_fd);
  forget_fd(client_fd);
}

}  // namespace kivo::testing
