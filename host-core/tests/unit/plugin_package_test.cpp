// The package reader (stored ZIP entries from their local headers), the plugin root search and
// the filtered folder copy.
#include <gtest/gtest.h>

#include "error_text.hpp"
#include "host_client.hpp"
#include "mutations.hpp"
#include "plugin_fixtures.hpp"
#include "plugins/install.hpp"
#include "plugins/manifest.hpp"

namespace kivo::plugins {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::kNoError;
using testing::ZipEntry;

TEST(PackageReader, EntriesLimitsAndRefusals) {
  testing::TempDir tmp;
  // The destination is emptied before each call, so a file from an earlier package can neither
  // cause a duplicate nor satisfy a later check.
  auto extract = [&](const std::string& bytes) {
    const fs::path d = tmp.path() / "x";
    fs::remove_all(d);
    fs::create_directories(d);
    return error_of([&] { extract_zip_bytes(bytes, d); });
  };
  EXPECT_EQ(extract(std::string(21, 'P')), "PLUGIN_INVALID: zip too small");
  // The fixed part of a ZIP local header is 30 bytes. With 29 there is no room for an entry, so
  // the reader ends without an error and without looking at the signature.
  EXPECT_EQ(extract(std::string(29, 'P')), kNoError);
  // A backslash in a name acts as a separator, so "a\\b.txt" is written to b.txt inside "a". The
  // two files called c.txt lie in different folders and do not clash.
  EXPECT_EQ(extract(testing::zip_bytes({{"a/", ""}, {"a\\b.txt", "hi"}, {"c.txt", "1"}, {"a/c.txt", "2"}})), kNoError);
  EXPECT_EQ(testing::slurp(tmp.path() / "x" / "a" / "b.txt"), "hi");
  EXPECT_EQ(testing::slurp(tmp.path() / "x" / "c.txt"), "1");

  // Duplicates are found on the normalised path: "a\\b.txt" equals "a/b.txt" and "./x.js" equals
  // "x.js". The message quotes the later entry as it was spelled. A file and a folder of one name
  // clash too.
  struct {
    std::vector<ZipEntry> entries;
    std::string expect;
  } cases[] = {
      {{{"a.js", "x", 8}}, "PLUGIN_INVALID: only store-compressed kivoplug supported"},
      {{{"../evil.js", "x"}}, "PLUGIN_INVALID: path traversal is not allowed"},
      {{{"C:\\x", "x"}}, "PLUGIN_INVALID: absolute paths are not allowed"},
      {{{"/etc/x", "x"}}, "PLUGIN_INVALID: absolute paths are not allowed"},
      {{{"\xFF.js", "x"}}, "PLUGIN_INVALID: zip name not utf8"},
      // Two entries of one name: the later one would replace the earlier without a word.
      {{{"manifest.json", "{}"}, {"index.js", ""}, {"manifest.json", "{}"}}, "PLUGIN_INVALID: duplicate zip entry manifest.json"},
      {{{"a/b.txt", "1"}, {"a\\b.txt", "2"}}, "PLUGIN_INVALID: duplicate zip entry a\\b.txt"},
      {{{"x.js", "1"}, {"./x.js", "2"}}, "PLUGIN_INVALID: duplicate zip entry ./x.js"},
      {{{"a//x.js", "1"}, {"a/x.js", "2"}}, "PLUGIN_INVALID: duplicate zip entry a/x.js"},
      {{{"d/", ""}, {"d/", ""}}, "PLUGIN_INVALID: duplicate zip entry d/"},
      {{{"d", "file"}, {"d/", ""}}, "PLUGIN_INVALID: duplicate zip entry d/"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract(testing::zip_bytes(c.entries)), c.expect);
  // "../evil.js" unpacked into the folder "x" would have landed right here in the parent.
  EXPECT_FALSE(fs::exists(tmp.path() / "evil.js"));

  std::string truncated = testing::zip_bytes({{"a.js", std::string(100, 'x')}});
  // Header and name take at least 30 + 4 bytes, so cutting the package at 60 leaves at most 26 of
  // the 100 data bytes that the header announces.
  truncated.resize(60);
  EXPECT_EQ(extract(truncated), "PLUGIN_INVALID: zip entry truncated");
  EXPECT_EQ(extract("JUNK" + std::string(40, '\0')), "PLUGIN_INVALID: bad zip local header");

  std::vector<ZipEntry> many;
  // Each name is different, so the count is what stops this package and not the duplicate check.
  for (int i = 0; i < 2001; ++i) many.push_back({"f" + std::to_string(i), ""});
  EXPECT_EQ(extract(testing::zip_bytes(many)), "PLUGIN_INVALID: too many files in package");

  // An entry that claims a huge uncompressed size is refused before anything is written.
  std::string huge = testing::zip_bytes({{"big", "x"}});
  // Bytes 22 to 25 of a local header hold the uncompressed size, lowest byte first. FF FF FF 7F
  // reads as 2147483647, while the entry really carries one byte.
  huge[22] = '\xFF';
  huge[23] = '\xFF';
  huge[24] = '\xFF';
  huge[25] = '\x7F';
  EXPECT_EQ(extract(huge), "PLUGIN_INVALID: package exceeds 50MB limit");
}

// One seed has its manifest at the top and the other under "acme/", so mutations reach the root
// search as well as the unpacking.
TEST(PackageReader, MutatedPackagesAreUnpackedOrRefused) {
  testing::TempDir tmp;
  const std::vector<std::string> seeds = {
      testing::plugin_package(testing::base_manifest()),
      testing::plugin_package(testing::base_manifest(), "acme/", {{"acme/sub/x.css", "body{}"}}),
  };
  testing::Mutator mut(2106);
  int n = 0;
  for (const auto& bytes : mut.corpus(seeds, 1500)) {
    // Four folders named 0 to 3 are used in turn, each emptied before it is filled again, so disk
    // use stays small over the whole corpus.
    const fs::path d = tmp.path() / std::to_string(n++ % 4);
    fs::remove_all(d);
    fs::create_directories(d);
    // Only Error counts as a refusal. Any other exception leaves the loop and fails the test.
    try {
      extract_zip_bytes(bytes, d);
      const fs::path root = find_plugin_root(d);
      (void)read_manifest(root);
    } catch (const Error&) {
    }
    // Whatever was written stays inside the destination.
    for (const auto& e : fs::recursive_directory_iterator(d))
      ASSERT_EQ(e.path().string().rfind(d.string(), 0), 0u);
  }
  // The four destinations have names of one character, so a longer name beside them would betray
  // an entry that climbed out of its folder.
  for (const auto& e : fs::directory_iterator(tmp.path())) EXPECT_TRUE(e.path().filename().string().size() == 1) << e.path();
}

// A manifest one folder below the given directory is found, and that folder is returned as the
// root. Two folders down, the package counts as having no manifest.
TEST(PackageReader, RootOneLevelDownOnly) {
  testing::TempDir tmp;
  testing::write_plugin(tmp.path() / "a" / "top", testing::base_manifest());
  EXPECT_EQ(find_plugin_root(tmp.path() / "a"), tmp.path() / "a" / "top");
  testing::write_plugin(tmp.path() / "b" / "one" / "two", testing::base_manifest());
  EXPECT_EQ(error_of([&] { find_plugin_root(tmp.path() / "b"); }), "PLUGIN_INVALID: manifest.json missing in package");
}

TEST(FilteredCopy, SkipsDependenciesAndRefusesLinks) {
  testing::TempDir tmp;
  const fs::path src = tmp.path() / "src";
  testing::write_plugin(src, testing::base_manifest(), {{".git/HEAD", "x"}, {"lib/a.js", "a"}});
  // 2100 files inside node_modules must neither appear in the copy nor make it fail.
  for (int i = 0; i < 2100; ++i) testing::spit(src / "node_modules" / "m" / std::to_string(i), "");
  copy_dir_filtered(src, tmp.path() / "dst");
  EXPECT_TRUE(fs::exists(tmp.path() / "dst" / "lib" / "a.js"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst" / "node_modules"));
  EXPECT_FALSE(fs::exists(tmp.path() / "dst" / ".git"));
  // The link target is relative and stays inside the source folder. It is refused all the same, so
  // what a link points to does not matter.
  fs::create_symlink("index.js", src / "link.js");
  EXPECT_EQ(error_of([&] { copy_dir_filtered(src, tmp.path() / "dst2"); }), "PLUGIN_INVALID: symlinks are not allowed");
}

}  // namespace
}  // namespace kivo::plugins
