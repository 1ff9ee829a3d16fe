// The backup password across the devices of one vault, through the binary, on Apache in both
// modes and on a server that overwrites: a change on one device reaches every other one (the
// new password opens it, the old one no longer does) at its next sync, or at once for a change
// or a configuration that meets the changed header on the server; two changes at the same moment
// leave one password, and the device whose change was written over says so; a header changed
// by something that holds no vault key stops the device until the user gives the new password,
// and never replaces the key it holds.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apache_dav_suite.hpp"
#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "secrets.hpp"
#include "sync/local_state.hpp"
#include "sync/vault.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOld = "first password 1";
constexpr const char* kNew = "second password 2";
const std::string kChangedText = "CONFIG_SYNC_CONFLICT: remote vault header changed while changing password";
const std::string kWrongText = "CONFIG_SYNC_CRYPTO: authentication failed";
const std::string kLockedText =
    "CONFIG_SYNC_LOCKED: the backup password was changed on another device; enter the new backup password";

// Where a case keeps its vault: Apache, or the in-memory server, in one mode; and for two changes
// at once, how the in-memory server lets the two header writes meet.
enum class Race { none, reads_own, reads_last };
struct Place {
  const char* name;  // also the vault's folder on the server
  bool fake;
  const char* mode;
  Race race = Race::none;
};
const Place kPlaces[] = {
    {"apache_strict", false, "strict"},
    {"apache_append", false, "appendOnly"},
    {"fake_strict", true, "strict"},
    {"fake_append", true, "appendOnly"},
};
std::string place_name(const ::testing::TestParamInfo<Place>& info) { return info.param.name; }
void PrintTo(const Place& place, std::ostream* out) { *out << place.name; }

class ConfigSyncBackupPassword : public ApacheDavSuite, public ::testing::WithParamInterface<Place> {
 protected:
  // Each case its own folder on the server (Apache serves the whole suite) and its own devices.
  void SetUp() override {
    ApacheDavSuite::SetUp();
    place_ = &GetParam();
    folder_ = std::string(place_->name) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = folder_.substr(0, folder_.find('/'));
    root_ = dir_.path() / "devices";
  }
  Json setup(const std::string& password) const {
    const std::string endpoint = place_->fake ? dav_.base_url() + "/dav" : apache()->base_url() + "/";
    return Json{{"endpoint", endpoint},      {"directory", folder_},     {"remoteMode", place_->mode},
                {"deviceLabel", "desk"},     {"automaticSync", false},   {"backupPassword", password}};
  }
  std::unique_ptr<HostProcess> device(const std::string& name) { return start_device_host(root_, name); }
  // A device of the vault, configured with `password` and synced.
  std::unique_ptr<HostProcess> joined(const std::string& name, const std::string& password) {
    auto host = device(name);
    host->call("configSync.configure", setup(password));
    sync_ok(*host);
    return host;
  }
  std::string header_url_path() const { return "/dav/" + folder_ + "/header"; }
  std::string server_header() const {
    if (place_->fake) return dav_.object(header_url_path()).value_or("");
    std::ifstream in(apache()->root() / folder_ / "header", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Written behind the host's back, as another program would.
  void write_server_header(const std::string& bytes) {
    if (place_->fake) return dav_.put_object(header_url_path(), bytes);
    const fs::path path = apache()->root() / folder_ / "header";
    const fs::path tmp = path.string() + ".tmp";
    std::ofstream(tmp, std::ios::binary) << bytes;
    fs::rename(tmp, path);
  }
  // Which of the passwords open the header on the server.
  std::vector<std::string> opening(const std::vector<std::string>& passwords) const {
    const auto header = sync::read_vault_header(server_header());
    EXPECT_TRUE(header.has_value());
    std::vector<std::string> out;
    for (const auto& p : passwords) {
      try {
        sync::unlock_vault(*header, p);
        out.push_back(p);
      } catch (const std::exception&) {
      }
    }
    return out;
  }

  TempDir dir_;
  FakeWebDav dav_;
  const Place* place_ = nullptr;
  std::string folder_;
  fs::path root_;
};

// Whether a device's unlock takes a password: it opens the header the device keeps, or is
// refused as a wrong one.
void expect_unlock(HostProcess& host, const std::string& password, bool opens) {
  const Json answer = host.request("configSync.unlock", Json{{"backupPassword", password}});
  if (opens) {
    ASSERT_TRUE(answer.contains("result")) << password << ": " << answer.dump();
    EXPECT_EQ(answer["result"]["locked"], false);
  } else {
    ASSERT_TRUE(answer.contains("error")) << password << ": " << answer.dump();
    EXPECT_EQ(answer["error"]["message"], kWrongText) << password;
  }
}

TEST_P(ConfigSyncBackupPassword, AChangeOnOneDeviceReachesEveryOther) {
  auto a = device("a");
  a->call("configSync.configure", setup(kOld));
  a->call("settings.set", Json{{"theme", "dark"}});
  sync_ok(*a);
  auto b = joined("b", kOld);
  auto d = joined("d", kOld);
  auto e = joined("e", kOld);

  a->call("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", kNew}});

