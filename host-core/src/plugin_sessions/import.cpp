/*
 * Stores plugin sessions as ordinary sessions: the payload is checked, its transcript is staged
 * beside its final name, the rows go in on one transaction, and a rename makes the transcript
 * visible. Single imports and the skip mode share import_measured, one session at a time, while
 * the fail mode finishes each of these steps for the whole batch before starting the next. Up to
 * the commit, a failure is undone by removing files; after it, the committed sessions have to be
 * deleted as well. The start-up pass depends on this order, because it judges a leftover staged
 * file by the rows it finds.
 */
#include "plugin_sessions/import.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <unordered_set>
#include <vector>

#include "plugin_sessions/payload.hpp"
#include "sessions/index.hpp"
#include "sessions/manage.hpp"
#include "sessions/read.hpp"
#include "support/logging.hpp"
#include "support/uuid.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/writer.hpp"

namespace kivo::plugin_sessions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "kivo_desktop_host_core::plugin_sessions";
constexpr size_t kMaxBatch = 100;
// Counted in characters after trimming, by required_text.
constexpr size_t kMaxSourceChars = 128;

// Declared early because import and import_one call it from outside the unnamed namespace, ahead
// of its definition.
Json import_measured(db::Database& db, std::string_view plugin_id, std::string_view source,
                     const std::optional<std::string>& source_label, const Json& session);

Json import_answer(bool imported, std::string_view session_id) {
  return Json{{"imported", imported}, {"sessionId", session_id}, {"skipped", !imported}};
}

// The session row, its index rows and its origin, on the caller's transaction.
void insert_rows(db::Connection& conn, std::string_view plugin_id, std::string_view source,
                 const std::optional<std::string>& source_label, const PreparedImport& p) {
  // last_seq is the number of records while the index rows below count from 0: three messages give
  // last_seq 3 and index rows 0, 1 and 2. The model and provider stay NULL here; what the plugin
  // sent for them is kept in origin_json only.
  conn.cached(
          "INSERT INTO sessions (id, title, project_id, provider_id, model_id, mode, thinking_level, "
          "permission_mode, source, last_seq, created_at, updated_at) "
          "VALUES (?1, ?2, ?3, NULL, NULL, 'agent', 'off', 'inherit', ?4, ?5, ?6, ?7)")
      ->bind_all(p.session_id, p.title, p.project_id, source, static_cast<int64_t>(p.records.size()), p.created_ms,
                 p.updated_ms)
      .exec();
  // records and index_texts run in parallel: prepare_import appends to both for each message, so
  // one index serves both.
  for (size_t i = 0; i < p.records.size(); ++i)
    sessions::insert_index_row(conn, p.session_id, static_cast<int64_t>(i), std::nullopt, p.records[i],
                               p.index_texts[i]);
  // A plain INSERT, so a second row for the same origin raises an error instead of being ignored;
  // import_measured relies on that error to notice an import that got there first. created_at is
  // the session's own creation time, not the moment of the import.
  conn.cached(
          "INSERT INTO session_import_origins (plugin_id, source_id, external_id, session_id, source_label, "
          "origin_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")
      ->bind_all(plugin_id, source, p.external_id, p.session_id, source_label, p.origin_json, p.created_ms)
      .exec();
}

void stage(db::Database& db, const PreparedImport& p) {
  // The layout is dropped before the files change, here and in remove_files, so that a later read
  // does not work from a layout of the earlier state.
  sessions::invalidate_transcript_layout(p.session_id);
  transcripts::stage_transcript(db.dir(), p.session_id, p.created_at, p.records);
}

void remove_files(db::Database& db, std::string_view session_id) {
  // Callers also come here when stage itself threw, so the staged file may be partly written or
  // not there at all.
  sessions::invalidate_transcript_layout(session_id);
  transcripts::remove_session_files(db.dir(), session_id);
}

