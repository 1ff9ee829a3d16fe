// Review snapshots on a real folder: the meta.json form and its reader (with a seeded mutation
// run), folder names, preparation and finalization around a simulated tool, the before-copy
// size limit, rollback answers, and the removal and sweep of session folders.
#include "review/snapshots.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "error_text.hpp"
#include "file_access.hpp"
#include "host_client.hpp"
#include "mutations.hpp"
#include "support/error.hpp"
#include "support/hash.hpp"
#include "test_files.hpp"
#include "tools/tool_workspace.hpp"

namespace kivo::review {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::spit;
using testing::error_of;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ReviewStore : public ::testing::Test {
 protected:
  ReviewStore() : root(fs::canonical(tmp.path())), data(root / "data"), ws(root / "ws"), scratch(data / "scratch" / "s1") {
    fs::create_directories(ws);
    fs::create_directories(scratch);
  }

  // Prepares, runs `tool` (the change itself) and finalizes, as the pipeline does.
  Json change(const std::string& tool_name, const Json& args, auto&& tool, const std::string& session = "s1") {
    const std::optional<fs::path> root_opt = ws, scratch_opt = scratch;
    auto pending = prepare_change({data, session, "call-" + std::to_string(++calls), root_opt, scratch_opt, tool_name,
                                   tools::tool_call_paths(tool_name, args)});
    tool();
    if (!pending) return nullptr;
    return finalize_change(*pending);
  }
  RollbackOutcome rollback(const Json& review, std::optional<fs::path> workspace = std::nullopt) {
    return rollback_change(data, "s1", review["snapshotId"].get<std::string>(), workspace ? workspace : ws);
  }
  fs::path folder(const Json& review) { return data / "review-changes" / "s1" / review["snapshotId"].get<std::string>(); }

  testing::TempDir tmp;
  fs::path root, data, ws, scratch;
  int calls = 0;
};

TEST_F(ReviewStore, MetaFormAndReader) {
  SnapshotMeta m;
  m.session_id = "s1";
  m.message_id = "call-1";
  m.path = "src/a.txt";
  m.operation = Operation::Edit;
  m.before_exists = true;
  m.before_hash = std::string(64, 'a');
  m.after_exists = false;
  m.reversible = true;
  const std::string text = meta_text(m);
  EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"sessionId\": \"s1\",\n  \"messageId\": \"call-1\",\n  \"path\": \"src/a.txt\",\n"
                  "  \"operation\": \"edit\",\n  \"beforeExists\": true,\n  \"beforeHash\": \"" + std::string(64, 'a') +
                  "\",\n  \"afterExists\": false,\n  \"reversible\": true,\n  \"state\": \"active\"\n}");
  const SnapshotMeta back = parse_meta(text);
  EXPECT_EQ(meta_text(back), text);

  Json j = Json::parse(text);
  j["version"] = 2;
  j["afterHash"] = nullptr;
  j["extra"] = {1, 2};
  j["operation"] = "delete";
  const SnapshotMeta lenient = parse_meta(j.dump());
  EXPECT_EQ(lenient.version, 2u);
  EXPECT_FALSE(lenient.after_hash);
  EXPECT_EQ(lenient.operation, Operation::Delete);
  j.erase("reversible");
  EXPECT_EQ(error_of([&] { parse_meta(j.dump()); }), "missing field `reversible` at line 1 column " +
                                                         std::to_string(j.dump().size()));

  // Whatever a damaged file holds, the reader answers with a record or an error.
  testing::Mutator mut(0x12e51e);
  size_t read = 0;
  for (const auto& damaged : mut.corpus({text, meta_text(SnapshotMeta{})}, 5000)) {
    try {
      (void)parse_meta(damaged);
      ++read;
    } catch (const Error& e) {
      EXPECT_FALSE(e.message().empty());
    }
  }
  EXPECT_GT(read, 0u);
  EXPECT_LT(read, 5000u);
}

