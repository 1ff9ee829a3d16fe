#include "platform/platform.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "scoped_env.hpp"

#include "support/files.hpp"

namespace {

namespace fs = std::filesystem;

using kivo::testing::ScopedEnv;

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

TEST(PlatformFullSync, SyncsFilesAndReportsErrno) {
  const fs::path dir =
      kivo::files::make_private_temp_dir(fs::temp_directory_path(), "kivo-platform-test-");
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  EXPECT_EQ(kivo::platform::full_sync(fd), 0);
  ::close(fd);
  fs::remove_all(dir);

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
  const fs::path pw_home = pw->pw_dir;
  {
    ScopedEnv home("HOME", "/some/where");
    EXPECT_EQ(kivo::platform::home_dir(), fs::path("/some/where"));
  }
  {
    ScopedEnv home("HOME", "");
    EXPECT_EQ(kivo::platform::home_dir(), pw_home);
  }
  {
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(kivo::platform::home_dir(), pw_home);
  }
}

TEST(PlatformSigpipe, WriteToAClosedPipeGivesEpipe) {
  kivo::platform::ignore_sigpipe();
  struct sigaction sa {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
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
  EXPECT_EQ(kivo::platform::env(nullptr), std::nullopt);
}

}  // namespace
