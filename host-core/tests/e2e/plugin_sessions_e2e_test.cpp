// plugin.session.* and plugin.usage.listTurns through the real host: imports with their size
// rules and reader messages, idempotent replays, both batch modes, the plugin's views, rename,
// trash and purge (with search and files), the page of turns and the per-plugin rate windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "session_host_test.hpp"
#include "sql_peek.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Builds one message of an import. `second` goes straight into the seconds field, so it must stay
// within 0 to 59; 5 gives "2026-01-01T00:00:05.000Z", 24 characters, which fits the buffer.
Json plugin_message(const std::string& role, const std::string& content, int second) {
  char at[40];
  std::snprintf(at, sizeof at, "2026-01-01T00:00:%02d.000Z", second);
  return Json{{"role", role}, {"content", content}, {"createdAt", at}};
}

// Leaves out `pluginId` and `source` on purpose: the fixture's helpers fill them in, and the
// refusal tests depend on their being absent.
Json session_params(const std::string& external_id, Json messages = Json::array()) {
  return Json{{"externalId", external_id},
              {"title", "Imported " + external_id},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"updatedAt", "2026-01-02T00:00:00.000Z"},
              {"messages", std::move(messages)}};
}

// The fixture's helpers differ in how they set the plugin. `import` and `call` overwrite
// `pluginId` with their argument, while `expect_refusal` fills in "p1" only when the parameters
// name none, so a test can ask as another plugin by putting `pluginId` in the parameters.
class PluginSessions : public SessionHostTest {
 protected:
  // `source` defaults to "export" only when the caller gave none. Since replays are matched within
  // a source, two imports through this helper with the same plugin and external id meet the same
  // origin.
  Json import(const std::string& plugin, Json params) {
    params["pluginId"] = plugin;
    if (!params.contains("source")) params["source"] = "export";
    return host.call("plugin.session.import", params);
  }
  // Returns the session id of a new import and of a replay alike. A test that must tell them apart
  // has to call `import` and look at `imported`.
  std::string imported(const std::string& plugin, const std::string& external_id, Json messages = Json::array()) {
    return import(plugin, session_params(external_id, std::move(messages)))["sessionId"];
  }
  Json call(const std::string& method, const std::string& plugin, Json params) {
    params["pluginId"] = plugin;
    return host.call(method, params);
  }
  // Cannot test a request without `pluginId`, because it would add one; those cases call
  // `expect_error` directly.
  void expect_refusal(const std::string& method, Json params, int64_t code, const std::string& message,
                      const std::string& token) {
    if (!params.contains("pluginId")) params["pluginId"] = "p1";
    expect_error(method, params, code, message, token);
  }
  // Lists names directly under the sessions folder that begin with `id`. An empty `id` matches
  // every entry, and a folder that does not exist gives an empty list because the iterator reports
  // through `ec` instead of throwing.
  std::vector<std::string> session_files(const std::string& id) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host.data_dir() / "sessions", ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with(id)) out.push_back(name);
    }
    return out;
  }
};

