// Session collaboration through the real host: spawning workers and sending messages with
// idempotent replays, the inbox, worker and hop limits and the permission ceiling, a worker
// turn that claims its task and settles it with a receipt for the sender, fail and cancel, the
// views, and a host killed in the middle of a delivered turn.
#include <gtest/gtest.h>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "sql_peek.hpp"

namespace kivo::testing {
namespace {

// Drives the session collaboration calls of a real host and checks how work passes between
// sessions. A spawn or send queues a message, claiming it begins a turn that makes it running, and
// ending that turn and then settling it gives the message its final status and may queue a
// completion receipt for the sender. The order matters, as settling a turn that still runs does
// nothing. The helpers fill in the usual parameters, while some tests read or change the host's
// database directly to see what the calls don't show.
class Collaboration : public SessionHostTest {
 protected:
  Json collab(const std::string& op, const Json& params) { return host.call("session.collaboration." + op, params); }
  Json collab_error(const std::string& op, const Json& params) {
    return host.call_error("session.collaboration." + op, params);
  }
  void expect_refused(const std::string& op, const Json& params, int64_t code, const std::string& token,
                      const std::string& message) {
    // expect_error takes the message before the token, the reverse of this helper's own order.
    expect_error("session.collaboration." + op, params, code, message, token);
  }
  // Source, target and key overwrite whatever extra holds, while pluginId and content are only
  // defaults a test may replace. The default content follows from the key, "s1" giving "please
  // s1", so repeating a send with the same key repeats the same content and counts as a replay.
  Json send_params(const std::string& from, const std::string& to, const std::string& key, Json extra = Json::object()) {
    extra["sourceSessionId"] = from;
    extra["sessionId"] = to;
    if (!extra.contains("pluginId")) extra["pluginId"] = "plug";
    extra["idempotencyKey"] = key;
    if (!extra.contains("content")) extra["content"] = "please " + key;
    return extra;
  }
  Json send(const std::string& from, const std::string& to, const std::string& key, Json extra = Json::object()) {
    return collab("send", send_params(from, to, key, std::move(extra)))["message"];
  }
  // Fills in defaults as send_params does, but returns the whole reply, because callers need the
  // new worker's sessionId as well as the message.
  Json spawn(const std::string& from, const std::string& key, Json extra = Json::object()) {
    extra["sourceSessionId"] = from;
    if (!extra.contains("pluginId")) extra["pluginId"] = "plug";
    extra["idempotencyKey"] = key;
    if (!extra.contains("content")) extra["content"] = "task " + key;
    return collab("spawn", extra);
  }
  // Begins a turn that names the message, which moves the message from queued to running, and
  // returns the turn id needed later to end and settle it.
  std::string claim(const std::string& sid, const std::string& message_id) {
    return host.call("session.beginTurn", {{"sessionId", sid}, {"sessionMessageId", message_id}})["turnId"];
  }
  // Fetches the message afresh, since the Json a test kept from send or spawn still shows the
  // status of that moment.
  Json message(const std::string& id) { return collab("message", {{"messageId", id}})["message"]; }
  // Counts every row, including sessions in the trash, so a worker marked as deleted does not
  // change the number.
  int64_t sessions_count() { return Sql(host.data_dir()).count("SELECT COUNT(*) FROM sessions"); }
};

TEST_F(Collaboration, SpawnAndSendReplayIdempotently) {
  const std::string lead = create({{"title", "Lead"}, {"projectPath", "/tmp"}, {"thinkingLevel", "high"}});
  // The content is 100 letters with two spaces on either side. The host trims it to the 100
  // letters and, as no title is given, names the worker after the first 80.
  Json spawned = spawn(lead, "k1", {{"content", "  " + std::string(100, 'w') + "  "}, {"modelId", "m"}});
  const std::string worker = spawned["sessionId"];
  Json task = spawned["message"];
  EXPECT_EQ(task["kind"], "task");
  EXPECT_EQ(task["status"], "queued");
  EXPECT_EQ(task["content"], std::string(100, 'w'));
  EXPECT_EQ(task["targetSessionId"], worker);
  EXPECT_EQ(task["sourceTitle"], "Lead");
  Json w = host.call("session.get", {{"id", worker}})["session"];
  EXPECT_EQ(w["title"], std::string(80, 'w'));
  EXPECT_EQ(w["mode"], "agent");
  EXPECT_EQ(w["modelId"], "m");
  EXPECT_EQ(w["thinkingLevel"], "high");
  // Compared with the lead's stored path and not with "/tmp", so the test holds whatever form the
  // host keeps a path in. The null check after it rules out two missing paths being taken for
  // equal.
  EXPECT_EQ(w["projectPath"], host.call("session.get", {{"id", lead}})["session"]["projectPath"]);
  EXPECT_FALSE(w["projectPath"].is_null());
  const int64_t before = sessions_count();

  // A replay answers the first task and worker, even once the worker is in the trash.
  EXPECT_EQ(spawn(lead, "k1", {{"content", std::string(100, 'w')}}), spawned);
  // Puts the worker in the trash behind the host's back, so the next replay must find the first
  // task without a live session and must not create a second worker.
  Sql(host.data_dir()).exec("UPDATE sessions SET deleted_at = 1 WHERE id = '" + worker + "'");
  EXPECT_EQ(spawn(lead, "k1", {{"content", std::string(100, 'w')}}), spawned);
  EXPECT_EQ(sessions_count(), before);
  // The same key with different content is a conflict, not a replay. The earlier replays passed
  // although they left out modelId and the outer spaces.
  expect_refused("spawn", {{"sourceSessionId", lead}, {"pluginId", "plug"}, {"idempotencyKey", "k1"}, {"content", "x"}},
                 1008, "IDEMPOTENCY_CONFLICT", "IDEMPOTENCY_CONFLICT");
  // A titled spawn is named after the title.
  Json titled = spawn(lead, "k2", {{"title", "Research the cache layer"}});
  EXPECT_EQ(host.call("session.get", {{"id", titled["sessionId"]}})["session"]["title"], "Research the cache layer");

  const std::string peer = create({{"title", "Peer"}});
  // A kind that is not a string is not refused but falls back to "message".
  Json m = send(lead, peer, "s1", {{"kind", 5}});
  EXPECT_EQ(m["kind"], "message");
  EXPECT_EQ(send(lead, peer, "s1", {{"kind", 5}}), m);
  // Spelling out the defaults still matches the first send, so this is a replay. It also shows
  // that notifyOnCompletion is true when left out, which is why the false below conflicts.
  EXPECT_EQ(send(lead, peer, "s1", {{"kind", "message"}, {"notifyOnCompletion", true}})["id"], m["id"]);
  const std::string conflict = "IDEMPOTENCY_CONFLICT: key was already used for another message";
  expect_refused("send", send_params(lead, peer, "s1", {{"notifyOnCompletion", false}}), 1008, "IDEMPOTENCY_CONFLICT",
                 conflict);
  expect_refused("send", send_params(lead, peer, "s1", {{"kind", "task"}}), 1008, "IDEMPOTENCY_CONFLICT", conflict);
  expect_refused("send", send_params(lead, peer, "s1", {{"content", "other"}}), 1008, "IDEMPOTENCY_CONFLICT", conflict);
  // The same key of another plugin is another message.
  EXPECT_NE(send(lead, peer, "s1", {{"pluginId", "other"}})["id"], m["id"]);

  struct Refusal {
    Json params;
    int64_t code;
    std::string token, message;
  };
  const std::string planner = create({{"mode", "plan"}});
  // Each row with a key uses its own, so no row can be answered as a replay of another. The
  // content of 65537 characters is one past the longest accepted, which the send after the loop
  // proves with 65536. An unknown target gets the same refusal as one in plan mode.
  const Refusal refusals[] = {
      {send_params(lead, peer, "r1", {{"kind", "completion"}}), 1002, "INVALID_ARGUMENT",
       "INVALID_ARGUMENT: invalid message kind"},
      {send_params(lead, peer, "r2", {{"content", std::string(65537, 'c')}}), 1002, "LIMIT_EXCEEDED",
       "LIMIT_EXCEEDED: content too long"},
      {send_params(lead, peer, "r3", {{"content", "   "}}), 1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: content required"},
      {send_params(lead, peer, std::string(257, 'k')), 1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: idempotencyKey too long"},
      {send_params(lead, lead, "r4"), 1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: cannot send a session message to itself"},
      {send_params(lead, planner, "r5"), 1003, "PERMISSION_DENIED",
       "PERMISSION_DENIED: session communication requires Agent mode"},
      {send_params(lead, "ghost", "r6"), 1003, "PERMISSION_DENIED",
       "PERMISSION_DENIED: session communication requires Agent mode"},
      {{{"sessionId", peer}}, 1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: sourceSessionId required"},
  };
  for (const auto& r : refusals) expect_refused("send", r.params, r.code, r.token, r.message);
  EXPECT_EQ(send(lead, peer, "ok", {{"content", std::string(65536, 'c')}})["content"].get<std::string>().size(), 65536u);

  // Looking up an unknown message is not an error; it answers null.
  EXPECT_EQ(collab("message", {{"messageId", "unknown"}}), (Json{{"message", nullptr}}));
  expect_refused("nope", Json::object(), 1007, "NOT_FOUND", "NOT_FOUND: unknown session collaboration operation");
  expect_refused("", Json::object(), 1007, "NOT_FOUND", "NOT_FOUND: unknown session collaboration operation");
  // Without the dot and an operation the name is no collaboration call at all, so the general
  // JSON-RPC code for an unknown method comes back instead of 1007.
  expect_error("session.collaboration", Json::object(), -32601, "method not found: session.collaboration", "NOT_FOUND");
}

TEST_F(Collaboration, InboxWorkerLimitsAndThePermissionCeiling) {
  const std::string lead = create({{"title", "Lead"}}), target = create({{"title", "Target"}});
  std::vector<std::string> ids;
  // Eight queued messages fill the inbox of the target, so the ninth, "in8", is refused until one
  // leaves the queue.
  for (int i = 0; i < 8; ++i) ids.push_back(send(lead, target, "in" + std::to_string(i))["id"]);
  expect_refused("send", send_params(lead, target, "in8"), 1008, "AGENT_BUSY", "AGENT_BUSY: target session inbox is full");
  EXPECT_EQ(collab("fail", {{"messageId", ids[0]}, {"error", "gave up"}}), (Json{{"ok", true}}));
  EXPECT_EQ(message(ids[0])["status"], "failed");
  // The key refused above works now, so a refused send does not use up its key.
  send(lead, target, "in8");

  // Four active workers per source and plugin; a finished worker stops counting.
  std::vector<Json> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(spawn(lead, "w" + std::to_string(i)));
  expect_refused("spawn", {{"sourceSessionId", lead}, {"pluginId", "plug"}, {"idempotencyKey", "w4"}, {"content", "t"}},
                 1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: active worker limit reached");
  const int64_t count = sessions_count();
  // The lead already has four active workers of "plug", but another plugin has its own count, so
  // this spawn passes.
  EXPECT_EQ(spawn(lead, "w4", {{"pluginId", "another"}})["message"]["pluginId"], "another");
  EXPECT_EQ(sessions_count(), count + 1);
  const std::string w0 = workers[0]["sessionId"];
  // Cancels the worker's only task while it is still queued. The worker then no longer counts as
  // active and "w5" fits under the limit of four.
  collab("cancel", {{"sessionId", w0}});
  const std::string fifth = spawn(lead, "w5")["sessionId"];
  // A worker may message others but spawns nothing.
  expect_refused("spawn", {{"sourceSessionId", fifth}, {"pluginId", "plug"}, {"idempotencyKey", "x"}, {"content", "t"}},
                 1003, "PERMISSION_DENIED",
                 "PERMISSION_DENIED: workers may message existing sessions but cannot create further workers");
  EXPECT_EQ(send(fifth, lead, "report")["status"], "queued");
  // A refused spawn leaves nothing behind.
  expect_refused("spawn", {{"sourceSessionId", "ghost"}, {"pluginId", "p2"}, {"idempotencyKey", "g"}, {"content", "t"}},
                 1007, "NOT_FOUND", "NOT_FOUND: parent session");
  const std::string planner = create({{"mode", "plan"}});
  // Taken after the planner is created, so the comparison below sees only what the refused spawn
  // might add.
  const int64_t before_refusal = sessions_count();
  expect_refused("spawn", {{"sourceSessionId", planner}, {"pluginId", "p2"}, {"idempotencyKey", "g"}, {"content", "t"}},
                 1003, "PERMISSION_DENIED", "PERMISSION_DENIED: session communication requires Agent mode");
  EXPECT_EQ(sessions_count(), before_refusal);
  // The session count alone would miss a link row written before the refusal, so the links are
  // checked as well.
  EXPECT_EQ(Sql(host.data_dir()).count("SELECT COUNT(*) FROM session_collaboration_links WHERE created_by_session_id = '" +
                                       planner + "'"),
            0);

  // Sixteen active workers of one plugin in all.
  for (int i = 0; i < 4; ++i) {
    const std::string l = create({{"title", "L" + std::to_string(i)}});
    // Four sources with four workers each make sixteen without any source passing its own limit of
    // four.
    for (int k = 0; k < 4; ++k) spawn(l, "p" + std::to_string(k), {{"pluginId", "busy"}});
  }
  const std::string sixth = create();
  // This source has no workers yet, so only the plugin's total can refuse it. The message is the
  // same for both limits.
  expect_refused("spawn", {{"sourceSessionId", sixth}, {"pluginId", "busy"}, {"idempotencyKey", "z"}, {"content", "t"}},
                 1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: active worker limit reached");

  // The ceiling is the sender's effective mode; "inherit" with no default counts as "auto".
  const std::string careful = create({{"title", "Careful"}});
  host.call("session.configure", {{"id", careful}, {"mode", "agent"}, {"permissionMode", "accept-edits"}});
  const std::string ask = create(), edits = create(), full = create();
  host.call("session.configure", {{"id", ask}, {"mode", "agent"}, {"permissionMode", "ask"}});
  host.call("session.configure", {{"id", edits}, {"mode", "agent"}, {"permissionMode", "accept-edits"}});
  host.call("session.configure", {{"id", full}, {"mode", "agent"}, {"permissionMode", "auto"}});
  // The message records the sender's mode and not the lower mode of the target.
  EXPECT_EQ(send(careful, ask, "c1")["permissionCeiling"], "accept-edits");
  // Equal modes are allowed; the three sends show the order ask, accept-edits, auto, with only a
  // target above the sender refused.
  send(careful, edits, "c2");
  const std::string too_high = "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization";
  expect_refused("send", send_params(careful, full, "c3"), 1003, "PERMISSION_DENIED", too_high);
  // An inheriting target follows the app setting.
  host.call("settings.set", {{"defaultPermissionMode", "ask"}});
  // The lead was created without a permission mode, so with the default at "ask" it now ranks
  // below the careful sender and may be written to.
  EXPECT_EQ(send(careful, lead, "c4")["permissionCeiling"], "accept-edits");
  // The default binds the lead as a sender too: its ceiling drops to "ask", and returns to "auto"
  // once the setting is cleared.
  EXPECT_EQ(send(lead, ask, "c5")["permissionCeiling"], "ask");
  host.call("settings.set", {{"defaultPermissionMode", nullptr}});
  EXPECT_EQ(send(lead, full, "c6")["permissionCeiling"], "auto");
}

TEST_F(Collaboration, AChainWithoutUserInputStopsAfterEightLinks) {
  std::vector<std::string> s;
  // Ten sessions give nine possible hops. The loop uses eight, from s[0] to s[8], and the ninth,
  // from s[8] to s[9], is the one refused.
  for (int i = 0; i < 10; ++i) s.push_back(create({{"title", "S" + std::to_string(i)}}));
  std::optional<std::string> turn;
  for (int i = 0; i < 8; ++i) {
    Json extra = Json::object();
    // Naming the turn that received the previous message is what ties the sends into one chain.
    // The first send has no such turn and so starts the chain.
    if (turn) extra["sourceTurnId"] = *turn;
    // The key "hop" can be used each time because every send has a different source session.
    Json m = send(s[i], s[i + 1], "hop", extra);
    turn = claim(s[i + 1], m["id"]);
  }
  expect_refused("send", send_params(s[8], s[9], "hop", {{"sourceTurnId", *turn}}), 1002, "LIMIT_EXCEEDED",
                 "LIMIT_EXCEEDED: autonomous communication limit reached; await user input");
  host.call("session.endTurn", {{"turnId", *turn}});
  // The chain is still too long here, yet the ended turn is what gets reported, so the answer
  // changes from 1002 to 1003.
  expect_refused("send", send_params(s[8], s[9], "hop", {{"sourceTurnId", *turn}}), 1003, "PERMISSION_DENIED",
                 "PERMISSION_DENIED: sending turn is no longer active");
  // The user's own turn starts a new chain.
  const std::string own = host.call("session.beginTurn", {{"sessionId", s[8]}})["turnId"];
  // The turn was begun without a message id, so the count starts afresh although the same session
  // was refused a moment ago.
  EXPECT_EQ(send(s[8], s[9], "fresh", {{"sourceTurnId", own}})["status"], "queued");
}

TEST_F(Collaboration, AWorkerTurnClaimsItsTaskAndSettlesIt) {
  const std::string lead = create({{"title", "Lead"}});
  Json spawned = spawn(lead, "job", {{"content", "Summarise the notes"}});
  const std::string worker = spawned["sessionId"];
  const std::string task = spawned["message"]["id"];
  EXPECT_EQ(collab("status", {{"sessionId", worker}})["status"], "queued");

  const std::string turn = claim(worker, task);
  // A message can be claimed once; a second turn for it is refused while the first still runs.
  expect_error("session.beginTurn", {{"sessionId", worker}, {"sessionMessageId", task}}, 1008,
               "CONFLICT: session message already claimed or settled", "CONFLICT");
  Json running = message(task);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["turnId"], turn);
  EXPECT_EQ(collab("result", {{"sessionId", worker}})["ready"], false);

  // The delivered input carries its provenance; the assistant reply is the result.
  append(worker, message_json("u1", "user", "Summarise the notes"), {{"turnId", turn}});
  // Both messages are filed under the claimed turn, which is how the assistant's text becomes the
  // result of the task.
  append(worker, message_json("a1", "assistant", "The notes say three things."), {{"turnId", turn}});
  Json stored = host.call("session.get", {{"id", worker}})["session"]["messages"];
  EXPECT_EQ(stored[0]["sessionMessage"], (Json{{"kind", "task"}, {"messageId", task}, {"sourceSessionId", lead},
                                               {"sourceTitle", "Lead"}, {"targetSessionId", worker}}));
  // Settling a running turn changes nothing.
  EXPECT_EQ(collab("settle", {{"turnId", turn}}), (Json{{"callback", nullptr}}));
  // The turn must end before settle has anything to do; the same call just before this one
  // returned no callback.
  host.call("session.endTurn", {{"turnId", turn}});
  Json receipt = collab("settle", {{"turnId", turn}})["callback"];
  EXPECT_EQ(receipt["kind"], "completion");
  EXPECT_EQ(receipt["targetSessionId"], lead);
  EXPECT_EQ(receipt["sourceSessionId"], worker);
  EXPECT_EQ(receipt["replyToMessageId"], task);
  // The receipt itself asks for no notice on completion, unlike a message sent with the defaults.
  EXPECT_EQ(receipt["notifyOnCompletion"], false);
  // The receipt's content is JSON held as text, so it is parsed before the comparison and the
  // order of its keys does not matter.
  EXPECT_EQ(Json::parse(receipt["content"].get<std::string>()),
            (Json{{"error", nullptr}, {"messageId", task}, {"result", "The notes say three things."},
                  {"sessionId", worker}, {"status", "completed"}, {"turnId", turn}}));
  // Settling again returns the receipt already written and not a second one, so the call can be
  // repeated.
  EXPECT_EQ(collab("settle", {{"turnId", turn}})["callback"], receipt);
  EXPECT_EQ(collab("pending", {{"sessionId", lead}})["messages"], Json::array({receipt}));
  // Without a session id the call lists pending messages of all sessions. Only the receipt is
  // left, since the task itself is settled and no longer pending.
  EXPECT_EQ(collab("pending", Json::object())["messages"], Json::array({receipt}));
  EXPECT_EQ(collab("pending", {{"sessionId", worker}})["messages"], Json::array());

  Json done = message(task);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"], "The notes say three things.");
  Json result = collab("result", {{"sessionId", worker}, {"turnId", turn}});
  EXPECT_EQ(result["ready"], true);
  EXPECT_EQ(result["message"], done);
  Json status = collab("status", {{"sessionId", worker}});
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["result"], (Json{{"messageId", task}, {"status", "completed"}, {"text", "The notes say three things."},
                                    {"turnId", turn}}));
  EXPECT_EQ(status["createdBySession"], (Json{{"available", true}, {"sessionId", lead}, {"title", "Lead"}}));
  Json listed = collab("list", Json::object())["sessions"];
  // The list may hold other sessions in any order, so the loop picks out the lead. Without this
  // flag the test would pass even if the lead were absent.
  bool found = false;
  for (const auto& e : listed) {
    if (e["sessionId"] != lead) continue;
    found = true;
    EXPECT_EQ(e["createdSessions"], (Json::array({{{"available", true}, {"sessionId", worker},
                                                   {"title", "Summarise the notes"}}})));
  }
  EXPECT_TRUE(found);

  // A turn that delivered nothing settles nothing; error and aborted ends map to failed and
  // cancelled, with the turn's code and no result.
  const std::string plain = host.call("session.beginTurn", {{"sessionId", lead}})["turnId"];
  host.call("session.endTurn", {{"turnId", plain}});
  EXPECT_EQ(collab("settle", {{"turnId", plain}}), (Json{{"callback", nullptr}}));
  // Each pair gives the status a turn ends with and the status its message should get. For "error"
  // the turn's code is "E_error", which must appear as the message's error.
  for (const auto& [end, settled] : std::vector<std::pair<std::string, std::string>>{{"error", "failed"},
                                                                                     {"aborted", "cancelled"}}) {
    Json m = send(lead, worker, "end-" + end);
    const std::string t = claim(worker, m["id"]);
    host.call("session.endTurn", {{"turnId", t}, {"status", end}, {"errorCode", "E_" + end}});
    Json r = collab("settle", {{"turnId", t}})["callback"];
    Json settled_message = message(m["id"]);
    EXPECT_EQ(settled_message["status"], settled);
    EXPECT_EQ(settled_message["error"], "E_" + end);
    // The field is absent altogether, not null, as it is inside the receipt of the completed task.
    EXPECT_FALSE(settled_message.contains("result"));
    EXPECT_EQ(Json::parse(r["content"].get<std::string>())["status"], settled);
  }
}

TEST_F(Collaboration, FailAndCancelWithdrawQueuedWork) {
  Sql sql(host.data_dir());
  const std::string lead = create({{"title", "Lead"}}), other = create({{"title", "Other"}});
  const std::string target = create({{"title", "Target"}});
  Json queued = send(lead, target, "q1");
  // The same kind of message as the first, except that it asks for no receipt; this makes the
  // number of receipts after the cancel one and not two.
  Json quiet = send(lead, target, "q2", {{"notifyOnCompletion", false}});
  Json foreign = send(other, target, "q3");
  Json runs = send(lead, target, "q4");
  // Claims the message sent last while three others wait, since a claim names its message and need
  // not follow the order of sending.
  const std::string turn = claim(target, runs["id"]);
  // Gives the first message a queued turn of its own, so the cancel below has a queue entry to
  // remove along with the message.
  host.call("session.queuePush", {{"sessionId", target}, {"principal", "plug"}, {"inputHash", "h"},
                                  {"content", "please q1"}, {"permissionMode", "auto"}, {"sessionMessageId", queued["id"]}});

  // fail only moves a queued message; a running one stays as it is.
  EXPECT_EQ(collab("fail", {{"messageId", runs["id"]}, {"error", "stop"}}), (Json{{"ok", true}}));
  EXPECT_EQ(message(runs["id"])["status"], "running");
  // The message is running, which fail would otherwise pass over with ok, so the length of the
  // error is checked even when nothing would change.
  expect_refused("fail", {{"messageId", runs["id"]}, {"error", std::string(2001, 'e')}}, 1002, "LIMIT_EXCEEDED",
                 "LIMIT_EXCEEDED: error too long");
  EXPECT_EQ(collab("fail", {{"messageId", "missing"}, {"error", "x"}}), (Json{{"ok", true}}));

  // One message of another sender, filtered by sender: refused, nothing cancelled.
  expect_refused("cancel", {{"sessionId", target}, {"messageId", foreign["id"]}, {"sourceSessionId", lead}}, 1003,
                 "PERMISSION_DENIED", "PERMISSION_DENIED: cannot cancel another sender's message");
  // Here the message exists but was sent to another session than the one named, which is a
  // different refusal from the sender filter above.
  expect_refused("cancel", {{"sessionId", lead}, {"messageId", foreign["id"]}}, 1003, "PERMISSION_DENIED",
                 "PERMISSION_DENIED: message belongs to another session");
  expect_refused("cancel", {{"sessionId", target}, {"messageId", "nope"}}, 1007, "NOT_FOUND",
                 "NOT_FOUND: session message");
  expect_refused("cancel", {{"sessionId", "ghost"}}, 1007, "NOT_FOUND", "NOT_FOUND: session ghost");
  // None of the refused calls may have cancelled anything before it failed.
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM session_collaboration_messages WHERE status = 'cancelled'"), 0);

  // The lead's own: queued ones cancelled with their queued turns and receipts, the running
  // one reported by its turn.
  Json r = collab("cancel", {{"sessionId", target}, {"sourceSessionId", lead}});
  // Only the two queued messages are listed as cancelled, in the order they were sent. The claimed
  // one appears through its turn id, because cancel reports running work but does not stop it.
  EXPECT_EQ(r, (Json{{"cancelled", true},
                     {"messageIds", {queued["id"], quiet["id"]}},
                     {"runningTurnIds", {turn}},
                     {"sessionId", target},
                     {"sessionRetained", true}}));
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM turn_queue"), 0);
  EXPECT_EQ(message(foreign["id"])["status"], "queued");
  Json receipts = collab("pending", {{"sessionId", lead}})["messages"];
  // Two messages were cancelled, but only the first asked for a receipt.
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(Json::parse(receipts[0]["content"].get<std::string>())["status"], "cancelled");
  // Without filters: everything left.
  EXPECT_EQ(collab("cancel", {{"sessionId", target}})["messageIds"], Json::array({foreign["id"]}));
  // The running turn, ended aborted, settles its message as cancelled.
  host.call("session.endTurn", {{"turnId", turn}, {"status", "aborted"}});
  // The running message gets its final status only now, from the way its turn ended, and its
  // receipt goes to the lead.
  collab("settle", {{"turnId", turn}});
  EXPECT_EQ(message(runs["id"])["status"], "cancelled");

  // A failed queued message writes its receipt.
  Json late = send(lead, other, "f1");
  collab("fail", {{"messageId", late["id"]}, {"error", "  gave up  "}});
  Json failed = message(late["id"]);
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "gave up");
  // The three receipts are for q1, q4 and f1. The quiet q2 wrote none, and q3 came from the other
  // session.
  EXPECT_EQ(collab("pending", {{"sessionId", lead}})["messages"].size(), 3u);
}

TEST_F(Collaboration, AKilledHostInterruptsWhatItWasDelivering) {
  const std::string lead = create({{"title", "Lead"}}), worker = create({{"title", "Worker"}});
  // The three messages are brought to different points before the kill: the first is claimed by a
  // turn, the second has an entry in the turn queue, and the third has only been sent.
  Json running = send(lead, worker, "r");
  Json waiting = send(lead, worker, "w");
  Json lost = send(lead, worker, "l");
  const std::string turn = claim(worker, running["id"]);
  append(worker, message_json("u1", "user", running["content"]), {{"turnId", turn}});
  host.call("session.queuePush", {{"sessionId", worker}, {"principal", "plug"}, {"inputHash", "h"},
                                  {"content", waiting["content"]}, {"permissionMode", "auto"},
                                  {"sessionMessageId", waiting["id"]}});
  // Signal 9 leaves the host no chance to tidy up, so the next start has to work from what was
  // already on disk.
  host.kill_now(9);

  HostProcess again(HostOptions{.data_dir = host.data_dir()});
  again.handshake();
  // Asks the new process, because the fixture's own helpers still talk to the host that was
  // killed.
  auto get = [&](const Json& m) {
    return again.call("session.collaboration.message", {{"messageId", m["id"]}})["message"];
  };
  // The claimed message lost its turn and the third has no queue entry that could deliver it, so
  // both are interrupted. The second keeps its entry and stays queued.
  for (const auto& m : {get(running), get(lost)}) {
    EXPECT_EQ(m["status"], "interrupted") << m.dump();
    EXPECT_EQ(m["error"], "Execution interrupted by application restart");
  }
  EXPECT_EQ(get(waiting)["status"], "queued");
  Sql sql(again.data_dir());
  // Each row comes back as its columns joined by a bar. The start has already ended the turn as
  // aborted, which is what lets settle act on it below.
  EXPECT_EQ(sql.rows("SELECT status, error_code FROM turns WHERE id = '" + turn + "'"),
            std::vector<std::string>{"aborted|TURN_ABORTED"});
  // No receipt is written by the restart; settling the aborted turn writes one.
  EXPECT_EQ(again.call("session.collaboration.pending", {{"sessionId", lead}})["messages"], Json::array());
  Json receipt = again.call("session.collaboration.settle", {{"turnId", turn}})["callback"];
  // Settling replaces the interrupted status with the outcome of the turn, so "interrupted" is not
  // final for a message whose turn is known.
  Json settled = get(running);
  EXPECT_EQ(settled["status"], "cancelled");
  EXPECT_EQ(settled["error"], "TURN_ABORTED");
  EXPECT_EQ(Json::parse(receipt["content"].get<std::string>())["status"], "cancelled");
  // The delivered input is still in the transcript with its provenance.
  Json stored = again.call("session.get", {{"id", worker}})["session"]["messages"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["sessionMessage"]["messageId"], running["id"]);
  // The queued one can still be delivered.
  const std::string next = again.call("session.beginTurn", {{"sessionId", worker}, {"sessionMessageId", waiting["id"]}})["turnId"];
  // The message now carries the id of the new turn, which shows that the claim after the restart
  // took hold.
  EXPECT_EQ(get(waiting)["turnId"], next);
}

}  // namespace
}  // namespace kivo::testing
