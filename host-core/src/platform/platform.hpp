#pragma once
// The one place that knows which operating system the host runs on.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct stat;

namespace kivo::platform {

// Flushes `fd` to stable storage, retrying on EINTR. Returns 0 or the errno value.
int full_sync(int fd);

// Names the calling thread; names beyond the OS limit are cut at a UTF-8 character boundary.
// Failures are ignored: a thread name is only a debugging aid.
void set_current_thread_name(std::string_view name);

// $HOME when set and non-empty, else the password database entry of the current user.
std::optional<std::filesystem::path> home_dir();

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing the process.
void ignore_sigpipe();

// The variable's value when it is set (an empty value included).
std::optional<std::string> env(const char* name);

// The path the kernel has for an open descriptor (where it really lives now, links
// resolved), or nullopt when it cannot tell.
std::optional<std::filesystem::path> fd_path(int fd);

// The modification time of a stat result, in nanoseconds since 1970.
int64_t modified_ns(const struct ::stat& st);

}  // namespace kivo::platform