TEST_F(PluginSessions, ImportedSessionReadsBackThroughThePluginViews) {
  // The reserved `__kivoInternal` argument and the call id "call-9" are here to be changed by the
  // import: the checks below expect the first to be gone and the second to be replaced.
  Json tool{{"role", "tool"},
            {"content", ""},
            {"createdAt", "2026-01-01T00:00:03.000Z"},
            {"toolName", "Read"},
            {"toolCallId", "call-9"},
            {"toolStatus", "error"},
            {"toolArgs", {{"__kivoInternal", 1}, {"path", "a.txt"}}}};
  // Five messages at seconds 1 to 5, already in time order. The paging checks below count
  // positions in this list, so adding or moving a message changes their cursors.
  Json params = session_params("ext-1", Json::array({plugin_message("user", "hello zebra", 1),
                                                     plugin_message("assistant", "h\u00e9llo", 2), tool,
                                                     plugin_message("user", "four", 4),
                                                     plugin_message("assistant", "five", 5)}));
  // A path and a provider given as plain text bind nothing. They come back only under `history`,
  // while the view's own `projectPath` and `providerId` stay null and both `bound` flags are
  // false.
  params["projectPath"] = "/somewhere";
  params["providerId"] = "prov";
  params["sourceLabel"] = "Export tool";
  const Json answer = import("p1", params);
  ASSERT_EQ(answer["imported"], true);
  const std::string id = answer["sessionId"];

  // The blanks around the id check that it is trimmed before the lookup.
  Json view = call("plugin.session.get", "p1", {{"sessionId", "  " + id + " "}});
  // Compares the whole object, so a field added to the view fails here as well as a missing one.
  // `updatedAt` is the imported value of 2 January, not the time of the last message or of the
  // import.
  EXPECT_EQ(view, (Json{{"bound", {{"model", false}, {"workspace", false}}},
                        {"createdAt", "2026-01-01T00:00:00.000Z"},
                        {"externalId", "ext-1"},
                        {"history", {{"modelId", nullptr}, {"projectPath", "/somewhere"}, {"providerId", "prov"}}},
                        {"messageCount", 5},
                        {"modelId", nullptr},
                        {"originKind", "imported"},
                        {"projectId", nullptr},
                        {"projectPath", nullptr},
                        {"providerId", nullptr},
                        {"sessionId", id},
                        {"source", "export"},
                        {"title", "Imported ext-1"},
                        {"updatedAt", "2026-01-02T00:00:00.000Z"}}));
  // The session is an ordinary one for the interface too.
  EXPECT_EQ(host.call("session.get", {{"id", id}})["session"]["messageCount"], 5);
  // "zebra" stands in one message and not in the title, so one hit means that imported text was
  // indexed once.
  EXPECT_EQ(host.call("search.query", {{"query", "zebra"}})["hits"].size(), 1u);

  // The cursor is a count of the items already passed in the requested order. Descending, "five"
  // and "four" fill the first page and the next one starts at "2".
  Json desc = call("plugin.session.listMessages", "p1", {{"sessionId", id}, {"order", "desc"}, {"limit", 2}});
  ASSERT_EQ(desc["items"].size(), 2u);
  EXPECT_EQ(desc["items"][0]["content"], "five");
  EXPECT_EQ(desc["items"][1]["content"], "four");
  EXPECT_EQ(desc["nextCursor"], "2");
  // Skipping four of five in descending order passes "five", "four", the tool message and the
  // accented one, which leaves the oldest. The last page has no `nextCursor` key at all, rather
  // than a null one.
  Json last = call("plugin.session.listMessages", "p1", {{"sessionId", id}, {"order", "desc"}, {"cursor", "4"}});
  ASSERT_EQ(last["items"].size(), 1u);
  EXPECT_EQ(last["items"][0]["content"], "hello zebra");
  EXPECT_FALSE(last.contains("nextCursor"));

  // `contentLimit` counts characters, not bytes: the accented text is cut to three characters
  // although they take four bytes in UTF-8. A byte limit would split or drop the accented letter.
  Json cut = call("plugin.session.listMessages", "p1", {{"sessionId", id}, {"contentLimit", 3}, {"limit", 3}});
  const Json& items = cut["items"];
  EXPECT_EQ(items[0]["content"], "hel");
  EXPECT_EQ(items[0]["contentTruncated"], true);
  EXPECT_EQ(items[1]["content"], "h\u00e9l");
  EXPECT_EQ(items[0]["origin"], "external");
  EXPECT_FALSE(items[0].contains("tool"));
  const Json& t = items[2];
  // The tool message's content is empty, so nothing was cut and the flag is left out instead of
  // being false.
  EXPECT_FALSE(t.contains("contentTruncated"));
  EXPECT_EQ(t["tool"]["name"], "Read");
  EXPECT_EQ(t["tool"]["status"], "error");
  EXPECT_EQ(t["tool"]["args"], (Json{{"path", "a.txt"}}));
  // The import gave no tool result, and the view says so with an explicit null.
  EXPECT_TRUE(t["tool"]["result"].is_null());
  EXPECT_NE(t["tool"]["callId"], "call-9");
  EXPECT_EQ(cut["nextCursor"], "3");

  // Another plugin does not see it, whatever else its request says.
  expect_refusal("plugin.session.get", {{"pluginId", "p2"}, {"sessionId", id}}, 1007, "NOT_FOUND: session not found",
                 "NOT_FOUND");
  expect_refusal("plugin.session.listMessages", {{"pluginId", "p2"}, {"sessionId", id}, {"limit", 0}}, 1007,
                 "NOT_FOUND: session not found", "NOT_FOUND");
}

