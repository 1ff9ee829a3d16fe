// Read, Write and Edit through tools.execute on the real host: tagged windows, the refusals an
// Edit meets with a made-up, unchanged or unseen anchor, byte-exact round trips of CRLF and
// marked files, what workspace changes make the host forget, and a move destination counted
// as a second path of the call.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_client.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

std::string numbered(int n) { return kivo::testing::numbered_lines(1, n, "line "); }

class FileToolsE2E : public ::testing::Test {
 protected:
  Json run(const std::string& tool, const Json& args) { return t.execute(t.params(sid, tool, args)); }
  Json read(const std::string& path, const Json& extra = Json::object()) {
    Json args{{"path", path}};
    for (const auto& [k, v] : extra.items()) args[k] = v;
    Json r = run("Read", args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["content"];
  }
  Json edit(const std::string& path, const Json& tag, const std::string& ops) {
    Json args{{"path", path}, {"ops", ops}};
    if (!tag.is_null()) args["tag"] = tag;
    return run("Edit", args);
  }

  ToolHost t;
  HostProcess& host = t.host;
  std::string sid = t.session();
};

TEST_F(FileToolsE2E, TaggedReadsAndTheRefusalsOfEdit) {
  spit(t.project() / "f.txt", numbered(10));
  Json window = read("f.txt", {{"limit", 3}});
  const std::string tag = window["tag"];
  EXPECT_TRUE(window["content"].get<std::string>().starts_with("[f.txt#" + tag + "]\n1:line 1\n")) << window.dump();
  EXPECT_EQ(window["lineCount"], 3);
  EXPECT_EQ(window["totalLines"], 10);

  struct Case {
    Json tag;
    std::string ops;
    std::string code;
  };
  const std::string made_up = tag == "ABCD" ? "ABCE" : "ABCD";
  const std::vector<Case> refusals{
      {nullptr, "PUT 1.=1:\n+x", "EDIT_TAG_REQUIRED"},
      {made_up, "PUT 1.=1:\n+x", "EDIT_TAG_UNKNOWN"},
      {made_up, "REM", "EDIT_TAG_UNKNOWN"},
      {tag, "PUT 2.=2:\n+line 2", "EDIT_NO_CHANGE"},
  };
  for (const auto& c : refusals) {
    Json r = edit("f.txt", c.tag, c.ops);
    EXPECT_EQ(r["ok"], false) << c.ops;
    EXPECT_EQ(r["errorCode"], c.code) << c.ops << " " << r.dump();
  }
  EXPECT_EQ(slurp(t.project() / "f.txt"), numbered(10));

  // Line 8 was never shown: refused with the line inlined, and the same call then passes.
  const std::string ops = "PUT 8.=8:\n+eight";
  Json unseen = edit("f.txt", tag, ops);
  EXPECT_EQ(unseen["errorCode"], "EDIT_LINES_UNSEEN") << unseen.dump();
  EXPECT_EQ(unseen["content"]["unseenLines"][0], (Json{{"line", 8}, {"text", "line 8"}, {"clipped", false}}));
  EXPECT_EQ(slurp(t.project() / "f.txt"), numbered(10));
  Json done = edit("f.txt", tag, ops);
  ASSERT_EQ(done["ok"], true) << done.dump();
  std::string expected = numbered(10);
  expected.replace(expected.find("line 8\n"), 7, "eight\n");
  EXPECT_EQ(slurp(t.project() / "f.txt"), expected);
  EXPECT_EQ(done["content"]["tag"], read("f.txt")["tag"]);
}

TEST_F(FileToolsE2E, CrlfAndMarkedFilesRoundTripByteForByte) {
  const std::string bom = "\xEF\xBB\xBF";
  const fs::path file = t.project() / "w.txt";
  spit(file, bom + "alpha\r\nbeta\r\ngamma\r\n");
  Json window = read("w.txt");
  const std::string content = window["content"];
  EXPECT_EQ(content.find('\r'), std::string::npos) << content;
  EXPECT_EQ(content.find(bom), std::string::npos) << content;

  // A script written with CRLF rows leaves no stray carriage return.
  Json r = edit("w.txt", window["tag"], "PUT 2.=2:\r\n+BETA\r\nPUT >$:\r\n+delta\r\n");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(slurp(file), bom + "alpha\r\nBETA\r\ngamma\r\ndelta\r\n");
  // Read again, edit nothing but one line: every other byte stays.
  r = edit("w.txt", read("w.txt")["tag"], "PUT 1.=1:\n+ALPHA");
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(slurp(file), bom + "ALPHA\r\nBETA\r\ngamma\r\ndelta\r\n");

  for (const std::string& bytes : {bom + "x\r\ny\r\n", std::string("no final break\r\nend"), bom + "lf\nonly\n"}) {
    r = run("Write", {{"path", "w.txt"}, {"content", bytes}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(slurp(file), bytes);
    EXPECT_EQ(r["content"]["tag"], read("w.txt")["tag"]);
  }
}

TEST_F(FileToolsE2E, WorkspaceChangesForgetWhatWasSeen) {
  const fs::path file = t.project() / "f.txt";
  const fs::path other = t.dir_.path() / "other";
  fs::create_directories(other);
  auto fresh_edit = [&] {
    return edit("f.txt", read("f.txt")["tag"], "PUT 1.=1:\n+x");
  };
  // A tag read before the file changed is known to be stale; once the host forgot what the
  // session saw, the same tag is one it never recorded.
  for (const std::string method : {"workspace.set", "workspace.clear"}) {
    spit(file, "one\ntwo\n");
    const std::string tag = read("f.txt")["tag"];
    spit(file, "one\ntwo\nthree\n");
    EXPECT_EQ(edit("f.txt", tag, "PUT 1.=1:\n+x")["errorCode"], "EDIT_TAG_MISMATCH") << method;
    host.call(method, method == "workspace.set" ? Json{{"path", other.string()}} : Json::object());
    EXPECT_EQ(edit("f.txt", tag, "PUT 1.=1:\n+x")["errorCode"], "EDIT_TAG_UNKNOWN") << method;
    EXPECT_EQ(slurp(file), "one\ntwo\nthree\n");
  }
  // A fresh Read makes the file editable again.
  EXPECT_EQ(fresh_edit()["ok"], true);
}

TEST_F(FileToolsE2E, AMoveDestinationIsASecondPathOfTheCall) {
  auto external = [&](const std::string& ops) {
    Json r = host.call("permissions.evaluate",
                       {{"sessionId", sid}, {"toolName", "Edit"}, {"args", {{"path", "f.txt"}, {"tag", "0000"}, {"ops", ops}}}});
    return r["externalPathPermission"];
  };
  EXPECT_EQ(external("PUT 1.=1:\n+x"), false);
  EXPECT_EQ(external("MV docs/g.txt"), false);
  EXPECT_EQ(external("MV ../elsewhere/g.txt"), true);
  EXPECT_EQ(external("PUT 1.=1:\n+x\nMV /tmp/g.txt"), true);

  // In "ask" mode the scratch folder takes an Edit without asking only when both ends are there.
  const std::string ask = t.session("ask");
  const std::string scratch = host.call("session.getScratchPath", {{"sessionId", ask}})["path"];
  Json w = t.execute(t.params(ask, "Write", {{"path", scratch + "/a.txt"}, {"content", "a\n"}}));
  ASSERT_EQ(w["ok"], true) << w.dump();
  const std::string tag = w["content"]["tag"];
  const size_t prompts = t.count("permissions.request");
  Json inside = t.execute(t.params(ask, "Edit", {{"path", scratch + "/a.txt"}, {"tag", tag}, {"ops", "MV " + scratch + "/b.txt"}}));
  EXPECT_EQ(inside["ok"], true) << inside.dump();
  EXPECT_EQ(t.count("permissions.request"), prompts);
  EXPECT_EQ(slurp(fs::path(scratch) / "b.txt"), "a\n");

  const int64_t id = t.start(t.params(ask, "Edit", {{"path", scratch + "/b.txt"}, {"tag", tag}, {"ops", "MV moved.txt"}}));
  t.resolve(host.wait_notification("permissions.request")["params"]["requestId"], "deny");
  EXPECT_EQ(t.finish(id)["errorCode"], "TOOL_DENIED");
  EXPECT_TRUE(fs::exists(fs::path(scratch) / "b.txt"));
  EXPECT_FALSE(fs::exists(t.project() / "moved.txt"));
}

}  // namespace
}  // namespace kivo::testing
