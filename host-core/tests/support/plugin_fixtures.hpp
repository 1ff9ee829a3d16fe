#pragma once
// Plugin folders and `.kivoplug` packages for tests: a manifest with its entry script, and a
// stored ZIP written entry by entry (local headers, central directory, end record).
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_files.hpp"

namespace kivo::testing {

// The smallest valid manifest; tests change what they need.
inline nlohmann::json base_manifest(const std::string& id = "acme", const std::string& version = "1.0.0") {
  return {{"schemaVersion", 1}, {"id", id}, {"name", "Acme"}, {"version", version}, {"main", "index.js"}};
}

// A plugin folder: manifest.json, index.js and any extra files (path, content).
inline std::filesystem::path write_plugin(const std::filesystem::path& dir, const nlohmann::json& manifest,
                                          const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  spit(dir / "manifest.json", manifest.dump(2));
  spit(dir / "index.js", "export default {};\n");
  for (const auto& [p, c] : extra) spit(dir / p, c);
  return dir;
}

struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;  // 0 stored; 8 claims deflate
};

inline std::string zip_bytes(const std::vector<ZipEntry>& entries) {
  auto u16 = [](std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, static_cast<uint16_t>(v & 0xFFFF));
    u16(s, static_cast<uint16_t>(v >> 16));
  };
  std::string out, central;
  for (const auto& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    u32(out, 0x04034B50);
    u16(out, 20);
    u16(out, 0);
    u16(out, e.method);
    u32(out, 0);
    u32(out, 0);  // the reader does not check CRCs
    u32(out, static_cast<uint32_t>(e.data.size()));
    u32(out, static_cast<uint32_t>(e.data.size()));
    u16(out, static_cast<uint16_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;
    u32(central, 0x02014B50);
    u16(central, 20);
    u16(central, 20);
    u16(central, 0);
    u16(central, e.method);
    u32(central, 0);
    u32(central, 0);
    u32(central, static_cast<uint32_t>(e.data.size()));
    u32(central, static_cast<uint32_t>(e.data.size()));
    u16(central, static_cast<uint16_t>(e.name.size()));
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u32(central, 0);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t cd_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054B50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint16_t>(entries.size()));
  u16(out, static_cast<uint16_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, cd_offset);
  u16(out, 0);
  return out;
}

// A package of a plugin: manifest.json and index.js under `prefix` ("" or "folder/").
inline std::string plugin_package(const nlohmann::json& manifest, const std::string& prefix = "",
                                  std::vector<ZipEntry> extra = {}) {
  std::vector<ZipEntry> entries;
  if (!prefix.empty()) entries.push_back({prefix, ""});
  entries.push_back({prefix + "manifest.json", manifest.dump(2)});
  entries.push_back({prefix + "index.js", "export default {};\n"});
  for (auto& e : extra) entries.push_back(std::move(e));
  return zip_bytes(entries);
}

}  // namespace kivo::testing
