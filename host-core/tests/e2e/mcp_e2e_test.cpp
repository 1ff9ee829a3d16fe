// mcp.* through the real host: server files as written, the built-in record, the transport
// rules of upsert, the active list and transfers between levels.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "capability_host_test.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The host reserves this id. A hand-written file that claims it is left out of the list, and
// upsert, remove, setScope and transfer refuse it.
constexpr const char* kBuiltin = "mcp-norquil-default";
// One text serves all four refusing methods, so a change of wording shows up in several tests at
// once. Only the enabled flag of this record can be changed.
const char* const kBuiltinRefusal = "MCP_INVALID: Norquil is built in and cannot be edited, removed or moved";

// Helpers work on two sides: upsert and ids go through the host, while server_file and mode_of
// touch the disk directly. Tests can therefore prepare files the host did not write and check what
// it left behind.
class Mcp : public CapabilityHostTest {
 protected:
  // Serves for creating and for updating. An update passes just the id and the keys to change,
  // because the host merges them into the stored record.
  Json upsert(const Json& server) { return host.call("mcp.upsert", Json{{"server", server}})["server"]; }
  // Keeps the order of the response, so comparing the result checks sorting as well as membership.
  // It works for mcp.active too, since both methods answer with a "servers" array.
  std::vector<std::string> ids(const Json& params = Json::object(), const std::string& method = "mcp.list") {
    std::vector<std::string> out;
    const Json result = host.call(method, params);
    for (const auto& r : result["servers"]) out.push_back(r["id"].get<std::string>());
    return out;
  }
  // The text is joined without JSON escaping, so id and label must not contain quotes or
  // backslashes. The file name is chosen apart from the id, which lets two files claim the same
  // one.
  void server_file(const fs::path& p, const std::string& id, const std::string& label) {
    spit(p, R"({"id":")" + id + R"(","label":")" + label + R"(","transport":"stdio","command":"run"})");
  }
  // An empty label leaves the key out altogether, and the host then uses the id as the label.
  Json stdio(const std::string& id, const std::string& label = "") {
    Json s{{"id", id}, {"transport", "stdio"}, {"command", "run"}};
    if (!label.empty()) s["label"] = label;
    return s;
  }
  mode_t mode_of(const fs::path& p) {
    // Zero-initialised, so a failed stat yields mode 0, which cannot match the 0600 or 0700 the
    // tests expect.
    struct ::stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison with
    // 0600 also proves those are clear.
    return st.st_mode & 07777;
  }
};

