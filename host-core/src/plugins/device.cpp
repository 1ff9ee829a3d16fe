/*
 * Produces a stable identifier of 64 hex digits by trying sources in order: the machine's own id,
 * the id stored on disk, then a new one that is written there. A source that is missing,
 * unreadable or malformed hands over to the next. device_id ties the steps together and caches the
 * result for the process.
 */
#include "plugins/device.hpp"

#include <mutex>

#include "support/files.hpp"
#include "support/hash.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"
#include "support/uuid.hpp"

namespace kivo::plugins {
namespace {

bool is_hex_id(std::string_view s) {
  // 64 digits is the length of a SHA-256 in hex and also of two UUIDs without hyphens.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string without_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

}  // namespace

std::string derive_device_id(std::optional<std::string_view> host, const std::filesystem::path& data_dir) {
  if (host) {
    const auto t = unicode::trim_whitespace(*host);
    if (!t.empty()) return hash::sha256_hex("kivo-desktop.device.v1:" + std::string(t));
  }
  const auto file = data_dir / "plugins" / "market" / "device.json";
  try {
    if (auto text = files::read_file_if_exists(file)) {
      // Text that is not a JSON object, or whose id fails the check below, falls through to a new
      // id that replaces the file.
      if (auto v = json::parse_keep_last(*text); v && v->is_object()) {
        if (auto id = json::string_member(*v, "deviceId")) {
          std::string t(unicode::trim_whitespace(*id));
          if (is_hex_id(t)) {
            for (char& c : t)
              if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
            return t;
          }
        }
      }
    }
  } catch (const std::exception&) {
  }
  std::string id;
  try {
    // Two times 32 digits, so the stored id passes is_hex_id on the next start.
    id = without_hyphens(uuid::new_v4()) + without_hyphens(uuid::new_v4());
  } catch (const std::exception&) {
    // Derived from the path, so it comes out the same on later starts with this directory even if
    // the file cannot be written.
    id = hash::sha256_hex(data_dir.string());
  }
  files::create_private_dirs(file.parent_path());
  try {
    // A failed write is tolerated: the id is still returned, and the cache in device_id keeps it
    // for this process.
    files::write_atomic(file, "{\"deviceId\":\"" + id + "\"}\n", files::kPrivateFileMode, false);
  } catch (const std::exception&) {
  }
  return id;
}

std::optional<std::string> host_uuid() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    try {
      auto text = files::read_file_if_exists(p);
      if (!text) continue;
      std::string t(unicode::trim_whitespace(*text));
      // 32 hex digits: the 16 bytes of the machine's id.
      if (t.size() != 32) continue;
      bool hex = true;
      for (char& c : t) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
      }
      if (hex) return t;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

std::string device_id(const std::filesystem::path& data_dir) {
  static std::once_flag once;
  static std::string cached;
  // The first successful call decides, so a different data_dir later has no effect. If the lambda
  // throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [&] {
    const auto h = host_uuid();
    cached = derive_device_id(h ? std::optional<std::string_view>(*h) : std::nullopt, data_dir);
  });
  return cached;
}

}  // namespace kivo::plugins
