// Session files: names, the line format, appends with torn-line repair, rewrites, removal,
// the revisions file and the in-flight checkpoint.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/error.hpp"
#include "transcript_test_util.hpp"
#include "transcripts/inflight.hpp"
#include "transcripts/paths.hpp"
#include "transcripts/reader.hpp"
#include "transcripts/revisions.hpp"
#include "transcripts/writer.hpp"

namespace kivo::transcripts {
namespace {

namespace fs = std::filesystem;
using testing::compaction;
using testing::CountingText;
using testing::count_of;
using testing::message;

// An id becomes part of a file name, so path_for checks it before building the path. Letters,
// digits, '-' and '_' are accepted here.
TEST(SessionPaths, IdRule) {
  const fs::path data = "/data";
  EXPECT_EQ(path_for(data, "7", kTranscriptSuffix), fs::path("/data/sessions/7.jsonl"));
  EXPECT_EQ(path_for(data, "Ab-9_x", kInflightSuffix), fs::path("/data/sessions/Ab-9_x.inflight.json"));
  EXPECT_EQ(path_for(data, "s", kRevisionsSuffix), fs::path("/data/sessions/s.revisions.jsonl"));
  // Refusing dots also keeps names apart: an id "s.revisions" with the transcript suffix would
  // give s.revisions.jsonl, the revisions file of "s". The last row shows that the message escapes
  // a quote, a backslash and a line feed, so it stays on one line, while "é" is printed as it is.
  const std::pair<std::string, std::string> refused[] = {
      {"", R"(invalid session id: "")"},
      {"a.b", R"(invalid session id: "a.b")"},
      {"../x", R"(invalid session id: "../x")"},
      {"a b", R"(invalid session id: "a b")"},
      {"é", "invalid session id: \"é\""},
      {"q\"\\\n", R"(invalid session id: "q\"\\\n")"},
  };
  for (const auto& [id, text] : refused) {
    SCOPED_TRACE(id);
    try {
      path_for(data, id, kTranscriptSuffix);
      // Reached when nothing was thrown. ADD_FAILURE records the failure without throwing, so the
      // catch below does not swallow it.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), text);
    }
  }
}

// Compares whole lines byte for byte. tagged() writes the type first and then the members sorted
// by name, while write_compact and inflight_text keep the declared order of the record.
TEST(LineFormat, TypeFirstThenSortedMembers) {
  EXPECT_EQ(header_line("s1", "2025-01-01T00:00:00.000Z"),
            R"({"type":"session","createdAt":"2025-01-01T00:00:00.000Z","schema":1,"sessionId":"s1"})");

  MessageRecord m = message("m1", "a\"b\\c\n\t\x01 é");
  EXPECT_EQ(tagged(m), "{\"type\":\"message\",\"blocks\":[{\"text\":\"a\\\"b\\\\c\\n\\t\\u0001 é\",\"type\":\"text\"}],"
                       "\"createdAt\":\"2025-01-01T00:00:00.000Z\",\"id\":\"m1\",\"role\":\"user\"}");
  m.tool_name = "Bash";
  m.is_error = true;
  // Sorting reaches into nested objects: y is set before x here but is written after it. The
  // optional members, unset in the first check, were left out there instead of being written as
  // null.
  Json meta = Json::object();
  meta["zeta"] = 1;
  meta["Alpha"] = Json{{"y", 2}, {"x", 1}};
  m.meta = meta;
  EXPECT_EQ(tagged(m), R"({"type":"message","blocks":[{"text":"a\"b\\c\n\t\u0001 é","type":"text"}],)"
                       R"("createdAt":"2025-01-01T00:00:00.000Z","id":"m1","isError":true,)"
                       R"("meta":{"Alpha":{"x":1,"y":2},"zeta":1},"role":"user","toolName":"Bash"})");

  CompactionRecord c = compaction("c1");
  EXPECT_EQ(tagged(c), R"({"type":"compaction","createdAt":"2025-01-01T00:00:01.000Z","id":"c1",)"
                       R"("summary":"summary of c1","throughMessageId":"m1","tokensBefore":1200})");
  // Sets the remaining members to show that empty is not the same as absent: the empty
  // retainedTail is written as [], whereas the unset members were missing from the line above.
  c.first_kept_message_id = "m0";
  c.usage = Json{{"t", 1}};
  c.retained_tail = Json::array();
  c.details = nullptr;  // a present null is written
  c.provider_id = "p";
  c.model_id = "mo";
  EXPECT_EQ(tagged(c), R"({"type":"compaction","createdAt":"2025-01-01T00:00:01.000Z","details":null,)"
                       R"("firstKeptMessageId":"m0","id":"c1","modelId":"mo","providerId":"p","retainedTail":[],)"
                       R"("summary":"summary of c1","throughMessageId":"m1","tokensBefore":1200,"usage":{"t":1}})");
  // write_compact adds no type and keeps the declared order, id first and createdAt last.
  CountingText declared;
  write_compact(declared, c);
  EXPECT_EQ(declared.text, R"({"id":"c1","summary":"summary of c1","firstKeptMessageId":"m0","throughMessageId":"m1",)"
                           R"("tokensBefore":1200,"usage":{"t":1},"retainedTail":[],"details":null,"providerId":"p",)"
                           R"("modelId":"mo","createdAt":"2025-01-01T00:00:01.000Z"})");
  // The order of members does not change the total length, so the sorted dump must have as many
  // bytes as the declared one.
  EXPECT_EQ(declared.text.size(), json::dump(to_value(c)).size());

  // The nested messages carry no type of their own and keep the order of the list. The turns are
  // given as b, a and come out as a, b.
  RevisionRecord rev;
  rev.root_user_id = "u1";
  rev.revision_index = 2;
  rev.created_at = "t";
  rev.messages = {message("a"), message("b")};
  rev.turns = {{"b", "turn-2"}, {"a", "turn-1"}};
  EXPECT_EQ(tagged(rev), R"({"type":"revision","createdAt":"t","messages":[)"
                         R"({"blocks":[{"text":"hello","type":"text"}],"createdAt":"2025-01-01T00:00:00.000Z","id":"a","role":"user"},)"
                         R"({"blocks":[{"text":"hello","type":"text"}],"createdAt":"2025-01-01T00:00:00.000Z","id":"b","role":"user"}],)"
                         R"("revisionIndex":2,"rootUserId":"u1","turns":{"a":"turn-1","b":"turn-2"}})");
  EXPECT_EQ(*read_revision_record(tagged(rev)), rev);
  // An index of -1 must survive as a signed number.
  LiveRevisionRecord live{"u1", -1, "t"};
  EXPECT_EQ(tagged(live), R"({"type":"revision_live","createdAt":"t","revisionIndex":-1,"rootUserId":"u1"})");

  // The checkpoint's own members and those of its message follow the declared order, yet the
  // free-form meta inside is still sorted. The unset turn id is left out; it is set afterwards so
  // that reading back covers it too.
  InflightRecord inflight;
  inflight.session_id = "s";
  inflight.saved_at = "t2";
  inflight.message = m;
  EXPECT_EQ(inflight_text(inflight),
            R"({"schema":1,"sessionId":"s","savedAt":"t2","message":{"id":"m1","role":"user","toolName":"Bash",)"
            R"("isError":true,"blocks":[{"text":"a\"b\\c\n\t\u0001 é","type":"text"}],)"
            R"("meta":{"Alpha":{"x":1,"y":2},"zeta":1},"createdAt":"2025-01-01T00:00:00.000Z"}})");
  inflight.turn_id = "turn";
  EXPECT_EQ(*read_inflight_record(inflight_text(inflight)), inflight);
}

