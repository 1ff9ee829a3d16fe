// Config sync through the binary: the background schedule's first tick at start-up, a shutdown
// in the middle of a sync against a server that stalls, and the backup password change with
// devices that hold the key and devices that join later (Apache as the server).
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "apache_dav_suite.hpp"
#include "fake_webdav.hpp"
#include "host_client.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

// A WebDAV server that can hold every PUT until released.
class StallingDav {
 public:
  StallingDav() = default;
  ~StallingDav() { release(); }
  void stall_puts() {
    FakeDavOptions o;
    o.intercept = [this](const FakeRequest& r) -> std::optional<FakeResponse> {
      if (r.method != "PUT") return std::nullopt;
      std::unique_lock lk(mu_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
      return FakeResponse{503, {}, ""};
    };
    dav_.set_options(o);
  }
  bool wait_stalled(std::chrono::seconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return stalled_ > 0; });
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  FakeWebDav& dav() { return dav_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int stalled_ = 0;
  bool released_ = false;
  FakeWebDav dav_;
};

TEST(ConfigSyncSchedule, ShutdownDuringASlowSyncExitsPromptlyAndLosesNothing) {
  TempDir dir;
  StallingDav server;
  const Json setup{{"endpoint", server.dav().base_url() + "/dav"}, {"deviceLabel", "desk"},
                   {"backupPassword", "correct horse"}};
  {
    auto a = start_device_host(dir.path(), "a");
    a->call("configSync.configure", setup);
    a->call("settings.set", Json{{"theme", "dark"}});
    server.stall_puts();
    const int64_t id = a->send_request("configSync.syncNow");
    ASSERT_TRUE(server.wait_stalled(std::chrono::seconds(20)));

    const auto t0 = std::chrono::steady_clock::now();
    a->close_stdin();
    const auto status = a->wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status) << a->stderr_text();
    EXPECT_EQ(*status, 0) << a->stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    // The request was answered, not dropped.
    const Json answer = a->wait_response(id, std::chrono::seconds(5));
    EXPECT_EQ(answer["error"]["code"], 1001) << answer.dump();
    EXPECT_EQ(answer["error"]["data"]["errorCode"], "HOST_SHUTTING_DOWN");
  }
  server.release();
  for (const auto& r : server.dav().server().requests()) {
    EXPECT_FALSE(r.method == "PUT" && r.target.ends_with("/head")) << "published during shutdown: " << r.target;
  }
  server.dav().server().clear_requests();
  server.dav().set_options({});

