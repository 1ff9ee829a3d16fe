#pragma once
// The WebDAV client of config sync: one endpoint, below one optional directory.
//
// Every operation turns the server's answer into a small result (missing or there, created or
// already there, replaced or changed) or throws a kivo::Error whose message begins with a
// CONFIG_SYNC code. Nothing is retried and nothing is cached; a transport never changes after
// it is made and may be used from several threads at once. Calls block on the network, so they
// are made without the host's state lock; each request is bounded by the connect and total
// timeouts, and every body by the 64 MiB cap.
//
// Remote paths are relative paths below the directory built from validated ids
// ("vault/<id>/head"); `url` refuses anything that could leave that directory or start a query.
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"
#include "support/url.hpp"
#include "sync/http.hpp"

namespace kivo::sync {

inline constexpr uint64_t kWebDavBodyCap = 64ull * 1024 * 1024;
inline constexpr size_t kListingMaxEntries = 4096;

struct WebDavConfig {
  std::string endpoint;
  std::string username;  // empty: no authentication
  std::string password;  // the app password
  std::string directory;
  std::optional<uint16_t> missing_object_status;  // only 502 is honoured
  bool allow_http = false;  // the relaxed network policy
  HttpTimeouts timeouts{};  // 15 s to connect, 60 s per request
};

struct RemoteObject {
  std::string bytes;
  std::optional<std::string> etag;  // strong tags only, quotes included
};

struct ProbeReport {
  std::optional<uint16_t> missing_object_status;  // 502 when the server answered so
  bool conditional_writes = false;
  bool listing = false;
};

// Collections known to exist, by URL; safe to share between threads.
class CollectionSet {
 public:
  bool contains(const std::string& url) const;
  void insert(std::string url);
  void clear();
  void insert_all(const CollectionSet& other);

 private:
  mutable std::mutex mu_;
  std::set<std::string> urls_;
};

class WebDavTransport {
 public:
  // Validates and normalises the configuration ("new"). Throws the CONFIG_SYNC_INVALID texts,
  // or "parse WebDAV endpoint" over the parser's error.
  static WebDavTransport create(const WebDavConfig& config);

  // A copy that treats another status as "missing object" (only 502 counts).
  WebDavTransport with_missing_object_status(std::optional<uint16_t> status) const;
  // A copy whose requests stop when `cancel` turns: each then throws Cancelled (sync/http.hpp).
  WebDavTransport with_cancel(std::stop_token cancel) const;

  const url::Url& endpoint() const { return endpoint_; }
  const std::string& directory() const { return directory_; }
  const std::string& username() const { return username_; }
  uint16_t missing_object_status() const { return missing_object_status_; }

  // The absolute URL of a remote path. Throws "CONFIG_SYNC_INVALID: unsafe remote object path".
  url::Url url(std::string_view remote_path) const;

  // One request to a remote path (url, then send_url).
  HttpResponse send(std::string_view method, std::string_view remote_path,
                    std::vector<std::pair<std::string, std::string>> headers = {},
                    std::optional<std::string_view> body = std::nullopt) const;
  // One request; any 3xx answer throws CONFIG_SYNC_REDIRECT, other answers come back.
  HttpResponse send_url(std::string_view method, const url::Url& target,
                        std::vector<std::pair<std::string, std::string>> headers = {},
                        std::optional<std::string_view> body = std::nullopt) const;

  std::optional<RemoteObject> get(std::string_view remote_path) const;
  // Create-only write: false when an object was already there (412).
  bool put_if_none(std::string_view remote_path, std::string_view body) const;
  // Replace only under this ETag: false when the object changed (412).
  bool put_if_match(std::string_view remote_path, std::string_view body, std::string_view etag) const;
  void put_unconditional(std::string_view remote_path, std::string_view body) const;
  // An object that is already gone counts as removed.
  void remove(std::string_view remote_path) const;
  // The collection and each parent below the endpoint, parents first, one MKCOL each.
  void ensure_collection(std::string_view remote_path) const;
  // The same, without a request for a collection `known` already holds; every collection made
  // or found is added to it. True when at least one MKCOL was sent.
  bool ensure_collection(std::string_view remote_path, CollectionSet& known) const;

  // The direct children of a collection, as the last segments of their URL paths (still
  // percent-encoded), in document order; at most 4096.
  std::vector<std::string> list_children(std::string_view remote_path) const;
  // Proves on a throw-away object under ".probe/" what the server really guarantees.
  ProbeReport probe() const;

 private:
  WebDavTransport() = default;

  url::Url endpoint_;
  std::string username_;
  std::string password_;
  std::string directory_;
  uint16_t missing_object_status_ = 0;
  std::optional<HttpClient> client_;
  std::stop_token cancel_;
};

// The whole body of a response under the 64 MiB cap, or the error that stopped it.
std::string limited_bytes(HttpResponse& response);
// The first ETag header when it is a strong validator of visible ASCII; quotes kept.
std::optional<std::string> strong_etag(const std::vector<HttpHeader>& headers);
// "CONFIG_SYNC_<code>: WebDAV <label> returned <status> <reason>".
Error status_error(std::string_view label, int status);
Error request_error(const TransportFailure& failure);
// True for failures that mean "the server cannot be reached now".
bool remote_error_is_offline(const Error& error);
// &lt; &gt; &quot; &apos; and, last, &amp;; nothing else.
std::string xml_unescape(std::string_view text);
// The child names that a PROPFIND body lists for `collection` (the URL the request went to).
// Throws CONFIG_SYNC_LIMIT_EXCEEDED past 4096 names.
std::vector<std::string> listing_names(std::string_view body, const url::Url& collection);
// True when plain HTTP may go to this host: localhost, .local and private or link-local
// addresses.
bool is_local_host(std::string_view serialized_host);
// The standard reason phrase of a status, "<unknown status code>" for others.
std::string_view reason_phrase(int status);

}  // namespace kivo::sync