class TranscriptWriting : public testing::DataDirTest {};

// Follows one transcript through creation, further appends and the closing of a torn line, then
// checks the file modes and the failures.
TEST_F(TranscriptWriting, AppendsCreateRepairAndNeverAddASecondHeader) {
  append_message(data_, "s1", "2025-01-01T00:00:00.000Z", message("m1"));
  const std::string header = header_line("s1", "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(slurp(transcript("s1")), header + "\n" + tagged(message("m1")) + "\n");

  // The time passed to an append goes into the header of a new file. This one exists already, so
  // "ignored" must not turn up anywhere in it.
  append_compaction(data_, "s1", "ignored", compaction("c1"));
  EXPECT_EQ(slurp(transcript("s1")), header + "\n" + tagged(message("m1")) + "\n" + tagged(compaction("c1")) + "\n");

  // A torn last line is closed first; the fragment stays as a line of its own.
  spit(transcript("s1"), R"({"type":"message","id":"m2","ro)", true);
  append_message(data_, "s1", "ignored", message("m3"));
  EXPECT_EQ(slurp(transcript("s1")), header + "\n" + tagged(message("m1")) + "\n" + tagged(compaction("c1")) + "\n" +
                                         R"({"type":"message","id":"m2","ro)" "\n" + tagged(message("m3")) + "\n");

  // An existing empty transcript gets no header.
  spit(transcript("s2"), "");
  append_message(data_, "s2", "t", message("m1"));
  EXPECT_EQ(slurp(transcript("s2")), tagged(message("m1")) + "\n");

  // The transcript and its folder are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(transcript("s1").c_str(), &st), 0);
  // The mask drops the file type bits, which st_mode holds besides the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(transcript("s1").parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Errors name the transcript; an invalid id touches nothing.
  fs::create_directories(transcript("s3"));
  try {
    append_message(data_, "s3", "t", message("m1"));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "append transcript " + transcript("s3").string());
    // The message names the path, and the underlying failure is kept as a cause.
    ASSERT_FALSE(e.causes().empty());
  }
  EXPECT_THROW(append_message(data_, "../s", "t", message("m1")), Error);
  // This is where "../s" would have led: one level up, outside the sessions folder.
  EXPECT_FALSE(fs::exists(data_ / "s.jsonl"));
}

