// Start-up: the data directory, its folders, the log filter, and start-up failures.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <utility>
#include <vector>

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
  EXPECT_TRUE(host.stderr_text().ends_with("\nError: Not a directory (os error 20)\n") ||
              host.stderr_text() == "Error: Not a directory (os error 20)\n")
      << host.stderr_text();
  EXPECT_EQ(host.stderr_text().find("host-core starting"), std::string::npos);
  EXPECT_EQ(host.read_line(1s), std::nullopt);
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

// Runs `argv` to its end; its exit status and what it wrote to standard error.
std::pair<std::optional<int>, std::string> run_program(const std::vector<std::string>& argv) {
  TempDir dir;
  ChildSpec spec;
  spec.argv = argv;
  spec.env = ChildProcess::current_env();
  spec.stderr_path = dir.path() / "stderr";
  ChildProcess child(spec);
  child.close_stdin();
  const auto status = child.wait_exit(std::chrono::seconds(60));
  std::ifstream in(dir.path() / "stderr");
  return {status, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())};
}

const std::vector<std::string> kAsNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

// Whether `test` run as nobody with these arguments succeeds (test -x FILE, test -r FILE).
bool nobody_may(const std::string& flag, const fs::path& path) {
  std::vector<std::string> argv{system_program("setpriv")};
  argv.insert(argv.end(), kAsNobody.begin(), kAsNobody.end());
  argv.insert(argv.end(), {system_program("test"), flag, path.string()});
  return run_program(argv).first == 0;
}

// Why this machine does not let the test mount a file system of its own in a private mount
// namespace; none when it does.
std::optional<std::string> why_no_private_mounts() {
  for (const char* p : {"unshare", "sh", "mount", "cp", "dd"}) {
    if (system_program(p).empty()) return std::string("needs the program ") + p;
  }
  TempDir dir;
  auto [status, err] = run_program({system_program("unshare"), "-m", system_program("sh"), "-c",
                                    "mount -t tmpfs -o size=64k kivo-probe \"$1\" && mount -o remount,ro \"$1\"",
                                    "sh", dir.path().string()});
  if (status != 0) return "cannot mount a tmpfs in a private mount namespace here: " + err;
  return std::nullopt;
}

enum class Unwritable { full_disk, read_only_file_system, no_write_access };

struct UnwritableCase {
  const char* name;
  Unwritable kind;
  const char* cause;
  // A folder of the layout gone before the start: making it fails first, with the system's
  // own text (`cause`) and no folder named.
  bool folder_missing = false;
  // The host that made the data directory was killed: its log and index file stay, and opening
  // them needs no new space.
  bool crashed = false;
};

// Shown by name in the test's listing.
void PrintTo(const UnwritableCase& c, std::ostream* os) { *os << c.name; }

class UnwritableDataDirectory : public ::testing::TestWithParam<UnwritableCase> {};

