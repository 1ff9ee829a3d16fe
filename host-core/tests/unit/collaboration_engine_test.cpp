// Session collaboration on a real database file: the hop budget, the stored message and its
// wire form, completion receipts, the status rule of the views, the list, result and summary
// views, and mutated parameters of every method.
#include <gtest/gtest.h>

#include <functional>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "mutations.hpp"
#include "session_collaboration/operations.hpp"
#include "session_collaboration/projections.hpp"
#include "session_collaboration/receipts.hpp"
#include "session_collaboration/repository.hpp"
#include "session_collaboration/settlement.hpp"
#include "sessions/records.hpp"
#include "sessions/turns.hpp"
#include "sql_peek.hpp"
#include "support/error.hpp"

namespace kivo::testing {
namespace {

namespace collab = session_collaboration;
namespace repo = session_collaboration::repository;

// Repeats a whole string rather than one byte, so for "é" the count n is in characters while the
// result has 2n bytes. The length limits below are told apart from byte limits this way.
std::string repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Each test gets its own fixture object and with it its own database. There are two ways in: call
// and send go through the method handler as a client would, while put and turn write rows
// directly, which allows states and times that the normal path would not produce on demand.
class Collab : public ::testing::Test {
 protected:
  db::Connection& conn() { return t.conn(); }
  std::string session(const std::string& title = "S", const std::string& permission = "auto",
                      const std::string& mode = "agent") {
    sessions::CreateSessionOptions o;
    o.title = title;
    o.mode = mode;
    o.permission_mode = permission;
    return sessions::create_session_with_options(conn(), o).id;
  }
  // Adds the method prefix and goes through the handler, so parameter checks and their error texts
  // are part of what is tested.
  Json call(const std::string& op, const Json& params) {
    return collab::handle(t.database(), std::string(collab::kMethodPrefix) + op, params);
  }
  // The two session ids and the key always come from the arguments, overwriting anything in extra.
  // A pluginId or content in extra is kept, and otherwise filled in. The result is the message
  // member of the reply, not the whole reply.
  Json send(const std::string& from, const std::string& to, const std::string& key, Json extra = Json::object()) {
    extra["sourceSessionId"] = from;
    extra["sessionId"] = to;
    extra["pluginId"] = extra.value("pluginId", "p");
    extra["idempotencyKey"] = key;
    if (!extra.contains("content")) extra["content"] = "do " + key;
    return call("send", extra)["message"];
  }
  // A message row written as it stands, for the views.
  void put(const std::string& id, const std::string& source, const std::string& target, const std::string& status,
           std::optional<std::string> turn, int64_t created, const std::string& content = "c") {
    // The id doubles as the idempotency key, so rows with different ids have different keys, and
    // one time serves for created and updated. The titles 'Src' and 'Dst' are stored whatever the
    // sessions are called, which lets a view's use of the stored title be told from the current
    // one.
    conn()
        .prepare(
            "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
            "target_session_id, target_title, kind, content, status, turn_id, idempotency_key, remaining_hops, "
            "permission_ceiling, created_at, updated_at) VALUES (?1, 'p', ?2, 'Src', ?3, 'Dst', 'task', ?7, ?4, ?5, "
            "?1, 8, 'auto', ?6, ?6)")
        .bind_all(id, source, target, status, turn, created, content)
        .exec();
  }
  // Written without begin_turn, so a turn may have any status, even an unknown one, and no message
  // is touched.
  void turn(const std::string& id, const std::string& sid, const std::string& status, int64_t started) {
    conn()
        .prepare("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, ?4)")
        .bind_all(id, sid, status, started)
        .exec();
  }
  std::vector<std::string> rows(const std::string& sql) { return query_rows(conn(), sql); }
  TempDatabase t;
};

// Each case delivers a message with a set budget from b to a, starts the turn that answers it, and
// asks what a may still send from there.
TEST_F(Collab, HopBudgetCountsDownMessagesCausedWithoutUserInput) {
  const std::string a = session("A"), b = session("B");
  EXPECT_EQ(repo::remaining_hops(conn(), a, std::nullopt), 8);
  struct Case {
    int64_t budget;
    std::string expect;
  };
  // The answer is the budget less one, and it has to be at least 1. So 8 gives 7 and 2 gives 1,
  // while 1 would leave 0 and is refused, as is 0 itself.
  const Case cases[] = {{8, "7"}, {2, "1"}, {1, "LIMIT_EXCEEDED: autonomous communication limit reached; await user input"},
                        {0, "LIMIT_EXCEEDED: autonomous communication limit reached; await user input"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "hop" + std::to_string(n++);
    put(id, b, a, "queued", std::nullopt, n);
    // put always stores 8 hops, so the budget of the case is written over it before the turn
    // starts.
    conn().prepare("UPDATE session_collaboration_messages SET remaining_hops = ?2 WHERE id = ?1").bind_all(id, c.budget).exec();
    // Passing the message id ties the new turn to that message; this is what makes its budget
    // count for what a sends.
    const std::string t_id = collab::settlement::begin_turn(conn(), a, id, std::nullopt, std::nullopt);
    std::string got;
    try {
      got = std::to_string(repo::remaining_hops(conn(), a, t_id));
    } catch (const Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.expect) << c.budget;
    // Without naming the turn the running delivery still counts.
    EXPECT_EQ(error_of([&] { repo::remaining_hops(conn(), a, std::nullopt); }),
              c.budget >= 2 ? "(no error)" : c.expect);
    // Only the turn row is changed and settle_turn is not called, so no receipt appears. The turn
    // also has to be over before the next case starts one in the same session.
    conn().prepare("UPDATE turns SET status = 'completed' WHERE id = ?1").bind(1, t_id).exec();
    // A named turn that ended, or one of another session, is refused whatever the budget.
    EXPECT_EQ(error_of([&] { repo::remaining_hops(conn(), a, t_id); }),
              "PERMISSION_DENIED: sending turn is no longer active");
  }
  // This turn is running, but in b, so a cannot name it as its own.
  const std::string other_turn = sessions::begin_turn(conn(), b, std::nullopt, std::nullopt);
  EXPECT_EQ(error_of([&] { repo::remaining_hops(conn(), a, other_turn); }),
            "PERMISSION_DENIED: sending turn is no longer active");
  // The user's own turn: a fresh budget.
  const std::string own = sessions::begin_turn(conn(), a, std::nullopt, std::nullopt);
  // It is 8 and not 7, because no message caused this turn. The four deliveries before it leave no
  // mark on the budget.
  EXPECT_EQ(repo::remaining_hops(conn(), a, own), 8);
}

TEST_F(Collab, StoredMessagesAndTheirWireForm) {
  const std::string a = session("A"), b = session("B");
  EXPECT_FALSE(repo::get(conn(), "nope"));
  Json m = send(a, b, "k1");
  // The exact size makes a field added to the wire form fail here. Fields without a value are left
  // out instead of sent as null, and remainingHops is left out although the row holds one.
  EXPECT_EQ(m.size(), 13u) << m.dump();
  for (const char* absent : {"turnId", "replyToMessageId", "result", "error", "remainingHops"})
    EXPECT_FALSE(m.contains(absent)) << absent;
  EXPECT_EQ(m["status"], "queued");
  EXPECT_EQ(m["notifyOnCompletion"], true);
  EXPECT_EQ(m["permissionCeiling"], "auto");
  EXPECT_EQ(m["createdAt"], m["updatedAt"]);
  auto stored = repo::get(conn(), m["id"].get<std::string>());
  ASSERT_TRUE(stored);
  // The reply to send and the row read back must give the same JSON, so the two cannot drift
  // apart.
  EXPECT_EQ(stored->to_json(), m);
  Json origin = repo::origin(*stored);
  EXPECT_EQ(origin, (Json{{"messageId", m["id"]}, {"sourceSessionId", a}, {"sourceTitle", "A"}, {"targetSessionId", b},
                          {"kind", "message"}}));

  // A failure text is cut to 2000 characters, not bytes; only a queued message fails.
  const std::string id = m["id"];
  // "é" takes two bytes, so 2500 of them are 5000 bytes. The cut keeps 2000 characters, or 4000
  // bytes; a cut by bytes would keep only 1000 of them.
  repo::fail_queued(conn(), id, repeat("é", 2500));
  EXPECT_EQ(repo::get(conn(), id)->error, repeat("é", 2000));
  conn().prepare("UPDATE session_collaboration_messages SET status = 'running' WHERE id = ?1").bind(1, id).exec();
  // On a running message the call changes nothing and does not throw, so a late failure report
  // cannot undo a delivery already under way.
  repo::fail_queued(conn(), id, "late");
  EXPECT_EQ(repo::get(conn(), id)->status, "running");

  // Sessions are deleted by setting deleted_at. The row is still there, yet title answers as if it
  // were not.
  conn().prepare("UPDATE sessions SET deleted_at = 1 WHERE id = ?1").bind(1, b).exec();
  EXPECT_EQ(error_of([&] { repo::title(conn(), b); }), "NOT_FOUND: session " + b);
  // A column of the wrong type fails the read instead of reading as something else.
  conn().prepare("UPDATE session_collaboration_messages SET created_at = 'soon' WHERE id = ?1").bind(1, id).exec();
  // SQLite lets text into an integer column, so the type has to be checked on reading. The index
  // counts from zero, which makes created_at the fifteenth column read.
  EXPECT_EQ(error_of([&] { repo::get(conn(), id); }), "invalid column type Text at index 14, name created_at");
}

TEST_F(Collab, PendingCallbacksAreQueuedReceiptsOldestFirst) {
  const std::string a = session("A"), b = session("B");
  // Odd numbers go to a and even ones to b, and creation times fall as i grows, so r69 with time
  // 931 is the oldest receipt. Without the running r3 there are 69 waiting, and the limit of 64
  // leaves out the five newest: r0, r1, r2, r4 and r5.
  for (int i = 0; i < 70; ++i) {
    put("r" + std::to_string(i), b, i % 2 ? a : b, i == 3 ? "running" : "queued", std::nullopt, 1000 - i);
    // put stores the kind 'task', so each row is turned into a receipt afterwards.
    conn().prepare("UPDATE session_collaboration_messages SET kind = 'completion' WHERE id = ?1")
        .bind(1, "r" + std::to_string(i))
        .exec();
  }
  // Older than every receipt and queued for a, this row would come first if the kind were not
  // checked.
  put("plain", b, a, "queued", std::nullopt, 1);
  auto all = repo::pending_callbacks(conn(), std::nullopt);
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().id, "r69");
  for (const auto& m : all) {
    EXPECT_EQ(m.kind, "completion");
    EXPECT_NE(m.id, "r3");
  }
  auto for_a = repo::pending_callbacks(conn(), a);
  EXPECT_EQ(for_a.size(), 34u);  // 35 odd ids, r3 running
  for (const auto& m : for_a) EXPECT_EQ(m.target_session_id, a);
}

// Follows one message from sending, through the worker's turn, to the receipt that goes back to
// the sender, then tries the cases in which no receipt is due.
TEST_F(Collab, ReceiptsReportHowAMessageEndedOnce) {
  const std::string a = session("Lead"), b = session("Worker");
  Json m = send(a, b, "k1");
  const std::string id = m["id"];
  const std::string t_id = collab::settlement::begin_turn(conn(), b, id, std::nullopt, std::nullopt);
  // The turn must have its final status before settle_turn runs, because the message takes its
  // outcome from the turn.
  conn().prepare("UPDATE turns SET status = 'completed' WHERE id = ?1").bind(1, t_id).exec();
  // The result is the text of m2, the last assistant message of the turn. m1 is passed over as
  // earlier, and m3 as a user message although its seq is the highest.
  conn()
      .prepare("INSERT INTO messages (id, session_id, turn_id, seq, role, text, created_at) VALUES "
               "('m1', ?1, ?2, 1, 'assistant', 'first', 0), ('m2', ?1, ?2, 2, 'assistant', ?3, 0), "
               "('m3', ?1, ?2, 3, 'user', 'not a reply', 0)")
      .bind_all(b, t_id, repeat("ü", 15000))
      .exec();
  auto receipt = collab::settlement::settle_turn(conn(), t_id);
  ASSERT_TRUE(receipt);
  auto settled = repo::get(conn(), id);
  EXPECT_EQ(settled->status, "completed");
  // Cut to 12000 characters, which is 24000 bytes for "ü".
  EXPECT_EQ(settled->result, repeat("ü", 12000));
  EXPECT_EQ(receipt->kind, "completion");
  // Source and target swap places, and the titles with them: the receipt travels from the worker
  // back to the lead.
  EXPECT_EQ(receipt->source_session_id, b);
  EXPECT_EQ(receipt->target_session_id, a);
  EXPECT_EQ(receipt->source_title, "Worker");
  EXPECT_EQ(receipt->target_title, "Lead");
  EXPECT_EQ(receipt->reply_to_message_id, id);
  // A receipt asks for no notification itself; otherwise two sessions could go on answering each
  // other's receipts.
  EXPECT_FALSE(receipt->notify_on_completion);
  // One less than the 8 of the message it answers.
  EXPECT_EQ(receipt->remaining_hops, 7);
  // Compared byte for byte, so the order of the keys counts and "ü" must not be escaped. The error
  // key is present as null here, unlike in the wire form of a message, where empty fields are left
  // out.
  EXPECT_EQ(receipt->content, R"({"error":null,"messageId":")" + id + R"(","result":")" + repeat("ü", 12000) +
                                  R"(","sessionId":")" + b + R"(","status":"completed","turnId":")" + t_id + R"("})");
  // Settling again, or the callback again, gives the same receipt and writes no other.
  EXPECT_EQ(collab::settlement::settle_turn(conn(), t_id)->id, receipt->id);
  EXPECT_EQ(collab::receipts::callback(conn(), *settled)->id, receipt->id);
  // Three calls so far could have written a receipt; the count shows that a single row exists.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_collaboration_messages WHERE kind = 'completion'"),
            std::vector<std::string>{"1"});
  // A receipt gets none of its own; neither does a message that asked for none.
  EXPECT_FALSE(collab::receipts::callback(conn(), *receipt));
  Json quiet = send(a, b, "k2", {{"notifyOnCompletion", false}});
  EXPECT_FALSE(collab::receipts::callback(conn(), *repo::get(conn(), quiet["id"].get<std::string>())));

  // A budget of 1 leaves the receipt 0; a sender that is gone gets none.
  Json low = send(a, b, "k3");
  // At a budget of 1 remaining_hops refuses to send, but the receipt is still delivered, with 0.
  // Its receiver learns the outcome and cannot pass messages on from that turn, since 0 is
  // refused.
  conn().prepare("UPDATE session_collaboration_messages SET remaining_hops = 1 WHERE id = ?1").bind(1, low["id"].get<std::string>()).exec();
  EXPECT_EQ(collab::receipts::callback(conn(), *repo::get(conn(), low["id"].get<std::string>()))->remaining_hops, 0);
  Json orphan = send(a, b, "k4");
  conn().prepare("UPDATE sessions SET deleted_at = 1 WHERE id = ?1").bind(1, a).exec();
  EXPECT_FALSE(collab::receipts::callback(conn(), *repo::get(conn(), orphan["id"].get<std::string>())));
}

