// Two devices on one vault through the binary against a real WebDAV server (Apache): they
// converge on providers, skills, settings and project memory; a project waits for its folder
// mapping and its approval; concurrent edits stage conflict items that are approved and
// rejected; stale digests, a wrong password, pause and disconnect.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "apache_dav_suite.hpp"
#include "host_client.hpp"
#include "mutations.hpp"
#include "test_files.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassword = "correct horse battery";

class ConfigSyncDevices : public ApacheDavSuite {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  std::string folder(const std::string& device, const std::string& name) const {
    return device_folder(dir_.path(), device, name);
  }
  Json setup(const std::string& directory, const std::string& password = kPassword) const {
    return Json{{"endpoint", apache()->base_url() + "/"}, {"directory", directory}, {"deviceLabel", "desk"},
                {"backupPassword", password}, {"includeMemory", true}, {"automaticSync", false}};
  }
  static std::string theme(HostProcess& host) { return host.call("settings.get").value("theme", ""); }
  static bool has_named(const Json& list, const std::string& name) {
    for (const auto& e : list) {
      if (e.value("name", "") == name) return true;
    }
    return false;
  }
  // The open approval items of a state whose entity id starts with `prefix`.
  static std::vector<Json> items(const Json& state, const std::string& domain, const std::string& prefix = "") {
    std::vector<Json> out;
    for (const auto& a : state["pendingApprovals"]) {
      if (a["domain"] == domain && a["entityId"].get<std::string>().starts_with(prefix)) out.push_back(a);
    }
    return out;
  }
  static Json decide(const Json& item) { return Json{{"approvalId", item["id"]}, {"digest", item["digest"]}}; }
  TempDir dir_;
};

