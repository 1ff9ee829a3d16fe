// Change review through the real host: the review record in Write and Edit results, meta.json
// on disk, review.rollback with its answers, the transcript's review state and the line-tag
// store after a rollback, and the removal of snapshots with their session, by delete and by
// the start-up sweep.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host_client.hpp"
#include "session_host_test.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Runs the Write, Read and Edit tools through a real host process, then checks the review record
// in their results, the snapshot kept on disk and what undoing the change does to the file, the
// transcript and the tags. The fixture owns one tool host and one session, and its helpers act on
// that session unless a test passes another. A test takes the review object out of a tool result
// and hands it to rollback or folder, which need only its snapshotId.
class ChangeReviewE2E : public ::testing::Test {
 protected:
  Json run(const std::string& tool, const Json& args) {
    Json r = t.execute(t.params(sid, tool, args));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r["content"];
  }
  Json rollback(const Json& review) {
    // The answer goes back unchecked because conflict and alreadyRolledBack are ordinary results
    // here, not errors, so each caller compares the status it expects.
    return host.call("review.rollback", {{"sessionId", sid}, {"snapshotId", review["snapshotId"]}});
  }
  // Takes the session explicitly, since SnapshotsGoWithTheirSession also looks for the snapshot of
  // a second session.
  fs::path folder(const std::string& session, const Json& review) {
    return host.data_dir() / "review-changes" / session / review["snapshotId"].get<std::string>();
  }

  // t must stay declared first: members are initialised in declaration order, and both the host
  // reference and the session id come out of t.
  ToolHost t;
  HostProcess& host = t.host;
  std::string sid = t.session();
};