TEST_F(Mcp, GlobalListHoldsTheBuiltInRecordAndHandEditedFiles) {
  const Json listed = host.call("mcp.list");
  EXPECT_EQ(listed["statuses"], Json::array());
  ASSERT_EQ(listed["servers"].size(), 1u);
  const Json builtin = listed["servers"][0];
  EXPECT_EQ(builtin["id"], kBuiltin);
  EXPECT_EQ(builtin["label"], "Norquil");
  EXPECT_EQ(builtin["transport"], "http");
  EXPECT_EQ(builtin["createdAt"], "2026-10-03T00:00:00Z");
  EXPECT_FALSE(builtin.contains("path"));
  const std::string url = builtin["url"];
  EXPECT_TRUE(url.starts_with("https://")) << url;
  EXPECT_NE(url.find("/mcp?apikey="), std::string::npos) << url;
  // "apikey=" is 7 characters long, so the difference is the length of what follows it. This holds
  // only while the key is the last part of the url; a further parameter would be counted too.
  EXPECT_EQ(url.size() - url.find("apikey=") - 7, 3u) << url;  // a placeholder, no real key

  // Two files claim id x, one claims the built-in id and one is not valid JSON. The host is
  // already running, so the next list also shows that it picks up files added by hand.
  server_file(global("servers") / "a.json", "x", "First");
  server_file(global("servers") / "b.json", "x", "Second");
  server_file(global("servers") / "other.json", "y", "Why");
  server_file(global("servers") / "fake.json", kBuiltin, "Fake");
  spit(global("servers") / "broken.json", "{");
  const Json servers = host.call("mcp.list")["servers"];
  // The order is by label: First, Norquil, Why. The duplicate, the false built-in and the broken
  // file drop out without failing the call.
  EXPECT_EQ(ids(), (std::vector<std::string>{"x", kBuiltin, "y"}));
  // The path tells which duplicate won: a.json supplied the record and b.json was ignored.
  EXPECT_EQ(servers[0]["path"], (global("servers") / "a.json").string());
  EXPECT_EQ(servers[2]["path"], (global("servers") / "other.json").string());

  server_file(in_project("servers") / "1.json", "b", "beta");
  server_file(in_project("servers") / "2.json", "c", "Alpha");
  server_file(in_project("servers") / "3.json", "a", "alpha");
  const Json q{{"level", "project"}, {"projectPath", project}};
  // Labels are compared without case, so "Alpha" and "alpha" tie and the id decides: a before c,
  // then beta. A bytewise comparison would give c, a, b. The built-in record is not part of a
  // project list.
  EXPECT_EQ(ids(q), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(host.call("mcp.list", q)["servers"][0]["scope"], (Json{{"mode", "projects"}, {"projects", {project}}}));
}

TEST_F(Mcp, UpsertWritesTheNineKeysPrivately) {
  // The padding around label and command and the env keys given out of order are deliberate input:
  // the stored file must show them trimmed and sorted.
  const Json r = upsert({{"id", "git"}, {"label", " Git "}, {"transport", "stdio"}, {"command", " git-mcp "},
                         {"args", {"--repo", "."}}, {"env", {{"TOKEN", "t"}, {"A_B", "1"}}}, {"enabled", false}});
  const fs::path f = global("servers") / "git.json";
  // Compares the whole file, so key order and indentation count. Unset values are written as null
  // or an empty object, and the enabled flag is not in the file although the response reports it.
  EXPECT_EQ(slurp(f),
            "{\n  \"id\": \"git\",\n  \"label\": \"Git\",\n  \"description\": null,\n  \"transport\": \"stdio\",\n"
            "  \"command\": \"git-mcp\",\n  \"args\": [\n    \"--repo\",\n    \".\"\n  ],\n  \"env\": {\n"
            "    \"A_B\": \"1\",\n    \"TOKEN\": \"t\"\n  },\n  \"url\": null,\n  \"headers\": {}\n}");
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(mode_of(global("servers")), 0700u);
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["path"], f.string());
  // The response leaves out what the file stores as null or empty, so clients must test for the
  // key and not for null.
  EXPECT_FALSE(r.contains("url"));
  EXPECT_FALSE(r.contains("headers"));

  // An update of the label only keeps everything else; a transport change keeps nothing of it.
  upsert({{"id", "git"}, {"label", "Git Tools"}, {"description", "repo tools"}});
  // An empty description does not clear the stored one; it counts as not given, just like the
  // missing label.
  Json kept = upsert({{"id", "git"}, {"description", ""}});
  EXPECT_EQ(kept["label"], "Git Tools");
  EXPECT_EQ(kept["description"], "repo tools");
  EXPECT_EQ(kept["command"], "git-mcp");
  EXPECT_EQ(kept["args"], (Json{"--repo", "."}));
  EXPECT_EQ(kept["enabled"], false);
  const Json web = host.call("mcp.upsert", {{"id", "git"}, {"transport", "http"}, {"url", " HTTPS://Example.com/mcp "},
                                            {"args", nullptr}})["server"];
  // The url is trimmed but not normalised: the case of scheme and host stays as typed.
  EXPECT_EQ(web["url"], "HTTPS://Example.com/mcp");
  for (const char* gone : {"command", "args", "env"}) EXPECT_FALSE(web.contains(gone)) << gone;
  // The id is trimmed before use, so both the default label and the file name come out as
  // "spaced".
  EXPECT_EQ(upsert({{"id", "  spaced  "}, {"transport", "stdio"}, {"command", "run"}})["label"], "spaced");
  EXPECT_TRUE(fs::exists(global("servers") / "spaced.json"));
  // Only the id of the built-in server is reserved. Its label is free for others, although two
  // ordinary servers at one level may not share a label.
  EXPECT_EQ(upsert(stdio("nq", "Norquil"))["label"], "Norquil");
}

