#include "tools/search/reported_files.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_access.hpp"

namespace kivo::tools::search {
namespace {

// How much longer than the reported text a line may be and still match: the carriage returns
// rg took off its end.
constexpr size_t kSlack = 64;
constexpr size_t kReadChunk = 65536;

// Goes through a file's bytes line by line and compares each reported line as it completes.
class LineCheck {
 public:
  explicit LineCheck(const std::vector<ReportedLine>& lines) : lines_(lines) {}

  // False once a reported line does not match.
  bool feed(std::string_view chunk) {
    while (ok_ && !chunk.empty() && next_ < lines_.size()) {
      const auto* nl = static_cast<const char*>(std::memchr(chunk.data(), '\n', chunk.size()));
      const size_t len = nl ? static_cast<size_t>(nl - chunk.data()) : chunk.size();
      if (line_ == lines_[next_].line) take(chunk.substr(0, len));
      started_ = true;
      if (!nl) break;
      end_line();
      chunk.remove_prefix(len + 1);
    }
    return ok_;
  }

  // Every reported line is checked.
  bool done() const { return next_ >= lines_.size(); }

  // At the end of the file (a last line without "\n" counts): every reported line matched.
  bool finish() {
    if (ok_ && started_ && next_ < lines_.size()) end_line();
    return ok_ && done();
  }

 private:
  void take(std::string_view piece) {
    const ReportedLine& r = lines_[next_];
    const size_t cap = (r.bytes ? r.bytes->size() : r.text.size()) + kSlack;
    const size_t room = cap - std::min(cap, kept_.size());
    if (piece.size() > room) overflow_ = true;
    kept_.append(piece.substr(0, room));
  }

  void end_line() {
    if (next_ < lines_.size() && line_ == lines_[next_].line) {
      ok_ = matches(lines_[next_]);
      ++next_;
    }
    kept_.clear();
    overflow_ = false;
    started_ = false;
    ++line_;
  }

  bool matches(const ReportedLine& r) const {
    std::string_view raw = kept_;
    if (!overflow_) {
      while (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    }
    if (r.bytes) return !overflow_ && raw == *r.bytes;
    if (!r.cut) return !overflow_ && raw == r.text;
    // Cut to the row cut: the line begins with the text and goes on.
    return (overflow_ || raw.size() > r.text.size()) && raw.starts_with(r.text);
  }

  const std::vector<ReportedLine>& lines_;
  size_t next_ = 0;
  uint64_t line_ = 1;
  std::string kept_;
  bool overflow_ = false;
  bool started_ = false;
  bool ok_ = true;
};

}  // namespace

CheckedFile check_reported_file(const std::filesystem::path& path, const std::vector<ReportedLine>& lines,
                                const std::function<bool(size_t)>& keep, uint64_t defer_above) {
  CheckedFile out;
  auto opened = file_access::open_resolved(path);
  if (!opened) return out;
  const struct stat& st = opened->st;
  const int fd = opened->fd.get();
  if (static_cast<uint64_t>(st.st_size) > defer_above) {
    out.deferred = true;
    return out;
  }
  LineCheck check(lines);
  auto read_some = [&](char* to, size_t room) {
    for (;;) {
      const ssize_t n = ::read(fd, to, room);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
  if (static_cast<uint64_t>(st.st_size) > hashline::kMaxFileBytes) {
    // Too large to have a tag: read only up to the last reported line.
    std::string buf(kReadChunk, '\0');
    while (!check.done()) {
      const ssize_t n = read_some(buf.data(), buf.size());
      if (n < 0) return out;
      if (n == 0) break;
      if (!check.feed(std::string_view(buf.data(), static_cast<size_t>(n)))) return out;
    }
    out.ok = check.finish();
    return out;
  }
  // The whole file, for its tag: its size as taken, then whatever it grew by, up to the limit.
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      // All of it, as a rule: a small probe finds the end without growing the buffer.
      char probe[4096];
      const ssize_t n = read_some(probe, sizeof probe);
      if (n < 0) return out;
      if (n == 0) break;
      if (bytes.size() + static_cast<size_t>(n) > hashline::kMaxFileBytes) return out;  // grew past the limit
      bytes.append(probe, static_cast<size_t>(n));
      got = bytes.size();
      continue;
    }
    const ssize_t n = read_some(bytes.data() + got, bytes.size() - got);
    if (n < 0) return out;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  if (!check.feed(bytes) || !check.finish()) return out;
  out.ok = true;
  out.snapshot = hashline::grep_snapshot(std::move(bytes));
  if (out.snapshot && !keep(out.snapshot->text.size())) {
    std::string().swap(out.snapshot->text);
    out.snapshot_dropped = true;
  }
  return out;
}

}  // namespace kivo::tools::search
