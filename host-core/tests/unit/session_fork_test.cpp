// The fork engines on real folders, files and a real database: id remapping of records and
// compactions, whole-path references to pasted files, the copies with their rollback, and
// the running-turn rules of a fork.
#include <gtest/gtest.h>

#include "test_files.hpp"
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "db_fixture.hpp"
#include "sessions/append.hpp"
#include "sessions/fork.hpp"
#include "sessions/fork_files.hpp"
#include "sessions/import.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/uuid.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/writer.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using sessions::MessageRecord;
using transcripts::CompactionRecord;

// Builds a message in memory with a fixed creation time, so that records differ only in what a
// test passes. The cloning and file tests hand such records straight to the fork functions, which
// return changed copies or rewrite them in place. The ForkEngine tests first append them to a
// session, so that a fork reads them back from the transcript and the database.
MessageRecord record(const std::string& id, const std::string& role, Json blocks = Json::array(),
                     std::optional<Json> meta = std::nullopt) {
  MessageRecord r;
  r.id = id;
  r.role = role;
  r.blocks = std::move(blocks);
  r.meta = std::move(meta);
  r.created_at = "2026-01-01T00:00:00.000Z";
  return r;
}

MessageRecord text_record(const std::string& id, const std::string& role, const std::string& text) {
  return record(id, role, Json::array({Json{{"type", "text"}, {"text", text}}}));
}

// The through id names the last message the summary covers, and the optional first kept id names
// where the messages kept beside it begin. A fork has to translate both to the ids of its own
// copies.
CompactionRecord compaction(const std::string& id, const std::string& through,
                            std::optional<std::string> first_kept = std::nullopt) {
  CompactionRecord c;
  c.id = id;
  c.summary = "summary";
  c.through_message_id = through;
  c.first_kept_message_id = std::move(first_kept);
  c.created_at = "2026-01-01T00:00:00.000Z";
  return c;
}


// Uses lstat so that a symbolic link reports its own mode and not its target's. A copy that was
// really a link to the source file would not pass as 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ForkReferences, OnlyWholePathsAreReplaced) {
  const std::string p = "/d/scratch/s/pasted/a.txt";
  struct Case {
    std::string text;
    std::string expected;  // the same text when nothing is a reference
  };
  const std::vector<Case> cases = {
      {p, "NEW"},
      {"see " + p + " now", "see NEW now"},
      {"\"" + p + "\"", "\"NEW\""},
      {"'" + p + "'", "'NEW'"},
      {"[shot](" + p + ")", "[shot](NEW)"},
      {"path=" + p + ";", "path=NEW;"},
      {"@" + p + ",", "@NEW,"},
      {"file:" + p, "file:NEW"},
      {"`" + p + "`", "`NEW`"},
      {"{" + p + "}", "{NEW}"},
      {"[" + p + "]", "[NEW]"},
      {"\t" + p + "\n", "\tNEW\n"},
      {"\u3000" + p + "\u00a0", "\u3000NEW\u00a0"},  // Unicode white space on both sides
      {p + " and " + p, "NEW and NEW"},
      {p + ".", p + "."},
      {p + "/more", p + "/more"},
      {"file://" + p, "file://" + p},
      {"x" + p, "x" + p},
      {p + "x " + p, p + "x NEW"},  // a non-reference does not stop the search
      {"é" + p, "é" + p},
      // Letters whose code points differ from white space only in the lead byte's top bit.
      {"\u04a0" + p + "\u0485", "\u04a0" + p + "\u0485"},
      {"\ua000" + p + "\ub000", "\ua000" + p + "\ub000"},
      {"\u2028" + p + "\u205f", "\u2028NEW\u205f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    // The return value tells whether anything was replaced, and the text is edited in place. Both
    // are checked, so a call that reports a change without making one fails.
    EXPECT_EQ(sessions::fork_files::replace_reference(text, p, "NEW"), c.expected != c.text) << c.text;
    EXPECT_EQ(text, c.expected) << c.text;
  }
}


