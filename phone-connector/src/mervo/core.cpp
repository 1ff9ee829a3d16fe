/*
 * Filters inbound messages by repeated key, by age relative to the process start, and by sender.
 * The duplicate filter keeps its state behind a mutex; the other two work from their arguments
 * alone.
 */
#include "mervo/core.hpp"

#include "support/text.hpp"

namespace kivo::phone::core {
namespace {

const WallTime kProcessStart = std::chrono::system_clock::now();

}  // namespace

MessageDedup::MessageDedup(Duration ttl, std::shared_ptr<Clock> clock)
    : ttl_(ttl.count() > 0 ? ttl : std::chrono::seconds(60)), clock_(std::move(clock)) {}

bool MessageDedup::IsDuplicate(std::string_view key) {
  if (key.empty()) return false;
  std::lock_guard lock(mu_);
  const MonoTime now = clock_->mono();
  std::erase_if(seen_, [&](const auto& entry) { return now - entry.second > ttl_; });
  // A hit doesn't renew the stored time. With a 60 second window, a key recorded at 0 is still a
  // duplicate at 60 but new again at 61, even if it also arrived at 50.
  if (seen_.find(key) != seen_.end()) return true;
  seen_.emplace(std::string(key), now);
  return false;
}

WallTime process_start_time() { return kProcessStart; }

bool IsOldMessage(WallTime t, WallTime start) { return t < start - std::chrono::seconds(2); }

bool AllowList(std::string_view allow_list, std::string_view user) {
  std::string_view list = text::trim_space(allow_list);
  if (list.empty() || list == "*") return true;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view part = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (text::equal_fold(text::trim_space(part), user)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

}  // namespace kivo::phone::core
