/*
 * Wraps the system calls whose form differs between macOS and other systems, or whose retry and
 * buffer rules are easy to get wrong. The functions are independent of each other and keep no
 * state of their own, though some change the process or the calling thread.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/unicode.hpp"

namespace kivo::platform {

std::optional<std::filesystem::path> fd_path(int fd) {
#ifdef __APPLE__
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) return std::nullopt;
  return std::filesystem::path(buf);
#else
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target silently and adds no NUL, so a completely filled buffer may be a
    // truncated path. Only a shorter result is accepted: 4096 bytes returned into 4096 means
    // another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return std::filesystem::path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
#endif
}

int full_sync(int fd) {
#ifdef __APPLE__
  // fsync on macOS only reaches the drive's cache; F_FULLFSYNC asks it to flush.
  for (;;) {
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
    if (errno == EINTR) continue;
    // Some file systems (network, FUSE) do not support it; fsync is the best left.
    if (errno != ENOTSUP && errno != EINVAL) return errno;
    break;
  }
#endif
  // Reached directly off macOS, and on macOS only after F_FULLFSYNC turned out to be unsupported.
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

void set_current_thread_name(std::string_view name) {
  // The OS takes a C string, so an embedded NUL ends the name anyway.
  name = name.substr(0, name.find('\0'));
#ifdef __APPLE__
  constexpr size_t kMaxBytes = 63;
#else
  constexpr size_t kMaxBytes = 15;
#endif
  // With a limit of 15, fourteen ASCII letters followed by a two-byte character make 16 bytes; the
  // cut falls at 14, not inside the character.
  if (name.size() > kMaxBytes) name = name.substr(0, unicode::utf8_floor_boundary(name, kMaxBytes));
  const std::string c_name(name);
#ifdef __APPLE__
  (void)::pthread_setname_np(c_name.c_str());
#else
  (void)::pthread_setname_np(::pthread_self(), c_name.c_str());
#endif
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, hence the 1024 fallback.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw {};
    struct passwd* result = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the entry did not fit. Doubling stops once the buffer has reached 1 MiB, ten
    // steps from 1024, and the error then ends in none below.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || *pw.pw_dir == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the path must copy it before the buffer goes away.
    return std::filesystem::path(pw.pw_dir);
  }
}

void ignore_sigpipe() {
  struct sigaction sa {};
  // An ignored signal stays ignored across exec, which is why the spawn code in process.cpp resets
  // signals to their defaults for children.
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}

std::optional<std::string> env(const char* name) {
  if (name == nullptr) return std::nullopt;
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int64_t modified_ns(const struct ::stat& st) {
#ifdef __APPLE__
  const struct timespec& t = st.st_mtimespec;
#else
  const struct timespec& t = st.st_mtim;
#endif
  // Widened before multiplying, so the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace kivo::platform
