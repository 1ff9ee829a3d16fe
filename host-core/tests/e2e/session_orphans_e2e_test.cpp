// Transcripts whose session row is missing, through the real host: start-up rebuilds the row
// from a transcript written by hand in the file format, renaming ids another session holds;
// a second start finds nothing; an append to a session whose row vanished restores it from
// its transcript instead of creating an empty one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "db/sqlite.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, since a test may write before any host has run on the data
// folder. Binary mode keeps each '\n' a single byte on every platform, and truncation replaces a
// file that is already there. Each line, the last included, ends with a newline.
void write_file(const fs::path& path, const std::vector<std::string>& lines) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& l : lines) out << l << '\n';
}

// Role and creation time are fixed, so two calls with the same arguments give equal messages; the
// replay of "m2" in the last test relies on that.
Json append_params(const std::string& session_id, const std::string& id, const std::string& content) {
  return Json{{"sessionId", session_id},
              {"message", {{"id", id}, {"role", "user"}, {"content", content}, {"createdAt", "2026-01-01T00:00:00.000Z"}}}};
}

// Returns a pointer into the list, or null when no entry has the id. The list must outlive the
// pointer, so keep it in a named variable rather than pass the result of a call directly.
const Json* find_session(const Json& list, const std::string& id) {
  for (const auto& s : list)
    if (s["id"] == id) return &s;
  return nullptr;
}

TEST(SessionOrphans, StartUpRestoresAnOrphanedTranscriptOnce) {
  TempDir data;
  std::string other;
  {
    // The first run gives "shared-1" to another session, so the id is already taken when the
    // orphan is restored. The block ends this host before the transcript is written.
    HostProcess host(HostOptions{.data_dir = data.path()});
    host.handshake();
    other = host.call("session.create")["session"]["id"].get<std::string>();
    host.call("session.appendMessage", append_params(other, "shared-1", "held by the other session"));
    EXPECT_EQ(host.finish(), 0);
  }

  // Written by hand as a fork stopped before its row would leave it.
  const std::string orphan = "5a0c7d2e-aaaa-4bbb-8ccc-0123456789ab";
  write_file(data.path() / "sessions" / (orphan + ".jsonl"),
             {
                 R"({"type":"session","createdAt":"2026-02-01T10:00:00.000Z","schema":1,"sessionId":")" + orphan + R"("})",
                 R"({"type":"message","blocks":[{"type":"text","text":"  Why does\n the   build fail?  "}],"createdAt":"2026-02-01T10:00:00.000Z","id":"shared-1","role":"user"})",
                 R"({"type":"message","blocks":[{"type":"text","text":"Because of a missing header."}],"createdAt":"2026-02-01T10:00:05.000Z","id":"r-1","meta":{"status":"complete"},"role":"assistant"})",
                 R"({"type":"compaction","createdAt":"2026-02-01T10:01:00.000Z","id":"c-1","summary":"asked about the build","throughMessageId":"shared-1","tokensBefore":42})",
                 R"({"type":"message","blocks":[{"type":"text","text":"thanks"}],"createdAt":"2026-02-01T10:02:00.000Z","id":"u-2","role":"user"})",
             });

  {
    HostProcess host(HostOptions{.data_dir = data.path()});
    host.handshake();
    const Json list = host.call("session.list")["sessions"];
    const Json* s = find_session(list, orphan);
    ASSERT_NE(s, nullptr) << list.dump();
    // The title comes from the first user message: outer spaces go, and each run of spaces and
    // newlines inside becomes one space. The \n in the raw string is a JSON escape, so the host
    // does see a newline there.
    EXPECT_EQ((*s)["title"], "Why does the build fail?");
    // Five lines were written, but the session header and the compaction are not messages, which
    // leaves three.
    EXPECT_EQ((*s)["messageCount"], 3);
    EXPECT_EQ((*s)["mode"], "agent");
    EXPECT_EQ((*s)["projectPath"], nullptr);
    EXPECT_EQ((*s)["createdAt"], "2026-02-01T10:00:00.000Z");
    // The time of the last message, 10:02, not the time of the restore.
    EXPECT_EQ((*s)["updatedAt"], "2026-02-01T10:02:00.000Z");

    const Json d = host.call("session.get", {{"id", orphan}})["session"];
    ASSERT_EQ(d["messages"].size(), 3u);
    // The id the other session holds is renamed, and the compaction follows it.
    EXPECT_EQ(d["messages"][0]["id"], orphan + ":shared-1");
    EXPECT_EQ(d["messages"][1]["content"], "Because of a missing header.");
    EXPECT_EQ(d["compaction"]["throughMessageId"], orphan + ":shared-1");
    // A limit of 2 on three messages gives the newest two, still oldest first: r-1 at index 0 and
    // u-2 at index 1.
    const Json window = host.call("session.get", {{"id", orphan}, {"messageLimit", 2}})["session"];
    ASSERT_EQ(window["messages"].size(), 2u);
    EXPECT_EQ(window["messages"][1]["id"], "u-2");
    // The other session is untouched.
    EXPECT_EQ(host.call("session.get", {{"id", other}})["session"]["messages"][0]["id"], "shared-1");

    const std::string err = host.stderr_text();
    EXPECT_NE(err.find("restored orphaned session row from transcript"), std::string::npos) << err;
    EXPECT_NE(err.find("restored orphaned session rows from transcripts count=1"), std::string::npos) << err;
    EXPECT_EQ(host.finish(), 0);
  }

  HostProcess again(HostOptions{.data_dir = data.path()});
  again.handshake();
  // Two sessions: the one created in the first run and the restored one. A second restore of the
  // same transcript would show up in this count or in the log checked below.
  EXPECT_EQ(again.call("session.list")["sessions"].size(), 2u);
  EXPECT_EQ(again.finish(), 0);
  EXPECT_EQ(again.stderr_text().find("orphaned"), std::string::npos) << again.stderr_text();
}