// An update compares the type and the top-level id of a line, replaces the lines that match and
// copies the rest.
TEST_F(TranscriptWriting, UpdateReplacesEveryMatchAndKeepsOtherLinesByteForByte) {
  // With no transcript there is nothing to update. The call returns false and does not create the
  // folder either.
  EXPECT_FALSE(update_message(data_, "s1", message("m1")));
  EXPECT_FALSE(fs::exists(data_ / "sessions"));

  const std::string header = header_line("s1", "t");
  // Names m1 but is cut inside a two-byte character, so it is neither valid UTF-8 nor complete
  // JSON. It must not count as a match and must come back unchanged.
  const std::string bad_utf8 = "{\"type\":\"message\",\"id\":\"m1\",\"blocks\":\"\xc3";
  // Three lines match: the old message, the padded one that lacks the members of a record, and the
  // later duplicate. The m2 line does not, since its "m1" sits inside a block.
  const std::string before = header + "\r\n" +                              //
                             tagged(message("m1", "old")) + "\n" +          //
                             "  {\"id\":\"m1\",\"type\":\"message\",\"broken\":1}  \n" +  // matches, not a record
                             tagged(compaction("c1")) + "\n" +              //
                             bad_utf8 + "\n" +                              //
                             "\n" +                                         //
                             R"({"type":"message","id":"m2","blocks":[{"id":"m1"}]})" + "\n" +
                             tagged(message("m1", "old again")) + "\r\n" +  //
                             "tail without line feed";
  spit(transcript("s1"), before);
  const MessageRecord fresh = message("m1", "new");
  ASSERT_TRUE(update_message(data_, "s1", fresh));
  // The content of unmatched lines is kept, but the endings become plain line feeds: \r\n loses
  // its \r and the unfinished tail gains a line feed. The blank line stays.
  EXPECT_EQ(slurp(transcript("s1")), header + "\n" + tagged(fresh) + "\n" + tagged(fresh) + "\n" +
                                         tagged(compaction("c1")) + "\n" + bad_utf8 + "\n" + "\n" +
                                         R"({"type":"message","id":"m2","blocks":[{"id":"m1"}]})" + "\n" +
                                         tagged(fresh) + "\n" + "tail without line feed\n");
  EXPECT_FALSE(fs::exists(fs::path(transcript("s1").string() + ".tmp")));

  // Without a match the file must stay as it is, so no line ending is changed in passing.
  const std::string now = slurp(transcript("s1"));
  EXPECT_FALSE(update_message(data_, "s1", message("nope")));
  EXPECT_EQ(slurp(transcript("s1")), now);
}

