/*
 * Translates between lines of JSON text and the program's commands and events. LineReader cuts a
 * descriptor's byte stream into lines of the form decode_command takes, keeping unread bytes
 * between calls. EventWriter encodes an event and holds its mutex for the whole line, so events
 * from several threads do not mix.
 */
#include "protocol.hpp"

#include <unistd.h>

#include <cerrno>

#include "support/json_value.hpp"
#include "support/json_writer.hpp"

namespace kivo::phone {

namespace {

Status decode_into(const json::Value& v, Command& c) {
  constexpr std::string_view r = "command";
  using json::field;
  return json::decode_fields(v, r,
                             {field(r, "type", c.type), field(r, "id", c.id), field(r, "text", c.text),
                              field(r, "final", c.final), field(r, "transfer", c.transfer), field(r, "file", c.file),
                              field(r, "mime", c.mime), field(r, "size", c.size), field(r, "sha256", c.sha256)});
}

}  // namespace

Result<Command> decode_command(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return fail(v.error());
  Command c;
  if (auto s = decode_into(*v, c); !s) return fail(s.error());
  return c;
}

// "type" is always written, while empty strings, false flags and an empty attachment list are left
// out.
std::string encode_event(const Event& e) {
  json::Writer w;
  w.begin_object();
  if (!e.attachments.empty()) {
    w.key("attachments").begin_array();
    for (const IncomingFile& f : e.attachments) {
      w.begin_object();
      w.key("file").string(f.file);
      w.key("mime").string(f.mime);
      w.key("size").integer(f.size);
      w.key("sha256").string(f.sha256);
      w.end_object();
    }
    w.end_array();
  }
  w.key("type").string(e.type);
  if (!e.transfer.empty()) w.key("transfer").string(e.transfer);
  if (e.media) w.key("media").boolean(true);
  if (!e.qr.empty()) w.key("qr").string(e.qr);
  if (!e.id.empty()) w.key("id").string(e.id);
  if (!e.text.empty()) w.key("text").string(e.text);
  if (e.unsupported) w.key("unsupported").boolean(true);
  w.end_object();
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

// An empty result means the end of input or a failure; only a failure sets failed_, and it is
// permanent.
std::optional<std::string> LineReader::next() {
  while (!failed_) {
    // Resumes where the last search stopped, so a long line arriving in parts is not searched from
    // its start each time.
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      // An overlong line ends reading for good rather than being skipped.
      if (nl > kMaxLine) break;
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > kMaxLine) break;
    // A last line without a newline is still delivered; the call after it finds the buffer empty
    // and reports the end.
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    char chunk[65536];
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      break;
    }
    if (r == 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<size_t>(r));
  }
  failed_ = true;
  return std::nullopt;
}

void EventWriter::emit(const Event& event) {
  const std::string line = encode_event(event);
  bool failed = false;
  {
    std::lock_guard lock(mu_);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t w = ::write(fd_, line.data() + done, line.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        break;
      }
      done += static_cast<size_t>(w);
    }
  }
  // Called after the mutex is released, so the callback may itself emit without blocking on it.
  if (failed && on_failure_) on_failure_();
}

}  // namespace kivo::phone
