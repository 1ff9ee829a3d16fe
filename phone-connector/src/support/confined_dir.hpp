#pragma once
// A directory that file operations cannot leave: every name is one plain component looked up
// relative to an open handle of the directory, and no operation follows a final symbolic link.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/errors.hpp"

namespace kivo::phone {

class ConfinedDir {
 public:
  static Result<ConfinedDir> open(const std::string& path);
  ConfinedDir(ConfinedDir&& other) noexcept;
  ConfinedDir& operator=(ConfinedDir&& other) noexcept;
  ~ConfinedDir();

  // A plain name: not empty, not "." or "..", no "/" and no NUL.
  static bool plain_name(std::string_view name);

  // Creates `name` exclusively with mode 0600 and writes `data` to it. When the creation
  // succeeds but the write or close fails, `created` is set and the error returned.
  Status create_exclusive(std::string_view name, std::string_view data, bool& created) const;

  struct Entry {
    bool regular = false;
    int64_t size = 0;
  };
  // Looks the name up without following a final symbolic link; none when it does not exist.
  Result<std::optional<Entry>> lookup(std::string_view name) const;

  // Opens for reading (never through a symbolic link) and reads at most `max` bytes after
  // checking that the opened file is regular and of `expected_size` bytes. The error texts are
  // the callers' to choose; this returns the step that failed.
  enum class ReadFailure { Open, NotRegularOrSize, Read };
  std::expected<std::string, ReadFailure> read_checked(std::string_view name, int64_t expected_size, size_t max) const;

  // Removes the name; a name that does not exist counts as removed.
  Status remove(std::string_view name) const;

  void close();

 private:
  explicit ConfinedDir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace kivo::phone