// Checks the order of precedence between turns and messages, one new session for each case.
TEST_F(Collab, StatusFollowsTheLatestTurnAndTheMostRelevantMessage) {
  struct Case {
    std::string what;
    std::vector<std::tuple<std::string, std::string, int64_t>> turns;  // id, status, started
    std::vector<std::tuple<std::string, std::optional<std::string>, int64_t>> messages;  // status, turn, created
    std::string status;
  };
  // A running turn wins over everything. Next, a running message beats a queued one even if it is
  // older, and a queued one beats a finished turn. A finished message counts if it belongs to the
  // latest turn or if there is no turn at all; one from an older turn is ignored, and the turn
  // decides, with error shown as failed and aborted as cancelled. Nothing usable means idle.
  const Case cases[] = {
      {"nothing", {}, {}, "idle"},
      {"running turn beats a waiting message", {{"t1", "running", 1}}, {{"queued", std::nullopt, 5}}, "running"},
      {"completed turn and a queued message", {{"t1", "completed", 1}}, {{"queued", std::nullopt, 5}}, "queued"},
      {"error turn, message of an older turn", {{"t0", "completed", 1}, {"t1", "error", 2}}, {{"completed", "t0", 5}},
       "failed"},
      {"aborted turn, message of an older turn", {{"t0", "completed", 1}, {"t1", "aborted", 2}},
       {{"completed", "t0", 5}}, "cancelled"},
      {"no turn, failed message", {}, {{"failed", std::nullopt, 5}}, "failed"},
      {"message of the latest turn", {{"t1", "completed", 1}}, {{"interrupted", "t1", 5}}, "interrupted"},
      {"unknown turn status", {{"t1", "odd", 1}}, {}, "idle"},
      {"running message before a newer queued one", {}, {{"running", std::nullopt, 1}, {"queued", std::nullopt, 9}},
       "running"},
  };
  for (const auto& c : cases) {
    const std::string s = session(c.what), src = session("src");
    // All cases share one database and reuse ids such as t1, so the session id is put in front.
    // The turn named by a message gets the same prefix below, or the two would not match.
    for (const auto& [id, st, started] : c.turns) turn(s + id, s, st, started);
    int n = 0;
    for (const auto& [st, tid, created] : c.messages) {
      std::optional<std::string> full_turn;
      if (tid) full_turn = s + *tid;
      put(s + "m" + std::to_string(n++), src, s, st, full_turn, created);
    }
    EXPECT_EQ(collab::projections::status(conn(), s), c.status) << c.what;
  }
}

