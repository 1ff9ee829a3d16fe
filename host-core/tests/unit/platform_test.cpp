/*
 * Checks the platform layer against the real system: syncing files, naming threads, finding the
 * home folder, ignoring SIGPIPE, reading the environment and starting child processes. Most tests
 * make one call and compare its result with what the system reports. The spawn test, built only on
 * Linux, runs the same shell script with and without a memory limit and compares what the child
 * saw of its own set-up. Environment changes go through ScopedEnv, but an ignored SIGPIPE stays in
 * force for the rest of the process.
 */
#include "platform/platform.hpp"
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

using kivo::testing::ScopedEnv;

// Names a thread made for the purpose, so the test runner keeps its own name. The result is read
// back from the system, which shows what was really stored, and join() makes the write to got
// visible before it is returned.
std::string name_of_thread_after_setting(const std::string& name) {
  std::string got;
  std::thread t([&] {
    kivo::platform::set_current_thread_name(name);
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got = buf;
  });
  t.join();
  return got;
}

// full_sync returns the error number itself, with 0 for success; callers need not look at errno.
TEST(PlatformFullSync, SyncsFilesAndReportsErrno) {
  const fs::path dir =
      kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-platform-test-");
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_EQ(kivo::platform::full_sync(fd), 0);
  ::close(fd);
  fs::remove_all(dir);

  // No descriptor has the number -1, so the system's EBADF must come through unchanged.
  EXPECT_EQ(kivo::platform::full_sync(-1), EBADF);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_NE(kivo::platform::full_sync(pipe_fds[1]), 0);  // pipes cannot be synced
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(PlatformThreadName, ShortensAtACharacterBoundary) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The limit is 15 bytes, as Linux stores 16 with the closing NUL. A cut never leaves part of a
  // UTF-8 character: 13 letters and a three-byte sign make 16 bytes, so the whole sign goes and 13
  // remain. Six such signs are 18 bytes, and five fit exactly. The row with a NUL passes its
  // length, since the literal would otherwise end at that byte.
  const Case cases[] = {
      {"worker", "worker"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"sixteen-bytes-xx", "sixteen-bytes-x"},
      {"a-very-long-thread-name-indeed", "a-very-long-thr"},
      // "é" is two bytes at 14..15: the whole character goes.
      {"abcdefghijklmn\xC3\xA9z", "abcdefghijklmn"},
      // A three-byte character straddling byte 15.
      {"abcdefghijklm\xE2\x82\xAC", "abcdefghijklm"},
      {"\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
      {std::string("nul\0after", 9), "nul"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_of_thread_after_setting(c.in), c.out) << c.in;
}

TEST(PlatformHomeDir, PrefersHomeThenThePasswordDatabase) {
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Copied into a path at once, because getpwuid returns static storage that a later call may
  // overwrite.
  const fs::path pw_home = pw->pw_dir;
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(kivo::platform::home_dir(), fs::path("/some/where"));
  }
  {
    // An empty HOME counts as unset and falls back to the password database.
    ScopedEnv home("HOME", "");
    EXPECT_EQ(kivo::platform::home_dir(), pw_home);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(kivo::platform::home_dir(), pw_home);
  }
}

// By default a write to a pipe without a reader ends the process with SIGPIPE. Once the signal is
// ignored, the same write returns -1 with EPIPE, which code can handle.
TEST(PlatformSigpipe, WriteToAClosedPipeGivesEpipe) {
  kivo::platform::ignore_sigpipe();
  struct sigaction sa {};
  // With a null new action, sigaction only reports the current one.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Cleared first so that a leftover value cannot pass for the result of this write.
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(PlatformEnv, DistinguishesUnsetFromEmpty) {
  const char* name = "KIVO_PLATFORM_TEST_VAR";
  {
    ScopedEnv v(name, nullptr);
    EXPECT_EQ(kivo::platform::env(name), std::nullopt);
  }
  {
    ScopedEnv v(name, "");
    EXPECT_EQ(kivo::platform::env(name), "");
  }
  {
    ScopedEnv v(name, "value with spaces");
    EXPECT_EQ(kivo::platform::env(name), "value with spaces");
  }
  // A null name is answered like an unset variable.
  EXPECT_EQ(kivo::platform::env(nullptr), std::nullopt);
}

#ifdef __linux__
// A spawn with an address-space limit forks and execs by itself: the child gets the same
// set-up as through posix_spawn (descriptors, signals, group, folder, environment), plus the
// limit, and a start that fails reports why.
TEST(PlatformSpawn, AnAddressSpaceLimitKeepsTheRestOfTheSetUp) {
  namespace platform = kivo::platform;
  platform::ignore_sigpipe();  // the host's own disposition, which a child must not keep
  // Made canonical because the child prints its folder with pwd, and a symbolic link in the temp
  // path would make the two texts differ.
  const fs::path dir = fs::canonical(kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-spawn-"));
  // Not close-on-exec, at a number of its own: must not reach the child.
  kivo::files::Fd stray(::fcntl(kivo::files::Fd(::open("/dev/null", O_RDONLY)).get(), F_DUPFD, 100));
  ASSERT_TRUE(stray);
  // The shell reads its own status with a built-in, not from a child it forks meanwhile.
  const std::string script =
      "ulimit -v; pwd; echo \"$KIVO_SPAWN_VAR\"; for f in /proc/$$/fd/*; do echo \"fd ${f##*/}\"; done; "
      "while read -r k v; do case $k in SigBlk:|SigIgn:) echo \"$k $v\";; esac; done < /proc/$$/status; "
      "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$$\" ] && echo leader";
  // What one child reported about itself. Both masks start with all bits set, so a signal line
  // missing from the output fails the checks below.
  struct Seen {
    std::string limit;
    std::string rest;  // the lines after the limit, signal lines taken out
    uint64_t blocked = ~0ull, ignored = ~0ull;
  };
  auto run = [&](std::optional<uint64_t> limit) {
    Seen seen;
    auto out = platform::make_pipe();
    EXPECT_TRUE(out);
    platform::SpawnSpec spec;
    spec.program = "sh";
    spec.args = {"-c", script};
    spec.cwd = dir;
    spec.env = {{"KIVO_SPAWN_VAR", "v"}};
    // Each pair gives the child's number and the host's descriptor. Those given as -1 are still
    // open in the child, as the expected list of 0, 1 and 2 shows.
    spec.fds = {{0, -1}, {1, out->write.get()}, {2, -1}};
    spec.new_process_group = true;
    spec.address_space_limit = limit;
    auto pid = platform::spawn(spec);
    // The host must drop its own write end, or the read below would never reach the end of the
    // output.
    out->write.reset();
    EXPECT_TRUE(pid) << (pid ? "" : platform::os_text(pid.error()));
    if (!pid) return seen;
    // Reads to the end before waiting: a child blocked on a full pipe would never exit.
    std::istringstream text(kivo::files::read_fd(out->read.get()));
    auto status = platform::wait_child(*pid);
    EXPECT_TRUE(status && status->kind == platform::ExitStatus::Kind::exited && status->value == 0);
    std::getline(text, seen.limit);
    for (std::string line; std::getline(text, line);) {
      if (line.starts_with("SigBlk: ")) {
        // The kernel prints the mask in hexadecimal; the eight characters cut off are the label,
        // its colon and the space.
        seen.blocked = std::stoull(line.substr(8), nullptr, 16);
      } else if (line.starts_with("SigIgn: ")) {
        seen.ignored = std::stoull(line.substr(8), nullptr, 16);
      } else {
        seen.rest += line + "\n";
      }
    }
    return seen;
  };
  const Seen plain = run(std::nullopt);
  const Seen limited = run(uint64_t{1} << 30);
  // ulimit -v counts in units of 1024 bytes, so 1 << 30 bytes reads as 1048576.
  EXPECT_EQ(limited.limit, "1048576");
  EXPECT_NE(plain.limit, "1048576");
  // Apart from the limit, both ways of starting a child must give identical output: folder,
  // variable, descriptors and group.
  EXPECT_EQ(limited.rest, plain.rest);
  // Only the beginning is compared, since the shell may hold a descriptor of its own open while it
  // lists the folder.
  EXPECT_TRUE(limited.rest.starts_with(dir.string() + "\nv\nfd 0\nfd 1\nfd 2\n")) << limited.rest;
  EXPECT_EQ(limited.rest.find("fd " + std::to_string(stray.get()) + "\n"), std::string::npos) << limited.rest;
  EXPECT_TRUE(limited.rest.ends_with("\nleader\n")) << limited.rest;
  // No signal of 1 to 31 blocked or ignored (the C library's own above them are its business).
  for (const Seen* s : {&plain, &limited}) {
    // Bit n - 1 stands for signal n, so this mask covers 1 to 31. SIGPIPE, which the host ignores,
    // is among them and must be back at its default.
    EXPECT_EQ(s->blocked & 0x7fffffffu, 0u);
    EXPECT_EQ(s->ignored & 0x7fffffffu, 0u);
  }

  // Success becomes 0, so a spawn that starts after all fails the comparison with ENOENT.
  auto failure = [](const std::expected<pid_t, int>& r) { return r ? 0 : r.error(); };
  // A missing program and a missing working folder must both be reported by spawn itself, with and
  // without the limit, not as an exit status of the child.
  for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(uint64_t{1} << 30)}) {
    platform::SpawnSpec missing;
    missing.program = (dir / "no-such-program").string();
    missing.address_space_limit = limit;
    EXPECT_EQ(failure(platform::spawn(missing)), ENOENT);
    platform::SpawnSpec bad_dir;
    bad_dir.program = "sh";
    bad_dir.args = {"-c", "true"};
    bad_dir.cwd = dir / "no-such-folder";
    bad_dir.address_space_limit = limit;
    EXPECT_EQ(failure(platform::spawn(bad_dir)), ENOENT);
  }
  fs::remove_all(dir);
}
#endif

}  // namespace