TEST_F(ConfigSyncDevices, TwoDevicesConvergeDecideAndMap) {
  auto a = start("a");
  const std::string a_app = folder("a", "app");
  a->call("projects.create", Json{{"path", a_app}});
  a->call("project.memory.set", Json{{"path", a_app}, {"content", "remember the tests"}});
  a->call("providers.create", Json{{"name", "Shared"}});
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}});
  a->call("settings.set", Json{{"theme", "dark"}});
  a->call("configSync.configure", setup("pair"));
  Json state = a->call("configSync.syncNow");
  ASSERT_EQ(state["status"], "upToDate") << state.dump();

  auto b = start("b");
  // A wrong password cannot open the vault the folder holds; nothing is stored.
  const Json wrong = b->call_error("configSync.configure", setup("pair", "wrong horse battery"));
  EXPECT_EQ(wrong["code"], 1002);
  EXPECT_EQ(wrong["message"], "CONFIG_SYNC_CRYPTO: authentication failed");
  EXPECT_EQ(b->call("configSync.getState")["configured"], false);

  b->call("configSync.configure", setup("pair"));
  state = b->call("configSync.syncNow");
  EXPECT_EQ(theme(*b), "dark");
  EXPECT_TRUE(has_named(b->call("providers.list")["providers"], "Shared"));
  // A skill is a security change: a new device takes it only when approved.
  EXPECT_FALSE(has_named(b->call("skills.list")["skills"], "Review"));
  ASSERT_EQ(items(state, "skills").size(), 1u) << state.dump();
  EXPECT_EQ(items(state, "skills")[0]["reason"], "newDevice");
  state = b->call("configSync.approve", decide(items(state, "skills")[0]));
  EXPECT_TRUE(has_named(b->call("skills.list")["skills"], "Review"));
  // The project and its memory wait: a new device decides, and the folder is its own.
  ASSERT_EQ(items(state, "projects").size(), 1u) << state.dump();
  ASSERT_EQ(items(state, "memory").size(), 1u) << state.dump();
  const Json project = items(state, "projects")[0];
  EXPECT_EQ(project["reason"], "newDevice");
  const std::string logical = project["mappingKey"];
  EXPECT_EQ(b->call("projects.list")["projects"], Json::array());

  // Approved before it is mapped, the project waits for its mapping.
  state = b->call("configSync.approve", decide(project));
  ASSERT_EQ(items(state, "projects").size(), 1u) << state.dump();
  EXPECT_EQ(items(state, "projects")[0]["reason"], "mapping");
  EXPECT_EQ(items(state, "projects")[0]["id"], project["id"]);

  const std::string b_app = folder("b", "app");
  const Json bad_map = b->call_error("configSync.mapProject", Json{{"logicalId", logical}, {"path", b_app + "/missing"}});
  EXPECT_EQ(bad_map["code"], 1002);
  EXPECT_EQ(bad_map["data"]["errorCode"], "CONFIG_SYNC_MAPPING_REQUIRED");
  state = b->call("configSync.mapProject", Json{{"logicalId", logical}, {"path", b_app}});
  EXPECT_EQ(state["mappings"], Json::array({Json{{"logicalId", logical}, {"path", b_app}}}));

  // A digest from an older state is stale.
  Json stale = decide(project);
  stale["digest"] = std::string(64, '0');
  const Json refused = b->call_error("configSync.approve", stale);
  EXPECT_EQ(refused["code"], 1008);
  EXPECT_EQ(refused["message"], "CONFIG_SYNC_CONFLICT: approval digest is stale");

  state = b->call("configSync.approve", decide(project));
  b->wait_notification("configSync.changed");
  EXPECT_TRUE(items(state, "projects").empty()) << state.dump();
  const Json listed = b->call("projects.list")["projects"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["path"], b_app);
  state = b->call("configSync.approve", decide(items(state, "memory")[0]));
  EXPECT_EQ(b->call("project.memory.get", Json{{"path", b_app}}).dump().find("remember the tests") != std::string::npos,
            true);

  // Both sides hold what the vault holds: nothing waits and nothing comes back.
  b->call("configSync.syncNow");
  state = a->call("configSync.syncNow");
  EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();

  // A change on B reaches A: settings at once; memory, through a mapping on every device (the
  // project's first one too), and a new skill after approval.
  b->call("skills.create", Json{{"name", "Ship"}, {"body", "Ship it."}});
  b->call("settings.set", Json{{"theme", "light"}});
  b->call("project.memory.set", Json{{"path", b_app}, {"content", "and the docs"}});
  b->call("configSync.syncNow");
  state = a->call("configSync.syncNow");
  EXPECT_EQ(theme(*a), "light");
  ASSERT_EQ(items(state, "memory").size(), 1u) << state.dump();
  EXPECT_EQ(items(state, "memory")[0]["reason"], "mapping");
  ASSERT_EQ(items(state, "skills").size(), 1u) << state.dump();
  EXPECT_EQ(items(state, "skills")[0]["reason"], "securityChange");
  // While items wait and nothing changed here or in the vault, a run ends once it has read the
  // head, and records nothing.
  EXPECT_EQ(a->call("configSync.syncNow")["lastRunAt"], state["lastRunAt"]);

  a->call("configSync.mapProject", Json{{"logicalId", logical}, {"paths", {a_app}}});
  const Json skill = items(state, "skills")[0];
  state = a->call("configSync.approve", decide(items(state, "memory")[0]));
  EXPECT_NE(a->call("project.memory.get", Json{{"path", a_app}}).dump().find("and the docs"), std::string::npos);
  state = a->call("configSync.approve", decide(skill));
  EXPECT_TRUE(has_named(a->call("skills.list")["skills"], "Ship"));
  EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();

  // Concurrent edits of one setting: both versions wait as the two sides of a conflict.
  b->call("configSync.syncNow");
  a->call("settings.set", Json{{"theme", "solarized"}});
  b->call("settings.set", Json{{"theme", "mono"}});
  a->call("configSync.syncNow");
  state = b->call("configSync.syncNow");
  EXPECT_EQ(state["status"], "conflict") << state.dump();
  const auto sides = items(state, "application");
  ASSERT_EQ(sides.size(), 2u) << state.dump();
  for (const auto& s : sides) EXPECT_EQ(s["reason"], "conflict");
  // Taking the other device's side declines this device's.
  const Json remote = sides[0]["entityId"].get<std::string>().ends_with(":remote") ? sides[0] : sides[1];
  state = b->call("configSync.approve", decide(remote));
  EXPECT_EQ(theme(*b), "solarized");
  EXPECT_TRUE(items(state, "application").empty()) << state.dump();

  // On A the same conflict arrives; rejecting one side leaves the other to decide.
  state = a->call("configSync.syncNow");
  auto a_sides = items(state, "application");
  ASSERT_EQ(a_sides.size(), 2u) << state.dump();
  state = a->call("configSync.reject", decide(a_sides[0]));
  EXPECT_EQ(items(state, "application").size(), 1u);
  EXPECT_EQ(a->call_error("configSync.reject", decide(a_sides[0]))["message"],
            "CONFIG_SYNC_INVALID: approval is not pending");

  // Pause stops nothing but runs; disconnect forgets the vault on this device only.
  EXPECT_EQ(b->call("configSync.pause", Json::object())["status"], "paused");
  EXPECT_EQ(b->call("configSync.syncNow")["status"], "paused");
  EXPECT_EQ(b->call("configSync.pause", Json{{"paused", false}})["paused"], false);
  state = b->call("configSync.disconnect");
  EXPECT_EQ(state["configured"], false);
  EXPECT_EQ(b->call_error("configSync.approve", decide(remote))["message"], "CONFIG_SYNC_INVALID: sync is not configured");
  EXPECT_EQ(a->call("configSync.getState")["configured"], true);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