TEST_F(Mcp, UpsertRefusals) {
  // Gives the table a label to collide with; "WEATHER" there differs from it only in case.
  upsert(stdio("weather", "Weather"));
  struct Case {
    Json input;
    int64_t code;
    std::string message;
  };
  const std::string too_long(4097, 'x');
  // Presence matters more than content in several rows: an empty url, args or env is still refused
  // for the wrong transport. "a..b" shows that the command check looks for the substring, not for
  // a path segment. The last row has no transport either, so the level must be checked first.
  const std::vector<Case> cases = {
      {{{"id", kBuiltin}, {"transport", "http"}, {"url", "https://h"}}, 1015, kBuiltinRefusal},
      {{{"id", "w2"}, {"label", "WEATHER"}, {"transport", "stdio"}, {"command", "c"}}, 1015,
       "MCP_INVALID: a server with this name already exists at this level"},
      {{{"id", "9bad"}, {"transport", "stdio"}, {"command", "c"}}, 1015, "MCP_INVALID: id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"},
      {{{"id", "s"}, {"transport", "ws"}}, 1015, "MCP_INVALID: transport must be \"stdio\" or \"http\""},
      {{{"id", "s"}}, 1015, "MCP_INVALID: transport must be \"stdio\" or \"http\""},
      {{{"id", "s"}, {"transport", "stdio"}}, 1015, "MCP_INVALID: a stdio server requires command"},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "../bin/x"}}, 1015, "MCP_INVALID: command must not contain \"..\""},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "a..b"}}, 1015, "MCP_INVALID: command must not contain \"..\""},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"url", ""}}, 1015,
       "MCP_INVALID: a stdio server must not set url or headers"},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"env", {{"1A", "v"}}}}, 1015,
       "MCP_INVALID: env key \"1A\" is not allowed"},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"env", {{"A-B", "v"}}}}, 1015,
       "MCP_INVALID: env key \"A-B\" is not allowed"},
      {{{"id", "s"}, {"transport", "stdio"}, {"command", "c"}, {"args", {too_long}}}, 1015, "MCP_INVALID: args is too long"},
      {{{"id", "s"}, {"label", too_long}, {"transport", "stdio"}, {"command", "c"}}, 1015, "MCP_INVALID: label is too long"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "https://h"}, {"args", Json::array()}}, 1015,
       "MCP_INVALID: an http server must not set command, args or env"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "https://h"}, {"env", Json::object()}}, 1015,
       "MCP_INVALID: an http server must not set command, args or env"},
      {{{"id", "h"}, {"transport", "http"}}, 1015, "MCP_INVALID: an http server requires url"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "example.com/mcp"}}, 1015, "MCP_INVALID: url must be absolute"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "https:///mcp"}}, 1015, "MCP_INVALID: url must include a host"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "https://:80/x"}}, 1015, "MCP_INVALID: url must include a host"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "ftp://h/x"}}, 1015, "MCP_INVALID: url must use http or https"},
      {{{"id", "h"}, {"transport", "http"}, {"url", "https://h"}, {"headers", {{"X_Y", "v"}}}}, 1015,
       "MCP_INVALID: header key \"X_Y\" is not allowed"},
      {{{"id", "p"}, {"level", "project"}, {"transport", "stdio"}, {"command", "c"}}, 1018,
       "CAPABILITY_INVALID: projectPath is required for project MCP servers"},
      {{{"id", "p"}, {"level", "Global"}}, 1018, "CAPABILITY_INVALID: unknown level \"Global\""},
  };
  for (const auto& c : cases) {
    // The table uses two codes, and the error name is derived from them: 1015 goes with
    // MCP_INVALID, and anything else is taken as CAPABILITY_INVALID. A row with a third code needs
    // this mapping extended.
    expect_error("mcp.upsert", Json{{"server", c.input}}, c.code, c.message,
                 c.code == 1015 ? "MCP_INVALID" : "CAPABILITY_INVALID");
  }
  // No refused row left a server behind.
  EXPECT_EQ(ids(), (std::vector<std::string>{kBuiltin, "weather"}));
  // Accepted forms of the same rules.
  for (const char* url : {"http://user:pw@host:8080/p", "https://[::1]:9/x", "HTTP://h"}) {
    // The id stays the same, so the second and third rounds are updates. User info, an IPv6 host
    // and an upper-case scheme pass and come back unchanged.
    EXPECT_EQ(upsert({{"id", "u"}, {"transport", "http"}, {"url", url}, {"headers", {{"X-Api-Key2", "v"}}}})["url"], url);
  }
  // A null url or headers counts as not set, unlike the empty url refused above, and a single dot
  // in the command is allowed.
  EXPECT_EQ(upsert({{"id", "dots"}, {"transport", "stdio"}, {"command", "./bin/server"}, {"env", {{"_A1", "v"}}},
                    {"url", nullptr}, {"headers", nullptr}})["command"],
            "./bin/server");
  Json other_level = stdio("w3", "WEATHER");
  other_level["level"] = "project";
  other_level["projectPath"] = project;
  EXPECT_EQ(upsert(other_level)["level"], "project");  // the same name at another level

  // Input of the wrong shape fails while it is being read, with code 1002, before the server rules
  // with code 1015 come into play.
  expect_error("mcp.upsert", {{"server", nullptr}}, 1002, "invalid type: null, expected struct McpServerInput",
               "INVALID_PARAMS");
  expect_error("mcp.upsert", {{"transport", "stdio"}}, 1002, "missing field `id`", "INVALID_PARAMS");
  // Flat params work like {"server": ...}.
  EXPECT_EQ(host.call("mcp.upsert", {{"id", "flat"}, {"transport", "stdio"}, {"command", "c"}})["server"]["id"], "flat");
}