TEST_F(PluginSessions, GetShowsTheProjectAndReadsAnUnreadableOriginAsNulls) {
  // A real folder inside the data directory, registered as a project so that the import can refer
  // to it by id.
  const fs::path folder = host.data_dir() / "workspace";
  fs::create_directories(folder);
  const Json project = host.call("projects.create", {{"path", folder.string()}})["project"];
  Json params = session_params("bound");
  params["projectId"] = project["id"];
  const std::string id = import("p1", params)["sessionId"];
  const std::string loose = imported("p1", "loose");
  Sql sql(host.data_dir());
  // Writes JSON that breaks off after its first key straight into the row, a state the import
  // calls in this test do not produce. The session itself stays intact.
  sql.exec("UPDATE session_import_origins SET origin_json = '{\"modelId\": ' WHERE session_id = '" + loose + "'");

  const Json view = call("plugin.session.get", "p1", {{"sessionId", id}});
  EXPECT_EQ(view["projectId"], project["id"]);
  EXPECT_EQ(view["projectPath"], project["path"]);
  // Here the project was given by id, so the workspace counts as bound; no model was given, so
  // that flag stays false.
  EXPECT_EQ(view["bound"], (Json{{"model", false}, {"workspace", true}}));
  EXPECT_EQ(call("plugin.session.get", "p1", {{"sessionId", loose}})["history"],
            (Json{{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}}));
  // One unreadable origin must not take the list down or hide its session: both are still counted.
  EXPECT_EQ(call("plugin.session.list", "p1", Json::object())["items"].size(), 2u);
}

TEST_F(PluginSessions, ImportRefusalsAndReplays) {
  // The message lacks only `role`, so the refusal has to name that field. The next case puts a
  // bare boolean where a message object belongs, and the reader's type message is expected word
  // for word.
  Json no_role = session_params("x", Json::array({Json{{"content", "c"}, {"createdAt", "2026-01-01T00:00:00Z"}}}));
  no_role["pluginId"] = "p1";
  no_role["source"] = "s";
  expect_refusal("plugin.session.import", no_role, 1002, "INVALID_PARAMS: missing field `role`", "INVALID_PARAMS");
  Json bad_type = session_params("x", Json::array({true}));
  bad_type["source"] = "s";
  expect_refusal("plugin.session.import", bad_type, 1002,
                 "INVALID_PARAMS: invalid type: boolean `true`, expected struct PluginMessageInput", "INVALID_PARAMS");
  Json project = session_params("x");
  project["source"] = "s";
  // No project is created in this test, so the id 41 refers to nothing. The answer is NOT_FOUND
  // with code 1007, not a parameter error.
  project["projectId"] = 41;
  expect_refusal("plugin.session.import", project, 1007, "NOT_FOUND: project not found", "NOT_FOUND");
  // A `source` that is absent gets the same message as an empty one.
  expect_refusal("plugin.session.import", session_params("x"), 1002, "INVALID_PARAMS: source must not be empty",
                 "INVALID_PARAMS");
  expect_error("plugin.session.import", session_params("x"), 1002, "pluginId required", "INVALID_PARAMS");
  // The empty prefix lists the whole folder, so this shows that none of the refusals above left a
  // file. It has to stay ahead of the first successful import.
  EXPECT_TRUE(session_files("").empty());

  const std::string first = imported("p1", "same", Json::array({plugin_message("user", "first", 1)}));
  // The external id is trimmed before it is matched, so " same " meets the origin "same". The
  // changed title and message show that a replay returns the stored session without updating it.
  Json replay = session_params(" same ", Json::array({plugin_message("user", "changed", 1)}));
  replay["title"] = "Changed";
  EXPECT_EQ(import("p1", replay), (Json{{"imported", false}, {"sessionId", first}, {"skipped", true}}));
  EXPECT_EQ(call("plugin.session.get", "p1", {{"sessionId", first}})["title"], "Imported same");
  // The plugin is part of the origin's key: the same source and external id from "p2" make a
  // session of its own.
  EXPECT_NE(imported("p2", "same"), first);
}

TEST_F(PluginSessions, PayloadSizeIsMeasuredAsCompactJson) {
  constexpr size_t kLimit = 32 * 1024 * 1024;
  // An ignored member pads the parameters to an exact compact size.
  auto padded = [&](const std::string& external_id, size_t total) {
    Json p = session_params(external_id);
    p["pluginId"] = "p1";
    p["source"] = "s";
    p["padding"] = "";
    // The empty `padding` was set first so that `dump()` already counts its key and quotes. Each
    // 'x' then adds exactly one byte, as it needs no escaping. `total` must not be below the
    // unpadded size, or the unsigned subtraction would wrap to a huge length.
    p["padding"] = std::string(total - p.dump().size(), 'x');
    return p;
  };
  // The limit is inclusive: 33,554,432 bytes pass and one more is refused.
  EXPECT_EQ(host.call("plugin.session.import", padded("exact", kLimit))["imported"], true);
  expect_error("plugin.session.import", padded("over", kLimit + 1), 1002, "LIMIT_EXCEEDED: payload exceeds 32 MiB",
               "LIMIT_EXCEEDED");
  // Nine levels: params, messages, message, toolArgs and five more.
  Json tool{{"role", "tool"},          {"content", ""},       {"createdAt", "2026-01-01T00:00:00Z"},
            {"toolName", "Read"},      {"toolCallId", "c"},   {"toolStatus", "success"},
            {"toolArgs", {{"a", {{"b", {{"c", {{"d", {{"e", 1}}}}}}}}}}}};
  Json deep = session_params("deep", Json::array({tool}));
  deep["source"] = "s";
  expect_refusal("plugin.session.import", deep, 1002, "LIMIT_EXCEEDED: JSON depth exceeds 8", "LIMIT_EXCEEDED");
  // A plain value counts as a level too. Here params, messages, message and toolArgs are 1 to 4,
  // the values of `a`, `b` and `c` are 5 to 7, and the 1 under `d` is level 8, which is just
  // allowed. The refused tree had one key more.
  tool["toolArgs"] = Json{{"a", {{"b", {{"c", {{"d", 1}}}}}}}};
  deep["messages"] = Json::array({tool});
  deep["pluginId"] = "p1";
  EXPECT_EQ(host.call("plugin.session.import", deep)["imported"], true);
}