TEST_F(TranscriptWriting, RewriteAndRemove) {
  append_message(data_, "s1", "t", message("old"));
  // The old content goes completely, header included. Messages are written first and compactions
  // after them.
  write_transcript_with_compactions(data_, "s1", "2025-02-02T00:00:00.000Z", {message("a"), message("b")},
                                    {compaction("c1")});
  EXPECT_EQ(slurp(transcript("s1")), header_line("s1", "2025-02-02T00:00:00.000Z") + "\n" + tagged(message("a")) +
                                         "\n" + tagged(message("b")) + "\n" + tagged(compaction("c1")) + "\n");
  write_transcript_with_compactions(data_, "s2", "t", {}, {});
  EXPECT_EQ(slurp(transcript("s2")), header_line("s2", "t") + "\n");

  // A rewrite that cannot write its sibling leaves the transcript as it was.
  const std::string kept = slurp(transcript("s1"));
  // A directory at the .tmp path blocks the sibling file. The new content goes there first, so the
  // failure comes before the transcript is touched.
  fs::create_directories(transcript("s1").string() + ".tmp");
  EXPECT_THROW(write_transcript_with_compactions(data_, "s1", "t", {message("x")}, {}), Error);
  EXPECT_EQ(slurp(transcript("s1")), kept);
  // Clears the path again, because the loop below puts a plain file of the same name there.
  fs::remove(transcript("s1").string() + ".tmp");

  // Removal takes all five files and nothing else; missing ones are no failure.
  const fs::path dir = data_ / "sessions";
  for (const char* name : {"s1.revisions.jsonl", "s1.inflight.json", "s1.jsonl.tmp", "s1.inflight.json.tmp"}) {
    spit(dir / name, "x");
  }
  testing::CapturedLog log;
  // The second call finds nothing left to remove, and the third has an invalid id. Unlike an
  // append, neither may throw, and neither may log a failed cleanup.
  remove_session_files(data_, "s1");
  remove_session_files(data_, "s1");
  remove_session_files(data_, "../s2");
  EXPECT_EQ(log.take().find("transcript cleanup failed"), std::string::npos);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"s2.jsonl"});
}

// Reads a transcript in which good lines stand among unusable ones. A bad line costs just itself:
// m4 and m5 come after the damage and are still returned.
TEST_F(TranscriptWriting, ReadsSkipWhatDoesNotRead) {
  EXPECT_TRUE(read_transcript(data_, "none").empty());
  const std::string lines[] = {
      header_line("s1", "t"),
      tagged(message("m1")),
      "   ",
      "[1,2]",
      R"({"id":"x"})",
      R"({"type":5,"id":"x"})",
      R"({"type":"other"})",
      R"({"type":"revision","rootUserId":"u"})",
      R"({"type":"message","id":"m2","role":)",
      tagged(compaction("c1")),
      R"({"type":"compaction","id":"c2"})",
      "{\"type\":\"message\",\"id\":\"m3\",\"role\":\"user\",\"blocks\":[],\"createdAt\":\"\xe2\x82\"}",
      tagged(message("m4")),
  };
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  text += tagged(message("m5"));  // a complete last line without its line feed still reads
  spit(transcript("s1"), text);

  testing::CapturedLog log;
  TranscriptRead r = read_transcript_window(data_, "s1");
  const std::string out = log.take();
  // Of the fourteen lines, one is the header, three give messages and one a compaction. The nine
  // others give 5 + 2 + 1 = 8 warnings, so one is skipped silently. A line that names "message" as
  // its type gets the message warning even if it is cut short or holds bad UTF-8.
  ASSERT_EQ(r.messages.size(), 3u);
  EXPECT_EQ(r.messages[0].id, "m1");
  EXPECT_EQ(r.messages[1].id, "m4");
  EXPECT_EQ(r.messages[2].id, "m5");
  ASSERT_EQ(r.compactions.size(), 1u);
  EXPECT_EQ(r.compactions[0], compaction("c1"));
  EXPECT_EQ(count_of(out, "skipping unparseable transcript line"), 5u);
  EXPECT_EQ(count_of(out, "skipping invalid message line"), 2u);
  EXPECT_EQ(count_of(out, "skipping invalid compaction line"), 1u);
  EXPECT_NE(out.find("kivo_desktop_host_core::transcripts"), std::string::npos);
  // Catches the warnings of the two reads below, which go over the same damaged lines and must
  // find the same records.
  testing::CapturedLog quiet;
  EXPECT_EQ(read_compactions(data_, "s1").size(), 1u);
  EXPECT_EQ(read_transcript(data_, "s1").size(), 3u);
}

