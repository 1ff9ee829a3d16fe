// Finding programs and building the shell's command line, and the login-shell PATH probe with
// real shells (scripts standing in for the user's login shell).
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../support/processes.hpp"
#include "platform/process.hpp"
#include "scoped_env.hpp"
#include "support/files.hpp"
#include "tools/shell.hpp"

namespace kivo::tools::shell {
namespace {

namespace fs = std::filesystem;
using kivo::testing::ScopedEnv;
using namespace std::chrono_literals;

class ShellPrograms : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = files::make_private_temp_dir(fs::temp_directory_path(), "kivo-shell-prog-"); }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), 0755);
    return p;
  }
  fs::path dir_;
};

TEST_F(ShellPrograms, InvocationIsTheLoginShellWithTheCommandUnchanged) {
  auto inv = build_invocation_for_platform("bash", "/bin/bash", "echo 'a b' \"$X\"; exit 3");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->program, "/bin/bash");
  EXPECT_EQ(inv->args, (std::vector<std::string>{"-lc", "echo 'a b' \"$X\"; exit 3"}));
  // The NUL check comes before the id is looked at.
  EXPECT_EQ(build_invocation_for_platform("cmd", "/x", std::string("a\0b", 3)).error(), "command contains an embedded NUL");
  EXPECT_EQ(build_invocation_for_platform("cmd", "/x", "dir").error(), "command shell 'cmd' is not available on this platform");
}

TEST_F(ShellPrograms, PathSearchSkipsEmptyAndRelativeEntries) {
  script("a/tool", "");
  script("b/tool", "");
  const std::string rel = fs::relative(dir_ / "a", fs::current_path()).string();
  // A relative entry that names the program is never taken.
  EXPECT_EQ(find_in_path(rel + "::" + (dir_ / "b").string(), "tool"), dir_ / "b" / "tool");
  EXPECT_EQ(find_in_path("::" + (dir_ / "a").string(), "tool"), dir_ / "a" / "tool");
  EXPECT_EQ(find_in_path((dir_ / "none").string() + ":" + rel, "tool"), std::nullopt);
  ::chmod((dir_ / "a" / "tool").c_str(), 0644);  // not executable
  EXPECT_EQ(find_in_path((dir_ / "a").string() + ":" + (dir_ / "b").string(), "tool"), dir_ / "b" / "tool");

  ScopedEnv path("PATH", (":" + rel + ":" + (dir_ / "b").string()).c_str());
  EXPECT_EQ(find_user_program("tool"), dir_ / "b" / "tool");
  EXPECT_EQ(program_names("rg"), std::vector<std::string>{"rg"});

  // find_bash searches the PATH the same way once the usual places are exhausted; with
  // KIVO_DESKTOP_BASH set, nothing else is tried.
  ScopedEnv bash("KIVO_DESKTOP_BASH", "");
  EXPECT_EQ(find_bash().error(), "KIVO_DESKTOP_BASH points to '', which is not an executable file");
}

TEST_F(ShellPrograms, LoginPathProbe) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"banner", "echo 'Welcome!'\necho 'motd line'\nprintf '  /opt/x/bin:/usr/bin  \\r\\n'\n",
       std::string("/opt/x/bin:/usr/bin")},
      {"plain", "printf %s /only/this\n", std::string("/only/this")},
      {"args", "[ \"$1\" = -lic ] && [ \"$2\" = 'printf %s \"$PATH\"' ] && printf %s ok-args\n", std::string("ok-args")},
      {"empty", "exit 0\n", std::nullopt},
      {"blank", "printf 'x\\n   \\n'\n", std::nullopt},
      {"fails", "echo /usr/bin\nexit 1\n", std::nullopt},
      {"binary", "printf '/usr/\\377bin'\n", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path shell = script(c.name, c.body);
    ScopedEnv env("SHELL", shell.c_str());
    EXPECT_EQ(probe_user_login_path(), c.path) << c.name;
  }
}

TEST_F(ShellPrograms, SlowLoginShellIsKilledWithItsGroup) {
  const fs::path pidfile = dir_ / "child.pid";
  const fs::path shell = script("slow", "sleep 30 &\necho $! > '" + pidfile.string() + "'\nwait\n");
  ScopedEnv env("SHELL", shell.c_str());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_user_login_path(300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  const pid_t child = std::stoi(files::read_file(pidfile));
  // The sleep started by the profile went with the shell's group.
  EXPECT_TRUE(kivo::testing::process_gone_within(child, 2s));
}

}  // namespace
}  // namespace kivo::tools::shell
