#pragma once
// Vault objects this device has verified, kept in "<data>/config-sync/cache" so that a run does
// not download again what it has already read or written: resources ("objects/<id>", named by
// their content id) and revision manifests ("revisions/<id>").
//
// The cache holds only what a run verified, and a 404/409/412 from the server outranks it. A
// manifest enters it once it was downloaded and checked, or written and read back; resources
// once the run has read all of their revision's, or written and read back all of them; a
// revision that fails to read over a cached manifest loses that copy and is read from the
// server; a create-only write the server refuses (412) is read back
// whatever the cache holds. (A manifest of a revision that history cleanup deleted may stay: only
// its parent links are read, to bound the history without a walk.)
//
// Each file is sealed under the vault key and the vault id like the other local state files,
// with a label that names the object, so a damaged file, one moved to another name or one left
// from another vault does not open; it is removed and counts as missing, and the caller
// downloads the object again. A resource is also checked against its content id on the way in
// and on the way out.
//
// Bounded: beyond the limit (64 MiB) the files used longest ago go first. Files are written in
// place and not flushed: a torn file fails to open like a damaged one. No
// failure of the cache fails a run: a file that cannot be read is a miss, one that cannot be
// written is skipped. Safe to use from several threads at once.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "sync/crypto.hpp"

namespace kivo::sync {

inline constexpr uint64_t kObjectCacheLimit = 64ull * 1024 * 1024;
inline constexpr std::string_view kObjectCacheDir = "cache";

class ObjectCache {
 public:
  ObjectCache(std::filesystem::path folder, const VaultKey& key, std::string vault_id,
              uint64_t limit = kObjectCacheLimit);
  ObjectCache(const ObjectCache&) = delete;
  ObjectCache& operator=(const ObjectCache&) = delete;
  // Waits for the writes put_*_later has queued.
  ~ObjectCache();
  // The same without ending the cache: what was queued is on disk when it returns.
  void wait_for_writes();

  // The folder of a data directory.
  static std::filesystem::path folder_of(const std::filesystem::path& data_dir);

  // The bytes of resource `id` when a file holds them; none otherwise.
  std::optional<std::string> resource(std::string_view id);
  // Kept only when `bytes` carry that content id.
  void put_resource(std::string_view id, std::string_view bytes);

  // The manifest text of revision `id` as it was verified; the caller checks it again.
  std::optional<std::string> revision(std::string_view id);
  void put_revision(std::string_view id, std::string_view manifest_text);
  // Drops a copy the caller found wrong, or one the server no longer answers for.
  void forget_revision(std::string_view id);

  // put_resource and put_revision done by a thread of the cache, so that a transfer does not
  // wait on the file system (a new file costs far more than sending an object over a local
  // network); the reads above see the bytes at once.
  void put_resource_later(std::string id, std::string bytes);
  void put_revision_later(std::string id, std::string manifest_text);

 private:
  enum class Kind { resource, revision };
  struct Entry {
    uint64_t size = 0;
    std::filesystem::file_time_type used;
  };

  std::filesystem::path path_of(Kind kind, std::string_view id) const;
  std::string label_of(Kind kind, std::string_view id) const;
  std::optional<std::string> read(Kind kind, std::string_view id);
  void write(Kind kind, std::string_view id, std::string_view plaintext);
  void drop(const std::filesystem::path& path);
  // Under mu_: the index of the files on disk, read once.
  void load_index();
  void evict(const std::string& keep);

  std::filesystem::path folder_;
  VaultKey key_;
  std::string vault_id_;
  uint64_t limit_;

  std::atomic<bool> dirs_made_[2] = {false, false};

  // What put_*_later has queued, by kind and id, until it is on disk.
  struct Later {
    Kind kind;
    std::string id;
  };
  void enqueue(Kind kind, std::string id, std::string bytes);
  void write_later();
  std::optional<std::string> waiting(Kind kind, std::string_view id);
  std::mutex later_mu_;
  std::condition_variable later_cv_;
  std::deque<Later> queue_;
  std::map<std::pair<Kind, std::string>, std::string, std::less<>> waiting_;
  bool stopping_ = false;
  std::thread writer_;

  std::mutex mu_;
  bool indexed_ = false;
  std::map<std::string, Entry> entries_;  // by path
  uint64_t total_ = 0;
};

}  // namespace kivo::sync
