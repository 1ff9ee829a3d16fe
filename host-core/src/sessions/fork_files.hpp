#pragma once
// Carrying pasted files into a fork.
//
// Messages name files of their session's "scratch/<id>/pasted" folder by full path. A fork
// copies every such file that the carried history names into the new session's pasted folder
// and points the references at the copies. A path counts as named only where it stands as a
// whole path: after the start, white space or one of " ' ( : = [ ` { @, and before the end,
// white space or one of " ' ) , ; ] ` }. So "<path>." or "file://<path>" name nothing.
//
// Copies are 0600 and the new folders 0700: pasted files are the user's own material. The
// caller holds the state lock.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "transcripts/records.hpp"

namespace kivo::sessions::fork_files {

// The new session's scratch folder. Dropped without keep(), it removes the folder with
// everything in it (a failure is only logged, "fork attachment rollback failed").
class ForkFiles {
 public:
  explicit ForkFiles(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~ForkFiles();
  ForkFiles(ForkFiles&& other) noexcept;
  ForkFiles& operator=(ForkFiles&&) = delete;
  ForkFiles(const ForkFiles&) = delete;
  ForkFiles& operator=(const ForkFiles&) = delete;

  // After the fork has committed: the copies stay.
  void keep() { kept_ = true; }
  bool kept() const { return kept_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool kept_ = false;
};

// Copies the referenced pasted files of `source_id` into `new_id`'s scratch folder and
// rewrites the references in `records` and `compactions`. Failures (kivo::Error): "invalid
// source session id", "invalid child session id", "fork scratch directory already exists",
// "fork input directory is not a regular directory", "referenced fork input is not a regular
// file", "open fork input", "create fork input copy", "copy fork input" (the last three with
// the file error as cause) and bare file errors. Nothing copied survives a failure.
ForkFiles preserve(const std::filesystem::path& data_dir, std::string_view source_id, std::string_view new_id,
                   std::vector<transcripts::MessageRecord>& records,
                   std::vector<transcripts::CompactionRecord>& compactions);

// Every reference to `from` in the records (blocks, then meta) and then the compactions
// (summary, retainedTail, details) becomes `to`. True when anything was replaced.
bool rewrite(std::vector<transcripts::MessageRecord>& records, std::vector<transcripts::CompactionRecord>& compactions,
             std::string_view from, std::string_view to);
// The same inside one value: strings, array elements and object values (never keys).
bool rewrite_value(Json& value, std::string_view from, std::string_view to);
// Replaces each occurrence of `from` in `text` that stands as a whole path.
bool replace_reference(std::string& text, std::string_view from, std::string_view to);

}  // namespace kivo::sessions::fork_files