// Renames the staged transcripts into place once their rows are committed. When a rename
// fails, the sessions of this call are taken back, rows and files, so that a failed answer
// leaves nothing behind.
void publish(db::Database& db, const std::vector<const PreparedImport*>& items) {
  try {
    for (const PreparedImport* p : items) transcripts::publish_staged_transcript(db.dir(), p->session_id);
  } catch (const Error&) {
    // The rows are already committed, so a rollback can no longer help. The loop covers the whole
    // call: if the third of three renames fails, the two sessions already in place are deleted
    // too.
    for (const PreparedImport* p : items) sessions::delete_session(db, p->session_id);
    throw;
  }
}

// The externalId of a batch item as sent, for its result; empty when it is not a string.
std::string sent_external_id(const Json& item) {
  return json::string_member(item, "externalId").value_or(std::string());
}

Json batch_result(size_t imported, size_t skipped, size_t failed, Json results) {
  return Json{{"failed", failed}, {"imported", imported}, {"results", std::move(results)}, {"skipped", skipped}};
}

Json item_result(std::string_view external_id, std::string_view session_id, std::string_view status) {
  return Json{{"externalId", external_id}, {"sessionId", session_id}, {"status", status}};
}

Json import_skip_mode(db::Database& db, std::string_view plugin_id, std::string_view source,
                      const std::optional<std::string>& label, const Json& items) {
  // Each item ends in exactly one of the three counters, so they add up to the number of items.
  // With external ids a, a and a third item that is refused, the first is imported, the second
  // finds the origin just written and is skipped with the same session id, and the third fails: 1,
  // 1 and 1.
  size_t imported = 0, skipped = 0, failed = 0;
  Json results = Json::array();
  for (const auto& item : items) {
    const std::string external_id = sent_external_id(item);
    try {
      Json answer = import_one(db, plugin_id, source, label, item);
      const bool created = answer["imported"].get<bool>();
      results.push_back(item_result(external_id, answer["sessionId"].get<std::string>(),
                                    created ? "imported" : "skipped"));
      ++(created ? imported : skipped);
    } catch (const Error& e) {
      // An Error becomes this item's result and the loop goes on; sessions imported earlier in the
      // batch stay.
      results.push_back(failure_result(external_id, e));
      ++failed;
    }
  }
  return batch_result(imported, skipped, failed, std::move(results));
}

Json import_fail_mode(db::Database& db, std::string_view plugin_id, std::string_view source,
                      const std::optional<std::string>& label, const Json& items) {
  auto& conn = db.conn();
  std::vector<PreparedImport> prepared;
  // Holds the trimmed ids of accepted items only, so an item whose earlier twin was refused is not
  // called a duplicate. Filed keeps the id as sent instead, because the results below are matched
  // on that form.
  std::unordered_set<std::string> seen;
  struct Filed {
    std::string external_id;
    Error error;
  };
  std::vector<Filed> filed;
  for (const auto& item : items) {
    std::string external_id = sent_external_id(item);
    std::optional<PreparedImport> p;
    try {
      p = prepare_import(db, item, uuid::new_v4(), label);
    } catch (const Error& e) {
      // Refusals are gathered rather than thrown, so that one answer can report the problems of
      // several items.
      filed.push_back({std::move(external_id), e});
      continue;
    }
    if (seen.contains(p->external_id)) {
      filed.push_back({std::move(external_id), code_error("CONFLICT", "duplicate externalId in batch")});
      continue;
    }
    // A failing lookup ends the whole request: nothing has been written.
    if (find_origin(conn, plugin_id, source, p->external_id)) {
      filed.push_back({std::move(external_id), code_error("CONFLICT", "externalId already exists")});
      continue;
    }
    seen.insert(p->external_id);
    prepared.push_back(std::move(*p));
  }

  // One refusal fails the whole batch, and nothing has been staged or inserted yet, so there is
  // nothing to undo.
  if (!filed.empty()) {
    Json results = Json::array();
    for (const auto& item : items) {
      const std::string external_id = sent_external_id(item);
      // An item without a refusal of its own reports the first one filed. For ids a, b, a only the
      // third item is filed, as a duplicate; both a results match it by id, and b falls back to
      // it, so all three carry the CONFLICT and failed is 3. When several refusals share an id,
      // the last one wins.
      const Error* chosen = &filed.front().error;
      for (const auto& f : filed)
        if (f.external_id == external_id) chosen = &f.error;
      results.push_back(failure_result(external_id, *chosen));
    }
    return batch_result(0, 0, items.size(), std::move(results));
  }

  size_t staged = 0;
  try {
    for (const auto& p : prepared) {
      // Counted before the write, so that an item whose staging fails halfway is cleaned up as
      // well: if the third item throws, staged is 3 and the handler removes the files of items 0
      // to 2.
      ++staged;
      stage(db, p);
    }
    // One transaction holds the rows of all items, which is what makes the batch all or nothing.
    // An empty batch passes through with no rows and answers with zero counts.
    db::Transaction tx(conn);
    for (const auto& p : prepared) insert_rows(conn, plugin_id, source, label, p);
    tx.commit();
  } catch (...) {
    for (size_t i = 0; i < staged; ++i) remove_files(db, prepared[i].session_id);
    throw;
  }
  // The pointers stay valid because prepared no longer grows from here on.
  std::vector<const PreparedImport*> all;
  all.reserve(prepared.size());
  for (const auto& p : prepared) all.push_back(&p);
  publish(db, all);

  Json results = Json::array();
  for (const auto& p : prepared) results.push_back(item_result(p.external_id, p.session_id, "imported"));
  return batch_result(prepared.size(), 0, 0, std::move(results));
}

}  // namespace

