// The vault's stored objects through the binary and a scriptable WebDAV server: an upload cut
// short by a killed host, whose server kept what arrived under the object's final name; a
// stored object that does not open with the vault key; and how much an idle append-only run
// reads once three devices agree.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "fake_webdav.hpp"
#include "host_client.hpp"
#include "sync/crypto.hpp"
#include "sync/remote.hpp"
#include "sync/vault.hpp"
#include "sync/webdav.hpp"
#include "sync_devices.hpp"

namespace kivo::testing {
namespace {

constexpr const char* kStoredPassword = "correct horse battery";

class ConfigSyncStoredObjects : public ::testing::Test {
 protected:
  std::unique_ptr<HostProcess> start(const std::string& name) { return start_device_host(dir_.path(), name); }
  // A server of its own for each case.
  FakeWebDav& fresh_server() {
    dav_ = std::make_unique<FakeWebDav>();
    return *dav_;
  }
  Json setup(const std::string& mode) const {
    return Json{{"endpoint", dav_->base_url() + "/dav"}, {"deviceLabel", "desk"}, {"backupPassword", kStoredPassword},
                {"remoteMode", mode}, {"automaticSync", false}};
  }
  // "/dav/vault/<id>"
  std::string vault_dir() const {
    const auto header = sync::read_vault_header(dav_->object("/dav/header").value_or(""));
    EXPECT_TRUE(header);
    return header ? "/dav/vault/" + header->vault_id : "";
  }
  static void expect_success(const Json& state) {
    EXPECT_TRUE(state["lastSuccessAt"].is_string()) << state.dump();
    EXPECT_TRUE(!state.contains("lastError") || state["lastError"].is_null()) << state.dump();
  }
  static std::string long_body() {
    std::string body;
    while (body.size() < 4000) body += "Read every line of the change, then say what it breaks. ";
    return body;
  }
  TempDir dir_;
  std::unique_ptr<FakeWebDav> dav_;
};

// The host is killed while it uploads; the server keeps the half that arrived under the file's
// name. The restarted host replaces it and publishes, and another device reads the change whole:
// a resource (named by its content, so the next revision writes the same name), and in
// append-only mode the device's own head, whose revision the device still knows.
TEST_F(ConfigSyncStoredObjects, AnUploadCutShortByAKilledHostIsReplacedAfterTheRestart) {
  struct Case {
    std::string mode;
    std::string cut;  // the part of the path whose PUT is cut
    bool synced_before;
  };
  for (const Case& c : {Case{"strict", "/objects/", false}, Case{"appendOnly", "/objects/", false},
                        Case{"appendOnly", "/heads/", true}}) {
    const std::string tag = c.mode + (c.synced_before ? "-again" : "");
    SCOPED_TRACE(tag);
    FakeWebDav& dav = fresh_server();
    auto a = start("a-" + tag);
    a->call("configSync.configure", setup(c.mode));
    if (c.synced_before) {
      a->call("settings.set", Json{{"theme", "dark"}});
      expect_success(a->call("configSync.syncNow"));
    }
    a->call("skills.create", Json{{"name", "Long"}, {"body", long_body()}});
    FakeDavOptions cut;
    cut.keep_half_of_cut_put = c.cut;
    dav.set_options(cut);
    a->send_request("configSync.syncNow");
    ASSERT_TRUE(dav.held_put(20s)) << a->stderr_text();
    a->kill_now(9);
    a->wait_exit();
    const auto kept = dav.kept_cut_put(20s);
    ASSERT_TRUE(kept);
    const size_t half = dav.object(*kept).value_or("").size();
    if (c.cut == "/objects/") {
      EXPECT_GT(half, 1000u);
    }

    a = start("a-" + tag);
    expect_success(a->call("configSync.syncNow"));
    EXPECT_GT(dav.object(*kept).value_or("").size(), half);
    expect_success(a->call("configSync.syncNow"));

    auto b = start("b-" + tag);
    b->call("configSync.configure", setup(c.mode));
    settle(*b);
    EXPECT_TRUE(skill_names(*b).contains("Long"));
    if (c.synced_before) {
      EXPECT_EQ(b->call("settings.get")["theme"], "dark");
    }
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// An object a head leads to that does not open reads as damaged, not as a wrong password, and
// does not stop the background sync as one would. A resource is named by its content: the next
// upload that holds it writes it anew, and the device that could not read it then can.
TEST_F(ConfigSyncStoredObjects, AStoredObjectThatDoesNotOpenReadsAsDamaged) {
  struct Case {
    std::string what;  // "objects", "revisions" or "head"
  };
  for (const Case& c : {Case{"objects"}, Case{"revisions"}, Case{"head"}}) {
    SCOPED_TRACE(c.what);
    FakeWebDav& dav = fresh_server();
    auto a = start("a-" + c.what);
    a->call("configSync.configure", setup("strict"));
    a->call("skills.create", Json{{"name", "Long"}, {"body", long_body()}});
    expect_success(a->call("configSync.syncNow"));
    const std::string dir = vault_dir();
    std::string path = dir + "/head";
    if (c.what != "head") {
      const auto under = dav.objects_under(dir + "/" + c.what);
      ASSERT_FALSE(under.empty());
      path = under.front();
    }
    const std::string whole = *dav.object(path);
    dav.put_object(path, whole.substr(0, whole.size() / 2));

    auto b = start("b-" + c.what);
    b->call("configSync.configure", setup("strict"));
    const Json failed = b->call_error("configSync.syncNow");
    const std::string name = path.substr(dir.size() + 1);
    EXPECT_EQ(failed["message"], "CONFIG_SYNC_REMOTE: stored object " + name + " is damaged") << failed.dump();
    EXPECT_EQ(failed["code"], 1000);
    EXPECT_EQ(failed["data"]["errorCode"], "CONFIG_SYNC_REMOTE");
    const Json state = b->call("configSync.getState");
    EXPECT_EQ(state["status"], "error") << state.dump();
    EXPECT_EQ(state["lastError"], failed["message"]);

    if (c.what == "objects") {
      // The device that wrote it uploads a revision that holds it again: it is written over.
      a->call("settings.set", Json{{"theme", "dark"}});
      expect_success(a->call("configSync.syncNow"));
      EXPECT_EQ(dav.object(path).value_or("").size(), whole.size());
      settle(*b);
      EXPECT_TRUE(skill_names(*b).contains("Long"));
      EXPECT_EQ(b->call("settings.get")["theme"], "dark");
    }
    EXPECT_EQ(a->finish(), 0) << a->stderr_text();
    EXPECT_EQ(b->finish(), 0) << b->stderr_text();
  }
}

// The requests of an idle run by kind: "PROPFIND", "GET heads", "GET head", "GET revisions",
// "GET objects", "GET header" (the folder's header, beside the vault), and the method for
// anything else.
std::map<std::string, size_t> request_kinds(const std::vector<FakeRequest>& requests, const std::string& dir) {
  std::map<std::string, size_t> out;
  for (const auto& r : requests) {
    std::string kind = r.method;
    if (r.method == "GET" && r.target.starts_with(dir + "/")) {
      const std::string rest = r.target.substr(dir.size() + 1);
      kind += " " + rest.substr(0, rest.find('/'));
    } else if (r.method == "GET" && r.target.ends_with("/header")) {
      kind += " header";
    }
    ++out[kind];
  }
  return out;
}

// Once three append-only devices agree, an idle run reads the listing, the heads and the
// folder's header; a manifest only when a head names a revision it has not read before.
TEST_F(ConfigSyncStoredObjects, AnIdleAppendOnlyRunReadsTheListingAndTheHeads) {
  FakeWebDav& dav = fresh_server();
  std::vector<std::unique_ptr<HostProcess>> hosts;
  for (const std::string name : {"a", "b", "c"}) {
    hosts.push_back(start(name));
    hosts.back()->call("configSync.configure", setup("appendOnly"));
    add_skill(*hosts.back(), "Skill " + name);
    settle(*hosts.back());
  }
  converge({hosts[0].get(), hosts[1].get(), hosts[2].get()});
  const std::string dir = vault_dir();
  ASSERT_EQ(dav.objects_under(dir + "/heads").size(), 3u);

  const std::map<std::string, size_t> idle{{"PROPFIND", 1}, {"GET heads", 3}, {"GET head", 1}, {"GET header", 1}};
  for (int run = 0; run < 2; ++run) {
    dav.server().clear_requests();
    expect_success(hosts[0]->call("configSync.syncNow"));
    EXPECT_EQ(request_kinds(dav.server().requests(), dir), idle) << "idle run " << run;
  }

  // Another device publishes: the next run reads that one manifest, and the older ones none.
  add_skill(*hosts[1], "Skill d");
  settle(*hosts[1]);
  dav.server().clear_requests();
  settle(*hosts[0]);
  EXPECT_TRUE(skill_names(*hosts[0]).contains("Skill d"));
  EXPECT_EQ(request_kinds(dav.server().requests(), dir)["GET revisions"], 1u);
  for (auto& h : hosts) EXPECT_EQ(h->finish(), 0) << h->stderr_text();
}

}  // namespace
}  // namespace kivo::testing
