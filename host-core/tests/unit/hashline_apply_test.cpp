// The edit engine: every refusal with its code and text, what each operation does to a text,
// the tag and provenance checks against what the session was shown, and registers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.hpp"
#include "tools/hashline/apply.hpp"
#include "tools/hashline/recording.hpp"
#include "tools/hashline/store.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

// Messages quote the display path f.txt, while the store files its snapshots under this key. A
// test that seeds the store must use the same key, or the engine finds no history for the text
// being edited.
constexpr std::string_view kKey = "/w/f.txt";

std::string numbered(int n) { return kivo::testing::numbered_lines(1, n); }

class Apply : public ::testing::Test {
 protected:
  // Declared before ctx because ctx copies this pointer while it is initialised, and members are
  // initialised in declaration order. gtest builds a new fixture for each test, so snapshots and
  // registers do not carry over from one test to the next.
  std::shared_ptr<HashlineStore> store = std::make_shared<HashlineStore>();
  std::optional<HashlineContext> ctx = HashlineContext{"s", store};

  // The file as a Read of all of it would record it.
  void seen_all(const std::string& text) { record_post_write(ctx, kKey, text, tag_of_lf_text(text)); }

  // Without an explicit tag the hash of the given text is used, so the edit arrives with the live
  // tag and passes the tag check. Nothing is recorded here: a test that wants lines to count as
  // seen or unseen must record the text first.
  std::expected<EditSuccess, ToolError> edit(const std::string& text, const std::string& ops,
                                             std::optional<std::string> tag = std::nullopt) {
    return apply_edit("f.txt", kKey, tag.value_or(tag_of_lf_text(text)), ops, text, ctx);
  }
  // Turns either outcome into one string. An edit that goes through by mistake comes back as
  // "(applied) " plus the new text, so a failed comparison shows what was produced, and error() is
  // not read from a result that holds a value.
  std::string refusal(const std::string& text, const std::string& ops, std::optional<std::string> tag = std::nullopt) {
    auto r = edit(text, ops, std::move(tag));
    if (r) return "(applied) " + r->text;
    return r.error().code + " " + r.error().message;
  }
};

TEST_F(Apply, Refusals) {
  const std::string t = numbered(10);
  // With all ten lines on record as seen, a refusal in the table cannot come from the check for
  // unseen lines.
  seen_all(t);
  const std::string live = tag_of_lf_text(t);
  struct Case {
    std::string ops;
    std::string expected;
    std::optional<std::string> tag;
  };
  const std::string R = "EDIT_RANGE_INVALID ";
  const std::vector<Case> cases{
      {"PUT 1.=1:\n+x", "EDIT_TAG_REQUIRED tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result", "12345"},
      {"PUT 1.=1:\n+x", "EDIT_TAG_REQUIRED tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result", "12G4"},
      {"PUT 1.=1", "EDIT_PARSE_FAILED PUT without a body must paste a register (`PUT <1 @name`)", std::nullopt},
      {"CUT 3.=1", "EDIT_RANGE_INVALID reversed range 3.=1", std::nullopt},
      {"[g.txt#" + live + "]\nPUT 1.=1:\n+x", "INVALID_ARGUMENT ops header [g.txt#" + live + "] disagrees with path=f.txt tag=" + live, std::nullopt},
      {"[f.txt#0000]\nPUT 1.=1:\n+x", "INVALID_ARGUMENT ops header [f.txt#0000] disagrees with path=f.txt tag=" + live, std::nullopt},
      {"PUT <1 @none", "EDIT_REGISTER_EMPTY register @none is empty; CUT into it first", std::nullopt},
      {"PUT 2*:\n+x", "EDIT_BLOCK_UNRESOLVED block locator on line 2 is not resolved in this release; use PUT 2.=2: or a concrete range instead", std::nullopt},
      {"CUT >7*", "EDIT_BLOCK_UNRESOLVED block locator on line 7 is not resolved in this release; use PUT 7.=7: or a concrete range instead", std::nullopt},
      {"CUT >3", "EDIT_PARSE_FAILED CUT requires a range (N.=M) or a block (N*)", std::nullopt},
      {"CUT >$", "EDIT_PARSE_FAILED CUT requires a range (N.=M) or a block (N*)", std::nullopt},
      {"PUT 11.=11:\n+x", R + "line 11 is out of bounds (file has 10 lines)", std::nullopt},
      {"PUT >11:\n+x", R + "line 11 is out of bounds (file has 10 lines)", std::nullopt},
      {"PUT <12:\n+x", R + "line 12 is out of bounds (file has 10 lines)", std::nullopt},
      {"CUT 2.=4\nCUT 4.=6", R + "overlapping or duplicate anchor on line 4", std::nullopt},
      {"PUT 2.=4:\n+x\nCUT 4.=6", R + "overlapping or duplicate anchor on line 4", std::nullopt},
      {"PUT >3:\n+x\nPUT <4:\n+y", R + "two ops target the same insert gap (index 3)", std::nullopt},
      {"PUT 4.=5:\n+x\nPUT >3:\n+y", R + "two ops target the same insert gap (index 3)", std::nullopt},
      {"REM\nREM", R + "duplicate REM in one call", std::nullopt},
      {"MV a\nMV b", R + "duplicate MV in one call", std::nullopt},
      {"REM\nMV a", R + "REM and MV cannot share one Edit call", std::nullopt},
      {"REM\nPUT >$:\n+x", R + "REM cannot combine with PUT or CUT", std::nullopt},
      {"CUT 1.=1\nREM", R + "REM cannot combine with PUT or CUT", std::nullopt},
      {"PUT 3.=3:\n+l3", "EDIT_NO_CHANGE apply produced identical text; widen or shrink the range so it names changed lines only", std::nullopt},
      {"PUT 3.=3:\n+x", "EDIT_TAG_MISMATCH tag 0000 does not hash the live file (live tag " + live + "); Read f.txt and retry with the live tag", "0000"},
  };
  // 0000 is on record for this file: a stale tag, not an unknown one.
  store->record("s", kKey, "old", "0000", {});
  // A case with no tag is sent with the live one, so just the cases that spell out a tag exercise
  // the tag checks. The store is shared by the whole loop, and the ops text is printed on failure
  // to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(refusal(t, c.ops, c.tag), c.expected) << c.ops;

  EXPECT_EQ(refusal("", "PUT 2.=2:\n+x"), R + "line 2 is out of bounds in an empty file");
  EXPECT_EQ(refusal("", "PUT <2:\n+x"), R + "line 2 is out of bounds in an empty file");
  // Every range CUT is captured, so a long one meets the capture cap.
  std::string big;
  for (int i = 0; i < 100001; ++i) big += "x\n";
  // The CUT names no register and is still refused by the capture cap, so a range longer than 4096
  // lines cannot be deleted with one CUT.
  EXPECT_EQ(refusal(big, "CUT 1.=100001"), "INVALID_ARGUMENT CUT capture exceeds 4096 lines");
}