// A data directory the host made and left, then found on a file system that is full, mounted
// read-only, or not writable by the user the host runs as: the one error line names the folder
// and the cause; when a folder of the layout must be made there first, it is the system's own
// text. Nothing reaches standard output. Made real: a small tmpfs filled up and a read-only bind mount, each in a
// private mount namespace, and the host run as nobody. Root only.
TEST_P(UnwritableDataDirectory, TheErrorLineSaysWhereAndWhy) {
  const UnwritableCase& c = GetParam();
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only: it mounts file systems and runs the host as nobody";
  TempDir root;
  const fs::path made = root.path() / "made";
  {
    HostProcess first(HostOptions{.data_dir = made});
    first.handshake();
    if (c.crashed) {
      first.kill_now();
      ASSERT_TRUE(first.wait_exit().has_value());
      ASSERT_TRUE(fs::exists(made / "kivo.sqlite-shm"));
    } else {
      ASSERT_EQ(first.finish(), 0) << first.stderr_text();
    }
  }
  if (c.folder_missing) fs::remove(made / "scratch");
  const std::string host = host_binary_path();
  const std::string sh = system_program("sh");
  HostOptions options;
  fs::path data = made;
  switch (c.kind) {
    case Unwritable::full_disk: {
      if (auto why = why_no_private_mounts()) GTEST_SKIP() << *why;
      // A tmpfs of its own with a copy of the data directory, and a file that takes up the
      // rest of it.
      const fs::path mount = root.path() / "full";
      fs::create_directories(mount);
      data = mount / "data";
      options.binary = system_program("unshare");
      options.args = {"-m", sh, "-c",
                      "mount -t tmpfs -o size=2m kivo-full \"$1\" && cp -a \"$2\" \"$1/data\" && "
                      "{ dd if=/dev/zero of=\"$1/fill\" bs=64k 2>/dev/null; exec \"$3\"; }",
                      "sh", mount.string(), made.string(), host};
      break;
    }
    case Unwritable::read_only_file_system:
      if (auto why = why_no_private_mounts()) GTEST_SKIP() << *why;
      options.binary = system_program("unshare");
      options.args = {"-m", sh, "-c", "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && exec \"$2\"",
                      "sh", made.string(), host};
      break;
    case Unwritable::no_write_access: {
      if (system_program("setpriv").empty() || system_program("test").empty()) GTEST_SKIP() << "needs setpriv and test";
      // Readable by everyone, writable by its owner (root) only.
      const auto read = fs::perms::group_read | fs::perms::others_read;
      const auto enter = fs::perms::group_exec | fs::perms::others_exec;
      fs::permissions(root.path(), read | enter, fs::perm_options::add);
      for (const auto& e : fs::recursive_directory_iterator(root.path())) {
        fs::permissions(e.path(), e.is_directory() ? read | enter : read, fs::perm_options::add);
      }
      if (!nobody_may("-r", made / "kivo.sqlite")) {
        GTEST_SKIP() << "nobody cannot reach the temporary folder " << root.path() << " (is it inside a private one?)";
      }
      // A checkout inside a private folder: nobody runs a copy of the host.
      std::string program = host;
      if (!nobody_may("-x", host)) {
        program = (root.path() / "host").string();
        fs::copy_file(host, program);
        fs::permissions(program, fs::perms::owner_all | read | enter);
      }
      options.binary = system_program("setpriv");
      options.args = kAsNobody;
      options.args.push_back(program);
      break;
    }
  }
  options.data_dir = data;
  HostProcess host_process(options);
  EXPECT_EQ(host_process.wait_exit(), 1) << host_process.stderr_text();
  const std::string err = host_process.stderr_text();
  if (c.folder_missing) {
    EXPECT_TRUE(err.ends_with(std::string("Error: ") + c.cause + "\n")) << err;
  } else {
    const std::string line =
        "Error: cannot open the database in the data directory " + data.string() + ": " + c.cause + " (";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_EQ(err.find("Caused by"), std::string::npos) << err;
  EXPECT_EQ(err.find("host-core starting"), std::string::npos) << err;
  EXPECT_EQ(host_process.read_line(1s), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Startup, UnwritableDataDirectory,
                         ::testing::Values(UnwritableCase{"full_disk", Unwritable::full_disk, "no space left on device"},
                                           UnwritableCase{.name = "full_disk_after_a_crash",
                                                          .kind = Unwritable::full_disk,
                                                          .cause = "no space left on device",
                                                          .crashed = true},
                                           UnwritableCase{"read_only_file_system", Unwritable::read_only_file_system,
                                                          "read-only file system"},
                                           UnwritableCase{"no_write_access", Unwritable::no_write_access,
                                                          "permission denied"},
                                           UnwritableCase{"read_only_file_system_folder_missing",
                                                          Unwritable::read_only_file_system,
                                                          "Read-only file system (os error 30)", true},
                                           UnwritableCase{"no_write_access_folder_missing", Unwritable::no_write_access,
                                                          "Permission denied (os error 13)", true}),
                         [](const ::testing::TestParamInfo<UnwritableCase>& info) { return std::string(info.param.name); });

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
