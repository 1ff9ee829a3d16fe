/*
 * Appends to, rewrites, stages and removes a session's files. An append gathers its bytes in one
 * buffer, writes them at the file's end and syncs. A rewrite fills a ReplacementFile at the
 * sibling path, syncs it, and only then does swap_into_place rename it over the target and sync
 * the folder. Staging stops before the rename and leaves that to the publish call. Both use the
 * same sibling path, so a rewrite of that transcript between stage and publish would take the
 * staged file's place.
 */
#include "transcripts/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/error.hpp"
#include "support/files.hpp"
#include "support/logging.hpp"
#include "support/unicode.hpp"
#include "transcripts/io.hpp"
#include "transcripts/paths.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kWriterLog = "kivo_desktop_host_core::transcripts";

// Opens again when a signal interrupts the call. O_CLOEXEC keeps the descriptor out of programs
// this process starts; the mode matters only with O_CREAT.
int open_retry(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

fs::path parent_or_dot(const fs::path& p) {
  fs::path parent = p.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// Writes a replacement file: buffered writes, then a flush to stable storage before close.
class ReplacementFile {
 public:
  // O_TRUNC empties a sibling left by an earlier attempt, and O_NOFOLLOW makes the open fail when
  // the last part of the path is a symbolic link. The mode applies only to a file this call
  // creates.
  explicit ReplacementFile(const fs::path& path)
      : fd_(open_retry(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, files::kPrivateFileMode)) {
    if (!fd_) throw os_error(errno);
  }
  void write(std::string_view bytes) {
    buf_ += bytes;
    if (buf_.size() >= kFlushAt) flush();
  }
  // Must be called before the rename: the last buffered bytes are written here, and nothing writes
  // them on destruction. Syncing before the swap keeps the final name from pointing at content
  // that is not yet on disk.
  void finish() {
    flush();
    io::sync(fd_.get());
    fd_ = io::UniqueFd();
  }

 private:
  void flush() {
    io::write_all(fd_.get(), buf_);
    buf_.clear();
  }

  static constexpr size_t kFlushAt = 64 * 1024;
  io::UniqueFd fd_;
  std::string buf_;
};

// Whether a line is a JSON object whose top-level "type" is "message" and whose "id" is the
// given text. A repeated member keeps its last value, as any parsed map would; the other
// members are passed over without being built.
class MessageIdProbe : public json::EventSink {
 public:
  explicit MessageIdProbe(std::string_view id) : id_(id) {}

  bool on(json::Event& e, std::string&) override {
    using K = json::Event::Kind;
    switch (e.kind) {
      case K::begin_object:
      case K::begin_array:
        // Depth is read before it grows: 0 is the root itself, 1 the value of a top-level member.
        // A container as the value of "type" or "id" is no match, and keys inside it arrive at
        // depth 2 or more and are ignored.
        if (depth_ == 0) root_is_object_ = e.kind == K::begin_object;
        if (depth_ == 1) take(nullptr);
        ++depth_;
        return true;
      case K::end_object:
      case K::end_array: --depth_; return true;
      case K::key:
        if (depth_ == 1) pending_ = *e.text == "type" ? Member::type : *e.text == "id" ? Member::id : Member::none;
        return true;
      case K::string:
        if (depth_ == 1) take(e.text);
        return true;
      default:
        if (depth_ == 1) take(nullptr);
        return true;
    }
  }

  bool matches() const { return root_is_object_ && type_is_message_ && id_matches_; }

 private:
  enum class Member { none, type, id };
  void take(const std::string* text) {
    // Each call overwrites the earlier result: when looking for m1 in "id":"m1","id":7 the second
    // call gets null and clears the match.
    if (pending_ == Member::type) type_is_message_ = text && *text == "message";
    if (pending_ == Member::id) id_matches_ = text && *text == id_;
    pending_ = Member::none;
  }

  std::string_view id_;
  int depth_ = 0;
  bool root_is_object_ = false;
  Member pending_ = Member::none;
  bool type_is_message_ = false;
  bool id_matches_ = false;
};

bool is_message_line_with_id(std::string_view line, std::string_view id) {
  // A line that is not valid UTF-8 is damage, never a match: it is kept as it is.
  if (!unicode::is_valid_utf8(line)) return false;
  std::string_view trimmed = io::trim_line(line);
  if (trimmed.empty()) return false;
  MessageIdProbe probe(id);
  // The whole line must parse as well: the probe can have seen both members before a later syntax
  // error, and such a line is kept untouched.
  return json::parse_events(trimmed, probe).has_value() && probe.matches();
}

void remove_logged(const fs::path& path) noexcept {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  // Saved first, since building the log fields may change errno.
  const int err = errno;
  try {
    log::warn(kWriterLog, "transcript cleanup failed", {{"path", path.string()}, {"error", os_error(err).message()}});
  } catch (...) {
  }
}

}  // namespace

void append_line(const fs::path& path, std::optional<std::string_view> header, std::string_view line) {
  bool existed = true;
  // Read access is needed to look at the last byte below; O_APPEND puts each write at the end of
  // the file.
  io::UniqueFd fd(open_retry(path, O_RDWR | O_APPEND));
  if (!fd) {
    if (errno != ENOENT) throw os_error(errno);
    // The file, and perhaps its folder, is missing.
    if (path.has_parent_path()) io::create_dirs(path.parent_path());
    // O_EXCL makes this succeed only when this call creates the file. If another creator got there
    // first, the file is opened as an existing one and gets no header.
    fd = io::UniqueFd(open_retry(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, files::kPrivateFileMode));
    if (fd) {
      existed = false;
    } else if (errno == EEXIST) {
      fd = io::UniqueFd(open_retry(path, O_RDWR | O_APPEND));
      if (!fd) throw os_error(errno);
    } else {
      throw os_error(errno);
    }
  }

  std::string buf;
  // Room for the line, its line feed and a possible closing one, plus the header with its own: a
  // 5-byte line and a 10-byte header reserve 18.
  buf.reserve(line.size() + 2 + (header ? header->size() + 1 : 0));
  if (existed) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw os_error(errno);
    if (st.st_size > 0) {
      char last = '\n';
      ssize_t n;
      do {
        n = ::pread(fd.get(), &last, 1, st.st_size - 1);
      } while (n < 0 && errno == EINTR);
      if (n < 0) throw os_error(errno);
      // A crash cut the last line short: close it, so the new line starts on its own.
      if (n == 1 && last != '\n') buf += '\n';
    }
  } else if (header) {
    buf += *header;
    buf += '\n';
  }
  buf += line;
  buf += '\n';
  io::write_all(fd.get(), buf);
  io::sync(fd.get());
  // A new file also needs its folder entry on disk, or it could vanish in a crash although its
  // content was synced.
  if (!existed) io::sync_dir(parent_or_dot(path));
}