TEST_F(Collab, ListShowsAgentSessionsWithModelAndLinks) {
  conn().exec_batch(
      "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('prov', 'Provider One', 0, 0);"
      "INSERT INTO models (provider_id, model_id, display_name, updated_at) VALUES ('prov', 'm1', 'Model One', 0);");
  std::vector<std::string> ids;
  // One session more than the 100 that the list returns.
  for (int i = 0; i < 101; ++i) ids.push_back(session("s" + std::to_string(i)));
  // A plan session, which is not in ids. With the first and the last of the 100 entries fixed
  // below, there is no place left for it.
  session("planner", "auto", "plan");
  auto set = [&](const std::string& sql, const std::string& id) { conn().prepare(sql).bind(1, id).exec(); };
  for (int i = 0; i < 101; ++i)
    conn().prepare("UPDATE sessions SET updated_at = ?2 WHERE id = ?1").bind_all(ids[i], 1000 + i).exec();
  // Two sessions share the newest time: the larger id comes first.
  conn().prepare("UPDATE sessions SET updated_at = 5000 WHERE id IN (?1, ?2)").bind_all(ids[99], ids[100]).exec();
  set("UPDATE sessions SET title = '', provider_id = 'prov', model_id = 'm1' WHERE id = ?1", ids[100]);
  set("UPDATE sessions SET provider_id = 'prov', model_id = '' WHERE id = ?1", ids[99]);
  set("UPDATE sessions SET provider_id = 'nope', model_id = 'raw' WHERE id = ?1", ids[98]);
  Json list = collab::projections::list(conn())["sessions"];
  ASSERT_EQ(list.size(), 100u);
  // With equal times the id decides, compared as a string. Which of the two is larger is not known
  // beforehand, so it is worked out here.
  const std::string first = std::max(ids[99], ids[100]);
  EXPECT_EQ(list[0]["sessionId"], first);
  EXPECT_EQ(list[99]["sessionId"], ids[1]);  // the oldest, ids[0], is the 101st
  Json by_id = Json::object();
  for (const auto& e : list) by_id[e["sessionId"].get<std::string>()] = e;
  // An empty title is replaced by the session id in the list.
  EXPECT_EQ(by_id[ids[100]]["title"], ids[100]);
  EXPECT_EQ(by_id[ids[100]]["modelKey"], "prov/m1");
  EXPECT_EQ(by_id[ids[100]]["providerName"], "Provider One");
  EXPECT_EQ(by_id[ids[100]]["modelName"], "Model One");
  // A provider without a model gives no modelKey, but modelName is still present as an empty
  // string.
  EXPECT_FALSE(by_id[ids[99]].contains("modelKey"));
  EXPECT_EQ(by_id[ids[99]]["modelName"], "");
  // A provider that has no row still yields a key, and the model id stands in for its name. Only
  // providerName is left out.
  EXPECT_EQ(by_id[ids[98]]["modelKey"], "nope/raw");
  EXPECT_EQ(by_id[ids[98]]["modelName"], "raw");
  EXPECT_FALSE(by_id[ids[98]].contains("providerName"));
  // A session without model or links shows these four keys and no others. Its time was set to 1000
  // + 5, so 1005 milliseconds after the epoch.
  EXPECT_EQ(by_id[ids[5]], (Json{{"sessionId", ids[5]}, {"status", "idle"}, {"title", "s5"},
                                 {"updatedAt", "1970-01-01T00:00:01.005Z"}}));

  // Ten workers: the eight newest are listed; a worker shows its creator, gone or not.
  const std::string lead = ids[50];
  for (int i = 0; i < 10; ++i) {
    const std::string w = session("w" + std::to_string(i));
    // The first column is the worker, the second its creator, and the last the time that orders
    // the workers: w9 is the newest, so w1 and w0 fall outside the eight.
    conn()
        .prepare("INSERT INTO session_collaboration_links VALUES (?1, ?2, 'p', ?3)")
        .bind_all(w, lead, static_cast<int64_t>(i))
        .exec();
  }
  Json lead_entry = collab::projections::list(conn())["sessions"];
  Json workers;
  std::string a_worker;
  for (const auto& e : lead_entry) {
    if (e["sessionId"] == lead) workers = e["createdSessions"];
    // Keeps whichever worker comes last; all ten have the same creator, so the choice does not
    // matter.
    if (e.contains("createdBySession")) a_worker = e["sessionId"];
  }
  ASSERT_EQ(workers.size(), 8u);
  EXPECT_EQ(workers[0]["title"], "w9");
  EXPECT_EQ(workers[7]["title"], "w2");
  EXPECT_EQ(workers[0]["available"], true);
  ASSERT_FALSE(a_worker.empty());
  EXPECT_EQ(collab::projections::creator(conn(), a_worker), (Json{{"sessionId", lead}, {"title", "s50"}, {"available", true}}));
  set("UPDATE sessions SET deleted_at = 1 WHERE id = ?1", lead);
  // A deleted creator keeps its title, because the row is still there; only available changes.
  EXPECT_EQ(collab::projections::creator(conn(), a_worker), (Json{{"sessionId", lead}, {"title", "s50"}, {"available", false}}));
  // Lets the session row go while the link still points at it. With foreign keys enforced, the
  // delete would be refused or could take the link along.
  conn().exec_batch("PRAGMA foreign_keys = OFF");
  set("DELETE FROM sessions WHERE id = ?1", lead);
  // With no row left to read a title from, the id takes its place.
  EXPECT_EQ(collab::projections::creator(conn(), a_worker), (Json{{"sessionId", lead}, {"title", lead}, {"available", false}}));

  EXPECT_TRUE(collab::projections::available_sessions(conn(), {"", ""}).empty());
  // The blank and the unknown id are dropped and the repeated one counts once.
  EXPECT_EQ(collab::projections::available_sessions(conn(), {ids[1], "", ids[1], "ghost", ids[2]}),
            (std::set<std::string>{ids[1], ids[2]}));
}