std::optional<std::string> find_origin(db::Connection& conn, std::string_view plugin_id, std::string_view source,
                                       std::string_view external_id) {
  auto st = conn.cached(
      "SELECT session_id FROM session_import_origins WHERE plugin_id = ?1 AND source_id = ?2 AND external_id = ?3");
  // Expects the trimmed external id, the form that insert_rows stores; an id with its outer white
  // space would not match.
  st->bind_all(plugin_id, source, external_id);
  if (!st->step()) return std::nullopt;
  return st->get_text(0);
}

Json failure_result(std::string_view external_id, const Error& error) {
  const std::string& text = error.message();
  std::string code = "INTERNAL";
  std::string message = text;
  // For "CONFLICT: externalId already exists" sep is 8, so the code is the first 8 characters and
  // the message starts at 10. Later colons stay in the message.
  if (const size_t sep = text.find(": "); sep != std::string::npos) {
    code = text.substr(0, sep);
    message = text.substr(sep + 2);
  }
  return Json{{"errorCode", code},
              {"errorMessage", message},
              {"externalId", external_id},
              {"sessionId", nullptr},
              {"status", "failed"}};
}

Json import(db::Database& db, std::string_view plugin_id, const Json& params) {
  validate_payload(params);
  const std::string source = required_text(json::member(params, "source"), "source", kMaxSourceChars);
  const auto label = parse_source_label(params);
  // The session object is the params object, measured just above.
  return import_measured(db, plugin_id, source, label, params);
}

Json import_one(db::Database& db, std::string_view plugin_id, std::string_view source,
                const std::optional<std::string>& source_label, const Json& session) {
  // Measures the session by itself, since this function can be called without a batch around it.
  validate_payload(session);
  return import_measured(db, plugin_id, source, source_label, session);
}

namespace {

Json import_measured(db::Database& db, std::string_view plugin_id, std::string_view source,
                     const std::optional<std::string>& source_label, const Json& session) {
  // The checks come before the origin lookup, so a malformed session is refused even if its origin
  // exists already. The new id is simply dropped when the lookup finds one.
  PreparedImport p = prepare_import(db, session, uuid::new_v4(), source_label);
  auto& conn = db.conn();
  if (auto existing = find_origin(conn, plugin_id, source, p.external_id)) return import_answer(false, *existing);

  try {
    stage(db, p);
  } catch (...) {
    remove_files(db, p.session_id);
    throw;
  }
  try {
    // The transaction object lives inside the try block, so it is already destroyed when a handler
    // below removes files or looks up the origin.
    db::Transaction tx(conn);
    insert_rows(conn, plugin_id, source, source_label, p);
    tx.commit();
  } catch (const Error& e) {
    // The staged file belongs to the id that lost, so it goes in either case, whether the error is
    // rethrown or answered with the existing session.
    remove_files(db, p.session_id);
    // Another import of the same origin got there first: answer as for an existing one.
    if (e.chain_text().find("UNIQUE constraint failed") == std::string::npos) throw;
    auto existing = find_origin(conn, plugin_id, source, p.external_id);
    // Without an origin row the clash was on some other unique key, and the database error stands.
    if (!existing) throw;
    return import_answer(false, *existing);
  } catch (...) {
    remove_files(db, p.session_id);
    throw;
  }
  // Kept outside the try blocks above: publish does its own clean-up, which has to include the
  // committed rows.
  publish(db, {&p});
  return import_answer(true, p.session_id);
}

}  // namespace

