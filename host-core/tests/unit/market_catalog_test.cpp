// The catalog document: golden files read and written byte for byte, the reading rules
// (defaults, nulls, unknown and other-style keys, positional records, refusals with their
// positions) and a seeded mutation run of the reader.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "market/catalog.hpp"
#include "mutations.hpp"
#include "test_files.hpp"

namespace kivo::market {
namespace {

using kivo::testing::slurp;
// Drives read_catalog and the writers catalog_text, version_json and versions_json. Golden files
// fix the exact bytes written, small documents built by entry_with and version_with fix single
// reading rules, and a mutation run checks that whatever reads can be written and read again.
// Tests that expect success mostly go through read_ok, while tests of refusals look at the error
// text itself.
const std::filesystem::path kFixtures = KIVO_MARKET_FIXTURES_DIR;

// A refusal is recorded as a failure but does not end the calling test, which goes on with an
// empty catalog. Callers that index into plugins therefore need their own size assertion or at(),
// which throws instead of reading past the end.
MarketCatalogFile read_ok(std::string_view text) {
  auto c = read_catalog(text);
  EXPECT_TRUE(c.has_value()) << c.error();
  return c ? *c : MarketCatalogFile{};
}

TEST(MarketCatalogGolden, FullFormRoundTripsByteForByte) {
  const std::string text = slurp(kFixtures / "full.json");
  const auto c = read_ok(text);
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.schema_version, 3u);
  // The largest u64 must survive exactly; a path through a double or a signed integer would change
  // it.
  EXPECT_EQ(c.plugins[0].downloads, UINT64_MAX);
  EXPECT_EQ(c.plugins[0].versions[0].signature_alg, "ed25519");
  EXPECT_TRUE(c.plugins[0].versions[1].review.has_value());
  // Equality with the input holds only because full.json is already in the form catalog_text
  // writes; a change to key order or spacing in the writer has to change the fixture too.
  EXPECT_EQ(catalog_text(c), text);
}

TEST(MarketCatalogGolden, LenientInputIsWrittenInTheCanonicalForm) {
  const auto c = read_ok(slurp(kFixtures / "lenient-input.json"));
  EXPECT_EQ(catalog_text(c), slurp(kFixtures / "lenient-written.json"));
  const auto& e = c.plugins.at(0);
  // Other-style keys are unknown: defaults and absence apply.
  EXPECT_FALSE(e.icon_url);
  EXPECT_FALSE(e.publisher_id);
  EXPECT_FALSE(e.safety_notes);
  // A missing size reads as 0, whereas the optional members around it stay absent.
  EXPECT_EQ(e.versions.at(0).size_bytes, 0u);
  EXPECT_FALSE(e.versions.at(0).changelog);
  EXPECT_FALSE(e.versions.at(0).review);
}

TEST(MarketCatalogGolden, EmptyObjectHasEveryDefault) {
  // White space around the document is accepted; other trailing text is refused, as the "trailing
  // text" case below shows.
  const auto c = read_ok(" {}\n");
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.provider_id, "official");
  EXPECT_TRUE(c.plugins.empty());
  EXPECT_EQ(catalog_text(c), slurp(kFixtures / "empty-written.json"));
}

// The reader does not trim, merge or reject: ids keep their spaces, two entries may share an id,
// one entry may list the same version twice, and empty texts pass.
TEST(MarketCatalogReader, KeepsListsAndTextsAsGiven) {
  const auto c = read_ok(R"({"plugins":[
    {"id":" x ","name":"A","description":"","author":"","versions":[
      {"version":"1.0","publishedAt":"t","permissions":[]},{"version":"1.0","publishedAt":"t","permissions":[]}]},
    {"id":" x ","name":"B","description":"","author":"","versions":[]}]})");
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins[0].id, " x ");
  EXPECT_EQ(c.plugins[0].versions.size(), 2u);
  EXPECT_EQ(c.plugins[1].name, "B");
}

