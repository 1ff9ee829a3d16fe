// Importing sessions for a plugin on a real database and sessions folder: the rows and files an
// import leaves, idempotent replays, both batch modes, failures that leave nothing behind, and
// what start-up does with a transcript an import left staged.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "db_fixture.hpp"
#include "error_text.hpp"
#include "plugin_sessions/import.hpp"
#include "plugin_sessions/payload.hpp"
#include "sessions/orphans.hpp"
#include "sql_peek.hpp"
#include "support/json.hpp"
#include "test_files.hpp"
#include "transcripts/reader.hpp"

namespace kivo::plugin_sessions {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::query_rows;

// The external id goes in as given and is also part of the title, so blanks in the id show up in
// the title as well.
Json item(const std::string& external_id, Json messages = Json::array()) {
  return Json{{"externalId", external_id},
              {"title", "Session " + external_id},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", "2026-01-03T00:00:00.000Z"},
              {"messages", std::move(messages)}};
}

// The default time lies between the createdAt and updatedAt of item(), so an ordinary message fits
// inside its session.
Json user(const std::string& content, const std::string& at = "2026-01-02T00:00:00.000Z") {
  return Json{{"role", "user"}, {"content", content}, {"createdAt", at}};
}

class PluginImportTest : public ::testing::Test {
 protected:
  // The source is filled in only when the test gave none, which lets a test choose another origin.
  Json import_single(const std::string& plugin, Json params) {
    if (!params.contains("source")) params["source"] = "src";
    return import(db.database(), plugin, params);
  }
  // Plugin and source are the same in all batches, so external ids alone decide whether two items
  // share an origin. Other fields such as mode come in through extra.
  Json batch(Json sessions, Json extra = Json::object()) {
    extra["source"] = "src";
    extra["sessions"] = std::move(sessions);
    return import_batch(db.database(), "p1", extra);
  }
  int64_t count(const std::string& sql) { return *db.conn().query_i64(sql); }
  // With the error_code overload a missing sessions folder yields an empty list instead of an
  // exception. Names are sorted because directory order is unspecified. Staged .tmp files are
  // listed too.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(db.dir() / "sessions", ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Checks all three tables and the folder, so a half-undone import shows up whichever part was
  // left behind.
  void expect_nothing_written() {
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM session_import_origins"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0);
    EXPECT_TRUE(files().empty()) << ::testing::PrintToString(files());
  }

  testing::TempDatabase db;
};

// The import is called directly, without the helper, because here source and sourceLabel are part
// of what is tested.
TEST_F(PluginImportTest, WritesRowsIndexOriginAndTranscript) {
  Json s = item("  ext-1 ", Json::array({user("first words"), user("second", "2026-01-02T00:00:01.000Z")}));
  s["modelId"] = "model-x";
  s["projectPath"] = "/elsewhere";
  Json params = s;
  params["source"] = " chat-export ";
  params["sourceLabel"] = " Export ";
  Json answer = import(db.database(), "plugin.a", params);
  ASSERT_TRUE(answer["imported"].get<bool>());
  EXPECT_FALSE(answer["skipped"].get<bool>());
  const std::string id = answer["sessionId"];

  // The model and project from the payload are not applied to the session, whose columns stay
  // null. last_seq is 2 after two messages although their seq values are 0 and 1. The times are
  // the payload's own in milliseconds: 1767225600000 is the start of 2026-01-01 UTC, and two days
  // more give updated_at.
  EXPECT_EQ(query_rows(db.conn(),
                       "SELECT title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, "
                       "source, last_seq, created_at, updated_at, deleted_at FROM sessions"),
            std::vector<std::string>{"Session   ext-1|<null>|<null>|<null>|agent|off|inherit|chat-export|2|"
                                     "1767225600000|1767398400000|<null>"});
  // What the session row leaves out is kept in origin_json, with null for the providerId that the
  // payload lacks. The source is trimmed but the label keeps its blanks. created_at is that of the
  // session and not the moment of import.
  EXPECT_EQ(query_rows(db.conn(),
                       "SELECT plugin_id, source_id, external_id, session_id = (SELECT id FROM sessions), "
                       "source_label, origin_json, created_at FROM session_import_origins"),
            std::vector<std::string>{"plugin.a|chat-export|ext-1|1| Export |"
                                     R"({"modelId":"model-x","projectPath":"/elsewhere","providerId":null})"
                                     "|1767225600000"});
  EXPECT_EQ(query_rows(db.conn(), "SELECT seq, role, turn_id, text FROM messages ORDER BY seq"),
            (std::vector<std::string>{"0|user|<null>|first words", "1|user|<null>|second"}));
  EXPECT_EQ(files(), std::vector<std::string>{id + ".jsonl"});
  // Reading the transcript back gives one record per message; the header line is not among them.
  const auto records = transcripts::read_transcript(db.dir(), id);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].created_at, "2026-01-02T00:00:01.000Z");
}

