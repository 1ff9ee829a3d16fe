// A Bash `true` through the whole tool-call pipeline of the real host (permission stage, tool
// budget, runner process, login shell, output capture, audit record), next to `bash -c true`
// and `bash -lc true` spawned directly by this process in the same run. Goal: within 1.5x of
// `bash -lc true`, the login shell the tool itself runs. Each call's runner (the host's own
// executable) was started while the call before ran, so what is left beyond the login shell is
// the host's round trip, the runner's start of the shell and the runner's exit.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_args.hpp"
#include "bench_host.hpp"
#include "support/files.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kivo::bench::Host;
using kivo::bench::percentile;
using Json = nlohmann::json;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void report(const char* what, const std::vector<double>& us) {
  std::printf("%-44s median %8.1f us   p99 %8.1f us\n", what, percentile(us, 0.5), percentile(us, 0.99));
}

// bash -c true (or the login shell's -lc), started and reaped directly.
void direct_bash(bool login) {
  char bash[] = "/bin/bash";
  char c[] = "-c";
  char lc[] = "-lc";
  char cmd[] = "true";
  char* argv[] = {bash, login ? lc : c, cmd, nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, bash, nullptr, nullptr, argv, environ) != 0) std::abort();
  int status = 0;
  waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = kivo::bench::parse_bench_args(argc, argv);
  const size_t rounds = args.smoke ? 20 : 400;
  const fs::path root = kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-bash-bench-");
  const fs::path project = root / "project";
  fs::create_directories(project);

  // The login shell reads HOME's startup files: an empty HOME measures the tool, not the
  // machine's profile (the direct baselines below are started with the same HOME).
  const fs::path home = root / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  std::vector<double> pipeline, direct, direct_login;
  std::string answer;
  {
    Host host(root / "data");
    const std::string sid = host.call("session.create", {{"projectPath", project.string()}})["session"]["id"];
    host.call("session.configure", {{"id", sid}, {"mode", "agent"}, {"permissionMode", "auto"}});
    for (size_t i = 0; i < rounds + rounds / 10; ++i) {
      const bool warm = i >= rounds / 10;  // the first call also probes the login PATH
      auto t0 = Clock::now();
      Json r = host.call("tools.execute", {{"sessionId", sid},
                                           {"toolCallId", fmt::format("bench-{}", i)},
                                           {"toolName", "Bash"},
                                           {"args", {{"command", "true"}}},
                                           {"mode", "agent"},
                                           {"expectedCommandShellId", "bash"},
                                           {"expectedCommandShellDialect", "posix"}});
      if (warm) pipeline.push_back(micros_since(t0));
      if (i == 0) answer = r.value("ok", false) ? "ok" : r.value("errorCode", "?");
      t0 = Clock::now();
      direct_bash(false);
      if (warm) direct.push_back(micros_since(t0));
      t0 = Clock::now();
      direct_bash(true);
      if (warm) direct_login.push_back(micros_since(t0));
    }
  }

  std::printf("Bash `true`, %zu calls (host answered: %s)\n", rounds, answer.c_str());
  report("tools.execute Bash through the host", pipeline);
  report("baseline: bash -c true spawned directly", direct);
  report("baseline: bash -lc true (the tool's login shell)", direct_login);
  std::printf("ratio to bash -c true (median)               %8.2fx\n",
              percentile(pipeline, 0.5) / percentile(direct, 0.5));
  std::printf("ratio to bash -lc true (median)              %8.2fx   goal <= 1.5x\n",
              percentile(pipeline, 0.5) / percentile(direct_login, 0.5));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
