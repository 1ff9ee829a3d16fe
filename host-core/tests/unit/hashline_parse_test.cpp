// The Edit operations language: what parses into what, and every refusal with its code and
// text. The seeded mutation run feeds the reader (and the edit engine behind it) damaged
// scripts: each is answered or refused, never a crash or a hang.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mutations.hpp"
#include "tools/hashline/apply.hpp"
#include "tools/hashline/parse.hpp"
#include "tools/hashline/store.hpp"
#include "tools/hashline/tag.hpp"

namespace kivo::tools::hashline {
namespace {

using K = Locator::Kind;

// A script that parses yields "(parsed)", which matches no expected refusal and so fails the
// comparison visibly.
std::string refusal(std::string_view text) {
  auto r = parse_ops(text);
  if (r) return "(parsed)";
  return r.error().code + " " + r.error().message;
}

TEST(HashlineParse, Refusals) {
  struct Case {
    std::string ops;
    std::string expected;
  };
  const std::string F = "EDIT_PARSE_FAILED ";
  const std::vector<Case> cases{
      {"", F + "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"  \n\t\n", F + "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"[a.txt#0a1b]\n", F + "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"+x", F + "body or context row without a header at op line 1: +x"},
      {"[a#ABCD]\n-old", F + "body or context row without a header at op line 2: -old"},
      {":", F + "empty operation header"},
      {"put 1.=1:\n+x", F + "unknown operation put; expected PUT, CUT, REM, or MV"},
      {"  +x", F + "unknown operation +x; expected PUT, CUT, REM, or MV"},
      {"MV x:", F + "MV takes no body; drop the colon"},
      {"MV", F + "MV requires a dest path"},
      {"  MV x", F + "MV requires a dest path"},
      {"MV ''", F + "MV dest is empty"},
      {"MV \"\"", F + "MV dest is empty"},
      {"MV '", F + "MV dest is empty"},
      {"PUT", F + "PUT requires a locator"},
      {"PUT 1.=1 @a extra:\n+x", F + "unexpected token in PUT header: PUT 1.=1 @a extra:"},
      {"PUT <1 @keep:", F + "a register paste takes no body rows; drop the trailing colon"},
      {"PUT 1.=1:\nREM", F + "PUT with a colon requires at least one + body row; use CUT to delete"},
      {"PUT 48.=48\n+x", F + "PUT header `PUT 48.=48` is missing a trailing `:` before + body rows; use `PUT 48.=48:`"},
      {"PUT 48.=48\n\n  \n+x", F + "PUT header `PUT 48.=48` is missing a trailing `:` before + body rows; use `PUT 48.=48:`"},
      {"PUT 48.=48", F + "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"PUT 48.=48\nREM", F + "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"CUT 1.=2:", F + "CUT takes no body; drop the colon"},
      {"CUT", F + "CUT requires a locator"},
      {"CUT 1.=2 @a b", F + "unexpected token in CUT header: CUT 1.=2 @a b"},
      {"REM:", F + "REM takes no body; drop the colon"},
      {"REM now", F + "REM takes no arguments"},
      {"PUT 5:\n+x", F + "invalid locator 5; expected N.=M, N*, <N, >N, >$, or >N*"},
      {"CUT x", F + "invalid locator x; expected N.=M, N*, <N, >N, >$, or >N*"},
      {"PUT 05.=6:\n+x", F + "line number must be a positive integer, got 05"},
      {"PUT 0.=1:\n+x", F + "line number must be a positive integer, got 0"},
      {"PUT 1.=x:\n+x", F + "line number must be a positive integer, got x"},
      {"PUT 3.=3: \n+x", F + "line number must be a positive integer, got 3:"},
      {"PUT >:\n+x", F + "line number must be a positive integer, got "},
      {"PUT >*:\n+x", F + "line number must be a positive integer, got "},
      {"PUT <-1:\n+x", F + "line number must be a positive integer, got -1"},
      {"PUT 4294967296.=4294967296:\n+x", F + "line number out of range: 4294967296"},
      {"CUT 99999999999999999999999.=1", F + "line number out of range: 99999999999999999999999"},
      {"CUT 7.=3", "EDIT_RANGE_INVALID reversed range 7.=3"},
      {"CUT 1.=2 keep", F + "register must start with @, got keep"},
      {"CUT 1.=2 @", F + "invalid register name @"},
      {"CUT 1.=2 @a.b", F + "invalid register name @a.b"},
      {"CUT 1.=2 @" + std::string(33, 'r'), F + "invalid register name @" + std::string(33, 'r')},
      {std::string(kMaxOpsBytes + 1, ' '), "INVALID_ARGUMENT ops payload exceeds 262144 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.ops), c.expected) << "ops: " << c.ops;
}

// One script holds every kind of operation and locator. REM beside PUTs and the block locators
// parse here, although the engine refuses them: the parser judges the form of each op, not how ops
// combine or whether a locator can be resolved.
TEST(HashlineParse, OperationsAndLocators) {
  auto r = parse_ops("PUT 3.=4:\n+a\n+\n+  b\nCUT 2.=5 @keep\nPUT <1 @keep\nPUT >$:\n+t\nPUT <1:\n+h\nPUT >9:\n+n\n"
                     "PUT 4*:\n+b\nPUT >4*:\n+c\nREM\nMV  new name.txt \n");
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->ops.size(), 10u);
  const auto& put = std::get<PutOp>(r->ops[0]);
  // Just the leading + is removed from a row: a lone + is an empty line, and the spaces in front
  // of b survive.
  EXPECT_EQ(put.rows, (std::vector<std::string>{"a", "", "  b"}));
  EXPECT_EQ(put.locator, (Locator{K::Range, 3, 4}));
  EXPECT_FALSE(put.register_name);
  const auto& cut = std::get<CutOp>(r->ops[1]);
  EXPECT_EQ(cut.register_name, "keep");
  EXPECT_EQ(cut.locator, (Locator{K::Range, 2, 5}));
  const auto& paste = std::get<PutOp>(r->ops[2]);
  EXPECT_TRUE(paste.rows.empty());
  EXPECT_EQ(paste.register_name, "keep");
  // A locator that names one line leaves the second number at 0; a Range is the kind that fills
  // both.
  EXPECT_EQ(paste.locator, (Locator{K::Before, 1, 0}));
  EXPECT_EQ(std::get<PutOp>(r->ops[3]).locator.kind, K::End);
  EXPECT_EQ(std::get<PutOp>(r->ops[4]).locator, (Locator{K::Before, 1, 0}));
  EXPECT_EQ(std::get<PutOp>(r->ops[5]).locator, (Locator{K::After, 9, 0}));
  EXPECT_EQ(std::get<PutOp>(r->ops[6]).locator, (Locator{K::Block, 4, 0}));
  EXPECT_EQ(std::get<PutOp>(r->ops[7]).locator, (Locator{K::AfterBlock, 4, 0}));
  EXPECT_TRUE(std::holds_alternative<RemOp>(r->ops[8]));
  // Spaces around the destination are dropped, and spaces inside it stay without any quoting.
  EXPECT_EQ(std::get<MvOp>(r->ops[9]).dest, "new name.txt");
  EXPECT_FALSE(r->header_path);

  EXPECT_EQ(std::get<MvOp>(parse_ops("MV 'new name.txt'")->ops[0]).dest, "new name.txt");
  EXPECT_EQ(std::get<MvOp>(parse_ops("MV \"a\"")->ops[0]).dest, "a");
  // Quotes are removed when both ends match. With a mixed pair they are part of the name.
  EXPECT_EQ(std::get<MvOp>(parse_ops("MV 'a\"")->ops[0]).dest, "'a\"");
  // The colon may stand apart from the locator, as a token of its own.
  EXPECT_EQ(std::get<PutOp>(parse_ops("PUT 1.=1 :\n+x")->ops[0]).rows, std::vector<std::string>{"x"});

  auto h = parse_ops("[a.txt#0a1b]\nPUT 1.=1:\n+x");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->header_path, "a.txt");
  // A tag written in lower case is stored in upper case, so later code sees one spelling.
  EXPECT_EQ(h->header_tag, "0A1B");
  EXPECT_EQ(move_destination("PUT 1.=1:\n+x\nMV b/c.txt"), "b/c.txt");
  // A script that does not parse gives the same empty answer as one without an MV, so the caller
  // cannot learn about a parse error from this function.
  EXPECT_EQ(move_destination("MV"), std::nullopt);
  EXPECT_EQ(move_destination("REM"), std::nullopt);
}

TEST(HashlineParse, CrlfScriptsKeepNoCarriageReturnInRows) {
  auto r = parse_ops("PUT 1.=2:\r\n+one\r\n+two\r\n+\r\nCUT 4.=4\r\nMV x.txt\r\n");
  ASSERT_TRUE(r) << r.error().message;
  // The row holding just + and a carriage return must become an empty line, not a line with a
  // stray character in it.
  EXPECT_EQ(std::get<PutOp>(r->ops[0]).rows, (std::vector<std::string>{"one", "two", ""}));
  // Headers lose the carriage return too; otherwise "4\r" would be refused as a line number.
  EXPECT_EQ(std::get<CutOp>(r->ops[1]).locator, (Locator{K::Range, 4, 4}));
  EXPECT_EQ(std::get<MvOp>(r->ops[2]).dest, "x.txt");
  // Only one: a row that really ends in a carriage return keeps the rest.
  EXPECT_EQ(std::get<PutOp>(parse_ops("PUT 1.=1:\n+a\r\r\n")->ops[0]).rows, std::vector<std::string>{"a\r"});
}

TEST(HashlineParse, Limits) {
  std::string ops;
  for (int i = 1; i <= 201; ++i) ops += "CUT " + std::to_string(i) + ".=" + std::to_string(i) + "\n";
  // 201 operations is one above the limit; the 200 REMs further down show that the limit itself is
  // accepted.
  EXPECT_EQ(refusal(ops), "INVALID_ARGUMENT ops exceeds 200 operations");
  // The faulty op comes after the 201 good ones and its own error is reported, so the count is
  // checked once the whole script has been read, not when the limit is passed.
  EXPECT_EQ(refusal(ops + "PUT 5\n"), "EDIT_PARSE_FAILED invalid locator 5; expected N.=M, N*, <N, >N, >$, or >N*");
  std::string two_hundred;
  for (int i = 1; i <= 200; ++i) two_hundred += "REM\n";
  // Repeated REMs are fine for the parser; refusing duplicates is left to the engine.
  EXPECT_TRUE(parse_ops(two_hundred));

  std::string exact = "PUT 1.=1:\n+";
  // Pads the single row until the script is exactly kMaxOpsBytes long. The size is asserted next,
  // so that the pair of checks after it really sits on either side of the limit.
  exact += std::string(kMaxOpsBytes - exact.size(), 'x');
  ASSERT_EQ(exact.size(), kMaxOpsBytes);
  EXPECT_TRUE(parse_ops(exact));
  EXPECT_EQ(refusal(exact + "x"), "INVALID_ARGUMENT ops payload exceeds 262144 bytes");
  // The largest 32-bit unsigned value is accepted; one more is refused in the table above.
  EXPECT_TRUE(parse_ops("CUT 4294967295.=4294967295"));
  // 32 characters is the longest register name, and the table above refuses 33.
  EXPECT_TRUE(parse_ops("CUT 1.=2 @" + std::string(32, 'r')));
  EXPECT_TRUE(parse_ops("CUT 1.=2 @a-B_9"));
}

TEST(HashlineParseMutation, DamagedScriptsAreAnsweredOrRefused) {
  // Between them the seeds contain a file header, CRLF endings, registers, block locators, a
  // quoted destination, an empty row and the largest line number, so damage starts from scripts
  // that reach different branches of the reader.
  const std::vector<std::string> seeds{
      "[a.txt#18CB]\nPUT 1.=1:\n+x\n+y\n",
      "CUT 2.=3 @r\nPUT >$ @r\n",
      "PUT <1:\r\n+head\r\nPUT >$:\r\n+tail\r\n",
      "MV 'b c.txt'\n",
      "REM\n",
      "PUT 2*:\n+b\nCUT >3*\nPUT >1:\n+q\nPUT 3.=3 @s\n",
      "PUT 1.=4294967295:\n+\n",
  };
  kivo::testing::Mutator m(0x5eed15);
  const auto corpus = m.corpus(seeds, 20000);
  auto store = std::make_shared<HashlineStore>();
  const std::optional<HashlineContext> ctx = HashlineContext{"s", store};
  // Four lines are enough for most seed ranges to exist, so scripts that survive the damage can
  // get past the bounds check and be applied.
  const std::string file = "one\ntwo\nthree\nfour\n";
  const std::string live = tag_of_lf_text(file);
  size_t parsed = 0;
  for (const auto& ops : corpus) {
    auto r = parse_ops(ops);
    if (r) {
      ++parsed;
      // A parsed script holds at least one operation and no more than the limit; empty scripts
      // must come out as refusals.
      EXPECT_GE(r->ops.size(), 1u);
      EXPECT_LE(r->ops.size(), kMaxOps);
    } else {
      // A refusal without a code or a message would leave the user of the tool with nothing to act
      // on.
      EXPECT_FALSE(r.error().code.empty());
      EXPECT_FALSE(r.error().message.empty());
    }
    // The engine behind it answers every script too, with or without a store.
    auto a = apply_edit("a.txt", "/w/a.txt", live, ops, file, ctx);
    // The outcome is not compared with that of the parser, since the engine may refuse a script
    // that parses, for example for a line out of bounds.
    if (!a) {
      EXPECT_FALSE(a.error().code.empty());
    }
    (void)apply_edit("a.txt", "/w/a.txt", "18CB", ops, "", std::nullopt);
  }
  // Guards the test itself: if the damage made nearly everything fail, or changed nothing, one of
  // the two branches above would go untested.
  EXPECT_GT(parsed, 100u);
  EXPECT_LT(parsed, corpus.size());
}

}  // namespace
}  // namespace kivo::tools::hashline