// An origin is the plugin, the source and the external id together. Repeating one returns the
// stored session and ignores the new content, so a plugin can safely send the same export twice.
TEST_F(PluginImportTest, SameOriginIsAnsweredWithTheFirstSession) {
  const std::string first = import_single("p1", item("e", Json::array({user("original")})))["sessionId"];
  // The id " e\t" is trimmed before the lookup and so matches "e".
  Json changed = item(" e\t", Json::array({user("changed"), user("more")}));
  changed["title"] = "Other title";
  Json again = import_single("p1", changed);
  EXPECT_EQ(again, (Json{{"imported", false}, {"sessionId", first}, {"skipped", true}}));
  // Title and last_seq still belong to the first import: one message, not the two sent later.
  EXPECT_EQ(query_rows(db.conn(), "SELECT title, last_seq FROM sessions"),
            std::vector<std::string>{"Session e|1"});
  EXPECT_EQ(files().size(), 1u);

  // Another source or another plugin is another origin.
  Json other_source = item("e");
  other_source["source"] = "src2";
  EXPECT_TRUE(import_single("p1", other_source)["imported"].get<bool>());
  EXPECT_TRUE(import_single("p2", item("e"))["imported"].get<bool>());
  // Three sessions share the external id "e": p1 with src, p1 with src2, and p2 with src.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);

  // A session without messages still gets its header.
  const std::string empty = import_single("p3", item("e"))["sessionId"];
  EXPECT_EQ(count("SELECT last_seq FROM sessions WHERE id = '" + empty + "'"), 0);
  const std::string text = testing::slurp(db.dir() / "sessions" / (empty + ".jsonl"));
  // One newline means that the file consists of the header line alone and that this line is
  // complete.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("\"type\":\"session\""), std::string::npos);
}

// Each refusal is an exception for the whole call, before any item gets a result of its own.
TEST_F(PluginImportTest, EnvelopeAndBatchShapeRefusals) {
  struct Case {
    Json params;
    // The 101 elements are plain numbers and no valid sessions, yet the answer is about the count,
    // so the length is checked before the items. "Skip" is refused because the mode is
    // case-sensitive.
    std::string error;
  } cases[] = {
      {Json{{"sessions", Json::array()}}, "INVALID_PARAMS: source must not be empty"},
      {Json{{"source", std::string(129, 's')}, {"sessions", Json::array()}},
       "LIMIT_EXCEEDED: source exceeds 128 characters"},
      {Json{{"source", "s"}, {"sourceLabel", 3}, {"sessions", Json::array()}},
       "INVALID_PARAMS: sourceLabel must be a string"},
      {Json{{"source", "s"}}, "INVALID_PARAMS: sessions must be an array"},
      {Json{{"source", "s"}, {"sessions", Json(std::vector<Json>(101, Json(1)))}},
       "LIMIT_EXCEEDED: batch exceeds 100 sessions"},
      {Json{{"source", "s"}, {"sessions", Json::array()}, {"mode", "Skip"}}, "INVALID_PARAMS: mode must be skip or fail"},
  };
  // The payload is cut to 99 characters in the failure message, since some cases carry very long
  // content.
  for (const auto& c : cases)
    EXPECT_EQ(error_of([&] { import_batch(db.database(), "p1", c.params); }), c.error) << c.params.dump().substr(0, 99);
  // The whole batch is measured, before anything else is read.
  Json big{{"sessions", Json::array({item("a")})}, {"padding", std::string(kMaxPayloadBytes, 'x')}};
  // This payload has no source either. The size answer, and not the one about the source, proves
  // which check comes first.
  EXPECT_EQ(error_of([&] { import_batch(db.database(), "p1", big); }), "LIMIT_EXCEEDED: payload exceeds 32 MiB");
  // A mode that is not a string is treated as if none were given, while an unknown string is
  // refused. An empty batch is valid and answers with zeros.
  for (Json mode : {Json(nullptr), Json(3), Json("skip"), Json("fail")}) {
    EXPECT_EQ(batch(Json::array(), Json{{"mode", mode}}),
              (Json{{"failed", 0}, {"imported", 0}, {"results", Json::array()}, {"skipped", 0}}));
  }
}

