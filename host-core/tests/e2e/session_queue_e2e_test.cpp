// The session.queue* methods through the real host: the limit of eight, idempotent pushes,
// reordering and priority, the error codes and texts of each method, collaboration message
// ids, and a queue that outlives the host process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_client.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

// The hash is derived from the content, so two pushes of the same content count as the same input
// unless a test changes inputHash. The extra members are merged last and therefore also override
// the defaults, as with permissionMode "ask".
Json push_params(const std::string& session_id, const std::string& content, const Json& extra = Json::object()) {
  Json p = {{"sessionId", session_id},
            {"principal", "user"},
            {"inputHash", "h-" + content},
            {"content", content},
            {"permissionMode", "inherit"}};
  p.update(extra);
  return p;
}

// code, data.errorCode and message of an error answer.
struct Failure {
  int64_t code;
  std::string error_code;
  std::string message;
  // Lets a test compare code, error code and text in a single expectation.
  bool operator==(const Failure&) const = default;
};
// Used by gtest to print both sides of a failed comparison as readable text.
std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << f.code << " " << f.error_code << " " << f.message;
}
Failure failure(const Json& error) {
  return {error.at("code").get<int64_t>(), error.at("data").at("errorCode").get<std::string>(),
          error.at("message").get<std::string>()};
}