TEST_F(ChangeReviewE2E, WriteRollbackAndConflict) {
  Json written = run("Write", {{"path", "notes/a.txt"}, {"content", "one\ntwo\n"}});
  const Json review = written["review"];
  EXPECT_EQ(review["status"], "added");
  EXPECT_EQ(review["operation"], "write");
  EXPECT_EQ(review["path"], "notes/a.txt");
  EXPECT_EQ(review["state"], "active");
  // A new file has no old lines, so the old side of the hunk is "-1,0". Only the prefix is
  // compared, which leaves the new side's line count open.
  EXPECT_TRUE(review["hunks"][0]["header"].get<std::string>().starts_with("@@ -1,0 +1,")) << review.dump();
  EXPECT_EQ(review["additions"], 2);

  const std::string meta = slurp(folder(sid, review) / "meta.json");
  EXPECT_TRUE(meta.ends_with("\n}") && !meta.ends_with("\n")) << meta;
  // Collects where each key starts, so that sorted positions prove the keys are written in this
  // order. A missing key yields npos and is reported by name in the loop.
  std::vector<size_t> at;
  for (const char* key : {"\"version\"", "\"sessionId\"", "\"messageId\"", "\"path\"", "\"operation\"",
                          "\"beforeExists\"", "\"afterExists\"", "\"afterHash\"", "\"reversible\"", "\"state\""}) {
    at.push_back(meta.find(key));
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << meta;
  // The file did not exist before the Write, so there is no earlier content to hash and the key is
  // left out.
  EXPECT_EQ(meta.find("beforeHash"), std::string::npos);

  Json r = rollback(review);
  EXPECT_EQ(r, (Json{{"status", "rolledBack"}, {"snapshotId", review["snapshotId"]},
                     {"messageId", review["messageId"]}, {"path", "notes/a.txt"}}));
  // Undoing an added file means deleting it, not emptying it.
  EXPECT_FALSE(fs::exists(t.project() / "notes" / "a.txt"));
  EXPECT_EQ(rollback(review)["status"], "alreadyRolledBack");

  // An Edit whose file changed since it: refused, the file as the user left it.
  spit(t.project() / "f.txt", "a\nb\n");
  const std::string tag = run("Read", {{"path", "f.txt"}})["tag"];
  Json edited = run("Edit", {{"path", "f.txt"}, {"tag", tag}, {"ops", "PUT 2.=2:\n+B"}});
  EXPECT_EQ(edited["review"]["status"], "modified");
  EXPECT_EQ(edited["review"]["hunks"][0]["header"], "@@ -1,2 +1,2 @@");
  spit(t.project() / "f.txt", "a\nB\nuser line\n");
  EXPECT_EQ(rollback(edited["review"])["status"], "conflict");
  EXPECT_EQ(slurp(t.project() / "f.txt"), "a\nB\nuser line\n");

  // Errors of the method.
  Json err = host.call_error("review.rollback", {{"sessionId", sid}});
  EXPECT_EQ(err["code"], 1002);
  EXPECT_EQ(err["message"], "snapshotId required");
  EXPECT_EQ(host.call_error("review.rollback", {{"snapshotId", "x"}})["message"], "sessionId required");
  // An id shaped like a path is refused for its form, with a message different from the one for a
  // well-formed id that matches no snapshot.
  err = host.call_error("review.rollback", {{"sessionId", sid}, {"snapshotId", "../x"}});
  EXPECT_EQ(err["code"], 1000);
  EXPECT_EQ(err["message"], "invalid snapshot id");
  EXPECT_EQ(err["data"]["errorCode"], "INTERNAL");
  EXPECT_EQ(host.call_error("review.rollback", {{"sessionId", sid}, {"snapshotId", "nope"}})["message"],
            "review snapshot not found: nope");
}

TEST_F(ChangeReviewE2E, RollbackMarksTheTranscriptAndForgetsTheFile) {
  spit(t.project() / "f.txt", "a\nb\n");
  const std::string before_tag = run("Read", {{"path", "f.txt"}})["tag"];
  Json edited = run("Edit", {{"path", "f.txt"}, {"tag", before_tag}, {"ops", "PUT 1.=1:\n+A"}});
  const Json review = edited["review"];
  const std::string after_tag = edited["tag"];

  // The interface files the result in the transcript under the call's id.
  Json tool = message_json(review["messageId"], "tool", "");
  // The review has to sit under toolResult.details, because that is where its state is read back
  // after the rollback.
  tool["toolCallId"] = review["messageId"];
  tool["toolName"] = "Edit";
  tool["toolResult"] = {{"details", {{"review", review}}}};
  host.call("session.appendMessage", {{"sessionId", sid}, {"message", tool}});
  Json marked = host.call("review.rollback", {{"sessionId", sid}, {"snapshotId", review["snapshotId"]}});
  EXPECT_EQ(marked["status"], "rolledBack");
  EXPECT_EQ(slurp(t.project() / "f.txt"), "a\nb\n");
  EXPECT_EQ(marked["messageId"], review["messageId"]);
  Json messages = host.call("session.get", {{"id", sid}})["session"]["messages"];
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0]["toolResult"]["details"]["review"]["state"], "rolledBack");
  EXPECT_EQ(messages[0]["toolResult"]["details"]["review"]["snapshotId"], review["snapshotId"]);

  // The Edit's tag was recorded; after the rollback the host no longer knows it.
  Json stale = t.execute(t.params(sid, "Edit", {{"path", "f.txt"}, {"tag", after_tag}, {"ops", "PUT 2.=2:\n+x"}}));
  EXPECT_EQ(stale["errorCode"], "EDIT_TAG_UNKNOWN") << stale.dump();
}

TEST_F(ChangeReviewE2E, SnapshotsGoWithTheirSession) {
  Json a = run("Write", {{"path", "a.txt"}, {"content", "a"}})["review"];
  const std::string other = t.session();
  // Calls the tool directly because run is tied to the fixture's session.
  Json b = t.execute(t.params(other, "Write", {{"path", "b.txt"}, {"content", "b"}}))["content"]["review"];
  ASSERT_TRUE(fs::exists(folder(sid, a)));
  ASSERT_TRUE(fs::exists(folder(other, b)));
  EXPECT_EQ(host.call("session.delete", {{"id", other}}), (Json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(host.data_dir() / "review-changes" / other));

  // A folder of a session that is gone by the next start goes at that start.
  fs::create_directories(host.data_dir() / "review-changes" / "gone-session" / "x");
  host.close_stdin();
  // The first host must be gone before a second one opens the same data directory.
  ASSERT_EQ(host.wait_exit(20s), 0);
  HostProcess again(HostOptions{.data_dir = host.data_dir()});
  again.handshake();
  EXPECT_FALSE(fs::exists(host.data_dir() / "review-changes" / "gone-session"));
  // The sweep spares this folder because its session still exists.
  EXPECT_TRUE(fs::exists(folder(sid, a)));
}

}  // namespace
}  // namespace kivo::testing