TEST_F(Mcp, UpsertUpdatesAServerInItsOwnFileAndNeverWritesOverAnother) {
  server_file(global("servers") / "other.json", "x", "Ex");
  // The server is found by the id inside the file, not by the file name. Writing to x.json instead
  // would leave two files claiming id x.
  upsert({{"id", "x"}, {"label", "Renamed"}});
  EXPECT_FALSE(fs::exists(global("servers") / "x.json"));
  EXPECT_NE(slurp(global("servers") / "other.json").find("\"label\": \"Renamed\""), std::string::npos);
  EXPECT_EQ(mode_of(global("servers") / "other.json"), 0600u);

  // An unreadable x2.json is someone's file: a new server x2 does not replace it.
  spit(global("servers") / "x2.json", "{ half a file");
  // The file cannot be parsed, so no server x2 is known and the upsert counts as a new one. Only
  // the check that the destination exists keeps the content.
  expect_error("mcp.upsert", {{"server", stdio("x2")}}, 1015,
               "MCP_INVALID: destination already exists: " + (global("servers") / "x2.json").string(), "MCP_INVALID");
  EXPECT_EQ(slurp(global("servers") / "x2.json"), "{ half a file");
}

TEST_F(Mcp, AtMost128ServersALevel) {
  for (int i = 0; i < 128; ++i) server_file(global("servers") / ("s" + std::to_string(i) + ".json"), "s" + std::to_string(i), "S" + std::to_string(i));
  expect_error("mcp.upsert", {{"server", stdio("one-more")}}, 1015, "MCP_INVALID: at most 128 MCP servers", "MCP_INVALID");
  // The limit applies to adding a server; with 128 present, an existing one can still be changed.
  EXPECT_EQ(upsert({{"id", "s5"}, {"label", "Still editable"}})["label"], "Still editable");
  std::filesystem::remove(global("servers") / "s0.json");
  // 127 files remain after the removal, so one more fits. The built-in record does not count, or
  // the level would still be full.
  EXPECT_EQ(upsert(stdio("one-more"))["id"], "one-more");
}