TEST_F(PluginSessions, BatchModes) {
  Json bad = session_params("b");
  // A title that is not a string is reported with the message for an empty one. It fails that
  // entry alone, not the reading of the whole batch.
  bad["title"] = 12;
  // One good entry, one bad and a repeat of the first, so that a single batch gives every outcome:
  // imported, failed and skipped.
  Json items = Json::array({session_params("a"), bad, session_params("a")});
  // No `mode` is given, which acts as "skip": each entry stands alone, and the repeated "a" is a
  // replay of the one imported just before it, with the same session id.
  Json skip = call("plugin.session.importBatch", "p1", {{"source", "s"}, {"sessions", items}});
  EXPECT_EQ(skip["imported"], 1);
  EXPECT_EQ(skip["skipped"], 1);
  EXPECT_EQ(skip["failed"], 1);
  EXPECT_EQ(skip["results"][1], (Json{{"errorCode", "INVALID_PARAMS"},
                                      {"errorMessage", "title must not be empty"},
                                      {"externalId", "b"},
                                      {"sessionId", nullptr},
                                      {"status", "failed"}}));
  EXPECT_EQ(skip["results"][2]["sessionId"], skip["results"][0]["sessionId"]);

  // In "fail" mode the batch is all or nothing. The first "a" is valid by itself, yet it is marked
  // as a duplicate along with its repeat, so all three fail. The new source matters: under "s" the
  // external id "a" already has a session.
  Json fail = call("plugin.session.importBatch", "p1",
                   {{"source", "other"}, {"mode", "fail"}, {"sessions", items}});
  EXPECT_EQ(fail["failed"], 3);
  EXPECT_EQ(fail["imported"], 0);
  EXPECT_EQ(fail["results"][0]["errorMessage"], "duplicate externalId in batch");
  EXPECT_EQ(fail["results"][1]["errorMessage"], "title must not be empty");
  EXPECT_EQ(fail["results"][2]["errorMessage"], "duplicate externalId in batch");
  // Asks the store rather than the answer: no entry of the failed batch was kept.
  EXPECT_EQ(call("plugin.session.list", "p1", {{"source", "other"}})["items"].size(), 0u);

  Json all = call("plugin.session.importBatch", "p1",
                  {{"source", "other"}, {"mode", "fail"},
                   {"sessions", Json::array({session_params("x"), session_params("y")})}});
  EXPECT_EQ(all["imported"], 2);
  // The source filter is trimmed, so " other " finds the sessions stored under "other".
  EXPECT_EQ(call("plugin.session.list", "p1", {{"source", " other "}})["items"].size(), 2u);
  // Mode names are case-sensitive; "Fail" is refused and not taken for either mode.
  expect_refusal("plugin.session.importBatch", {{"source", "s"}, {"sessions", items}, {"mode", "Fail"}}, 1002,
                 "INVALID_PARAMS: mode must be skip or fail", "INVALID_PARAMS");
}

