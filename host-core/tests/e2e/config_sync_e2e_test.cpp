// configSync methods through the binary: two hosts join one vault on a loopback WebDAV server
// and converge; a wrong password, pause, disconnect and the error mapping.
#include <gtest/gtest.h>

#include <memory>

#include "fake_webdav.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// Runs one or two host processes against an in-process WebDAV double and checks the JSON they
// answer. The fixture is built anew for each test, so each one begins with its own device
// directory and server. Within a test the hosts share only that server, which is how a provider
// made on one can reach the other. The order of calls matters: the first host must sync before the
// second joins, and the refusal tests count on their host staying unconfigured throughout.
class ConfigSyncHosts : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  // Only the password varies, so two hosts given the same one address the same vault. No directory
  // is named, which is why the vault's header is looked up directly under /dav.
  Json setup(const std::string& password) const {
    return Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "desk"}, {"backupPassword", password}};
  }
  TempDir dir_;
  FakeWebDav dav_;
};

TEST_F(ConfigSyncHosts, TwoDevicesJoinOneVaultAndConverge) {
  auto a = start("a");
  Json state = a->call("configSync.configure", setup("correct horse"));
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["locked"], false);
  // Created after configure but before the first syncNow, so that run has a provider to carry to
  // the other device.
  a->call("providers.create", Json{{"name", "Shared"}});
  Json first = a->call("configSync.syncNow");
  EXPECT_TRUE(first["lastSuccessAt"].is_string()) << first.dump();
  // The header must exist before b tries a wrong password; otherwise that attempt would have no
  // vault to fail against.
  ASSERT_TRUE(dav_.object("/dav/header"));

  auto b = start("b");
  // A wrong password cannot open the vault the folder holds.
  Json wrong = b->call_error("configSync.configure", setup("wrong horse"));
  EXPECT_EQ(wrong["code"], 1002);
  EXPECT_EQ(wrong["data"]["errorCode"], "CONFIG_SYNC_CRYPTO");
  // A refused configure leaves the device unconfigured, so the same host can try again with the
  // right password below.
  EXPECT_EQ(b->call("configSync.getState")["configured"], false);
  // Padded new passwords are refused rather than silently trimmed.
  EXPECT_EQ(b->call_error("configSync.configure", setup(" correct horse"))["data"]["errorCode"], "CONFIG_SYNC_INVALID");

  b->call("configSync.configure", setup("correct horse"));
  Json synced = b->call("configSync.syncNow");
  EXPECT_TRUE(synced["lastSuccessAt"].is_string()) << synced.dump();
  b->wait_notification("configSync.progress");
  b->wait_notification("configSync.changed");
  bool found = false;
  const Json listed = b->call("providers.list");
  for (const auto& p : listed["providers"]) found |= p["name"] == "Shared";
  EXPECT_TRUE(found) << listed.dump();

  // The string "yes" is not a boolean, yet the call succeeds and pauses; the explicit false that
  // follows resumes.
  Json paused = b->call("configSync.pause", Json{{"paused", "yes"}});
  EXPECT_EQ(paused["paused"], true);
  EXPECT_EQ(b->call("configSync.pause", Json{{"paused", false}})["paused"], false);

  Json gone = b->call("configSync.disconnect");
  EXPECT_EQ(gone["configured"], false);
  EXPECT_EQ(b->call_error("configSync.pause")["message"], "CONFIG_SYNC_INVALID: sync is not configured");
  // Disconnecting twice is not an error: the second call answers with the same unconfigured state.
  EXPECT_EQ(b->call("configSync.disconnect")["configured"], false);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
  EXPECT_EQ(b->finish(), 0) << b->stderr_text();
}

TEST_F(ConfigSyncHosts, UnknownNamesAndUnlockRefusals) {
  auto a = start("a");
  // Wrong case, a trailing extra letter and an empty suffix: method names must match exactly, with
  // no prefix or case-insensitive match.
  for (const char* name : {"configSync.getstate", "configSync.getStateX", "configSync."}) {
    Json e = a->call_error(name);
    EXPECT_EQ(e["code"], 1002) << name;
    EXPECT_EQ(e["message"], "CONFIG_SYNC_INVALID: unknown config sync method");
  }
  // The two unlock calls fix the order of checks: a missing password is reported first, and only
  // with one given does the unconfigured state matter.
  EXPECT_EQ(a->call_error("configSync.unlock")["message"], "CONFIG_SYNC_INVALID: backup password is required");
  EXPECT_EQ(a->call_error("configSync.unlock", Json{{"backupPassword", "x"}})["message"],
            "CONFIG_SYNC_INVALID: sync is not configured");
  Json locked = a->call_error("configSync.configure", Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "d"}});
  EXPECT_EQ(locked["code"], 1001);
  Json t = a->call("configSync.test", Json{{"endpoint", dav_.base_url() + "/dav"}});
  // The whole object is compared, so an added or missing field fails too.
  EXPECT_EQ(t, (Json{{"ok", true}, {"conditionalWrites", true}, {"appendOnly", true}}));
  EXPECT_EQ(a->call("configSync.getState")["configured"], false);
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
}

TEST_F(ConfigSyncHosts, EveryMethodOnAnUnconfiguredDevice) {
  auto a = start("a");
  const std::string not_configured = "CONFIG_SYNC_INVALID: sync is not configured";
  struct Case {
    const char* method;
    Json params;
    // Also the source of the expected errorCode, which is cut from the text before its first
    // colon.
    std::string message;  // empty: answered with the unconfigured state
    int code = 1002;
  };
  // All rows run on one host, so none may configure it; the configure row leaves out the password
  // and is refused for that reason.
  const Case cases[] = {
      {"configSync.getState", Json::object(), ""},
      {"configSync.test", Json::object(), "parse WebDAV endpoint", 1000},
      {"configSync.configure", Json{{"endpoint", dav_.base_url() + "/dav"}, {"deviceLabel", "d"}},
       "CONFIG_SYNC_LOCKED: enter the vault password to set up sync", 1001},
      {"configSync.unlock", Json{{"backupPassword", "x"}}, not_configured},
      {"configSync.syncNow", Json::object(), not_configured},
      {"configSync.pause", Json{{"paused", true}}, not_configured},
      {"configSync.approve", Json{{"approvalId", "x"}, {"digest", "y"}}, not_configured},
      {"configSync.reject", Json{{"approvalId", "x"}, {"digest", "y"}}, not_configured},
      {"configSync.mapProject", Json{{"logicalId", "x"}, {"path", dir_.path().string()}}, not_configured},
      {"configSync.listHistory", Json::object(), not_configured},
      {"configSync.restore", Json{{"acknowledgePropagation", true}, {"revisionId", "r1"}}, not_configured},
      {"configSync.changePassword", Json{{"currentPassword", "old one"}, {"newPassword", "a new password"}},
       not_configured},
      {"configSync.disconnect", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    if (c.message.empty()) {
      EXPECT_EQ(a->call(c.method, c.params)["configured"], false);
      continue;
    }
    const Json e = a->call_error(c.method, c.params);
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["code"], c.code);
    // "CONFIG_SYNC_LOCKED: enter the vault password to set up sync" gives CONFIG_SYNC_LOCKED;
    // "parse WebDAV endpoint" has no colon and so expects INTERNAL.
    const std::string token = c.message.find(':') == std::string::npos ? "INTERNAL" : c.message.substr(0, c.message.find(':'));
    EXPECT_EQ(e["data"]["errorCode"], token);
  }
  EXPECT_EQ(a->finish(), 0) << a->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
