#pragma once
// Plan files: the Markdown of a submitted plan written as a new file in the session's
// workspace, at <root>/.kivo/<kind>/<slug>-<stamp>[-<n>].md, and verified again before the
// plan is approved. Files are created exclusively and never overwritten; the folders on the way
// must be plain directories (a symbolic link is refused), and every step below the root goes
// through an open folder handle, so nothing swapped in on the way can redirect a write.
//
// Every failure is a bare plan code: "PLAN_INVALID_ARGUMENT", "PLAN_MARKDOWN_TOO_LARGE",
// "PLAN_WORKSPACE_REQUIRED", "PLAN_ARTIFACT_PATH_UNSAFE", "PLAN_ARTIFACT_COLLISION_LIMIT",
// "PLAN_ARTIFACT_WRITE_FAILED", "PLAN_ARTIFACT_NOT_READY", "PLAN_ARTIFACT_HASH_MISMATCH".
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "plans/model.hpp"

namespace kivo::plans::artifact {

inline constexpr size_t kMaxMarkdownBytes = 524288;
inline constexpr int kMaxNameTries = 10000;

struct Published {
  PlanArtifact artifact;
  std::filesystem::path absolute_path;  // under the canonical workspace root
};

// The file-name slug of a title: letters and digits kept (ASCII lowered), every run of other
// characters one "-", at most 64 characters, no leading or trailing "-"; the kind when nothing
// remains.
std::string slug(std::string_view title, std::string_view kind);

// The local time as "%Y%m%d-%H%M".
std::string local_stamp();

// Writes a new plan file and returns its record. The overload with a stamp is for callers that
// need a fixed one.
Published publish_artifact(const std::filesystem::path& root, std::string_view kind, std::string_view title,
                           std::string_view markdown);
Published publish_artifact(const std::filesystem::path& root, std::string_view kind, std::string_view title,
                           std::string_view markdown, std::string_view stamp);

// Succeeds when the recorded file still holds exactly the recorded bytes. Never writes.
void verify_artifact(const std::filesystem::path& root, std::string_view kind, const PlanArtifact& artifact);

}  // namespace kivo::plans::artifact
