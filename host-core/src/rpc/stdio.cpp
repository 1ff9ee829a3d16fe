#include "rpc/stdio.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>
#include <cstring>

#include <unistd.h>

#include "platform/platform.hpp"
#include "support/unicode.hpp"

namespace kivo::rpc {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == 11 || err == 35; }

std::string os_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

// Reads from fd into buf; returns the byte count, 0 at end of input, or -errno on a failure
// that is neither interrupted nor would-block.
ssize_t read_some(int fd, char* buf, size_t cap) {
  for (;;) {
    ssize_t n = ::read(fd, buf, cap);
    if (n >= 0) return n;
    int err = errno;
    if (err == EINTR) continue;
    if (would_block(err)) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    return -err;
  }
}

void reader_main(int fd, StdinSink sink) {
  platform::set_current_thread_name("kivo-host-stdin");
  std::string buf(kReadBuffer, '\0');
  size_t start = 0, end = 0;  // unread bytes of buf
  std::string line;
  bool skipping = false;  // discarding the rest of an over-long line

  auto fail = [&](ssize_t neg) {
    sink.on_event(StdinReadError{os_text(static_cast<int>(-neg))});
  };

  for (;;) {
    if (start == end) {
      ssize_t n = read_some(fd, buf.data(), buf.size());
      if (n < 0) {
        fail(n);
        return;
      }
      if (n == 0) {
        // End of input: a last line without its line feed still counts.
        if (skipping) {
          sink.on_event(StdinTooLarge{peek_jsonrpc_id(line)});
        } else if (!line.empty()) {
          if (!unicode::is_valid_utf8(line)) {
            sink.on_event(StdinReadError{"stream did not contain valid UTF-8"});
            return;
          }
          sink.on_event(StdinLine{std::move(line)});
        }
        sink.on_end();
        return;
      }
      start = 0;
      end = static_cast<size_t>(n);
    }
    const char* base = buf.data() + start;
    size_t avail = end - start;
    const void* nl = std::memchr(base, '\n', avail);
    size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : avail;
    bool line_done = nl != nullptr;
    start += take;

    if (skipping) {
      if (line_done) {
        skipping = false;
        sink.on_event(StdinTooLarge{peek_jsonrpc_id(line)});
        line.clear();
      }
      continue;
    }
    // Keep at most limit + 1 bytes of a line: enough to know it is too long and to peek its id.
    line.append(base, std::min(take, kLineLimit + 1 - line.size()));
    if (line.size() > kLineLimit) {
      // Over the limit whether or not its line feed was the last byte kept; the rest of the
      // line is dropped.
      if (line_done) {
        sink.on_event(StdinTooLarge{peek_jsonrpc_id(line)});
        line.clear();
      } else {
        skipping = true;
      }
      continue;
    }
    if (!line_done) continue;
    if (!unicode::is_valid_utf8(line)) {
      sink.on_event(StdinReadError{"stream did not contain valid UTF-8"});
      return;
    }
    sink.on_event(StdinLine{std::move(line)});
    line = std::string();
  }
}

void writer_main(int fd, outbox::LineReceiver receiver, std::function<void(std::optional<std::string>)> on_status,
                 std::function<void()> after_first_write) {
  platform::set_current_thread_name("kivo-host-stdout");
  std::optional<std::string> status;
  std::vector<std::string> batch;
  std::string joined;
  try {
    while (receiver.pop_all(batch)) {
      // Lines queued together go out in one write; each is still written whole, in order.
      if (batch.size() == 1) {
        status = write_stdout_message(fd, batch.front());
      } else {
        joined.clear();
        for (const auto& l : batch) joined += l;
        status = write_stdout_message(fd, joined);
      }
      batch.clear();
      if (status) break;
      if (after_first_write) {
        // A failing hook never stops the writer.
        try {
          std::exchange(after_first_write, nullptr)();
        } catch (...) {
        }
      }
    }
  } catch (const std::exception& e) {
    status = e.what();
  }
  // Dropping the receiver makes every later push fail instead of piling up.
  { outbox::LineReceiver gone = std::move(receiver); }
  on_status(std::move(status));
}

}  // namespace

std::thread spawn_stdin_reader(int fd, StdinSink sink) {
  return std::thread(reader_main, fd, std::move(sink));
}

std::thread spawn_stdout_writer(int fd, outbox::LineReceiver receiver,
                                std::function<void(std::optional<std::string>)> on_status,
                                std::function<void()> after_first_write) {
  return std::thread(writer_main, fd, std::move(receiver), std::move(on_status), std::move(after_first_write));
}

std::optional<std::string> write_stdout_message(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) return std::string("stdout writer made no progress");
    int err = errno;
    if (err == EINTR || would_block(err)) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    return os_text(err);
  }
  // Nothing is buffered in user space: a completed write is the flush.
  return std::nullopt;
}

Json peek_jsonrpc_id(std::string_view text) {
  std::string_view prefix = text;
  if (text.size() > kIdPeekWindow && unicode::is_char_boundary(text, kIdPeekWindow)) {
    prefix = text.substr(0, kIdPeekWindow);
  }
  if (auto parsed = json::parse_strict(prefix)) {
    if (parsed->is_object()) {
      auto it = parsed->find("id");
      if (it != parsed->end()) return *it;
    }
    return nullptr;
  }
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  const size_t n = prefix.size();
  if (n < 5) return nullptr;
  size_t pos = std::string_view::npos;
  size_t after = 0;
  for (size_t i = 0; i + 5 <= n; ++i) {
    if (prefix.compare(i, 4, "\"id\"") != 0) continue;
    size_t j = i + 4;
    while (j < n && is_ws(prefix[j])) ++j;
    if (j < n && prefix[j] == ':') {
      pos = i;
      after = j + 1;
      break;
    }
  }
  if (pos == std::string_view::npos) return nullptr;
  size_t j = after;
  while (j < n && is_ws(prefix[j])) ++j;
  if (j >= n) return nullptr;
  if (prefix[j] == '"') {
    size_t k = j + 1;
    while (k < n) {
      if (prefix[k] == '\\') {
        k += 2;
        continue;
      }
      if (prefix[k] == '"') break;
      ++k;
    }
    if (k >= n) return nullptr;
    // Raw bytes, escapes left as they stand.
    return Json(std::string(prefix.substr(j + 1, k - j - 1)));
  }
  if (prefix.compare(j, 4, "null") == 0) return nullptr;
  size_t k = j;
  if (prefix[k] == '-') ++k;
  size_t digits_start = k;
  while (k < n && prefix[k] >= '0' && prefix[k] <= '9') ++k;
  if (k == digits_start) return nullptr;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(prefix.data() + j, prefix.data() + k, value);
  if (ec != std::errc()) return nullptr;
  return Json(value);
}

}  // namespace kivo::rpc