TEST(MarketCatalogReader, VersionsAsRpcValuesLeaveAbsentKeysOut) {
  const auto c = read_ok(slurp(kFixtures / "lenient-input.json"));
  const Json v = version_json(c.plugins[0].versions[0]);
  // Members with a default are written even when the input left them out, such as "shasum":"" and
  // "yanked":false; only absent optional members lose their key.
  EXPECT_EQ(json::dump(v),
            R"({"permissions":[],"publishedAt":"x","shasum":"","sizeBytes":0,"url":"","version":"1.0.0","yanked":false})");
  const Json p = version_json(c.plugins[0].versions[2]);
  EXPECT_EQ(json::dump(p["provenance"]), R"({"sourceRepository":"https://repo"})");
  const auto full = read_ok(slurp(kFixtures / "full.json"));
  const Json all = versions_json(full.plugins[0].versions);
  EXPECT_EQ(all[0].size(), 15u);
  // An empty review is not an absent one: it keeps its key and is written as {}.
  EXPECT_EQ(all[1]["review"], Json::object());
}

// One refused document: name labels it in failure output, and message_start is only the beginning
// of the expected error, because the position follows it.
struct Refusal {
  const char* name;
  std::string text;
  std::string message_start;
};

// One entry with `extra` members (each followed by a comma) and the versions member, if any.
std::string entry_with(std::string_view extra, std::string_view versions = R"("versions":[])") {
  // The extra members land between author and versions, so extra brings its own trailing comma and
  // versions has none.
  std::string members = fmt::format(R"("id":"a","name":"n","description":"d","author":"w",{}{})", extra, versions);
  // With versions empty the text ends in a comma. Dropping it keeps the JSON well formed, so the
  // refusal is about the missing field and not about syntax.
  if (members.ends_with(',')) members.pop_back();
  return fmt::format(R"({{"plugins":[{{{}}}]}})", members);
}
// Puts body into the only version of an otherwise complete entry, so a refusal can come only from
// body.
std::string version_with(std::string_view body) {
  return entry_with("", fmt::format(R"("versions":[{{{}}}])", body));
}

TEST(MarketCatalogReader, RefusesTheWholeDocumentWithTheFaultAndItsPosition) {
  // In the positional cases the reported length is the index of the first missing element that has
  // no default. ["1","t"] gives 7, since elements 2 to 6 have defaults and permissions, at index
  // 7, has none. An entry with four values gives 15, the index of versions, and an empty
  // provenance gives 0. The number 4294967296 is 2^32, one past the u32 range. The depth case
  // nests under a key the catalog does not use, so skipped values count towards the limit too.
  const std::vector<Refusal> cases{
      {"no versions", entry_with("", ""), "missing field `versions`"},
      {"versions null", entry_with("", R"("versions":null)"), "invalid type: null, expected a sequence"},
      {"no permissions", version_with(R"("version":"1","publishedAt":"t")"), "missing field `permissions`"},
      {"fractional size", version_with(R"("version":"1","publishedAt":"t","permissions":[],"sizeBytes":1.5)"),
       "invalid type: floating point `1.5`, expected u64"},
      {"negative size", version_with(R"("version":"1","publishedAt":"t","permissions":[],"sizeBytes":-1)"),
       "invalid value: integer `-1`, expected u64"},
      {"downloads as text", entry_with(R"("downloads":"12",)"), "invalid type: string \"12\", expected u64"},
      {"schema too large", R"({"schema_version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"provenance without repository",
       version_with(R"("version":"1","publishedAt":"t","permissions":[],"provenance":{"builder":"ci"})"),
       "missing field `sourceRepository`"},
      {"repeated key", entry_with(R"("name":"again",)"), "duplicate field `name`"},
      {"repeated document key", R"({"name":"a","name":"b"})", "duplicate field `name`"},
      {"trailing text", "{} x", "trailing characters"},
      {"entry not an object", R"({"plugins":["x"]})", "invalid type: string \"x\", expected struct MarketCatalogEntry"},
      {"version not an object", entry_with("", R"("versions":[7])"), "invalid type: integer `7`, expected struct MarketVersion"},
      {"review not an object", version_with(R"("version":"1","publishedAt":"t","permissions":[],"review":true)"),
       "invalid type: boolean `true`, expected struct MarketReview"},
      {"document not an object", R"("x")", "invalid type: string \"x\", expected struct MarketCatalogFile"},
      {"null verified", entry_with(R"("verified":null,)"), "invalid type: null, expected a boolean"},
      {"short positional version", entry_with("", R"("versions":[["1","t"]])"),
       "invalid length 7, expected struct MarketVersion with 15 elements"},
      {"short positional provenance",
       version_with(R"("version":"1","publishedAt":"t","permissions":[],"provenance":[])"),
       "invalid length 0, expected struct MarketProvenance with 6 elements"},
      {"short positional entry", R"({"plugins":[["a","n","d","w"]]})",
       "invalid length 15, expected struct MarketCatalogEntry with 16 elements"},
      {"surplus positional value",
       version_with(R"("version":"1","publishedAt":"t","permissions":[],"provenance":["r","a","b","c","d","e","f"])"),
       "trailing characters"},
      {"i18n record repeated key", entry_with(R"("i18n":{"en":{"name":"a","name":"b"}},)"), "duplicate field `name`"},
      {"i18n not a map", entry_with(R"("i18n":[],)"), "invalid type: sequence, expected a map"},
      {"too deep", R"({"x":)" + std::string(600, '[') + std::string(600, ']') + "}", "recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    const auto r = read_catalog(c.text);
    // Stops at the first document that is wrongly accepted, because the lines below need an error
    // to read.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << c.name << ": " << r.error();
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << c.name << ": " << r.error();
  }
}

TEST(MarketCatalogReader, PositionalRecordsTakeTrailingDefaults) {
  // Eight values reach exactly as far as permissions, the last element without a default; the
  // other seven of the 15, yanked among them, are filled in.
  const auto c = read_ok(entry_with("", R"("versions":[["1.0.0","t",null,null,"","",0,[]]])"));
  const auto& v = c.plugins.at(0).versions.at(0);
  EXPECT_EQ(v.version, "1.0.0");
  EXPECT_FALSE(v.yanked);
  // Sixteen values, one more than the record's 15 elements: the surplus is refused, not ignored.
  const auto surplus = read_catalog(entry_with("", R"("versions":[["1","t",null,null,"","",0,[],false,null,null,null,null,null,null,1]])"));
  ASSERT_FALSE(surplus.has_value());
}

TEST(MarketCatalogReader, SeededMutationsAreReadOrRefusedNeverCrash) {
  const std::vector<std::string> seeds{slurp(kFixtures / "full.json"), slurp(kFixtures / "lenient-input.json"),
                                       slurp(kFixtures / "empty-written.json")};
  // Fragments that upset structure, encoding or number ranges: "\xff" is never valid UTF-8, 1e999
  // exceeds a double, and 18446744073709551616 is 2^64, one past u64.
  const std::vector<std::string> tokens{"null", "[", "]", "{", "}", ",", ":", "\"", "\\u", "\xff", "-1",
                                        "1e999", "18446744073709551616", "[[[[[[[[", "\"versions\":", "0.5"};
  // The fixed seed makes the run repeatable, so a failing input comes up again on the next run.
  kivo::testing::Mutator m(0x6b69766f);
  size_t read = 0, refused = 0;
  // A failed ASSERT inside this lambda leaves only the lambda, so the loops below carry on with
  // the next input.
  auto check = [&](const std::string& input) {
    const auto r = read_catalog(input);
    if (r) {
      ++read;
      // Whatever reads is written and reads back the same.
      const std::string out = catalog_text(*r);
      const auto again = read_catalog(out);
      ASSERT_TRUE(again.has_value()) << again.error();
      // Compares the second writing with the first, not with the input, which may hold unknown
      // keys or spacing that the writer does not reproduce.
      EXPECT_EQ(catalog_text(*again), out);
    } else {
      ++refused;
      EXPECT_FALSE(r.error().empty());
      // An error may quote part of the input, but may add no more than about 512 bytes to its
      // size.
      EXPECT_LT(r.error().size(), input.size() + 512);
    }
  };
  for (const auto& input : m.corpus(seeds, 4000)) check(input);
  for (int i = 0; i < 1000; ++i) check(m.insert(seeds[m.pick(seeds.size())], tokens));
  // If all inputs fell on one side, half of the checks above would never have run.
  EXPECT_GT(read, 0u);
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace kivo::market
