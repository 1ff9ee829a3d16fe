// Start-up: the data directory, its folders, the log filter, and start-up failures.
#include <gtest/gtest.h>

#include <fstream>

#include "host_client.hpp"

namespace kivo::testing {
namespace {

const char* kFolders[] = {"logs", "plugins/installed", "plugins/data", "plugins/market",
                          "plugins/cache/download", "cache", "scratch"};

TEST(Startup, CreatesTheDataLayoutAndStartsAgainOnIt) {
  TempDir dir;
  auto data = dir.path() / "nested" / "data";
  for (int run = 0; run < 2; ++run) {
    HostProcess host(HostOptions{.data_dir = data});
    host.handshake();
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
    for (const char* f : kFolders) EXPECT_TRUE(std::filesystem::is_directory(data / f)) << f;
  }
}

TEST(Startup, EmptyAndRelativeDataDirectoriesAreUsedAsGiven) {
  TempDir cwd;
  {
    HostProcess host(HostOptions{.data_dir = std::filesystem::path(""), .cwd = cwd.path()});
    host.handshake();
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
  }
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "scratch"));
  {
    HostProcess host(HostOptions{.data_dir = std::filesystem::path("rel/dir"), .cwd = cwd.path()});
    host.handshake();
    EXPECT_EQ(host.finish(), 0) << host.stderr_text();
  }
  EXPECT_TRUE(std::filesystem::is_directory(cwd.path() / "rel/dir/plugins/cache/download"));
}

TEST(Startup, DefaultsToDotKivoDesktopUnderHome) {
  TempDir home;
  HostOptions opts;
  opts.env["HOME"] = home.path().string();
  opts.env["KIVO_DESKTOP_DATA_DIR"] = std::nullopt;
  HostProcess host(opts);
  host.handshake();
  EXPECT_EQ(host.finish(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(home.path() / ".kivo-desktop" / "scratch"));
  EXPECT_NE(host.stderr_text().find("path=" + (home.path() / ".kivo-desktop").string()), std::string::npos)
      << host.stderr_text();
}

TEST(Startup, AnUncreatableDataDirectoryEndsWithTheSystemError) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  HostProcess host(HostOptions{.data_dir = dir.path() / "file" / "data"});
  auto status = host.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_NE(host.stderr_text().find("Error: Not a directory (os error 20)"), std::string::npos)
      << host.stderr_text();
  EXPECT_EQ(host.stderr_text().find("host-core starting"), std::string::npos);
}

TEST(Startup, LogFilterFromTheEnvironment) {
  struct Case {
    std::optional<std::string> filter;
    bool shows_info;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"warn", false},
      {"not a level", true},  // does not parse: info
      {"warn,kivo_desktop_host_core=info", true},
      {"info,kivo_desktop_host_core=error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("<unset>"));
    HostOptions opts;
    opts.env["SPDLOG_LEVEL"] = c.filter;
    HostProcess host(opts);
    host.handshake();
    EXPECT_EQ(host.finish(), 0);
    EXPECT_EQ(host.stderr_text().find("host-core starting") != std::string::npos, c.shows_info)
        << host.stderr_text();
  }
}

TEST(Startup, SweepsScratchFoldersOfSessionsThatAreGone) {
  TempDir dir;
  std::string live;
  {
    HostProcess host(HostOptions{.data_dir = dir.path()});
    host.handshake();
    live = host.call("session.create")["session"]["id"].get<std::string>();
    const std::string gone = host.call("session.create")["session"]["id"].get<std::string>();
    for (const auto& id : {live, gone}) {
      std::filesystem::path p = host.call("session.getScratchPath", {{"sessionId", id}})["path"].get<std::string>();
      std::filesystem::create_directories(p);
      std::ofstream(p / "notes.txt") << "x";
    }
    host.call("session.delete", {{"id", gone}});
    host.finish();
  }
  std::filesystem::create_directories(dir.path() / "scratch" / "never-a-session");
  std::ofstream(dir.path() / "scratch" / "never-a-session" / "f.txt") << "x";
  HostProcess again(HostOptions{.data_dir = dir.path()});
  again.handshake();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "scratch")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{live});
}


}  // namespace
}  // namespace kivo::testing
