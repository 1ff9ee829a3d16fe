#pragma once
// An in-memory WebDAV server with switches for the faults real servers have: create-only and
// conditional writes ignored, weak or missing ETags, another status for missing objects, no
// directory listing, and a hook that scripts any answer (redirects, slow or over-long bodies).
// The collections "/" and "/dav" exist from the start.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_http_server.hpp"

namespace kivo::testing {

struct FakeDavOptions {
  enum class Etag { strong, weak, none };
  bool honour_if_none_match = true;
  bool honour_if_match = true;
  Etag etag = Etag::strong;
  int missing_status = 404;
  int propfind_status = 207;  // 405 or 501 refuse listings
  // As some servers do: MKCOL of a path without a trailing "/" answers 409 (whether or not the
  // collection exists), and a write into a collection that is not there answers 500.
  bool mkcol_needs_slash = false;
  // When set to N (2 or more): the next N conditional writes (If-Match) of one path that pass
  // their precondition wait until all N have arrived, then all of them write, in arrival order,
  // and all answer success once the last has written: a server that checks the precondition
  // before it writes, met by writes that arrive together. Fires once (then the option reads 0);
  // a write left alone for `race_wait` goes on by itself.
  int racing_conditional_writes = 0;
  std::chrono::milliseconds race_wait{5000};
  // With the race above: the writes go one at a time in arrival order, each after the writer
  // before it has read the path back, so that every writer reads its own write.
  bool race_reads_own_write = false;
  // The same race for plain writes, as a server that overwrites: the next N PUTs of the URL path
  // `race_path` ("/dav/header") without If-Match or If-None-Match wait until all N have arrived,
  // then go as above (race_reads_own_write and race_wait too). Fires once.
  int racing_unconditional_writes = 0;
  std::string race_path{};
  // As a server that keeps what arrived of an upload whose writer went away: the next PUT whose
  // path contains this text gets no answer; once its client has closed the connection (or 30 s
  // have passed) the first half of its body lies under the path. Fires once (then the option
  // reads empty). Empty: off.
  std::string keep_half_of_cut_put{};
  // Answers a request before the store does, when it returns a response.
  std::function<std::optional<FakeResponse>(const FakeRequest&)> intercept{};
};

class FakeWebDav {
 public:
  explicit FakeWebDav(FakeDavOptions options = {});

  void set_options(FakeDavOptions options);
  std::string base_url() const { return server_.base_url(); }
  FakeHttpServer& server() { return server_; }

  // The stored object at a URL path ("/d/vault/x/head"), if any.
  std::optional<std::string> object(const std::string& path) const;
  void put_object(const std::string& path, std::string bytes);
  void remove_object(const std::string& path);
  // A collection with everything in it, as a user deleting the folder would.
  void remove_tree(const std::string& path);
  bool has_collection(const std::string& path) const;
  // A collection made behind the client's back, as another client's MKCOL would.
  void add_collection(const std::string& path);
  // The paths of the stored objects below a collection, at any depth, in ascending order.
  std::vector<std::string> objects_under(const std::string& path) const;
  size_t object_count() const;
  // The path of the PUT that keep_half_of_cut_put holds, once it has arrived; none after
  // `timeout`. Then kept_cut_put waits until the half is stored, and gives its path.
  std::optional<std::string> held_put(std::chrono::milliseconds timeout) const;
  std::optional<std::string> kept_cut_put(std::chrono::milliseconds timeout) const;

  // Everything the server stores, ETags included, to put back later: a test that starts many
  // runs from one prepared vault.
  class Contents {
    friend class FakeWebDav;
    std::map<std::string, std::pair<std::string, uint64_t>> objects;
    std::set<std::string> collections;
    uint64_t next_version = 1;
  };
  Contents contents() const;
  void set_contents(const Contents& contents);

 private:
  FakeResponse handle(const FakeRequest& req);
  // A write of a race (under `lock`): waits for the others of the race, then writes in turn.
  FakeResponse race_write(std::unique_lock<std::mutex>& lock, const std::string& path, const std::string& body,
                          int& racing);
  std::string etag_for(uint64_t version) const;

  struct Object {
    std::string bytes;
    uint64_t version = 0;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable cut_cv_;
  std::optional<std::string> held_put_;
  bool cut_kept_ = false;
  std::condition_variable race_cv_;
  int race_arrived_ = 0;
  uint64_t race_round_ = 0;
  int race_size_ = 0;           // the writers of the last round that went
  int race_turn_ = 0;           // the writer of the round whose write may go now
  std::string race_read_back_;  // a GET of this path lets the next writer of the round go
  FakeDavOptions options_;
  std::map<std::string, Object> objects_;
  std::set<std::string> collections_{"", "/dav"};
  uint64_t next_version_ = 1;
  FakeHttpServer server_;
};

}  // namespace kivo::testing
