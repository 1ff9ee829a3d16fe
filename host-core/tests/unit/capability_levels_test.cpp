// Capability levels, roots, project path rules and activation scopes.
#include <gtest/gtest.h>

#include "capabilities/activation.hpp"
#include "capabilities/levels.hpp"
#include "scoped_env.hpp"
#include "support/error.hpp"
#include "error_text.hpp"

namespace kivo::capabilities {
namespace {

using testing::error_of;

namespace fs = std::filesystem;
using testing::ScopedEnv;

// No argument at all means the global level, while any text must match in full. There is no
// trimming and no case folding, and the error quotes the input as it came, so a leading space or
// an empty string stays visible in the message.
TEST(CapabilityLevel, ParsesExactTextsOnly) {
  EXPECT_EQ(parse_level(std::nullopt), CapabilityLevel::global);
  EXPECT_EQ(parse_level("global"), CapabilityLevel::global);
  EXPECT_EQ(parse_level("project"), CapabilityLevel::project);
  EXPECT_EQ(error_of([] { parse_level("Project"); }), "CAPABILITY_INVALID: unknown level \"Project\"");
  EXPECT_EQ(error_of([] { parse_level(" global"); }), "CAPABILITY_INVALID: unknown level \" global\"");
  EXPECT_EQ(error_of([] { parse_level(""); }), "CAPABILITY_INVALID: unknown level \"\"");
}

TEST(CapabilityDir, GlobalRootComesFromTheEnvironmentEachTime) {
  {
    // The override is trimmed before the kind is joined on, so "  /srv/agents  " with "skills"
    // gives /srv/agents/skills. The project path passed along plays no part at this level.
    ScopedEnv agents("KIVO_DESKTOP_AGENTS_DIR", "  /srv/agents  ");
    EXPECT_EQ(capability_dir(CapabilityLevel::global, std::string("/ignored"), "skills"), fs::path("/srv/agents/skills"));
  }
  {
    // A blank override counts as unset, and the root falls back to .agents under HOME. An override
    // gets no .agents part of its own.
    ScopedEnv agents("KIVO_DESKTOP_AGENTS_DIR", " \t ");
    ScopedEnv home("HOME", "/home/dev");
    EXPECT_EQ(capability_dir(CapabilityLevel::global, std::nullopt, "servers"), fs::path("/home/dev/.agents/servers"));
  }
  {
    // A third value in the same process must give a third root, so a root cached from an earlier
    // call would fail here.
    ScopedEnv agents("KIVO_DESKTOP_AGENTS_DIR", "/other");
    EXPECT_EQ(global_root(), fs::path("/other"));
  }
}

TEST(CapabilityDir, ProjectLevelNeedsAProject) {
  EXPECT_EQ(capability_dir(CapabilityLevel::project, std::string("  /work/app "), "skills"),
            fs::path("/work/app/.agents/skills"));
  // A missing path and one of blanks alone are refused alike, because the check comes after
  // trimming.
  for (const auto& p : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    EXPECT_EQ(error_of([&] { capability_dir(CapabilityLevel::project, p, "skills"); }),
              "CAPABILITY_INVALID: projectPath is required");
  }
}

TEST(ProjectPaths, NormaliseAndCompare) {
  // Backslashes turn into slashes, outer white space goes, then trailing slashes go. A root keeps
  // its slash: "C:/" without it would mean the current folder of that drive, and "//" shrinks to
  // "/" rather than to nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Users\\dev\\app\\", "C:/Users/dev/app"}, {"C:/", "C:/"}, {"/", "/"},  {"//", "/"},
      {"a/", "a"},  {"  /work/app//  ", "/work/app"}, {"   ", ""},  {"a/b//", "a/b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_project_path(in), out) << in;
  // Both sides are normalised and compared without regard to case, beyond ASCII too. The whole
  // path has to match; a shared prefix, as in app and app2, is not enough.
  EXPECT_TRUE(same_path("/Work/App/", " /work/app"));
  EXPECT_TRUE(same_path("C:\\p", "c:/P"));
  EXPECT_TRUE(same_path("/ÄRGER", "/ärger"));
  EXPECT_FALSE(same_path("/work/app", "/work/app2"));
}

TEST(ProjectPaths, SamePlaceOfTransferTargets) {
  const CapabilityTarget global{CapabilityLevel::global, std::nullopt};
  const CapabilityTarget global_p{CapabilityLevel::global, "/p"};
  const CapabilityTarget global_q{CapabilityLevel::global, "/q"};
  const CapabilityTarget p{CapabilityLevel::project, "/p"};
  const CapabilityTarget p_upper{CapabilityLevel::project, "/P"};
  const CapabilityTarget q{CapabilityLevel::project, "/q"};
  EXPECT_TRUE(same_place(global, global_p));
  EXPECT_TRUE(same_place(global_p, global_q));  // the global level has no project to move between
  EXPECT_TRUE(same_place(p, p_upper));
  EXPECT_FALSE(same_place(p, q));
  EXPECT_FALSE(same_place(global, p));
}

TEST(ActivationScope, NormalisingKeepsOrderAndDropsRepeats) {
  // The first two entries both normalise to C:/Work/App apart from case, so the first spelling
  // stays and the second goes. The empty entry is dropped, and /srv/x/ loses its slash.
  ActivationScope s{ActivationMode::projects, {" C:\\Work\\App\\ ", "c:/work/app", "", "/srv/x/"}};
  const ActivationScope n = s.normalized();
  EXPECT_EQ(n.mode, ActivationMode::projects);
  EXPECT_EQ(n.projects, (std::vector<std::string>{"C:/Work/App", "/srv/x"}));
  EXPECT_EQ(s.projects.size(), 4u);  // the argument is untouched
  EXPECT_EQ((ActivationScope{ActivationMode::projects, {"b", "a", "B"}}.normalized().projects),
            (std::vector<std::string>{"b", "a"}));
  // Global mode does not clear the project list.
  EXPECT_EQ((ActivationScope{ActivationMode::global, {"/a", "/b"}}.normalized().projects).size(), 2u);
}

TEST(ActivationScope, JsonBothWays) {
  EXPECT_EQ(global_scope().to_json(), (Json{{"mode", "global"}, {"projects", Json::array()}}));
  const auto& reader = activation_scope_record();
  struct Case {
    Json value;
    std::string error;  // empty: reads
  };
  // An object needs mode, may leave out projects and may carry unknown keys. An array is read by
  // position, mode first, and may stop after it.
  const std::vector<Case> cases = {
      {Json{{"mode", "projects"}}, ""},
      {Json{{"mode", "global"}, {"projects", {"/a"}}, {"other", 1}}, ""},
      {Json::array({"projects", Json::array({"/a"})}), ""},
      {Json::array({"global"}), ""},
      {Json{{"projects", Json::array()}}, "missing field `mode`"},
      {Json{{"mode", "Global"}}, "unknown variant `Global`, expected `global` or `projects`"},
      {Json{{"mode", "project"}}, "unknown variant `project`, expected `global` or `projects`"},
      {Json{{"mode", "global"}, {"projects", {1}}}, "invalid type: integer `1`, expected a string"},
      {Json::array(), "invalid length 0, expected struct ActivationScope with 2 elements"},
      {Json::array({"global", Json::array(), 3}), "invalid length 3, expected fewer elements in array"},
      {Json(nullptr), "invalid type: null, expected struct ActivationScope"},
  };
  for (const auto& c : cases) {
    auto r = reader.from_value(c.value);
    if (c.error.empty()) {
      // The streamed r.error() is evaluated only when the expectation fails, which is when r holds
      // an error.
      EXPECT_TRUE(r.has_value()) << c.value.dump() << ": " << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.value.dump();
      EXPECT_EQ(r.error(), c.error) << c.value.dump();
    }
  }
  // Left-out projects read as an empty list.
  EXPECT_EQ(reader.from_value(Json{{"mode", "projects"}})->projects.size(), 0u);
  // Given as text because a Json object cannot hold the same key twice. Only the start of the
  // message is compared, which leaves open what follows it.
  auto repeated = reader.from_text(R"({"mode":"global","mode":"projects"})");
  ASSERT_FALSE(repeated.has_value());
  EXPECT_TRUE(repeated.error().starts_with("duplicate field `mode`")) << repeated.error();
}

}  // namespace
}  // namespace kivo::capabilities
