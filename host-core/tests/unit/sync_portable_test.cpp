// Portable entities, manifests and snapshots: canonical text, digests, writers and readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "mutations.hpp"
#include "support/hash.hpp"
#include "sync/canonical_json.hpp"
#include "sync/portable.hpp"

namespace kivo::sync {
namespace {

// Checks the portable text form from the bottom up: canonical JSON first, then the digests taken
// over that text, then the readers and writers, and last mutated input. Expected values are
// literals, a hash of a literal, or the result of a plain second algorithm, so they don't lean on
// the code under test. parse turns a JSON literal into a value; on bad input it records a failure
// and returns null, so the calling test still runs on. sample builds the entity that the digest,
// round-trip and mutation tests share.
Json parse(std::string_view text) {
  auto r = json::parse_strict(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Json();
}

TEST(SyncCanonicalJson, NumbersTextsAndOrder) {
  struct Case {
    Json value;
    std::string text;
  };
  // The double rows pin where plain notation gives way to an exponent: 0.00001 stays plain but
  // 0.000001 becomes 1e-6, and 1e15 is written out but 1e16 is not. A whole double keeps its ".0",
  // which sets 100.0 apart from the integer 100. In strings the slash, 0x7f and UTF-8 bytes pass
  // through as they are. In the last row the members are sorted at both levels, with the empty
  // name first and "a" before "ab", while the array keeps its order.
  const std::vector<Case> cases = {
      {Json(0.0), "0.0"},
      {Json(-0.0), "-0.0"},
      {Json(100.0), "100.0"},
      {Json(12.5), "12.5"},
      {Json(0.001), "0.001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(1.5e-7), "1.5e-7"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(1.2345e16), "1.2345e16"},
      {Json(123456.789), "123456.789"},
      {Json(-2.5), "-2.5"},
      {Json(0.1), "0.1"},
      {Json(1.7976931348623157e308), "1.7976931348623157e308"},
      {Json(int64_t{-5}), "-5"},
      {Json(uint64_t{18446744073709551615ull}), "18446744073709551615"},
      {Json(int64_t{INT64_MIN}), "-9223372036854775808"},
      {Json("q\"b\\s/\x7f\xc3\xa9"), "\"q\\\"b\\\\s/\x7f\xc3\xa9\""},
      {Json("\b\t\n\f\r\x01\x1f"), "\"\\b\\t\\n\\f\\r\\u0001\\u001f\""},
      {parse(R"({"b":1,"a":{"d":[true,false,null],"c":"x"},"ab":2,"":0})"),
       R"({"":0,"a":{"c":"x","d":[true,false,null]},"ab":2,"b":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_text(c.value), c.text) << c.text;
}

// Plain text is skipped eight bytes at a time: every byte that needs an escape is found at any
// place in a word and in the short tail, against a byte-by-byte escape of the same text.
TEST(SyncCanonicalJson, StringEscapesAtEveryPlace) {
  auto byte_by_byte = [](std::string_view text) {
    std::string out = "\"";
    // The byte is taken as unsigned char because a signed char would make 0x80 and above negative,
    // and those bytes would then fall into the branch for controls below 0x20.
    for (unsigned char c : text) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c < 0x20) {
        const char* named = c == '\b'   ? "b"
                            : c == '\t' ? "t"
                            : c == '\n' ? "n"
                            : c == '\f' ? "f"
                            : c == '\r' ? "r"
                                        : nullptr;
        out += named ? std::string("\\") + named : fmt::format("\\u{:04x}", c);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out + "\"";
  };
  // Bytes next to the ones that need an escape (0x1f/0x20, '!'/'#', '['/']', 0x7f, 0x80 and up).
  const std::string specials = std::string("\0\x01\x1f\"\\\n", 6);
  // The explicit lengths, 6 above and 10 here, count bytes. The string above begins with a NUL, at
  // which a plain C string would end and leave nothing to test.
  const std::string neighbours = std::string("\x20!#[]\x7f\x80\xc3\xa9\xff", 10);
  // Lengths 0 to 19 cover the empty text, a tail alone, one and two full words of eight, and two
  // words with a tail of up to three bytes (16 + 3).
  for (size_t length = 0; length <= 19; ++length) {
    // The maximum with 1 lets length 0 run once too; the test on length below then keeps that
    // round from writing into an empty string.
    for (size_t at = 0; at < std::max<size_t>(length, 1); ++at) {
      for (char special : specials + neighbours) {
        std::string text(length, 'a');
        if (length) text[at] = special;
        std::string out;
        append_canonical_string(out, text);
        EXPECT_EQ(out, byte_by_byte(text)) << "length " << length << " at " << at << " byte " << int(special);
      }
    }
  }
}

TEST(SyncCanonicalJson, EqualityKeepsIntegersAndDoublesApart) {
  EXPECT_TRUE(portable_equal(Json(int64_t{5}), Json(uint64_t{5})));
  EXPECT_FALSE(portable_equal(Json(1), Json(1.0)));
  // Both values have the same 64 bits, so a comparison that cast one to the other's type would
  // call them equal.
  EXPECT_FALSE(portable_equal(Json(-1), Json(uint64_t{18446744073709551615ull})));
  EXPECT_TRUE(portable_equal(parse(R"({"a":[1,{"b":2.5}]})"), parse(R"({"a":[1,{"b":2.5}]})")));
  EXPECT_FALSE(portable_equal(parse(R"({"a":[1,{"b":2.5}]})"), parse(R"({"a":[1,{"b":2}]})")));
  EXPECT_FALSE(portable_equal(parse(R"([1,2])"), parse(R"([2,1])")));
  // A member that holds null is not the same as a member that is absent.
  EXPECT_FALSE(portable_equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":null})")));
}

PortableEntity sample(std::string id = "provider:a", Json payload = Json{{"id", "a"}, {"n", 1}}) {
  // The resource ids are given out of order, r2 before r1, so that a digest that sorted them would
  // show in the tests below.
  return entity("providers", std::move(id), "A", std::move(payload), true, true, false, {"r2", "r1"});
}

TEST(SyncPortable, EntityDigestCoversWhatItShould) {
  const PortableEntity e = sample();
  EXPECT_EQ(e.digest.size(), 64u);
  EXPECT_FALSE(e.deleted);
  // The digest is the SHA-256 of the canonical eight-member object.
  EXPECT_EQ(e.digest, hash::sha256_hex(R"({"deleted":false,"domain":"providers","entityId":"provider:a",)"
                                       R"("mappingRequired":false,"payload":{"id":"a","n":1},"requiresApproval":true,)"
                                       R"("resourceIds":["r2","r1"],"secretBearing":true})"));
  EXPECT_EQ(recompute_digest(e), e.digest);
  // Member order and white space of the payload do not count.
  EXPECT_EQ(sample("provider:a", parse(" { \"n\" : 1 , \"id\" : \"a\" } ")).digest, e.digest);

  PortableEntity relabelled = e;
  relabelled.label = "B";
  EXPECT_EQ(recompute_digest(relabelled), e.digest);
  EXPECT_FALSE(relabelled == e);

  PortableEntity tomb = e;
  tomb.deleted = true;
  EXPECT_NE(recompute_digest(tomb), e.digest);
  PortableEntity reordered = e;
  reordered.resource_ids = {"r1", "r2"};
  EXPECT_NE(recompute_digest(reordered), e.digest);
  // The integer is hashed as "v":1 and the double as "v":1.0, so the digests differ. A signed and
  // an unsigned 1 give the same text, and those entities are equal.
  const PortableEntity one = sample("x", Json{{"v", 1}});
  const PortableEntity one_float = sample("x", Json{{"v", 1.0}});
  EXPECT_NE(one.digest, one_float.digest);
  EXPECT_FALSE(one == one_float);
  EXPECT_TRUE(one == sample("x", Json{{"v", uint64_t{1}}}));
}

TEST(SyncPortable, SnapshotDigest) {
  LocalSnapshot empty;
  EXPECT_EQ(snapshot_digest(empty), hash::sha256_hex(R"({"entities":[],"resources":[]})"));

  LocalSnapshot s;
  s.manifest.revision_id = "r1";
  s.manifest.entities = {sample("a"), sample("b")};
  s.resources = {{"r1", "x"}, {"r2", "y"}};
  s.manifest.resource_ids = {"r1", "r2"};
  const std::string d = snapshot_digest(s);

  LocalSnapshot other_meta = s;  // revision id, time, parents and the manifest's resource list do not count
  other_meta.manifest.revision_id = "r9";
  other_meta.manifest.created_at = "2026-01-01T00:00:00+00:00";
  other_meta.manifest.parents = {"p"};
  // The resource ids that count are the keys of the resources map, so emptying the manifest's own
  // list changes nothing.
  other_meta.manifest.resource_ids = {};
  other_meta.manifest.entities[0].label = "relabelled";
  EXPECT_EQ(snapshot_digest(other_meta), d);

  LocalSnapshot reordered = s;
  // The order of the entities counts. Two snapshots with equal entities in another order have
  // different digests, so they must be brought into one order before their digests are compared.
  std::swap(reordered.manifest.entities[0], reordered.manifest.entities[1]);
  EXPECT_NE(snapshot_digest(reordered), d);
  LocalSnapshot extra = s;
  extra.resources["r3"] = "z";
  EXPECT_NE(snapshot_digest(extra), d);
  LocalSnapshot other_bytes = s;
  other_bytes.resources["r1"] = "changed";
  EXPECT_EQ(snapshot_digest(other_bytes), d);  // bytes count only through their ids
}

TEST(SyncPortable, WritersAndReadersRoundTrip) {
  // The values here are ones a careless round trip would change: a time with a fraction, which
  // must stay the text it was, and the payload's -0.0, which must keep both its sign and its type.
  RevisionManifest m;
  m.revision_id = "7d0c9e4a-1b2c-4d5e-8f90-123456789abc";
  m.parents = {"p1"};
  m.created_at = "2026-12-15T10:00:00.5+00:00";
  m.entities = {sample(), entity("application", "application", "Application preferences",
                                 parse(R"({"fontScale":1.25,"theme":"dark","x":-0.0})"), false, false, false, {})};
  m.resource_ids = {"r1", "r2"};
  const std::string text = manifest_json(m);
  // A manifest is written in a fixed member order that starts with the format, not in the sorted
  // order of the canonical text. The entity's label and digest are written as well.
  EXPECT_TRUE(text.starts_with(
      R"({"format":"kivo-desktop-config-revision","version":1,"revisionId":"7d0c9e4a-1b2c-4d5e-8f90-123456789abc","parents":["p1"],)"
      R"("createdAt":"2026-12-15T10:00:00.5+00:00","entities":[{"domain":"providers","entityId":"provider:a","label":"A",)"
      R"("deleted":false,"requiresApproval":true,"secretBearing":true,"mappingRequired":false,"digest":")"))
      << text;
  auto back = read_manifest(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(manifest_json(*back), text);

  // Resource bytes are written as arrays of numbers from 0 to 255, so 0xff must come out as 255
  // and not as -1. The length 3 keeps the leading NUL in the string.
  LocalSnapshot s{m, {{"r1", std::string("\x00\xff\x10", 3)}, {"r2", ""}}};
  const std::string stext = snapshot_json(s);
  EXPECT_NE(stext.find(R"("resources":{"r1":[0,255,16],"r2":[]}})"), std::string::npos) << stext;
  auto sback = read_snapshot(stext);
  ASSERT_TRUE(sback) << sback.error();
  EXPECT_EQ(*sback, s);

  std::string null_out;
  write_optional_manifest(null_out, nullptr);
  EXPECT_EQ(null_out, "null");
}

TEST(SyncPortable, ReaderRules) {
  // This head ends after the comma, without a payload or a closing brace, so that each case below
  // can add its own ending.
  const std::string e_head = R"({"domain":"mcp","entityId":"mcp:x","label":"X","deleted":false,"requiresApproval":false,)"
                             R"("secretBearing":false,"mappingRequired":false,"digest":"d",)";
  const std::string e = e_head + R"("payload":{"a":1,"b":2}})";
  auto read = read_entity(e);
  ASSERT_TRUE(read) << read.error();
  // An absent resourceIds reads as an empty list, but the same member given as null is refused
  // further down.
  EXPECT_TRUE(read->resource_ids.empty());
  EXPECT_EQ(read->payload, Json({{"a", 1}, {"b", 2}}));
  EXPECT_EQ(read->digest, "d");  // stored digests are taken as they are

  auto neg_zero = read_entity(e_head + R"("payload":-0})");
  ASSERT_TRUE(neg_zero) << neg_zero.error();
  // An integer has no negative zero, so the reader turns -0 into a double to keep the sign.
  EXPECT_TRUE(neg_zero->payload.is_number_float());
  EXPECT_EQ(canonical_text(neg_zero->payload), "-0.0");

  const std::string m_head = R"({"format":"kivo-desktop-config-revision","version":1,"revisionId":"r","createdAt":"t",)";
  auto no_parents = read_manifest(m_head + R"("entities":[],"resourceIds":[]})" + " \n\t ");
  ASSERT_TRUE(no_parents) << no_parents.error();
  EXPECT_TRUE(no_parents->parents.empty());

  // An unknown member is skipped and dropped. At 200 levels it is nested deeper than a payload may
  // be, so the depth limit checked below doesn't apply to skipped values.
  std::string deep = "1";
  for (int i = 0; i < 200; ++i) deep = "[" + deep + "]";
  auto skipped = read_manifest(m_head + R"("entities":[],"resourceIds":[],"extra":)" + deep + "}");
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(manifest_json(*skipped).find("extra"), std::string::npos);

  auto payload_at = [&](int levels) {
    std::string p = "1";
    for (int i = 0; i < levels; ++i) p = "[" + p + "]";
    return m_head + R"("entities":[)" + e_head + R"("payload":)" + p + R"(}],"resourceIds":[]})";
  };
  // manifest, entities, entity: three levels before the payload.
  EXPECT_TRUE(read_manifest(payload_at(124))) << read_manifest(payload_at(124)).error();
  EXPECT_FALSE(read_manifest(payload_at(125)));

  struct Bad {
    std::string text;
    std::string error_start;
  };
  // Each row gives the start of the expected message. The version must fit 32 unsigned bits:
  // 4294967296 is 2^32, one more than the largest value, and 1.5 is refused for its type instead
  // of its range.
  const std::vector<Bad> bad = {
      {m_head + R"("entities":[]})", "missing field `resourceIds`"},
      {m_head + R"("entities":[],"resourceIds":[]} {})", "trailing characters"},
      {m_head + R"("entities":[],"resourceIds":[],"revisionId":"x"})", "duplicate field `revisionId`"},
      // A key given twice inside a payload, at any depth, refuses the manifest as well.
      {m_head + R"("entities":[)" + e_head + R"("payload":{"twice":1,"twice":2}}],"resourceIds":[]})",
       "duplicate field `twice`"},
      {m_head + R"("entities":[)" + e_head + R"("payload":[{"k":{"a":[],"b":null,"a":{}}}]}],"resourceIds":[]})",
       "duplicate field `a`"},
      {m_head + R"("entities":[)" + e_head + R"("payload":{"":1,"":1}}],"resourceIds":[]})", "duplicate field ``"},
      {m_head + R"("entities":[],"resourceIds":null})", "invalid type: null, expected a sequence"},
      {R"({"format":"f","version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"format":"f","version":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"format":"f","version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"format":1})", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& b : bad) {
    const auto r = read_manifest(b.text);
    ASSERT_FALSE(r) << b.text;
    EXPECT_TRUE(r.error().starts_with(b.error_start)) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
  // Drops the closing brace of the complete entity, adds the member and closes it again.
  auto entity_with = [&](std::string resource_ids) { return e.substr(0, e.size() - 1) + ",\"resourceIds\":" + resource_ids + "}"; };
  EXPECT_FALSE(read_entity(entity_with("null")));
  EXPECT_FALSE(read_entity(entity_with("[1]")));
  EXPECT_FALSE(read_entity(R"({"domain":"mcp","deleted":"no"})"));
  EXPECT_FALSE(read_entity(e_head + R"("payload":{"a":1,"a":1}})"));
  // The same key in sibling objects, or an object's key again as a value, is no repeat.
  EXPECT_TRUE(read_entity(e_head + R"("payload":[{"a":1},{"a":{"a":"a"}}]})"));

  const std::string s_head = R"({"manifest":)" + m_head + R"("entities":[],"resourceIds":[]},"resources":)";
  EXPECT_TRUE(read_snapshot(s_head + R"({"a":[]}})"));
  // Unlike a payload member, a resource id given twice is no error: the later bytes, 2 and 3,
  // replace the earlier 1.
  EXPECT_EQ(read_snapshot(s_head + R"({"a":[1],"a":[2,3]}})")->resources.at("a"), "\x02\x03");
  // Each element must be an integer from 0 to 255, and the value as a whole must be an array.
  for (const char* bytes : {"[256]", "[-1]", "[1.5]", "[\"a\"]", "[[1]]", "7"}) {
    EXPECT_FALSE(read_snapshot(s_head + "{\"a\":" + bytes + "}}")) << bytes;
  }
}

TEST(SyncPortable, MutatedManifestsAreReadOrRefusedNeverCrash) {
  RevisionManifest m;
  m.revision_id = "r";
  m.created_at = "2026-12-15T10:00:00+00:00";
  m.parents = {"p"};
  m.entities = {sample(), sample("provider:b", parse(R"({"list":[1,2.5,"x",null,{"k":true}],"s":"\u00e9\n"})"))};
  m.resource_ids = {"r1", "r2"};
  const std::string manifest = manifest_json(m);
  const std::string snapshot = snapshot_json({m, {{"r1", "ab"}, {"r2", ""}}});
  // Counts the inputs that were read. Without the check on it after the loop, a corpus in which
  // everything was refused would pass and the round trip would never have run.
  size_t read_ok = 0;
  for (const auto& input : testing::Mutator(1215).corpus({manifest, snapshot}, 6000)) {
    if (auto r = read_manifest(input)) {
      ++read_ok;
      // What was read writes again and reads back the same.
      const auto again = read_manifest(manifest_json(*r));
      ASSERT_TRUE(again) << again.error();
      EXPECT_TRUE(*again == *r);
    }
    (void)read_snapshot(input);
  }
  EXPECT_GT(read_ok, 0u);

  // A payload member repeated in place, next to itself or further on in the same object, is
  // always refused: no mutation of this kind reads, whichever member and how often.
  testing::Mutator pick(1216);
  std::vector<std::pair<size_t, size_t>> members;  // [start, end) of `"k":value` in the nested payload
  const size_t list_at = manifest.find(R"("list":[)");
  ASSERT_NE(list_at, std::string::npos);
  // The search starts at the list, inside the second entity's payload. The list ends at the first
  // "]," after it, and the 1 added keeps its bracket; "s" is the last member and ends at the
  // payload's brace. The key is compared as a string_view because two const char pointers would
  // compare addresses.
  for (const char* key : {R"("list":)", R"("s":)"}) {
    const size_t at = manifest.find(key, list_at);
    const size_t end = key == std::string_view(R"("list":)") ? manifest.find("],", at) + 1 : manifest.find("}", at);
    members.emplace_back(at, end);
  }
  const size_t k_at = manifest.find(R"("k":true)");
  members.emplace_back(k_at, k_at + std::string_view(R"("k":true)").size());
  for (int i = 0; i < 300; ++i) {
    const auto [from, to] = members[pick.pick(members.size())];
    const std::string member = manifest.substr(from, to - from);
    std::string twice = manifest;
    const size_t times = 1 + pick.pick(3);
    // Both offsets stay good after every insertion. A copy put in at from ends exactly at to, so
    // `"k":true` becomes `"k":true,"k":true` and [from, to) again spans one whole member with a
    // comma behind it.
    for (size_t n = 0; n < times; ++n) {
      if (pick.pick(2)) {
        twice.insert(to, "," + member);
      } else {
        twice.insert(from, member + ",");
      }
    }
    const auto r = read_manifest(twice);
    ASSERT_FALSE(r) << twice;
    EXPECT_TRUE(r.error().starts_with("duplicate field `")) << r.error();
  }
}

}  // namespace
}  // namespace kivo::sync