TEST_F(PluginSessions, ListPagesRenameAndTrash) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(imported("p1", "e" + std::to_string(i)));
  // The same external id under another plugin. If the list leaked across plugins, the counts below
  // would be one too high.
  imported("p2", "e0");
  Sql sql(host.data_dir());
  // Distinct update times: e2 newest.
  for (int i = 0; i < 3; ++i)
    sql.exec("UPDATE sessions SET updated_at = " + std::to_string(1000 + i) + " WHERE id = '" + ids[i] + "'");

  // Newest first: e2 and e1 fill the page, and the cursor "2" leaves e0 for the next.
  Json first = call("plugin.session.list", "p1", {{"limit", 2}});
  ASSERT_EQ(first["items"].size(), 2u);
  EXPECT_EQ(first["items"][0]["sessionId"], ids[2]);
  EXPECT_EQ(first["items"][0]["source"], "export");
  EXPECT_EQ(first["nextCursor"], "2");
  // A leading plus sign is accepted in a cursor, while the table below shows that a leading blank
  // is not.
  Json second = call("plugin.session.list", "p1", {{"limit", 2}, {"cursor", "+2"}});
  ASSERT_EQ(second["items"].size(), 1u);
  EXPECT_FALSE(second.contains("nextCursor"));
  // The bound is exclusive. The times are milliseconds since 1970, so this one equals 1001, the
  // time of e1, and only e2 at 1002 is newer.
  EXPECT_EQ(call("plugin.session.list", "p1", {{"updatedAfter", "1970-01-01T00:00:01.001Z"}})["items"].size(), 1u);
  // Each row pins which complaint wins. A limit above the range is LIMIT_EXCEEDED, but a negative
  // one is called not a number. An explicit null is refused, not treated as an absent field.
  for (const auto& [params, message, code] : std::vector<std::tuple<Json, std::string, int>>{
           {{{"limit", 201}}, "LIMIT_EXCEEDED: limit must be 1..200", 1002},
           {{{"limit", -1}}, "INVALID_PARAMS: limit must be a number", 1002},
           {{{"limit", nullptr}}, "INVALID_PARAMS: limit must be a number", 1002},
           {{{"cursor", 10}}, "INVALID_PARAMS: cursor must be a string", 1002},
           {{{"cursor", " 10"}}, "INVALID_PARAMS: cursor is invalid", 1002},
           {{{"source", nullptr}}, "INVALID_PARAMS: source must be a string", 1002},
           {{{"updatedAfter", "yesterday"}}, "INVALID_PARAMS: updatedAfter must be RFC3339", 1002},
       }) {
    Json err = host.call_error("plugin.session.list", [&] {
      Json p = params;
      p["pluginId"] = "p1";
      return p;
    }());
    EXPECT_EQ(err["message"], message) << params.dump();
    EXPECT_EQ(err["code"], code) << params.dump();
  }

  // The title is trimmed before it is measured: 202 characters come in, 200 remain, and that is
  // the longest title allowed.
  EXPECT_EQ(call("plugin.session.rename", "p1", {{"sessionId", ids[0]}, {"title", " " + std::string(200, 'r') + " "}}),
            (Json{{"updated", true}}));
  Json renamed = call("plugin.session.get", "p1", {{"sessionId", ids[0]}});
  EXPECT_EQ(renamed["title"], std::string(200, 'r'));
  // Renaming leaves the update time alone; this is still the 1000 milliseconds written above, so a
  // renamed session keeps its place in the list.
  EXPECT_EQ(renamed["updatedAt"], "1970-01-01T00:00:01.000Z");
  expect_refusal("plugin.session.rename", {{"sessionId", ids[0]}, {"title", std::string(201, 'r')}}, 1002,
                 "LIMIT_EXCEEDED: title exceeds 200 characters", "LIMIT_EXCEEDED");
  expect_refusal("plugin.session.rename", {{"pluginId", "p2"}, {"sessionId", ids[0]}, {"title", "t"}}, 1007,
                 "NOT_FOUND: session not found", "NOT_FOUND");

  // A `mode` that is not a string is ignored and the session goes to the trash, whereas the string
  // "Trash" further down is refused.
  EXPECT_EQ(call("plugin.session.delete", "p1", {{"sessionId", ids[1]}, {"mode", 5}}), (Json{{"deleted", true}}));
  EXPECT_EQ(call("plugin.session.list", "p1", Json::object())["items"].size(), 2u);
  expect_refusal("plugin.session.get", {{"sessionId", ids[1]}}, 1007, "NOT_FOUND: session not found", "NOT_FOUND");
  // Trashed, it is still the plugin's to trash again, and its origin still answers imports.
  EXPECT_EQ(call("plugin.session.delete", "p1", {{"sessionId", ids[1]}}), (Json{{"deleted", true}}));
  EXPECT_EQ(import("p1", session_params("e1"))["sessionId"], ids[1]);
  expect_refusal("plugin.session.delete", {{"sessionId", ids[1]}, {"mode", "Trash"}}, 1002,
                 "INVALID_PARAMS: mode must be trash or purge", "INVALID_PARAMS");
}

