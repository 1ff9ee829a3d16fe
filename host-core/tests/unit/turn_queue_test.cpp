// The turn queue on a real database file: the limit of eight, idempotent pushes, ids,
// priority and reordering, the listing order, the checks of an input, and reading rows back.
#include <gtest/gtest.h>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "sessions/queue.hpp"
#include "support/error.hpp"
#include "support/uuid.hpp"

namespace kivo::testing {
namespace {

using QueueDirection = turn_queue::Direction;
using turn_queue::QueuedTurn;
using turn_queue::QueuedTurnInput;

// Builds an input that push accepts for an existing session. The hash follows the content, and
// neither an id nor an idempotency key is set, so repeated pushes make separate entries.
QueuedTurnInput input(const std::string& session_id, const std::string& content = "next") {
  QueuedTurnInput in;
  in.session_id = session_id;
  in.principal = "user";
  in.input_hash = "hash-" + content;
  in.content = content;
  in.permission_mode = "inherit";
  return in;
}

// The content stays "next" whatever the hash, so a test can vary key and hash on their own.
QueuedTurnInput keyed(const std::string& session_id, const std::string& key, const std::string& hash) {
  QueuedTurnInput in = input(session_id);
  in.idempotency_key = key;
  in.input_hash = hash;
  return in;
}

// "content@position" (and "!priority" when set) in list order.
std::vector<std::string> order(db::Connection& conn, const std::optional<std::string>& session_id) {
  std::vector<std::string> out;
  for (const auto& e : turn_queue::list(conn, session_id)) {
    // The session id leads the text, so content c of s1 at position 3 with priority 1 reads
    // "s1:c@3!1".
    std::string s = e.session_id + ":" + e.content + "@" + std::to_string(e.position);
    if (e.priority) s += "!" + std::to_string(*e.priority);
    out.push_back(s);
  }
  return out;
}

// If the query yields no value the result is -1, which cannot be mistaken for a row count.
int64_t rows(db::Connection& conn) { return conn.query_i64("SELECT COUNT(*) FROM turn_queue").value_or(-1); }

// Both sessions get a row before each test because push refuses a session that has none.
class TurnQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    t.add_session("s1");
    t.add_session("s2");
  }
  TempDatabase t;
  // Bound to the connection owned by t, so t has to stay declared before it: members are
  // initialised in the order of their declaration.
  db::Connection& conn = t.conn();
};

TEST_F(TurnQueue, HoldsEightEntriesAndNeverReusesAPosition) {
  std::vector<QueuedTurn> pushed;
  for (int i = 1; i <= 8; ++i) pushed.push_back(turn_queue::push(conn, input("s1", "c" + std::to_string(i))));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pushed[i].position, i + 1);
  // The limit counts the entries of one session. The refused push leaves the eight rows as they
  // were.
  EXPECT_EQ(error_of([&] { turn_queue::push(conn, input("s1", "c9")); }), "QUEUE_FULL");
  EXPECT_EQ(rows(conn), 8);
  // Another session has a queue of its own.
  EXPECT_EQ(turn_queue::push(conn, input("s2", "other")).position, 1);

  EXPECT_TRUE(turn_queue::remove(conn, pushed[2].id));
  // Removing the same id again reports false instead of failing.
  EXPECT_FALSE(turn_queue::remove(conn, pushed[2].id));
  auto again = turn_queue::push(conn, input("s1", "c9"));
  // After the removal seven entries remain, yet the new one gets 9: the highest position plus one,
  // not the count plus one. Position 3 stays empty, so the new entry sorts last.
  EXPECT_EQ(again.position, 9);
  EXPECT_EQ(order(conn, "s1"), (std::vector<std::string>{"s1:c1@1", "s1:c2@2", "s1:c4@4", "s1:c5@5", "s1:c6@6",
                                                         "s1:c7@7", "s1:c8@8", "s1:c9@9"}));
}

