#pragma once
// Glob and Grep on two hosts at once, one searching through the system rg and one in-process,
// for tests that require both to give the same answer.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host_client.hpp"
#include "test_files.hpp"
#include "tool_host.hpp"

namespace kivo::testing {

// A home of the test's own: git's global excludes come from its ".gitconfig", so neither the
// git commands run here nor the hosts read the machine's configuration.
struct GitHome {
  TempDir dir;
  std::filesystem::path home() const { return dir.path() / "home"; }

  // The system rg behind a script that notes each run's exit status, so that a run rg fails
  // (and Grep answers in-process after all) does not pass for agreement.
  std::filesystem::path rg_runs() const { return dir.path() / "rg-runs"; }

  GitHome() {
    spit(home() / ".gitconfig", "[core]\n\texcludesFile = " + (home() / "global-excludes").string() +
                                    "\n[user]\n\tname = t\n\temail = t@example.com\n");
    spit(home() / "global-excludes", "*.gex\n");
    spit(dir.path() / "rg", "#!/bin/sh\nrg \"$@\"\nstatus=$?\necho $status >> '" + rg_runs().string() +
                                "'\nexit $status\n");
    std::filesystem::permissions(dir.path() / "rg", std::filesystem::perms::owner_all);
  }

  // The exit statuses of the runs so far.
  std::string statuses() const { return std::filesystem::exists(rg_runs()) ? slurp(rg_runs()) : std::string(); }

  void git(const std::filesystem::path& in, const std::string& args) const {
    const std::string command = "cd '" + in.string() + "' && HOME='" + home().string() + "' GIT_CONFIG_GLOBAL='" +
                                (home() / ".gitconfig").string() + "' GIT_CONFIG_NOSYSTEM=1 git " + args +
                                " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  }

  HostOptions host(bool rg) const {
    HostOptions o;
    o.env["HOME"] = home().string();
    o.env["XDG_CONFIG_HOME"] = std::nullopt;
    if (rg) {
      o.env["KIVO_DESKTOP_DISABLE_RG"] = std::nullopt;
      o.env["KIVO_DESKTOP_RG"] = (dir.path() / "rg").string();
    } else {
      o.env["KIVO_DESKTOP_RG"] = std::nullopt;
      o.env["KIVO_DESKTOP_DISABLE_RG"] = "";
    }
    return o;
  }
};

// Two hosts on the same workspace: `call` runs a tool on both and requires the same result.
class BothEngines {
 public:
  BothEngines(const GitHome& home, const std::filesystem::path& workspace)
      : home_(home), rg_(home.host(true)), local_(home.host(false)) {
    for (ToolHost* t : {&rg_, &local_}) {
      sessions_.push_back(t->host.call("session.create", {{"projectPath", workspace.string()}, {"mode", "agent"}})
                              ["session"]["id"]
                                  .get<std::string>());
    }
  }

  // The content of the result, with list members in sorted order (the fixtures' files share
  // their modification times only roughly). A Grep runs rg once, unless `rg_runs` is false
  // (a denylisted root is searched by neither).
  Json call(const std::string& tool, const Json& args, bool rg_runs = true) {
    const std::string before = home_.statuses();
    Json a = rg_.execute(rg_.params(sessions_[0], tool, args));
    const std::string status = home_.statuses().substr(before.size());
    if (tool == "Grep" && rg_runs) {
      // One run, which found something (0) or nothing (1).
      EXPECT_TRUE(status == "0\n" || status == "1\n") << "rg ran with status " << status << " for " << args.dump();
    } else {
      EXPECT_EQ(status, "") << args.dump();
    }
    Json b = local_.execute(local_.params(sessions_[1], tool, args));
    for (Json* r : {&a, &b}) {
      r->erase("durationMs");
      r->erase("toolCallId");
    }
    EXPECT_EQ(a, b) << tool << " " << args.dump() << " (system rg first, in-process second)";
    EXPECT_EQ(a["ok"], true) << tool << " " << args.dump() << " " << a.dump();
    Json c = a["content"];
    for (const char* list : {"files", "matches"}) {
      if (c.contains(list) && c[list].is_array()) std::sort(c[list].begin(), c[list].end());
    }
    return c;
  }

  ToolHost& rg_host() { return rg_; }
  const std::string& rg_session() const { return sessions_[0]; }

 private:
  const GitHome& home_;
  ToolHost rg_;
  ToolHost local_;
  std::vector<std::string> sessions_;
};

}  // namespace kivo::testing