TEST_F(PluginImportTest, SkipModeImportsEachItemOnItsOwn) {
  Json bad = item("b");
  bad["title"] = " ";
  // Four items cover the possible outcomes: a fresh one, one with a blank title, a repeat of the
  // first once trimmed, and a value that is no object. The numeric mode falls back to skip.
  Json result = batch(Json::array({item("a"), bad, item(" a "), 17}), Json{{"mode", 9}});
  EXPECT_EQ(result["imported"], 1);
  EXPECT_EQ(result["skipped"], 1);
  EXPECT_EQ(result["failed"], 2);
  // Results keep the order of the input, so a caller can match them by position even when an
  // external id is unusable.
  const Json& r = result["results"];
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["status"], "imported");
  EXPECT_EQ(r[1], (Json{{"errorCode", "INVALID_PARAMS"},
                        {"errorMessage", "title must not be empty"},
                        {"externalId", "b"},
                        {"sessionId", nullptr},
                        {"status", "failed"}}));
  // The repeat points to the session made by the first item a moment earlier in the same batch.
  // Its externalId is echoed with the blanks that were sent.
  EXPECT_EQ(r[2], (Json{{"externalId", " a "}, {"sessionId", r[0]["sessionId"]}, {"status", "skipped"}}));
  EXPECT_EQ(r[3]["errorMessage"], "session must be an object");
  EXPECT_EQ(r[3]["externalId"], "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
}

// All items are examined before anything is written, and one bad item makes every item count as
// failed.
TEST_F(PluginImportTest, FailModeIsAllOrNothingWithEachErrorAttributed) {
  Json bad = item("b");
  bad["title"] = " ";
  Json result = batch(Json::array({item("a"), bad, item("a")}), Json{{"mode", "fail"}});
  EXPECT_EQ(result["failed"], 3);
  EXPECT_EQ(result["imported"], 0);
  const Json& r = result["results"];
  // Both holders of the repeated id get the conflict, not just the later one, while the blank
  // title in between keeps its own error.
  EXPECT_EQ(r[0]["errorMessage"], "duplicate externalId in batch");
  EXPECT_EQ(r[0]["errorCode"], "CONFLICT");
  EXPECT_EQ(r[1]["errorMessage"], "title must not be empty");
  EXPECT_EQ(r[2]["errorMessage"], "duplicate externalId in batch");
  expect_nothing_written();

  // An item without an error of its own reports the first error of the batch.
  Json unnamed = item("x");
  // An externalId that is not a string is treated like an empty one, and the result then shows "".
  unnamed["externalId"] = 5;
  Json second = batch(Json::array({item("ok"), unnamed}), Json{{"mode", "fail"}});
  EXPECT_EQ(second["results"][0]["errorMessage"], "externalId must not be empty");
  EXPECT_EQ(second["results"][0]["externalId"], "ok");
  EXPECT_EQ(second["results"][1]["errorMessage"], "externalId must not be empty");
  EXPECT_EQ(second["results"][1]["externalId"], "");
  expect_nothing_written();

  // An origin that exists already.
  const std::string existing = import_single("p1", item("old"))["sessionId"];
  Json third = batch(Json::array({item("new"), item("old")}), Json{{"mode", "fail"}});
  // The conflict belongs to "old". The item "new" has no error of its own and borrows this one,
  // and it is not imported either.
  EXPECT_EQ(third["results"][1]["errorMessage"], "externalId already exists");
  EXPECT_EQ(third["results"][0]["errorMessage"], "externalId already exists");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);

  Json ok = batch(Json::array({item(" n1 ", Json::array({user("hello")})), item("n2")}), Json{{"mode", "fail"}});
  EXPECT_EQ(ok["imported"], 2);
  // This mode answers with the trimmed id, whereas skip mode repeats the id as it was sent.
  EXPECT_EQ(ok["results"][0]["externalId"], "n1");
  EXPECT_EQ(ok["results"][0]["status"], "imported");
  // The earlier "old" and the two new ones make three; the refused batches added nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(files().size(), 3u);
  (void)existing;
}