TEST(ForkRecords, CallIdsShareOneMapAndOnlyTopLevelBlocksChange) {
  const Json review_result = Json{{"details", Json{{"review", Json{{"reversible", true}, {"id", "r1"}}}}}};
  // The six records hold five ids, because a1 comes twice. Call id A appears in several positions:
  // at the top level of a block, nested inside one, and in meta. Only the top-level string is to
  // be translated, and each place that carries it must get the same new id.
  std::vector<MessageRecord> in = {
      record("u1", "user", Json::array({Json{{"type", "text"}, {"text", "A"}}}),
             Json{{"revisionRootId", "u1"}, {"revisionCount", 2}, {"activeRevision", 1}}),
      record("a1", "assistant",
             Json::array({Json{{"type", "tool_call"}, {"callId", "A"}, {"result", review_result},
                               {"nested", Json{{"callId", "A"}}}}}),
             Json{{"status", "complete"}, {"revisionCount", 1}, {"parentToolCallId", "A"}}),
      record("t1", "tool", Json::array({Json{{"type", "tool_result"}, {"toolCallId", "A"}}, "loose", 5})),
      record("t2", "tool", Json::array({Json{{"type", "tool_result"}, {"toolCallId", "B"}, {"callId", 7}}})),
      record("x1", "user", Json{{"callId", "C"}}),  // blocks that are no array stay as they are
      text_record("a1", "assistant", "updated in place"),
  };
  auto out = sessions::clone_records_for_fork(in);

  ASSERT_EQ(out.records.size(), 5u);  // a1 collapsed to its first place, last content
  EXPECT_EQ(out.message_ids.size(), 5u);
  EXPECT_EQ(out.tool_call_ids.size(), 2u);  // A and B; the number 7 and nested ids are not call ids
  std::set<std::string> fresh;
  // Five distinct UUIDs for five records show that no two messages were given the same id, which
  // the size of the map alone would not prove.
  for (const auto& r : out.records) {
    EXPECT_TRUE(uuid::is_uuid(r.id)) << r.id;
    fresh.insert(r.id);
  }
  EXPECT_EQ(fresh.size(), 5u);
  EXPECT_EQ(out.records[0].id, out.message_ids.at("u1"));
  // The meta of u1 held nothing but revision keys. Once they are dropped the field becomes absent
  // and not an empty object.
  EXPECT_FALSE(out.records[0].meta.has_value());  // only revision keys: no meta at all
  EXPECT_EQ(out.records[0].blocks[0]["text"], "A");  // text is not a call id
  EXPECT_EQ(out.records[1].blocks[0]["text"], "updated in place");
  EXPECT_EQ(out.records[2].blocks[0]["toolCallId"], out.tool_call_ids.at("A"));
  EXPECT_EQ(out.records[2].blocks[1], "loose");
  EXPECT_EQ(out.records[3].blocks[0]["toolCallId"], out.tool_call_ids.at("B"));
  EXPECT_EQ(out.records[3].blocks[0]["callId"], 7);
  EXPECT_EQ(out.records[4].blocks, (Json{{"callId", "C"}}));
  // Checks that cloning left the caller's records under their old ids, so they can still be used
  // after the call.
  for (const auto& r : in) EXPECT_FALSE(uuid::is_uuid(r.id));  // the input is a copy

  // The first a1 line, as carried without the update: review loses its rollback, meta keeps
  // everything but revision keys, nested and meta call ids keep their old values.
  auto single = sessions::clone_records_for_fork({in[1]});
  const auto& a = single.records[0];
  const std::string new_a = single.tool_call_ids.at("A");
  EXPECT_EQ(a.blocks[0]["callId"], new_a);
  EXPECT_EQ(a.blocks[0]["nested"]["callId"], "A");
  EXPECT_EQ(a.blocks[0]["result"]["details"]["review"], (Json{{"reversible", false}, {"id", "r1"}}));
  EXPECT_EQ(a.meta, (Json{{"status", "complete"}, {"parentToolCallId", "A"}}));
}

