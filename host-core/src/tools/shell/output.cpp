/*
 * Turns a stream's raw bytes into valid UTF-8, keeps a bounded copy for the final result, and
 * batches decoded text into "tools.output" notifications. Decoding comes first: the capture's push
 * returns the new text in full, even the part its own limits refuse, so live output does not
 * depend on what is kept. Once input ends, each half needs its finish call, the capture's before
 * the notifier's, because the former can still yield text for the latter.
 */
#include "tools/shell/output.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "outbox/line_queue.hpp"
#include "outbox/notification.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

namespace kivo::tools::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Clamps at the maximum instead of wrapping; comparing with max - b keeps the test itself from
// overflowing.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t count_lf(std::string_view s) { return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n')); }

// The lines a dropped piece stands for: its line feeds, plus one for an unfinished last line.
uint64_t piece_lines(std::string_view piece, std::string_view whole) {
  return count_lf(piece) + (whole.empty() || whole.back() != '\n' ? 1 : 0);
}

}  // namespace

std::string CapturedOutput::push(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  size_t pos = 0;
  while (pos < pending_.size()) {
    const int step = unicode::utf8_step(pending_, pos);
    // Only an unfinished character at the end gives 0; its bytes stay in pending_ and are decoded
    // with the next push, or by finish.
    if (step == 0) break;  // held back for the next read
    if (step < 0) {
      out += kReplacement;
      pos += static_cast<size_t>(-step);
      continue;
    }
    // Copy the run of whole characters at once.
    size_t end = pos + static_cast<size_t>(step);
    while (end < pending_.size()) {
      const int next = unicode::utf8_step(pending_, end);
      if (next <= 0) break;
      end += static_cast<size_t>(next);
    }
    out.append(pending_, pos, end - pos);
    pos = end;
  }
  pending_.erase(0, pos);
  retain(out);
  return out;
}

std::string CapturedOutput::finish() {
  if (pending_.empty()) return {};
  std::string out = unicode::to_valid_utf8(pending_);
  pending_.clear();
  retain(out);
  return out;
}

void CapturedOutput::omit(std::string_view piece, std::string_view whole) {
  omitted_bytes_ = add_sat(omitted_bytes_, piece.size());
  omitted_lines_ = add_sat(omitted_lines_, piece_lines(piece, whole));
}

void CapturedOutput::retain(std::string_view t) {
  if (t.empty()) return;
  if (truncated_ && text_.size() >= kCaptureMaxBytes) {
    omit(t, t);
    return;
  }
  // With 199999 lines kept, "a\nb" gets a line_room of 2: "a\n" is kept, and "b" counts as 1 byte
  // and 1 line omitted.
  size_t line_room = t.size();
  if (lines_ >= kCaptureMaxLines) {
    line_room = 0;
  } else {
    uint64_t n = lines_;
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\n' && ++n == kCaptureMaxLines) {
        line_room = i + 1;
        break;
      }
    }
  }
  const size_t byte_room = text_.size() >= kCaptureMaxBytes ? 0 : kCaptureMaxBytes - text_.size();
  // The tighter limit wins, then the cut moves back to a character boundary, so keep can be 0
  // while a few bytes of room remain.
  const size_t keep = unicode::utf8_floor_boundary(t, std::min(line_room, byte_room));
  if (keep == 0) {
    truncated_ = true;
    omit(t, t);
    return;
  }
  text_.append(t.substr(0, keep));
  lines_ += count_lf(t.substr(0, keep));
  if (keep < t.size()) {
    truncated_ = true;
    omit(t.substr(keep), t);
  }
}

std::pair<std::string, bool> CapturedOutput::result() const {
  if (!truncated_) return {text_, false};
  // The notice goes on a copy and comes on top of the byte limit; text_ stays as it was, so
  // repeated calls give the same result.
  return {text_ + fmt::format("\n\n[truncated: output exceeded 512KB or 200000 lines; omitted {} bytes and {} lines]",
                              omitted_bytes_, omitted_lines_),
          true};
}

OutputNotifier::OutputNotifier(std::string session_id, std::string tool_call_id, std::string command_shell_id,
                               const outbox::LineSender* outgoing)
    : session_id_(std::move(session_id)),
      tool_call_id_(std::move(tool_call_id)),
      command_shell_id_(std::move(command_shell_id)),
      outgoing_(outgoing && *outgoing ? outgoing : nullptr),
      last_flush_(Clock::now()) {}

void OutputNotifier::drop(std::string_view text) {
  dropped_bytes_ = add_sat(dropped_bytes_, text.size());
  dropped_lines_ = add_sat(dropped_lines_, piece_lines(text, text));
}

void OutputNotifier::push(Stream stream, std::string_view text) {
  if (text.empty()) return;
  if (!outgoing_ || sent_ >= kMaxNotifications) {
    drop(text);
    return;
  }
  std::string& buf = buffer(stream);
  buf.append(text);
  // Age is checked only when text arrives, and both streams share last_flush_, so a flush of one
  // also restarts the wait of the other.
  if (buf.size() >= kNotifyBufferBytes || Clock::now() - last_flush_ >= kNotifyAge) flush_stream(stream);
}

void OutputNotifier::flush_stream(Stream stream) {
  std::string& buf = buffer(stream);
  if (buf.empty()) return;
  std::string chunk = std::move(buf);
  buf.clear();
  // Checked again here because one stream may use up the last notification while the other still
  // has text buffered from before.
  if (sent_ >= kMaxNotifications) {
    drop(chunk);
    return;
  }
  if (!outgoing_) return;
  const Json params{{"chunk", std::move(chunk)},
                    {"commandShellId", command_shell_id_},
                    {"sessionId", session_id_},
                    {"stream", stream == Stream::stdout_ ? "stdout" : "stderr"},
                    {"toolCallId", tool_call_id_}};
  (void)outgoing_->push(outbox::notification_line("tools.output", params));  // a closed queue drops it
  ++sent_;
  last_flush_ = Clock::now();
}

void OutputNotifier::finish() {
  flush_stream(Stream::stdout_);
  flush_stream(Stream::stderr_);
}

}  // namespace kivo::tools::shell
