// Start-up: the data directory, its folders, the log filter, and start-up failures.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include <unistd.h>

#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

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

// A program of the base system by its full path (the test client starts children by path);
// empty when none is found.
std::string system_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Whether this machine lets the test mount a file system of its own in a private mount
// namespace (root with the right to unshare one); the reason when it does not.
std::optional<std::string> why_no_private_mounts() {
  if (::geteuid() != 0) return "runs as root only (mount namespaces and another user's identity)";
  for (const char* p : {"unshare", "setpriv", "sh", "mount", "cp", "dd"}) {
    if (system_program(p).empty()) return std::string("needs ") + p;
  }
  TempDir dir;
  ChildSpec spec;
  spec.argv = {system_program("unshare"), "-m", system_program("sh"), "-c",
               "mount -t tmpfs -o size=64k kivo-probe \"$1\" && mount -o remount,ro \"$1\"", "sh", dir.path().string()};
  spec.env = ChildProcess::current_env();
  spec.stderr_path = dir.path() / "probe.err";
  ChildProcess probe(spec);
  probe.close_stdin();
  if (probe.wait_exit(std::chrono::seconds(20)) != 0) {
    std::ifstream in(dir.path() / "probe.err");
    std::string why((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "cannot mount a tmpfs in a private mount namespace here: " + why;
  }
  return std::nullopt;
}

// A data directory the host made and left, on a file system that is full, mounted read-only,
// or not writable by the user the host runs as: the error line names the folder and the cause.
TEST(Startup, AnUnwritableDataDirectorySaysWhereAndWhy) {
  if (auto why = why_no_private_mounts()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    const char* cause;
    // The host's options for a data directory made at `made`, under `root`; the data
    // directory the host gets.
    std::function<std::pair<HostOptions, fs::path>(const fs::path& root, const fs::path& made)> setup;
  };
  const std::string host = host_binary_path();
  const std::string unshare = system_program("unshare");
  const std::string sh = system_program("sh");
  const Case cases[] = {
      {"full disk", "no space left on device",
       [&](const fs::path& root, const fs::path& made) {
         // A small tmpfs of its own, holding a copy of the data directory and a file that
         // takes up the rest of it.
         const fs::path mount = root / "full";
         fs::create_directories(mount);
         HostOptions o{.data_dir = mount / "data"};
         o.binary = unshare;
         o.args = {"-m", sh, "-c",
                   "mount -t tmpfs -o size=2m kivo-full \"$1\" && cp -a \"$2\" \"$1/data\" && "
                   "{ dd if=/dev/zero of=\"$1/fill\" bs=64k 2>/dev/null; exec \"$3\"; }",
                   "sh", mount.string(), made.string(), host};
         return std::pair{o, mount / "data"};
       }},
      {"read-only file system", "read-only file system",
       [&](const fs::path&, const fs::path& made) {
         HostOptions o{.data_dir = made};
         o.binary = unshare;
         o.args = {"-m", sh, "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"",
                   "sh", made.string(), host};
         return std::pair{o, made};
       }},
      {"no write access", "permission denied",
       [&](const fs::path& root, const fs::path& made) {
         // Readable by everyone, writable by its owner (root) only; the host runs as nobody.
         const auto read = fs::perms::group_read | fs::perms::others_read;
         const auto enter = fs::perms::group_exec | fs::perms::others_exec;
         fs::permissions(root, read | enter, fs::perm_options::add);
         for (const auto& e : fs::recursive_directory_iterator(root)) {
           fs::permissions(e.path(), e.is_directory() ? read | enter : read, fs::perm_options::add);
         }
         HostOptions o{.data_dir = made};
         o.binary = system_program("setpriv");
         o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", host};
         return std::pair{o, made};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path made = root.path() / "made";
    {
      HostProcess first(HostOptions{.data_dir = made});
      first.handshake();
      ASSERT_EQ(first.finish(), 0) << first.stderr_text();
    }
    auto [options, data] = c.setup(root.path(), made);
    HostProcess host_process(options);
    EXPECT_EQ(host_process.wait_exit(), 1) << host_process.stderr_text();
    const std::string err = host_process.stderr_text();
    const std::string line = "Error: cannot open the database in the data directory " + data.string() + ": " + c.cause + " (";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(err.find("Caused by"), std::string::npos) << err;
    EXPECT_EQ(err.find("host-core starting"), std::string::npos) << err;
  }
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
