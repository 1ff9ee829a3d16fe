// The built-in demonstration catalog: stable digests, packages that are plain stored ZIPs
// the package reader installs, and packages put in place only where none exists.
#include <gtest/gtest.h>

#include <cstdint>

#include "host_client.hpp"
#include "test_files.hpp"

#include "market/demo.hpp"
#include "market/source.hpp"
#include "plugins/manager.hpp"
#include "support/hash.hpp"

namespace kivo::market {
namespace {

namespace fs = std::filesystem;
using kivo::testing::slurp;
using kivo::testing::spit;

// Builds the little-endian number from the highest byte down: the bytes 14 00 with n = 2 give
// 0x0014, which is 20. n may be at most 4, the width of the result, and at + n must not pass the
// end of s. The cast keeps bytes from 0x80 up from spreading their sign into the higher bits.
uint32_t le(std::string_view s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct ZipFile {
  std::string name;
  uint16_t method;
  uint32_t crc;
  std::string content;
};

// Walks the local headers, then checks the central directory and the end record against them.
std::vector<ZipFile> read_stored_zip(const std::string& z) {
  std::vector<ZipFile> out;
  // Where each local header began; the central directory has to name the same places.
  std::vector<uint32_t> offsets;
  size_t at = 0;
  // Ends at the first signature that is no local header: the central directory, or the end record
  // when the archive is empty.
  while (le(z, at, 4) == 0x04034B50) {
    EXPECT_EQ(le(z, at + 4, 2), 20u);
    // Flags of 0 mean that no data descriptor follows the content, so the CRC and sizes in this
    // header are final and the walk can step by them.
    EXPECT_EQ(le(z, at + 6, 2), 0u);  // flags
    EXPECT_EQ(le(z, at + 10, 4), 0u);  // time and date
    const uint32_t size = le(z, at + 18, 4);
    EXPECT_EQ(le(z, at + 22, 4), size);
    const uint32_t name_len = le(z, at + 26, 2);
    EXPECT_EQ(le(z, at + 28, 2), 0u);  // extra
    offsets.push_back(static_cast<uint32_t>(at));
    out.push_back({z.substr(at + 30, name_len), static_cast<uint16_t>(le(z, at + 8, 2)), le(z, at + 14, 4),
                   z.substr(at + 30 + name_len, size)});
    // The fixed part of a local header is 30 bytes. With the name main.js and 100 bytes of content
    // the next header is 30 + 7 + 100 = 137 bytes on.
    at += 30 + name_len + size;
  }
  const size_t central = at;
  // Central records must come in the order of the local headers, since both are matched by index.
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(le(z, at, 4), 0x02014B50u);
    EXPECT_EQ(le(z, at + 16, 4), out[i].crc);
    EXPECT_EQ(le(z, at + 42, 4), offsets[i]);
    const uint32_t name_len = le(z, at + 28, 2);
    EXPECT_EQ(z.substr(at + 46, name_len), out[i].name);
    // Steps over the 46 fixed bytes and the name only, so a record with an extra field or a
    // comment makes the next signature check fail.
    at += 46 + name_len;
  }
  EXPECT_EQ(le(z, at, 4), 0x06054B50u);
  EXPECT_EQ(le(z, at + 8, 2), out.size());
  // at has reached the end record here, so the difference is the length of the directory in bytes.
  EXPECT_EQ(le(z, at + 12, 4), at - central);
  EXPECT_EQ(le(z, at + 16, 4), central);
  // An end record without a comment is 22 bytes, and nothing may follow it.
  EXPECT_EQ(at + 22, z.size());
  return out;
}

TEST(MarketDemo, CatalogIsStableAndDescribesItsPackages) {
  kivo::testing::TempDir dir;
  const auto a = built_in_catalog_at(dir.path());
  EXPECT_EQ(catalog_text(a), catalog_text(built_in_catalog_at(dir.path())));
  EXPECT_FALSE(fs::exists(demo_packages_dir(dir.path())));  // building writes nothing
  ASSERT_EQ(a.plugins.size(), 2u);
  EXPECT_EQ(a.plugins[0].id, "demo.hello");
  EXPECT_EQ(a.plugins[1].id, "demo.workspace-notes");
  EXPECT_EQ(a.name, "KIVO-Desktop Official Plugins (bundled fallback)");
  EXPECT_FALSE(a.catalog_id);
  // Puts the package files in place; before this call there is nothing to read at the URLs.
  materialize_local_package_urls(a.plugins);
  for (const auto& e : a.plugins) {
    const auto& v = e.versions.at(0);
    ASSERT_TRUE(v.url.starts_with("file:///"));
    const std::string bytes = slurp(v.url.substr(7));
    EXPECT_EQ(hash::sha256_hex(bytes), v.shasum);
    EXPECT_EQ(bytes.size(), v.size_bytes);
    EXPECT_EQ(bundled_package_bytes(e.id, v.version), bytes);
    EXPECT_FALSE(v.yanked);
  }
  // An unknown version and an id that differs only in case both find nothing.
  EXPECT_FALSE(bundled_package_bytes("demo.hello", "0.2.1"));
  EXPECT_FALSE(bundled_package_bytes("demo.Hello", "0.2.0"));
}

TEST(MarketDemo, PackagesAreStoredZipsTheInstallerAccepts) {
  kivo::testing::TempDir dir;
  const auto catalog = built_in_catalog_at(dir.path());
  materialize_local_package_urls(catalog.plugins);
  plugins::PluginManager manager(dir.path(), {});
  for (const auto& e : catalog.plugins) {
    const auto& v = e.versions.at(0);
    const auto files = read_stored_zip(*bundled_package_bytes(e.id, v.version));
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].name, "manifest.json");
    EXPECT_EQ(files[1].name, "main.js");
    EXPECT_EQ(files[2].name, "renderer/index.html");
    for (const auto& f : files) {
      EXPECT_EQ(f.method, 0);
      // Folders get no entry of their own: renderer/index.html stands without a renderer/ before
      // it.
      EXPECT_FALSE(f.name.ends_with('/'));
      // Works bit by bit with the reversed polynomial, starting from all ones and inverting at the
      // end, so empty content gives 0.
      EXPECT_EQ(f.crc, [&] {  // CRC-32 as a standard reader checks it
        uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : f.content) {
          c ^= b;
          for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        return c ^ 0xFFFFFFFFu;
      }());
    }
    EXPECT_NE(files[2].content.find(R"(<meta name="kivo-plugin-chrome" content="v2" />)"), std::string::npos);
    plugins::InstallOptions options;
    options.expected_shasum = v.shasum;
    const auto result = manager.install_from_path(v.url.substr(7), options);
    EXPECT_EQ(result.plugin.id, e.id);
    EXPECT_EQ(result.plugin.version, v.version);
    EXPECT_EQ(result.plugin.permissions, v.permissions);
  }
  // The notes package describes itself in its own words.
  for (const auto& p : manager.list())
    if (p.id == "demo.workspace-notes") {
      EXPECT_EQ(p.description, "Read/write workspace notes and fetch remote snippets with explicit high-risk grants.");
    }
  // The catalog words it differently, so the description listed above cannot have been copied from
  // the catalog.
  EXPECT_NE(catalog.plugins[1].description, "Read/write workspace notes and fetch remote snippets with explicit high-risk grants.");
}