TEST(ForkRecords, CompactionsFollowTheCarriedMessages) {
  // Both maps go from source id to fork id, the shape that clone_records_for_fork returns. An id
  // missing from the first map is a message the fork does not carry.
  const sessions::IdMap ids = {{"m1", "n1"}, {"m2", "n2"}};
  const sessions::IdMap calls = {{"A", "NA"}};

  auto kept = compaction("c1", "m2", "m1");
  // The tail is searched at every depth, but only a string value equal to a whole call id changes.
  // "A" becomes "NA", while "A2", "xA" and the object key "A" stay.
  kept.retained_tail = Json::array({"A", Json{{"A", "A"}, {"x", Json::array({"A", "A2", "xA"})}}, 3, nullptr});
  kept.details = Json{{"callId", "A"}};
  auto c = sessions::clone_compaction_for_fork(kept, ids, calls);
  ASSERT_TRUE(c);
  EXPECT_TRUE(uuid::is_uuid(c->id));
  EXPECT_EQ(c->through_message_id, "n2");
  EXPECT_EQ(c->first_kept_message_id, "n1");
  EXPECT_EQ(c->retained_tail, Json::array({"NA", Json{{"A", "NA"}, {"x", Json::array({"NA", "A2", "xA"})}}, 3, nullptr}));
  EXPECT_EQ(c->details, kept.details);  // only the retained tail is remapped
  EXPECT_EQ(c->summary, kept.summary);

  // Losing the first kept message costs the compaction only that pointer, because the summary
  // still covers carried messages. When the through message is missing, as with m9 and with the
  // empty map below, the whole compaction is dropped.
  auto first_dropped = sessions::clone_compaction_for_fork(compaction("c2", "m1", "m9"), ids, calls);
  ASSERT_TRUE(first_dropped);
  EXPECT_EQ(first_dropped->first_kept_message_id, std::nullopt);
  EXPECT_FALSE(sessions::clone_compaction_for_fork(compaction("c3", "m9", "m1"), ids, calls));
  EXPECT_FALSE(sessions::clone_compaction_for_fork(compaction("c4", "m1"), {}, calls));
}

// A data directory with a source session's pasted folder.
class ForkFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-fork-files-");
    // The data directory is one level below the temporary root, which leaves room for a link to it
    // beside it and still lets TearDown remove everything at once.
    data_ = root_ / "data";
    fs::create_directories(data_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // SetUp does not create this folder. The test for nothing to carry depends on that, since it
  // starts without even a scratch root.
  fs::path pasted(const std::string& id = "src") const { return data_ / "scratch" / id / "pasted"; }
  fs::path child() const { return data_ / "scratch" / "new"; }

  fs::path root_, data_;
};