TEST_F(PluginSessions, PurgeRemovesEverythingOfTheSession) {
  const std::string id = imported("p1", "gone", Json::array({plugin_message("user", "quokka sighting", 1)}));
  // Shares the search word with the session to be purged, so the search afterwards shows both that
  // one hit went and that the other stayed.
  const std::string kept = imported("p1", "kept", Json::array({plugin_message("user", "quokka elsewhere", 1)}));
  const fs::path scratch = host.call("session.getScratchPath", {{"sessionId", id}})["path"].get<std::string>();
  // Makes sure that the folder exists before the purge; otherwise its absence afterwards would
  // prove nothing.
  fs::create_directories(scratch);
  ASSERT_EQ(host.call("search.query", {{"query", "quokka"}})["hits"].size(), 2u);

  // Not while a turn runs.
  const std::string turn = host.call("session.beginTurn", {{"sessionId", id}})["turnId"];
  expect_refusal("plugin.session.delete", {{"sessionId", id}, {"mode", "purge"}}, 1008, "CONFLICT: session is running",
                 "CONFLICT");
  // Ending the turn lifts the conflict and also leaves a turn behind, which gives the count on
  // `turns` below something to catch.
  host.call("session.endTurn", {{"turnId", turn}});
  expect_refusal("plugin.session.delete", {{"pluginId", "p2"}, {"sessionId", id}, {"mode", "purge"}}, 1007,
                 "NOT_FOUND: session not found", "NOT_FOUND");

  EXPECT_EQ(call("plugin.session.delete", "p1", {{"sessionId", id}, {"mode", "purge"}}), (Json{{"deleted", true}}));
  Json hits = host.call("search.query", {{"query", "quokka"}})["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["sessionId"], kept);
  EXPECT_TRUE(session_files(id).empty());
  EXPECT_FALSE(fs::exists(scratch));
  Sql sql(host.data_dir());
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM session_import_origins WHERE session_id = '" + id + "'"), 0);
  EXPECT_EQ(sql.count("SELECT COUNT(*) FROM turns WHERE session_id = '" + id + "'"), 0);
  // A purged session cannot be deleted again, unlike a trashed one, which still answers `deleted`.
  for (const char* method : {"plugin.session.get", "plugin.session.listMessages", "plugin.session.delete"})
    expect_refusal(method, {{"sessionId", id}}, 1007, "NOT_FOUND: session not found", "NOT_FOUND");
  // The origin imports again, as a new session.
  const std::string again = imported("p1", "gone");
  // A trashed session would have been returned under its old id; after a purge the origin is free
  // and the import starts anew.
  EXPECT_NE(again, id);
}

// What the session's tool calls left outside its rows goes too: review snapshots, grants,
// prompts, aborts waiting for their call and the line tags it was shown.
TEST_F(PluginSessions, PurgeLeavesNothingOfTheSessionOnDiskOrInMemory) {
  TempDir project;
  spit(project.path() / "f.txt", "one\ntwo\n");
  const std::string id = imported("p1", "tools");
  host.call("session.moveProject", {{"sessionId", id}, {"projectPath", project.path().string()}});
  // With "ask", the Write, Bash and Edit calls below stop at a permission request, which the test
  // needs in order to create a grant and a pending prompt.
  host.call("session.configure", {{"id", id}, {"mode", "agent"}, {"permissionMode", "ask"}});
  int calls = 0;
  // Sends the call without waiting and returns the request's id. Waiting here would hang on tools
  // that ask first, since their response comes only after the test has answered the prompt.
  auto tool_call = [&](const std::string& tool, const Json& args) {
    Json p{{"sessionId", id}, {"toolCallId", "call-" + std::to_string(++calls)}, {"toolName", tool},
           {"args", args}, {"mode", "agent"}};
    if (tool == "Bash") {
      p["expectedCommandShellId"] = "bash";
      p["expectedCommandShellDialect"] = "posix";
    }
    return host.send_request("tools.execute", p);
  };
  // Takes the next permission notification, whichever call raised it, so it must be called in step
  // with the calls that ask.
  auto answer = [&](const std::string& decision) {
    const Json req = host.wait_notification("permissions.request")["params"];
    host.call("permissions.resolve", {{"requestId", req["requestId"]}, {"decision", decision}});
  };

  const int64_t write = tool_call("Write", {{"path", "w.txt"}, {"content", "w\n"}});
  // Allowing for the session, not once, is what leaves the "Write" grant that is checked before
  // and after the purge.
  answer("allow-session");
  Json written = host.wait_response(Json(write))["result"];
  ASSERT_TRUE(written["content"].contains("review")) << written.dump();
  const int64_t read = tool_call("Read", {{"path", "f.txt"}});
  const Json seen = host.wait_response(Json(read))["result"];
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  const std::string seen_tag = seen["content"]["tag"];
  // The file changes after the Read, so the tag kept in `seen_tag` belongs to content that is no
  // longer on disk when the Edit uses it later.
  spit(project.path() / "f.txt", "one\nTWO\n");
  const int64_t bash = tool_call("Bash", {{"command", "true"}});
  // Takes the Bash prompt but leaves it unanswered, so the purge meets a call still waiting.
  // Taking it also keeps a later `answer` from picking up this old request.
  host.wait_notification("permissions.request");
  // Aborts a call id that has not been used yet. The same id is sent after the session is made
  // again, to see whether the abort outlived the purge.
  host.call("tools.abort", {{"sessionId", id}, {"toolCallId", "not-started"}});
  ASSERT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", id}})["grants"], Json::array({"Write"}));
  ASSERT_EQ(host.call("permissions.pending", {{"sessionId", id}})["requests"].size(), 1u);
  // Proves that a review snapshot bearing the session's id is there beforehand, so that the scan
  // after the purge has something to miss.
  bool on_disk = false;
  for (const auto& e : fs::recursive_directory_iterator(host.data_dir())) {
    on_disk |= e.path().string().find(id) != std::string::npos && e.path().string().find("review-changes") != std::string::npos;
  }
  ASSERT_TRUE(on_disk);

  EXPECT_EQ(call("plugin.session.delete", "p1", {{"sessionId", id}, {"mode", "purge"}}), (Json{{"deleted", true}}));
  // Purging does not leave the waiting caller hanging: its request ends as aborted. A call waiting
  // on a prompt does not block the purge, as a running turn does.
  Json ended = host.wait_response(Json(bash))["result"];
  EXPECT_EQ(ended["ok"], false);
  EXPECT_EQ(ended["errorCode"], "TOOL_ABORTED") << ended.dump();
  // Scans every path under the data directory for the id, folders included. It looks at names
  // only, not at what the files contain.
  for (const auto& e : fs::recursive_directory_iterator(host.data_dir())) {
    EXPECT_EQ(e.path().string().find(id), std::string::npos) << e.path();
  }
  EXPECT_EQ(host.call("permissions.listSessionGrants", {{"sessionId", id}})["grants"], Json::array());
  EXPECT_EQ(host.call("permissions.pending")["requests"], Json::array());

  // A session made again under the same id inherits nothing: not the grant, not the abort
  // meant for a call of the old one, not the tags the old one was shown.
  host.call("session.import", {{"session",
                                {{"id", id}, {"title", "again"}, {"mode", "agent"},
                                 {"projectPath", project.path().string()},
                                 {"updatedAt", "2026-01-02T00:00:00.000Z"}, {"createdAt", "2026-01-01T00:00:00.000Z"}}},
                               {"messages", Json::array()}});
  host.call("session.configure", {{"id", id}, {"mode", "agent"}, {"permissionMode", "ask"}});
  // The Edit is allowed, so the only thing left to stop it is the tag. EDIT_TAG_UNKNOWN shows that
  // the new session does not know what the old one was shown.
  const int64_t stale = tool_call("Edit", {{"path", "f.txt"}, {"tag", seen_tag}, {"ops", "PUT 1.=1:\n+ONE"}});
  answer("allow-once");
  EXPECT_EQ(host.wait_response(Json(stale))["result"]["errorCode"], "EDIT_TAG_UNKNOWN");
  // Built by hand because `tool_call` numbers its own ids and this call must reuse "not-started".
  // Had the abort survived, the call would end as aborted; instead it reaches the prompt and ends
  // with the denial given there.
  Json p{{"sessionId", id}, {"toolCallId", "not-started"}, {"toolName", "Bash"}, {"args", {{"command", "true"}}},
         {"mode", "agent"}, {"expectedCommandShellId", "bash"}, {"expectedCommandShellDialect", "posix"}};
  const int64_t late = host.send_request("tools.execute", p);
  answer("deny");
  EXPECT_EQ(host.wait_response(Json(late))["result"]["errorCode"], "TOOL_DENIED");
}

TEST_F(PluginSessions, UsageTurnsPageAcrossLiveSessions) {
  const std::string a = imported("p1", "a");
  // A session made without any plugin, to show that the usage list is not limited to imported
  // ones.
  const std::string b = create();
  for (const auto& [sid, n] : std::vector<std::pair<std::string, int>>{{a, 3}, {b, 2}}) {
    for (int i = 0; i < n; ++i) {
      const std::string turn = host.call("session.beginTurn", {{"sessionId", sid}, {"modelId", "m"}})["turnId"];
      host.call("session.endTurn",
                {{"turnId", turn},
                 {"usage", {{"inputTokens", 10 + i}, {"outputTokens", 1}, {"reasoningTokens", 4}}}});
    }
  }
  // Ends as aborted and reports no usage; the pages below must not contain it.
  const std::string aborted = host.call("session.beginTurn", {{"sessionId", b}})["turnId"];
  host.call("session.endTurn", {{"turnId", aborted}, {"status", "aborted"}});

  std::vector<std::string> seen;
  // This plugin imported nothing, yet it sees the turns of both sessions: usage is not filtered by
  // owner.
  Json params{{"pluginId", "any-plugin"}, {"limit", 2}};
  // Five turns at two a page take three pages, 2, 2 and 1. The cap of five rounds only keeps a
  // cursor that never turns null from looping for ever.
  for (int pages = 0; pages < 5; ++pages) {
    Json page = host.call("plugin.usage.listTurns", params);
    for (const auto& t : page["turns"]) {
      seen.push_back(t["turnId"]);
      EXPECT_EQ(t["reasoningTokens"], 4);
      EXPECT_EQ(t["modelId"], "m");
    }
    if (page["nextCursor"].is_null()) break;
    params["cursor"] = page["nextCursor"];
  }
  // The ids are collected with repeats, so exactly five rules out a turn served on two pages as
  // well as a lost one.
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::find(seen.begin(), seen.end(), aborted), seen.end());
  Json only_a = host.call("plugin.usage.listTurns", {{"pluginId", "p"}, {"sessionId", a}});
  EXPECT_EQ(only_a["turns"].size(), 3u);
  EXPECT_TRUE(only_a["nextCursor"].is_null());

  expect_error("plugin.usage.listTurns", Json::object(), 1002, "pluginId required", "INVALID_PARAMS");
  expect_error("plugin.usage.listTurns", {{"pluginId", "p"}, {"cursor", "bm90IGEgY3Vyc29y"}}, 1002,
               "INVALID_PARAMS: cursor is invalid", "INVALID_PARAMS");
  // Above the range this method answers INVALID_PARAMS, where the session list answers
  // LIMIT_EXCEEDED.
  expect_error("plugin.usage.listTurns", {{"pluginId", "p"}, {"limit", 501}}, 1002,
               "INVALID_PARAMS: limit must be an integer between 1 and 500", "INVALID_PARAMS");
}

