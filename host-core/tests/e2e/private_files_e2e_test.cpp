// What the host creates in its data directory is the user's alone, whatever the umask: folders
// 0700, files 0600. Folders and files that were there before keep their modes, and so do the
// files of a plugin copied from a folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "db_fixtures.hpp"
#include "host_client.hpp"
#include "plugin_fixtures.hpp"
#include "session_host_test.hpp"
#include "tool_host.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// The umask of the process (and so of the hosts it starts) while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every path under `dir` (and `dir`) that others may read, write or enter, with its mode,
// leaving out the paths in `before`.
std::vector<std::string> open_to_others(const fs::path& dir, const std::map<fs::path, mode_t>& before = {}) {
  std::vector<std::string> out;
  auto check = [&](const fs::path& p) {
    if (before.contains(p)) return;
    const mode_t mode = mode_of(p);
    if (mode & 077) out.push_back(fmt::format("{} {:o}", fs::relative(p, dir.parent_path()).string(), mode));
  };
  check(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
  return out;
}

std::map<fs::path, mode_t> modes_under(const fs::path& dir) {
  std::map<fs::path, mode_t> out{{dir, mode_of(dir)}};
  for (const auto& e : fs::recursive_directory_iterator(dir)) out[e.path()] = mode_of(e.path());
  return out;
}

TEST(PrivateFiles, AFreshDataDirectoryStaysPrivateUnderUmask022) {
  ScopedUmask mask(022);
  TempDir root;
  const fs::path data = root.path() / "made" / "data";
  ToolHost t(HostOptions{.data_dir = data});
  HostProcess& host = t.host;
  const std::string sid = t.session();
  host.call("session.appendMessage", {{"sessionId", sid}, {"message", message_json("u1", "user", "question")}});
  host.call("session.appendMessage", {{"sessionId", sid}, {"message", message_json("a1", "assistant", "answer")}});
  host.call("session.saveRevision", {{"sessionId", sid}, {"rootUserId", "u1"},
                                     {"messages", Json::array({message_json("a0", "assistant", "older")})}});
  Json streaming = message_json("a2", "assistant", "part");
  streaming["status"] = "streaming";
  host.call("session.saveInflightMessage", {{"sessionId", sid}, {"message", streaming}});
  host.call("secrets.set", {{"secretRef", "secret:provider:p1:api_key"}, {"value", "sk-1"}});
  Json written = t.execute(t.params(sid, "Write", {{"path", "notes/a.txt"}, {"content", "one\n"}}));
  ASSERT_EQ(written["ok"], true) << written.dump();

  // What the walk must meet, so that it proves something; looked at while the host runs, so
  // the database's WAL and shared-memory files are there.
  for (const fs::path& p : {data / "kivo.sqlite", data / "kivo.sqlite-wal", data / "kivo.sqlite-shm",
                           data / "sessions" / (sid + ".jsonl"), data / "sessions" / (sid + ".revisions.jsonl"),
                           data / "sessions" / (sid + ".inflight.json"), data / "scratch" / sid,
                           data / "review-changes" / sid, data / "secrets", data / "plugins" / "cache" / "download",
                           data / "logs", data / "cache"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  EXPECT_EQ(open_to_others(data), std::vector<std::string>{});
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "kivo.sqlite"), 0600u);
  // Folders the host made on the way to the data directory are private too; the workspace
  // file written by the tool is the user's ordinary file.
  EXPECT_EQ(mode_of(root.path() / "made"), 0700u);
  EXPECT_EQ(mode_of(t.project() / "notes" / "a.txt") & 077, 044u);
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();
}

TEST(PrivateFiles, AMigrationBackupIsPrivateAndExistingFilesKeepTheirModes) {
  ScopedUmask mask(022);
  TempDir root;
  const fs::path data = root.path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms(0755));
  load_db_fixture(data / "kivo.sqlite", 19);
  fs::permissions(data / "kivo.sqlite", fs::perms(0644));
  fs::create_directories(data / "logs");
  fs::permissions(data / "logs", fs::perms(0755));
  const auto before = modes_under(data);

  HostProcess host(HostOptions{.data_dir = data});
  host.handshake();
  Json s = host.call("session.create", Json::object())["session"];
  host.call("session.appendMessage", {{"sessionId", s["id"]}, {"message", message_json("m1", "user", "hi")}});
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();

  ASSERT_TRUE(fs::exists(data / "kivo.sqlite.v19.bak"));
  EXPECT_EQ(mode_of(data / "kivo.sqlite.v19.bak"), 0600u);
  // The database's WAL and shared-memory files take the database's own mode (SQLite's rule),
  // so they are left out here with it.
  auto kept = before;
  kept[data / "kivo.sqlite-wal"] = 0;
  kept[data / "kivo.sqlite-shm"] = 0;
  EXPECT_EQ(open_to_others(data, kept), std::vector<std::string>{});
  for (const auto& [path, mode] : before) {
    if (fs::exists(path)) {
      EXPECT_EQ(mode_of(path), mode) << path;
    }
  }
}

TEST(PrivateFiles, InstalledPluginFilesKeepTheirSourceBitsInPrivateFolders) {
  ScopedUmask mask(022);
  TempDir root;
  const fs::path source = write_plugin(root.path() / "src", base_manifest("tool"), {{"bin/run.sh", "#!/bin/sh\n"}});
  fs::permissions(source / "bin" / "run.sh", fs::perms(0755));
  fs::permissions(source / "manifest.json", fs::perms(0640));
  spit(root.path() / "other.kivoplug", plugin_package(base_manifest("packed")));

  HostProcess host(HostOptions{.data_dir = root.path() / "data"});
  host.handshake();
  host.call("plugins.installFromPath", {{"path", source.string()}});
  host.call("plugins.installFromPackage", {{"path", (root.path() / "other.kivoplug").string()}});
  EXPECT_EQ(host.finish(), 0) << host.stderr_text();

  // An executable stays executable; the folders around it are private all the same.
  const fs::path tool = root.path() / "data" / "plugins" / "installed" / "tool";
  EXPECT_EQ(mode_of(tool / "bin" / "run.sh"), 0755u);
  EXPECT_EQ(mode_of(tool / "manifest.json"), 0640u);
  EXPECT_EQ(mode_of(tool), 0700u);
  EXPECT_EQ(mode_of(tool / "bin"), 0700u);
  // A package carries no modes: its files are written private.
  const fs::path packed = root.path() / "data" / "plugins" / "installed" / "packed";
  EXPECT_EQ(mode_of(packed / "manifest.json"), 0600u);
  EXPECT_EQ(mode_of(packed), 0700u);
}

}  // namespace
}  // namespace kivo::testing