TEST_F(ReviewStore, FolderNames) {
  for (const std::string bad : {"", ".", "..", "a/b", "a.b", "a b", "\xC3\xA9"}) {
    EXPECT_EQ(error_of([&] { session_review_dir(data, bad); }), "invalid session id") << bad;
    EXPECT_EQ(error_of([&] { snapshot_dir(data, "s1", bad); }), "invalid snapshot id") << bad;
  }
  EXPECT_EQ(error_of([&] { snapshot_dir(data, "a/b", "x.y"); }), "invalid snapshot id");
  EXPECT_EQ(snapshot_dir(data, "S-1_x", "Z9"), data / "review-changes" / "S-1_x" / "Z9");
  EXPECT_EQ(relative_path("/no/such/root", "/else/where\\x"), "/else/where/x");
  EXPECT_EQ(relative_path(ws, ws), "");
}

TEST_F(ReviewStore, SnapshotsOfWritesAndEdits) {
  // A created file: no before copy, "added", one hunk from line 1.
  Json added = change("Write", {{"path", "new/a.txt"}}, [&] { spit(ws / "new" / "a.txt", "x\ny\nz\n"); });
  EXPECT_EQ(added["status"], "added");
  EXPECT_EQ(added["operation"], "write");
  EXPECT_EQ(added["path"], "new/a.txt");
  EXPECT_EQ(added["hunks"][0]["header"], "@@ -1,0 +1,3 @@");
  EXPECT_EQ(added["additions"], 3);
  EXPECT_EQ(added["reversible"], true);
  EXPECT_FALSE(added.contains("binary") || added.contains("truncated"));
  EXPECT_FALSE(fs::exists(folder(added) / "before"));
  const std::string meta = slurp(folder(added) / "meta.json");
  EXPECT_TRUE(meta.ends_with("}"));
  EXPECT_EQ(meta.find("beforeHash"), std::string::npos);
  EXPECT_NE(meta.find("\"afterHash\": \"" + hash::sha256_hex("x\ny\nz\n") + "\""), std::string::npos);
  EXPECT_EQ(mode_of(folder(added)), 0700u);
  EXPECT_EQ(mode_of(data / "review-changes" / "s1"), 0700u);

  // A changed file: its before copy, private.
  spit(ws / "b.txt", "one\ntwo\n");
  ::chmod((ws / "b.txt").c_str(), 0644);
  Json edited = change("Edit", {{"path", "b.txt"}}, [&] { spit(ws / "b.txt", "one\n2\n"); });
  EXPECT_EQ(edited["status"], "modified");
  EXPECT_EQ(slurp(folder(edited) / "before"), "one\ntwo\n");
  EXPECT_EQ(mode_of(folder(edited) / "before"), 0600u);
  EXPECT_EQ(edited["hunks"][0]["header"], "@@ -1,2 +1,2 @@");

  // A workspace reached through a link still gives relative paths.
  fs::create_directory_symlink(ws, root / "link");
  const std::optional<fs::path> linked = root / "link", scratch_opt = scratch;
  auto via_link = prepare_change({data, "s1", "c", linked, scratch_opt, "Write", std::vector<std::string>{"b.txt"}});
  ASSERT_TRUE(via_link);
  EXPECT_EQ(finalize_change(*via_link)["path"], "b.txt");

  // No snapshot: the scratch folder, another tool name, no workspace, no text path.
  EXPECT_EQ(change("Write", {{"path", (scratch / "p.md").string()}}, [] {}), nullptr);
  EXPECT_EQ(change("write", {{"path", "b.txt"}}, [] {}), nullptr);
  EXPECT_EQ(change("Edit", {{"path", 5}}, [] {}), nullptr);
  EXPECT_EQ(change("Write", {{"path", "../outside.txt"}}, [] {}), nullptr);
  const std::optional<fs::path> none;
  EXPECT_EQ(prepare_change({data, "s1", "c", none, none, "Write", std::vector<std::string>{"b.txt"}}), nullptr);
  EXPECT_EQ(error_of([&] { change("Write", {{"path", "b.txt"}}, [] {}, "../evil"); }), "invalid session id");

  // A discarded change leaves nothing.
  const std::optional<fs::path> root_opt = ws;
  auto pending = prepare_change({data, "s1", "c", root_opt, none, "Edit", std::vector<std::string>{"b.txt"}});
  ASSERT_TRUE(pending);
  const fs::path dir = pending->file.folder;
  EXPECT_TRUE(fs::exists(dir / "before"));
  discard_change(*pending);
  EXPECT_FALSE(fs::exists(dir));

  // A move: the source is "deleted", the destination, which existed, copied and "modified".
  spit(ws / "dest.txt", "old dest\n");
  Json moved = change("Edit", {{"path", "b.txt"}, {"ops", "PUT 1.=1:\n+x\nMV dest.txt"}}, [&] {
    fs::rename(ws / "b.txt", ws / "dest.txt");
  });
  EXPECT_EQ(moved["status"], "deleted");
  EXPECT_EQ(moved["destination"]["status"], "modified");
  EXPECT_EQ(moved["destination"]["path"], "dest.txt");
  EXPECT_EQ(slurp(folder(moved["destination"]) / "before"), "old dest\n");
  EXPECT_EQ(rollback(moved["destination"]).status, "rolledBack");
  EXPECT_EQ(rollback(moved).status, "rolledBack");
  EXPECT_EQ(slurp(ws / "dest.txt"), "old dest\n");
  EXPECT_EQ(slurp(ws / "b.txt"), "one\n2\n");
}