  // Before their next sync: a change from the old password meets the changed header and says
  // so (the old password was right until a moment ago), and takes the header; configuring
  // with the new password opens the vault.
  Json stale = d->call_error("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", "d password 4"}});
  EXPECT_EQ(stale["code"], 1008);
  EXPECT_EQ(stale["message"], kChangedText);
  expect_unlock(*d, kNew, true);
  expect_unlock(*d, kOld, false);
  EXPECT_EQ(e->call("configSync.configure", setup(kNew))["configured"], true);

  // A sync that finds nothing else to do takes the new header.
  EXPECT_EQ(sync_ok(*b)["status"], "upToDate");
  expect_unlock(*b, kNew, true);
  expect_unlock(*b, kOld, false);
  EXPECT_EQ(b->call_error("configSync.configure", setup(kOld))["message"], kWrongText);
  EXPECT_EQ(b->call("configSync.configure", setup(kNew))["configured"], true);
  EXPECT_EQ(b->call_error("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", "b password 5"}})
                ["message"],
            kWrongText);

  // A new device joins with the new password only.
  auto c = device("c");
  EXPECT_EQ(c->call_error("configSync.configure", setup(kOld))["message"], kWrongText);
  EXPECT_EQ(c->call("configSync.getState")["configured"], false);
  c->call("configSync.configure", setup(kNew));
  sync_ok(*c);
  EXPECT_EQ(c->call("settings.get")["theme"], "dark");

  // B goes on syncing both ways, without being asked for anything.
  b->call("settings.set", Json{{"theme", "light"}});
  EXPECT_TRUE(sync_ok(*b)["pendingApprovals"].empty());
  EXPECT_TRUE(sync_ok(*a)["pendingApprovals"].empty());
  EXPECT_EQ(a->call("settings.get")["theme"], "light");
  a->call("settings.set", Json{{"theme", "blue"}});
  sync_ok(*a);
  EXPECT_TRUE(sync_ok(*b)["pendingApprovals"].empty());
  EXPECT_EQ(b->call("settings.get")["theme"], "blue");

  // B changes it once more, from the new one; A follows at its next sync.
  b->call("configSync.changePassword", Json{{"currentPassword", kNew}, {"newPassword", "third password 3"}});
  EXPECT_EQ(sync_ok(*a)["status"], "upToDate");
  expect_unlock(*a, "third password 3", true);
  expect_unlock(*a, kNew, false);
  EXPECT_EQ(opening({kOld, kNew, "third password 3"}), std::vector<std::string>{"third password 3"});
  for (auto* h : {a.get(), b.get(), c.get(), d.get(), e.get()}) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

