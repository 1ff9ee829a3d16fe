#include "support/local_zone.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "support/error.hpp"
#include "support/files.hpp"

namespace kivo::time {
namespace {

namespace fs = std::filesystem;

constexpr const char* kZoneFolder = "/usr/share/zoneinfo";
constexpr const char* kSystemZone = "/etc/localtime";

// A zone name: one or more plain components of the characters IANA names use.
bool is_zone_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    if (!files::is_plain_component(part)) return false;
    for (char c : part) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '+' || c == '.';
      if (!ok) return false;
    }
    start = slash + 1;
  }
  return true;
}

// Zones read so far, by file path (a file that is no zone is kept as null); entries are never
// dropped, so a returned pointer stays valid.
class ZoneCache {
 public:
  const TimeZone* load(const fs::path& file) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = zones_.try_emplace(file.native());
    if (fresh) {
      try {
        if (auto bytes = files::read_file_if_exists(file)) {
          if (auto zone = TimeZone::from_tzif(*bytes)) it->second = std::make_unique<TimeZone>(std::move(*zone));
        }
      } catch (const Error&) {
        // A folder or an unreadable file: no zone.
      }
    }
    return it->second.get();
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<TimeZone>> zones_;
};

ZoneCache& cache() {
  static ZoneCache c;
  return c;
}

}  // namespace

const TimeZone* find_zone(std::string_view name) {
  if (!is_zone_name(name)) return nullptr;
  return cache().load(fs::path(kZoneFolder) / name);
}

const TimeZone* local_zone() {
  // The process's TZ comes first, as for libc.
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (auto at = name.find("zoneinfo/"); at != std::string_view::npos) name.remove_prefix(at + 9);
    if (const TimeZone* zone = find_zone(name)) return zone;
  }
  // The file the system's zone link names now, so that a change of zone is followed.
  std::error_code ec;
  const fs::path system = fs::canonical(kSystemZone, ec);
  if (const TimeZone* zone = cache().load(ec ? fs::path(kSystemZone) : system)) return zone;
  static const TimeZone utc = TimeZone::utc();
  return &utc;
}

}  // namespace kivo::time
