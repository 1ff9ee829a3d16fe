// The command-shell catalogue: known ids, what this platform offers and which shell is in
// effect, with bash found, pointed at explicitly, or missing.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include "support/files.hpp"
#include "tools/shell.hpp"

namespace kivo::tools::shell {
namespace {

namespace fs = std::filesystem;

using kivo::testing::ScopedEnv;

class ShellCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-shell-test-"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name, mode_t mode) {
    fs::path p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode is set.
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  fs::path dir_;
};

TEST_F(ShellCatalogTest, KnownIdsAreExactlyTheFive) {
  for (const char* id : {"bash", "git-bash", "cmd", "windows-pwsh", "windows-powershell"}) {
    EXPECT_TRUE(is_known_shell_id(id)) << id;
  }
  // Matching is exact: case, a trailing space and a missing "windows-" prefix each make an id
  // unknown.
  for (const char* id : {"Bash", "zsh", "", "bash ", "pwsh"}) EXPECT_FALSE(is_known_shell_id(id)) << id;
}

TEST_F(ShellCatalogTest, EffectiveShellForEachConfiguredId) {
  fs::path bash = file("bash", 0755);
  // Pins the search to the test's own file, so the result does not depend on the machine's bash.
  ScopedEnv env("KIVO_DESKTOP_BASH", bash.c_str());
  struct Case {
    std::optional<std::string> configured;
    std::string configured_id;
    bool fallback;
  };
  // A known id that cannot run here, such as cmd, stays as the configured id and sets fallback.
  // The unknown "bsah" is treated like no setting: the id reads bash and nothing counts as a
  // fallback.
  const Case cases[] = {
      {std::nullopt, "bash", false},
      {"bash", "bash", false},
      {"windows-pwsh", "windows-pwsh", true},
      {"cmd", "cmd", true},
      {"bsah", "bash", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    auto cat = catalog(c.configured);
    EXPECT_EQ(cat.configured_id, c.configured_id);
    EXPECT_EQ(cat.fallback, c.fallback);
    EXPECT_EQ(cat.to_json(), (Json{{"configuredId", c.configured_id},
                                   {"effective",
                                    {{"id", "bash"}, {"label", "Bash"}, {"dialect", "posix"},
                                     {"available", true}, {"isDefault", true}}},
                                   {"fallback", c.fallback},
                                   {"choices", Json::array({{{"id", "bash"}, {"label", "Bash"}, {"dialect", "posix"},
                                                             {"available", true}, {"isDefault", true}}})}}));
    EXPECT_EQ(effective_command_shell_id(c.configured), "bash");
  }
  EXPECT_EQ(find_bash(), bash);
  EXPECT_TRUE(catalog(std::nullopt).offers("bash"));
  EXPECT_FALSE(catalog(std::nullopt).offers("cmd"));
}

TEST_F(ShellCatalogTest, NoUsableBash) {
  const fs::path not_exec = file("bash", 0644);
  const std::string dir = dir_.string();
  // Three unusable values: a file without the execute bit, a directory and an empty string.
  for (const std::string& value : {not_exec.string(), dir, std::string()}) {
    SCOPED_TRACE(value);
    ScopedEnv env("KIVO_DESKTOP_BASH", value.c_str());
    // An explicit choice is the only place looked at, even with /bin/bash present.
    EXPECT_EQ(find_bash().error(), "KIVO_DESKTOP_BASH points to '" + value + "', which is not an executable file");
    auto cat = catalog("windows-pwsh");
    EXPECT_FALSE(cat.effective.has_value());
    // With a usable bash, windows-pwsh would report a fallback; here there is no shell to fall
    // back to, so the flag stays false.
    EXPECT_FALSE(cat.fallback);
    ASSERT_EQ(cat.choices.size(), 1u);
    EXPECT_FALSE(cat.choices[0].available);
    // Being offered means being listed, not being available: bash remains the one choice even
    // though it cannot run.
    EXPECT_TRUE(cat.offers("bash"));
    EXPECT_EQ(cat.to_json()["effective"], Json(nullptr));
    EXPECT_EQ(effective_command_shell_id(std::nullopt), std::nullopt);
  }
}

TEST_F(ShellCatalogTest, ResolvesOnlyBashHere) {
  ScopedEnv env("KIVO_DESKTOP_BASH", nullptr);
  // An id outside the known five and a known id that this platform lacks get different errors.
  EXPECT_EQ(resolve_shell_for_platform("zsh").error(), "unknown command shell id 'zsh'");
  EXPECT_EQ(resolve_shell_for_platform("git-bash").error(), "command shell 'git-bash' is not available on this platform");
  if (fs::exists("/bin/bash")) { EXPECT_EQ(resolve_shell_for_platform("bash"), fs::path("/bin/bash")); }
}

}  // namespace
}  // namespace kivo::tools::shell