TEST(SessionOrphans, UnreadableTranscriptDoesNotStopStartUp) {
  TempDir data;
  // A folder where a transcript should be: it cannot be read.
  fs::create_directories(data.path() / "sessions" / "broken.jsonl");
  write_file(data.path() / "sessions" / "fine.jsonl",
             {R"({"type":"session","createdAt":"2026-02-01T10:00:00.000Z","schema":1,"sessionId":"fine"})"});
  // This host starts on a folder that holds transcripts but has had no earlier run, so neither
  // session can have a row yet.
  HostProcess host(HostOptions{.data_dir = data.path()});
  host.handshake();
  const Json list = host.call("session.list")["sessions"];
  // The broken entry gets no row at all, and its failure does not keep "fine" from being restored.
  ASSERT_EQ(list.size(), 1u);
  // With a header and no user message there is no text to build a title from, so the fixed
  // fallback title is used.
  EXPECT_EQ(list[0]["title"], "Recovered session");
  EXPECT_EQ(list[0]["messageCount"], 0);
  const std::string err = host.stderr_text();
  EXPECT_NE(err.find("orphaned session restore failed"), std::string::npos) << err;
  EXPECT_NE(err.find("broken"), std::string::npos) << err;
}

TEST(SessionOrphans, SessionsAreRecoveredBeforeAFailingSecretStoreStopsTheStart) {
  TempDir data;
  {
    HostProcess host(HostOptions{.data_dir = data.path()});
    host.handshake();
    EXPECT_EQ(host.finish(), 0);
  }
  const std::string orphan = "7b1d8e3f-bbbb-4ccc-8ddd-0123456789ab";
  write_file(data.path() / "sessions" / (orphan + ".jsonl"),
             {R"({"type":"session","createdAt":"2026-02-01T10:00:00.000Z","schema":1,"sessionId":")" + orphan + R"("})",
              R"({"type":"message","blocks":[{"type":"text","text":"kept"}],"createdAt":"2026-02-01T10:00:00.000Z","id":"k-1","role":"user"})"});
  // Replaces whatever key file is there with six bytes, "short" and a newline, so that the start
  // fails on the length of the key.
  write_file(data.path() / "secrets" / ".machine-key", {"short"});

  HostProcess host(HostOptions{.data_dir = data.path()});
  // No handshake here: this start is expected to end by itself with exit code 1.
  EXPECT_EQ(host.wait_exit(), 1);
  const std::string err = host.stderr_text();
  const size_t restored = err.find("restored orphaned session rows from transcripts count=1");
  const size_t failed = err.find("Error: invalid machine key length");
  // Both positions must be checked before they are compared. npos is the largest size_t, so a
  // missing failure text would otherwise let the "less than" below pass.
  ASSERT_NE(restored, std::string::npos) << err;
  ASSERT_NE(failed, std::string::npos) << err;
  EXPECT_LT(restored, failed) << err;
  // The host has exited, so the restored row is read straight from the database file.
  auto conn = db::Connection::open(data.path() / "kivo.sqlite");
  auto st = conn.prepare("SELECT title, last_seq FROM sessions WHERE id = ?1");
  st.bind(1, orphan);
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.get_text(0), "kept");
  // The one message took sequence number 1; the header line above it in the transcript does not
  // use up a number.
  EXPECT_EQ(st.get_i64(1), 1);
}

TEST(SessionOrphans, AppendToAVanishedRowRestoresItFromTheTranscript) {
  HostProcess host;
  host.handshake();
  const std::string sid = host.call("session.create")["session"]["id"].get<std::string>();
  host.call("session.appendMessage", append_params(sid, "m1", "first question"));
  host.call("session.appendMessage", append_params(sid, "m2", "second"));
  {
    auto conn = db::Connection::open(host.data_dir() / "kivo.sqlite");
    // The host is still running on this database, so wait up to five seconds for its locks. SQLite
    // sets foreign key enforcement per connection, so it is turned on here for the delete to act
    // on dependent rows as the schema declares.
    conn.exec_batch("PRAGMA busy_timeout = 5000; PRAGMA foreign_keys = ON;");
    conn.exec_batch("DELETE FROM sessions WHERE id = '" + sid + "'");
  }
  // A replay of a stored message and a new one: neither is stored twice.
  host.call("session.appendMessage", append_params(sid, "m2", "second"));
  host.call("session.appendMessage", append_params(sid, "m3", "third"));
  const Json d = host.call("session.get", {{"id", sid}})["session"];
  EXPECT_EQ(d["title"], "first question");
  // The count is m1, m2 and m3. Four appends were sent, but the second m2 repeats a message the
  // transcript already holds.
  EXPECT_EQ(d["messageCount"], 3);
  ASSERT_EQ(d["messages"].size(), 3u);
  EXPECT_EQ(d["messages"][2]["id"], "m3");
  const std::string err = host.stderr_text();
  EXPECT_NE(err.find("restored orphaned session row from transcript"), std::string::npos) << err;
  // This log text would mean that the append had made an empty row instead of rebuilding it from
  // the transcript.
  EXPECT_EQ(err.find("recreated missing session row"), std::string::npos) << err;
}

}  // namespace
}  // namespace kivo::testing