TEST_F(TranscriptWriting, ListsEachSessionOnce) {
  EXPECT_TRUE(list_transcript_sessions(data_).empty());
  EXPECT_TRUE(list_inflight_sessions(data_).empty());
  const fs::path dir = data_ / "sessions";
  // The names cover each way to be left out: an empty id, an id with a blank, a leftover .tmp
  // file, another extension, and a revisions file with no transcript beside it.
  for (const char* name : {"b.jsonl", "b.revisions.jsonl", "b.inflight.json", "b.jsonl.tmp", "b.inflight.json.tmp",
                           "a.jsonl", ".jsonl", ".inflight.json", "bad id.jsonl", "c.inflight.json", "x.revisions.jsonl",
                           "notes.txt"}) {
    spit(dir / name, "");
  }
  // A name that is not UTF-8 must be skipped without an exception.
  spit(dir / "\xff.jsonl", "");
  // The expected order is sorted, since a directory gives its entries in no fixed order. Session b
  // has five files but appears once, and c has just a checkpoint, so it is missing here.
  EXPECT_EQ(list_transcript_sessions(data_), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(list_inflight_sessions(data_), (std::vector<std::string>{"b", "c"}));
}

class RevisionsFile : public testing::DataDirTest {
 protected:
  // The marker goes into created_at, by which the tests tell which of several lines with the same
  // root and index was returned.
  RevisionRecord revision(const std::string& root, int64_t index, const std::string& marker) {
    RevisionRecord r;
    r.root_user_id = root;
    r.revision_index = index;
    r.created_at = marker;
    r.messages = {message("a-" + marker)};
    return r;
  }
  fs::path file() const { return data_ / "sessions" / "s.revisions.jsonl"; }
};

// The file is only appended to, so a root and index can occur more than once. The later line wins,
// provided it reads as a record.
TEST_F(RevisionsFile, NewestLineThatReadsWins) {
  EXPECT_FALSE(read_revision(data_, "s", "u1", 0));
  append_revision(data_, "s", revision("u1", 0, "first"));
  append_revision(data_, "s", revision("u2", 0, "other root"));
  append_revision(data_, "s", revision("u1", 1, "other index"));
  append_revision(data_, "s", revision("u1", 0, "second"));
  auto got = read_revision(data_, "s", "u1", 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RevisionRecord>(*got).created_at, "second");

  // A broken later line gives way to the earlier one.
  spit(file(), R"({"type":"revision","rootUserId":"u1","revisionIndex":0,"createdAt":"broken","messages":[{}]})" "\n",
       true);
  EXPECT_EQ(std::get<RevisionRecord>(*read_revision(data_, "s", "u1", 0)).created_at, "second");

  // A string index is never a candidate; a torn last line is ignored, then closed by the next append.
  spit(file(), R"({"type":"revision","rootUserId":"u1","revisionIndex":"0","createdAt":"string","messages":[]})" "\n",
       true);
  // This line is complete JSON but has no line feed, and it is ignored for that reason. A
  // transcript reader, by contrast, accepts such a last line.
  spit(file(), R"({"type":"revision","rootUserId":"u1","revisionIndex":0,"createdAt":"torn","messages":[]})", true);
  EXPECT_EQ(std::get<RevisionRecord>(*read_revision(data_, "s", "u1", 0)).created_at, "second");
  // The append first closes the torn line and then adds its own. The live record is now the newest
  // for u1 and 0, so the result holds the other type of the variant.
  append_live_revision(data_, "s", LiveRevisionRecord{"u1", 0, "live"});
  auto live = read_revision(data_, "s", "u1", 0);
  ASSERT_TRUE(live);
  EXPECT_EQ(std::get<LiveRevisionRecord>(*live), (LiveRevisionRecord{"u1", 0, "live"}));
  EXPECT_NE(slurp(file()).find(R"("createdAt":"torn","messages":[]})" "\n{\"type\":\"revision_live\""), std::string::npos);

  EXPECT_EQ(std::get<RevisionRecord>(*read_revision(data_, "s", "u1", 1)).created_at, "other index");
  EXPECT_FALSE(read_revision(data_, "s", "u3", 0));
}

// On disk the quotes and the backslash in this id are escaped, so a search for its raw text would
// miss the line.
TEST_F(RevisionsFile, RootIdsThatNeedEscapesAreFound) {
  append_revision(data_, "s", revision("say \"hi\"\\", 4, "quoted"));
  auto got = read_revision(data_, "s", "say \"hi\"\\", 4);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<RevisionRecord>(*got).created_at, "quoted");
}

