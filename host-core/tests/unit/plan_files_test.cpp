// Plan files in a real temporary workspace: slugs and names, exclusive creation with numbered
// retries, the size limits, refusal of folders that are not plain directories, and the
// verification of a stored record against the file it names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "error_text.hpp"
#include "mutations.hpp"
#include "plans/artifact.hpp"
#include "support/error.hpp"
#include "support/files.hpp"
#include "support/hash.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;
using plans::PlanArtifact;
using plans::artifact::publish_artifact;
using plans::artifact::verify_artifact;

// Every test runs with its own workspace on disk, so names, links and leftovers made by one test
// cannot reach another.
class PlanFiles : public ::testing::Test {
 protected:
  // The workspace sits one level inside the private directory. That leaves room beside root for
  // link targets and stray files that lie outside the workspace yet are removed together with it.
  void SetUp() override {
    dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-plan-files-");
    root = dir_ / "ws";
    fs::create_directory(root);
  }
  // The error_code overload of remove_all reports a failure through ec instead of throwing, so a
  // failed clean-up does not turn into a test failure here.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // The stamp is fixed, so a title and kind fully decide the first file name. Two publishes of one
  // title therefore collide on purpose, whatever the clock says.
  plans::artifact::Published publish(const std::string& title, const std::string& md = "# Plan\n",
                                     const std::string& kind = "plan") {
    return publish_artifact(root, kind, title, md, "20260102-0304");
  }
  fs::path dir_;
  fs::path root;
};

// Runs of spaces and punctuation shrink to one hyphen and none is left at either end. A title with
// nothing usable, such as " ?!. \t", falls back to the kind.
TEST(PlanSlug, TitlesBecomeFileNameSlugs) {
  struct Case {
    std::string title, kind, slug;
  };
  const std::string hundred(100, 'A');
  // ASCII letters are lowered, but "Ärger über Öl" keeps its capitals. Letters and number signs
  // outside ASCII, such as "²" and "ⅷ", count as usable characters and stay as they are.
  const Case cases[] = {
      {"  Fix: the API (version 2)!  ", "plan", "fix-the-api-version-2"},
      {"Add login page", "plan", "add-login-page"},
      {" ?!. \t", "plan", "plan"},
      {"", "goal", "goal"},
      {"--Leading and trailing--", "plan", "leading-and-trailing"},
      {hundred, "plan", std::string(64, 'a')},
      // The 64th character would be a hyphen: it is cut, and the slug ends at 63.
      {std::string(63, 'b') + " tail", "plan", std::string(63, 'b')},
      {"Ärger über Öl", "plan", "Ärger-über-Öl"},
      {"日本語 のプラン", "goal", "日本語-のプラン"},
      {"v²  ⅷ", "plan", "v²-ⅷ"},
  };
  for (const auto& c : cases) EXPECT_EQ(plans::artifact::slug(c.title, c.kind), c.slug) << c.title;
}

// The body given here differs from the default body of publish(), so rereading the first file
// after the two collisions would reveal an overwrite.
TEST_F(PlanFiles, PublishWritesANewFileAndNumbersCollisions) {
  const std::string md = "# Add login page\n\n- step\n";
  auto first = publish("Add login page", md);
  EXPECT_EQ(first.artifact.relative_path, ".kivo/plan/add-login-page-20260102-0304.md");
  EXPECT_EQ(first.artifact.sha256, hash::sha256_hex(md));
  EXPECT_EQ(first.artifact.size_bytes, md.size());
  // The expected path starts from the canonical root because the system's temporary directory may
  // itself be reached through a link, and the published path is the resolved one.
  EXPECT_EQ(first.absolute_path, fs::canonical(root) / ".kivo/plan/add-login-page-20260102-0304.md");
  EXPECT_EQ(slurp(first.absolute_path), md);
  // Numbering starts at 2: the unnumbered name counts as the first try, so the second file ends in
  // -2 and the third in -3.
  EXPECT_EQ(publish("Add login page").artifact.relative_path, ".kivo/plan/add-login-page-20260102-0304-2.md");
  EXPECT_EQ(publish("Add login page").artifact.relative_path, ".kivo/plan/add-login-page-20260102-0304-3.md");
  // The first file is never overwritten.
  EXPECT_EQ(slurp(first.absolute_path), md);
  // The kind selects the folder below .kivo as well as the fallback slug, so a goal lands in
  // .kivo/goal.
  EXPECT_EQ(publish("Other", "x", "goal").artifact.relative_path, ".kivo/goal/other-20260102-0304.md");
  // The stamp of a real publish is the local minute.
  auto now = publish_artifact(root, "plan", "Stamped", "x");
  EXPECT_EQ(now.artifact.relative_path, ".kivo/plan/stamped-" + plans::artifact::local_stamp() + ".md");
}

