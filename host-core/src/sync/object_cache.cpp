#include "sync/object_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/files.hpp"
#include "sync/settings.hpp"

namespace kivo::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kKindDirs[] = {"objects", "revisions"};

// An id becomes a file name only as one plain component that the remote id rule allows.
bool usable_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || !files::is_plain_component(id)) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// The file's bytes when it is a regular file no larger than `limit`.
std::optional<std::string> read_bounded(const fs::path& path, uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
    try {
      out = files::read_fd(fd);
    } catch (const std::exception&) {
      out.reset();
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

ObjectCache::ObjectCache(fs::path folder, const VaultKey& key, std::string vault_id, uint64_t limit)
    : folder_(std::move(folder)), key_(key), vault_id_(std::move(vault_id)), limit_(limit) {}

ObjectCache::~ObjectCache() {
  {
    std::lock_guard lk(later_mu_);
    stopping_ = true;
  }
  later_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

fs::path ObjectCache::folder_of(const fs::path& data_dir) { return data_dir / kLocalDirName / kObjectCacheDir; }

fs::path ObjectCache::path_of(Kind kind, std::string_view id) const {
  return folder_ / kKindDirs[static_cast<int>(kind)] / std::string(id);
}

std::string ObjectCache::label_of(Kind kind, std::string_view id) const {
  return (kind == Kind::resource ? "local-cache/resource/" : "local-cache/revision/") + std::string(id);
}

void ObjectCache::drop(const fs::path& path) {
  ::unlink(path.c_str());
  std::lock_guard lk(mu_);
  if (!indexed_) return;
  auto it = entries_.find(path.native());
  if (it == entries_.end()) return;
  total_ -= std::min(total_, it->second.size);
  entries_.erase(it);
}

std::optional<std::string> ObjectCache::waiting(Kind kind, std::string_view id) {
  std::lock_guard lk(later_mu_);
  const auto it = waiting_.find(std::pair(kind, std::string(id)));
  if (it == waiting_.end()) return std::nullopt;
  return it->second;
}

void ObjectCache::enqueue(Kind kind, std::string id, std::string bytes) {
  if (!usable_id(id) || bytes.size() > limit_) return;
  {
    std::lock_guard lk(later_mu_);
    waiting_.insert_or_assign(std::pair(kind, id), std::move(bytes));
    queue_.push_back(Later{kind, std::move(id)});
    if (!writer_.joinable()) writer_ = std::thread([this] { write_later(); });
  }
  later_cv_.notify_one();
}

// The writer thread: each queued object once, until the cache is dropped and nothing is left.
void ObjectCache::write_later() {
  std::unique_lock lk(later_mu_);
  for (;;) {
    later_cv_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Later job = std::move(queue_.front());
    queue_.pop_front();
    const auto key = std::pair(job.kind, job.id);
    const auto it = waiting_.find(key);
    if (it == waiting_.end()) continue;  // forgotten, or written for an earlier entry
    const std::string bytes = it->second;
    lk.unlock();
    write(job.kind, job.id, bytes);
    lk.lock();
    if (!waiting_.erase(key)) {
      // Forgotten while it was written: the file must not outlive the forgetting.
      lk.unlock();
      drop(path_of(job.kind, job.id));
      lk.lock();
    }
    later_cv_.notify_all();
  }
}

void ObjectCache::wait_for_writes() {
  std::unique_lock lk(later_mu_);
  later_cv_.wait(lk, [&] { return waiting_.empty() || !writer_.joinable(); });
}

std::optional<std::string> ObjectCache::read(Kind kind, std::string_view id) {
  if (!usable_id(id)) return std::nullopt;
  if (auto queued = waiting(kind, id)) return queued;
  const fs::path path = path_of(kind, id);
  auto sealed = read_bounded(path, limit_ + kNonceBytes + kTagBytes);
  if (!sealed) return std::nullopt;
  std::string plain;
  try {
    plain = decrypt_with_key(key_, label_of(kind, id), vault_id_, *sealed);
    if (kind == Kind::resource && object_id(key_, plain) != id) throw Error("cached resource does not match its id");
  } catch (const Error&) {
    drop(path);  // damaged, moved, or from another vault
    return std::nullopt;
  }
  // Used now: the last to be evicted.
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(path, now, ec);
  std::lock_guard lk(mu_);
  if (auto it = entries_.find(path.native()); it != entries_.end()) it->second.used = now;
  return plain;
}

void ObjectCache::write(Kind kind, std::string_view id, std::string_view plaintext) {
  if (!usable_id(id) || plaintext.size() > limit_) return;
  const fs::path path = path_of(kind, id);
  const fs::path dir = path.parent_path();
  std::string sealed;
  try {
    sealed = encrypt_with_key(key_, label_of(kind, id), vault_id_, plaintext);
  } catch (const Error&) {
    return;
  }
  {
    // Before this write's file exists: loading the index removes temporary files left over.
    std::lock_guard lk(mu_);
    load_index();
  }
  // Written in place: a file cut short by a crash fails to open like a damaged one, and no other
  // writer of the same object runs at the same time. A temporary name and a rename cost several
  // times the write itself, once per object of a transfer.
  auto open_file = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600); };
  std::atomic<bool>& made = dirs_made_[static_cast<int>(kind)];
  if (!made.load() && !files::create_private_dirs(dir)) made = true;
  int fd = open_file();
  if (fd < 0 && errno == ENOENT && !files::create_private_dirs(dir)) fd = open_file();
  if (fd < 0) return;
  const bool written = files::write_all(fd, sealed);
  if (::close(fd) != 0 || !written) {
    ::unlink(path.c_str());
    return;
  }
  std::lock_guard lk(mu_);
  Entry& entry = entries_[path.native()];
  total_ -= std::min(total_, entry.size);
  entry = {sealed.size(), fs::file_time_type::clock::now()};
  total_ += sealed.size();
  evict(path.native());
}

void ObjectCache::load_index() {
  if (indexed_) return;
  indexed_ = true;
  for (const auto sub : kKindDirs) {
    std::error_code ec;
    fs::directory_iterator it(folder_ / sub, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      std::error_code st;
      if (!it->is_regular_file(st) || st) continue;
      // A temporary file left by a process that stopped while writing.
      if (p.filename().native().starts_with(".")) {
        ::unlink(p.c_str());
        continue;
      }
      const uint64_t size = it->file_size(st);
      if (st) continue;
      const auto used = it->last_write_time(st);
      if (st) continue;
      entries_[p.native()] = {size, used};
      total_ += size;
    }
  }
}

void ObjectCache::evict(const std::string& keep) {
  if (total_ <= limit_) return;
  std::vector<std::pair<fs::file_time_type, std::string>> order;
  for (const auto& [path, e] : entries_) {
    if (path != keep) order.emplace_back(e.used, path);
  }
  std::sort(order.begin(), order.end());
  // Down to seven eighths, so that the next writes do not each sort the index again.
  const uint64_t target = limit_ - limit_ / 8;
  for (const auto& [used, path] : order) {
    if (total_ <= target) break;
    ::unlink(path.c_str());
    total_ -= std::min(total_, entries_[path].size);
    entries_.erase(path);
  }
}

std::optional<std::string> ObjectCache::resource(std::string_view id) { return read(Kind::resource, id); }

void ObjectCache::put_resource(std::string_view id, std::string_view bytes) {
  if (object_id(key_, bytes) != id) return;
  write(Kind::resource, id, bytes);
}

std::optional<std::string> ObjectCache::revision(std::string_view id) { return read(Kind::revision, id); }

void ObjectCache::put_revision(std::string_view id, std::string_view manifest_text) {
  write(Kind::revision, id, manifest_text);
}

void ObjectCache::forget_revision(std::string_view id) {
  if (!usable_id(id)) return;
  {
    std::lock_guard lk(later_mu_);
    waiting_.erase(std::pair(Kind::revision, std::string(id)));
  }
  drop(path_of(Kind::revision, id));
}

void ObjectCache::put_resource_later(std::string id, std::string bytes) {
  if (object_id(key_, bytes) != id) return;
  enqueue(Kind::resource, std::move(id), std::move(bytes));
}

void ObjectCache::put_revision_later(std::string id, std::string manifest_text) {
  enqueue(Kind::revision, std::move(id), std::move(manifest_text));
}

}  // namespace kivo::sync