TEST_F(ForkFilesTest, CopiesOnlyReferencedFilesPrivatelyAndRewritesTheirPaths) {
  spit(pasted() / "a.txt", "alpha");
  spit(pasted() / "b.txt", "beta");
  spit(pasted() / "unused.txt", "unused");
  spit(pasted() / "dotted.txt", "dotted");
  // A link that no text names must not stop the fork. The same kind of entry is refused in
  // RefusalsLeaveNoCopiesBehind, where a message refers to it.
  fs::create_symlink(pasted() / "a.txt", pasted() / "unreferenced-link");
  const std::string a = (pasted() / "a.txt").string();
  const std::string b = (pasted() / "b.txt").string();
  // References are placed in block text, in a meta value and, below, in a compaction summary, and
  // all three must be rewritten. The path of dotted.txt is followed by a full stop, so it is not a
  // reference and that file must not be copied.
  std::vector<MessageRecord> records = {
      text_record("m1", "user", "look at " + a + " and (" + a + ")"),
      record("m2", "assistant", Json::array(), Json{{"attachmentPath", b}, {"note", (pasted() / "dotted.txt").string() + "."}}),
  };
  std::vector<CompactionRecord> compactions = {compaction("c1", "m1")};
  compactions[0].summary = "pasted `" + b + "`";

  {
    auto kept = sessions::fork_files::preserve(data_, "src", "new", records, compactions);
    // Without this call the copies would be removed at the end of the block, and the checks after
    // it would find no files.
    kept.keep();
  }
  const std::string na = (child() / "pasted" / "a.txt").string();
  const std::string nb = (child() / "pasted" / "b.txt").string();
  EXPECT_EQ(records[0].blocks[0]["text"], "look at " + na + " and (" + na + ")");
  EXPECT_EQ((*records[1].meta)["attachmentPath"], nb);
  EXPECT_EQ(compactions[0].summary, "pasted `" + nb + "`");
  EXPECT_EQ(slurp(na), "alpha");
  EXPECT_EQ(slurp(nb), "beta");
  std::set<std::string> copied;
  for (const auto& e : fs::directory_iterator(child() / "pasted")) copied.insert(e.path().filename().string());
  EXPECT_EQ(copied, (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(mode_of(na), 0600u);
  EXPECT_EQ(mode_of(child()), 0700u);
  EXPECT_EQ(mode_of(child() / "pasted"), 0700u);
  EXPECT_EQ(slurp(a), "alpha");  // the source stays
}

TEST_F(ForkFilesTest, NothingToCarryCreatesNoFolder) {
  // The text names a.txt, which this test never creates. The three calls each get one step
  // further: no scratch root, then a session folder without a pasted folder, then a pasted folder
  // with only another file. A reference to a file that is not there is no error and keeps its
  // text.
  std::vector<MessageRecord> records = {text_record("m1", "user", (pasted() / "a.txt").string())};
  std::vector<CompactionRecord> none;
  // No scratch root, no session folder, no pasted folder, nothing referenced.
  sessions::fork_files::preserve(data_, "src", "new", records, none).keep();
  fs::create_directories(data_ / "scratch" / "src");
  sessions::fork_files::preserve(data_, "src", "new", records, none).keep();
  spit(pasted() / "other.txt", "x");
  sessions::fork_files::preserve(data_, "src", "new", records, none).keep();
  EXPECT_FALSE(fs::exists(child()));
  EXPECT_EQ(records[0].blocks[0]["text"], (pasted() / "a.txt").string());
}

TEST_F(ForkFilesTest, CanonicalPathsOfALinkedDataDirectoryAreReferencesToo) {
  spit(pasted() / "a.txt", "alpha");
  const fs::path linked = root_ / "linked";
  fs::create_directory_symlink(data_, linked);
  // The message uses the resolved path while the fork is given the path through the link, so the
  // two strings differ although they name one file. The rewritten reference takes the form of the
  // directory that was passed in.
  const std::string canonical = fs::canonical(pasted() / "a.txt").string();
  std::vector<MessageRecord> records = {text_record("m1", "user", canonical)};
  std::vector<CompactionRecord> none;
  sessions::fork_files::preserve(linked, "src", "new", records, none).keep();
  EXPECT_EQ(records[0].blocks[0]["text"], (linked / "scratch" / "new" / "pasted" / "a.txt").string());
  EXPECT_EQ(slurp(child() / "pasted" / "a.txt"), "alpha");
}

TEST_F(ForkFilesTest, RefusalsLeaveNoCopiesBehind) {
  spit(pasted() / "a.txt", "alpha");
  spit(pasted() / "b.txt", "beta");
  fs::create_symlink(pasted() / "a.txt", pasted() / "link");
  fs::create_directory(pasted() / "folder");
  // Opening a fifo for reading normally blocks until a writer appears, so a copy that opened the
  // entry before checking its type could hang here instead of failing.
  ASSERT_EQ(::mkfifo((pasted() / "fifo").c_str(), 0600), 0);
  auto refs = [&](const std::vector<std::string>& names) {
    std::string text;
    // The space after each path delimits it, so every name in the list counts as a whole
    // reference.
    for (const auto& n : names) text += (pasted() / n).string() + " ";
    return std::vector<MessageRecord>{text_record("m1", "user", text)};
  };
  struct Case {
    std::vector<std::string> names;
    std::string message;
  };
  // Every refused entry is named together with two regular files, so whatever the listing
  // order, copies may already exist when the refusal comes.
  for (const Case& c : std::vector<Case>{{{"a.txt", "link", "b.txt"}, "referenced fork input is not a regular file"},
                                         {{"a.txt", "folder", "b.txt"}, "referenced fork input is not a regular file"},
                                         {{"a.txt", "fifo", "b.txt"}, "referenced fork input is not a regular file"}}) {
    auto records = refs(c.names);
    std::vector<CompactionRecord> none;
    try {
      sessions::fork_files::preserve(data_, "src", "new", records, none);
      ADD_FAILURE() << c.names[1];
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.names[1];
    }
    // symlink_status does not follow links, so even a dangling link left at the child's place
    // would count as something left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(child()))) << c.names[1];
  }
  EXPECT_EQ(slurp(pasted() / "a.txt"), "alpha");

  auto expect_refusal = [&](const fs::path& data, const std::string& src, const std::string& dst,
                            const std::string& message) {
    auto records = refs({"a.txt"});
    std::vector<CompactionRecord> none;
    try {
      sessions::fork_files::preserve(data, src, dst, records, none);
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  };
  // Session ids become folder names under scratch. One with a separator in it, such as "../src" or
  // "new/x", would address a folder elsewhere, so it is refused for the source and the child
  // alike.
  expect_refusal(data_, "../src", "new", "invalid source session id");
  expect_refusal(data_, "src", "new/x", "invalid child session id");
  // The rollback removes the child folder, so a folder that was there before the fork has to be
  // refused without being cleaned up. Otherwise a clash of ids would delete another session's
  // files.
  spit(child() / "keep.txt", "mine");
  expect_refusal(data_, "src", "new", "fork scratch directory already exists");
  EXPECT_EQ(slurp(child() / "keep.txt"), "mine");  // the existing folder is not touched

  // A pasted folder reached through a link is not the session's own.
  fs::create_directories(data_ / "scratch" / "other");
  // The link leads to a real folder with real files, so only a check of the entry itself can tell
  // it apart. Following it would let one session carry off the files of another.
  fs::create_directory_symlink(pasted(), pasted("other"));
  expect_refusal(data_, "other", "fresh", "fork input directory is not a regular directory");
  EXPECT_FALSE(fs::exists(data_ / "scratch" / "fresh"));
}

TEST_F(ForkFilesTest, DiscardingWithoutKeepRemovesTheCopies) {
  spit(pasted() / "a.txt", "alpha");
  std::vector<MessageRecord> records = {text_record("m1", "user", (pasted() / "a.txt").string())};
  std::vector<CompactionRecord> none;
  {
    // The returned object owns the copies until keep is called. They are already on disk while it
    // lives, and its destruction takes away the whole child folder, not just the pasted folder in
    // it.
    auto files = sessions::fork_files::preserve(data_, "src", "new", records, none);
    EXPECT_TRUE(fs::exists(child() / "pasted" / "a.txt"));
  }
  EXPECT_FALSE(fs::exists(child()));
  EXPECT_TRUE(fs::exists(pasted() / "a.txt"));
}

// --- The fork operation on a real database ---

class ForkEngine : public ::testing::Test {
 protected:
  // The source row is given settings of its own, which CopiesHistorySettingsAndIndexUnderFreshIds
  // later looks for in the fork.
  void SetUp() override {
    t.conn()
        .prepare("INSERT INTO sessions (id, title, mode, thinking_level, permission_mode, provider_id, model_id, "
                 "created_at, updated_at) VALUES ('src', 'Source', 'plan', 'high', 'ask', 'p', 'm', 0, 0)")
        .exec();
  }
  // Adds the record to the end of the source session. Order matters to the tests, because a fork
  // carries everything up to its through message, and the turn given here decides whether a
  // running turn lies in that range.
  void append(const MessageRecord& r, const std::optional<std::string>& turn = std::nullopt) {
    sessions::append_record(t.database(), "src", "2026-01-01T00:00:00.000Z", r, std::nullopt, turn);
  }
  sessions::ForkSessionResult fork(const std::optional<std::string>& through,
                                   const std::optional<std::string>& title = std::nullopt) {
    return sessions::fork_session_through(t.database(), "src", title, through);
  }
  // A query without a row gives -1, so a missing row cannot pass for an expected 0.
  int64_t count(const std::string& sql) { return t.conn().query_i64(sql).value_or(-1); }

  TempDatabase t;
};

// The error flag is separate from the "error" key in meta, and either one alone makes a reply
// unsettled.
MessageRecord reply(const std::string& id, Json meta, bool is_error = false) {
  auto r = text_record(id, "assistant", "reply " + id);
  r.meta = std::move(meta);
  r.is_error = is_error;
  return r;
}

TEST_F(ForkEngine, ARunningTurnAllowsOnlyForksThroughSettledReplies) {
  t.add_turn("done", "src", "completed");
  t.add_turn("live", "src", "running");
  append(text_record("u1", "user", "question"), "done");
  // Each reply from here on varies one property. A null error counts as none, and a status that is
  // not a string does not block the fork, while "streaming", a real error text or the error flag
  // does.
  append(reply("ok", Json{{"status", "complete"}, {"error", nullptr}}), "done");
  append(reply("plain", Json{{"modelId", "m"}}), "done");
  append(reply("numeric-status", Json{{"status", 3}}), "done");
  append(reply("failed", Json::object(), true), "done");
  append(reply("streaming", Json{{"status", "streaming"}}), "done");
  append(reply("erred", Json{{"error", "boom"}}), "done");
  append(text_record("u2", "user", "next"), "live");
  // This reply is complete and its own turn is done, but u2 of the running turn comes before it,
  // so a fork through it would include unfinished work.
  append(reply("after-running", Json{{"status", "complete"}}), "done");
  // In the transcript but not the index.
  transcripts::append_message(t.dir(), "src", "2026-01-01T00:00:00.000Z", reply("unindexed", Json::object()));

  using K = sessions::ForkSessionResult::Kind;
  struct Case {
    std::optional<std::string> through;
    K running;
  };
  // The through id is trimmed, so "  ok\t" means ok, and a blank one means no id at all: the whole
  // session, running turn included. An unknown id is reported as not found, not as busy.
  const std::vector<Case> cases = {
      {"ok", K::forked},          {"  ok\t", K::forked},       {"plain", K::forked},
      {"numeric-status", K::forked}, {std::nullopt, K::busy},    {"   ", K::busy},
      {"u1", K::busy},            {"failed", K::busy},          {"streaming", K::busy},
      {"erred", K::busy},         {"unindexed", K::busy},       {"after-running", K::busy},
      {"nope", K::not_found},
  };
  for (const auto& c : cases) EXPECT_EQ(fork(c.through).kind, c.running) << c.through.value_or("<none>");

  // Nothing but the status of the live turn changes before the same cases run again, so every busy
  // answer that turns into a fork was due to that turn.
  t.conn().exec_batch("UPDATE turns SET status = 'completed' WHERE id = 'live'");
  for (const auto& c : cases) {
    const K idle = c.running == K::not_found ? K::not_found : K::forked;
    EXPECT_EQ(fork(c.through).kind, idle) << c.through.value_or("<none>");
  }
  EXPECT_EQ(sessions::fork_session_through(t.database(), "missing", std::nullopt, std::nullopt).kind, K::not_found);
}

TEST_F(ForkEngine, CopiesHistorySettingsAndIndexUnderFreshIds) {
  t.add_turn("done", "src", "completed");
  append(text_record("u1", "user", "first"), "done");
  auto a1 = reply("a1", Json{{"status", "complete"}});
  // The call becomes the second block of a1, after the text, which is why the stored copy is read
  // at blocks[1] further down.
  a1.blocks.push_back(Json{{"type", "tool_call"}, {"callId", "A"}});
  append(a1, "done");
  append(text_record("u2", "user", "second"), "done");
  const std::string created = "2026-01-01T00:00:00.000Z";
  // This compaction ends at a1, the message the fork goes through, so it is carried. The one after
  // it ends at u2, which the fork leaves out.
  auto tail = compaction("c1", "a1", "u1");
  tail.retained_tail = Json::array({"A"});
  transcripts::append_compaction(t.dir(), "src", created, tail);
  transcripts::append_compaction(t.dir(), "src", created, compaction("c2", "u2", "u2"));
  const std::string source_before = slurp(t.dir() / "sessions" / "src.jsonl");

  // The title is trimmed before it is cut. Cutting these 154 characters to 100 first would leave
  // two spaces and 98 letters, not the 100 letters expected.
  auto result = fork("a1", "  " + std::string(150, 'x') + "  ");
  ASSERT_EQ(result.kind, sessions::ForkSessionResult::Kind::forked);
  const auto& d = *result.detail;
  EXPECT_EQ(d.summary.title, std::string(100, 'x'));
  EXPECT_EQ(d.summary.message_count, 2);
  EXPECT_EQ(d.summary.mode, "plan");
  EXPECT_EQ(d.summary.thinking_level, "high");
  EXPECT_EQ(d.summary.permission_mode, "ask");
  EXPECT_EQ(d.summary.provider_id, "p");
  EXPECT_EQ(d.summary.created_at, d.summary.updated_at);
  ASSERT_EQ(d.messages.size(), 2u);
  ASSERT_EQ(d.compactions.size(), 1u);  // c2 summarised beyond the through message
  EXPECT_EQ(d.compactions[0].through_message_id, d.messages[1].id);
  EXPECT_EQ(d.compactions[0].first_kept_message_id, d.messages[0].id);
  const std::string id = d.summary.id;
  const auto stored = transcripts::read_transcript(t.dir(), id);
  ASSERT_EQ(stored.size(), 2u);
  // The new call id is random, so it is read from the stored transcript. The retained tail must
  // hold the same id, or the compaction would point to a call the fork does not have.
  const Json new_call = stored[1].blocks[1]["callId"];
  EXPECT_NE(new_call, "A");
  EXPECT_EQ(d.compactions[0].retained_tail, Json::array({new_call}));
  auto row = t.conn().prepare(
      "SELECT title, mode, thinking_level, permission_mode, provider_id, model_id, source, pinned, last_seq, "
      "created_at = updated_at FROM sessions WHERE id = ?1");
  row.bind(1, id);
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.get_text(1), "plan");
  EXPECT_TRUE(row.is_null(6));
  EXPECT_EQ(row.get_i64(7), 0);
  // Sequence numbers start at 0, so two messages take 0 and 1 and last_seq stands at 2, the number
  // for the next message. The source with its three messages is at 3.
  EXPECT_EQ(row.get_i64(8), 2);
  EXPECT_EQ(row.get_i64(9), 1);
  // The copied messages belong to no turn, and the fork gets no turn rows. The turns stay with the
  // source session.
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE session_id = '" + id + "' AND turn_id IS NULL"), 2);
  EXPECT_EQ(count("SELECT seq FROM messages WHERE id = '" + d.messages[1].id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE session_id = '" + id + "'"), 0);

  // Reading the fork back the ordinary way must give the same messages and compactions that the
  // fork call returned, so a client can use the result without loading the session again.
  auto reread = sessions::get_session_with_options(t.database(), id, {});
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->messages, d.messages);
  EXPECT_EQ(reread->compactions, d.compactions);
  EXPECT_EQ(slurp(t.dir() / "sessions" / "src.jsonl"), source_before);
  EXPECT_EQ(count("SELECT last_seq FROM sessions WHERE id = 'src'"), 3);
}

TEST_F(ForkEngine, AFailedTransactionRemovesTranscriptAndCopies) {
  const fs::path file = t.dir() / "scratch" / "src" / "pasted" / "a.txt";
  spit(file, "alpha");
  // The reference makes the fork copy a file as well, so the failure below has to undo the copy,
  // the transcript and the database rows.
  append(text_record("u1", "user", "see " + file.string()));
  // The trigger refuses message rows for every session but the source, which makes the fork fail
  // inside its transaction. Being temporary, it lives only in this connection.
  t.conn().exec_batch(
      "CREATE TEMP TRIGGER refuse_fork BEFORE INSERT ON messages WHEN NEW.session_id <> 'src' "
      "BEGIN SELECT RAISE(ABORT, 'index refused'); END;");
  try {
    fork(std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("index refused"), std::string::npos) << e.message();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions"), 1);
  // The failed fork's id is never returned, so its files cannot be looked up by name. Listing both
  // folders shows that only the source's entries remain.
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(t.dir() / "sessions")) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"src.jsonl"}));
  std::set<std::string> scratch;
  for (const auto& e : fs::directory_iterator(t.dir() / "scratch")) scratch.insert(e.path().filename().string());
  EXPECT_EQ(scratch, (std::set<std::string>{"src"}));
  EXPECT_EQ(slurp(file), "alpha");
}