TEST(MarketDemo, PackagesAreWrittenOnlyWhereNoneExists) {
  kivo::testing::TempDir dir;
  const auto catalog = built_in_catalog_at(dir.path());
  const fs::path hello = catalog.plugins[0].versions[0].url.substr(7);
  materialize_local_package_urls(catalog.plugins);
  const std::string original = slurp(hello);
  // Gone: recreated with the same bytes by the next cached load.
  fs::remove(hello);
  // A name under .invalid never resolves, so this load cannot get its catalog from the network.
  load_cached_catalog(CatalogPlace{dir.path(), "https://example.invalid/c.json", {}, {}});
  EXPECT_EQ(slurp(hello), original);
  // Replaced: left as it is.
  spit(hello, "damaged");
  materialize_local_package_urls(catalog.plugins);
  // Presence alone decides: the file stays although its bytes no longer match the catalog's
  // digest.
  EXPECT_EQ(slurp(hello), "damaged");
  // Other file:// URLs get their folder and nothing else; other schemes are not touched.
  auto others = catalog.plugins;
  // No bundled package has this version, so there are no bytes to write at the new place.
  others[0].versions[0].version = "9.9.9";
  others[0].versions[0].url = "file://" + (dir.path() / "elsewhere" / "x.kivoplug").string();
  others[1].versions[0].url = "https://example.invalid/p.kivoplug";
  materialize_local_package_urls(others);
  EXPECT_TRUE(fs::is_directory(dir.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere" / "x.kivoplug"));
  // A folder that cannot be made is the error.
  spit(dir.path() / "blocker", "file");
  // blocker is a regular file, so no folder can be made below it.
  others[0].versions[0].url = "file://" + (dir.path() / "blocker" / "sub" / "x.kivoplug").string();
  EXPECT_THROW(materialize_local_package_urls(others), Error);
}

TEST(MarketDemo, MakeZipOfNothingIsAnEmptyArchive) {
  const std::string z = make_zip({});
  // Just the end record; the reader then finds the directory at offset 0 with length 0.
  EXPECT_EQ(z.size(), 22u);
  EXPECT_EQ(read_stored_zip(z).size(), 0u);
}

}  // namespace
}  // namespace kivo::market
