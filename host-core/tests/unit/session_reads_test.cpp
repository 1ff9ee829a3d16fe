// Budgeted session reads over a real database and transcript: the exact measure, the halving
// of a window that does not fit, and the refusal of a read that cannot fit.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "session_reads.hpp"
#include "sessions/append.hpp"

namespace kivo::testing {
namespace {

class StringSink : public json::TextSink {
 public:
  void write(std::string_view bytes) override { out.append(bytes); }
  std::string out;
};

class BudgetedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    t.add_session("s1");
    for (int i = 0; i < 10; ++i) {
      sessions::UiMessage m;
      m.id = "m" + std::to_string(i);
      m.role = "user";
      m.content = std::string(200, static_cast<char>('a' + i));
      m.created_at = "2026-01-01T00:00:00.000Z";
      sessions::append_message(t.database(), "s1", m, std::nullopt);
    }
  }
  uint64_t size_of(const sessions::SessionReadOptions& o) {
    StringSink sink;
    session_reads::write_compact(sink, sessions::get_session_with_options(t.database(), "s1", o));
    return sink.out.size();
  }
  TempDatabase t;
};

TEST_F(BudgetedReads, MeasureIsExactAndMatchesTheWireForm) {
  sessions::SessionReadOptions o;
  o.message_limit = 3;
  auto detail = sessions::get_session_with_options(t.database(), "s1", o);
  StringSink sink;
  session_reads::write_compact(sink, detail);
  EXPECT_EQ(sink.out.size(), json::dump(detail->to_json()).size());
  EXPECT_TRUE(session_reads::fits(detail, sink.out.size()));
  EXPECT_FALSE(session_reads::fits(detail, sink.out.size() - 1));
  EXPECT_TRUE(session_reads::fits(std::nullopt, 4));
  EXPECT_FALSE(session_reads::fits(std::nullopt, 3));
}

TEST_F(BudgetedReads, WindowsHalveUntilTheyFit) {
  sessions::SessionReadOptions two;
  two.message_limit = 2;
  const uint64_t budget = size_of(two);
  sessions::SessionReadOptions o;
  o.message_limit = 10;  // tried as 10, 5, 2
  auto d = session_reads::read_with_budget(t.database(), "s1", o, budget);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->message_start, 8);
  EXPECT_EQ(*d->message_end, 10);
  EXPECT_TRUE(*d->has_more_before);

  // An anchored window keeps its anchor while it shrinks.
  o.message_around = "m3";
  d = session_reads::read_with_budget(t.database(), "s1", o, budget);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->message_start, 3);
  EXPECT_EQ(*d->message_end, 5);

  // One message over the budget is still returned within the last-resort size.
  o = {};
  o.message_limit = 4;
  d = session_reads::read_with_budget(t.database(), "s1", o, 10);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->messages.size(), 1u);
  EXPECT_EQ(d->messages[0].id, "m9");
}

TEST_F(BudgetedReads, AWholeReadThatDoesNotFitIsRefused) {
  sessions::SessionReadOptions whole;
  const uint64_t size = size_of(whole);
  EXPECT_TRUE(session_reads::read_with_budget(t.database(), "s1", whole, size));
  EXPECT_THROW(session_reads::read_with_budget(t.database(), "s1", whole, size - 1), session_reads::SessionReadTooLarge);
  EXPECT_EQ(session_reads::read_with_budget(t.database(), "none", whole, 4), std::nullopt);
}

}  // namespace
}  // namespace kivo::testing
