/*
 * Answers WebDAV requests from two in-memory tables, objects and collections, both keyed by path
 * without query or trailing slash. Requests enter through handle, which runs the scripted
 * intercept first and then works under the same mutex as the methods a test calls. A stored write
 * takes the next number of one counter, and ETags are made from it. A PUT can leave the plain path
 * in two ways: into race_write, which gives up the mutex while it waits for other writers, or into
 * a raw answer that stores half the body after the client has gone.
 */
#include "fake_webdav.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include <fmt/format.h>

namespace kivo::testing {
namespace {

// The path without a trailing "/" (the root is "").
std::string clean(std::string target) {
  // The query goes first, or the slash in "/dav/?x" would survive; this way it gives "/dav".
  // Nothing is percent-decoded, so "/a%20b" and "/a b" are different keys.
  if (const size_t q = target.find('?'); q != std::string::npos) target.resize(q);
  while (!target.empty() && target.back() == '/') target.pop_back();
  return target;
}

// Takes a cleaned path: "/dav/x" gives "/dav", and "/dav" gives "", the key of the root.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

FakeResponse status(int code) {
  FakeResponse r;
  r.status = code;
  return r;
}

}  // namespace

// server_ is the last member of the class, so the tables and the mutex exist before a request can
// reach handle, and the server is destroyed before them.
FakeWebDav::FakeWebDav(FakeDavOptions options)
    : options_(std::move(options)), server_([this](const FakeRequest& req) { return handle(req); }) {}

// Forgets an earlier held PUT too, so that held_put and kept_cut_put wait for the next one. The
// stored objects and the race counters stay.
void FakeWebDav::set_options(FakeDavOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
  held_put_.reset();
  cut_kept_ = false;
}

std::optional<std::string> FakeWebDav::object(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = objects_.find(clean(path));
  if (it == objects_.end()) return std::nullopt;
  return it->second.bytes;
}

void FakeWebDav::put_object(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  // The counter is shared by all paths and deleting does not turn it back: an object removed at
  // version 3 and put again gets a higher number, so its old ETag no longer matches. The parent
  // collection is not checked here.
  objects_[clean(path)] = {std::move(bytes), next_version_++};
}

FakeWebDav::Contents FakeWebDav::contents() const {
  std::lock_guard lock(mutex_);
  Contents c;
  for (const auto& [path, o] : objects_) c.objects[path] = {o.bytes, o.version};
  c.collections = collections_;
  c.next_version = next_version_;
  return c;
}

void FakeWebDav::set_contents(const Contents& contents) {
  std::lock_guard lock(mutex_);
  objects_.clear();
  for (const auto& [path, o] : contents.objects) objects_[path] = {o.first, o.second};
  collections_ = contents.collections;
  // Goes back with the objects, so that new writes continue after the restored versions: from a
  // saved 7, the next write is "v7" again.
  next_version_ = contents.next_version;
}

void FakeWebDav::remove_object(const std::string& path) {
  std::lock_guard lock(mutex_);
  objects_.erase(clean(path));
}

void FakeWebDav::remove_tree(const std::string& path) {
  std::lock_guard lock(mutex_);
  const std::string root = clean(path);
  // The added "/" keeps siblings: removing "/dav/a" takes "/dav/a/x" but leaves "/dav/ab".
  std::erase_if(objects_, [&](const auto& o) { return o.first == root || o.first.starts_with(root + "/"); });
  std::erase_if(collections_, [&](const std::string& c) { return c == root || c.starts_with(root + "/"); });
}

bool FakeWebDav::has_collection(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return collections_.count(clean(path)) > 0;
}

void FakeWebDav::add_collection(const std::string& path) {
  std::lock_guard lock(mutex_);
  collections_.insert(clean(path));
}

std::vector<std::string> FakeWebDav::objects_under(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const std::string prefix = clean(path) + "/";
  std::vector<std::string> out;
  for (const auto& [p, o] : objects_) {
    if (p.starts_with(prefix)) out.push_back(p);
  }
  return out;
}

size_t FakeWebDav::object_count() const {
  std::lock_guard lock(mutex_);
  return objects_.size();
}

std::optional<std::string> FakeWebDav::held_put(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A PUT that is already held ends the wait at once. After a timeout the empty value itself is
  // returned.
  cut_cv_.wait_for(lock, timeout, [&] { return held_put_.has_value(); });
  return held_put_;
}

std::optional<std::string> FakeWebDav::kept_cut_put(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  if (!cut_cv_.wait_for(lock, timeout, [&] { return cut_kept_; })) return std::nullopt;
  return held_put_;
}

// Reads options_, so the caller holds the mutex. An empty result makes GET leave the header out.
std::string FakeWebDav::etag_for(uint64_t version) const {
  switch (options_.etag) {
    case FakeDavOptions::Etag::strong: return fmt::format("\"v{}\"", version);
    case FakeDavOptions::Etag::weak: return fmt::format("W/\"v{}\"", version);
    case FakeDavOptions::Etag::none: return {};
  }
  return {};
}

// With two writers, the first takes place 0 and waits; the second takes place 1, finds the race
// full and fires it. Writer 0 writes and moves the turn to 1, writer 1 writes and moves it to 2,
// and then both answer. The waits release `lock`, so other requests are served meanwhile.
FakeResponse FakeWebDav::race_write(std::unique_lock<std::mutex>& lock, const std::string& path,
                                    const std::string& body, int& racing) {
  const uint64_t round = race_round_;
  const int mine = race_arrived_++;
  // Copied before the first wait, because set_options can replace the options while the lock is
  // released.
  const bool staggered = options_.race_reads_own_write;
  const auto wait = options_.race_wait;
  // A race the wait ended early has only the writers that came.
  auto fire = [&] {
    // The size is kept before the arrival count is zeroed. `racing` refers to the option itself,
    // so setting it to 0 is what makes the race fire once.
    race_size_ = race_arrived_;
    racing = 0;
    race_arrived_ = 0;
    race_turn_ = 0;
    ++race_round_;
    race_cv_.notify_all();
  };
  if (race_arrived_ >= racing) {
    // The waiters watch the round number, since the arrival count is already back at 0 when they
    // wake.
    fire();
  } else if (!race_cv_.wait_for(lock, wait, [&] { return race_round_ != round; })) {
    fire();
  }
  // One write at a time, in arrival order. Staggered, the next goes once this writer has read
  // its write back; else it goes at once, and no writer answers before the last one has
  // written, so that every writer reads the last write back.
  race_cv_.wait_for(lock, wait, [&] { return race_turn_ >= mine; });
  // Looked up again, because the table may have changed during the waits. Of two racing creators
  // the first answers 201 and the second 204.
  const bool created = objects_.find(path) == objects_.end();
  objects_[path] = {body, next_version_++};
  if (staggered) {
    // The turn does not move here: the GET branch of handle moves it when this path is read.
    race_read_back_ = path;
  } else {
    ++race_turn_;
    race_cv_.notify_all();
    race_cv_.wait_for(lock, wait, [&] { return race_turn_ >= race_size_; });
  }
  return status(created ? 201 : 204);
}

FakeResponse FakeWebDav::handle(const FakeRequest& req) {
  std::function<std::optional<FakeResponse>(const FakeRequest&)> intercept;
  {
    std::lock_guard lock(mutex_);
    // Copied out and called without the mutex, so that an intercept may itself call methods of
    // this class that lock it.
    intercept = options_.intercept;
  }
  if (intercept) {
    if (auto r = intercept(req)) return std::move(*r);
  }
  std::unique_lock lock(mutex_);
  const std::string path = clean(req.target);
  auto it = objects_.find(path);
  if (req.method == "GET") {
    if (!race_read_back_.empty() && race_read_back_ == path) {
      // The writer before has read its write back: the next one of its race may write.
      race_read_back_.clear();
      ++race_turn_;
      race_cv_.notify_all();
    }
    if (it == objects_.end()) {
      if (collections_.count(path)) return status(200);
      return status(options_.missing_status);
    }
    FakeResponse r;
    r.body = it->second.bytes;
    if (const std::string tag = etag_for(it->second.version); !tag.empty()) r.headers.emplace_back("ETag", tag);
    return r;
  }
  if (req.method == "PUT") {
    // An absent parent refuses the write; no collection is created on the way.
    if (!collections_.count(parent_of(path))) return status(options_.mkcol_needs_slash ? 500 : 409);
    if (collections_.count(path)) return status(409);
    // A create-only write of a name that is there is refused on its headers, before any body
    // arrives: a server that honours it keeps nothing of one cut short.
    const bool refused_create = options_.honour_if_none_match && req.header("if-none-match") == "*" && it != objects_.end();
    if (!refused_create && !options_.keep_half_of_cut_put.empty() &&
        path.find(options_.keep_half_of_cut_put) != std::string::npos) {
      // Cleared before the answer is made, so a retry of the same upload is stored normally.
      options_.keep_half_of_cut_put.clear();
      held_put_ = path;
      cut_cv_.notify_all();
      FakeResponse held;
      // Runs after handle has returned and released the mutex, so it locks for itself. It owns
      // copies of the path and of the half, rounded down: 5 bytes leave 2.
      held.raw = [this, path, half = req.body.substr(0, req.body.size() / 2)](int fd) {
        // No answer: the writer is gone before one would reach it. Then what "arrived" stays.
        pollfd p{fd, POLLIN, 0};
        char byte;
        // 300 rounds of up to 100 ms make the 30 s. Peeking gives 0 once the peer has closed and a
        // negative value on an error; both end the wait.
        for (int waited = 0; waited < 300; ++waited) {
          if (::poll(&p, 1, 100) > 0 && ::recv(fd, &byte, 1, MSG_PEEK) <= 0) break;
        }
        std::lock_guard lock(mutex_);
        objects_[path] = {half, next_version_++};
        cut_kept_ = true;
        cut_cv_.notify_all();
      };
      return held;
    }
    if (options_.honour_if_none_match && req.header("if-none-match") == "*" && it != objects_.end()) return status(412);
    if (options_.honour_if_match && req.has_header("if-match")) {
      // The header must equal the strong form, "v3" in quotes for version 3. A weak tag or a
      // missing object answers 412.
      if (it == objects_.end() || fmt::format("\"v{}\"", it->second.version) != req.header("if-match")) {
        return status(412);
      }
      if (options_.racing_conditional_writes >= 2) {
        // Checked and let through: now wait for the others of the race before writing.
        return race_write(lock, path, req.body, options_.racing_conditional_writes);
      }
    }
    if (options_.racing_unconditional_writes >= 2 && path == clean(options_.race_path) && !req.has_header("if-match") &&
        !req.has_header("if-none-match")) {
      return race_write(lock, path, req.body, options_.racing_unconditional_writes);
    }
    const bool created = it == objects_.end();
    objects_[path] = {req.body, next_version_++};
    return status(created ? 201 : 204);
  }
  if (req.method == "DELETE") {
    if (it == objects_.end()) return status(404);
    objects_.erase(it);
    return status(204);
  }
  if (req.method == "MKCOL") {
    // Taken from the target as sent, because `path` has already lost the slash this check is
    // about.
    const std::string raw = req.target.substr(0, req.target.find('?'));
    if (options_.mkcol_needs_slash && !raw.ends_with('/')) return status(409);
    if (collections_.count(path) || it != objects_.end()) return status(405);
    if (!collections_.count(parent_of(path))) return status(409);
    collections_.insert(path);
    return status(201);
  }
  if (req.method == "PROPFIND") {
    if (options_.propfind_status != 207) return status(options_.propfind_status);
    if (!collections_.count(path)) return status(404);
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n";
    auto entry = [&](const std::string& href) {
      body += "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype/></D:prop>"
              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>\n";
    };
    entry(path + "/");
    // One level only, whatever depth was asked for: under "/dav", "/dav/a" is listed and
    // "/dav/a/b" is not, as its rest holds another "/".
    const std::string prefix = path + "/";
    for (const auto& [p, o] : objects_) {
      if (p.starts_with(prefix) && p.find('/', prefix.size()) == std::string::npos) entry(p);
    }
    for (const auto& c : collections_) {
      // The "/" at the end is the only thing that tells a collection from an object here, since
      // resourcetype is empty for both.
      if (c.starts_with(prefix) && c.find('/', prefix.size()) == std::string::npos) entry(c + "/");
    }
    body += "</D:multistatus>\n";
    FakeResponse r;
    r.status = 207;
    r.headers.emplace_back("Content-Type", "application/xml; charset=utf-8");
    r.body = std::move(body);
    return r;
  }
  return status(405);
}

}  // namespace kivo::testing