TEST_F(ReviewStore, BeforeCopyLimit) {
  const std::string limit(kBeforeCopyBytes, 'a');
  for (const size_t size : {kBeforeCopyBytes, kBeforeCopyBytes + 1}) {
    spit(ws / "big.txt", std::string(size, 'a'));
    Json r = change("Edit", {{"path", "big.txt"}}, [&] { spit(ws / "big.txt", "small\n"); });
    const bool copied = size == kBeforeCopyBytes;
    EXPECT_EQ(fs::exists(folder(r) / "before"), copied) << size;
    EXPECT_EQ(r["reversible"], copied) << size;
    EXPECT_EQ(r["truncated"], true) << size;  // either way above the diff's read limit
    EXPECT_EQ(r["hunks"], Json::array());
    const SnapshotMeta meta = parse_meta(slurp(folder(r) / "meta.json"));
    EXPECT_EQ(meta.before_hash, hash::sha256_hex(std::string(size, 'a')));
    if (!copied) { EXPECT_EQ(rollback(r).status, "unavailable"); }
  }
}

TEST_F(ReviewStore, RollbackAnswers) {
  spit(ws / "f.txt", "before\n");
  ::chmod((ws / "f.txt").c_str(), 0640);
  Json edit = change("Edit", {{"path", "f.txt"}}, [&] { spit(ws / "f.txt", "after\n"); });
  RollbackOutcome r = rollback(edit);
  EXPECT_EQ(r.to_json(), (Json{{"status", "rolledBack"}, {"snapshotId", edit["snapshotId"]},
                               {"messageId", edit["messageId"]}, {"path", "f.txt"}}));
  EXPECT_EQ(slurp(ws / "f.txt"), "before\n");
  EXPECT_EQ(mode_of(ws / "f.txt"), 0640u);
  EXPECT_EQ(parse_meta(slurp(folder(edit) / "meta.json")).state, State::RolledBack);
  spit(ws / "f.txt", "changed by the user\n");
  EXPECT_EQ(rollback(edit).status, "alreadyRolledBack");
  EXPECT_EQ(slurp(ws / "f.txt"), "changed by the user\n");

  // Changed since: nothing touched, still active, and it passes once the file is back.
  Json again = change("Edit", {{"path", "f.txt"}}, [&] { spit(ws / "f.txt", "agent\n"); });
  spit(ws / "f.txt", "user\n");
  EXPECT_EQ(rollback(again).status, "conflict");
  EXPECT_EQ(slurp(ws / "f.txt"), "user\n");
  EXPECT_EQ(parse_meta(slurp(folder(again) / "meta.json")).state, State::Active);
  spit(ws / "f.txt", "agent\n");
  EXPECT_EQ(rollback(again).status, "rolledBack");

  // A file already back in its before state (a restore whose record was not rewritten).
  Json retried = change("Edit", {{"path", "f.txt"}}, [&] { spit(ws / "f.txt", "third\n"); });
  spit(ws / "f.txt", "changed by the user\n");
  EXPECT_EQ(rollback(retried).status, "rolledBack");

  // A created file is removed, its folders stay; a deleted one comes back with its folders.
  Json created = change("Write", {{"path", "d/e/new.txt"}}, [&] { spit(ws / "d" / "e" / "new.txt", "n\n"); });
  EXPECT_EQ(rollback(created).status, "rolledBack");
  EXPECT_FALSE(fs::exists(ws / "d" / "e" / "new.txt"));
  EXPECT_TRUE(fs::is_directory(ws / "d" / "e"));
  spit(ws / "d" / "gone.txt", "keep me\n");
  Json removed = change("Edit", {{"path", "d/gone.txt"}}, [&] { fs::remove_all(ws / "d"); });
  EXPECT_EQ(removed["status"], "deleted");
  EXPECT_EQ(rollback(removed).status, "rolledBack");
  EXPECT_EQ(slurp(ws / "d" / "gone.txt"), "keep me\n");
  // A created path that now names a folder cannot be undone.
  Json folder_now = change("Write", {{"path", "x.txt"}}, [&] { spit(ws / "x.txt", "x"); });
  fs::remove(ws / "x.txt");
  fs::create_directory(ws / "x.txt");
  EXPECT_EQ(rollback(folder_now).status, "conflict");

  // No workspace; refused ids; another session's snapshot; a record of another session.
  Json last = change("Edit", {{"path", "f.txt"}}, [&] { spit(ws / "f.txt", "last\n"); });
  const std::string id = last["snapshotId"];
  EXPECT_EQ(rollback_change(data, "s1", id, std::nullopt).status, "unavailable");
  EXPECT_EQ(error_of([&] { rollback_change(data, "s1", "a/b", ws); }), "invalid snapshot id");
  EXPECT_EQ(error_of([&] { rollback_change(data, "s2", id, ws); }), "review snapshot not found: " + id);
  SnapshotMeta meta = parse_meta(slurp(folder(last) / "meta.json"));
  for (auto [session, message] : {std::pair{"s2", "call-9"}, std::pair{"s1", "   "}}) {
    SnapshotMeta other = meta;
    other.session_id = session;
    other.message_id = message;
    write_meta(folder(last) / "meta.json", other);
    EXPECT_EQ(error_of([&] { rollback(last); }), "review snapshot does not belong to this session");
  }
  EXPECT_FALSE(fs::exists(folder(last) / "meta.json.tmp"));
  // A prepared change that was never finalized has no record.
  const std::optional<fs::path> root_opt = ws, none;
  auto pending = prepare_change({data, "s1", "c", root_opt, none, "Edit", std::vector<std::string>{"f.txt"}});
  EXPECT_TRUE(error_of([&] { rollback_change(data, "s1", pending->file.snapshot_id, ws); })
                  .starts_with("review snapshot not found: "));
}