class InflightCheckpoint : public testing::DataDirTest {
 protected:
  fs::path file() const { return data_ / "sessions" / "s.inflight.json"; }
};

// Takes one checkpoint through writing, replacing, damage and removal.
TEST_F(InflightCheckpoint, WriteReadRemove) {
  EXPECT_FALSE(read_inflight(data_, "s"));
  InflightRecord r;
  r.session_id = "s";
  r.turn_id = "turn-1";
  r.saved_at = "t";
  r.message = message("m1", "partial", "assistant");
  write_inflight(data_, "s", r);
  EXPECT_EQ(slurp(file()), inflight_text(r) + "\n");
  EXPECT_EQ(read_inflight(data_, "s"), r);
  r.message = message("m1", "partial and more", "assistant");
  // A second write replaces the checkpoint instead of adding a line, and leaves no .tmp file
  // behind.
  write_inflight(data_, "s", r);
  EXPECT_EQ(read_inflight(data_, "s"), r);
  EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

  // Another schema reads as absent without a word; damage is logged.
  spit(file(), R"({"schema":2,"sessionId":"s","savedAt":"t","message":{"id":"m","role":"a","blocks":[],"createdAt":"t"}})");
  {
    testing::CapturedLog log;
    EXPECT_FALSE(read_inflight(data_, "s"));
    EXPECT_EQ(log.take().find("skipping invalid inflight checkpoint"), std::string::npos);
  }
  // One text breaks off in the middle of the object; the other is closed but holds half a
  // character. Both must read as absent and log one warning.
  for (const std::string& damage : {std::string("{\"schema\":1,"), std::string("{\"schema\":1,\"sessionId\":\"\xc3\"}")}) {
    spit(file(), damage);
    testing::CapturedLog log;
    EXPECT_FALSE(read_inflight(data_, "s"));
    EXPECT_EQ(count_of(log.take(), "skipping invalid inflight checkpoint"), 1u);
  }

  remove_inflight(data_, "s");
  EXPECT_FALSE(fs::exists(file()));
  // Removing a checkpoint that is already gone is no error, but an invalid id still throws, unlike
  // in remove_session_files.
  remove_inflight(data_, "s");
  EXPECT_THROW(remove_inflight(data_, "s/.."), Error);
}

}  // namespace
}  // namespace kivo::transcripts
