#pragma once
// The plugin centre's download resolver client: which mirrors serve one published version, and
// with which digest and size.
//
// One POST of {"deviceId","pluginId","version"} to "/api/v1/download/resolve" on the catalog
// URL's scheme and authority, made by the `curl` program. A 429 answer is tried once more after
// its Retry-After (1 to 60 s); every other failure is final. Failures whose text begins
// "PLUGIN_NETWORK" are the recoverable ones: the install may fall back to the catalog's own
// package URL after them. Each attempt uses three scratch files (body, answer, headers),
// created exclusively with mode 0600 and removed before the attempt returns.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/download.hpp"
#include "support/error.hpp"

namespace kivo::market {

struct ResolvedMirror {
  std::string source;  // a label shown in install progress; may be empty
  std::string url;
};

struct ResolvedDownload {
  std::string sha256;
  uint64_t size_bytes = 0;  // 0: not stated
  std::vector<ResolvedMirror> downloads;
};

// What an attempt may wait on besides curl.
struct ResolveHooks {
  // Whether the install was cancelled; checked while curl runs and during the retry wait, so a
  // cancel does not sit behind a two-minute resolve. Unset: never.
  std::function<bool()> cancelled;
  // The retry wait; unset: a sleep that wakes early on a cancel. Tests pass their own.
  std::function<void(std::chrono::seconds)> sleep;
};

// "{scheme}://{authority}/api/v1/download/resolve"; throws
// "PLUGIN_NETWORK: {catalog url} is not an http(s) catalog" for anything but a lower-case
// http or https URL with a non-empty authority without user information.
std::string resolve_endpoint(std::string_view catalog_url);

// The compact request body, members in the order the plugin centre reads them.
std::string resolve_body(std::string_view device_id, std::string_view plugin_id, std::string_view version);

// One 200 answer read strictly (duplicate keys, types, trailing text); the reading error.
std::expected<ResolvedDownload, std::string> read_resolved_download(std::string_view body);

// The wait a 429 answer asks for, from its dumped headers: the first "Retry-After" line (name
// in any case), clamped to 1..60 s; 1 s when absent or not a plain number of seconds.
std::chrono::seconds retry_delay_from_headers(std::string_view headers);

// The error text of a failure answer with this status and body.
std::string failure_answer_text(uint16_t status, std::string_view body);

struct AttemptOutcome {
  std::optional<ResolvedDownload> resolved;
  std::optional<Error> error;
  std::optional<std::chrono::seconds> retry_after;  // set for a 429 only
};

// One attempt. A cancel noticed while curl runs ends it with
// "PLUGIN_CANCELLED: the install was cancelled" (curl killed, scratch files gone).
AttemptOutcome resolve_once(const plugins::DownloadConfig& config, std::string_view endpoint, std::string_view body,
                            const ResolveHooks& hooks = {});

// Derives the endpoint and makes at most two attempts; throws the final error.
ResolvedDownload request(const plugins::DownloadConfig& config, std::string_view catalog_url,
                         std::string_view device_id, std::string_view plugin_id, std::string_view version,
                         const ResolveHooks& hooks = {});

// The failures after which an install may use the catalog's package URL instead.
bool is_recoverable(const Error& error);

}  // namespace kivo::market
