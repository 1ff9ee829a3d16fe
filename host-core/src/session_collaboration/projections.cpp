/*
 * Builds the JSON views of collaboration from SQL reads. A session's status is derived from two
 * rows, its latest turn and its most relevant incoming message, and the list and the summary share
 * that derivation, so they judge a session by the same rules. The list collects its rows first and
 * then queries again for each session. The summary reads the two rows once and reuses them for the
 * status, the current task and its result.
 */
#include "session_collaboration/projections.hpp"

#include <algorithm>

#include "session_collaboration/params.hpp"
#include "support/error.hpp"
#include "support/time.hpp"
#include "support/unicode.hpp"

namespace kivo::session_collaboration::projections {
namespace {

struct Turn {
  std::string id;
  std::string status;
};

// Turns that started at the same time are ordered by rowid, so the one inserted later wins.
std::optional<Turn> latest_turn(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached("SELECT id, status FROM turns WHERE session_id = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return Turn{st->get_text(0), st->get_text(1)};
}

// A running message first, then a queued one, then the newest of the rest.
std::optional<Message> most_relevant_incoming(db::Connection& conn, std::string_view session_id) {
  // The rank comes before the age: a message running since yesterday beats one queued a minute
  // ago, and a finished message is returned only when nothing is running or queued.
  auto st = conn.cached(std::string(repository::kSelect)
                            .append(" WHERE target_session_id = ?1 ORDER BY CASE status WHEN 'running' THEN 0 "
                                    "WHEN 'queued' THEN 1 ELSE 2 END, created_at DESC, rowid DESC LIMIT 1"));
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return repository::row(*st);
}

// Merges turn and message into one word. For example, with latest turn t2 completed and a failed
// message that belongs to t1, the answer is "completed"; if the message belongs to t2, it is
// "failed".
std::string derive_status(const std::optional<Turn>& turn, const std::optional<Message>& message) {
  // A running turn decides at once, whatever the message says.
  if (turn && turn->status == "running") return "running";
  // A turn status not named below leaves "idle".
  std::string base = "idle";
  if (turn) {
    if (turn->status == "completed") base = "completed";
    else if (turn->status == "error") base = "failed";
    else if (turn->status == "aborted") base = "cancelled";
  }
  if (!message) return base;
  if (!turn) return message->status;
  // Waiting work outranks the outcome of a turn that has already ended.
  if (message->status == "queued") return "queued";
  // A message speaks for the session only if it belongs to the latest turn; otherwise a newer turn
  // has replaced its outcome.
  if (message->turn_id && *message->turn_id == turn->id) return message->status;
  return base;
}

// The key needs both ids, so "p1" and "m1" give "p1/m1" and either one alone gives none. The model
// name falls back to the raw id when no display name is known.
Json fields_of(const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id,
               const std::optional<std::string>& provider_name, const std::optional<std::string>& display_name) {
  Json out = Json::object();
  if (provider_id && model_id && !provider_id->empty() && !model_id->empty())
    out["modelKey"] = *provider_id + "/" + *model_id;
  if (provider_name) out["providerName"] = *provider_name;
  if (display_name) out["modelName"] = *display_name;
  else if (model_id) out["modelName"] = *model_id;
  return out;
}

// Defined by exclusion: a status other than these two counts as finished, so a new waiting state
// would have to be added here.
bool finished(std::string_view status) { return status != "running" && status != "queued"; }

Json reference(std::string id, std::string title, bool available) {
  return Json{{"sessionId", std::move(id)}, {"title", std::move(title)}, {"available", available}};
}

}  // namespace

std::string status(db::Connection& conn, std::string_view session_id) {
  return derive_status(latest_turn(conn, session_id), most_relevant_incoming(conn, session_id));
}

std::optional<Json> creator(db::Connection& conn, std::string_view session_id) {
  // The left join keeps the link when the creator's row is gone: the id then serves as the title
  // and available is false. A creator that is only marked deleted keeps its title but is
  // unavailable too.
  auto st = conn.cached(
      "SELECT l.created_by_session_id, COALESCE(NULLIF(s.title, ''), l.created_by_session_id), "
      "(s.id IS NOT NULL AND s.deleted_at IS NULL) FROM session_collaboration_links l "
      "LEFT JOIN sessions s ON s.id = l.created_by_session_id WHERE l.session_id = ?1");
  st->bind(1, session_id);
  if (!st->step()) return std::nullopt;
  return reference(st->get_text(0), st->get_text(1), st->get_i64(2) != 0);
}

Json created_sessions(db::Connection& conn, std::string_view session_id) {
  // The inner join and the deleted_at test drop deleted workers before the limit applies, which is
  // why each row can be reported as available.
  auto st = conn.cached(
      "SELECT s.id, COALESCE(NULLIF(s.title, ''), s.id) FROM session_collaboration_links l "
      "JOIN sessions s ON s.id = l.session_id WHERE l.created_by_session_id = ?1 AND s.deleted_at IS NULL "
      "ORDER BY l.created_at DESC, l.session_id DESC LIMIT ?2");
  st->bind_all(session_id, kCreatedSessionsLimit);
  Json out = Json::array();
  while (st->step()) out.push_back(reference(st->get_text(0), st->get_text(1), true));
  return out;
}

// The list is taken by value because it is filtered, sorted and shortened in place.
std::set<std::string> available_sessions(db::Connection& conn, std::vector<std::string> ids) {
  std::erase_if(ids, [](const std::string& id) { return id.empty(); });
  // std::unique removes only neighbours, so the sort has to come first. A peer named three times
  // then takes one placeholder.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::set<std::string> out;
  if (ids.empty()) return out;
  // One numbered placeholder per id; the text depends only on how many there are.
  std::string sql = "SELECT id FROM sessions WHERE id IN (";
  // Two ids give "?1,?2"; SQL parameters count from 1, hence the i + 1 here and in the binding
  // loop.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) sql += ',';
    sql += '?' + std::to_string(i + 1);
  }
  sql += ") AND deleted_at IS NULL";
  auto st = conn.cached(sql);
  for (size_t i = 0; i < ids.size(); ++i) st->bind(static_cast<int>(i + 1), ids[i]);
  while (st->step()) out.insert(st->get_text(0));
  return out;
}

// The left joins keep a session whose provider or model has no row of its own, so its ids can
// still be shown. An unknown session gives an empty object.
Json model_fields(db::Connection& conn, std::string_view session_id) {
  auto st = conn.cached(
      "SELECT s.provider_id, s.model_id, p.name, m.display_name FROM sessions s "
      "LEFT JOIN providers p ON p.id = s.provider_id "
      "LEFT JOIN models m ON m.provider_id = s.provider_id AND m.model_id = s.model_id WHERE s.id = ?1");
  st->bind(1, session_id);
  if (!st->step()) return Json::object();
  return fields_of(st->get_opt_text(0), st->get_opt_text(1), st->get_opt_text(2), st->get_opt_text(3));
}

Json list(db::Connection& conn) {
  struct Row {
    std::string id, title;
    Json model;
    int64_t updated_at;
  };
  // The rows are gathered in an inner scope so that this statement is released before the loop
  // below runs its own queries on the same connection. That loop makes four queries for each
  // session, up to 400 for a full list.
  std::vector<Row> rows;
  {
    auto st = conn.cached(
        "SELECT s.id, COALESCE(NULLIF(s.title, ''), s.id), s.provider_id, s.model_id, p.name, m.display_name, "
        "s.updated_at FROM sessions s LEFT JOIN providers p ON p.id = s.provider_id "
        "LEFT JOIN models m ON m.provider_id = s.provider_id AND m.model_id = s.model_id "
        "WHERE s.deleted_at IS NULL AND s.mode = 'agent' ORDER BY s.updated_at DESC, s.id DESC LIMIT ?1");
    st->bind(1, kListLimit);
    while (st->step()) {
      rows.push_back({st->get_text(0), st->get_text(1),
                      fields_of(st->get_opt_text(2), st->get_opt_text(3), st->get_opt_text(4), st->get_opt_text(5)),
                      st->get_i64(6)});
    }
  }
  Json sessions = Json::array();
  for (auto& r : rows) {
    // The model fields become the base of the entry, and the rest is added to them.
    Json entry = std::move(r.model);
    entry["sessionId"] = r.id;
    entry["title"] = std::move(r.title);
    entry["status"] = status(conn, r.id);
    entry["updatedAt"] = time::ms_to_ts(r.updated_at);
    if (auto c = creator(conn, r.id)) entry["createdBySession"] = std::move(*c);
    if (Json workers = created_sessions(conn, r.id); !workers.empty()) entry["createdSessions"] = std::move(workers);
    sessions.push_back(std::move(entry));
  }
  return Json{{"sessions", std::move(sessions)}};
}

Json result(db::Connection& conn, const Json& params) {
  const std::string session_id = required_text(params, "sessionId");
  repository::title(conn, session_id);
  std::optional<Message> message;
  // A message id takes precedence; turnId is then not looked at.
  if (auto id = optional_text(params, "messageId")) {
    message = repository::get(conn, *id);
  } else {
    message = repository::latest_incoming(conn, session_id, optional_text(params, "turnId"));
  }
  // A named message that cannot be found is an error, while a session that has received nothing
  // yet is simply not ready.
  if (!message) {
    if (json::member(params, "messageId")) throw Error("NOT_FOUND: session message");
    return Json{{"ready", false}, {"message", nullptr}};
  }
  // An id finds a message of whatever session, so the target is compared before anything is
  // returned.
  if (message->target_session_id != session_id) throw Error("NOT_FOUND: message for session");
  return Json{{"ready", finished(message->status)}, {"message", message->to_json()}};
}

Json summary(db::Connection& conn, std::string_view session_id) {
  std::string title = repository::title(conn, session_id);
  auto made_by = creator(conn, session_id);
  const auto turn = latest_turn(conn, session_id);
  auto incoming = most_relevant_incoming(conn, session_id);
  // The state must be derived before incoming is moved into task below.
  const std::string state = derive_status(turn, incoming);

  // The incoming message is the current task if it is queued, belongs to the latest turn, or
  // neither has a turn. A message completed in t1 is therefore no longer shown once t2 has
  // started.
  std::optional<Message> task;
  if (incoming && (incoming->status == "queued" || (turn && incoming->turn_id == turn->id) ||
                   (!turn && !incoming->turn_id)))
    task = std::move(incoming);

  Json out = model_fields(conn, session_id);
  const auto recent = repository::recent(conn, session_id, kRecentExchanges);
  std::vector<std::string> peers;
  auto peer_of = [&](const Message& m) {
    return m.target_session_id == session_id ? m.source_session_id : m.target_session_id;
  };
  for (const auto& m : recent) peers.push_back(peer_of(m));
  // The task may be older than the recent exchanges, so its sender is added by hand; one query
  // then settles availability for all peers.
  if (task) peers.push_back(task->source_session_id);
  const auto available = available_sessions(conn, peers);

  Json exchanges = Json::array();
  for (const auto& m : recent) {
    // The direction also selects the title: the peer is the source of an incoming message and the
    // target of an outgoing one.
    const bool incoming_side = m.target_session_id == session_id;
    const std::string peer = peer_of(m);
    exchanges.push_back(Json{{"messageId", m.id},
                             {"direction", incoming_side ? "incoming" : "outgoing"},
                             {"peer", reference(peer, incoming_side ? m.source_title : m.target_title,
                                                available.contains(peer))},
                             {"kind", m.kind},
                             {"status", m.status},
                             {"preview", std::string(unicode::prefix_chars(m.content, kPreviewChars))},
                             {"createdAt", m.created_at}});
  }

  out["sessionId"] = std::string(session_id);
  out["title"] = std::move(title);
  out["status"] = state;
  out["observedAt"] = time::ms_to_ts(time::now_ms());
  out["recentExchanges"] = std::move(exchanges);
  if (made_by) out["createdBySession"] = std::move(*made_by);
  if (Json workers = created_sessions(conn, session_id); !workers.empty()) out["createdSessions"] = std::move(workers);
  if (task) {
    Json current{{"messageId", task->id},
                 {"senderSession", reference(task->source_session_id, task->source_title,
                                             available.contains(task->source_session_id))},
                 {"text", std::string(unicode::prefix_chars(task->content, kTaskTextChars))},
                 {"status", task->status},
                 {"createdAt", task->created_at}};
    if (task->turn_id) current["turnId"] = *task->turn_id;
    out["currentTask"] = std::move(current);
    // With a latest turn, the task must belong to it. Without one, the task must have no turn
    // either, as when it failed while still queued.
    const bool tied = turn ? task->turn_id == turn->id : !task->turn_id;
    if (finished(task->status) && tied) {
      Json r{{"messageId", task->id}, {"status", task->status}};
      if (task->turn_id) r["turnId"] = *task->turn_id;
      if (task->result) r["text"] = *task->result;
      if (task->error) r["error"] = *task->error;
      out["result"] = std::move(r);
    }
  }
  return out;
}

}  // namespace kivo::session_collaboration::projections