TEST_F(TurnQueue, ReplayReturnsTheStoredEntryAndAnotherHashConflicts) {
  auto first = turn_queue::push(conn, keyed("s1", "k1", "h1"));
  // Seven more entries bring the queue to its limit of eight, so the replay below can succeed only
  // if the key is looked up before the limit is checked.
  for (int i = 0; i < 7; ++i) turn_queue::push(conn, input("s1", std::to_string(i)));
  ASSERT_EQ(rows(conn), 8);

  // Same key and hash on a full queue: the first entry as stored, no new row.
  auto replay = keyed("s1", "k1", "h1");
  // The text differs but the hash does not. The hash decides whether this is the same request, and
  // the stored text is what comes back.
  replay.content = "changed text";
  auto back = turn_queue::push(conn, replay);
  EXPECT_EQ(back.to_json(), first.to_json());
  EXPECT_EQ(rows(conn), 8);

  // The queue is still full, yet the answer is the conflict and not QUEUE_FULL, which again shows
  // that the key is checked first.
  EXPECT_EQ(error_of([&] { turn_queue::push(conn, keyed("s1", "k1", "h2")); }), "IDEMPOTENCY_CONFLICT");
  // The key is scoped by session and principal; an empty key is a key too.
  auto other_principal = keyed("s2", "k1", "h2");
  other_principal.principal = "collaborator";
  // The same key with another hash is accepted here because session and principal differ from
  // those of the first entry.
  EXPECT_EQ(turn_queue::push(conn, other_principal).position, 1);
  auto empty_key = turn_queue::push(conn, keyed("s2", "", "h3"));
  // An empty string must not be treated like an absent key: the second push finds the first entry
  // instead of adding one.
  EXPECT_EQ(turn_queue::push(conn, keyed("s2", "", "h3")).id, empty_key.id);
  EXPECT_EQ(error_of([&] { turn_queue::push(conn, keyed("s2", "", "h4")); }), "IDEMPOTENCY_CONFLICT");
}

TEST_F(TurnQueue, EntryIds) {
  auto blank = input("s1");
  blank.id = "   ";
  // An id made up of spaces counts as none, and a fresh UUID takes its place.
  EXPECT_TRUE(uuid::is_uuid(turn_queue::push(conn, blank).id));
  auto padded = input("s1");
  padded.id = " a ";
  // An id with other characters in it is stored as given, with its outer spaces.
  EXPECT_EQ(turn_queue::push(conn, padded).id, " a ");
  EXPECT_EQ(turn_queue::list(conn, "s1").back().id, " a ");
  // A taken id fails the insert and leaves the queue as it was.
  auto taken = input("s2");
  // The id is already held by an entry of s1, so ids have to be unique across sessions and not
  // just within one.
  taken.id = " a ";
  EXPECT_NE(error_of([&] { turn_queue::push(conn, taken); }), "(no error)");
  // The two rows are the entry with the generated id and the one with the padded id.
  EXPECT_EQ(rows(conn), 2);
}

TEST_F(TurnQueue, PrioritizedEntriesComeFirstInTheOrderTheyWerePrioritized) {
  auto a = turn_queue::push(conn, input("s1", "a"));
  auto b = turn_queue::push(conn, input("s1", "b"));
  auto c = turn_queue::push(conn, input("s1", "c"));
  auto pc = turn_queue::prioritize(conn, c.id);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->priority, 1);
  // Prioritizing leaves the position alone. The listing puts prioritized entries first by rising
  // priority, then the rest by position, so c@3 with priority 1 comes before b@2 with priority 2,
  // and a@1 is last.
  EXPECT_EQ(pc->position, 3);
  EXPECT_EQ(turn_queue::prioritize(conn, b.id)->priority, 2);
  EXPECT_EQ(order(conn, "s1"), (std::vector<std::string>{"s1:c@3!1", "s1:b@2!2", "s1:a@1"}));

  EXPECT_EQ(error_of([&] { turn_queue::prioritize(conn, c.id); }), "ALREADY_PRIORITIZED");
  // An unknown id gives nullopt, while an entry that already has a priority is an error.
  EXPECT_EQ(turn_queue::prioritize(conn, "missing"), std::nullopt);
  // Priorities count per session.
  auto other = turn_queue::push(conn, input("s2", "x"));
  EXPECT_EQ(turn_queue::prioritize(conn, other.id)->priority, 1);
  (void)a;
}