TEST_F(PluginImportTest, AFailedCommitLeavesNoRowAndNoFile) {
  // The trigger aborts the insert of the origin row. The payload has passed its checks by then, so
  // the failure falls in the middle of the database work.
  db.conn().exec_batch(
      "CREATE TRIGGER refuse_origin BEFORE INSERT ON session_import_origins "
      "BEGIN SELECT RAISE(ABORT, 'origin refused'); END");
  // The message of the trigger reaches the caller unchanged, and the session and its messages are
  // undone together with the origin.
  EXPECT_EQ(error_of([&] { import_single("p1", item("a", Json::array({user("x")}))); }), "origin refused");
  expect_nothing_written();
  // In fail mode a database error ends the whole call with an exception instead of being spread
  // over the items.
  EXPECT_EQ(error_of([&] { batch(Json::array({item("a"), item("b")}), Json{{"mode", "fail"}}); }), "origin refused");
  expect_nothing_written();
  // Skip mode turns the same error into a failed result with the code INTERNAL, so the call itself
  // still returns.
  Json skipped = batch(Json::array({item("a")}));
  EXPECT_EQ(skipped["results"][0]["errorCode"], "INTERNAL");
  EXPECT_EQ(skipped["results"][0]["errorMessage"], "origin refused");
  expect_nothing_written();
}

TEST_F(PluginImportTest, StartUpPublishesCommittedImportsAndRemovesTheRest) {
  // Committed rows whose transcript was still staged: what a stop after the commit leaves.
  const std::string id = import_single("p1", item("a", Json::array({user("kept words")})))["sessionId"];
  const fs::path dir = db.dir() / "sessions";
  // Renaming the published file back to its staged name recreates the state in which the rows are
  // committed but the transcript is not yet in place.
  fs::rename(dir / (id + ".jsonl"), dir / (id + ".jsonl.tmp"));
  // A staged transcript without rows: a stop before the commit.
  testing::spit(dir / "aaaa-unborn.jsonl.tmp", R"({"type":"session","createdAt":"x","schema":1,"sessionId":"aaaa-unborn"})"
                                               "\n");
  // A session of the interface's own whose rewrite stopped short: not an import's to touch.
  db.add_session("own");
  testing::spit(dir / "own.jsonl", "{}\n");
  // Here the finished own.jsonl stands beside the .tmp file and no import origin belongs to the
  // session; both files must remain.
  testing::spit(dir / "own.jsonl.tmp", "partial");

  // The return value counts the one transcript that was published. The staged file without rows is
  // removed but not counted.
  EXPECT_EQ(settle_staged_imports(db.database()), 1u);
  EXPECT_EQ(files(), (std::vector<std::string>{id + ".jsonl", "own.jsonl", "own.jsonl.tmp"}));
  // The published transcript is read again to show that it holds its message and not merely the
  // right name.
  ASSERT_EQ(transcripts::read_transcript(db.dir(), id).size(), 1u);
  // Nothing is left for the orphan sweep to adopt.
  EXPECT_EQ(sessions::recover_orphaned_sessions(db.database()), 0u);
  // The imported session and "own" are the only two; no session was made out of the unborn
  // transcript.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 2);
}

}  // namespace
}  // namespace kivo::plugin_sessions
