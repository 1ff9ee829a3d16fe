#pragma once
// The built-in demonstration catalog: two plugins whose packages the host makes itself, so
// the marketplace works without a network.
//
// The packages are stored ZIP archives of fixed texts with zero times, so their bytes and
// digests are the same on every run and machine. They live in plugins/market/packages and
// the catalog names them by file:// URL; a file already at such a path is left as it is.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "market/catalog.hpp"

namespace kivo::market {

// plugins/market/packages in the data directory.
std::filesystem::path demo_packages_dir(const std::filesystem::path& data_dir);

// The built-in catalog for a data directory, digests and sizes taken from the packages built
// in memory. Writes nothing.
MarketCatalogFile built_in_catalog_at(const std::filesystem::path& data_dir);

// Writes every missing demonstration package that a file:// URL of the entries names (other
// file:// URLs get their folder only). Throws kivo::Error for a folder or file that cannot be
// made.
void materialize_local_package_urls(const std::vector<MarketCatalogEntry>& entries);

// The package of "demo.hello" 0.2.0 or "demo.workspace-notes" 0.1.0; nothing for any other.
std::optional<std::string> bundled_package_bytes(std::string_view plugin_id, std::string_view version);

// A stored ZIP of the (name, content) pairs in order: no folders, times or extras.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace kivo::market