// --- Import ---

TEST(ImportSource, ComesFromTheIdPrefix) {
  // A known name counts only with a dash after it, so "import-codex" and "import-codexx-1" are
  // external. The name claude-code has a dash of its own, so cutting at the first dash after the
  // prefix would miss it. An id without the exact lower-case prefix has no import source at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"import-codex-42", "codex"},           {"import-kivo-word", "kivo"},
      {"import-claude-code-x", "claude-code"}, {"import-opencode-1", "opencode"},
      {"import-codex", "external"},           {"import-codexx-1", "external"},
      {"import-other-1", "external"},         {"import-", "external"},
      {"codex-1", std::nullopt},              {"Import-codex-1", std::nullopt},
  };
  for (const auto& [id, source] : cases) EXPECT_EQ(sessions::import_source(id), source) << id;
}

TEST(ImportSummary, ReadsWithDefaults) {
  // Optional fields fall back to defaults and an unknown key is ignored.
  auto s = sessions::session_summary_from_value(
      Json{{"id", "i"}, {"title", "t"}, {"mode", "chat"}, {"updatedAt", "u"}, {"createdAt", "c"}, {"extra", 1}});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->message_count, 0);
  EXPECT_EQ(s->thinking_level, "off");
  EXPECT_EQ(s->permission_mode, "inherit");
  EXPECT_EQ(s->project_path, std::nullopt);
  // Both time stamps are missing here, and the error names updatedAt, so the order in which fields
  // are checked is part of what is tested.
  auto missing = sessions::session_summary_from_value(Json{{"id", "i"}, {"title", "t"}, {"mode", "agent"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `updatedAt`");
  // The other required fields are missing too, but the wrong type of the id is what gets reported.
  auto wrong = sessions::session_summary_from_value(Json{{"id", 5}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "invalid type: integer `5`, expected a string");
}

}  // namespace
}  // namespace kivo::testing