Json import_batch(db::Database& db, std::string_view plugin_id, const Json& params) {
  // The checks in this function throw and so refuse the request as a whole; problems of single
  // items are reported in the results instead.
  validate_payload(params);
  const std::string source = required_text(json::member(params, "source"), "source", kMaxSourceChars);
  const auto label = parse_source_label(params);
  const Json* items = json::member(params, "sessions");
  if (!items || !items->is_array()) throw invalid("sessions must be an array");
  if (items->size() > kMaxBatch) throw limit("batch exceeds 100 sessions");
  bool fail_mode = false;
  // A mode that is absent or not a string leaves fail_mode false, which selects the skip mode.
  if (auto mode = json::string_member(params, "mode")) {
    if (*mode != "skip" && *mode != "fail") throw invalid("mode must be skip or fail");
    fail_mode = *mode == "fail";
  }
  return fail_mode ? import_fail_mode(db, plugin_id, source, label, *items)
                   : import_skip_mode(db, plugin_id, source, label, *items);
}

size_t settle_staged_imports(db::Database& db) {
  constexpr std::string_view kStagedSuffix = ".jsonl.tmp";
  // Names are collected first and acted on afterwards, so the renames and removals below do not
  // change the folder while it is being listed.
  std::vector<std::string> staged;
  {
    std::error_code ec;
    // A folder that cannot be opened sets ec, the loop does not run and the result is 0.
    fs::directory_iterator it(transcripts::sessions_dir(db.dir()), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(kStagedSuffix)) continue;
      std::string id = name.substr(0, name.size() - kStagedSuffix.size());
      // The id is used to build paths that may be renamed or unlinked, so names that do not hold a
      // valid session id are left alone.
      if (transcripts::is_valid_session_id(id)) staged.push_back(std::move(id));
    }
  }
  size_t published = 0;
  auto& conn = db.conn();
  for (const auto& id : staged) {
    try {
      const fs::path transcript = transcripts::path_for(db.dir(), id, transcripts::kTranscriptSuffix);
      std::error_code ec;
      // A rewrite of an existing transcript that stopped short: the transcript is intact.
      if (fs::exists(transcript, ec) || ec) continue;
      // A SELECT of two EXISTS terms yields exactly one row, with 0 or 1 in each column, so there
      // is no empty result to handle.
      auto st = conn.cached(
          "SELECT EXISTS (SELECT 1 FROM sessions WHERE id = ?1), "
          "EXISTS (SELECT 1 FROM session_import_origins WHERE session_id = ?1)");
      st->bind(1, id);
      st->step();
      const bool has_row = st->get_i64(0) != 0;
      const bool imported = st->get_i64(1) != 0;
      // Three outcomes: row and origin publish the file, no row removes it, and a row without an
      // origin leaves it untouched because it did not come from an import.
      if (has_row && imported) {
        transcripts::publish_staged_transcript(db.dir(), id);
        sessions::invalidate_transcript_layout(id);
        log::info(kLogTarget, "published the transcript of an interrupted import", {{"session_id", id}});
        ++published;
      } else if (!has_row) {
        const fs::path tmp = transcripts::tmp_sibling(transcript);
        // A file that is already gone counts as removed.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw os_error(errno, "remove " + tmp.string());
      }
    } catch (const Error& e) {
      // Caught per file, so one bad entry does not keep the rest from being settled.
      log::warn(kLogTarget, "settling an interrupted import failed", {{"session_id", id}, {"error", e.chain_text()}});
    }
  }
  return published;
}

}  // namespace kivo::plugin_sessions