TEST_F(Mcp, ActiveListsAndFlags) {
  upsert(stdio("gt", "git tools"));
  upsert(stdio("w", "Weather"));
  Json local = stdio("pgt", "Git Tools");
  local["level"] = "project";
  local["projectPath"] = project;
  local["enabled"] = false;
  upsert(local);
  local = stdio("pn", "Norquil");
  local["level"] = "project";
  local["projectPath"] = project;
  upsert(local);
  // A disabled project server still hides the global one of its name; the built-in is never hidden.
  EXPECT_EQ(ids({{"projectPath", project}}, "mcp.active"), (std::vector<std::string>{kBuiltin, "pn", "w"}));
  EXPECT_EQ(ids(Json::object(), "mcp.active"), (std::vector<std::string>{"gt", kBuiltin, "w"}));
  EXPECT_EQ(host.call("mcp.active", {{"projectPath", project}})["statuses"], Json::array());
  expect_error("mcp.active", {{"projectPath", " "}}, 1018, "CAPABILITY_INVALID: projectPath is required",
               "CAPABILITY_INVALID");

  // The built-in server can be switched like any other; a global server off for one project only.
  EXPECT_EQ(host.call("mcp.setEnabled", {{"id", kBuiltin}})["server"]["enabled"], false);
  EXPECT_EQ(host.call("mcp.setEnabled", {{"id", "w"}, {"projectPath", project}})["server"]["enabled"], false);
  // The built-in server is off everywhere, w is off for this project and gt is still hidden, which
  // leaves pn. In the next check another project sees gt and w, so the flag for w did not spread.
  EXPECT_EQ(ids({{"projectPath", project}}, "mcp.active"), (std::vector<std::string>{"pn"}));
  EXPECT_EQ(ids({{"projectPath", "/elsewhere"}}, "mcp.active"), (std::vector<std::string>{"gt", "w"}));
  const std::string before = slurp(state_file("mcp"));
  // An unknown id answers null, not an error, and the state file must stay byte for byte the same,
  // so no flag is stored for a server that does not exist.
  EXPECT_EQ(host.call("mcp.setEnabled", {{"id", "nope"}, {"enabled", true}}), (Json{{"server", nullptr}}));
  EXPECT_EQ(slurp(state_file("mcp")), before);

  // Scopes are not stored; the built-in server takes none.
  EXPECT_EQ(host.call("mcp.setScope", {{"id", "w"}, {"mode", "projects"}})["server"]["scope"]["mode"], "global");
  // Without a level the lookup is at global level, where the project server pn is not found.
  EXPECT_EQ(host.call("mcp.setScope", {{"id", "pn"}, {"mode", "projects"}}), (Json{{"server", nullptr}}));
  expect_error("mcp.setScope", {{"id", kBuiltin}}, 1015, kBuiltinRefusal, "MCP_INVALID");
}

