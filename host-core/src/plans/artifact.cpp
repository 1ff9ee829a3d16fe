/*
 * Writes plan text to a new file below a workspace and later checks that the file still matches
 * its record. Both publish_artifact and verify_artifact start in plan_directory, which steps from
 * the canonical root through ".kivo" to the kind folder and returns an open handle; the file
 * operations after that are relative to this handle. Publishing builds the name from the slug and
 * the stamp, and the relative path, SHA-256 and byte size it returns are what verifying takes
 * back. Nothing is remembered between calls, and descriptors are owned by Fd, so a throw closes
 * them.
 */
#include "plans/artifact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "plans/approval.hpp"
#include "platform/platform.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/unicode.hpp"

namespace kivo::plans::artifact {
namespace {

namespace fs = std::filesystem;
using approval::plan_error;

// Counted in code points, not bytes, so a non-ASCII slug can take more than 64 bytes of the file
// name.
constexpr size_t kMaxSlugChars = 64;

// Owns one descriptor, with a negative value meaning none. It can be moved but not copied, since
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  // The swap leaves the old descriptor in the source, which closes it when destroyed; assigning a
  // temporary Fd() therefore closes it at the end of that statement.
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// One level below an open folder: a plain directory, created when missing and asked to.
Fd safe_directory(int parent, const char* name, bool create) {
  struct ::stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !create) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
    if (::mkdirat(parent, name, 0777) != 0 || ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  }
  if (!S_ISDIR(st.st_mode)) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  // O_NOFOLLOW and O_DIRECTORY repeat the test inside the open itself, because the entry may have
  // been replaced since fstatat looked at it.
  Fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  return fd;
}

struct PlanDirectory {
  fs::path root;  // canonical
  Fd folder;      // <root>/.kivo/<kind>
};

PlanDirectory plan_directory(const fs::path& root, std::string_view kind, bool create) {
  std::error_code ec;
  // Links in the given root are resolved here, so a workspace reached through one is accepted; the
  // refusal of links applies to the resolved path and the folders below it.
  fs::path canonical = fs::canonical(root, ec);
  if (ec) throw plan_error("PLAN_WORKSPACE_REQUIRED");
  struct ::stat st {};
  if (::lstat(canonical.c_str(), &st) != 0) throw plan_error("PLAN_WORKSPACE_REQUIRED");
  if (!S_ISDIR(st.st_mode)) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  Fd root_fd(::open(canonical.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  Fd kivo = safe_directory(root_fd.get(), ".kivo", create);
  // The system calls need a terminated string, which a string_view does not promise.
  const std::string kind_name(kind);
  return PlanDirectory{std::move(canonical), safe_directory(kivo.get(), kind_name.c_str(), create)};
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto ch = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(ch);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The file name of a stored record: exactly ".kivo/<kind>/<name>.md", read the way paths are
// split into components (repeated separators and interior "." fall away).
std::optional<std::string> recorded_file_name(std::string_view relative, std::string_view kind) {
  if (relative.empty() || relative.front() == '/') return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    // A leading "." stays a component of its own (and is refused below).
    if (!part.empty() && !(part == "." && start != 0)) parts.push_back(part);
    start = end + 1;
  }
  // For kind "plan", ".kivo//plan/./a.md" yields three parts and passes, while "./.kivo/plan/a.md"
  // yields four and is refused. A ".." counts as a part, so it cannot be used to climb out.
  if (parts.size() != 3 || parts[0] != ".kivo" || parts[1] != kind) return std::nullopt;
  std::string_view name = parts[2];
  if (name == "." || name == ".." || !name.ends_with(".md") || name.find('\\') != std::string_view::npos ||
      !unicode::is_valid_utf8(name))
    return std::nullopt;
  return std::string(name);
}

}  // namespace

std::string slug(std::string_view title, std::string_view kind) {
  const std::string_view text = unicode::trim_whitespace(title);
  std::string out;
  size_t chars = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t begin = pos;
    const char32_t c = unicode::next_char(text, pos);
    if (is_alphanumeric(c)) {
      if (c >= 'A' && c <= 'Z') {
        out += static_cast<char>(c - 'A' + 'a');
      } else {
        out.append(text.substr(begin, pos - begin));
      }
      ++chars;
    } else if (!out.empty() && out.back() != '-') {
      // In "Fix: Login bug!" the colon adds a "-" and the space after it finds one there and adds
      // nothing. The "-" from the "!" is cut after the loop, which leaves "fix-login-bug".
      out += '-';
      ++chars;
    }
    if (chars > kMaxSlugChars - 1) break;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) return std::string(kind);
  return out;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return std::string(buf, n);
}

Published publish_artifact(const fs::path& root, std::string_view kind, std::string_view title,
                           std::string_view markdown) {
  return publish_artifact(root, kind, title, markdown, local_stamp());
}

Published publish_artifact(const fs::path& root, std::string_view kind, std::string_view title,
                           std::string_view markdown, std::string_view stamp) {
  if (markdown.empty()) throw plan_error("PLAN_INVALID_ARGUMENT");
  if (markdown.size() > kMaxMarkdownBytes) throw plan_error("PLAN_MARKDOWN_TOO_LARGE");
  PlanDirectory dir = plan_directory(root, kind, true);
  const std::string base = slug(title, kind);
  for (int n = 1; n <= kMaxNameTries; ++n) {
    const std::string name = n == 1 ? fmt::format("{}-{}.md", base, stamp) : fmt::format("{}-{}-{}.md", base, stamp, n);
    // O_EXCL makes the existence test and the creation one step, so of two publishers racing for a
    // name one gets EEXIST and goes on to the next. Stamps are no finer than a minute, so equal
    // titles do meet: the second file then ends in "-2.md".
    Fd file(::openat(dir.folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
      if (errno == EEXIST) continue;
      throw plan_error("PLAN_ARTIFACT_WRITE_FAILED");
    }
    if (!files::write_all(file.get(), markdown) || platform::full_sync(file.get()) != 0) {
      // Closes the descriptor before the incomplete file is unlinked through the same folder
      // handle.
      file = Fd();
      ::unlinkat(dir.folder.get(), name.c_str(), 0);
      throw plan_error("PLAN_ARTIFACT_WRITE_FAILED");
    }
    // The new name is durable too; a failure here leaves a complete file behind, so it is
    // not reported.
    platform::full_sync(dir.folder.get());
    const std::string relative = fmt::format(".kivo/{}/{}", kind, name);
    return Published{PlanArtifact{relative, hash::sha256_hex(markdown), markdown.size()},
                     dir.root / ".kivo" / std::string(kind) / name};
  }
  throw plan_error("PLAN_ARTIFACT_COLLISION_LIMIT");
}

void verify_artifact(const fs::path& root, std::string_view kind, const PlanArtifact& artifact) {
  PlanDirectory dir = plan_directory(root, kind, false);
  auto name = recorded_file_name(artifact.relative_path, kind);
  if (!name) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  struct ::stat st {};
  if (::fstatat(dir.folder.get(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw plan_error("PLAN_ARTIFACT_NOT_READY");
  if (!S_ISREG(st.st_mode)) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  // O_NONBLOCK keeps the open from hanging if the entry has become a FIFO since fstatat; the fstat
  // below then tests the object that was really opened.
  Fd file(::openat(dir.folder.get(), name->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) throw plan_error(errno == ELOOP ? "PLAN_ARTIFACT_PATH_UNSAFE" : "PLAN_ARTIFACT_NOT_READY");
  if (::fstat(file.get(), &st) != 0) throw plan_error("PLAN_ARTIFACT_NOT_READY");
  if (!S_ISREG(st.st_mode)) throw plan_error("PLAN_ARTIFACT_PATH_UNSAFE");
  // A file of another size cannot match; it is not read, however large it has become.
  if (static_cast<uint64_t>(st.st_size) != artifact.size_bytes) throw plan_error("PLAN_ARTIFACT_HASH_MISMATCH");
  std::string bytes;
  try {
    bytes = files::read_fd(file.get());
  } catch (const Error&) {
    throw plan_error("PLAN_ARTIFACT_NOT_READY");
  }
  // The size is compared again because the file can change between fstat and the read.
  if (bytes.size() != artifact.size_bytes || hash::sha256_hex(bytes) != artifact.sha256)
    throw plan_error("PLAN_ARTIFACT_HASH_MISMATCH");
}

}  // namespace kivo::plans::artifact