// A link put where the changed file was is never read through: not for the hash, the diff or
// a rollback's comparison. The outside file is what such a link leads to.
TEST_F(ReviewStore, ALinkInPlaceOfTheFileIsNeverReadThroughIt) {
  const std::string secret = "outside secret\n";
  spit(root / "outside.txt", secret);
  auto swap_for_link = [&](const fs::path& p) {
    fs::remove(p);
    fs::create_symlink(root / "outside.txt", p);
  };

  // Swapped in after the tool wrote: finalization fails, so the call gets no review at all.
  spit(ws / "a.txt", "mine\n");
  const std::optional<fs::path> root_opt = ws, scratch_opt = scratch;
  auto pending = prepare_change({data, "s1", "c1", root_opt, scratch_opt, "Edit", std::vector<std::string>{"a.txt"}});
  ASSERT_TRUE(pending);
  EXPECT_EQ(slurp(pending->file.folder / "before"), "mine\n");
  spit(ws / "a.txt", "edited\n");
  swap_for_link(ws / "a.txt");
  EXPECT_EQ(error_of([&] { finalize_change(*pending); }), std::string("review target changed: ") +
                                                              std::string(file_access::kMovedText));
  discard_change(*pending);
  EXPECT_THROW(hash_file(ws / "a.txt"), Error);

  // A folder on the way swapped for a link after resolution: the same.
  fs::create_directories(ws / "sub");
  fs::create_directories(root / "elsewhere");
  spit(ws / "sub" / "b.txt", "mine\n");
  spit(root / "elsewhere" / "b.txt", secret);
  auto sub = prepare_change({data, "s1", "c2", root_opt, scratch_opt, "Write", std::vector<std::string>{"sub/b.txt"}});
  ASSERT_TRUE(sub);
  fs::rename(ws / "sub", root / "sub-was");
  fs::create_directory_symlink(root / "elsewhere", ws / "sub");
  EXPECT_TRUE(error_of([&] { finalize_change(*sub); }).starts_with("review target changed: "));
  discard_change(*sub);
  fs::remove(ws / "sub");
  fs::rename(root / "sub-was", ws / "sub");

  // A created file replaced by a link out to a file with the same content: a rollback leaves
  // both alone.
  spit(root / "same.txt", "n\n");
  Json created = change("Write", {{"path", "n.txt"}}, [&] { spit(ws / "n.txt", "n\n"); });
  fs::remove(ws / "n.txt");
  fs::create_symlink(root / "same.txt", ws / "n.txt");
  EXPECT_EQ(rollback(created).status, "unavailable");
  EXPECT_TRUE(fs::is_symlink(ws / "n.txt"));
  EXPECT_EQ(slurp(root / "same.txt"), "n\n");

  // Nothing under the store ever held the outside content.
  for (const auto& e : fs::recursive_directory_iterator(data / "review-changes")) {
    if (e.is_regular_file()) {
      EXPECT_EQ(slurp(e.path()).find("outside secret"), std::string::npos) << e.path();
    }
  }
  EXPECT_EQ(slurp(root / "outside.txt"), secret);
}

TEST_F(ReviewStore, RemovalAndSweep) {
  for (const std::string s : {"s1", "s2", "s3"}) {
    change("Write", {{"path", s + ".txt"}}, [&] { spit(ws / (s + ".txt"), s); }, s);
  }
  spit(data / "review-changes" / "loose-file", "stays");
  remove_session(data, "s3");
  remove_session(data, "../data");
  EXPECT_FALSE(fs::exists(data / "review-changes" / "s3"));
  sweep(data, {"s1"});
  EXPECT_TRUE(fs::exists(data / "review-changes" / "s1"));
  EXPECT_FALSE(fs::exists(data / "review-changes" / "s2"));
  EXPECT_TRUE(fs::exists(data / "review-changes" / "loose-file"));
  sweep(data, {});
  EXPECT_FALSE(fs::exists(data / "review-changes" / "s1"));
  sweep(root / "nowhere", {});
}

}  // namespace
}  // namespace kivo::review