// The folder is filled by hand with empty files, so it is the existence of a name that blocks it,
// not what the file holds.
TEST_F(PlanFiles, AllNamesTakenIsTheCollisionLimit) {
  fs::create_directories(root / ".kivo/plan");
  spit(root / ".kivo/plan/full-20260102-0304.md", "");
  // Together with the unnumbered file, the numbers 2 to kMaxNameTries occupy kMaxNameTries names.
  // One fewer would leave a free name, and the publish would succeed.
  for (int n = 2; n <= plans::artifact::kMaxNameTries; ++n)
    spit(root / (".kivo/plan/full-20260102-0304-" + std::to_string(n) + ".md"), "");
  EXPECT_EQ(error_of([&] { publish("Full"); }), "PLAN_ARTIFACT_COLLISION_LIMIT");
}

TEST_F(PlanFiles, SizeLimitsAndRootsAreCheckedFirst) {
  // 524288 bytes, which is 512 KiB, is the largest accepted body; one byte more is refused below.
  EXPECT_EQ(publish("Big", std::string(524288, 'x')).artifact.size_bytes, 524288u);
  // The accepted publish has just created .kivo. It is removed so that its absence after the two
  // refusals shows that size and emptiness are checked before a folder is made.
  fs::remove_all(root / ".kivo");
  EXPECT_EQ(error_of([&] { publish("Big", std::string(524289, 'x')); }), "PLAN_MARKDOWN_TOO_LARGE");
  EXPECT_EQ(error_of([&] { publish("Empty", ""); }), "PLAN_INVALID_ARGUMENT");
  EXPECT_FALSE(fs::exists(root / ".kivo"));

  // A root that does not exist and a root that is a plain file get different codes: the first
  // means there is no workspace, the second that the path cannot be used.
  EXPECT_EQ(error_of([&] { publish_artifact(dir_ / "missing", "plan", "t", "x"); }), "PLAN_WORKSPACE_REQUIRED");
  spit(dir_ / "a-file", "x");
  EXPECT_EQ(error_of([&] { publish_artifact(dir_ / "a-file", "plan", "t", "x"); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  // A root reached through a link is used at its real place.
  fs::create_directory_symlink(root, dir_ / "link-to-ws");
  auto via_link = publish_artifact(dir_ / "link-to-ws", "plan", "Linked", "x", "20260102-0304");
  EXPECT_EQ(via_link.absolute_path.parent_path(), fs::canonical(root) / ".kivo/plan");
}

// Both folder levels, .kivo and .kivo/plan, are tried as links, and the lower one also as a plain
// file. All three give the same code.
TEST_F(PlanFiles, FoldersThatAreNotPlainDirectoriesAreRefused) {
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", root / ".kivo");
  EXPECT_EQ(error_of([&] { publish("T"); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  // An empty link target shows that nothing was written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
  // Removing a symlink deletes the link itself and leaves its target, so "elsewhere" can serve
  // again for the second link.
  fs::remove(root / ".kivo");
  fs::create_directory(root / ".kivo");
  spit(root / ".kivo/plan", "a file where the folder goes");
  EXPECT_EQ(error_of([&] { publish("T"); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  fs::remove(root / ".kivo/plan");
  fs::create_directory_symlink(dir_ / "elsewhere", root / ".kivo/plan");
  EXPECT_EQ(error_of([&] { publish("T"); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(PlanFiles, VerifyProvesTheFileStillHoldsTheSubmittedBytes) {
  const std::string md = "# Plan\nline\n";
  auto p = publish("Checked", md);
  const PlanArtifact& a = p.artifact;
  // The record as published passes first, so each failure below comes from the one thing that was
  // altered.
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "(no error)");

  struct Case {
    std::string what;
    PlanArtifact record;
    std::string code;
  };
  // Hash and size stay those of the real file, so the path is the only reason a record from this
  // helper can fail.
  auto with_path = [&](const std::string& path) { return PlanArtifact{path, a.sha256, a.size_bytes}; };
  const std::string name = fs::path(a.relative_path).filename().string();
  // The parent step, the absolute path and the leading "./" would all lead to the very file that
  // was published. They are refused for their spelling, while doubled separators and an interior
  // dot are tolerated. A wrong size shares its code with a wrong hash.
  const Case records[] = {
      {"repeated separators and an interior dot", with_path(".kivo//plan/./" + name), "(no error)"},
      {"the goal folder for a plan", with_path(".kivo/goal/" + name), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"not markdown", with_path(".kivo/plan/" + name + ".txt"), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"parent step", with_path(".kivo/plan/../plan/" + name), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"absolute", with_path((fs::canonical(root) / a.relative_path).string()), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"leading dot", with_path("./" + a.relative_path), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"no .kivo", with_path("plan/" + name), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"backslash", with_path(".kivo/plan/a\\b.md"), "PLAN_ARTIFACT_PATH_UNSAFE"},
      {"missing file", with_path(".kivo/plan/nope.md"), "PLAN_ARTIFACT_NOT_READY"},
      {"other size", PlanArtifact{a.relative_path, a.sha256, a.size_bytes + 1}, "PLAN_ARTIFACT_HASH_MISMATCH"},
  };
  for (const auto& c : records) EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", c.record); }), c.code) << c.what;
  // The stored hash has to match in lower case: the same digest in capitals is a mismatch,
  // although it stands for the same bytes.
  std::string upper = a.sha256;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and char may be signed.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", PlanArtifact{a.relative_path, upper, a.size_bytes}); }),
            "PLAN_ARTIFACT_HASH_MISMATCH");

  // One byte changed, the same size.
  std::string edited = md;
  // Index 2 is the "P" of "# Plan". The file stays 12 bytes long, so the size still agrees and
  // only the hash can tell the difference.
  edited[2] = 'Q';
  spit(p.absolute_path, edited);
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "PLAN_ARTIFACT_HASH_MISMATCH");
  // An identical copy behind a link is still not the file.
  spit(dir_ / "copy.md", md);
  // The published file has to go first, since create_symlink fails when the name is already taken.
  fs::remove(p.absolute_path);
  fs::create_symlink(dir_ / "copy.md", p.absolute_path);
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  fs::remove(p.absolute_path);
  fs::create_directory(p.absolute_path);
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  // With the folders still in place, an absent file is reported as not ready, which is a different
  // answer from the one given once .kivo itself is gone.
  fs::remove(p.absolute_path);
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "PLAN_ARTIFACT_NOT_READY");
  // Verify creates nothing: without .kivo the path is unsafe, not merely missing.
  fs::remove_all(root / ".kivo");
  EXPECT_EQ(error_of([&] { verify_artifact(root, "plan", a); }), "PLAN_ARTIFACT_PATH_UNSAFE");
  EXPECT_FALSE(fs::exists(root / ".kivo"));
}

// The samples mix spellings that verification accepts with one it refuses, so the mutated paths
// start from both sides of the rule.
TEST_F(PlanFiles, MutatedRecordsAreAnsweredWithACode) {
  const std::string md = "# Plan\n";
  auto p = publish("Mutated", md);
  const std::vector<std::string> samples{p.artifact.relative_path, ".kivo/plan/x.md", ".kivo/goal/y.md",
                                         "./.kivo/plan/../plan/z.md"};
  Mutator mutate(23);
  for (const std::string& path : mutate.corpus(samples, 2000)) {
    // Only the path is mutated. The hash and size keep describing the published file, so success
    // requires the path to lead to those same bytes.
    PlanArtifact record{path, p.artifact.sha256, p.artifact.size_bytes};
    const std::string code = error_of([&] { verify_artifact(root, "plan", record); });
    EXPECT_TRUE(code == "(no error)" || code.starts_with("PLAN_ARTIFACT_")) << record.relative_path << " -> " << code;
    // A mutated path can still be a valid spelling, for instance with a doubled separator. In that
    // case the file it reaches must hold exactly the submitted text.
    if (code == "(no error)") {
      EXPECT_EQ(slurp(root / record.relative_path), md);
    }
  }
}

}  // namespace
}  // namespace kivo::testing