// A move exchanges the positions of two entries and leaves the other rows untouched. Entries with
// a priority are neither moved nor used as a partner for the swap.
TEST_F(TurnQueue, ReorderSwapsWithTheNearestUnprioritizedNeighbour) {
  auto e1 = turn_queue::push(conn, input("s1", "1"));
  auto e2 = turn_queue::push(conn, input("s1", "2"));
  auto e3 = turn_queue::push(conn, input("s1", "3"));
  auto e4 = turn_queue::push(conn, input("s1", "4"));
  auto other = turn_queue::push(conn, input("s2", "x"));
  turn_queue::prioritize(conn, e2.id);

  struct Case {
    std::string id;
    QueueDirection direction;
    bool moved;
    std::vector<std::string> after;
  };
  // The cases run in order on the same queue, and each starts from the listing the one before it
  // left. A new case in the middle therefore changes what the later ones must expect.
  const std::vector<Case> cases = {
      {e1.id, QueueDirection::up, false, {"s1:2@2!1", "s1:1@1", "s1:3@3", "s1:4@4"}},
      // Down from 1 skips the prioritized 2.
      {e1.id, QueueDirection::down, true, {"s1:2@2!1", "s1:3@1", "s1:1@3", "s1:4@4"}},
      {e2.id, QueueDirection::down, false, {"s1:2@2!1", "s1:3@1", "s1:1@3", "s1:4@4"}},
      {e4.id, QueueDirection::down, false, {"s1:2@2!1", "s1:3@1", "s1:1@3", "s1:4@4"}},
      {e4.id, QueueDirection::up, true, {"s1:2@2!1", "s1:3@1", "s1:4@3", "s1:1@4"}},
      {"missing", QueueDirection::up, false, {"s1:2@2!1", "s1:3@1", "s1:4@3", "s1:1@4"}},
      // The neighbour is looked for in the entry's own session only.
      {other.id, QueueDirection::up, false, {"s1:2@2!1", "s1:3@1", "s1:4@3", "s1:1@4"}},
  };
  for (const auto& c : cases) {
    // False covers an unknown id, a prioritized entry and an entry with no neighbour on that side;
    // in these cases the order stays as it was.
    EXPECT_EQ(turn_queue::reorder(conn, c.id, c.direction), c.moved) << c.id;
    EXPECT_EQ(order(conn, "s1"), c.after) << c.id;
  }

  // Across a gap left by a removal.
  EXPECT_TRUE(turn_queue::remove(conn, e4.id));
  // With e4 gone, 3 stands at position 1 and 1 at position 4. The swap exchanges these two values
  // and does not close the gap, so 3 ends up at 4.
  EXPECT_TRUE(turn_queue::reorder(conn, e1.id, QueueDirection::up));
  EXPECT_EQ(order(conn, "s1"), (std::vector<std::string>{"s1:2@2!1", "s1:1@1", "s1:3@4"}));
  (void)e3;
}

TEST_F(TurnQueue, ListsOneSessionOrAllGroupedBySession) {
  t.add_session("s0");
  turn_queue::push(conn, input("s2", "b1"));
  turn_queue::push(conn, input("s1", "a1"));
  auto a2 = turn_queue::push(conn, input("s1", "a2"));
  turn_queue::push(conn, input("s0", "z1"));
  turn_queue::prioritize(conn, a2.id);
  // Sessions come in the order of their ids, not of the pushes, and priority counts only within
  // its own session: a2 leads s1 but does not overtake s0.
  EXPECT_EQ(order(conn, std::nullopt), (std::vector<std::string>{"s0:z1@1", "s1:a2@2!1", "s1:a1@1", "s2:b1@1"}));
  // A session that does not exist gives an empty list and no error.
  EXPECT_TRUE(turn_queue::list(conn, std::string("nope")).empty());
  // Deleting a session takes its entries with it.
  conn.exec_batch("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(order(conn, std::nullopt), (std::vector<std::string>{"s0:z1@1", "s2:b1@1"}));
}

TEST_F(TurnQueue, RefusesAnInputThatCannotBecomeAnEntry) {
  // Sets the deletion mark but keeps the row, so s2 stands for a session in the trash, which still
  // accepts entries.
  conn.exec_batch("UPDATE sessions SET deleted_at = 1 WHERE id = 's2'");
  conn.exec_batch(
      "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
      "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
      "permission_ceiling, created_at, updated_at) VALUES "
      "('m-queued', 'p', 's2', 'S2', 's1', 'S1', 'message', 'hi', 'queued', 'k1', 3, 'ask', 0, 0), "
      "('m-running', 'p', 's2', 'S2', 's1', 'S1', 'message', 'hi', 'running', 'k2', 3, 'ask', 0, 0), "
      "('m-other', 'p', 's1', 'S1', 's2', 'S2', 'message', 'hi', 'queued', 'k3', 3, 'ask', 0, 0)");

  // Each change is applied to an input that would otherwise be accepted, so the outcome can be put
  // down to that one change.
  struct Case {
    std::string name;
    std::function<void(QueuedTurnInput&)> change;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"no session row", [](auto& in) { in.session_id = "nope"; }, "session not found: nope"},
      {"trashed session", [](auto& in) { in.session_id = "s2"; }, ""},
      {"permission mode", [](auto& in) { in.permission_mode = "Ask"; },
       std::string(turn_queue::kInvalidPermissionMode)},
      {"every permission mode", [](auto& in) { in.permission_mode = "accept-edits"; }, ""},
      {"queued message", [](auto& in) { in.session_message_id = "m-queued"; }, ""},
      {"running message", [](auto& in) { in.session_message_id = "m-running"; },
       std::string(turn_queue::kUnknownSessionMessage)},
      {"message for another session", [](auto& in) { in.session_message_id = "m-other"; },
       std::string(turn_queue::kUnknownSessionMessage)},
      {"unknown message", [](auto& in) { in.session_message_id = "m-none"; },
       std::string(turn_queue::kUnknownSessionMessage)},
  };
  for (const auto& c : cases) {
    auto in = input("s1", c.name);
    c.change(in);
    // Comparing the count before and after shows that a refused input leaves no row behind.
    const int64_t before = rows(conn);
    if (c.error.empty()) {
      EXPECT_NO_THROW(turn_queue::push(conn, in)) << c.name;
      EXPECT_EQ(rows(conn), before + 1) << c.name;
    } else {
      EXPECT_EQ(error_of([&] { turn_queue::push(conn, in); }), c.error) << c.name;
      EXPECT_EQ(rows(conn), before) << c.name;
    }
  }
  auto answered = turn_queue::list(conn, "s1");
  // Of the accepted cases, two went to s1 and the trashed-session case went to s2. The queued
  // message was pushed last, so it is at index 1.
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[1].session_message_id, "m-queued");

  // A replay is answered from the stored entry even after its message moved on.
  auto in = input("s1", "replayed");
  in.idempotency_key = "rk";
  in.session_message_id = "m-queued";
  // The message is still queued at this point, as a first push requires. Once it is running, a new
  // input that names it would be refused, so the second push can succeed only if the key is looked
  // up before the message is checked.
  auto first = turn_queue::push(conn, in);
  conn.exec_batch("UPDATE session_collaboration_messages SET status = 'running' WHERE id = 'm-queued'");
  EXPECT_EQ(turn_queue::push(conn, in).id, first.id);
}

