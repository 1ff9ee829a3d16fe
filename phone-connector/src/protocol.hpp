#pragma once
// The connector's protocol on its standard streams: one JSON command a line in, one JSON event
// a line out.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/errors.hpp"

namespace kivo::phone {

// One input line. Every key is optional; a missing key leaves the empty value.
struct Command {
  std::string type;
  std::string id;
  std::string text;
  bool final = false;
  std::string transfer;
  std::string file;
  std::string mime;
  int64_t size = 0;
  std::string sha256;
};

// One JSON object; keys matched without regard to case, other keys ignored, a value of the
// wrong JSON type refused.
Result<Command> decode_command(std::string_view line);

// One staged inbound file.
struct IncomingFile {
  std::string file;
  std::string mime;
  int64_t size = 0;
  std::string sha256;
};

struct Event {
  std::vector<IncomingFile> attachments;
  std::string type;
  std::string transfer;
  bool media = false;
  std::string qr;
  std::string id;
  std::string text;
  bool unsupported = false;
};

// The event as one line: keys in the protocol's order, each but `type` left out when empty.
std::string encode_event(const Event& event);

// Reads lines of at most kMaxLine bytes before their line feed from a file descriptor.
class LineReader {
 public:
  static constexpr size_t kMaxLine = 131071;

  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its line feed (and without a carriage return right before it); none
  // at the end of input, on a read error, or when a line is longer than the limit.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;
  bool eof_ = false;
  bool failed_ = false;
};

// Serialises events onto one output; safe to call from any thread. A failed write runs
// `on_failure` (the run cancels itself); later events are still attempted.
class EventWriter {
 public:
  EventWriter(int fd, std::function<void()> on_failure) : fd_(fd), on_failure_(std::move(on_failure)) {}
  void emit(const Event& event);

 private:
  int fd_;
  std::mutex mu_;
  std::function<void()> on_failure_;
};

}  // namespace kivo::phone