// Pins both sides of the limit: exactly 100000 added rows pass, and one more row is refused.
TEST_F(Apply, LoweringLimitCountsPastedRows) {
  std::string text;
  for (int i = 0; i < 100002; ++i) text += "\n";
  seen_all(text);
  // Register pastes count their rows: 25 pastes of a 4000-line register are 100000 rows.
  store->put_register("s", "big", std::vector<std::string>(4000, "r"));
  // Each paste goes after a different line, 1 to 25, because two ops on the same insert gap would
  // be refused before the limit could be tested.
  std::string exact;
  for (int i = 1; i <= 25; ++i) exact += "PUT >" + std::to_string(i) + " @big\n";
  auto ok = edit(text, exact);
  ASSERT_TRUE(ok) << ok.error().message;
  // Nothing is removed, so the 100002 blank lines stay and 25 * 4000 = 100000 pasted rows are
  // added to them.
  EXPECT_EQ(count_lines(ok->text), 100002u + 100000u);
  // The same script can run again because pasting does not empty the register. The extra body row
  // at the file end brings the count to 100001.
  EXPECT_EQ(refusal(text, exact + "PUT >$:\n+one more"), "EDIT_AMPLIFICATION_LIMIT lowering exceeded 100000 IR lines");
}

TEST_F(Apply, OperationsOnText) {
  struct Case {
    std::string before;
    std::string ops;
    std::string after;
  };
  // Line numbers refer to the text before any op runs: with `PUT <1` adding a row on top, `PUT >2`
  // still lands after b. The last line's newline is kept as it was, so appending to "a\nb\nc"
  // gives no final newline. Cutting every line of "a\nb\n" therefore leaves "\n", while "a\nb"
  // becomes empty. An empty file gains a newline along with its first row.
  const std::vector<Case> cases{
      {"a\nb\nc\n", "PUT 2.=2:\n+B", "a\nB\nc\n"},
      {"a\nb\nc\n", "PUT 2.=3:\n+x", "a\nx\n"},
      {"a\nb\nc\n", "CUT 1.=1\nPUT >$:\n+d", "b\nc\nd\n"},
      {"a\nb\nc", "PUT >$:\n+d", "a\nb\nc\nd"},
      {"a\nb\nc\n", "PUT <1:\n+0\nPUT >2:\n+2.5", "0\na\nb\n2.5\nc\n"},
      {"a\nb\n", "CUT 1.=2", "\n"},
      {"a\nb", "CUT 1.=2", ""},
      {"", "PUT <1:\n+row", "row\n"},
      {"", "PUT >$:\n+row", "row\n"},
      {"", "PUT 1.=1:\n+row", "row\n"},
      {"", "PUT >1:\n+row", "row\n"},  // after line 1 of an empty file is its head
      {"only", "PUT <1:\n+row", "row\nonly"},
      {"\n", "PUT 1.=1:\n+x", "x\n"},
      {"a\nb\nc\nd\ne\n", "CUT 2.=3 @m\nPUT >5 @m", "a\nd\ne\nb\nc\n"},
  };
  for (const auto& c : cases) {
    seen_all(c.before);
    auto r = edit(c.before, c.ops);
    ASSERT_TRUE(r) << c.ops << ": " << r.error().code << " " << r.error().message;
    EXPECT_EQ(r->text, c.after) << c.ops;
    // The result carries the hash of the new text, which is the live tag a following edit has to
    // give.
    EXPECT_EQ(r->tag, tag_of_lf_text(c.after));
    EXPECT_TRUE(r->warnings.empty());
  }
  // Line numbers start at 1, so `CUT 0.=0` is refused, and with it the whole script: the two PUTs
  // before it are not applied on their own.
  auto r = edit("a\nb\n", "PUT 1.=2:\n+x\nPUT >$:\n+y\nCUT 0.=0\n");
  EXPECT_FALSE(r);
  seen_all("a\nb\nc\n");
  r = edit("a\nb\nc\n", "PUT 1.=1:\n+x\nPUT <3:\n+y\nCUT 3.=3\nPUT >$:\n+z\nMV d/e.txt");
  ASSERT_TRUE(r);
  // The echoed ops are headers without body rows, in script order. A CUT is written with a closing
  // colon here, although the parser refuses that colon in a script.
  EXPECT_EQ(r->ops, (std::vector<std::string>{"PUT 1.=1:", "PUT <3:", "CUT 3.=3:", "PUT >$:", "MV d/e.txt"}));
  EXPECT_EQ(r->moved_to, "d/e.txt");
  EXPECT_EQ(r->text, "x\nb\ny\nz\n");
  // A move alone is a change even when the text stays.
  r = edit("a\nb\nc\n", "PUT 2.=2:\n+b\nMV x.txt");
  ASSERT_TRUE(r);
  // Replacing b with b would be EDIT_NO_CHANGE by itself; the MV in the same script makes it
  // acceptable.
  EXPECT_EQ(r->text, "a\nb\nc\n");
  EXPECT_EQ(r->moved_to, "x.txt");
}