TEST_F(Collab, ResultTellsWhetherAMessageForTheSessionFinished) {
  const std::string a = session("A"), b = session("B"), c = session("C");
  auto result = [&](Json p) { return call("result", p); };
  // Having no message yet is a normal answer with a null message, not an error.
  EXPECT_EQ(result({{"sessionId", b}}), (Json{{"ready", false}, {"message", nullptr}}));
  // A messageId of the wrong type is answered like an unknown message, not as an invalid argument.
  EXPECT_EQ(error_of([&] { result({{"sessionId", b}, {"messageId", 5}}); }), "NOT_FOUND: session message");
  EXPECT_EQ(error_of([&] { result({{"sessionId", "  "}}); }), "INVALID_ARGUMENT: sessionId required");
  EXPECT_EQ(error_of([&] { result({{"sessionId", std::string(257, 'x')}}); }), "LIMIT_EXCEEDED: sessionId too long");
  EXPECT_EQ(error_of([&] { result({{"sessionId", "ghost"}}); }), "NOT_FOUND: session ghost");
  // The message exists but was sent to c, so asking for it through b is refused: the session and
  // the message have to belong together.
  Json to_c = send(a, c, "to-c");
  EXPECT_EQ(error_of([&] { result({{"sessionId", b}, {"messageId", to_c["id"]}}); }), "NOT_FOUND: message for session");
  Json m = send(a, b, "k1");
  const std::string id = m["id"];
  // Surrounding white space of the session id is trimmed.
  EXPECT_EQ(result({{"sessionId", " " + b + " "}})["message"]["id"], id);
  // Statuses are written straight into the row to reach all six. Only queued and running count as
  // unfinished; failure, cancelling and interruption are outcomes too, so a caller waiting on
  // ready does not wait forever.
  for (const auto& [status, ready] : std::vector<std::pair<std::string, bool>>{
           {"queued", false}, {"running", false}, {"completed", true}, {"failed", true}, {"cancelled", true},
           {"interrupted", true}}) {
    conn().prepare("UPDATE session_collaboration_messages SET status = ?2 WHERE id = ?1").bind_all(id, status).exec();
    Json r = result({{"sessionId", b}, {"messageId", id}});
    EXPECT_EQ(r["ready"], ready) << status;
    EXPECT_EQ(r["message"]["status"], status);
  }
  // b has a message, but not for this turn. The answer is empty rather than falling back to the
  // latest one.
  EXPECT_EQ(result({{"sessionId", b}, {"turnId", "no-turn"}}), (Json{{"ready", false}, {"message", nullptr}}));
}