// Each test gets its own host and one fresh session in sid, so positions and priorities start from
// nothing.
class SessionQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    host.handshake();
    sid = new_session();
  }
  std::string new_session() { return host.call("session.create")["session"]["id"].get<std::string>(); }
  Json push(const std::string& session_id, const std::string& content, const Json& extra = Json::object()) {
    return host.call("session.queuePush", push_params(session_id, content, extra))["entry"];
  }
  Failure push_error(const Json& params) { return failure(host.call_error("session.queuePush", params)); }
  // "content@position" (with "!priority") in the listed order.
  std::vector<std::string> listed(const Json& params) {
    std::vector<std::string> out;
    const Json result = host.call("session.queueList", params);
    for (const auto& e : result["entries"]) {
      // An entry with content "3", position 3 and priority 1 reads "3@3!1"; without a priority the
      // last part is left out.
      std::string s = e["content"].get<std::string>() + "@" + std::to_string(e["position"].get<int64_t>());
      if (e.contains("priority")) s += "!" + std::to_string(e["priority"].get<int64_t>());
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> listed() { return listed(Json{{"sessionId", sid}}); }

  HostProcess host;
  std::string sid;
};

TEST_F(SessionQueue, EightEntriesThenQueueFullUntilOneIsRemoved) {
  std::vector<Json> entries;
  for (int i = 1; i <= 8; ++i) entries.push_back(push(sid, "c" + std::to_string(i)));
  // Positions count from 1, so the entry at index 0 has position 1.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(entries[i]["position"], i + 1);
  EXPECT_EQ(push_error(push_params(sid, "c9")), (Failure{1008, "AGENT_BUSY", "QUEUE_FULL"}));
  EXPECT_EQ(listed().size(), 8u);

  EXPECT_EQ(host.call("session.queueRemove", {{"id", entries[0]["id"]}}), (Json{{"removed", true}}));
  // Removing an entry that is already gone is a normal answer with false, not an error.
  EXPECT_EQ(host.call("session.queueRemove", {{"id", entries[0]["id"]}}), (Json{{"removed", false}}));
  // Seven entries are left, with positions 2 to 8. The new one goes after the highest position, so
  // it gets 9; the free position 1 is not used again.
  EXPECT_EQ(push(sid, "c9")["position"], 9);
}

TEST_F(SessionQueue, IdempotentPushReplaysAndConflicts) {
  const Json first = push(sid, "hello", {{"idempotencyKey", "k1"}, {"attachments", {{{"kind", "file"}}}}});
  // With the first entry these seven reach the limit of eight.
  for (int i = 0; i < 7; ++i) push(sid, "filler" + std::to_string(i));
  // The replay is answered on a full queue with the stored entry, byte for byte.
  auto replay = host.call("session.queuePush", push_params(sid, "hello", {{"idempotencyKey", "k1"}}));
  // The replay was sent without attachments and still gets the stored entry that has them: key and
  // input hash decide the match, not the rest of the parameters.
  EXPECT_EQ(replay["entry"], first);
  EXPECT_EQ(listed().size(), 8u);

  // Same key and same content, but another input hash. The queue is still full, so the answer also
  // shows that the key is looked at before the limit.
  Json conflicting = push_params(sid, "hello", {{"idempotencyKey", "k1"}});
  conflicting["inputHash"] = "other";
  EXPECT_EQ(push_error(conflicting), (Failure{1008, "IDEMPOTENCY_CONFLICT", "IDEMPOTENCY_CONFLICT"}));
}

TEST_F(SessionQueue, EntryShapeAndIds) {
  const Json entry =
      push(sid, "shape", {{"id", " a "}, {"attachments", {{"list", {1, 2}}}}, {"sessionMessageId", nullptr}});
  // The spaces around the id are kept; it is stored exactly as sent.
  EXPECT_EQ(entry["id"], " a ");
  EXPECT_EQ(entry["attachments"], (Json{{"list", {1, 2}}}));
  EXPECT_EQ(entry["sessionId"], sid);
  EXPECT_EQ(entry["principal"], "user");
  EXPECT_EQ(entry["inputHash"], "h-shape");
  EXPECT_EQ(entry["permissionMode"], "inherit");
  EXPECT_TRUE(entry["createdAt"].get<std::string>().ends_with("Z"));
  // Unset optional fields are left out of the entry rather than sent as null. That includes
  // sessionMessageId, which was pushed as an explicit null.
  for (const char* key : {"idempotencyKey", "sessionMessageId", "priority"}) EXPECT_FALSE(entry.contains(key)) << key;

  const Json blank = push(sid, "blank", {{"id", "   "}, {"attachments", nullptr}});
  // An id of spaces alone counts as not given, so the host generates one of 36 characters. Null
  // attachments likewise count as none.
  EXPECT_EQ(blank["id"].get<std::string>().size(), 36u);
  EXPECT_FALSE(blank.contains("attachments"));
  // A taken id is a database failure, not a second entry.
  EXPECT_EQ(failure(host.call_error("session.queuePush", push_params(sid, "dup", {{"id", " a "}}))).code, 1000);

  const auto list = host.call("session.queueList", {{"sessionId", sid}})["entries"];
  // Still two entries, so the refused duplicate left nothing behind.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], entry);
}

TEST_F(SessionQueue, PrioritizeAndReorder) {
  std::vector<std::string> ids;
  for (const char* c : {"1", "2", "3"}) ids.push_back(push(sid, c)["id"].get<std::string>());

  auto promoted = host.call("session.queuePrioritize", {{"id", ids[2]}})["entry"];
  // Promotion sets a priority and leaves the position alone: the entry keeps position 3.
  EXPECT_EQ(promoted["priority"], 1);
  EXPECT_EQ(promoted["position"], 3);
  host.call("session.queuePrioritize", {{"id", ids[1]}});
  // Prioritized entries come first, in the order they were promoted, and then the rest by
  // position. So "3" (priority 1) and "2" (priority 2) stand before "1", although its position is
  // the lowest.
  EXPECT_EQ(listed(), (std::vector<std::string>{"3@3!1", "2@2!2", "1@1"}));
  EXPECT_EQ(failure(host.call_error("session.queuePrioritize", {{"id", ids[2]}})),
            (Failure{1008, "CONFLICT", "ALREADY_PRIORITIZED"}));
  EXPECT_EQ(failure(host.call_error("session.queuePrioritize", {{"id", "nope"}})),
            (Failure{1007, "NOT_FOUND", "queue entry not found"}));

  // A second queue: down skips the prioritized entry, up stops at the front.
  const std::string other = new_session();
  std::vector<std::string> o;
  for (const char* c : {"a", "b", "c"}) o.push_back(push(other, c)["id"].get<std::string>());
  // Promoting "b" leaves "a" at position 1 and "c" at position 3 as the two entries that can trade
  // places.
  host.call("session.queuePrioritize", {{"id", o[1]}});
  const Json other_list = {{"sessionId", other}};
  struct Case {
    std::string id;
    std::string direction;
    bool moved;
    std::vector<std::string> after;
  };
  // The cases share one queue and must run in this order, each starting from the list the one
  // before it left. Moving "a" down swaps its position with that of "c", giving c@1 and a@3;
  // moving it up swaps them back. An unknown id is answered with moved false, not with an error.
  const std::vector<Case> cases = {
      {o[0], "up", false, {"b@2!1", "a@1", "c@3"}},     {o[0], "down", true, {"b@2!1", "c@1", "a@3"}},
      {o[1], "up", false, {"b@2!1", "c@1", "a@3"}},     {o[0], "up", true, {"b@2!1", "a@1", "c@3"}},
      {"nope", "down", false, {"b@2!1", "a@1", "c@3"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.call("session.queueReorder", {{"id", c.id}, {"direction", c.direction}}), (Json{{"moved", c.moved}}))
        << c.id << " " << c.direction;
    EXPECT_EQ(listed(other_list), c.after) << c.id << " " << c.direction;
  }

  // Every session, grouped by session id ascending.
  std::vector<std::string> all = listed(Json::object());
  // The host generates the session ids, so which queue comes first differs from run to run and is
  // worked out here.
  std::vector<std::string> expected = sid < other ? listed() : listed(other_list);
  auto second = sid < other ? listed(other_list) : listed();
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(all, expected);
  // A sessionId that is not a string is treated as no filter, so the queues of both sessions are
  // listed.
  EXPECT_EQ(listed(Json{{"sessionId", 5}}), expected);
}

TEST_F(SessionQueue, ParameterAndLookupErrors) {
  const Json entry = push(sid, "x");
  struct Case {
    std::string method;
    Json params;
    Failure expected;
  };
  // Three copies of a valid push, each with one thing wrong, so that each error can have a single
  // cause.
  Json no_principal = push_params(sid, "x");
  no_principal.erase("principal");
  Json bad_type = push_params(sid, "x");
  bad_type["content"] = 5;
  Json bad_mode = push_params(sid, "x");
  bad_mode["permissionMode"] = "yolo";
  // An id of the wrong type is reported like a missing one. Reorder checks the direction before it
  // looks up the entry, so the unknown id "nope" with " up" fails on the direction. The direction
  // is neither trimmed nor matched regardless of case, which is why that text has two spaces.
  const std::vector<Case> cases = {
      {"session.queuePush", push_params("nope", "x"), {1007, "SESSION_NOT_FOUND", "session not found: nope"}},
      {"session.queuePush", no_principal, {1002, "INVALID_PARAMS", "missing field `principal`"}},
      {"session.queuePush", bad_type, {1002, "INVALID_PARAMS", "invalid type: integer `5`, expected a string"}},
      {"session.queuePush",
       bad_mode,
       {1002, "INVALID_PARAMS", "INVALID_PARAMS: permissionMode must be one of inherit, ask, accept-edits, auto"}},
      {"session.queuePush",
       push_params(sid, "x", {{"sessionMessageId", "m-none"}}),
       {1002, "INVALID_PARAMS",
        "INVALID_PARAMS: sessionMessageId must name a queued collaboration message addressed to this session"}},
      {"session.queueRemove", Json::object(), {1002, "INVALID_PARAMS", "id required"}},
      {"session.queueReorder", {{"direction", "up"}}, {1002, "INVALID_PARAMS", "id required"}},
      {"session.queueReorder", {{"id", entry["id"]}}, {1002, "INVALID_PARAMS", "direction required"}},
      {"session.queueReorder",
       {{"id", entry["id"]}, {"direction", "UP"}},
       {1002, "INVALID_PARAMS", "unknown direction: UP"}},
      {"session.queueReorder",
       {{"id", "nope"}, {"direction", " up"}},
       {1002, "INVALID_PARAMS", "unknown direction:  up"}},
      {"session.queuePrioritize", {{"id", 7}}, {1002, "INVALID_PARAMS", "id required"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(host.call_error(c.method, c.params)), c.expected) << c.method << " " << c.params.dump();
  }
  // The entry pushed at the start is still alone in the queue: none of the refused calls added,
  // moved or promoted anything.
  EXPECT_EQ(listed(), (std::vector<std::string>{"x@1"}));
}

TEST_F(SessionQueue, AnswersAQueuedCollaborationMessageAndSurvivesARestart) {
  const std::string sender = new_session();
  {
    // The message row is written straight into the database, with ?1 used for both its id and its
    // idempotency key. The block closes this connection before the host is called again.
    Sql sql(host.data_dir());
    sql.conn()
        .prepare(
            "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
            "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, "
            "permission_ceiling, created_at, updated_at) VALUES "
            "(?1, 'p', ?2, 'S', ?3, 'T', 'message', 'hi', 'queued', ?1, 3, 'ask', 0, 0)")
        .bind_all(std::string("m-for-target"), sender, sid)
        .exec();
  }
  // Addressed to sid, so the sender cannot queue a turn that claims it.
  EXPECT_EQ(push_error(push_params(sender, "steal", {{"sessionMessageId", "m-for-target"}})).code, 1002);
  // The permission mode "ask" equals the ceiling stored with the message and replaces the default
  // "inherit".
  const Json entry = push(sid, "answer", {{"sessionMessageId", "m-for-target"}, {"permissionMode", "ask"}});
  EXPECT_EQ(entry["sessionMessageId"], "m-for-target");

  // The first host is finished before the second one opens the same folder.
  const auto data_dir = host.data_dir();
  host.finish();
  HostOptions o;
  o.data_dir = data_dir;
  HostProcess again(o);
  again.handshake();
  const auto list = again.call("session.queueList", {{"sessionId", sid}})["entries"];
  ASSERT_EQ(list.size(), 1u);
  // The whole entry must match, so its id, creation time and link to the message survive the
  // restart too.
  EXPECT_EQ(list[0], entry);
  // Deleting the session deletes its queue.
  again.call("session.delete", {{"id", sid}});
  // Without a sessionId the list covers every session, so an empty array means no entry is left
  // under any id.
  EXPECT_EQ(again.call("session.queueList")["entries"], Json::array());
}

}  // namespace
}  // namespace kivo::testing