TEST_F(Apply, StaleTagsUnknownTagsAndTheHeadTailGrace) {
  const std::string t = "a\nb\nc\n";
  const std::string live = tag_of_lf_text(t);
  // Never recorded for this file.
  auto r = edit(t, "PUT 2.=2:\n+x", "ABCD");
  // The ASSERT leaves the test when the edit was applied, because error() on a result that holds a
  // value is undefined behaviour.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_EQ(r.error().message, "tag ABCD is well-formed but this session never recorded it for f.txt; Read the file "
                               "and retry with the live tag " + live);
  // The comparison is exact, so it also proves that an unknown tag reports no anchors.
  EXPECT_EQ(r.error().extra, (Json{{"liveTag", live}, {"expectedTag", "ABCD"}}));
  // Recorded once (in lower case given): a stale tag, with the anchors of the script.
  store->record("s", kKey, "older", "ABCD", {});
  r = edit(t, "PUT 3.=3:\n+x\nPUT >1:\n+y", "abcd");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_TAG_MISMATCH");
  EXPECT_EQ(r.error().extra, (Json{{"liveTag", live}, {"expectedTag", "ABCD"}, {"anchors", {1, 3}}}));
  // Without a store every stale tag is a mismatch.
  auto no_store = apply_edit("f.txt", kKey, "1234", "PUT 1.=1:\n+x", t, std::nullopt);
  // With no history to consult, a tag that was not recorded cannot be told from an old one, so the
  // answer is a mismatch and not EDIT_TAG_UNKNOWN.
  EXPECT_EQ(no_store.error().code, "EDIT_TAG_MISMATCH");

  // Head and tail inserts stay where they are: applied under a stale tag, with a warning.
  r = edit(t, "PUT <1:\n+h\nPUT >$:\n+t", "9999");
  // 9999 is not on record, and still both inserts go through. The exemption depends on where the
  // ops land, not on whether the tag is known.
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "h\na\nb\nc\nt\n");
  EXPECT_EQ(r->warnings, std::vector<std::string>{"stale tag 9999 applied at file head/tail; live tag is " + live});
  // Deleting or moving the file is not position-stable: it needs a tag this session saw.
  EXPECT_EQ(edit(t, "REM", "9999").error().code, "EDIT_TAG_UNKNOWN");
  EXPECT_EQ(edit(t, "MV x.txt", "9999").error().code, "EDIT_TAG_UNKNOWN");
  // ABCD was recorded above, so the same REM now counts as stale instead of unknown.
  EXPECT_EQ(edit(t, "REM", "ABCD").error().code, "EDIT_TAG_MISMATCH");
  auto rem = edit(t, "REM");
  ASSERT_TRUE(rem);
  EXPECT_TRUE(rem->removed);
  // A removal hands back the text as it was. The removed flag is what tells it apart, so a caller
  // has to look at the flag before using the text.
  EXPECT_EQ(rem->text, t);
  EXPECT_EQ(rem->ops, std::vector<std::string>{"REM"});
}

