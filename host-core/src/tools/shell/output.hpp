#pragma once
// A Bash call's output: the bounded capture of each stream that the model gets at the end, and
// the live "tools.output" notifications, batched by size and age.
//
// Both take decoded text only: CapturedOutput turns a stream's raw bytes into UTF-8 (a
// character split across reads is held back until it is whole; an invalid sequence becomes
// one U+FFFD), so no notification and no capture ever splits a character.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kivo::outbox {
class LineSender;
}

namespace kivo::tools::shell {

enum class Stream { stdout_, stderr_ };

inline constexpr size_t kCaptureMaxBytes = 524288;   // shown as "512KB"
inline constexpr uint64_t kCaptureMaxLines = 200000;
inline constexpr size_t kNotifyBufferBytes = 16384;
inline constexpr std::chrono::milliseconds kNotifyAge{100};
inline constexpr uint64_t kMaxNotifications = 1024;

class CapturedOutput {
 public:
  // Appends raw bytes; the newly decoded text (possibly empty).
  std::string push(std::string_view bytes);
  // Decodes what is held back (each broken sequence one U+FFFD); possibly empty.
  std::string finish();
  // The kept text, with the truncation notice when something was not kept; and the flag.
  std::pair<std::string, bool> result() const;

  bool truncated() const { return truncated_; }
  uint64_t omitted_bytes() const { return omitted_bytes_; }
  uint64_t omitted_lines() const { return omitted_lines_; }

 private:
  void retain(std::string_view text);
  void omit(std::string_view piece, std::string_view whole);

  std::string text_;
  std::string pending_;
  uint64_t lines_ = 0;
  uint64_t omitted_bytes_ = 0;
  uint64_t omitted_lines_ = 0;
  bool truncated_ = false;
};

class OutputNotifier {
 public:
  using Clock = std::chrono::steady_clock;

  // `outgoing` may be null: nothing is sent then, and the text counts as dropped.
  OutputNotifier(std::string session_id, std::string tool_call_id, std::string command_shell_id,
                 const outbox::LineSender* outgoing);

  void push(Stream stream, std::string_view text);
  void flush_stream(Stream stream);
  // Sends what is still buffered: standard output, then standard error.
  void finish();

  Clock::time_point last_flush() const { return last_flush_; }
  uint64_t sent() const { return sent_; }
  uint64_t dropped_bytes() const { return dropped_bytes_; }

 private:
  void drop(std::string_view text);
  std::string& buffer(Stream s) { return s == Stream::stdout_ ? stdout_ : stderr_; }

  std::string session_id_, tool_call_id_, command_shell_id_;
  const outbox::LineSender* outgoing_;
  std::string stdout_, stderr_;
  Clock::time_point last_flush_;
  uint64_t sent_ = 0;
  uint64_t dropped_bytes_ = 0;
  uint64_t dropped_lines_ = 0;
};

}  // namespace kivo::tools::shell