  // The next start records no failure of the cancelled run; its first tick syncs at once.
  auto again = start_device_host(dir.path(), "a");
  // The run's first notice shows what the cancelled run left: no error.
  const Json begun = again->wait_notification("configSync.changed")["params"];
  EXPECT_FALSE(begun.contains("lastError")) << begun.dump();
  Json state = again->call("configSync.getState");
  for (int i = 0; i < 100 && !state["lastSuccessAt"].is_string(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = again->call("configSync.getState");
  }
  EXPECT_TRUE(state["lastSuccessAt"].is_string()) << state.dump();
  EXPECT_FALSE(state.contains("lastError")) << state.dump();
  bool head = false;
  for (const auto& r : server.dav().server().requests()) head |= r.method == "PUT" && r.target.ends_with("/head");
  EXPECT_TRUE(head);
  EXPECT_EQ(again->finish(), 0) << again->stderr_text();
}

class ConfigSyncPassword : public ApacheDavSuite {
 protected:
  Json setup(const std::string& directory, const std::string& mode, const std::string& password) const {
    return Json{{"endpoint", apache()->base_url() + "/"},
                {"directory", directory},
                {"remoteMode", mode},
                {"deviceLabel", "desk"},
                {"automaticSync", false},
                {"backupPassword", password}};
  }
  TempDir dir_;
};

TEST_F(ConfigSyncPassword, NewPasswordForJoiningDevicesOnly) {
  const std::string old_password = "correct horse";
  const std::string new_password = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e";  // three 3-byte characters
  for (const std::string mode : {"strict", "appendOnly"}) {
    SCOPED_TRACE(mode);
    const std::string folder = "pw-" + mode;
    auto a = start_device_host(dir_.path() / mode, "a");
    a->call("configSync.configure", setup(folder, mode, old_password));
    a->call("settings.set", Json{{"theme", "dark"}});
    a->call("configSync.syncNow");
    auto b = start_device_host(dir_.path() / mode, "b");
    b->call("configSync.configure", setup(folder, mode, old_password));

    struct Refusal {
      Json params;
      int code;
      const char* message;
    };
    const Refusal refusals[] = {
        {Json{{"newPassword", new_password}}, 1002, "CONFIG_SYNC_INVALID: current backup password is required"},
        {Json{{"currentPassword", old_password}, {"newPassword", 12345678}}, 1002,
         "CONFIG_SYNC_INVALID: new backup password is required"},
        {Json{{"currentPassword", old_password}, {"newPassword", "1234567"}}, 1002,
         "CONFIG_SYNC_INVALID: new backup password must be at least 8 characters"},
        {Json{{"currentPassword", old_password}, {"newPassword", " padded password"}}, 1002,
         "CONFIG_SYNC_INVALID: new backup password must not begin or end with white space"},
        {Json{{"currentPassword", "wrong horse"}, {"newPassword", new_password}}, 1002, nullptr},
    };
    for (const auto& r : refusals) {
      const Json e = a->call_error("configSync.changePassword", r.params);
      EXPECT_EQ(e["code"], r.code) << r.params.dump();
      if (r.message) {
        EXPECT_EQ(e["message"], r.message) << r.params.dump();
      } else {
        EXPECT_EQ(e["data"]["errorCode"], "CONFIG_SYNC_CRYPTO") << e.dump();
      }
    }
    // Nothing changed: the old password still opens the vault for a joining device.
    auto probe = start_device_host(dir_.path() / mode, "probe");
    probe->call("configSync.configure", setup(folder, mode, old_password));
    EXPECT_EQ(probe->call("configSync.disconnect")["configured"], false);

    const Json changed =
        a->call("configSync.changePassword", Json{{"currentPassword", old_password}, {"newPassword", new_password}});
    EXPECT_EQ(changed["configured"], true);
    EXPECT_EQ(changed["locked"], false);
    // This device keeps syncing, and its stored header now opens with the new password only.
    a->call("settings.set", Json{{"theme", "light"}});
    EXPECT_FALSE(a->call("configSync.syncNow").contains("lastError"));
    EXPECT_EQ(a->call_error("configSync.unlock", Json{{"backupPassword", old_password}})["data"]["errorCode"],
              "CONFIG_SYNC_CRYPTO");
    EXPECT_EQ(a->call("configSync.unlock", Json{{"backupPassword", new_password}})["locked"], false);

    // A device that already holds the key goes on without a password.
    const Json b_state = b->call("configSync.syncNow");
    EXPECT_FALSE(b_state.contains("lastError")) << b_state.dump();
    EXPECT_EQ(b->call("settings.get")["theme"], "light");

    // A third device joins only with the new password.
    auto c = start_device_host(dir_.path() / mode, "c");
    const Json wrong = c->call_error("configSync.configure", setup(folder, mode, old_password));
    EXPECT_EQ(wrong["code"], 1002);
    EXPECT_EQ(wrong["data"]["errorCode"], "CONFIG_SYNC_CRYPTO");
    EXPECT_EQ(c->call("configSync.getState")["configured"], false);
    EXPECT_EQ(c->call("configSync.configure", setup(folder, mode, new_password))["configured"], true);
    c->call("configSync.syncNow");
    EXPECT_EQ(c->call("settings.get")["theme"], "light");

    // The current password is now the new one.
    const Json stale = a->call_error("configSync.changePassword",
                                     Json{{"currentPassword", old_password}, {"newPassword", "another password"}});
    EXPECT_EQ(stale["data"]["errorCode"], "CONFIG_SYNC_CRYPTO");
    for (auto* h : {a.get(), b.get(), c.get(), probe.get()}) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
  }
}

}  // namespace
}  // namespace kivo::testing