TEST_F(Collab, SummaryDescribesOneSessionsCollaboration) {
  // The worker has an empty title, which the two views of it below treat differently.
  const std::string lead = session("Lead"), worker = session(""), peer = session("Peer");
  // Never took part.
  Json s = collab::projections::summary(conn(), peer);
  EXPECT_EQ(s["status"], "idle");
  EXPECT_EQ(s["recentExchanges"], Json::array());
  // Parts that do not apply are left out, while recentExchanges is always there, if only as an
  // empty array.
  for (const char* k : {"currentTask", "result", "createdBySession", "createdSessions"}) EXPECT_FALSE(s.contains(k)) << k;
  conn().prepare("INSERT INTO session_collaboration_links VALUES (?1, ?2, 'p', 1)").bind_all(worker, lead).exec();

  // A long queued task after a completed turn.
  turn("old", worker, "completed", 1);
  const std::string long_text = repeat("ж", 1000);
  put("task", lead, worker, "queued", std::nullopt, 10, long_text);
  s = collab::projections::summary(conn(), worker);
  // The summary gives its own title as stored, even empty, whereas the lead's createdSessions
  // shows the worker's id in its place.
  EXPECT_EQ(s["title"], "");
  EXPECT_EQ(s["status"], "queued");
  EXPECT_EQ(s["createdBySession"], (Json{{"sessionId", lead}, {"title", "Lead"}, {"available", true}}));
  // The sender's title is the stored "Src", while createdBySession above shows the current "Lead".
  // The text is cut to 512 characters, the preview below to 240. As the whole object is compared,
  // a turnId before the task is claimed would fail here.
  EXPECT_EQ(s["currentTask"], (Json{{"messageId", "task"},
                                    {"senderSession", {{"sessionId", lead}, {"title", "Src"}, {"available", true}}},
                                    {"text", repeat("ж", 512)},
                                    {"status", "queued"},
                                    {"createdAt", "1970-01-01T00:00:00.010Z"}}));
  EXPECT_FALSE(s.contains("result"));
  ASSERT_EQ(s["recentExchanges"].size(), 1u);
  EXPECT_EQ(s["recentExchanges"][0]["preview"], repeat("ж", 240));
  EXPECT_EQ(s["recentExchanges"][0]["direction"], "incoming");
  EXPECT_EQ(collab::projections::summary(conn(), lead)["createdSessions"],
            (Json::array({{{"sessionId", worker}, {"title", worker}, {"available", true}}})));

  // Claimed by the running turn, then settled by it.
  turn("t1", worker, "running", 2);
  // The row is put by hand into the state of a claimed task: running and tied to t1.
  conn().exec_batch("UPDATE session_collaboration_messages SET status = 'running', turn_id = 't1' WHERE id = 'task'");
  s = collab::projections::summary(conn(), worker);
  EXPECT_EQ(s["status"], "running");
  EXPECT_EQ(s["currentTask"]["turnId"], "t1");
  EXPECT_FALSE(s.contains("result"));
  // Turn and message are finished together. The result now appears, with the turn that produced
  // it.
  conn().exec_batch(
      "UPDATE turns SET status = 'completed' WHERE id = 't1';"
      "UPDATE session_collaboration_messages SET status = 'completed', result = 'done' WHERE id = 'task'");
  s = collab::projections::summary(conn(), worker);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["result"], (Json{{"messageId", "task"}, {"turnId", "t1"}, {"status", "completed"}, {"text", "done"}}));

  // A later user turn is not tied to the task.
  turn("t2", worker, "error", 3);
  // The task belongs to t1, and t2 is now the latest turn, so the task and its result drop out and
  // the status comes from t2, whose error reads as failed.
  s = collab::projections::summary(conn(), worker);
  EXPECT_EQ(s["status"], "failed");
  EXPECT_FALSE(s.contains("currentTask"));
  EXPECT_FALSE(s.contains("result"));

  // A task failed while queued, in a session that never had a turn.
  const std::string fresh = session("Fresh");
  put("early", lead, fresh, "failed", std::nullopt, 20);
  conn().exec_batch("UPDATE session_collaboration_messages SET error = 'gave up' WHERE id = 'early'");
  s = collab::projections::summary(conn(), fresh);
  // With no turn to compare against, the failed task still counts as the current one. Its result
  // carries the error and has neither a turnId nor a text.
  EXPECT_EQ(s["result"], (Json{{"messageId", "early"}, {"status", "failed"}, {"error", "gave up"}}));
  EXPECT_FALSE(s["currentTask"].contains("turnId"));

  // Six exchanges: the four newest, each with its direction and peer; a deleted peer is shown
  // with the title the message kept.
  for (int i = 0; i < 6; ++i) {
    // Even numbers go from lead to peer and odd ones back, at times 100 to 105. The lead already
    // has the exchanges "task" and "early" at 10 and 20, so x5 down to x2 are the newest four of
    // eight.
    if (i % 2)
      put("x" + std::to_string(i), peer, lead, "completed", std::nullopt, 100 + i);
    else
      put("x" + std::to_string(i), lead, peer, "completed", std::nullopt, 100 + i);
  }
  conn().prepare("UPDATE sessions SET deleted_at = 1 WHERE id = ?1").bind(1, peer).exec();
  Json ex = collab::projections::summary(conn(), lead)["recentExchanges"];
  ASSERT_EQ(ex.size(), 4u);
  EXPECT_EQ(ex[0]["messageId"], "x5");
  EXPECT_EQ(ex[0]["direction"], "incoming");
  // An incoming message gives the peer its source title and an outgoing one its target title,
  // hence "Src" here and "Dst" for x4.
  EXPECT_EQ(ex[0]["peer"], (Json{{"sessionId", peer}, {"title", "Src"}, {"available", false}}));
  EXPECT_EQ(ex[1]["direction"], "outgoing");
  EXPECT_EQ(ex[1]["peer"], (Json{{"sessionId", peer}, {"title", "Dst"}, {"available", false}}));
  EXPECT_EQ(ex[3]["messageId"], "x2");
  // The deleted session is still shown as a peer to others, but its own summary is refused.
  EXPECT_EQ(error_of([&] { collab::projections::summary(conn(), peer); }), "NOT_FOUND: session " + peer);
}