// A device whose vault key is gone (its secret store lost it) while another device changes the
// password cannot sync to take the new header: its unlock takes the new password from the
// server's header, and the old one no longer.
TEST_P(ConfigSyncBackupPassword, ALockedDeviceUnlocksWithThePasswordChangedElsewhere) {
  auto a = joined("a", kOld);
  auto b = joined("b", kOld);
  const auto header = sync::read_vault_header(server_header());
  ASSERT_TRUE(header.has_value());
  ASSERT_EQ(b->finish(), 0) << b->stderr_text();
  ASSERT_TRUE(fs::remove(SecretStore::path_for(root_ / "b" / "data" / "secrets", sync::vault_key_ref(header->vault_id))));
  b = device("b");
  ASSERT_EQ(b->call("configSync.getState")["locked"], true);

  a->call("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", kNew}});
  a->call("settings.set", Json{{"theme", "light"}});
  sync_ok(*a);

  EXPECT_EQ(b->call_error("configSync.syncNow")["code"], 1001);
  expect_unlock(*b, "not the password 9", false);
  EXPECT_EQ(b->call("configSync.getState")["locked"], true);
  expect_unlock(*b, kNew, true);
  expect_unlock(*b, kOld, false);
  EXPECT_TRUE(sync_ok(*b)["pendingApprovals"].empty());
  EXPECT_EQ(b->call("settings.get")["theme"], "light");
  EXPECT_EQ(b->call_error("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", "b password 5"}})
                ["message"],
            kWrongText);
  for (auto* h : {a.get(), b.get()}) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Places, ConfigSyncBackupPassword, ::testing::ValuesIn(kPlaces), place_name);

// Two devices change the password from the right one at the same moment. On the in-memory
// server every interleaving is made certain: the conditional write holds (the second writer is
// refused), the server lets both writes through and each writer reads its own write back (both
// are told success; the one written over learns it at its next sync), or both read the last
// write back. On Apache the server decides; the outcome must hold either way.
class ConfigSyncBackupPasswordRace : public ConfigSyncBackupPassword {};

TEST_P(ConfigSyncBackupPasswordRace, TwoChangesAtOnceLeaveOnePassword) {
  const Race race = GetParam().race;
  auto a = joined("a", kOld);
  auto b = joined("b", kOld);
  const std::string passwords[2] = {"password of a 1", "password of b 2"};

  if (race != Race::none) {
    FakeDavOptions racing;
    racing.race_reads_own_write = race == Race::reads_own;
    if (std::string(GetParam().mode) == "strict") {
      racing.racing_conditional_writes = 2;
    } else {
      racing.racing_unconditional_writes = 2;
      racing.race_path = header_url_path();
    }
    dav_.set_options(racing);
  }
  const int64_t ia =
      a->send_request("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", passwords[0]}});
  const int64_t ib =
      b->send_request("configSync.changePassword", Json{{"currentPassword", kOld}, {"newPassword", passwords[1]}});
  const Json answers[2] = {a->wait_response(ia, 60s), b->wait_response(ib, 60s)};
  dav_.set_options({});

  // Each device's next sync; the one whose change was written over may fail it with the text,
  // and the one after syncs as before.
  HostProcess* hosts[2] = {a.get(), b.get()};
  Json first_syncs[2];
  for (int i = 0; i < 2; ++i) first_syncs[i] = hosts[i]->request("configSync.syncNow");
  for (auto* h : hosts) sync_ok(*h);

  const std::vector<std::string> open = opening({kOld, passwords[0], passwords[1]});
  ASSERT_EQ(open.size(), 1u) << answers[0].dump() << answers[1].dump();
  ASSERT_NE(open.front(), kOld);
  const int winner = open.front() == passwords[0] ? 0 : 1;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i == 0 ? "a" : "b");
    for (const Json* j : std::initializer_list<const Json*>{&answers[i], &first_syncs[i]}) {
      if (j->contains("error")) {
        EXPECT_EQ((*j)["error"]["code"], 1008) << j->dump();
        EXPECT_EQ((*j)["error"]["message"], kChangedText) << j->dump();
      }
    }
    // The winner was told success and synced; the other was told, at once or by its sync.
    const bool told = answers[i].contains("error") || first_syncs[i].contains("error");
    EXPECT_EQ(told, i != winner) << answers[i].dump() << first_syncs[i].dump();
    expect_unlock(*hosts[i], passwords[winner], true);
    expect_unlock(*hosts[i], passwords[1 - winner], false);
    expect_unlock(*hosts[i], kOld, false);
  }
  if (race == Race::reads_own) {
    // Both were told success: the one written over hears of it from its sync.
    EXPECT_TRUE(answers[0].contains("result") && answers[1].contains("result"));
  } else if (GetParam().fake) {
    EXPECT_TRUE(answers[1 - winner].contains("error"));
  }
  auto c = device("c");
  EXPECT_EQ(c->call_error("configSync.configure", setup(passwords[1 - winner]))["message"], kWrongText);
  EXPECT_EQ(c->call_error("configSync.configure", setup(kOld))["message"], kWrongText);
  c->call("configSync.configure", setup(passwords[winner]));
  sync_ok(*c);
  for (auto* h : {a.get(), b.get(), c.get()}) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