TEST_F(Apply, UnseenLinesAreRevealedAndTheRetryPasses) {
  std::string t = numbered(100);
  const std::string tag = tag_of_lf_text(t);
  store->record("s", kKey, t, tag, {1, 2, 3, 4, 5});
  // For a range every line in it counts: 4.=6 touches 4, 5 and 6, of which 6 is unseen. An insert
  // counts the line it names, here 20, and the CUT adds 30.
  const std::string ops = "PUT 4.=6:\n+x\nPUT >20:\n+y\nCUT 30.=30";
  auto r = edit(t, ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "EDIT_LINES_UNSEEN");
  EXPECT_EQ(r.error().message, "anchors reference lines never displayed (6, 20, 30). The current content is inlined; "
                               "retry the same tag unchanged");
  // The refusal itself shows the missing lines. "merged" says they have been added to the seen set
  // of the snapshot, which is what lets the same script pass the second time.
  EXPECT_EQ(r.error().extra, (Json{{"unseenLines",
                                    {{{"line", 6}, {"text", "l6"}, {"clipped", false}},
                                     {{"line", 20}, {"text", "l20"}, {"clipped", false}},
                                     {{"line", 30}, {"text", "l30"}, {"clipped", false}}}},
                                   {"unseenCount", 3},
                                   {"revealTruncated", false},
                                   {"merged", true}}));
  // Tag and script are the same as before; the difference lies in the store, where 6, 20 and 30
  // are now seen.
  auto again = edit(t, ops);
  ASSERT_TRUE(again) << again.error().message;

  // 41 unseen lines: 40 shown, nothing merged.
  store->record("s", kKey, t, tag, {});
  // 50 to 90 is 41 lines, one more than a reveal shows. Recording the snapshot again with no seen
  // lines does not clear the earlier ones, but none of those lie in this range.
  auto many = edit(t, "CUT 50.=90");
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().message, "anchors reference 41 unseen line(s); the reveal is truncated \u2014 re-read the range and retry");
  EXPECT_EQ(many.error().extra["unseenLines"].size(), 40u);
  EXPECT_EQ(many.error().extra["unseenCount"], 41);
  EXPECT_EQ(many.error().extra["revealTruncated"], true);
  EXPECT_FALSE(many.error().extra.contains("merged"));
  EXPECT_FALSE(store->latest_matching_text("s", kKey, t)->seen.contains(50));

  // A long line is revealed cut, and so not merged either.
  const std::string long_text = std::string(600, 'z') + "\nb\n";
  store->record("s", kKey, long_text, tag_of_lf_text(long_text), {2});
  auto clipped = edit(long_text, "PUT 1.=1:\n+short");
  ASSERT_FALSE(clipped);
  // The first line has 600 characters and the reveal stops at 512.
  EXPECT_EQ(clipped.error().extra["unseenLines"][0]["text"], std::string(512, 'z'));
  EXPECT_EQ(clipped.error().extra["unseenLines"][0]["clipped"], true);
  // One clipped line is enough to mark the reveal as truncated, even though the count of lines is
  // far below 40.
  EXPECT_EQ(clipped.error().extra["revealTruncated"], true);
  // The retry is refused too, since the clipped line was not merged as seen.
  EXPECT_FALSE(edit(long_text, "PUT 1.=1:\n+short"));

  // No snapshot of the current text: nothing to check against.
  const std::string fresh = "never\nread\n";
  // The tag is computed from this very text, so it is live; without a snapshot the check for seen
  // lines has no basis and the edit passes.
  EXPECT_TRUE(edit(fresh, "PUT 2.=2:\n+x"));
}