// Every method gets valid parameters that are then mutated; a call may answer or throw an Error,
// and nothing else.
TEST_F(Collab, MutatedParametersAreAnsweredOrRefused) {
  const std::string a = session("A"), b = session("B");
  Json m = send(a, b, "seed");
  // A real id, so that lightly mutated parameters still reach a stored message instead of stopping
  // at the lookup.
  const std::string id = m["id"];
  const std::vector<std::pair<std::string, Json>> valid = {
      {"send", {{"sessionId", b}, {"sourceSessionId", a}, {"pluginId", "p"}, {"idempotencyKey", "k"}, {"content", "hi"}}},
      {"spawn", {{"sourceSessionId", a}, {"pluginId", "p"}, {"idempotencyKey", "s"}, {"content", "task"}, {"title", "T"}}},
      {"fail", {{"messageId", id}, {"error", "boom"}}},
      {"message", {{"messageId", id}}},
      {"pending", {{"sessionId", a}}},
      {"settle", {{"turnId", "t"}}},
      {"cancel", {{"sessionId", b}, {"messageId", id}, {"sourceSessionId", a}}},
      {"result", {{"sessionId", b}, {"messageId", id}}},
      {"status", {{"sessionId", b}}},
      {"list", Json::object()},
  };
  std::vector<std::string> samples;
  // Method and parameters are joined into one text, so the method name is mutated as well. dump()
  // without indentation writes no raw line break, so the first one in a sample is the separator.
  for (const auto& [op, p] : valid) samples.push_back(op + "\n" + p.dump());
  Mutator mutate(20260123);
  int answered = 0, refused = 0;
  for (const std::string& text : mutate.corpus(samples, 3000)) {
    const size_t nl = text.find('\n');
    const std::string op = text.substr(0, nl);
    // If a mutation removed the line break, the whole text becomes the method name and the
    // parameters are empty. Text that is not strict JSON is skipped, as the handler takes parsed
    // values.
    auto params = json::parse_strict(nl == std::string::npos ? "" : text.substr(nl + 1));
    if (!params) continue;
    try {
      // The calls share one database, so each runs on whatever the earlier ones left behind. An
      // exception that is not an Error escapes the catch and fails the test.
      call(op, *params);
      ++answered;
    } catch (const Error& e) {
      const std::string msg = e.message();
      EXPECT_FALSE(msg.empty());
      ++refused;
    }
  }
  // Both counts must be above zero, or the loop would have shown only one side of the handler, or
  // nothing at all.
  EXPECT_GT(answered, 0);
  EXPECT_GT(refused, 0);
  // The inbox limit held through it all.
  EXPECT_LE(repo::queued_count(conn(), b), 8);
}

}  // namespace
}  // namespace kivo::testing