const Place kRaces[] = {
    {"apache_strict", false, "strict"},
    {"apache_append", false, "appendOnly"},
    {"fake_strict", true, "strict"},
    {"fake_strict_reads_own", true, "strict", Race::reads_own},
    {"fake_strict_reads_last", true, "strict", Race::reads_last},
    {"fake_append_reads_own", true, "appendOnly", Race::reads_own},
    {"fake_append_reads_last", true, "appendOnly", Race::reads_last},
};
INSTANTIATE_TEST_SUITE_P(Races, ConfigSyncBackupPasswordRace, ::testing::ValuesIn(kRaces), place_name);

// A header that only the password opens, written by something that holds no vault key: the
// device cannot tell it from a tampered one, so it stops until the user gives the password that
// opens it, and a header that wraps another key never replaces the key the device holds.
class ConfigSyncBackupPasswordUnproven : public ConfigSyncBackupPassword {};

TEST_P(ConfigSyncBackupPasswordUnproven, AHeaderChangedWithoutProofStopsTheDeviceUntilTheUserActs) {
  auto a = joined("a", kOld);
  const auto header = sync::read_vault_header(server_header());
  ASSERT_TRUE(header.has_value());
  const sync::VaultKey key = sync::unlock_vault(*header, kOld);
  write_server_header(sync::write_vault_header(sync::rewrap_vault(*header, key, kNew)));

  const Json failed = a->request("configSync.syncNow");
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  EXPECT_EQ(failed["error"]["code"], 1001);
  EXPECT_EQ(failed["error"]["message"], kLockedText);
  EXPECT_EQ(a->call("configSync.getState")["lastError"], kLockedText);
  expect_unlock(*a, kOld, false);
  expect_unlock(*a, kNew, true);
  a->call("settings.set", Json{{"theme", "dark"}});
  EXPECT_TRUE(sync_ok(*a)["pendingApprovals"].empty());
  auto c = joined("c", kNew);
  EXPECT_EQ(c->call("settings.get")["theme"], "dark");

  // Another key under this vault's id: the run stops as before, and the password of that
  // header does not put its key in place of the vault's.
  write_server_header(sync::write_vault_header(sync::create_vault("intruder password", header->vault_id).header));
  EXPECT_EQ(a->request("configSync.syncNow")["error"]["message"], kLockedText);
  Json refused = a->call_error("configSync.unlock", Json{{"backupPassword", "intruder password"}});
  EXPECT_EQ(refused["code"], 1008);
  EXPECT_EQ(refused["message"], "CONFIG_SYNC_CONFLICT: local and remote vault keys do not match");
  EXPECT_EQ(a->call("configSync.getState")["locked"], false);
  EXPECT_EQ(a->call_error("configSync.configure", setup("intruder password"))["message"],
            "CONFIG_SYNC_CONFLICT: local and remote vault keys do not match");
  for (auto* h : {a.get(), c.get()}) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Apache, ConfigSyncBackupPasswordUnproven, ::testing::Values(kPlaces[0], kPlaces[1]),
                         place_name);

}  // namespace
}  // namespace kivo::testing