TEST_F(PluginSessions, RateWindowsArePerPluginAndPerMethod) {
  for (int i = 0; i < 10; ++i) {
    // Failed calls count too.
    Json p = i % 2 ? session_params("r" + std::to_string(i)) : Json{{"title", "no source"}};
    // Odd rounds are complete imports and even ones lack a source, so five of the ten calls that
    // fill the window fail.
    p["pluginId"] = "busy";
    if (i % 2) p["source"] = "s";
    host.request("plugin.session.import", p);
  }
  // The eleventh call is valid in itself, so only the full window can refuse it.
  expect_error("plugin.session.import", [] {
    Json p = session_params("r-last");
    p["pluginId"] = "busy";
    p["source"] = "s";
    return p;
  }(), 1006, "plugin import rate exceeded", "RATE_LIMITED");
  EXPECT_EQ(import("calm", session_params("r0"))["imported"], true);

  // Deletions and batches have windows of their own.
  const std::string id = imported("calm", "del");
  expect_error("plugin.session.delete", {{"sessionId", id}}, 1002, "pluginId required", "INVALID_PARAMS");
  // The session belongs to "calm", so these twenty deletions by "busy" do not succeed but still
  // use up its window. The next one gets 1006 and not NOT_FOUND, so the rate is checked before the
  // session is looked up.
  for (int i = 0; i < 20; ++i) host.request("plugin.session.delete", {{"pluginId", "busy"}, {"sessionId", id}});
  expect_error("plugin.session.delete", {{"pluginId", "busy"}, {"sessionId", id}}, 1006, "plugin delete rate exceeded",
               "RATE_LIMITED");
  EXPECT_EQ(call("plugin.session.delete", "calm", {{"sessionId", id}}), (Json{{"deleted", true}}));
  // Five empty batches are accepted although the import and delete windows of "busy" are already
  // full; the sixth is refused under the batch window.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(call("plugin.session.importBatch", "busy", {{"source", "s"}, {"sessions", Json::array()}})["failed"], 0);
  expect_error("plugin.session.importBatch", {{"pluginId", "busy"}, {"source", "s"}, {"sessions", Json::array()}},
               1006, "plugin batch import rate exceeded", "RATE_LIMITED");
  // Reading methods have no window.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(call("plugin.session.list", "busy", Json::object())["items"].is_array());
}

}  // namespace
}  // namespace kivo::testing