TEST_F(Mcp, Remove) {
  upsert(stdio("gone"));
  // Stores a flag first, so that the state file below can prove that removing the server also
  // removes its flag. A leftover would apply to a later server with the same id.
  host.call("mcp.setEnabled", {{"id", "gone"}});
  EXPECT_EQ(host.call("mcp.remove", {{"id", "gone"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(global("servers") / "gone.json"));
  EXPECT_EQ(slurp(state_file("mcp")), "{\n  \"values\": {}\n}");
  // Removing twice is not an error; the second answer just says that nothing was removed.
  EXPECT_EQ(host.call("mcp.remove", {{"id", "gone"}}), (Json{{"ok", false}}));
  expect_error("mcp.remove", {{"id", kBuiltin}}, 1015, kBuiltinRefusal, "MCP_INVALID");
  expect_error("mcp.remove", {{"id", "x"}, {"level", "project"}}, 1018, "projectPath required for project capability queries",
               "CAPABILITY_INVALID");
}

TEST_F(Mcp, TransferMovesOrRewritesTheFile) {
  Json p = stdio("x", "Tools");
  p["level"] = "project";
  p["projectPath"] = project;
  p["env"] = {{"TOKEN", "t"}};
  upsert(p);
  // Switches the server off so the test can see whether the flag travels with the file to the
  // other level.
  host.call("mcp.setEnabled", {{"id", "x"}, {"level", "project"}, {"projectPath", project}});
  // The escape is one trailing backslash. The path must still be recognised as the same project
  // that upsert was given without it.
  const Json from{{"level", "project"}, {"projectPath", project + "\\"}};
  // No collision: the file moves as it is.
  Json r = host.call("mcp.transfer", {{"id", "x"}, {"from", from}, {"to", {{"level", "global"}}}})["server"];
  EXPECT_EQ(r["id"], "x");
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["env"], (Json{{"TOKEN", "t"}}));
  EXPECT_FALSE(fs::exists(in_project("servers") / "x.json"));
  EXPECT_TRUE(fs::exists(global("servers") / "x.json"));

  // A colliding id is suffixed; the label only when a label collides.
  upsert(p);
  // The global level now holds x with the label "Tools", so both collide and both get the number
  // 2. The id is also stored inside the file, which is why a plain move is not enough here.
  r = host.call("mcp.transfer", {{"id", "x"}, {"from", from}, {"to", {{"level", "global"}}}})["server"];
  EXPECT_EQ(r["id"], "x-2");
  EXPECT_EQ(r["label"], "Tools (2)");
  EXPECT_NE(slurp(global("servers") / "x-2.json").find("\"id\": \"x-2\""), std::string::npos);
  EXPECT_EQ(mode_of(global("servers") / "x-2.json"), 0600u);
  EXPECT_FALSE(fs::exists(in_project("servers") / "x.json"));
  p["label"] = "Fresh";
  upsert(p);
  r = host.call("mcp.transfer", {{"id", "x"}, {"from", from}, {"to", {{"level", "global"}}}})["server"];
  // x and x-2 are taken, so the next free suffix is 3. "Fresh" collides with nothing and stays as
  // it is.
  EXPECT_EQ(r["id"], "x-3");
  EXPECT_EQ(r["label"], "Fresh");

  // The same place, and global to global: unchanged.
  r = host.call("mcp.transfer", {{"id", "x"}, {"from", {{"level", "global"}, {"projectPath", "/a"}}},
                                 {"to", {{"level", "global"}, {"projectPath", "/b"}}}})["server"];
  // projectPath has no meaning at global level, so /a and /b name the same place and the file is
  // not moved or renamed.
  EXPECT_EQ(r["path"], (global("servers") / "x.json").string());
  // The built-in server, x, x-2 and x-3: the transfer to the same place made no copy.
  EXPECT_EQ(ids().size(), 4u);
  expect_error("mcp.transfer", {{"id", kBuiltin}, {"from", {{"level", "global"}}}, {"to", from}}, 1015, kBuiltinRefusal,
               "MCP_INVALID");
  // An unknown id is an error here, while remove and setEnabled answer it with a plain result.
  expect_error("mcp.transfer", {{"id", "nope"}, {"from", {{"level", "global"}}}, {"to", from}}, 1015,
               "MCP_INVALID: unknown MCP server \"nope\"", "MCP_INVALID");
}

}  // namespace
}  // namespace kivo::testing