// The requests Apache logged after the first `from` lines, once the log has not grown for
// three looks 100 ms apart (Apache writes a line after it has answered).
std::vector<std::string> logged_since(const fs::path& log, size_t from) {
  std::vector<std::string> lines;
  int still = 0;
  for (int i = 0; i < 100 && still < 3; ++i) {
    std::vector<std::string> now;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) now.push_back(line);
    still = i > 0 && now.size() == lines.size() ? still + 1 : 0;
    lines = std::move(now);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

TEST_F(ConfigSyncDevices, DevicesConvergeThroughDamagedAndSwappedCachedObjects) {
  auto a = start("a");
  a->call("skills.create", Json{{"name", "Review"}, {"body", "Check it."}, {"shape", "dir"}});
  spit(dir_.path() / "a" / "home" / "agents" / "skills" / "review" / "notes.md", "first notes");
  a->call("settings.set", Json{{"theme", "dark"}});
  a->call("configSync.configure", setup("cached"));
  ASSERT_EQ(a->call("configSync.syncNow")["status"], "upToDate");

  auto b = start("b");
  b->call("configSync.configure", setup("cached"));
  Json state = b->call("configSync.syncNow");
  ASSERT_EQ(items(state, "skills").size(), 1u) << state.dump();
  b->call("configSync.approve", decide(items(state, "skills")[0]));
  const fs::path b_skill = dir_.path() / "b" / "home" / "agents" / "skills" / "review";
  ASSERT_EQ(slurp(b_skill / "notes.md"), "first notes");
  // A revision of B's own, so that B's cache holds one it uploaded beside those it read.
  b->call("settings.set", Json{{"language", "de"}});
  ASSERT_EQ(b->call("configSync.syncNow")["status"], "upToDate");
  a->call("configSync.syncNow");

  // Nothing changed anywhere: the run lists the device heads (a device in compatibility mode
  // would have one there), reads the head and the folder's header (another device may have
  // changed the backup password), and nothing else.
  size_t before = logged_since(apache()->access_log(), 0).size();
  EXPECT_EQ(b->call("configSync.syncNow")["status"], "upToDate");
  const auto idle = logged_since(apache()->access_log(), before);
  ASSERT_EQ(idle.size(), 3u) << idle.size();
  EXPECT_TRUE(idle[0].starts_with("PROPFIND ") && idle[0].find("/heads") != std::string::npos) << idle[0];
  EXPECT_TRUE(idle[1].starts_with("GET ") && idle[1].find("/head ") != std::string::npos) << idle[1];
  EXPECT_TRUE(idle[2].starts_with("GET ") && idle[2].find("/header ") != std::string::npos) << idle[2];

  // B's copies of the vault: every other one damaged, the others moved under each other's
  // names, plus one from nowhere.
  const fs::path cache = dir_.path() / "b" / "data" / "config-sync" / "cache";
  std::vector<fs::path> files;
  for (const auto& f : fs::recursive_directory_iterator(cache)) {
    if (f.is_regular_file()) files.push_back(f.path());
  }
  ASSERT_GE(files.size(), 4u);
  std::sort(files.begin(), files.end());
  Mutator m(0xb0c4e);
  for (size_t i = 0; i + 1 < files.size(); i += 2) spit(files[i], m.mutate(slurp(files[i]), slurp(files[i + 1])));
  for (size_t i = 1; i + 2 < files.size(); i += 2) fs::copy_file(files[i + 2], files[i], fs::copy_options::overwrite_existing);
  spit(cache / "objects" / std::string(64, 'a'), "not sealed at all");

  // A changes the skill and the theme; B takes exactly A's versions.
  a->call("skills.update", Json{{"id", "review"}, {"body", "Check it twice."}});
  spit(dir_.path() / "a" / "home" / "agents" / "skills" / "review" / "more.md", "more notes");
  a->call("settings.set", Json{{"theme", "light"}});
  a->call("configSync.syncNow");
  state = b->call("configSync.syncNow");
  EXPECT_EQ(theme(*b), "light");
  ASSERT_EQ(items(state, "skills").size(), 1u) << state.dump();
  state = b->call("configSync.approve", decide(items(state, "skills")[0]));
  EXPECT_EQ(state["pendingApprovals"], Json::array()) << state.dump();
  EXPECT_EQ(slurp(b_skill / "notes.md"), "first notes");
  EXPECT_EQ(slurp(b_skill / "more.md"), "more notes");
  EXPECT_NE(slurp(b_skill / "SKILL.md").find("Check it twice."), std::string::npos);
  // Both hold what the vault holds.
  b->call("configSync.syncNow");
  EXPECT_EQ(a->call("configSync.syncNow")["lastRevisionId"], b->call("configSync.getState")["lastRevisionId"]);
  // Disconnected, the device keeps no copy sealed under the key it forgot.
  ASSERT_TRUE(fs::is_directory(cache));
  b->call("configSync.disconnect");
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