TEST_F(Apply, Registers) {
  const std::string t = numbered(12);
  seen_all(t);
  // Both ops use the numbering of the original text: the rows cut from 3 to 5 land after l10, not
  // after whatever is tenth once the cut is done.
  auto r = edit(t, "CUT 3.=5 @m\nPUT >10 @m");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "l1\nl2\nl6\nl7\nl8\nl9\nl10\nl3\nl4\nl5\nl11\nl12\n");
  // The register stays written when the edit is refused (here: a stale tag).
  store->record("s", kKey, "x", "0000", {});
  // Capture happens ahead of the tag check, which is why a refused script can still change a
  // register.
  EXPECT_FALSE(edit(t, "CUT 1.=2 @early\nPUT 7.=7:\n+x", "0000"));
  EXPECT_EQ(store->get_register("s", "early"), (std::vector<std::string>{"l1", "l2"}));
  // A paste before the CUT into the same register gets the older rows.
  r = edit(t, "PUT <1 @early\nCUT 11.=12 @early");
  ASSERT_TRUE(r);
  // The first two rows are the l1 and l2 saved by the refused edit above, followed by the file
  // without its last two lines. Captures and pastes therefore run in script order.
  EXPECT_EQ(r->text, "l1\nl2\n" + numbered(10));
  EXPECT_EQ(store->get_register("s", "early"), (std::vector<std::string>{"l11", "l12"}));
  // A CUT past the end is not captured; the line check refuses it.
  EXPECT_EQ(refusal(t, "CUT 12.=13 @x"), "EDIT_RANGE_INVALID line 13 is out of bounds (file has 12 lines)");
  EXPECT_FALSE(store->get_register("s", "x"));

  // Capture limits: 4096 lines pass, 4097 do not; and the byte cap.
  std::string lines4097;
  for (int i = 0; i < 4097; ++i) lines4097 += "y\n";
  seen_all(lines4097);
  EXPECT_TRUE(edit(lines4097, "CUT 1.=4096 @r"));
  EXPECT_EQ(refusal(lines4097, "CUT 1.=4097 @r"), "INVALID_ARGUMENT CUT capture exceeds 4096 lines");
  // Two lines are far below the line cap, and each one fits the byte cap alone. Together they hold
  // 1100000 characters, which is more than 1048576.
  const std::string wide = std::string(600000, 'w') + "\n" + std::string(500000, 'w') + "\n";
  seen_all(wide);
  EXPECT_EQ(refusal(wide, "CUT 1.=2 @r"), "INVALID_ARGUMENT CUT capture exceeds 1048576 bytes");

  // Without a store a register cannot be used.
  auto none = apply_edit("f.txt", kKey, tag_of_lf_text(t), "CUT 1.=1 @r", t, std::nullopt);
  // Both directions need the store and share a code, but the CUT says that the store is missing
  // while the paste below reports an empty register.
  EXPECT_EQ(none.error().code + " " + none.error().message, "EDIT_REGISTER_EMPTY named register @r needs a session snapshot store");
  none = apply_edit("f.txt", kKey, tag_of_lf_text(t), "PUT <1 @r", t, std::nullopt);
  EXPECT_EQ(none.error().code + " " + none.error().message, "EDIT_REGISTER_EMPTY register @r is empty; CUT into it first");
}

TEST_F(Apply, StylesPassThrough) {
  // The literal is split after the byte order mark because a hex escape takes in as many hex
  // digits as follow, and the letter a is one.
  const std::string bytes = "\xEF\xBB\xBF" "a\r\nb\r\n";
  const std::string text = "a\nb\n";
  seen_all(text);
  // The tag is that of the text without byte order mark and with plain newlines, while the raw
  // bytes are passed in. The engine must normalise them before hashing, or this would be a
  // mismatch. The script has CRLF endings too, and they must not end up in the new row.
  auto r = apply_edit("f.txt", kKey, tag_of_lf_text(text), "PUT 2.=2:\r\n+B\r\n", bytes, ctx);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->crlf);
  EXPECT_TRUE(r->bom);
  // The result text has plain newlines, so whoever writes it out has to pass both flags to
  // encode_bytes to get the file's style back.
  EXPECT_EQ(encode_bytes(r->text, r->crlf, r->bom), "\xEF\xBB\xBF" "a\r\nB\r\n");
}

}  // namespace
}  // namespace kivo::tools::hashline