void append_message(const fs::path& data_dir, std::string_view session_id, std::string_view created_at,
                    const MessageRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  const std::string header = header_line(session_id, created_at);
  const std::string line = tagged(record);
  with_context("append transcript " + path.string(), [&] { append_line(path, header, line); });
}

void append_compaction(const fs::path& data_dir, std::string_view session_id, std::string_view created_at,
                       const CompactionRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  const std::string header = header_line(session_id, created_at);
  const std::string line = tagged(record);
  with_context("append compaction " + path.string(), [&] { append_line(path, header, line); });
}

bool update_message(const fs::path& data_dir, std::string_view session_id, const MessageRecord& record) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  const auto content = with_context("read " + path.string(), [&] { return io::read_whole(path); });
  if (!content) return false;
  const std::string new_line = tagged(record);

  std::string out;
  out.reserve(content->size() + new_line.size());
  bool replaced = false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a line feed this was the last line and the loop ends. A file that ends in a line
    // feed leaves an empty rest, so two closed lines give two rounds, not three.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_message_line_with_id(line, record.id)) {
      out += new_line;
      replaced = true;
    } else {
      out += line;
    }
    out += '\n';
  }
  if (!replaced) return false;

  const fs::path tmp = tmp_sibling(path);
  ReplacementFile file(tmp);
  file.write(out);
  file.finish();
  swap_into_place(tmp, path);
  return true;
}

namespace {

// The whole transcript into `tmp`, flushed to stable storage.
void write_whole(const fs::path& tmp, std::string_view session_id, std::string_view created_at,
                 const std::vector<MessageRecord>& messages, const std::vector<CompactionRecord>& compactions) {
  ReplacementFile file(tmp);
  file.write(header_line(session_id, created_at));
  file.write("\n");
  for (const auto& m : messages) {
    file.write(tagged(m));
    file.write("\n");
  }
  for (const auto& c : compactions) {
    file.write(tagged(c));
    file.write("\n");
  }
  file.finish();
}

}  // namespace

void write_transcript_with_compactions(const fs::path& data_dir, std::string_view session_id,
                                       std::string_view created_at, const std::vector<MessageRecord>& messages,
                                       const std::vector<CompactionRecord>& compactions) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  io::create_dirs(path.parent_path());
  const fs::path tmp = tmp_sibling(path);
  write_whole(tmp, session_id, created_at, messages, compactions);
  swap_into_place(tmp, path);
}

void stage_transcript(const fs::path& data_dir, std::string_view session_id, std::string_view created_at,
                      const std::vector<MessageRecord>& messages) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  io::create_dirs(path.parent_path());
  const fs::path tmp = tmp_sibling(path);
  write_whole(tmp, session_id, created_at, messages, {});
  // No rename follows here, so the sibling's own folder entry is synced now.
  io::sync_dir(parent_or_dot(tmp));
}

void publish_staged_transcript(const fs::path& data_dir, std::string_view session_id) {
  const fs::path path = path_for(data_dir, session_id, kTranscriptSuffix);
  // Relies on stage_transcript having left the sibling: without it the rename fails and this
  // throws.
  swap_into_place(tmp_sibling(path), path);
}

void swap_into_place(const fs::path& tmp, const fs::path& target) {
  with_context("replace " + target.string(), [&] {
    if (::rename(tmp.c_str(), target.c_str()) != 0) throw os_error(errno);
    io::sync_dir(parent_or_dot(target));
  });
}

void remove_session_files(const fs::path& data_dir, std::string_view session_id) noexcept {
  // Checked before the id becomes part of paths that are then deleted.
  if (!is_valid_session_id(session_id)) return;
  try {
    const fs::path transcript = path_for(data_dir, session_id, kTranscriptSuffix);
    const fs::path revisions = path_for(data_dir, session_id, kRevisionsSuffix);
    const fs::path inflight = path_for(data_dir, session_id, kInflightSuffix);
    // No sibling of the revisions file is listed, as that file is only appended to. Each removal
    // handles its own failure, so one does not stop the rest.
    for (const fs::path& p : {transcript, revisions, inflight, tmp_sibling(transcript), tmp_sibling(inflight)}) {
      remove_logged(p);
    }
  } catch (...) {
    // Building paths can only fail on allocation; nothing was half removed.
  }
}

}  // namespace kivo::transcripts