TEST_F(TurnQueue, AttachmentsAndOptionalValuesReadBack) {
  auto in = input("s1");
  in.attachments = Json::parse(R"([{"kind":"file","name":"a.txt","nested":{"z":1,"a":[true,null]}}])");
  in.idempotency_key = "k";
  auto pushed = turn_queue::push(conn, in);
  const auto listed = turn_queue::list(conn, "s1").at(0);
  // What push returns and what the listing reads from the row have to agree in every field that
  // the JSON carries.
  EXPECT_EQ(listed.to_json(), pushed.to_json());
  EXPECT_EQ(listed.attachments, in.attachments);
  // 24 characters fit the form 2025-01-01T00:00:00.000Z, with milliseconds and a closing Z.
  EXPECT_EQ(listed.created_at.size(), 24u);
  EXPECT_EQ(listed.created_at.back(), 'Z');

  // Values that were not set are left out of the JSON altogether, not written as null.
  auto plain = turn_queue::push(conn, input("s2")).to_json();
  for (const char* key : {"attachments", "idempotencyKey", "sessionMessageId", "priority"})
    EXPECT_FALSE(plain.contains(key)) << key;

  // Stored text that does not parse leaves the entry without attachments.
  conn.exec_batch("UPDATE turn_queue SET attachments_json = '{broken' WHERE session_id = 's1'");
  // at(0) would throw if the damaged text had cost the whole entry, so this also shows that the
  // row is still listed.
  EXPECT_EQ(turn_queue::list(conn, "s1").at(0).attachments, std::nullopt);
}

// For optional fields a null reads the same as a missing key, and unknown keys such as "extra" are
// ignored.
TEST(TurnQueueInput, ReadsByKeyOrByPositionWithTheReadersTexts) {
  auto ok = turn_queue::input_from_value(Json{{"sessionId", "s"},
                                              {"principal", "p"},
                                              {"inputHash", "h"},
                                              {"content", "c"},
                                              {"permissionMode", "ask"},
                                              {"attachments", nullptr},
                                              {"id", nullptr},
                                              {"extra", 5}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->attachments, std::nullopt);
  EXPECT_EQ(ok->id, std::nullopt);

  // An array is read by place: the first element is the id, the fourth the idempotency key, the
  // seventh the message id, the eighth the attachments and the ninth the permission mode.
  auto positional = turn_queue::input_from_value(Json::parse(R"(["e","s","p","k","h","c","m",[1],"auto"])"));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->id, "e");
  EXPECT_EQ(positional->idempotency_key, "k");
  EXPECT_EQ(positional->session_message_id, "m");
  EXPECT_EQ(positional->attachments, Json::parse("[1]"));
  EXPECT_EQ(positional->permission_mode, "auto");

  struct Case {
    Json value;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"sessionId", "s"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "ask"}},
       "missing field `principal`"},
      {Json{{"sessionId", 5}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "ask"}},
       "invalid type: integer `5`, expected a string"},
      {Json("text"), "invalid type: string \"text\", expected struct QueuedTurnInput"},
  };
  // A bad value comes back as an error text in the result, not as an exception, and the wording is
  // compared in full.
  for (const auto& c : cases) {
    auto r = turn_queue::input_from_value(c.value);
    ASSERT_FALSE(r) << c.value.dump();
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace kivo::testing
